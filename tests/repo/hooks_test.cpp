/*
 * Tests for find_hook, run_hook and the hooks commit_staged runs, mostly checked against what git
 * itself does with the same repository. A hook is looked for in the git folder's hooks or under
 * core.hooksPath (relative to the work tree or absolute), and it counts only if it is executable.
 * A non-zero exit becomes a FailedPrecondition error whose chain is the headline followed by the
 * hook's combined output. That output is masked and cut so that its end is kept. A timeout or a
 * cancel flag, both passed through HookControl, kills the hook together with a child it started.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "repo/ops/commit_ops.h"
#include "repo/ops/hooks.h"
#include "support/fixture.h"
#include "support/hook_scripts.h"

using namespace gc;
using fixture::chomp;
using fixture::GitRepo;
namespace fs = std::filesystem;

TEST(Hooks, FoundWhereGitLooksForThem) {
    struct Case {
        const char* name;
        const char* hooks_path; // core.hooksPath, or nothing
        const char* folder;     // where the hook file is put, relative to the work tree
        bool executable;
        bool found;
    };
    const Case cases[] = {
        {"the git folder's hooks", nullptr, ".git/hooks", true, true},
        {"not executable", nullptr, ".git/hooks", false, false},
        {"core.hooksPath relative to the work tree", "policy", "policy", true, true},
        {"core.hooksPath hides the git folder's hooks", "policy", ".git/hooks", true, false},
    };
    // Each case gets a fresh repository, so a hooksPath setting or a hook file from one case
    // cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        if (c.hooks_path)
            repo.git({"config", "core.hooksPath", c.hooks_path});
        fs::create_directories(repo.path() / c.folder);
        // The third argument decides the execute bit, which is how the "not executable" case makes
        // a hook that exists but is not found.
        hooks::write(repo.path() / c.folder / "pre-commit", "exit 0\n", c.executable);
        fs::create_directories(repo.path() / "sub");
        // Asked from a subfolder, the answer is the same: core.hooksPath is taken from the work tree's root.
        auto found = find_hook(repo.path() / "sub", "pre-commit");
        ASSERT_TRUE(found) << found.error().chain();
        // The outer result says whether the lookup worked; the inner optional is empty when no
        // hook applies, which is not an error.
        EXPECT_EQ(found->has_value(), c.found);
        if (c.found) {
            // Comparing canonical paths lets the same file spelled differently, through relative
            // parts or symlinks, still match.
            EXPECT_EQ(fs::canonical(**found), fs::canonical(repo.path() / c.folder / "pre-commit"));
        }
        // When no hook is found, run_hook still succeeds and reports ran as false, so callers need
        // no separate lookup.
        auto ran = run_hook(repo.path(), HookCall{"pre-commit", {}, {}, {}});
        ASSERT_TRUE(ran) << ran.error().chain();
        EXPECT_EQ(ran->ran, c.found);
    }
}

TEST(Hooks, AbsoluteHooksPath) {
    GitRepo repo;
    fixture::TempDir elsewhere;
    // The script echoes its first two arguments and then copies standard input, so the expected
    // output is "origin url" followed by "lines".
    hooks::write(elsewhere.path() / "pre-push", "echo \"$1 $2\"; cat\n");
    repo.git({"config", "core.hooksPath", elsewhere.path().string()});
    auto ran = run_hook(repo.path(), HookCall{"pre-push", {"origin", "url"}, "lines\n", {}});
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_TRUE(ran->ran);
    EXPECT_EQ(ran->output, "origin url\nlines\n");
}

TEST(Hooks, AScriptWithoutAnInterpreterLineRunsWithTheShell) {
    GitRepo repo;
    fs::path file = repo.path() / ".git/hooks/pre-push";
    // Written directly rather than through hooks::write so that the file has no interpreter line;
    // the next line then makes it executable.
    std::ofstream(file) << "echo \"no shebang: $1\"\nexit 2\n";
    fs::permissions(file, fs::perms::owner_all);
    auto ran = run_hook(repo.path(), HookCall{"pre-push", {"origin"}, {}, {}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain(), "pre-push hook failed (exit 2): no shebang: origin\n");
    // git runs it the same way.
    GitRepo bare(GitRepo::Init::Bare);
    repo.git({"remote", "add", "origin", bare.path().string()});
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    // The push runs the same pre-push file, and its exit 2 refuses the push. The check searches
    // both streams together because the hook's echo may reach either one.
    auto judged = repo.git_result({"push", "origin", "main"});
    EXPECT_NE((judged.out + judged.err).find("no shebang: origin"), std::string::npos) << judged.err;
    EXPECT_NE(judged.status, 0);
}

TEST(Hooks, AFailingHookReportsItsExitAndOutput) {
    GitRepo repo;
    // Standard output and standard error are collected into one text in write order, which gives
    // "out\nerr\nout2\n".
    hooks::write(repo.path() / ".git/hooks/pre-commit", "echo out; echo err >&2; echo out2; exit 3\n");
    auto ran = run_hook(repo.path(), HookCall{"pre-commit", {}, {}, {}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_EQ(ran.error().message(), "pre-commit hook failed (exit 3)");
    // The hook's output is the last message of the error, and chain() joins the messages with ":
    // ".
    EXPECT_EQ(ran.error().messages().back(), "out\nerr\nout2\n");
    EXPECT_EQ(ran.error().chain(), "pre-commit hook failed (exit 3): out\nerr\nout2\n");

    // A silent failure has the headline only.
    hooks::write(repo.path() / ".git/hooks/pre-commit", "exit 1\n");
    auto silent = run_hook(repo.path(), HookCall{"pre-commit", {}, {}, {}});
    ASSERT_FALSE(silent);
    // With no output, only the headline message exists.
    EXPECT_EQ(silent.error().messages().size(), 1u);
    EXPECT_EQ(silent.error().message(), "pre-commit hook failed (exit 1)");
}

TEST(Hooks, OutputIsMadeReadableAndCutToItsEnd) {
    struct Case {
        const char* name;
        const char* script;
        std::string output;
        bool truncated;
    };
    const Case cases[] = {
        {"controls masked, tabs and line feeds kept", "printf 'a\\033[31mb\\001\\r\\tc\\177\\n'",
         "a^[[31mb^A^M\tc^?\n", false},
        {"invalid UTF-8 replaced", "printf 'caf\\303\\251 \\377\\n'", "caf\xc3\xa9 \xef\xbf\xbd\n", false},
        {"the end kept", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo END",
         std::string(k_hook_output_limit - 5, 'x') + "\nEND\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        hooks::write(repo.path() / ".git/hooks/post-commit", c.script);
        auto ran = run_hook(repo.path(), HookCall{"post-commit", {}, {}, {}});
        ASSERT_TRUE(ran) << ran.error().chain();
        EXPECT_EQ(ran->output, c.output);
        EXPECT_EQ(ran->truncated, c.truncated);
    }
}

namespace {

// Waits until process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    // This polls every millisecond, 10000 times, so it gives up after roughly ten seconds.
    for (int i = 0; i < 10000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter follows the last ')', because the command name inside the parentheses
        // may itself contain spaces or parentheses. A stat file that can no longer be opened means
        // the process is gone.
        size_t paren = text.rfind(')');
        if (!stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    // The result stays -1 when the file is missing or empty, which the callers' checks reject.
    pid_t pid = -1;
    in >> pid;
    return pid;
}

} // namespace

TEST(Hooks, ATimedOutOrCancelledHookIsKilledWithEverythingItStarted) {
    GitRepo repo;
    // The hook starts a child of its own, says so, and waits.
    hooks::write(repo.path() / ".git/hooks/pre-commit", "sleep 1000 &\necho $! > child.pid\nwait\n");

    // A 300 ms limit and no cancel flag, so only the timeout can end the hook.
    HookControl short_limit{std::chrono::milliseconds(300), nullptr};
    auto timed_out = run_hook(repo.path(), HookCall{"pre-commit", {}, {}, {}}, short_limit);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code(), base::ErrorCode::DeadlineExceeded);
    EXPECT_EQ(timed_out.error().message(), "pre-commit hook timed out");
    // The pid is of the sleep the hook started. Its ending shows that the kill reached the hook's
    // own child, not just the shell running the script.
    pid_t child = read_pid(repo.path() / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended(child));
    // The file is removed so that the canceller below waits for the pid written by the second run,
    // not this one.
    fs::remove(repo.path() / "child.pid");

    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Cancels once the hook has started its child.
        while (!fs::exists(repo.path() / "child.pid") || fs::file_size(repo.path() / "child.pid") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel = true;
    });
    // The five-minute limit cannot fire here, so the Cancelled error can only come from the flag.
    HookControl control{std::chrono::minutes(5), &cancel};
    auto cancelled = run_hook(repo.path(), HookCall{"pre-commit", {}, {}, {}}, control);
    // The thread is joined before the assertions, so a failing assertion cannot leave it running.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), base::ErrorCode::Cancelled);
    EXPECT_EQ(cancelled.error().message(), "pre-commit hook cancelled");
    EXPECT_TRUE(ended(read_pid(repo.path() / "child.pid")));
}

TEST(Hooks, CommitHooksSeeWhatGitShowsThem) {
    // The same recording hooks in two clones; git commits in one, we commit in the other.
    GitRepo ours, twin;
    // Both clones get identical hooks and the same staged change, so their logs can only differ by
    // how the commit was made.
    for (const GitRepo* repo : {&ours, &twin}) {
        for (const char* name : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"})
            hooks::write(repo->path() / ".git/hooks" / name, hooks::k_recorder);
        repo->write("a.txt", "a\n");
        repo->git({"add", "a.txt"});
    }
    auto made = commit_staged(ours.path(), CommitRequest{.message = "first"});
    ASSERT_TRUE(made) << made.error().chain();
    twin.git({"commit", "-q", "-m", "first"});
    // Equal logs mean each hook saw the same arguments and input, in the same order, as under git.
    EXPECT_EQ(ours.read(".git/hooks.log"), twin.read(".git/hooks.log"));
    // With a message given, prepare-commit-msg receives "message" as its source argument.
    EXPECT_NE(ours.read(".git/hooks.log").find("prepare-commit-msg .git/COMMIT_EDITMSG message|"), std::string::npos);
    ASSERT_EQ(made->hooks.size(), 4u);
    EXPECT_EQ(made->hooks[3].name, "post-commit");

    // An amend that keeps HEAD's message tells prepare-commit-msg where it comes from.
    for (const GitRepo* repo : {&ours, &twin}) {
        fs::remove(repo->path() / ".git/hooks.log");
        repo->write("a.txt", "b\n");
        repo->git({"add", "a.txt"});
    }
    // An empty message with Amend::Yes keeps HEAD's message, matching git's --amend --no-edit. The
    // hook then gets "commit HEAD" as its source.
    auto amended = commit_staged(ours.path(), CommitRequest{.message = "", .amend = Amend::Yes});
    ASSERT_TRUE(amended) << amended.error().chain();
    twin.git({"commit", "-q", "--amend", "--no-edit"});
    EXPECT_EQ(ours.read(".git/hooks.log"), twin.read(".git/hooks.log"));
    EXPECT_NE(ours.read(".git/hooks.log").find("prepare-commit-msg .git/COMMIT_EDITMSG commit HEAD|"),
              std::string::npos);
}
