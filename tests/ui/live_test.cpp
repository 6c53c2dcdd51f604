// A window that follows its repository: outside changes made with the git CLI are seen within a second
// without any input, the client's own changes cause one reload only, and a long load never stops the UI
// thread. Under the offscreen platform, with Qt's event loop pumped by the test.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <random>

#include "app/catalog.h"
#include "support/http_servers.h"
#include "ui_support.h"

using namespace uitest;
using fixture::GitRepo;

namespace {

// Pumps Qt's events and paints frames until `done` holds or `limit` passes; answers whether it held.
bool pump_until(Frame& f, const std::function<bool()>& done, int limit_ms = 1000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        f.render();
        if (done())
            return true;
    }
    return false;
}

void pump_for(Frame& f, int ms) { pump_until(f, [] { return false; }, ms); }

bool lists(const std::vector<gc::ChangeEntry>& list, std::string_view path) {
    for (const auto& e : list)
        if (e.path == path)
            return true;
    return false;
}

} // namespace

TEST(Live, OutsideChangesAreSeenWithinASecond) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("dir/b.txt", "b\n");
    repo.write(".gitignore", "*.o\n");
    repo.commit_all("base");
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.enable_live_updates();
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() >= 1 && !f.app.loading(); }, 5000));

    struct Step {
        const char* what;
        std::function<void()> change;
        std::function<bool()> seen;
    };
    const Step steps[] = {
        {"an edited file in a subfolder", [&] { repo.write("dir/b.txt", "b, edited elsewhere\n"); },
         [&] { return lists(f.app.snapshot.unstaged, "dir/b.txt"); }},
        {"a new commit", [&] { repo.git({"commit", "-qam", "made in a terminal"}); },
         [&] { return !f.app.snapshot.commits.empty() && f.app.snapshot.commits.front().summary == "made in a terminal"; }},
        {"a new branch", [&] { repo.git({"branch", "topic"}); },
         [&] {
             for (const auto& b : f.app.snapshot.branches)
                 if (b.name == "topic")
                     return true;
             return false;
         }},
        {"a checkout elsewhere", [&] { repo.git({"checkout", "-q", "topic"}); },
         [&] { return f.app.snapshot.head_label == "topic"; }},
        {"a new untracked file", [&] { repo.write("fresh.txt", "new\n"); },
         [&] { return lists(f.app.snapshot.untracked, "fresh.txt"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_TRUE(pump_until(f, step.seen, 1000));
    }

    // An ignored file changes nothing on show, so it causes no load.
    size_t loads = f.app.loads_applied();
    pump_for(f, 500);
    loads = f.app.loads_applied();
    repo.write("build.o", "object code\n");
    pump_for(f, 800);
    EXPECT_EQ(f.app.loads_applied(), loads);
}

TEST(Live, TheClientsOwnChangeReloadsOnce) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, edited\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.enable_live_updates();
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() >= 1 && !f.app.loading(); }, 5000));
    pump_for(f, 500);
    size_t before = f.app.loads_applied();

    f.app.perform(gc::op::StageAll{});
    ASSERT_TRUE(pump_until(f, [&] { return !f.app.snapshot.staged.empty(); }, 2000));
    // The index write the operation made reaches the watcher too; it must not cause a second load.
    pump_for(f, 1000);
    EXPECT_EQ(f.app.loads_applied(), before + 1);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
}

// A result stays through the reload its own operation asked for; once another program changes the
// repository, the watcher's reload clears it.
TEST(Live, AStaleResultClearsWhenOutsideChangesAreSeen) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"branch", "topic"});
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.enable_live_updates();
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() >= 1 && !f.app.loading(); }, 5000));
    pump_for(f, 500);

    size_t before = f.app.loads_applied();
    f.app.perform(gc::op::CheckoutBranch{"topic"});
    EXPECT_EQ(f.app.status_message, "Checked out topic");
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() > before && !f.app.loading(); }, 2000));
    pump_for(f, 800);
    EXPECT_EQ(f.app.snapshot.head_label, "topic");
    EXPECT_EQ(f.app.status_message, "Checked out topic");

    repo.git({"commit", "-q", "--allow-empty", "-m", "made in a terminal"});
    EXPECT_TRUE(pump_until(f, [&] { return !f.app.status_message; }, 2000));
    EXPECT_EQ(f.app.snapshot.commits.front().summary, "made in a terminal");
}

// The branch made for a detached HEAD's commits changes the repository before the checkout is refused: the
// watcher's news of that branch must not wipe the refusal off the status line as if it were stale.
TEST(Live, AFailureAfterAChangeOfItsOwnStaysOnTheStatusLine) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "--detach"});
    repo.write("a.txt", "a, on the detached HEAD\n");
    repo.commit_all("detached work");
    repo.write("a.txt", "a, edited here\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.enable_live_updates();
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() >= 1 && !f.app.loading(); }, 5000));

    f.app.perform(gc::op::CheckoutBranch{"main"});
    ASSERT_TRUE(f.app.checkout_question);
    f.app.branch_input.set_text("keep");
    size_t before = f.app.loads_applied();
    f.app.app_answer_checkout(gc::CheckoutQuestion::Answer::CreateBranch);
    const std::string refused = "Created keep for the commits \u2014 checkout of main would overwrite local changes to a.txt";
    EXPECT_EQ(f.app.status_message, refused);
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() > before && !f.app.loading(); }, 5000));
    // Long enough for the watcher to have told of the new branch, and for its load to be applied.
    pump_for(f, 800);
    ASSERT_TRUE(pump_until(f, [&] { return !f.app.loading(); }, 5000));
    EXPECT_EQ(f.app.status_message, refused);
    EXPECT_EQ(fixture::chomp(repo.git({"rev-parse", "keep"})), fixture::chomp(repo.git({"rev-parse", "HEAD"})));
    EXPECT_EQ(repo.read("a.txt"), "a, edited here\n");
}

