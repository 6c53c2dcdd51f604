// Presses that must not lose work: an armed discard that stays with its file, a branch delete that asks
// first when the branch holds the only copy of its commits, and what the status line says afterwards. The
// git CLI judges what each press did.

#include "app/catalog.h"
#include "launch/launch.h"
#include "toolkit/sys/i18n.h"
#include "ui_support.h"

using namespace uitest;
using gc::ChangeArea;
using gc::DiscardConfirm;
using fixture::chomp;
using fixture::GitRepo;

namespace {

void key(Frame& f, tk::NamedKey k) {
    f.harness.deliver(tk::KeyEvent{k, "", {}});
    f.render();
}

const gc::ui::Item* delete_target(const Frame& f, std::string_view name) {
    return f.item("git.branch.delete:" + std::string(name));
}

bool has_branch(const GitRepo& repo, const std::string& name) {
    return repo.git_result({"rev-parse", "-q", "--verify", "refs/heads/" + name}).status == 0;
}

} // namespace

TEST(Safety, MovingTheSelectionDisarmsTheDiscard) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, edited\n");
    repo.write("b.txt", "b, edited\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.selected_entry()->path, "a.txt");

    f.click(f.item("git.discard-file")->rect);
    ASSERT_EQ(f.app.discard_confirm, DiscardConfirm::file());
    key(f, tk::NamedKey::Down);
    ASSERT_EQ(f.app.selected_entry()->path, "b.txt");
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    // The same place now offers "Discard file" for b.txt: one press only arms it.
    f.click(f.item("git.discard-file")->rect);
    EXPECT_EQ(repo.read("a.txt"), "a, edited\n");
    EXPECT_EQ(repo.read("b.txt"), "b, edited\n");

    // Hunk confirmations follow the file too.
    key(f, tk::NamedKey::Up);
    f.click(f.item("git.hunk:0:Discard")->rect);
    ASSERT_EQ(f.app.discard_confirm, DiscardConfirm::hunk_armed(0));
    key(f, tk::NamedKey::Down);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    f.click(f.item("git.hunk:0:Discard")->rect);
    EXPECT_EQ(repo.git({"diff", "--name-only"}), "a.txt\nb.txt\n");
    key(f, tk::NamedKey::Escape);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
}

TEST(Safety, AReloadThatChangesTheArmedFileDisarmsIt) {
    GitRepo repo;
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += std::to_string(i) + "\n";
    repo.write("big.txt", lines);
    repo.commit_all("base");
    auto edited = [&](std::vector<std::pair<std::string, std::string>> swaps) {
        std::string text = lines;
        for (const auto& [from, to] : swaps)
            text.replace(text.find("\n" + from + "\n") + 1, from.size(), to);
        return text;
    };
    repo.write("big.txt", edited({{"3", "three"}, {"35", "thirtyfive"}}));
    Frame f(repo_app(repo.path()), 1280, 800);
    f.click(f.item("git.hunk:1:Discard")->rect);
    ASSERT_EQ(f.app.discard_confirm, DiscardConfirm::hunk_armed(1));

    // Another program adds a change between the two: hunk 1 is now that change, not the one armed.
    repo.write("big.txt", edited({{"3", "three"}, {"20", "twenty"}, {"35", "thirtyfive"}}));
    f.app.refresh();
    f.render();
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    f.click(f.item("git.hunk:1:Discard")->rect);
    EXPECT_EQ(repo.read("big.txt"), edited({{"3", "three"}, {"20", "twenty"}, {"35", "thirtyfive"}}));

    // A reload that leaves the file's changes as they were keeps the confirmation.
    f.app.refresh();
    f.render();
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::hunk_armed(1));
}

