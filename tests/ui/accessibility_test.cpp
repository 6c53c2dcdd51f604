// The accessibility element list over offscreen frames: the elements of each screen with their ids, roles,
// labels, flags and bounds, the identifier numbers, node bounds by path, and the edge cases of the list
// and its actions as one table.

#include <functional>
#include <memory>

#include "ui/accessibility.h"
#include "ui_support.h"

using namespace uitest;
using gc::Screen;

namespace {

// Collects the identifiers of the root's direct children only, in list order, so that the
// comparisons below check order as well as membership.
std::vector<std::string> ids_of(const tk::AccessNode& root) {
    std::vector<std::string> out;
    for (const auto& c : root.children)
        out.push_back(c.identifier);
    return out;
}

// An empty prefix matches every string.
bool starts(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// Used for both exact ids and prefixes, since a full id is its own prefix. It also matches longer
// ids that share it: "git.change" matches "git.change.open:…" and "git.changes.stage-all:…" alike.
// On an empty list it returns false.
bool any_with_prefix(const std::vector<std::string>& ids, std::string_view prefix) {
    for (const auto& id : ids)
        if (starts(id, prefix))
            return true;
    return false;
}

// Returns the first direct child with exactly this identifier. The pointer points into
// root.children, so it is valid only while that root is alive and not reassigned.
const tk::AccessNode* child(const tk::AccessNode& root, std::string_view id) {
    for (const auto& c : root.children)
        if (c.identifier == id)
            return &c;
    return nullptr;
}

// The frame is kept on the heap so that the edge-case table can return it from a factory, or
// return none for the unpainted application. The height is always 800.
std::unique_ptr<Frame> demo_frame(double width) { return std::make_unique<Frame>(demo_app(), width, 800); }

// Sets the user's choice and then settles the frame, so that a tree read afterwards sees the flap
// in its new state.
void open_flap(Frame& f, bool open) {
    f.app.flap.user_open = open;
    f.settle();
}

// A work tree with a.txt changed and staged and b.txt changed but not staged.
std::shared_ptr<fixture::GitRepo> staged_and_unstaged() {
    // The first commit records a.txt and b.txt, so the later edits show up as changes to tracked
    // files rather than as untracked ones.
    auto repo = std::make_shared<fixture::GitRepo>();
    repo->write("a.txt", "a\n");
    repo->write("b.txt", "b\n");
    repo->commit_all("first");
    repo->write("a.txt", "a2\n");
    repo->write("b.txt", "b2\n");
    // Staging only a.txt splits the two edits: the cached diff names a.txt and the working diff
    // names b.txt. The stage/unstage edge case later swaps exactly these.
    repo->git({"add", "a.txt"});
    return repo;
}

} // namespace

TEST(Accessibility, TheChangesScreenListsTheToolbarThePanelAndTheDiff) {
    Frame f(demo_app(), 1280, 800);
    // Selecting the first unstaged change opens its diff, which brings the hunk buttons and the
    // discard-file button into the list checked further down.
    f.app.select_change(gc::ChangeArea::Unstaged, 0);
    f.render();
    tk::AccessNode root = f.app.accessibility_tree();
    EXPECT_EQ(root.role, tk::AccessRole::Window);
    EXPECT_EQ(root.label, "Git Client");
    EXPECT_EQ(root.description, "Repository changes, history, branches and remotes");

    std::vector<std::string> ids = ids_of(root);
    // At least eight ids are required so that slicing off the toolbar below stays within the list.
    ASSERT_GE(ids.size(), 8u);
    // Wide: no navigation toggle; the toolbar comes first, in the order it is listed.
    std::vector<std::string> toolbar(ids.begin(), ids.begin() + 8);
    EXPECT_EQ(toolbar, (std::vector<std::string>{"git.status", "git.refresh", "git.open-other", "git.screen.changes",
                                                 "git.screen.history", "git.screen.branches", "git.diff-layout",
                                                 "git.syntax-highlight"}));

    // The status can be taken as children[0] because the toolbar order was just checked to start
    // with "git.status".
    const auto& status = root.children[0];
    EXPECT_EQ(status.role, tk::AccessRole::Status);
    // The status carries its text twice, as name and as value.
    EXPECT_EQ(status.label, f.status());
    EXPECT_EQ(status.value, f.status());
    EXPECT_FALSE(status.actionable);
    EXPECT_EQ(status.bounds, f.rect("git.status"));
    // The number stored with a node is FNV-1a over the id and one 0xFF byte.
    EXPECT_EQ(status.number, 0x6e33c52dbdf53422ull);

    struct TabRow {
        const char* id;
        const char* label;
        bool selected;
    };
    // The table is in the order the tabs are painted; the loop relies on this when it matches
    // entry i against the i-th "git.screen." item.
    const TabRow tabs[] = {{"git.screen.changes", "Changes", true},
                           {"git.screen.history", "History", false},
                           {"git.screen.branches", "Branches & Remotes", false}};
    for (size_t i = 0; i < std::size(tabs); ++i) {
        SCOPED_TRACE(tabs[i].id);
        const auto* tab = child(root, tabs[i].id);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->role, tk::AccessRole::Tab);
        EXPECT_EQ(tab->label, tabs[i].label);
        EXPECT_TRUE(tab->actionable);
        EXPECT_EQ(tab->selected, tabs[i].selected);
        // A tab's bounds are those of the painted item at the same index.
        EXPECT_EQ(tab->bounds, f.items("git.screen.")[i].rect);
    }
    EXPECT_EQ(child(root, "git.diff-layout")->label, "Diff layout");
    EXPECT_EQ(child(root, "git.syntax-highlight")->label, "Syntax highlighting");