TEST(Live, ALongLoadLeavesTheUiThreadFree) {
    GitRepo repo;
    std::string stream = "commit refs/heads/main\ncommitter T <t@example.com> 1600000000 +0000\ndata 5\nbase\n";
    for (int i = 0; i < 30000; ++i) {
        std::string content = "file " + std::to_string(i) + "\n";
        stream += "M 644 inline d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt\ndata " +
                  std::to_string(content.size()) + "\n" + content;
    }
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
    for (int i = 0; i < 30000; i += 100)
        repo.write("d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt", "changed\n");

    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.enable_live_updates();
    ASSERT_TRUE(pump_until(f, [&] { return f.app.loads_applied() >= 1 && !f.app.loading(); }, 20000));

    // A timer on the UI thread keeps ticking while a load runs.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    QElapsedTimer load;
    load.start();
    f.app.refresh();
    ASSERT_TRUE(f.app.loading());
    ASSERT_TRUE(pump_until(f, [&] { return !f.app.loading(); }, 20000));
    qint64 took = load.elapsed();
    EXPECT_GE(ticks, 2) << "the load took " << took << " ms";
    EXPECT_EQ(f.app.snapshot.unstaged.size(), 300u);
}

namespace {

// A bare repository of many small objects, served by the trickling server: its pack takes seconds.
struct SlowRemote {
    fixture::OddHttpServer server;
    GitRepo local;
    SlowRemote() {
        std::filesystem::create_directories(server.repos());
        fixture::run({"git", "init", "-q", "--bare", "-b", "main", (server.repos() / "slow").string()}, server.repos());
        GitRepo work;
        std::mt19937 random(3);
        for (int i = 0; i < 3000; ++i) {
            std::string content;
            for (int k = 0; k < 40; ++k)
                content += std::to_string(random()) + " ";
            work.write("f" + std::to_string(i) + ".txt", content + "\n");
        }
        work.commit_all("many files");
        work.git({"push", "-q", (server.repos() / "slow").string(), "main"});
        local.git({"remote", "add", "origin", server.url("/trickle/slow")});
    }

    // Lock files anywhere in the git folder, and temporary packs libgit2 left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(local.path() / ".git")) {
            std::string name = e.path().filename().string();
            if (name.ends_with(".lock") || name.starts_with("pack_git_") || name.starts_with("tmp_pack"))
                out.push_back(e.path().string());
        }
        return out;
    }
};

} // namespace

TEST(Live, ASlowFetchShowsProgressAndStopsOnRequest) {
    ASSERT_TRUE(gc::install_catalog());
    SlowRemote remote;
    Frame f(repo_app(remote.local.path()), 1280, 800);
    f.app.enable_live_updates();
    f.app.switch_screen(gc::Screen::Branches);
    ASSERT_TRUE(f.app.start_remote(gc::RemoteKind::Fetch, std::nullopt, std::nullopt));
    f.render();
    // While it runs the remote buttons are no targets and Cancel is there.
    EXPECT_TRUE(f.items("git.remote.").empty());
    EXPECT_TRUE(f.rect("git.cancel-remote").has_area());

    ASSERT_TRUE(pump_until(f, [&] { return f.status().starts_with("Receiving objects "); }, 10000))
        << f.status();
    EXPECT_NE(f.status().find("%"), std::string::npos);
    // A waiting window paints only when the worker has news: far fewer frames than sixty a second.
    uint64_t frames = f.harness.window().frames();
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_LE(f.harness.window().frames() - frames, 15u);

    QElapsedTimer stop;
    stop.start();
    f.harness.deliver(tk::KeyEvent{tk::NamedKey::Escape, "", {}});
    ASSERT_TRUE(pump_until(f, [&] { return !f.app.pending_remote; }, 3000));
    EXPECT_LT(stop.elapsed(), 2000);
    EXPECT_EQ(f.app.status_message, "Fetch cancelled");
    EXPECT_EQ(f.app.status_tone, GitClientApp::StatusTone::Result);

    // Nothing arrived and nothing is left behind.
    EXPECT_NE(remote.local.git_result({"rev-parse", "-q", "--verify", "refs/remotes/origin/main"}).status, 0);
    EXPECT_EQ(remote.local.git_result({"fsck", "--no-progress"}).status, 0);
    EXPECT_EQ(remote.local.git({"status", "--porcelain"}), "");
    EXPECT_EQ(remote.leftovers(), std::vector<std::string>{});
}

TEST(Live, ClosingMidFetchStopsItAndLeavesNoLock) {
    ASSERT_TRUE(gc::install_catalog());
    SlowRemote remote;
    Frame f(repo_app(remote.local.path()), 1280, 800);
    ASSERT_TRUE(f.app.start_remote(gc::RemoteKind::Fetch, std::nullopt, std::nullopt));
    ASSERT_TRUE(pump_until(f, [&] { return f.status().starts_with("Receiving objects "); }, 10000));
    auto channel = f.app.pending_remote->channel;
    QElapsedTimer closing;
    closing.start();
    f.harness.deliver(tk::CloseEvent{});
    EXPECT_TRUE(channel->sender_gone());
    EXPECT_LT(closing.elapsed(), gc::GitClientApp::k_close_wait.count());
    EXPECT_EQ(remote.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(remote.local.git_result({"fsck", "--no-progress"}).status, 0);
}