// Another program changes the file between the paint and the press: each hunk button acts on the hunk it was
// painted for or on nothing, says so, and the window shows the file as it is now.
TEST(Safety, AHunkPressAfterAnOutsideEditIsRefusedAndReloads) {
    GitRepo repo;
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += std::to_string(i) + "\n";
    repo.write("big.txt", lines);
    repo.commit_all("base");
    auto edited = [&](std::vector<std::pair<std::string, std::string>> swaps) {
        std::string text = lines;
        for (const auto& [from, to] : swaps)
            text.replace(text.find("\n" + from + "\n") + 1, from.size(), to);
        return text;
    };
    const std::string shown = edited({{"20", "twenty"}});
    // The shown hunk gains a line, and a new one comes before it.
    const std::string outside = edited({{"3", "three"}, {"20", "twenty"}, {"21", "twentyone"}});
    struct Case {
        const char* name;
        uint8_t kind;   // the button: 0 stage or unstage, 1 discard
        bool staged;    // the hunk is shown on the staged side
    };
    const Case cases[] = {{"stage", 0, false}, {"discard", 1, false}, {"unstage", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        repo.git({"reset", "-q", "--hard"});
        repo.write("big.txt", shown);
        if (c.staged)
            repo.git({"add", "big.txt"});
        Frame f(repo_app(repo.path()), 1280, 800);
        ASSERT_TRUE(f.app.selected_entry());
        ASSERT_EQ(f.app.selected_entry()->path, "big.txt");
        ASSERT_EQ(*f.app.selected_area, c.staged ? ChangeArea::Staged : ChangeArea::Unstaged);
        if (c.kind == 1)
            f.click(f.item("git.hunk:0:Discard")->rect);
        const gc::ui::Item* button = f.item(c.kind == 0 ? "git.hunk:0:Toggle" : "git.hunk:0:Discard");
        ASSERT_TRUE(button);
        const tk::Rect rect = button->rect;
        repo.write("big.txt", outside);
        if (c.staged)
            repo.git({"add", "big.txt"});
        const std::string index_before = repo.git({"ls-files", "-s", "big.txt"});

        f.click(rect);
        ASSERT_TRUE(f.app.status_message);
        EXPECT_EQ(*f.app.status_message, "big.txt changed since it was shown; look again");
        EXPECT_EQ(repo.read("big.txt"), outside);
        EXPECT_EQ(repo.git({"ls-files", "-s", "big.txt"}), index_before);
        // The reload shows both hunks of the file as it is now.
        const gc::FileDiff* diff = f.app.selected_diff();
        ASSERT_TRUE(diff);
        EXPECT_EQ(diff->hunks.size(), 2u);
    }
}

TEST(Safety, DeletingABranchThatNothingElseHoldsAsksFirst) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"branch", "merged"});
    // "pushed" has a commit of its own that its upstream also has; "unique" has one nothing else has.
    repo.git({"checkout", "-q", "-b", "pushed"});
    repo.write("p.txt", "p\n");
    std::string pushed_tip = repo.commit_all("pushed work");
    repo.git({"config", "remote.origin.url", "/nowhere"});
    repo.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    repo.git({"update-ref", "refs/remotes/origin/pushed", pushed_tip});
    repo.git({"branch", "--set-upstream-to=origin/pushed"});
    repo.git({"checkout", "-q", "-b", "unique", "main"});
    repo.write("u.txt", "only here\n");
    std::string unique_tip = repo.commit_all("unique work");
    repo.git({"checkout", "-q", "main"});

    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(gc::Screen::Branches);
    f.render();

    // Reachable from HEAD or from the upstream: gone on the first press, with the id to bring it back.
    for (const auto& [name, id] : {std::pair{std::string("merged"), repo.head()}, {"pushed", pushed_tip}}) {
        SCOPED_TRACE(name);
        f.click(delete_target(f, name));
        EXPECT_FALSE(has_branch(repo, name));
        EXPECT_EQ(f.app.status_message, "Deleted branch " + name + " (was " + id.substr(0, 7) + ")");
    }

    // The only copy of its commits: the first press arms, another press elsewhere disarms.
    f.click(delete_target(f, "unique"));
    EXPECT_TRUE(has_branch(repo, "unique"));
    EXPECT_EQ(f.app.delete_armed, "unique");
    EXPECT_GT(delete_target(f, "unique")->rect.width(), 16.0);
    f.click(f.rect("git.status"));
    f.click(f.g().bounds.x0 + 200, f.g().bounds.y1 - 4);
    EXPECT_FALSE(f.app.delete_armed);
    EXPECT_TRUE(has_branch(repo, "unique"));
    f.click(delete_target(f, "unique"));
    key(f, tk::NamedKey::Escape);
    EXPECT_FALSE(f.app.delete_armed);
    f.click(delete_target(f, "unique"));
    f.click(delete_target(f, "unique"));
    EXPECT_FALSE(has_branch(repo, "unique"));
    EXPECT_EQ(f.app.status_message, "Deleted branch unique (was " + unique_tip.substr(0, 7) + ")");
    EXPECT_EQ(repo.git({"cat-file", "-t", unique_tip}), "commit\n");
}

