#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "repo/demo.h"
#include "support/fixture.h"

using namespace gc;
using namespace std::chrono_literals;
using fixture::chomp;
using fixture::GitRepo;
using tk::actions::DispatchOutcome;
using tk::actions::PollOutcome;
using tk::actions::TrackedOutcome;

namespace {

constexpr int git_kind = 1;
constexpr int nav_kind = 2;
constexpr const char* k_type = "git_client.operation";

std::unique_ptr<GitClientApp> demo_app() {
    EXPECT_TRUE(install_catalog());
    return std::make_unique<GitClientApp>(demo_snapshot(), std::nullopt);
}

std::unique_ptr<GitClientApp> app_on(const GitRepo& repo) {
    EXPECT_TRUE(install_catalog());
    auto loaded = load_snapshot(repo.path());
    if (!loaded)
        throw std::runtime_error("no repository");
    return std::make_unique<GitClientApp>(std::move(*loaded), repo.path());
}

DispatchOutcome run(GitClientApp& app, const GitClientOperation& operation, int kind = git_kind) {
    return app.dispatch_operation(kind, k_type, encode(operation));
}

std::vector<std::string> paths(const std::vector<ChangeEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.path);
    return out;
}

tk::actions::OperationId id_of(uint8_t n) {
    tk::actions::OperationId id{};
    id[0] = n;
    return id;
}

// Polls until the operation reports something other than running or nothing.
PollOutcome settle(GitClientApp& app, const tk::actions::OperationId& id, std::vector<PollOutcome>& seen) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        PollOutcome o = app.poll_operation(id);
        if (o.kind != PollOutcome::Kind::Nothing)
            seen.push_back(o);
        if (o.kind == PollOutcome::Kind::Completed || o.kind == PollOutcome::Kind::Failed)
            return o;
        std::this_thread::sleep_for(5ms);
    }
    return PollOutcome::nothing();
}

} // namespace

TEST(GitClientApp, InitialStateFollowsTheSnapshotAndTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        Screen screen;
        bool split;
        std::optional<bool> flap_open;
    };
    const Case cases[] = {
        {{}, Screen::Changes, false, std::nullopt},
        {{{"GIT_CLIENT_SCREEN", "history"}, {"GIT_CLIENT_SPLIT", "0"}}, Screen::History, true, std::nullopt},
        {{{"GIT_CLIENT_SCREEN", "panels"}, {"GIT_CLIENT_FLAP_OPEN", "1"}}, Screen::Branches, false, true},
        {{{"GIT_CLIENT_SCREEN", "branches"}, {"GIT_CLIENT_FLAP_OPEN", "0"}, {"GIT_CLIENT_SPLIT", ""}}, Screen::Changes,
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& [k, v] : c.env)
            setenv(k, v, 1);
        auto app = demo_app();
        for (const auto& [k, v] : c.env)
            unsetenv(k);
        EXPECT_EQ(app->screen, c.screen);
        EXPECT_EQ(app->view_settings.split, c.split);
        EXPECT_EQ(app->settings_from_env, c.split);
        EXPECT_EQ(app->flap.user_open, c.flap_open);
        EXPECT_EQ(app->selected_area, ChangeArea::Staged);
        EXPECT_EQ(app->focus, focus::none);
        EXPECT_EQ(app->history_graph.width, 2u);
        // Once laid out wide, the flap rests at its target and no frames are needed.
        tk::LayoutTree tree;
        auto node = app->create_root_layout(tree);
        tree.set_rect(node, {0, 0, 1280, 800});
        app->apply_layout(tree, node, {0, 0});
        EXPECT_FALSE(app->wants_frame());
    }
    LoadedSnapshot only_untracked;
    only_untracked.snapshot.untracked.push_back({"u.txt", 0, 0, ChangeArea::Untracked, ChangeKind::Untracked});
    GitClientApp untracked(std::move(only_untracked), std::nullopt);
    EXPECT_EQ(untracked.selected_area, ChangeArea::Untracked);
    GitClientApp clean(LoadedSnapshot{}, std::nullopt);
    EXPECT_FALSE(clean.selected_area);
    auto empty = GitClientApp::without_repository();
    EXPECT_TRUE(empty->no_repository);
    EXPECT_EQ(empty->snapshot, RepoSnapshot{});
}

