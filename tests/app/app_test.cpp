/*
 * Tests GitClientApp against real repositories, either the demonstration repository or a fixture
 * GitRepo built per test. Each test encodes an operation, dispatches it under the git or
 * navigation kind, and then checks two things: the app's snapshot and status fields, and what the
 * git command line sees in the same folder. Remote operations are dispatched tracked with an id
 * and polled until they end through settle; the click path uses start_remote and poll_remote
 * instead. Failure texts are compared exactly, so changing a message in the app changes these
 * expectations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "launch/launch.h"
#include "repo/demo.h"
#include "app_support.h"
#include "support/fixture.h"

using namespace gc;
using apptest::app_on;
using namespace std::chrono_literals;
using fixture::chomp;
using fixture::GitRepo;
using tk::actions::DispatchOutcome;
using tk::actions::PollOutcome;
using tk::actions::TrackedOutcome;

namespace {

// Operations are dispatched under one of these two kinds. KindsAndTypesAreChecked expects a git
// operation under nav_kind, or a navigation one under git_kind, to fail with "operation kind does
// not match Git operation".
constexpr int git_kind = 1;
constexpr int nav_kind = 2;
// The only operation type the app answers; any other type string gives not_handled rather than a
// failure.
constexpr const char* k_type = "git_client.operation";

// The application on a newly built demonstration repository, as GIT_CLIENT_SAMPLE opens it.
std::unique_ptr<GitClientApp> demo_app() {
    // EXPECT rather than ASSERT, so a failed install is reported while the test still goes on to
    // build the app.
    EXPECT_TRUE(install_catalog());
    auto app = gc::build_demo_app();
    // keep_alive holds the DemoRepository that later tests cast back to reach its folders; a null
    // pointer means the repository was never built, so the test stops here.
    if (!app->keep_alive)
        throw std::runtime_error("the demonstration repository was not built");
    return app;
}

// Untracked dispatch of the encoded operation; the kind defaults to git_kind, so navigation
// operations such as OpenChange or OpenCommit must pass nav_kind.
DispatchOutcome run(GitClientApp& app, const GitClientOperation& operation, int kind = git_kind) {
    return app.dispatch_operation(kind, k_type, encode(operation));
}

// Keeps list order, so a comparison against a literal vector checks both which entries the
// snapshot holds and the order they come in.
std::vector<std::string> paths(const std::vector<ChangeEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.path);
    return out;
}

tk::actions::OperationId id_of(uint8_t n) {
    // Value-initialised, then only the first byte is set, so id_of(7) and id_of(8) are distinct
    // ids that the tests use to tell concurrent operations apart.
    tk::actions::OperationId id{};
    id[0] = n;
    return id;
}

// Polls until the operation reports something other than running or nothing.
PollOutcome settle(GitClientApp& app, const tk::actions::OperationId& id, std::vector<PollOutcome>& seen) {
    // After 20 seconds it gives up and returns nothing(), which never equals completed or failed,
    // so a stuck worker fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        PollOutcome o = app.poll_operation(id);
        // Nothing results are not recorded, so seen holds only running reports and the final
        // outcome; RemoteOperationsRunOnTheWorker relies on this when it checks seen has at most
        // two entries.
        if (o.kind != PollOutcome::Kind::Nothing)
            seen.push_back(o);
        if (o.kind == PollOutcome::Kind::Completed || o.kind == PollOutcome::Kind::Failed)
            return o;
        // Short sleep between polls so the loop yields to the worker thread instead of spinning.
        std::this_thread::sleep_for(5ms);
    }
    return PollOutcome::nothing();
}

} // namespace

// Each case sets environment variables, builds the demonstration app, and checks the starting
// screen, split setting and flap state that come out.
TEST(GitClientApp, InitialStateFollowsTheSnapshotAndTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        Screen screen;
        bool split;
        std::optional<bool> flap_open;
    };
    // The split column is checked against both view_settings.split and settings_from_env.
    const Case cases[] = {
        {{}, Screen::Changes, false, std::nullopt},
        {{{"GIT_CLIENT_SCREEN", "history"}, {"GIT_CLIENT_SPLIT", "0"}}, Screen::History, true, std::nullopt},
        {{{"GIT_CLIENT_SCREEN", "panels"}, {"GIT_CLIENT_FLAP_OPEN", "1"}}, Screen::Branches, false, true},
        {{{"GIT_CLIENT_SCREEN", "branches"}, {"GIT_CLIENT_FLAP_OPEN", "0"}, {"GIT_CLIENT_SPLIT", ""}}, Screen::Changes,
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The variables are read while the app is being built, so they are set just before
        // demo_app and removed just after; otherwise they would leak into later cases and tests.
        for (const auto& [k, v] : c.env)
            setenv(k, v, 1);
        auto app = demo_app();
        for (const auto& [k, v] : c.env)
            unsetenv(k);
        EXPECT_EQ(app->screen, c.screen);
        EXPECT_EQ(app->view_settings.split, c.split);
        EXPECT_EQ(app->settings_from_env, c.split);
        EXPECT_EQ(app->flap.user_open, c.flap_open);
        // With the demonstration repository the starting selection is the staged area, and nothing
        // has focus.
        EXPECT_EQ(app->selected_area, ChangeArea::Staged);
        EXPECT_EQ(app->focus, focus::none);
        EXPECT_EQ(app->history_graph.width, 2u);
        // Once laid out wide, the flap rests at its target and no frames are needed.
        tk::LayoutTree tree;
        // A 1280 by 800 root rect stands for a wide window; after apply_layout the app must not
        // ask for another frame.
        auto node = app->create_root_layout(tree);
        tree.set_rect(node, {0, 0, 1280, 800});
        app->apply_layout(tree, node, {0, 0});
        EXPECT_FALSE(app->wants_frame());
    }
    // A snapshot with only an untracked entry selects the untracked area. An empty snapshot
    // selects none, so selected_area tests false.
    LoadedSnapshot only_untracked;
    only_untracked.snapshot.untracked.push_back({"u.txt", 0, 0, ChangeArea::Untracked, ChangeKind::Untracked});
    GitClientApp untracked(std::move(only_untracked), std::nullopt);
    EXPECT_EQ(untracked.selected_area, ChangeArea::Untracked);
    GitClientApp clean(LoadedSnapshot{}, std::nullopt);
    EXPECT_FALSE(clean.selected_area);
    // The no-repository app carries the flag and an empty snapshot equal to a default-built
    // RepoSnapshot.
    auto empty = GitClientApp::without_repository();
    EXPECT_TRUE(empty->no_repository);
    EXPECT_EQ(empty->snapshot, RepoSnapshot{});
}

// Checks dispatch validation in order. A foreign type is not handled. A wrong kind is a failure.
// Push is refused on the untracked path. A decode error passes the decoder's own text through. A
// tracked navigation operation completes at once.
TEST(GitClientApp, KindsAndTypesAreChecked) {
    auto app = demo_app();
    EXPECT_EQ(app->dispatch_operation(git_kind, "other.type", R"("StageAll")"), DispatchOutcome::not_handled());
    EXPECT_EQ(app->dispatch_operation(0, k_type, R"("ShowHistory")"),
              DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::ShowHistory{}, git_kind), DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::StageAll{}, nav_kind), DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::Push{"origin"}),
              DispatchOutcome::failure("remote operations require lifecycle-aware action dispatch"));
    // The JSON names Commit but has no message field, and the decoder's message with its line and
    // column becomes the failure text.
    EXPECT_EQ(app->dispatch_operation(git_kind, k_type, R"({"Commit":{}})"),
              DispatchOutcome::failure("missing field `message` at line 1 column 12"));
    EXPECT_EQ(run(*app, op::ShowBranches{}, 7), DispatchOutcome::done());
    EXPECT_EQ(app->screen, Screen::Branches);
    // Navigation needs no worker, so the tracked path returns completed straight away rather than
    // accepted, and the screen has already changed by the time it returns.
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(1), nav_kind, k_type, R"("ShowHistory")"),
              TrackedOutcome::completed());
    EXPECT_EQ(app->screen, Screen::History);
}

// The demonstration is a real repository: its operations are those of any repository, and git in its folder
// sees what they did.
TEST(GitClientApp, TheDemonstrationRepositoryRunsTheRealOperations) {
    auto app = demo_app();
    // keep_alive is known to hold a DemoRepository here, which gives the test the working folder.
    const auto demo = std::static_pointer_cast<DemoRepository>(app->keep_alive);
    // Prefixes "git", runs in the demonstration folder, expects exit status 0, and returns the
    // output with its trailing newline removed.
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        auto r = fixture::run(args, demo->workdir());
        EXPECT_EQ(r.status, 0) << r.err;
        return chomp(r.out);
    };
    // repo_path carries a trailing separator, hence the comparison with workdir / "".
    EXPECT_EQ(app->repo_path, demo->workdir() / "");
    // Each of these is refused from the snapshot before the repository is touched, because the
    // named file or commit is not where the operation needs it.
    EXPECT_EQ(run(*app, op::StageFile{"src/render/scene.cpp"}), DispatchOutcome::failure("file is no longer unstaged"));
    EXPECT_EQ(run(*app, op::UnstageFile{"vcpkg.json"}), DispatchOutcome::failure("file is no longer staged"));
    EXPECT_EQ(run(*app, op::DiscardFile{"nope"}), DispatchOutcome::failure("file has no worktree changes"));
    // Area names are matched case-sensitively: "Staged" is unknown, while "staged" is accepted and
    // then fails because src/app.cpp is not among the staged files.
    EXPECT_EQ(run(*app, op::OpenChange{"Staged", "src/app.cpp"}, nav_kind), DispatchOutcome::failure("unknown change area"));
    EXPECT_EQ(run(*app, op::OpenChange{"staged", "src/app.cpp"}, nav_kind),
              DispatchOutcome::failure("changed file no longer exists"));
    EXPECT_EQ(run(*app, op::OpenCommit{"a1b2c3"}, nav_kind),
              DispatchOutcome::failure("commit is outside the current history window"));
    EXPECT_EQ(run(*app, op::CreateBranch{" "}), DispatchOutcome::failure("branch name cannot be empty"));
    EXPECT_EQ(run(*app, op::Commit{"   "}), DispatchOutcome::failure("commit message cannot be empty"));

    // OpenChange selects both the area and the entry's index; src/app.cpp is the first unstaged
    // entry in the demonstration.
    EXPECT_EQ(run(*app, op::OpenChange{"unstaged", "src/app.cpp"}, nav_kind), DispatchOutcome::done());
    EXPECT_EQ(app->selected_area, ChangeArea::Unstaged);
    EXPECT_EQ(app->selected_change, 0u);

    // Discarding the untracked notes removes the file.
    EXPECT_EQ(run(*app, op::DiscardFile{"docs/rendering.md"}), DispatchOutcome::done());
    EXPECT_FALSE(std::filesystem::exists(demo->workdir() / "docs/rendering.md"));
    EXPECT_EQ(paths(app->snapshot.untracked), (std::vector<std::string>{"src/render/shaders/blur.glsl"}));

    // Stage all: every change is staged, the untracked shader as an added file.
    EXPECT_EQ(run(*app, op::StageAll{}), DispatchOutcome::done());
    // Staged entries come out sorted by path; the untracked shader lands at index 5 with kind
    // Added.
    EXPECT_EQ(paths(app->snapshot.staged),
              (std::vector<std::string>{"src/app.cpp", "src/gpu/device.cpp", "src/legacy/blit.cpp",
                                        "src/render/pipeline.cpp", "src/render/scene.cpp",
                                        "src/render/shaders/blur.glsl", "vcpkg.json"}));
    EXPECT_EQ(app->snapshot.staged[5].kind, ChangeKind::Added);
    EXPECT_EQ(app->snapshot.staged[5].area, ChangeArea::Staged);
    EXPECT_TRUE(app->snapshot.untracked.empty());
    // Unstaging vcpkg.json moves it back to unstaged, and git's worktree diff agrees that it is
    // the only unstaged file.
    EXPECT_EQ(run(*app, op::UnstageFile{"vcpkg.json"}), DispatchOutcome::done());
    EXPECT_EQ(paths(app->snapshot.unstaged), (std::vector<std::string>{"vcpkg.json"}));
    EXPECT_EQ(git({"diff", "--name-only"}), "vcpkg.json");

    // The commit goes on top of the merge, and git's log shows it.
    const std::string merge = app->snapshot.commits.front().id;
    // The message's first line becomes the summary; the body is "Body text" with the blank line
    // and the surrounding spaces trimmed away.
    EXPECT_EQ(run(*app, op::Commit{"Ship it\n\n  Body text  \n"}), DispatchOutcome::done());
    const CommitRow& top = app->snapshot.commits.front();
    EXPECT_EQ(top.id, git({"rev-parse", "HEAD"}));
    EXPECT_EQ(git({"log", "-1", "--format=%s|%an"}), std::string("Ship it|") + demo::user_name);
    EXPECT_EQ(top.summary, "Ship it");
    EXPECT_EQ(top.body, "Body text");
    EXPECT_EQ(top.parents, (std::vector<std::string>{merge}));
    // HEAD and main move onto the new commit, so the commit below it is left with no labels.
    EXPECT_EQ(top.labels, (std::vector<RefLabel>{{"HEAD", RefLabelKind::Head}, {"main", RefLabelKind::LocalBranch}}));
    // The commit holds the six staged files; vcpkg.json was unstaged above, so it stays out.
    EXPECT_EQ(git({"show", "--format=", "--name-only", "HEAD"}),
              "src/app.cpp\nsrc/gpu/device.cpp\nsrc/legacy/blit.cpp\nsrc/render/pipeline.cpp\n"
              "src/render/scene.cpp\nsrc/render/shaders/blur.glsl");
    EXPECT_EQ(top.relative_time, "just now");
    EXPECT_TRUE(app->snapshot.commits[1].labels.empty());
    EXPECT_TRUE(app->snapshot.staged.empty());
    // A successful commit empties the commit message input.
    EXPECT_EQ(app->commit_input.text(), "");
    // The history graph is rebuilt to include the new commit, giving 9 rows of lanes.
    EXPECT_EQ(app->history_graph.row_lanes.size(), 9u);
    // With nothing staged, a second commit is refused before git is called.
    EXPECT_EQ(run(*app, op::Commit{"again"}), DispatchOutcome::failure("there are no staged changes to commit"));

    // A branch and a stash are made in the repository.
    EXPECT_EQ(run(*app, op::CreateBranch{"topic"}), DispatchOutcome::done());
    EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "topic");
    EXPECT_EQ(run(*app, op::SaveStash{"x"}), DispatchOutcome::done());
    // git lists stashes newest first: the new stash sits above the two the demonstration already
    // had.
    EXPECT_EQ(git({"stash", "list", "--format=%gs"}),
              "On topic: x\nWIP on main: experiment with msaa\nWIP on feature/pipeline: bind group cache");
    EXPECT_EQ(app->snapshot.stashes.size(), 3u);

    // Without a repository nothing is pretended: the operation says what it needs.
    GitClientApp none(LoadedSnapshot{}, std::nullopt);
    none.snapshot.staged.push_back({"f", 1, 0, ChangeArea::Staged, ChangeKind::Added});
    EXPECT_EQ(none.run(op::Commit{"first"}).error().message(), "no repository is open");
    EXPECT_TRUE(none.snapshot.commits.empty());
}

TEST(GitClientApp, RealRepositoryOperations) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("base");
    repo.write("a.txt", "a2\n");
    repo.write("c.txt", "new\n");
    auto app = app_on(repo);

    // Each change is checked in git's index as well as in the snapshot, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(run(*app, op::StageFile{"a.txt"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
    EXPECT_EQ(paths(app->snapshot.staged), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(run(*app, op::UnstageFile{"a.txt"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(run(*app, op::DiscardFile{"c.txt"}), DispatchOutcome::done());
    EXPECT_FALSE(repo.exists("c.txt"));

    EXPECT_EQ(run(*app, op::StageAll{}), DispatchOutcome::done());
    // A successful commit switches to History and selects the new commit, which is at index 0.
    EXPECT_EQ(run(*app, op::Commit{"Second commit"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Second commit\n");
    EXPECT_EQ(app->screen, Screen::History);
    EXPECT_EQ(app->selected_commit, 0u);
    EXPECT_EQ(app->snapshot.commits.front().summary, "Second commit");
    // Each success says what happened, in the tone of a result.
    EXPECT_EQ(app->status_message, "Committed " + chomp(repo.git({"rev-parse", "--short=7", "HEAD"})) + ": Second commit");
    EXPECT_EQ(app->status_tone, GitClientApp::StatusTone::Result);

    // The branch name is trimmed, so " topic " creates and checks out topic.
    EXPECT_EQ(run(*app, op::CreateBranch{" topic "}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "topic\n");
    EXPECT_EQ(app->snapshot.head_label, "topic");
    // A refused operation also puts its failure text on the status line.
    EXPECT_EQ(run(*app, op::DeleteBranch{"topic"}),
              DispatchOutcome::failure("cannot delete the checked-out branch topic"));
    EXPECT_EQ(app->status_message, "cannot delete the checked-out branch topic");
    EXPECT_EQ(run(*app, op::CheckoutBranch{"main"}), DispatchOutcome::done());
    EXPECT_EQ(app->status_message, "Checked out main");
    EXPECT_EQ(run(*app, op::DeleteBranch{"topic"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"branch", "--list", "topic"}), "");

    // The write happens outside the app, so refresh is needed before SaveStash can see the change.
    repo.write("b.txt", "stashed\n");
    app->refresh();
    // An empty stash message is accepted.
    EXPECT_EQ(run(*app, op::SaveStash{""}), DispatchOutcome::done());
    EXPECT_EQ(app->snapshot.stashes.size(), 1u);
    EXPECT_EQ(repo.read("b.txt"), "b\n");
    // With nothing left to stash the operation fails, and the failure text names the git command
    // that failed.
    EXPECT_EQ(run(*app, op::SaveStash{"nothing left"}), DispatchOutcome::failure("git stash push"));
    EXPECT_EQ(run(*app, op::ApplyStash{0}), DispatchOutcome::done());
    EXPECT_EQ(repo.read("b.txt"), "stashed\n");
    // Stash index 5 does not exist; the failure names the apply command with that index.
    EXPECT_EQ(run(*app, op::ApplyStash{5}), DispatchOutcome::failure("git stash apply stash@{5}"));
}

TEST(GitClientApp, RemoteOperationsRunOnTheWorker) {
    // Setup: a bare remote, a clone that pushes base, and another clone that pushes a commit on
    // top. Fetching from repo therefore has a new commit to bring.
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.push_to_origin(remote);
    GitRepo other;
    other.git({"pull", "-q", remote.path().string(), "main"});
    other.write("a.txt", "from elsewhere\n");
    std::string published = other.commit_all("published");
    other.git({"push", "-q", remote.path().string(), "HEAD:main"});

    auto app = app_on(repo);
    // Accepted means the fetch now runs on the worker; its end only becomes known through
    // poll_operation.
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(7), git_kind, k_type, encode(op::Fetch{"origin"})),
              TrackedOutcome::accepted());
    // Everything else waits for it.
    EXPECT_EQ(run(*app, op::StageAll{}), DispatchOutcome::failure("Wait for the current remote operation to finish."));
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(8), git_kind, k_type, encode(op::Pull{"origin"})),
              TrackedOutcome::failure("Wait for the current remote operation to finish."));
    EXPECT_EQ(app->poll_operation(id_of(8)), PollOutcome::nothing());

    std::vector<PollOutcome> seen;
    PollOutcome done = settle(*app, id_of(7), seen);
    EXPECT_EQ(done, PollOutcome::completed());
    // Running is reported at most once, then the end exactly once.
    EXPECT_LE(seen.size(), 2u);
    if (seen.size() == 2) {
        EXPECT_EQ(seen.front(), PollOutcome::running("git.remote", "Working with remote\u2026"));
    }
    // Once the final outcome has been taken, the id polls as nothing, and pending_remote has been
    // cleared.
    EXPECT_EQ(app->poll_operation(id_of(7)), PollOutcome::nothing());
    EXPECT_FALSE(app->pending_remote);
    // The fetch really updated origin/main to the other clone's commit.
    EXPECT_EQ(chomp(repo.git({"rev-parse", "origin/main"})), published);

    // A failing operation, and a pull through the same path.
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(9), git_kind, k_type, encode(op::Fetch{"nope"})),
              TrackedOutcome::accepted());
    seen.clear();
    EXPECT_EQ(settle(*app, id_of(9), seen), PollOutcome::failed("git.remote_failed", "no remote named nope"));
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(10), git_kind, k_type, encode(op::Pull{""})),
              TrackedOutcome::accepted());
    seen.clear();
    // An empty name is a name that no remote has.
    EXPECT_EQ(settle(*app, id_of(10), seen), PollOutcome::failed("git.remote_failed", "no remote named "));

    // A click-started operation (no id) goes away once its result arrives.
    repo.git({"branch", "--set-upstream-to=origin/main"});
    // The click path: no operation id, and a second start while one is pending returns the same
    // wait error.
    ASSERT_TRUE(app->start_remote(RemoteKind::Pull, std::nullopt, std::nullopt));
    EXPECT_EQ(app->start_remote(RemoteKind::Pull, std::nullopt, std::nullopt).error().message(),
              "Wait for the current remote operation to finish.");
    // Polls for up to 2000 × 5 ms, that is 10 seconds; poll_remote takes the result, after which
    // pending_remote clears.
    for (int i = 0; i < 2000 && app->pending_remote; ++i) {
        app->poll_remote();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(app->pending_remote);
    // The result line counts the commits pulled and names the branch they went into.
    EXPECT_EQ(app->status_message, "Pulled 1 new commit into main");
    EXPECT_EQ(app->status_tone, GitClientApp::StatusTone::Result);
    EXPECT_EQ(repo.head(), published);
    EXPECT_EQ(app->snapshot.commits.front().id, published);
}

TEST(GitClientApp, AWorkerThatEndsWithoutSendingIsReported) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    auto app = app_on(repo);
    // This runner throws instead of returning, which stands for a worker that ends without sending
    // a result.
    set_remote_runner_for_testing([](RemoteKind, const std::filesystem::path&, const std::optional<std::string>&,
                                     RemoteObserver&) -> base::Result<RemoteOutcome> {
        throw std::runtime_error("lost");
    });
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(1), git_kind, k_type, encode(op::Push{"origin"})),
              TrackedOutcome::accepted());
    std::vector<PollOutcome> seen;
    EXPECT_EQ(settle(*app, id_of(1), seen),
              PollOutcome::failed("git.remote_failed",
                                  "The remote worker stopped unexpectedly. Check repository state before retrying."));
    // The real runner is put back here so the demonstration push below, and later tests, go
    // through git again.
    set_remote_runner_for_testing(nullptr);

    // The demonstration's remote is a bare repository beside it: a push really sends main there.
    auto demo = demo_app();
    const auto held = std::static_pointer_cast<DemoRepository>(demo->keep_alive);
    EXPECT_EQ(demo->dispatch_operation_tracked(id_of(2), git_kind, k_type, encode(op::Push{"origin"})),
              TrackedOutcome::accepted());
    // The push really reaches the bare remote beside the demonstration repository.
    EXPECT_EQ(settle(*demo, id_of(2), seen).kind, PollOutcome::Kind::Completed);
    auto remote_main = fixture::run({"git", "--git-dir", held->remote().string(), "rev-parse", "main"}, held->folder());
    EXPECT_EQ(chomp(remote_main.out), demo->snapshot.commits.front().id);
    // "0\t0" means main and origin/main have no commits that the other lacks after the push.
    auto tracking = fixture::run({"git", "rev-list", "--left-right", "--count", "main...origin/main"}, held->workdir());
    EXPECT_EQ(chomp(tracking.out), "0\t0");
}

// A click on a remote-tracking branch checks out its local branch as `git switch maint` does; the git CLI,
// switching in a twin clone, judges each case.
TEST(GitClientApp, ARemoteBranchChecksOutItsLocalBranchAsGitSwitchDoes) {
    GitRepo remote(GitRepo::Init::Bare);
    GitRepo seed;
    // The seed publishes main, maint and other to the bare remote; the return value is maint's
    // tip.
    std::string maint = seed.publish_main_maint_and_other(remote);

    struct Case {
        const char* name;
        std::vector<std::string> setup; // the local state, made in both clones
        std::string status;             // what the status line says after the click
    };
    const std::vector<Case> cases = {
        {"no local maint", {}, "Checked out maint, a new branch that tracks origin/maint"},
        {"maint tracks origin/maint", {"branch", "-q", "--track", "maint", "origin/maint"}, "Checked out maint"},
    };
    // Each case clones the remote twice and applies the same setup to both clones. The app checks
    // out origin/maint in one clone while git switch runs in the twin, and both must end up alike.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const char* which : {"ours", "twin"})
            fixture::run({"git", "clone", "-q", remote.path().string(), which}, dir.path());
        GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
        GitRepo twin(dir.path() / "twin", GitRepo::Init::WithIdentity);
        if (!c.setup.empty()) {
            ours.git(c.setup);
            twin.git(c.setup);
        }
        auto app = app_on(ours);
        EXPECT_EQ(run(*app, op::CheckoutBranch{"origin/maint"}), DispatchOutcome::done());
        EXPECT_EQ(app->status_message, c.status);
        EXPECT_EQ(app->snapshot.head_label, "maint");
        twin.git({"switch", "-q", "maint"});
        for (const GitRepo* r : {&ours, &twin}) {
            EXPECT_EQ(r->git({"rev-parse", "--abbrev-ref", "HEAD"}), "maint\n");
            // In both clones maint's upstream merge ref is refs/heads/maint, so the app's checkout
            // tracks origin/maint just as git switch does.
            EXPECT_EQ(r->git({"config", "branch.maint.merge"}), "refs/heads/maint\n");
            EXPECT_EQ(r->head(), maint);
        }
    }

    // A local maint that tracks something else: the window asks, automation refuses with the answers.
    fixture::TempDir dir;
    fixture::run({"git", "clone", "-q", remote.path().string(), "ours"}, dir.path());
    GitRepo ours(dir.path() / "ours", GitRepo::Init::WithIdentity);
    // Here the local maint tracks origin/other, so checking out origin/maint cannot simply switch
    // to it.
    ours.git({"branch", "-q", "--track", "maint", "origin/other"});
    std::string main_tip = ours.head();
    auto app = app_on(ours);
    // Automation refuses with a text that names both possible answers, leaves no question open and
    // does not move HEAD.
    EXPECT_EQ(run(*app, op::CheckoutBranch{"origin/maint"}),
              DispatchOutcome::failure("Your branch maint tracks origin/other, not origin/maint; check out maint, or "
                                       "origin/maint with detach"));
    EXPECT_FALSE(app->checkout_question);
    EXPECT_EQ(ours.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");

    // The window path does not fail: it opens a question of kind LocalTracksOther and leaves HEAD
    // on main until an answer comes.
    app->perform(op::CheckoutBranch{"origin/maint"});
    ASSERT_TRUE(app->checkout_question);
    EXPECT_EQ(app->checkout_question->kind, CheckoutQuestion::Kind::LocalTracksOther);
    EXPECT_EQ(app->status_message, "Your branch maint tracks origin/other, not origin/maint");
    EXPECT_EQ(ours.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    // A detached HEAD at origin/maint, in git's words.
    app->app_answer_checkout(CheckoutQuestion::Answer::Detach);
    EXPECT_FALSE(app->checkout_question);
    EXPECT_EQ(app->status_message, "Checked out origin/maint: you are in 'detached HEAD' state");
    EXPECT_NE(ours.git_result({"symbolic-ref", "-q", "HEAD"}).status, 0);
    EXPECT_EQ(ours.head(), maint);
    EXPECT_EQ(app->snapshot.head_label, "detached @ " + maint.substr(0, 7));
    // Or the local branch, which keeps what it tracks.
    app->perform(op::CheckoutBranch{"origin/maint"});
    // Local switches to the existing maint, which keeps its upstream and sits at main's tip
    // because it was branched from there.
    app->app_answer_checkout(CheckoutQuestion::Answer::Local);
    EXPECT_EQ(ours.git({"rev-parse", "--abbrev-ref", "HEAD"}), "maint\n");
    EXPECT_EQ(ours.git({"config", "branch.maint.merge"}), "refs/heads/other\n");
    EXPECT_EQ(ours.head(), main_tip);
    // Over automation, `detach` is the second answer.
    EXPECT_EQ(run(*app, op::CheckoutBranch{"origin/maint", false, true}), DispatchOutcome::done());
    EXPECT_EQ(ours.head(), maint);
    EXPECT_NE(ours.git_result({"symbolic-ref", "-q", "HEAD"}).status, 0);
}

// Commits that only a detached HEAD holds are never left behind without a word: the window asks and
// offers a branch for them; automation refuses without `force`.
TEST(GitClientApp, LeavingADetachedHeadWithItsOwnCommitsAsksFirst) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    // Detaches HEAD, commits on it and returns the commit's id; no branch holds that commit.
    auto detach_with_commit = [&](const std::string& summary) {
        repo.git({"checkout", "-q", "--detach"});
        repo.write("a.txt", summary + "\n");
        return repo.commit_all(summary);
    };
    // Counts commits reachable from the id but from no branch, tag or remote ref; "0" means a ref
    // now holds it, "1" means only the reflog still does.
    auto only_in_reflog = [&](const std::string& id) {
        return chomp(repo.git({"rev-list", "--count", id, "--not", "--branches", "--tags", "--remotes"}));
    };
    std::string lost = detach_with_commit("work on the detached HEAD");
    auto app = app_on(repo);
    // The detached HEAD reads as such, with its commit.
    EXPECT_EQ(app->snapshot.head_label, "detached @ " + lost.substr(0, 7));

    // Automation refuses with the count, short id and summary of each commit that would be left
    // behind, and HEAD stays put.
    EXPECT_EQ(run(*app, op::CheckoutBranch{"main"}),
              DispatchOutcome::failure("1 commit on the detached HEAD will be left behind (" + lost.substr(0, 7) +
                                       " work on the detached HEAD); create a branch for them, or check out with "
                                       "force to leave them"));
    EXPECT_EQ(repo.head(), lost);

    // The window asks, names the commit and offers a branch for it.
    app->perform(op::CheckoutBranch{"main"});
    ASSERT_TRUE(app->checkout_question);
    EXPECT_EQ(app->checkout_question->kind, CheckoutQuestion::Kind::LeavesCommits);
    ASSERT_EQ(app->checkout_question->left_behind.size(), 1u);
    EXPECT_EQ(app->checkout_question->left_behind[0].short_id, lost.substr(0, 7));
    EXPECT_EQ(app->checkout_question->left_behind[0].summary, "work on the detached HEAD");
    EXPECT_EQ(app->status_message, "1 commit on the detached HEAD will be left behind");
    EXPECT_EQ(repo.head(), lost);
    // Without a name the branch input asks for one.
    app->app_answer_checkout(CheckoutQuestion::Answer::CreateBranch);
    EXPECT_EQ(app->focus, focus::branch);
    EXPECT_EQ(app->status_message, "Name the new branch above, then press Create branch");
    ASSERT_TRUE(app->checkout_question);
    app->branch_input.set_text("rescued");
    // With a name given, the answer creates rescued at the detached commit, then checks out main;
    // the status joins both results with an em dash.
    app->app_answer_checkout(CheckoutQuestion::Answer::CreateBranch);
    EXPECT_FALSE(app->checkout_question);
    EXPECT_EQ(app->status_message, "Created rescued for the commits \u2014 Checked out main");
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.git_result({"merge-base", "--is-ancestor", lost, "rescued"}).status, 0);
    EXPECT_EQ(only_in_reflog(lost), "0");

    // Cancel leaves HEAD where it is; "Check out anyway" leaves the commit to the reflog, as asked.
    std::string second = detach_with_commit("second");
    app->refresh();
    app->perform(op::CheckoutBranch{"rescued"});
    ASSERT_TRUE(app->checkout_question);
    EXPECT_EQ(app->checkout_question->left_behind.size(), 1u);
    // Cancel closes the question and clears the status without moving HEAD.
    app->app_answer_checkout(CheckoutQuestion::Answer::Cancel);
    EXPECT_FALSE(app->checkout_question);
    EXPECT_FALSE(app->status_message);
    EXPECT_EQ(repo.head(), second);
    app->perform(op::CheckoutBranch{"main"});
    // Anyway checks out main and leaves the commit reachable only through the reflog.
    app->app_answer_checkout(CheckoutQuestion::Answer::Anyway);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(only_in_reflog(second), "1");

    // Over automation `force` is the answer that leaves them.
    std::string third = detach_with_commit("third");
    app->refresh();
    // The second field is force, so the checkout goes ahead and leaves the commit behind.
    EXPECT_EQ(run(*app, op::CheckoutBranch{"main", true}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(only_in_reflog(third), "1");
}

// DeleteBranch over automation asks for `force` where the window asks "Delete?".
TEST(GitClientApp, DeletingAnUnmergedBranchOverAutomationTakesForce) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    // merged sits on base, which main holds; unique has a commit that no other branch or upstream
    // has.
    repo.git({"branch", "merged"});
    repo.git({"checkout", "-q", "-b", "unique"});
    repo.write("a.txt", "2\n");
    std::string tip = repo.commit_all("only here");
    repo.git({"checkout", "-q", "main"});
    auto app = app_on(repo);

    // Without force the unmerged branch is refused, and its tip is unchanged.
    EXPECT_EQ(run(*app, op::DeleteBranch{"unique"}),
              DispatchOutcome::failure("branch unique is not fully merged: its commits are on no other branch and not "
                                       "on its upstream; delete it with force to lose them"));
    EXPECT_EQ(chomp(repo.git({"rev-parse", "unique"})), tip);
    // git refuses the same branch without -D.
    EXPECT_NE(repo.git_result({"branch", "-d", "unique"}).status, 0);
    EXPECT_EQ(run(*app, op::DeleteBranch{"merged"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"branch", "--list", "merged"}), "");
    // With force the unmerged branch is deleted.
    EXPECT_EQ(run(*app, op::DeleteBranch{"unique", true}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"branch", "--list", "unique"}), "");
    // A missing branch fails with the same text whether or not force is given.
    EXPECT_EQ(run(*app, op::DeleteBranch{"gone", true}), DispatchOutcome::failure("no such local branch gone"));
    EXPECT_EQ(run(*app, op::DeleteBranch{"gone"}), DispatchOutcome::failure("no such local branch gone"));

    // A branch checked out in a linked work tree says where.
    fixture::TempDir linked_root;
    auto linked = linked_root.path() / "linked";
    // Checks elsewhere out in a linked work tree; refresh lets the app see it.
    repo.git({"worktree", "add", "-q", "-b", "elsewhere", linked.string()});
    app->refresh();
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        // force does not override this refusal: the failure names the linked work tree's path.
        EXPECT_EQ(run(*app, op::DeleteBranch{"elsewhere", force}),
                  DispatchOutcome::failure("branch elsewhere is checked out in the work tree at " + linked.string()));
    }
    // The window's delete button says it at the first press, without asking "Delete?" first.
    app->app_press_delete_branch("elsewhere");
    EXPECT_FALSE(app->delete_armed);
    EXPECT_EQ(app->status_message, "branch elsewhere is checked out in the work tree at " + linked.string());
    EXPECT_EQ(repo.git({"branch", "--list", "elsewhere"}), "+ elsewhere\n");
}

// On a conflicted path StageFile marks the file resolved and UnstageFile is refused; content that still
// looks like it has conflict markers takes `force` (a second press in the window).
TEST(GitClientApp, StagingAConflictedFileMarksItResolved) {
    // Expected text both for git's own markers and for real content that only looks like them.
    const std::string markers_text = "c.txt still has conflict markers; resolve them, or stage it with force to mark "
                                     "it resolved as it is";
    struct Case {
        const char* name;
        std::optional<std::string> content; // written over the conflicted file; nothing keeps git's markers
        bool force;
        std::optional<std::string> failure;
    };
    // A missing content value keeps git's conflict markers in the file; force stands for the
    // second press in the window.
    const Case cases[] = {
        {"git's markers left", std::nullopt, false, markers_text},
        {"git's markers left, forced", std::nullopt, true, std::nullopt},
        {"resolved", "merged\n", false, std::nullopt},
        {"real content that looks like markers", "<<<<<<< example\nx\n>>>>>>> example\n", false, markers_text},
        {"real content that looks like markers, forced", "<<<<<<< example\nx\n>>>>>>> example\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        repo.write("c.txt", "base\n");
        repo.commit_all("base");
        // Leaves c.txt conflicted, which git status shows as UU.
        repo.conflict("c.txt");
        if (c.content)
            repo.write("c.txt", *c.content);
        // The file's content as written, later compared with the index to show that staging keeps
        // it unchanged.
        std::string content = repo.read("c.txt");
        auto app = app_on(repo);
        // Unstaging a conflicted file is refused every time; it also leaves the conflict as it is.
        EXPECT_EQ(run(*app, op::UnstageFile{"c.txt"}),
                  DispatchOutcome::failure("c.txt is in conflict; stage it to mark it resolved"));
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "UU c.txt\n");
        // On a failure case the conflict must remain, so the loop moves on to the next case.
        auto outcome = run(*app, op::StageFile{"c.txt", c.force});
        if (c.failure) {
            EXPECT_EQ(outcome, DispatchOutcome::failure(*c.failure));
            EXPECT_EQ(repo.git({"status", "--porcelain"}), "UU c.txt\n");
            continue;
        }
        EXPECT_EQ(outcome, DispatchOutcome::done());
        // After staging, no unmerged index entries remain, the index holds the worktree text
        // exactly, and status shows an ordinary staged change.
        EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
        EXPECT_EQ(repo.git({"show", ":c.txt"}), content);
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  c.txt\n");
    }

    // The window: the first press on a file with marker-like lines asks, the second marks it.
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.conflict("c.txt");
    auto app = app_on(repo);
    // The conflicted file is listed among the staged entries with kind Conflicted.
    ASSERT_EQ(app->snapshot.staged.size(), 1u);
    ASSERT_EQ(app->snapshot.staged[0].kind, ChangeKind::Conflicted);
    // The first toggle only arms resolve_armed with the path and explains why; the second toggle
    // stages the file and disarms.
    app->app_toggle_stage(ChangeArea::Staged, 0);
    EXPECT_EQ(app->resolve_armed, "c.txt");
    EXPECT_EQ(app->status_message,
              "c.txt still has lines like conflict markers; press again to mark it resolved as it is");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "UU c.txt\n");
    app->app_toggle_stage(ChangeArea::Staged, 0);
    EXPECT_FALSE(app->resolve_armed);
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  c.txt\n");
}

// A result text describes the repository as the operation left it: a reload that finds another program
// changed the repository clears it; the operation's own reload and a reload that finds nothing new keep it.
TEST(GitClientApp, AStaleResultClearsWhenALoadShowsOutsideChanges) {
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    repo.git({"branch", "topic"});
    // The loop runs every case on one app, so each case ends by returning to main and refreshing.
    auto app = app_on(repo);
    struct Case {
        const char* name;
        std::function<void()> outside; // what another program does
        bool cleared;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"a file changed", [&] { repo.write("a.txt", "changed elsewhere\n"); }, true},
        {"a commit made elsewhere", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "x"}); }, true},
        {"a tag made elsewhere", [&] { repo.git({"tag", "elsewhere"}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checking out topic sets the status; a plain refresh keeps it because that reload is not
        // marked Outside.
        EXPECT_EQ(run(*app, op::CheckoutBranch{"topic"}), DispatchOutcome::done());
        EXPECT_EQ(app->status_message, "Checked out topic");
        app->refresh();
        EXPECT_EQ(app->status_message, "Checked out topic");
        c.outside();
        // An Outside reload clears the status only if something in the repository differs from the
        // last load.
        app->refresh(GitClientApp::Reload::Outside);
        EXPECT_EQ(app->status_message.has_value(), !c.cleared);
        // -f throws away the outside file edit, so the next case starts from a clean main.
        repo.git({"checkout", "-q", "-f", "main"});
        app->refresh();
    }
    // A failure text goes the same way.
    EXPECT_EQ(run(*app, op::DeleteBranch{"main"}), DispatchOutcome::failure("cannot delete the checked-out branch main"));
    repo.write("new.txt", "new\n");
    app->refresh(GitClientApp::Reload::Outside);
    EXPECT_FALSE(app->status_message);
}

// A load on the loader thread that fails leaves the snapshot on show and says why on the status line.
TEST(GitClientApp, AFailedLoadKeepsTheSnapshotAndSaysWhy) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, edited\n");
    auto app = app_on(repo);
    // From here loads run on the loader thread. take_finished_load must be called to apply a
    // finished load to the snapshot and status.
    app->enable_live_updates();
    // Yields until the load ends or 20 seconds pass, then takes whatever finished.
    auto wait_for_load = [&] {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (app->loading() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        app->take_finished_load();
    };
    wait_for_load();
    ASSERT_EQ(paths(app->snapshot.unstaged), std::vector<std::string>{"a.txt"});
    ASSERT_FALSE(app->status_message);

    // A split index makes the next load fail. The old snapshot stays on show and the status line
    // gives the reason and the git commands that undo it.
    repo.git({"update-index", "--split-index"});
    app->refresh();
    wait_for_load();
    ASSERT_TRUE(app->status_message);
    EXPECT_EQ(*app->status_message,
              "the index is split in two files (core.splitIndex), which libgit2 cannot read; `git update-index "
              "--no-split-index` joins them (and `git config core.splitIndex false` keeps them joined)");
    EXPECT_EQ(paths(app->snapshot.unstaged), std::vector<std::string>{"a.txt"});

    // Once the repository reads again, the next load clears the reason.
    repo.git({"update-index", "--no-split-index"});
    app->refresh();
    wait_for_load();
    EXPECT_FALSE(app->status_message);
}

// A hunk goes through the same table as everything else: automation stages and discards the hunk the
// diff showed, and a hunk the file no longer has is refused with nothing touched.
TEST(GitClientApp, HunkOperationsRunFromTheirIdentity) {
    GitRepo repo;
    std::string text;
    for (int i = 1; i <= 30; ++i)
        text += "line " + std::to_string(i) + "\n";
    repo.write("a.txt", text);
    repo.commit_all("base");
    std::string changed = text;
    changed.replace(changed.find("line 2\n"), 7, "line two\n");
    changed.replace(changed.find("line 28\n"), 8, "line twenty-eight\n");
    repo.write("a.txt", changed);
    auto app = app_on(repo);
    // The diff for a.txt keyed with false, taken while nothing is staged, holds both worktree
    // hunks.
    const FileDiff& diff = app->diff_map.at(DiffKey{"a.txt", false});
    ASSERT_EQ(diff.hunks.size(), 2u);
    HunkIdentity first = diff.hunks[0].identity, second = diff.hunks[1].identity;

    EXPECT_EQ(run(*app, hunk_operation<op::StageHunk>("a.txt", first)), DispatchOutcome::done());
    EXPECT_NE(repo.git({"diff", "--cached"}).find("+line two"), std::string::npos);
    EXPECT_EQ(repo.git({"diff", "--cached"}).find("twenty-eight"), std::string::npos);
    // A hunk the file does not have now (the diff showed it before an outside edit) is refused.
    repo.write("a.txt", changed + "tail\n");
    second.digest[0] = second.digest[0] == '0' ? '1' : '0';
    EXPECT_EQ(run(*app, hunk_operation<op::DiscardHunk>("a.txt", second)),
              DispatchOutcome::failure("a.txt changed since it was shown; look again"));
    EXPECT_EQ(repo.read("a.txt"), changed + "tail\n");
    // Unstaging the first hunk empties the cached diff again.
    EXPECT_EQ(run(*app, hunk_operation<op::UnstageHunk>("a.txt", first)), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"diff", "--cached"}), "");
    // b.txt is not among the unstaged files, so the operation fails on the file before any hunk is
    // looked at.
    EXPECT_EQ(run(*app, hunk_operation<op::StageHunk>("b.txt", first)),
              DispatchOutcome::failure("file is no longer unstaged"));
}