    // The panel, target by target: each section's all-button, then per entry its action and its row.
    const auto& s = f.app.snapshot;
    // The Staged section carries an unstage-all button, while the Unstaged and Untracked sections
    // carry stage-all buttons.
    const auto* unstage_all = child(root, "git.changes.unstage-all:Staged");
    ASSERT_NE(unstage_all, nullptr);
    EXPECT_EQ(unstage_all->label, "Unstage all changes");
    EXPECT_EQ(child(root, "git.changes.stage-all:Unstaged")->label, "Stage all changes");
    EXPECT_EQ(child(root, "git.changes.stage-all:Untracked")->label, "Stage all changes");
    // The last staged file is the modified scene.cpp (the first is a rename, labelled with both paths).
    const std::string staged_path = s.staged.back().path, unstaged_path = s.unstaged[0].path;
    // A per-file action id has the form "git.change.<action>:<area>:<path>", and its label is the
    // action followed by the path.
    const auto* unstage = child(root, "git.change.Unstage:Staged:" + staged_path);
    ASSERT_NE(unstage, nullptr);
    EXPECT_EQ(unstage->role, tk::AccessRole::Button);
    EXPECT_EQ(unstage->label, "Unstage " + staged_path);
    EXPECT_TRUE(unstage->actionable);
    const auto* staged_row = child(root, "git.change.open:Staged:" + staged_path);
    ASSERT_NE(staged_row, nullptr);
    EXPECT_EQ(staged_row->role, tk::AccessRole::Row);
    // A row's label adds " diff, " and the status letter, M here for a modified file.
    EXPECT_EQ(staged_row->label, "Open " + staged_path + " diff, M");
    EXPECT_FALSE(staged_row->selected);
    const auto* selected_row = child(root, "git.change.open:Unstaged:" + unstaged_path);
    ASSERT_NE(selected_row, nullptr);
    // This row is selected because the first unstaged change was selected before the frame was
    // painted.
    EXPECT_TRUE(selected_row->selected);
    EXPECT_EQ(child(root, "git.change.Stage:Untracked:" + s.untracked[0].path)->label, "Stage " + s.untracked[0].path);
    // The demonstration's commit message is empty, so Commit is disabled and no target.
    EXPECT_EQ(child(root, "git.changes.commit"), nullptr);