TEST(GitClientApp, KindsAndTypesAreChecked) {
    auto app = demo_app();
    EXPECT_EQ(app->dispatch_operation(git_kind, "other.type", R"("StageAll")"), DispatchOutcome::not_handled());
    EXPECT_EQ(app->dispatch_operation(0, k_type, R"("ShowHistory")"),
              DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::ShowHistory{}, git_kind), DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::StageAll{}, nav_kind), DispatchOutcome::failure("operation kind does not match Git operation"));
    EXPECT_EQ(run(*app, op::Push{"origin"}),
              DispatchOutcome::failure("remote operations require lifecycle-aware action dispatch"));
    EXPECT_EQ(app->dispatch_operation(git_kind, k_type, R"({"Commit":{}})"),
              DispatchOutcome::failure("missing field `message` at line 1 column 12"));
    EXPECT_EQ(run(*app, op::ShowBranches{}, 7), DispatchOutcome::done());
    EXPECT_EQ(app->screen, Screen::Branches);
    EXPECT_EQ(app->dispatch_operation_tracked(id_of(1), nav_kind, k_type, R"("ShowHistory")"),
              TrackedOutcome::completed());
    EXPECT_EQ(app->screen, Screen::History);
}

TEST(GitClientApp, DemonstrationRepositoryChangesInMemory) {
    auto app = demo_app();
    EXPECT_EQ(run(*app, op::StageFile{"src/render/scene.cpp"}), DispatchOutcome::failure("file is no longer unstaged"));
    EXPECT_EQ(run(*app, op::UnstageFile{"vcpkg.json"}), DispatchOutcome::failure("file is no longer staged"));
    EXPECT_EQ(run(*app, op::DiscardFile{"docs/rendering.md"}),
              DispatchOutcome::failure("discard is unavailable in the demonstration repository"));
    EXPECT_EQ(run(*app, op::DiscardFile{"nope"}), DispatchOutcome::failure("file has no worktree changes"));
    EXPECT_EQ(run(*app, op::OpenChange{"Staged", "src/app.cpp"}, nav_kind), DispatchOutcome::failure("unknown change area"));
    EXPECT_EQ(run(*app, op::OpenChange{"staged", "src/app.cpp"}, nav_kind),
              DispatchOutcome::failure("changed file no longer exists"));
    EXPECT_EQ(run(*app, op::OpenCommit{"a1b2c3"}, nav_kind),
              DispatchOutcome::failure("commit is outside the current history window"));
    EXPECT_EQ(run(*app, op::CreateBranch{"topic"}), DispatchOutcome::failure("branch creation requires a real repository"));
    EXPECT_EQ(run(*app, op::CreateBranch{" "}), DispatchOutcome::failure("branch name cannot be empty"));
    EXPECT_EQ(run(*app, op::SaveStash{"x"}), DispatchOutcome::failure("stashing requires a real repository"));
    EXPECT_EQ(run(*app, op::Commit{"   "}), DispatchOutcome::failure("commit message cannot be empty"));

    EXPECT_EQ(run(*app, op::OpenChange{"unstaged", "src/app.cpp"}, nav_kind), DispatchOutcome::done());
    EXPECT_EQ(app->selected_area, ChangeArea::Unstaged);
    EXPECT_EQ(app->selected_change, 0u);

    // Stage all: unstaged, then untracked (now Added) at the end of the staged list.
    EXPECT_EQ(run(*app, op::StageAll{}), DispatchOutcome::done());
    EXPECT_EQ(paths(app->snapshot.staged),
              (std::vector<std::string>{"src/render/scene.cpp", "src/render/pipeline.cpp", "src/gpu/device.cpp",
                                        "src/app.cpp", "vcpkg.json", "src/legacy/blit.cpp", "docs/rendering.md",
                                        "src/render/shaders/blur.glsl"}));
    EXPECT_EQ(app->snapshot.staged.back().kind, ChangeKind::Added);
    EXPECT_EQ(app->snapshot.staged.back().area, ChangeArea::Staged);
    EXPECT_TRUE(app->snapshot.untracked.empty());
    EXPECT_EQ(run(*app, op::UnstageFile{"vcpkg.json"}), DispatchOutcome::done());
    EXPECT_EQ(app->snapshot.unstaged.back().path, "vcpkg.json");
    EXPECT_EQ(app->snapshot.unstaged.back().area, ChangeArea::Unstaged);

    // The demonstration commit: 2576 + 503 x 8 commits = 0x19c8.
    EXPECT_EQ(run(*app, op::Commit{"Ship it\n\n  Body text  \n"}), DispatchOutcome::done());
    const CommitRow& top = app->snapshot.commits.front();
    EXPECT_EQ(top.id, "00019c8");
    EXPECT_EQ(top.summary, "Ship it");
    EXPECT_EQ(top.body, "Body text");
    EXPECT_EQ(top.parents, (std::vector<std::string>{"a1b2c3d"}));
    EXPECT_EQ(top.labels, (std::vector<RefLabel>{{"HEAD", RefLabelKind::Head}, {"main", RefLabelKind::LocalBranch}}));
    EXPECT_EQ(top.files.size(), 7u);
    EXPECT_EQ(top.relative_time, "just now");
    EXPECT_TRUE(app->snapshot.commits[1].labels.empty());
    EXPECT_TRUE(app->snapshot.staged.empty());
    EXPECT_EQ(app->commit_input.text(), "");
    EXPECT_EQ(app->screen, Screen::Changes);
    EXPECT_EQ(app->history_graph.row_lanes.size(), 9u);
    EXPECT_EQ(run(*app, op::Commit{"again"}), DispatchOutcome::failure("there are no staged changes to commit"));

    GitClientApp none(LoadedSnapshot{}, std::nullopt);
    none.snapshot.staged.push_back({"f", 1, 0, ChangeArea::Staged, ChangeKind::Added});
    none.commit_input.set_text("first");
    none.app_commit();
    EXPECT_EQ(none.snapshot.commits.front().id, "0000a10");
}