// A click on a remote-tracking branch while HEAD is detached on a commit of its own: the window asks,
// names the commit, and the offered branch keeps it; then the click's checkout runs as `git switch maint`.
TEST(Safety, ARemoteBranchClickOnADetachedHeadAsksAndKeepsTheCommit) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo seed;
    seed.write("a.txt", "1\n");
    seed.commit_all("first");
    seed.push_to_origin(remote);
    seed.git({"push", "-q", "origin", "main:maint"});
    fixture::TempDir dir;
    fixture::run({"git", "clone", "-q", remote.path().string(), "ours"}, dir.path());
    GitRepo repo(dir.path() / "ours", GitRepo::Init::WithIdentity);
    repo.git({"checkout", "-q", "--detach"});
    repo.write("a.txt", "made while detached\n");
    std::string lost = repo.commit_all("made while detached");

    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(gc::Screen::Branches);
    f.render();
    // The detached HEAD reads as such, with its commit, in the title and on the Branches screen.
    EXPECT_EQ(f.app.snapshot.head_label, "detached @ " + lost.substr(0, 7));
    auto checkout = [&](std::string_view name) { return f.item("git.branch.checkout:" + std::string(name)); };
    auto answer = [&](gc::CheckoutQuestion::Answer a) -> const gc::ui::Item* {
        using Answer = gc::CheckoutQuestion::Answer;
        switch (a) {
        case Answer::CreateBranch: return f.item("git.checkout.create-branch");
        case Answer::Anyway: return f.item("git.checkout.anyway");
        case Answer::Local: return f.item("git.checkout.local");
        case Answer::Detach: return f.item("git.checkout.detach");
        case Answer::Cancel: return f.item("git.checkout.cancel");
        }
        return nullptr;
    };
    ASSERT_TRUE(checkout("origin/maint"));
    f.click(checkout("origin/maint")->rect);
    ASSERT_TRUE(f.app.checkout_question);
    EXPECT_EQ(f.app.status_message, "1 commit on the detached HEAD will be left behind");
    EXPECT_EQ(repo.head(), lost);
    // Escape takes the question back; nothing moved.
    key(f, tk::NamedKey::Escape);
    EXPECT_FALSE(f.app.checkout_question);
    EXPECT_FALSE(answer(gc::CheckoutQuestion::Answer::Cancel));
    f.click(checkout("origin/maint")->rect);
    ASSERT_TRUE(answer(gc::CheckoutQuestion::Answer::CreateBranch));
    ASSERT_TRUE(answer(gc::CheckoutQuestion::Answer::Anyway));
    // The answers are buttons for automation and screen readers alike, the question in their label.
    tk::AccessNode root = f.app.accessibility_tree();
    const tk::AccessNode* create = nullptr;
    for (const auto& c : root.children)
        if (c.identifier == "git.checkout.create-branch")
            create = &c;
    ASSERT_TRUE(create);
    EXPECT_EQ(create->label, "Create branch: 1 commit on the detached HEAD will be left behind");

    // The offered branch: named in the branch input, made at the detached commit, then the checkout runs.
    f.click(answer(gc::CheckoutQuestion::Answer::CreateBranch)->rect);
    EXPECT_EQ(f.app.focus, gc::focus::branch);
    f.app.branch_input.set_text("rescued");
    ASSERT_TRUE(f.app.perform_accessibility_action("git.checkout.create-branch", {tk::AccessActionKind::Press, std::nullopt}));
    f.render();
    EXPECT_FALSE(f.app.checkout_question);
    EXPECT_EQ(f.app.status_message, "Created rescued for the commits \u2014 Checked out maint, a new branch that tracks origin/maint");
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "maint\n");
    EXPECT_EQ(repo.git({"config", "branch.maint.merge"}), "refs/heads/maint\n");
    EXPECT_EQ(chomp(repo.git({"rev-parse", "rescued"})), lost);
    EXPECT_FALSE(answer(gc::CheckoutQuestion::Answer::CreateBranch));
}

TEST(Safety, StashApplyWithConflictsSaysSo) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.write("c.txt", "stashed\n");
    repo.git({"stash", "-q"});
    repo.write("c.txt", "committed\n");
    repo.commit_all("moved on");

    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.perform(gc::op::ApplyStash{0});
    EXPECT_EQ(f.app.status_message, "stash applied with conflicts in 1 file");
    f.render();
    const gc::ChangeEntry* entry = f.app.selected_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, gc::ChangeKind::Conflicted);
    ASSERT_TRUE(f.app.selected_diff());
    EXPECT_GT(entry->additions, 0u);
    // Resolved as a whole, so no hunk offers to be unstaged.
    EXPECT_TRUE(f.items("git.hunk:").empty());
    // Its row action marks it resolved; while the markers are still in it, the first press only asks.
    f.click(row_action(f, ChangeArea::Staged, 0)->rect);
    EXPECT_EQ(f.app.status_message,
              "c.txt still has lines like conflict markers; press again to mark it resolved as it is");
    EXPECT_EQ(f.app.resolve_armed, "c.txt");
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "c.txt\n");
    // Any other press takes the question back.
    f.click(f.rect("git.status"));
    EXPECT_FALSE(f.app.resolve_armed);
    repo.write("c.txt", "committed and stashed\n");
    f.app.refresh();
    f.render();
    f.click(row_action(f, ChangeArea::Staged, 0)->rect);
    EXPECT_EQ(repo.git({"diff", "--name-only", "--diff-filter=U"}), "");
    EXPECT_EQ(repo.git({"show", ":c.txt"}), "committed and stashed\n");
}