    const auto* message = child(root, "git.commit-message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->role, tk::AccessRole::TextInput);
    EXPECT_EQ(message->label, "Commit message");
    // The message's bounds come from the editor's own layout rectangle, not from a painted item.
    EXPECT_EQ(message->bounds, f.app.commit_input.layout());

    // The diff's hunk buttons of an unstaged file, and the file's discard button.
    ASSERT_FALSE(f.items("git.hunk:").empty());
    // Hunk ids ending in ":Discard" are labelled "Discard hunk"; every other hunk id, such as
    // "git.hunk:0:Toggle", is labelled "Stage hunk".
    for (const auto& h : f.items("git.hunk:")) {
        bool discard = h.id.ends_with(":Discard");
        const std::string& id = h.id;
        SCOPED_TRACE(id);
        const auto* b = child(root, id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->label, discard ? "Discard hunk" : "Stage hunk");
        EXPECT_EQ(b->bounds, h.rect);
    }
    const auto* discard = child(root, "git.discard-file");
    ASSERT_NE(discard, nullptr);
    EXPECT_EQ(discard->label, "Discard file changes");
    EXPECT_EQ(discard->bounds, f.rect("git.discard-file"));

    // Every node: its id as identifier and number, its bounds by path, the focus flags.
    for (size_t i = 0; i < root.children.size(); ++i) {
        const auto& c = root.children[i];
        SCOPED_TRACE(c.identifier);
        // The number is recomputed from the identifier, so two nodes with the same identifier get
        // the same number.
        EXPECT_EQ(c.number, tk::access_node_number(c.identifier));
        // A path is one index into the flat list; the index i here must give back exactly the
        // node's own bounds.
        const size_t path[] = {i};
        EXPECT_EQ(f.app.accessibility_node_bounds(path), c.bounds);
        // All roles except Status are focusable, and reading the list focuses nothing.
        EXPECT_EQ(c.focusable, c.role != tk::AccessRole::Status);
        EXPECT_FALSE(c.focused);
    }
}

TEST(Accessibility, HistoryRowsAndBranchesTargetsAreListedInTheirOrder) {
    Frame f(demo_app(), 1280, 800);
    f.app.switch_screen(Screen::History);
    f.render();
    tk::AccessNode root = f.app.accessibility_tree();
    const auto& commits = f.app.snapshot.commits;
    std::vector<std::string> rows;
    // The rows are filtered out of the full list, keeping their order, so that the order can be
    // compared with the snapshot's commits.
    for (const auto& c : root.children)
        if (starts(c.identifier, "git.commit:"))
            rows.push_back(c.identifier);
    ASSERT_EQ(rows.size(), commits.size());
    for (size_t i = 0; i < commits.size(); ++i) {
        SCOPED_TRACE(commits[i].id);
        EXPECT_EQ(rows[i], "git.commit:" + commits[i].id);
        const auto* row = child(root, rows[i]);
        EXPECT_EQ(row->role, tk::AccessRole::Row);
        EXPECT_EQ(row->label, commits[i].summary + " by " + commits[i].author_name + ", " + commits[i].relative_time);
        // Only the row at the application's selected commit index is flagged as selected.
        EXPECT_EQ(row->selected, i == f.app.selected_commit);
        EXPECT_EQ(row->bounds, f.item(rows[i])->rect);
    }
    // The Changes screen's discard button and commit editor must not linger on History.
    EXPECT_EQ(child(root, "git.discard-file"), nullptr);
    EXPECT_EQ(child(root, "git.commit-message"), nullptr);

    f.app.switch_screen(Screen::Branches);
    f.render();
    root = f.app.accessibility_tree();
    // Target order: the remote buttons, then per branch row its delete before its checkout, then stashes,
    // then the new-branch row.
    std::vector<std::string> expected;
    // The expected order is taken from the painted items in their painted order. Any
    // "git.checkout." item would mean a checkout question is on screen, and this test never asks
    // one.
    for (const auto& item : f.items("git.")) {
        if (starts(item.id, "git.checkout."))
            ADD_FAILURE() << "no checkout question was asked";
        else if (starts(item.id, "git.remote.") || starts(item.id, "git.branch.") || starts(item.id, "git.stash."))
            expected.push_back(item.id);
    }
    // Three entries are the minimum needed for the push/pull/fetch slice below.
    ASSERT_GE(expected.size(), 3u);
    // The text input and its create button close the list, after every painted remote, branch and
    // stash target.
    expected.insert(expected.end(), {"git.new-branch-name", "git.create-branch"});
    std::vector<std::string> ids = ids_of(root);
    // Only the tail is compared, with the same length as the expected list, because the toolbar
    // ids come first in the list.
    std::vector<std::string> tail(ids.end() - static_cast<long>(expected.size()), ids.end());
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 3),
              (std::vector<std::string>{"git.remote.push", "git.remote.pull", "git.remote.fetch"}));
    EXPECT_EQ(child(root, "git.remote.push")->label, "Push to remote");
    EXPECT_EQ(child(root, "git.remote.pull")->label, "Pull from remote");
    EXPECT_EQ(child(root, "git.remote.fetch")->label, "Fetch from remote");
    for (const auto& c : root.children) {
        if (starts(c.identifier, "git.branch.checkout:")) {
            // 20 is the length of "git.branch.checkout:", so the substring is the branch name;
            // likewise 18 for "git.branch.delete:" and 16 for "git.stash.apply:".
            EXPECT_EQ(c.label, "Check out " + c.identifier.substr(20));
        }
        if (starts(c.identifier, "git.branch.delete:")) {
            EXPECT_EQ(c.label, "Delete " + c.identifier.substr(18));
        }
        if (starts(c.identifier, "git.stash.apply:")) {
            EXPECT_EQ(c.label, "Apply stash " + c.identifier.substr(16));
        }
    }
    EXPECT_EQ(child(root, "git.new-branch-name")->role, tk::AccessRole::TextInput);
    EXPECT_EQ(child(root, "git.new-branch-name")->label, "New branch name");
    EXPECT_EQ(child(root, "git.create-branch")->label, "Create branch");
}

