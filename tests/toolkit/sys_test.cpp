/*
 * Tests the toolkit's system helpers. It covers locale choice and key lookup in message catalogs,
 * and running an external command with input, an output cap, a working folder and a deadline. It
 * also checks that blocking calls are refused on the UI thread and that international host names
 * in URLs are converted. Several tests change environment variables or read process state such as
 * signal disposition and /proc, and the command tests rely on POSIX tools like cat, sh, true and
 * pwd.
 */
#include <gtest/gtest.h>

#include "net/url.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "toolkit/sys/bounded_command.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/sys/runtime.h"

using namespace std::chrono_literals;
namespace bc = tk::bounded_command;

namespace {

// en-US carries both keys and de-DE only greeting, so farewell must always come from the default
// catalog; the leading # line checks that comment lines are skipped.
const std::vector<std::pair<std::string, std::string>> k_catalogs = {
    {"en-US", "greeting = Hello\nfarewell = Bye\n"},
    {"de-DE", "# comment\ngreeting = Hallo\n"},
};

} // namespace

TEST(I18n, ChoosesTheLocaleOfTheEnvironmentAndFallsBack) {
    struct Case {
        const char* lang;
        const char* locale;
        const char* greeting;
    };
    // de_AT is expected to map to de-DE by language alone, while fr_FR, C and an empty LANG have
    // no catalog and land on the default en-US.
    const Case cases[] = {
        {"de_DE.UTF-8", "de-DE", "Hallo"},
        {"de_AT.UTF-8", "de-DE", "Hallo"},
        {"fr_FR.UTF-8", "en-US", "Hello"},
        {"C", "en-US", "Hello"},
        {"", "en-US", "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        setenv("LANG", c.lang, 1);
        // Catalogs are installed again after each setenv so that each case's LANG is read afresh.
        ASSERT_TRUE(tk::I18n::install_system("en-US", k_catalogs));
        EXPECT_EQ(tk::I18n::active_locale(), c.locale);
        EXPECT_EQ(tk::I18n::lookup("greeting"), c.greeting);
        // A key the active catalog lacks comes from the default one; an unknown key is itself.
        EXPECT_EQ(tk::I18n::lookup("farewell"), "Bye");
        EXPECT_EQ(tk::I18n::lookup("missing"), "missing");
    }
    // LC_ALL names German while LANG names English, and de-DE is expected, so LC_ALL wins; both
    // are unset afterwards so no locale leaks into later tests.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    ASSERT_TRUE(tk::I18n::install_system("en-US", k_catalogs));
    EXPECT_EQ(tk::I18n::active_locale(), "de-DE");
    unsetenv("LC_ALL");
    unsetenv("LANG");
}

TEST(I18n, MalformedCatalogsAreErrors) {
    // Errors name the catalog and the 1-based line; here the second line lacks an equals sign.
    auto bad = tk::I18n::install_system("en-US", {{"en-US", "greeting = Hello\nno equals sign here\n"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "catalog en-US line 2: expected \"key = value\"");
    auto dup = tk::I18n::install_system("en-US", {{"en-US", "a = 1\na = 2\n"}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "catalog en-US line 2: duplicate key a");
    // A set that lacks the default locale's catalog fails even though its own contents parse.
    auto no_default = tk::I18n::install_system("en-US", {{"de-DE", "a = 1\n"}});
    EXPECT_EQ(no_default.error().message(), "no catalog for the default locale en-US");
}

TEST(BoundedCommand, RunsWithInputAndReportsTheExitStatus) {
    // The arguments are the program, its arguments, the stdin text, the output cap in bytes, the
    // deadline and, in one test, a working folder.
    auto echoed = bc::run("cat", {}, "line one\nline two\n", 1024, 5s);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(echoed->exit_status, 0);
    EXPECT_EQ(echoed->stdout_bytes, "line one\nline two\n");
    EXPECT_FALSE(echoed->truncated);

    // A non-zero exit is a result, not an error, and only stdout is captured: the "err" written to
    // stderr is absent from stdout_bytes.
    auto failing = bc::run("sh", {"-c", "echo out; echo err >&2; exit 3"}, "", 1024, 5s);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->exit_status, 3);
    EXPECT_EQ(failing->stdout_bytes, "out\n");

    // A child that never reads its input still ends normally, and the broken pipe neither ends this process
    // nor changes how the process handles SIGPIPE.
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    // A 1 MiB input is larger than a usual pipe buffer, so writing it to true, which exits without
    // reading, hits a broken pipe; three rounds check that repeated runs leave no SIGPIPE pending
    // and the handler unchanged.
    std::string big(1 << 20, 'x');
    for (int round = 0; round < 3; ++round) {
        auto ignoring = bc::run("true", {}, big, 1024, 5s);
        ASSERT_TRUE(ignoring);
        EXPECT_EQ(ignoring->exit_status, 0);
    }
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(BoundedCommand, CapsTheOutput) {
    // The child produces 200000 'y' bytes but only the first 1000 are kept, truncated is set, and
    // the exit status is still 0, so output past the cap is drained rather than cut off with a
    // closed pipe.
    auto capped = bc::run("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' y"}, "", 1000, 5s);
    ASSERT_TRUE(capped) << capped.error().message();
    EXPECT_EQ(capped->stdout_bytes, std::string(1000, 'y'));
    EXPECT_TRUE(capped->truncated);
    EXPECT_EQ(capped->exit_status, 0);
}

TEST(BoundedCommand, StartsInTheWorkingFolderGiven) {
    char dir[] = "/tmp/gc-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto here = bc::run("pwd", {}, "", 1024, 5s, dir);
    ASSERT_TRUE(here) << here.error().message();
    EXPECT_EQ(here->stdout_bytes, std::string(dir) + "\n");
    rmdir(dir);
}

TEST(BoundedCommand, NotFoundIsItsOwnKind) {
    // Both a name not found on PATH and an absolute path that does not exist give NotFound, and
    // the first message is the name followed by ": not found".
    auto missing = bc::run("gc-no-such-program-anywhere", {}, "", 1024, 5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), base::ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message(), "gc-no-such-program-anywhere: not found");
    auto missing_path = bc::run("/nonexistent/dir/program", {}, "", 1024, 5s);
    ASSERT_FALSE(missing_path);
    EXPECT_EQ(missing_path.error().code(), base::ErrorCode::NotFound);
}

TEST(BoundedCommand, TheDeadlineKillsTheWholeProcessGroup) {
    // The child starts a grandchild that would outlive it and notes its pid, then waits.
    char path[] = "/tmp/gc-pid-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto start = std::chrono::steady_clock::now();
    // $! is the pid of the backgrounded sleep, written to the temp file before wait blocks; the
    // 500 ms deadline fires long before sleep 30 would end.
    auto slow = bc::run("sh", {"-c", std::string("sleep 30 & echo $! > ") + path + "; wait"}, "", 1024, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code(), base::ErrorCode::DeadlineExceeded);
    FILE* f = std::fopen(path, "r");
    ASSERT_TRUE(f);
    int pid = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
    std::fclose(f);
    std::remove(path);
    // Killed with its group (it may linger a moment as a zombie of init).
    bool gone = false;
    // Polls up to 50 times at 20 ms, about one second, for the grandchild either to vanish from
    // /proc or to become a zombie.
    for (int i = 0; i < 50 && !gone; ++i) {
        std::string state;
        FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!stat) {
            gone = true;
            break;
        }
        char buf[512] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
        std::fclose(stat);
        std::string text(buf, n);
        // The state field follows the last ')' and a space, since the command name inside the
        // parentheses may itself hold spaces or parentheses; in "123 (sleep) Z ..." the character
        // two past ')' is 'Z'.
        size_t close_paren = text.rfind(')');
        gone = close_paren != std::string::npos && text.size() > close_paren + 2 && text[close_paren + 2] == 'Z';
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << pid << " still runs";
}

TEST(Runtime, BlockingIsRefusedOnlyOnTheUiThread) {
    // After the mark, check_may_block fails on this thread but succeeds on a new thread, so the
    // mark applies per thread.
    tk::runtime::mark_ui_thread();
    auto here = tk::runtime::check_may_block();
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().message(), "blocking operation refused on the UI thread");
    bool worker_ok = false;
    std::thread([&] { worker_ok = tk::runtime::check_may_block().has_value(); }).join();
    EXPECT_TRUE(worker_ok);
}

TEST(Url, InternationalHostNamesTakeTheirAsciiFormUnderAnyLocale) {
    // The test runs under the C locale, where libcurl's own conversion fails.
    struct Case {
        std::string_view url, host, text;
    };
    // Expected hosts are the ASCII xn-- forms, and the full text keeps the user info, port and
    // path around the converted host.
    constexpr Case cases[] = {
        {"https://b\u00fccher.example/r.git", "xn--bcher-kva.example", "https://xn--bcher-kva.example/r.git"},
        {"http://user@\u00e9xample.test:8080/a/b.git", "xn--xample-9ua.test", "http://user@xn--xample-9ua.test:8080/a/b.git"},
        {"https://plain.example/r.git", "plain.example", "https://plain.example/r.git"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = tk::net::Url::parse(c.url);
        ASSERT_TRUE(url) << url.error().chain();
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->to_string(), c.text);
    }
    // A name IDNA does not allow is refused with a message that names it.
    auto snowman = tk::net::Url::parse("https://\u2603.example/r.git");
    ASSERT_FALSE(snowman);
    EXPECT_TRUE(snowman.error().message().starts_with("cannot use the host name \u2603.example: "))
        << snowman.error().chain();
    // A host IDNA refuses is Unimplemented, while the unclosed IPv6 bracket below is
    // InvalidArgument.
    EXPECT_EQ(snowman.error().code(), base::ErrorCode::Unimplemented);
    auto malformed = tk::net::Url::parse("http://[::1/r.git");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code(), base::ErrorCode::InvalidArgument);
}
