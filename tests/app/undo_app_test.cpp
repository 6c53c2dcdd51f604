// Undo from the application: every operation the client runs is recorded, and Undo / Redo put back what it
// changed, from the window's edge and over automation alike; what changed since is overwritten only when
// asked again.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "app/commands.h"
#include "app/resources.h"
#include "app_support.h"
#include "support/fixture.h"
#include "toolkit/sys/i18n.h"

using namespace gc;
using apptest::app_on;
using apptest::finish_commit;
using fixture::GitRepo;
using tk::actions::DispatchOutcome;

namespace {

// Runs an operation as the window does and waits for a commit it started on its worker.
void perform(GitClientApp& app, const GitClientOperation& operation) {
    app.perform(operation);
    finish_commit(app);
}

DispatchOutcome automation(GitClientApp& app, const GitClientOperation& operation) {
    return app.dispatch_operation(1, "git_client.operation", encode(operation));
}

// What git sees: refs, HEAD, the index with its stages, and the work tree's files with their modes.
std::string state(const GitRepo& repo) {
    // The undo log's own refs aside.
    std::string out = repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags",
                                "refs/stash", "refs/remotes"});
    auto head = repo.git_result({"symbolic-ref", "-q", "HEAD"});
    out += "HEAD " + (head.status == 0 ? head.out : repo.git({"rev-parse", "HEAD"}));
    out += repo.git({"ls-files", "-s"});
    out += repo.git({"ls-files", "-o", "--exclude-standard"});
    for (const auto& path : {"a.txt", "b.txt", "new.txt"}) {
        std::error_code ec;
        if (std::filesystem::exists(repo.path() / path, ec))
            out += std::string(path) + ":" + repo.read(path) + "\n";
    }
    return out;
}

void prepare(GitRepo& repo) {
    repo.write("a.txt", "one\n");
    repo.write("b.txt", "two\n");
    repo.commit_all("base");
    repo.write("a.txt", "one, edited\n");
    repo.write("new.txt", "fresh\n");
}

} // namespace