TEST(Accessibility, NodeBoundsTakeExactlyOneIndexInsideTheList) {
    Frame f(demo_app(), 1280, 800);
    size_t n = f.app.accessibility_tree().children.size();
    ASSERT_GT(n, 0u);
    // last is the final valid index, past is one beyond the end, and deep has two levels where
    // only one is accepted; the empty path is rejected too.
    const size_t last[] = {n - 1}, past[] = {n}, deep[] = {0, 0};
    EXPECT_TRUE(f.app.accessibility_node_bounds(last).has_value());
    EXPECT_FALSE(f.app.accessibility_node_bounds({}).has_value());
    EXPECT_FALSE(f.app.accessibility_node_bounds(past).has_value());
    EXPECT_FALSE(f.app.accessibility_node_bounds(deep).has_value());
}

TEST(Accessibility, TheEmptyStateListsThePathAndOpen) {
    fixture::GitRepo repo;
    repo.write("a.txt", "a\n");
    // The application starts with no repository, so the open view is the whole list.
    Frame f(with_view(GitClientApp::without_repository()), 900, 700);
    tk::AccessNode root = f.app.accessibility_tree();
    EXPECT_EQ(root.description, "Open a repository");
    EXPECT_EQ(ids_of(root), (std::vector<std::string>{"git.open-path", "git.open-repository"}));
    EXPECT_EQ(root.children[0].role, tk::AccessRole::TextInput);
    EXPECT_EQ(root.children[0].label, "Repository path");
    EXPECT_EQ(root.children[0].bounds, f.rect("git.open-path"));
    EXPECT_EQ(root.children[1].label, "Open repository");
    EXPECT_EQ(root.children[1].bounds, f.rect("git.open-repository"));

    // Typed through the input's text action, then opened through the button's.
    EXPECT_TRUE(f.app.perform_accessibility_action("git.open-path", {tk::AccessActionKind::SetValue, repo.path().string()}));
    // The set-value action writes the path into the path input itself.
    EXPECT_EQ(f.app.path_input.text(), repo.path().string());
    EXPECT_TRUE(f.app.perform_accessibility_action("git.open-repository", {tk::AccessActionKind::Press, std::nullopt}));
    EXPECT_FALSE(f.app.no_repository);
    f.render();
    // Once a repository is open, the list starts with the toolbar's status, as it does on the wide
    // Changes screen.
    EXPECT_EQ(f.app.accessibility_tree().children.front().identifier, "git.status");
}