TEST(GitClientApp, RealRepositoryOperations) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.commit_all("base");
    repo.write("a.txt", "a2\n");
    repo.write("c.txt", "new\n");
    auto app = app_on(repo);

    EXPECT_EQ(run(*app, op::StageFile{"a.txt"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
    EXPECT_EQ(paths(app->snapshot.staged), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(run(*app, op::UnstageFile{"a.txt"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(run(*app, op::DiscardFile{"c.txt"}), DispatchOutcome::done());
    EXPECT_FALSE(repo.exists("c.txt"));

    EXPECT_EQ(run(*app, op::StageAll{}), DispatchOutcome::done());
    EXPECT_EQ(run(*app, op::Commit{"Second commit"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Second commit\n");
    EXPECT_EQ(app->screen, Screen::History);
    EXPECT_EQ(app->selected_commit, 0u);
    EXPECT_EQ(app->snapshot.commits.front().summary, "Second commit");
    // Each success says what happened, in the tone of a result.
    EXPECT_EQ(app->status_message, "Committed " + chomp(repo.git({"rev-parse", "--short=7", "HEAD"})) + ": Second commit");
    EXPECT_EQ(app->status_tone, GitClientApp::StatusTone::Result);

    EXPECT_EQ(run(*app, op::CreateBranch{" topic "}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "topic\n");
    EXPECT_EQ(app->snapshot.head_label, "topic");
    EXPECT_EQ(run(*app, op::DeleteBranch{"topic"}),
              DispatchOutcome::failure("cannot delete the checked-out branch topic"));
    EXPECT_EQ(app->status_message, "cannot delete the checked-out branch topic");
    EXPECT_EQ(run(*app, op::CheckoutBranch{"main"}), DispatchOutcome::done());
    EXPECT_EQ(app->status_message, "Checked out main");
    EXPECT_EQ(run(*app, op::DeleteBranch{"topic"}), DispatchOutcome::done());
    EXPECT_EQ(repo.git({"branch", "--list", "topic"}), "");

    repo.write("b.txt", "stashed\n");
    app->refresh();
    EXPECT_EQ(run(*app, op::SaveStash{""}), DispatchOutcome::done());
    EXPECT_EQ(app->snapshot.stashes.size(), 1u);
    EXPECT_EQ(repo.read("b.txt"), "b\n");
    EXPECT_EQ(run(*app, op::SaveStash{"nothing left"}), DispatchOutcome::failure("git stash push"));
    EXPECT_EQ(run(*app, op::ApplyStash{0}), DispatchOutcome::done());
    EXPECT_EQ(repo.read("b.txt"), "stashed\n");
    EXPECT_EQ(run(*app, op::ApplyStash{5}), DispatchOutcome::failure("git stash apply stash@{5}"));
}

TEST(GitClientApp, RemoteOperationsRunOnTheWorker) {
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
    EXPECT_EQ(app->poll_operation(id_of(7)), PollOutcome::nothing());
    EXPECT_FALSE(app->pending_remote);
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
    ASSERT_FALSE(app->start_remote(RemoteKind::Pull, std::nullopt, std::nullopt));
    EXPECT_EQ(app->start_remote(RemoteKind::Pull, std::nullopt, std::nullopt),
              "Wait for the current remote operation to finish.");
    for (int i = 0; i < 2000 && app->pending_remote; ++i) {
        app->poll_remote();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(app->pending_remote);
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
    set_remote_runner_for_testing(nullptr);

    auto demo = demo_app();
    EXPECT_EQ(demo->start_remote(RemoteKind::Fetch, std::nullopt, std::nullopt), "remote operation requires a repository");
}

// A load on the loader thread that fails leaves the snapshot on show and says why on the status line.
TEST(GitClientApp, AFailedLoadKeepsTheSnapshotAndSaysWhy) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, edited\n");
    auto app = app_on(repo);
    app->enable_live_updates();
    auto wait_for_load = [&] {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (app->loading() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        app->take_finished_load();
    };
    wait_for_load();
    ASSERT_EQ(paths(app->snapshot.unstaged), std::vector<std::string>{"a.txt"});
    ASSERT_FALSE(app->status_message);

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