TEST(Safety, AnUnreadableRepositoryNamesTheReason) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    Frame f(repo_app(repo.path()), 1280, 800);
    repo.git({"update-index", "--split-index"});

    // A local operation on it.
    f.app.perform(gc::op::StageAll{});
    ASSERT_TRUE(f.app.status_message);
    EXPECT_TRUE(f.app.status_message->starts_with("no git repository at or above " + repo.path().string() + ": "))
        << *f.app.status_message;
    EXPECT_GT(f.app.status_message->size(), ("no git repository at or above " + repo.path().string() + ": ").size());

    // Opening it from the empty state.
    auto empty = with_view(GitClientApp::without_repository());
    empty->path_input.set_text(repo.path().string());
    empty->app_open_repository();
    ASSERT_TRUE(empty->status_message);
    EXPECT_TRUE(empty->status_message->starts_with("No git repository at " + repo.path().string() + ": "))
        << *empty->status_message;

    // Starting on it.
    setenv("GIT_CLIENT_REPO", repo.path().c_str(), 1);
    auto started = gc::build_app();
    unsetenv("GIT_CLIENT_REPO");
    EXPECT_TRUE(started->no_repository);
    ASSERT_TRUE(started->status_message);
    EXPECT_EQ(*started->status_message, *f.app.status_message);
}

// A repository whose conflicted path is a folder in the work tree opens in the window (it once ended the
// process at every start) and lists the conflict.
TEST(Safety, AConflictAtAFolderOpensTheWindow) {
    GitRepo repo;
    repo.write("p", "base\n");
    repo.commit_all("base");
    repo.conflict("p");
    repo.remove("p");
    repo.write("p/inside.txt", "in a folder\n");

    auto app = gc::build_app(repo.path());
    ASSERT_TRUE(app->repo_path);
    ASSERT_EQ(app->snapshot.staged.size(), 1u);
    EXPECT_EQ(app->snapshot.staged[0].path, "p");
    EXPECT_EQ(app->snapshot.staged[0].kind, gc::ChangeKind::Conflicted);
    EXPECT_FALSE(app->status_message);
    Frame f(std::move(app), 1280, 800);
    EXPECT_EQ(f.app.selected_entry()->path, "p");
}

// A git folder that git gives no work tree opens nothing, and the window says why.
TEST(Safety, AGitFolderWithoutWorkTreeIsRefusedAtStart) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    std::filesystem::rename(repo.path() / ".git", repo.path() / "store");
    std::filesystem::path store = repo.path() / "store";

    auto app = gc::build_app(store);
    EXPECT_FALSE(app->repo_path);
    ASSERT_TRUE(app->status_message);
    EXPECT_EQ(*app->status_message, "no git repository at or above " + store.string() + ": the git folder " +
                                        store.string() +
                                        " has no work tree: git finds one only through a folder named .git, a "
                                        ".git file or core.worktree");
}

// A staged rename is one row that names both paths, as git status does.
TEST(Safety, AStagedRenameIsOneRowWithBothNames) {
    GitRepo repo;
    std::string text;
    for (int i = 1; i <= 20; ++i)
        text += "line " + std::to_string(i) + "\n";
    repo.write("a.txt", text);
    repo.commit_all("base");
    repo.git({"mv", "a.txt", "renamed.txt"});
    repo.write("renamed.txt", text + "more\n");
    repo.git({"add", "renamed.txt"});
    ASSERT_EQ(repo.git({"status", "--porcelain"}), "R  a.txt -> renamed.txt\n");

    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.snapshot.staged.size(), 1u);
    tk::AccessNode root = f.app.accessibility_tree();
    const tk::AccessNode* row = nullptr;
    for (const auto& c : root.children)
        if (c.identifier == "git.change.open:Staged:renamed.txt")
            row = &c;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label, "Open a.txt \u2192 renamed.txt diff, R");
}

// A bare repository says so under its name; an unborn branch is named with no commits yet.
TEST(Safety, BareAndUnbornRepositoriesSayWhatTheyAre) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo bare(GitRepo::Init::Bare);
    Frame b(repo_app(bare.path()), 1280, 800);
    EXPECT_EQ(b.app.snapshot.name, bare.path().filename().string());
    EXPECT_EQ(b.status(), "bare repository");

    GitRepo unborn;
    ASSERT_NE(unborn.git({"status"}).find("No commits yet"), std::string::npos);
    Frame u(repo_app(unborn.path()), 1280, 800);
    EXPECT_EQ(u.app.snapshot.head_label, "main");
    EXPECT_TRUE(u.app.snapshot.unborn);
    EXPECT_EQ(tk::I18n::format(gc::k_state_unborn_history, {{"branch", u.app.snapshot.head_label}}),
              "The branch main has no commits yet.");
}