// The edge cases: what each situation lists, and what an action there answers.
TEST(Accessibility, EdgeCasesOfTheListAndItsActions) {
    // handled is the return value that perform_accessibility_action must give for this action.
    struct Action {
        std::string id;
        tk::AccessActionKind kind;
        std::optional<std::string> text;
        bool handled;
    };
    struct Case {
        const char* name;
        // The frame, painted in the situation; none: the application before its first frame.
        std::function<std::unique_ptr<Frame>()> make;
        std::vector<std::string> present;      // ids or id prefixes that must be listed
        std::vector<std::string> absent;       // id prefixes that must not be listed
        std::vector<std::string> only;         // when given, every id starts with one of these
        std::vector<Action> actions;
        std::function<void(Frame&)> after;     // what the actions did, judged afresh
    };
    // The repository is shared by several cases, and the stage/unstage case changes it. A case
    // that used the repository after that one would find a.txt unstaged and b.txt staged.
    auto repo = staged_and_unstaged();
    const Case cases[] = {
        {"before the first frame", nullptr, {}, {"git."}, {}, {}, nullptr},
        {"narrow, flap open, Changes",
         [] {
             // At 700 wide the navigation toggle appears, and with the flap open the toolbar, tabs
             // and diff controls leave the list. That is why pressing the diff-layout button is
             // not handled.
             auto f = demo_frame(700);
             open_flap(*f, true);
             return f;
         },
         {"git.navigation-toggle", "git.change.open:", "git.change.Stage:", "git.changes.stage-all:", "git.commit-message"},
         {"git.status", "git.screen.", "git.diff-layout", "git.syntax-highlight", "git.hunk:", "git.discard-file"},
         {},
         {{"git.diff-layout", tk::AccessActionKind::Press, std::nullopt, false}},
         nullptr},
        {"narrow, flap open, History",
         [] {
             // History is painted before the flap is opened, so the list holds only the toggle and
             // the commit rows.
             auto f = demo_frame(700);
             f->app.switch_screen(Screen::History);
             f->render();
             open_flap(*f, true);
             return f;
         },
         {"git.navigation-toggle", "git.commit:"},
         {"git.status", "git.screen.", "git.diff-layout"},
         {"git.navigation-toggle", "git.commit:"},
         {},
         nullptr},
        {"Changes with the panel hidden",
         [repo] {
             // Closing the flap hides the panel. A focus action on the commit message is then not
             // handled, because the editor is no longer listed.
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.select_change(gc::ChangeArea::Unstaged, 0);
             open_flap(*f, false);
             return f;
         },
         // The diff's controls stay listed, as they stay pressable; the panel's are gone with it.
         {"git.status", "git.screen.changes", "git.diff-layout", "git.syntax-highlight", "git.discard-file",
          "git.hunk:"},
         {"git.change", "git.commit-message"},
         {},
         {{"git.commit-message", tk::AccessActionKind::Focus, std::nullopt, false}},
         nullptr},
        {"after switching from Changes to History",
         [repo] {
             // This check confirms that the discard button existed on Changes, so its absence
             // after the switch is caused by the switch itself.
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.select_change(gc::ChangeArea::Unstaged, 0);
             f->render();
             EXPECT_NE(f->item("git.discard-file"), nullptr);
             f->app.switch_screen(Screen::History);
             f->render();
             return f;
         },
         {"git.commit:"},
         {"git.discard-file", "git.hunk:", "git.change"},
         {},
         {{"git.discard-file", tk::AccessActionKind::Press, std::nullopt, false}},
         nullptr},
        {"the discard-file button, last, on Changes",
         [repo] {
             // Besides the shared checks, this factory asserts that the discard-file button is the
             // last entry, with its label and painted bounds.
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.select_change(gc::ChangeArea::Unstaged, 0);
             f->render();
             tk::AccessNode root = f->app.accessibility_tree();
             EXPECT_EQ(root.children.back().identifier, "git.discard-file");
             EXPECT_EQ(root.children.back().label, "Discard file changes");
             EXPECT_EQ(root.children.back().bounds, f->item("git.discard-file")->rect);
             return f;
         },
         {"git.discard-file", "git.hunk:0:Toggle", "git.hunk:0:Discard"},
         {},
         {},
         {},
         nullptr},
        {"after switching from Changes to Branches",
         [repo] {
             // Branches must drop the Changes screen's discard button and editor. An Activate
             // action on the stale id is then not handled.
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.select_change(gc::ChangeArea::Unstaged, 0);
             f->render();
             f->app.switch_screen(Screen::Branches);
             f->render();
             return f;
         },
         {"git.remote.push"},
         {"git.discard-file", "git.commit-message"},
         {},
         {{"git.discard-file", tk::AccessActionKind::Activate, std::nullopt, false}},
         nullptr},
        {"stage an unstaged file, unstage a staged one",
         [repo] { return std::make_unique<Frame>(repo_app(repo->path()), 1280, 800); },
         {"git.change.Stage:Unstaged:b.txt", "git.change.Unstage:Staged:a.txt"},
         {},
         {},
         {{"git.change.Stage:Unstaged:b.txt", tk::AccessActionKind::Press, std::nullopt, true},
          {"git.change.Unstage:Staged:a.txt", tk::AccessActionKind::Activate, std::nullopt, true},
          {"git.change.Stage:Unstaged:b.txt", tk::AccessActionKind::Press, std::nullopt, false}},
         [repo](Frame& f) {
             // The first Press stages b.txt and the Activate unstages a.txt. The repeated Press on
             // b.txt's Stage id fails, because b.txt now sits in the staged section under another
             // id.
             EXPECT_EQ(repo->git({"diff", "--cached", "--name-only"}), "b.txt\n");
             EXPECT_EQ(repo->git({"diff", "--name-only"}), "a.txt\n");
             // Performing these actions leaves the focus where it was.
             EXPECT_EQ(f.app.focus, gc::focus::none);
         }},
        {"git.open-repository while a repository is open",
         [] { return demo_frame(1280); },
         {"git.status"},
         {"git.open-repository", "git.open-path"},
         {},
         {{"git.open-repository", tk::AccessActionKind::Press, std::nullopt, false},
          {"git.open-path", tk::AccessActionKind::Focus, std::nullopt, false}},
         [](Frame& f) { EXPECT_EQ(f.app.focus, gc::focus::none); }},
        {"a set-value action on the commit message and on a button",
         [] { return demo_frame(1280); },
         {"git.commit-message", "git.diff-layout"},
         {},
         {},
         {{"git.commit-message", tk::AccessActionKind::SetValue, "Written by a screen reader", true},
          {"git.diff-layout", tk::AccessActionKind::SetValue, "text", false},
          {"git.diff-layout", tk::AccessActionKind::ScrollIntoView, std::nullopt, false},
          {"git.no-such-element", tk::AccessActionKind::Press, std::nullopt, false}},
         [](Frame& f) {
             // Only the set-value on the editor takes effect. The set-value and scroll actions on
             // the layout button, and the press on an unknown id, all answer false, so the layout
             // stays unsplit.
             EXPECT_EQ(f.app.commit_input.text(), "Written by a screen reader");
             EXPECT_FALSE(f.app.view_settings.split);
         }},
        {"focus actions on an input",
         [] { return demo_frame(1280); },
         {"git.commit-message"},
         {},
         {},
         {{"git.commit-message", tk::AccessActionKind::Focus, std::nullopt, true},
          {"git.screen.history", tk::AccessActionKind::Focus, std::nullopt, false}},
         [](Frame& f) {
             // A focus action is handled on an input, but not on a tab, and it does not switch the
             // screen.
             EXPECT_EQ(f.app.focus, gc::focus::commit);
             EXPECT_EQ(f.app.screen, Screen::Changes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a factory has no frame, which stands for the application before its first
        // frame.
        std::unique_ptr<Frame> frame = c.make ? c.make() : nullptr;
        // This holds the unpainted application alive for the whole iteration when there is no
        // frame.
        std::unique_ptr<GitClientApp> unpainted;
        if (!frame)
            unpainted = demo_app();
        GitClientApp& app = frame ? frame->app : *unpainted;
        // Even the unpainted application answers with the root and its label; the first case only
        // requires that no "git." element is listed yet.
        tk::AccessNode root = app.accessibility_tree();
        EXPECT_EQ(root.label, "Git Client");
        std::vector<std::string> ids = ids_of(root);
        for (const auto& p : c.present)
            EXPECT_TRUE(any_with_prefix(ids, p)) << p << " is not listed";
        for (const auto& p : c.absent)
            EXPECT_FALSE(any_with_prefix(ids, p)) << p << " is listed";
        // When the list is non-empty, every listed id must begin with one of these prefixes.
        if (!c.only.empty()) {
            for (const auto& id : ids) {
                EXPECT_TRUE(std::any_of(c.only.begin(), c.only.end(), [&](const auto& p) { return starts(id, p); }))
                    << id << " is listed";
            }
        }
        // Actions run in the order given, with a render after each when a frame exists. This is
        // how the repeated Stage press sees the tree left by the earlier ones.
        for (const Action& a : c.actions) {
            SCOPED_TRACE(a.id);
            EXPECT_EQ(app.perform_accessibility_action(a.id, {a.kind, a.text}), a.handled);
            if (frame)
                frame->render();
        }
        // The after-check runs only with a frame, since the unpainted case defines none.
        if (c.after && frame)
            c.after(*frame);
    }
}

TEST(Accessibility, AnActionPressesWhatItNamesAndLeavesTheFocusAlone) {
    Frame f(demo_app(), 1280, 800);
    // Focus starts on the commit editor so that each press below can be checked for leaving it
    // there.
    f.app.set_focus(gc::focus::commit);
    struct Step {
        const char* id;
        std::function<bool(const GitClientApp&)> done;
    };
    const Step steps[] = {
        {"git.diff-layout", [](const GitClientApp& a) { return a.view_settings.split; }},
        {"git.syntax-highlight", [](const GitClientApp& a) { return !a.view_settings.syntax_highlight; }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        // Each press flips its setting: the layout becomes split, and syntax highlighting turns
        // off.
        ASSERT_TRUE(f.app.perform_accessibility_action(s.id, {tk::AccessActionKind::Press, std::nullopt}));
        f.render();
        EXPECT_TRUE(s.done(f.app));
        EXPECT_EQ(f.app.focus, gc::focus::commit);
    }
    // A row selects its file; a tab switches the screen.
    const std::string row = "git.change.open:Untracked:" + f.app.snapshot.untracked[1].path;
    // Activating the row of the second untracked file selects area Untracked and index 1.
    ASSERT_TRUE(f.app.perform_accessibility_action(row, {tk::AccessActionKind::Activate, std::nullopt}));
    EXPECT_EQ(f.app.selected_area, gc::ChangeArea::Untracked);
    EXPECT_EQ(f.app.selected_change, 1u);
    ASSERT_TRUE(f.app.perform_accessibility_action("git.screen.history", {tk::AccessActionKind::Press, std::nullopt}));
    EXPECT_EQ(f.app.screen, Screen::History);
    f.render();

    // A commit row scrolled out of the list is still listed, and its action selects it.
    f.app.history_scroll = 1e6;
    // The huge scroll offset is clamped or clipped by the painting, so the last commit row is out
    // of view; it is still listed and still actionable.
    f.render();
    const auto& last = f.app.snapshot.commits.back();
    ASSERT_TRUE(f.app.perform_accessibility_action("git.commit:" + last.id, {tk::AccessActionKind::Press, std::nullopt}));
    EXPECT_EQ(f.app.selected_commit, f.app.snapshot.commits.size() - 1);
    EXPECT_EQ(f.app.screen, Screen::History);
}

// Controls added beside the listed ones are listed too, so that a screen reader and the keyboard reach
// them: "Open…" in the title block, the recent repositories of the open view.
TEST(Accessibility, OpenAnotherRepositoryAndARecentOneThroughTheList) {
    fixture::GitRepo first, second;
    first.write("a.txt", "a\n");
    second.write("b.txt", "b\n");
    Frame f(repo_app(first.path()), 1280, 800);
    tk::AccessNode root = f.app.accessibility_tree();
    const auto* open_other = child(root, "git.open-other");
    ASSERT_NE(open_other, nullptr);
    EXPECT_EQ(open_other->label, "Open another repository");
    EXPECT_EQ(open_other->bounds, f.rect("git.open-other"));

    // The recent list is set before the press, so the open view lists exactly one recent entry
    // after the path and Open.
    f.app.recent_repositories = {second.path().string()};
    ASSERT_TRUE(f.app.perform_accessibility_action("git.open-other", {tk::AccessActionKind::Press, std::nullopt}));
    f.render();
    ASSERT_TRUE(f.app.showing_open_view());
    std::vector<std::string> ids = ids_of(f.app.accessibility_tree());
    // A recent entry's id is the prefix followed by the full path string.
    const std::string recent = "git.open-recent:" + second.path().string();
    EXPECT_EQ(ids, (std::vector<std::string>{"git.open-path", "git.open-repository", recent}));
    EXPECT_EQ(child(f.app.accessibility_tree(), recent)->label, "Open " + second.path().string());

    // Pressing the recent entry leaves the open view and opens the second repository.
    ASSERT_TRUE(f.app.perform_accessibility_action(recent, {tk::AccessActionKind::Press, std::nullopt}));
    f.render();
    EXPECT_FALSE(f.app.showing_open_view());
    ASSERT_TRUE(f.app.repo_path.has_value());
    // The paths are compared by file identity, so a different spelling of the same directory still
    // passes.
    EXPECT_TRUE(std::filesystem::equivalent(*f.app.repo_path, second.path()));
    // b.txt was only written in the second repository, so it is listed as untracked there.
    EXPECT_NE(child(f.app.accessibility_tree(), "git.change.open:Untracked:b.txt"), nullptr);
}

// Accessibility and the pointer reach the same controls: every listed control takes a click at its
// rectangle (nothing is painted over it), and whatever a click anywhere in the window reaches is listed,
// with bounds that hold the click. Rows scrolled out of the commit list are the only controls listed out
// of sight: the keyboard brings them into view.
TEST(Accessibility, EveryListedControlIsClickableAndEveryClickableControlIsListed) {
    auto repo = staged_and_unstaged();
    // The new file, branch, tag and stash give the Changes, History and Branches screens more
    // controls to cover.
    repo->write("c.txt", "new\n");
    repo->git({"branch", "topic"});
    repo->git({"tag", "v1"});
    repo->write("b.txt", "stashed\n");
    // Stashing sets aside the changes to tracked files, so b.txt is written again afterwards to
    // leave an unstaged change.
    repo->git({"stash", "-q"});
    repo->write("b.txt", "b2\n");
    enum class View : uint8_t { Changes, History, Branches, Open };
    enum class Flap : uint8_t { AsItOpens, Open, Closed };
    struct Case {
        View view;
        double width;
        Flap flap;
    };
    std::vector<Case> cases;
    // 4 views by 3 widths by 3 flap states make 36 cases; the theme loop runs each one twice, for
    // 72 frames.
    for (View view : {View::Changes, View::History, View::Branches, View::Open})
        for (double width : {1280.0, 680.0, 380.0})
            for (Flap flap : {Flap::AsItOpens, Flap::Open, Flap::Closed})
                cases.push_back({view, width, flap});
    for (tk::ThemeMode theme : {tk::ThemeMode::Light, tk::ThemeMode::Dark})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "view " << int(c.view) << " width " << c.width << " flap "
                                            << int(c.flap) << " theme " << int(theme));
            Frame f(repo_app(repo->path()), c.width, 640, theme);
            switch (c.view) {
            case View::Changes: f.app.switch_screen(Screen::Changes); break;
            case View::History: f.app.switch_screen(Screen::History); break;
            case View::Branches: f.app.switch_screen(Screen::Branches); break;
            // The open view is reached through the application itself rather than through a screen
            // switch.
            case View::Open: f.app.app_show_open(); break;
            }
            f.render();
            // AsItOpens leaves the flap as the width decides; the other two states override it.
            if (c.flap != Flap::AsItOpens)
                open_flap(f, c.flap == Flap::Open);
            f.render();
            tk::AccessNode root = f.app.accessibility_tree();
            const auto& items = gc::ui::frame_items(f.app);

            size_t clickable = 0;
            for (const auto& node : root.children) {
                // Only nodes that can be acted on or typed into are matched against painted items;
                // the status is skipped.
                if (!node.actionable && node.role != tk::AccessRole::TextInput)
                    continue;
                SCOPED_TRACE(node.identifier);
                const gc::ui::Item* item = items.find(node.identifier);
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(node.bounds, item->rect);
                // An item with no hit area is allowed only for a commit row scrolled out of the
                // list.
                if (!item->hit.has_area()) {
                    EXPECT_TRUE(starts(node.identifier, "git.commit:")) << "listed but out of reach";
                    continue;
                }
                // The topmost item at the centre of the hit area must be the node's own item; any
                // other item there covers it.
                const gc::ui::Item* top = items.topmost_at(centre(item->hit));
                ASSERT_NE(top, nullptr);
                EXPECT_EQ(top->id, node.identifier) << "covered by " << top->id;
                ++clickable;
            }
            // Each frame must offer at least one reachable control.
            EXPECT_GT(clickable, 0u);

            // The bounds are sampled on a grid every 6 units, starting 2 in. For bounds 1280 by
            // 640 at the origin, that is 213 columns by 107 rows.
            const tk::Rect& b = f.g().bounds;
            for (double y = b.y0 + 2; y < b.y1; y += 6)
                for (double x = b.x0 + 2; x < b.x1; x += 6) {
                    const gc::ui::Item* top = items.topmost_at({x, y});
                    if (!top)
                        continue;
                    // Every item that takes a click must be listed, and its listed bounds must
                    // hold the sampled point.
                    const tk::AccessNode* node = child(root, top->id);
                    ASSERT_NE(node, nullptr) << top->id << " takes a click at " << x << "," << y << " but is not listed";
                    EXPECT_TRUE(node->bounds.contains({x, y})) << top->id;
                }
        }
}