// Each kind of operation, run as the window runs it, is undone to the state before and redone to the state
// after, as git sees both.
TEST(Undo, EveryOperationOfTheWindowUndoesAndRedoes) {
    struct Case {
        const char* name;
        std::function<GitClientOperation(GitRepo&)> operation;
        const char* undo_label;
    };
    const Case cases[] = {
        {"stage", [](GitRepo&) { return op::StageFile{"a.txt"}; }, "Undo staging of a.txt"},
        {"stage all", [](GitRepo&) { return op::StageAll{}; }, "Undo staging of all changes"},
        {"unstage", [](GitRepo& r) { r.git({"add", "b.txt", "a.txt"}); return op::UnstageFile{"a.txt"}; },
         "Undo unstaging of a.txt"},
        {"discard", [](GitRepo&) { return op::DiscardFile{"a.txt"}; }, "Undo discard of a.txt"},
        {"discard untracked", [](GitRepo&) { return op::DiscardFile{"new.txt"}; }, "Undo discard of new.txt"},
        {"commit", [](GitRepo& r) { r.git({"add", "a.txt"}); return op::Commit{"Edit a\n\nbody"}; },
         "Undo commit \u201cEdit a\u201d"},
        {"create branch", [](GitRepo&) { return op::CreateBranch{"topic"}; }, "Undo creation of branch topic"},
        {"checkout", [](GitRepo& r) { r.git({"branch", "other"}); return op::CheckoutBranch{"other"}; },
         "Undo checkout of other"},
        {"delete branch", [](GitRepo& r) { r.git({"branch", "gone"}); return op::DeleteBranch{"gone"}; },
         "Undo deletion of branch gone"},
        {"stash", [](GitRepo&) { return op::SaveStash{"wip"}; }, "Undo stash of the local changes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
    prepare(repo);
        GitClientOperation operation = c.operation(repo);
        auto app = app_on(repo);
        std::string before = state(repo);
        perform(*app, operation);
        ASSERT_FALSE(app->status_message && app->status_tone == GitClientApp::StatusTone::Failure)
            << *app->status_message;
        std::string after = state(repo);
        ASSERT_NE(before, after);
        ASSERT_TRUE(app->next_undo());
        EXPECT_EQ(tk::I18n::format(k_undo_label, {{"what", app->next_undo()->description}}), c.undo_label);

        app->perform(op::Undo{});
        EXPECT_EQ(app->status_message, std::string(c.undo_label).replace(0, 4, "Undid"));
        EXPECT_EQ(state(repo), before);
        app->perform(op::Redo{});
        EXPECT_EQ(state(repo), after);
        EXPECT_EQ(app->status_message, std::string(c.undo_label).replace(0, 4, "Redid"));
    }
}

// A discarded change comes back, and an undo that would overwrite an edit made since asks first: the
// window's second press overwrites; automation needs `force`.
TEST(Undo, AnEditMadeSinceIsOverwrittenOnlyWhenAskedAgain) {
    GitRepo repo;
    prepare(repo);
    auto app = app_on(repo);
    app->perform(op::DiscardFile{"a.txt"});
    EXPECT_EQ(repo.read("a.txt"), "one\n");
    repo.write("a.txt", "edited in an editor\n");
    app->refresh();

    app->perform(op::Undo{});
    EXPECT_EQ(repo.read("a.txt"), "edited in an editor\n");
    ASSERT_TRUE(app->undo_armed);
    EXPECT_EQ(app->status_tone, GitClientApp::StatusTone::Result);
    ASSERT_TRUE(app->status_message);
    EXPECT_NE(app->status_message->find("a.txt"), std::string::npos);
    EXPECT_NE(app->status_message->find("press Undo again to overwrite"), std::string::npos);
    // Anything else takes the question back.
    app->disarm();
    EXPECT_EQ(automation(*app, op::Undo{}).kind, DispatchOutcome::Kind::Failure);
    EXPECT_FALSE(app->undo_armed);
    EXPECT_EQ(repo.read("a.txt"), "edited in an editor\n");
    // Asked again, it overwrites.
    app->perform(op::Undo{});
    app->perform(op::Undo{});
    EXPECT_EQ(repo.read("a.txt"), "one, edited\n");
    EXPECT_FALSE(app->undo_armed);

    // Over automation: Redo with force, then Undo of that very entry by id.
    uint64_t id = app->undo_log.front().id;
    EXPECT_EQ(automation(*app, op::Redo{}), DispatchOutcome::done());
    EXPECT_EQ(repo.read("a.txt"), "one\n");
    EXPECT_EQ(automation(*app, op::Undo{id}), DispatchOutcome::done());
    EXPECT_EQ(repo.read("a.txt"), "one, edited\n");
    EXPECT_EQ(automation(*app, op::Undo{999}),
              DispatchOutcome::failure("no operation 999 in the undo log"));
}

// The log is the repository's: it outlives the window, lists newest first, and automation reads it.
TEST(Undo, TheLogSurvivesAndIsListedOverAutomation) {
    GitRepo repo;
    prepare(repo);
    {
        auto app = app_on(repo);
        app->perform(op::StageFile{"a.txt"});
        perform(*app, op::Commit{"Edit a"});
        EXPECT_EQ(app->undo_log.size(), 2u);
    }
    auto app = app_on(repo);
    ASSERT_EQ(app->undo_log.size(), 2u);
    EXPECT_EQ(app->undo_log[0].description, "commit \u201cEdit a\u201d");
    EXPECT_EQ(app->undo_log[1].description, "staging of a.txt");
    app->perform(op::Undo{});
    tk::actions::Resource root = repository_resource(app->snapshot, ViewSettings{}, app->undo_log);
    const tk::actions::Resource* log = nullptr;
    for (const auto& child : root.children)
        if (child.id == "git_client.undo_log")
            log = &child;
    ASSERT_TRUE(log);
    ASSERT_EQ(log->children.size(), 2u);
    EXPECT_EQ(log->children[0].label, "commit \u201cEdit a\u201d (undone)");
    EXPECT_EQ(log->children[0].actions.at(0).id, "redo");
    EXPECT_EQ(log->children[1].actions.at(0).payload, encode(op::Undo{app->undo_log[1].id}));
    // Nothing left to redo after the redo; nothing to undo once all is undone.
    app->perform(op::Redo{});
    app->perform(op::Redo{});
    EXPECT_EQ(app->status_message, "Nothing to redo");
    app->perform(op::Undo{});
    app->perform(op::Undo{});
    app->perform(op::Undo{});
    EXPECT_EQ(app->status_message, "Nothing to undo");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

// A pull is recorded from its start on the worker to its result: undoing it takes the branch and the work
// tree back to before it, while what the fetch brought stays (a fetch is never undone).
TEST(Undo, APullIsUndoneOnceItsResultIsIn) {
    GitRepo remote;
    remote.write("a.txt", "one\n");
    remote.commit_all("base");
    fixture::TempDir dir;
    fixture::run({"git", "clone", "-q", remote.path().string(), "ours"}, dir.path());
    GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
    std::string before = ours.head();
    remote.write("a.txt", "two\n");
    std::string pulled = remote.commit_all("second");
    auto app = app_on(ours);

    ASSERT_TRUE(app->run(op::Pull{}));
    for (int i = 0; i < 4000 && app->pending_remote; ++i) {
        app->poll_remote();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app->pending_remote);
    ASSERT_EQ(ours.head(), pulled);
    ASSERT_TRUE(app->next_undo());
    EXPECT_EQ(app->next_undo()->description, "pull");
    app->perform(op::Undo{});
    EXPECT_EQ(ours.head(), before);
    EXPECT_EQ(ours.read("a.txt"), "one\n");
    EXPECT_EQ(fixture::chomp(ours.git({"rev-parse", "origin/main"})), pulled);
    EXPECT_EQ(ours.git({"status", "--porcelain"}), "");
}

// Lines and stashes go through the same table: staging two lines of a hunk over automation, popping and
// dropping stashes; a dropped stash comes back at its place with Undo.
TEST(Undo, LinesAndStashesRunFromTheTableAndADroppedStashComesBack) {
    GitRepo repo;
    repo.write("a.txt", "1\n2\n3\n4\n5\n");
    repo.commit_all("base");
    repo.write("a.txt", "1\ntwo\n3\nfour\n5\n");
    auto app = app_on(repo);
    const FileDiff& diff = app->diff_map.at(DiffKey{"a.txt", false});
    ASSERT_EQ(diff.hunks.size(), 1u);
    // The hunk: " 1", "-2", "+two", " 3", "-4", "+four", " 5": take the first change only.
    op::StageLines lines;
    lines.path = "a.txt";
    const HunkIdentity& h = diff.hunks[0].identity;
    lines.old_start = h.old_start, lines.old_lines = h.old_lines, lines.new_start = h.new_start;
    lines.new_lines = h.new_lines, lines.digest = h.digest, lines.lines = {1, 2};
    EXPECT_EQ(automation(*app, lines), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "1\ntwo\n3\n4\n5\n");
    EXPECT_EQ(app->next_undo()->description, "staging of lines of a.txt");

    repo.git({"reset", "-q"});
    repo.git({"stash", "-q"});
    repo.write("a.txt", "1\n2\n3\n4\nfive\n");
    repo.git({"stash", "-q"});
    app->refresh();
    std::string list = repo.git({"stash", "list", "--format=%H %gs"});
    EXPECT_EQ(automation(*app, op::DropStash{1}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"stash", "list"}).find('\n'), repo.git({"stash", "list"}).size() - 1);
    perform(*app, op::Undo{});
    EXPECT_EQ(repo.git({"stash", "list", "--format=%H %gs"}), list);
    EXPECT_EQ(automation(*app, op::PopStash{0}), DispatchOutcome::done());
    EXPECT_EQ(repo.read("a.txt"), "1\n2\n3\n4\nfive\n");
    EXPECT_EQ(app->status_message, "Popped stash@{0}");
    EXPECT_EQ(fixture::chomp(repo.git({"stash", "list", "--format=%gs"})).find('\n'), std::string::npos);
}
