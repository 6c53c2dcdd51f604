// A window that follows its repository: outside changes made with the git CLI are seen within a second
// without any input, the client's own changes cause one reload only, and a long load never stops the UI
// thread. Under the offscreen platform, with Qt's event loop pumped by the test.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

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

bool lists(const GitClientApp& app, const std::vector<gc::ChangeEntry>& list, std::string_view path) {
    (void)app;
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
         [&] { return lists(f.app, f.app.snapshot.unstaged, "dir/b.txt"); }},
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
         [&] { return lists(f.app, f.app.snapshot.untracked, "fresh.txt"); }},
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

    f.app.app_stage_all();
    ASSERT_TRUE(pump_until(f, [&] { return !f.app.snapshot.staged.empty(); }, 2000));
    // The index write the operation made reaches the watcher too; it must not cause a second load.
    pump_for(f, 1000);
    EXPECT_EQ(f.app.loads_applied(), before + 1);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\n");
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
