/*
 * Tests how Git credential helpers are found and run. It covers POSIX-style word splitting,
 * deciding whether a line needs a shell, and turning a credential.helper entry into a program with
 * arguments or a shell line. It also reads helpers, user name and useHttpPath for a URL from a
 * repository's configuration, and asks helpers in turn for a user name and password. Helpers are
 * small shell scripts written to a temporary folder, and scopes come either from a real test
 * repository through config_of or by hand from example_scope. Two tests change process-wide state,
 * the credential budget and PATH, and set each back.
 */
#include <gtest/gtest.h>

#include <git2.h>

#include <fstream>

#include "config_support.h"
#include "git/git_util.h"
#include "support/fixture.h"
#include "net/url.h"
#include "transport/credentials.h"
#include "transport/shell_words.h"

using namespace gc;
using fixture::GitRepo;
using testing_support::config_of;
using namespace std::chrono_literals;

namespace {

// Parses the URL and builds the scope from a configuration snapshot; a failed build throws with
// the whole error chain so the test stops at that point.
CredentialScope scope_for(const GitRepo& repo, const std::string& url) {
    auto parsed = tk::net::Url::parse(url);
    EXPECT_TRUE(parsed);
    auto config = config_of(repo);
    auto scope = build_credential_scope(config.get(), url, *parsed);
    if (!scope)
        throw std::runtime_error(scope.error().chain());
    return *scope;
}

// A helper script that answers with `answer` after sleeping `pause` seconds.
std::string script(const fixture::TempDir& dir, const std::string& name, const std::string& body) {
    // Writes the body under a #!/bin/sh line, makes the file readable, writable and executable by
    // its owner, and returns the full path so it can serve as a helper entry.
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Sets only url, protocol and host, so each test adds just the helpers and user name it checks.
CredentialScope example_scope() {
    CredentialScope scope;
    scope.url = "https://example.com/r.git";
    scope.protocol = "https";
    scope.host = "example.com";
    return scope;
}

} // namespace

TEST(ShellWords, SplitsLikeAPosixShell) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> words;
    };
    // nullopt marks input that cannot be split: an unclosed single or double quote, or a trailing
    // backslash. Inside double quotes a backslash escapes the quote but \n stays as backslash and
    // n, and $x stays literal; an empty quoted pair still yields an empty word.
    const Case cases[] = {
        {"store --file ~/x", std::vector<std::string>{"store", "--file", "~/x"}},
        {"  a\t b  ", std::vector<std::string>{"a", "b"}},
        {"'single $quoted' \"dbl \\\"q\\\" $x \\n\"", std::vector<std::string>{"single $quoted", "dbl \"q\" $x \\n"}},
        {"a\\ b c\\\\d", std::vector<std::string>{"a b", "c\\d"}},
        {"x''y \"\"", std::vector<std::string>{"xy", ""}},
        {"", std::vector<std::string>{}},
        {"'open", std::nullopt},
        {"\"open", std::nullopt},
        {"trailing\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_shell_words(c.text), c.words);
    }
}

TEST(ShellWords, KnowsWhatNeedsAShell) {
    struct Case {
        const char* text;
        bool shell;
    };
    // Unquoted $, backquote, ;, ~, | or ( need a shell, as does $ inside double quotes; the same
    // characters in single quotes, ; inside double quotes, an escaped ; and quoted glob characters
    // do not.
    const Case cases[] = {
        {"git credential-store --file x", false}, {"echo $HOME", true},   {"a `b`", true},
        {"a 'it$s'", false},                      {"a \"$x\"", true},     {"a \"x;y\"", false},
        {"a;b", true},                            {"a\\;b", false},       {"ls ~", true},
        {"x | y", true},                          {"f(", true},           {"'*' \"?\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(needs_shell(c.text), c.shell);
    }
}

TEST(Credentials, HelperEntriesBecomeCommands) {
    struct Case {
        std::string entry;
        std::string shell_line;
        std::string program;
        std::vector<std::string> args;
    };
    // Bare names such as store and cache get git credential- prepended. A double-quoted executable
    // path is re-quoted with single quotes in the shell line, with an inner single quote written
    // as '\''. A leading ! makes a snippet whose shell line is the rest of the entry, with no
    // program or arguments.
    const Case cases[] = {
        {"store --file x", "git credential-store --file x", "git", {"credential-store", "--file", "x"}},
        {"  cache  ", "git credential-cache", "git", {"credential-cache"}},
        {"/usr/local/bin/helper --opt 'a b'", "/usr/local/bin/helper --opt 'a b'", "/usr/local/bin/helper",
         {"--opt", "a b"}},
        {"\"C:\\Program Files\\helper.exe\" --flag", "'C:\\Program Files\\helper.exe' --flag",
         "C:\\Program Files\\helper.exe", {"--flag"}},
        {"C:/tools/it's.exe get-ready", "'C:/tools/it'\\''s.exe' get-ready", "C:/tools/it's.exe", {"get-ready"}},
        {"!f() { echo hi; }; f", "f() { echo hi; }; f", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto command = helper_command(c.entry);
        ASSERT_TRUE(command) << command.error().message();
        EXPECT_EQ(command->shell_line, c.shell_line);
        EXPECT_EQ(command->program, c.program);
        EXPECT_EQ(command->args, c.args);
        EXPECT_EQ(command->snippet, c.entry.starts_with('!'));
    }
    // A double-quoted executable must close, and its closing quote must be followed by the end or
    // a space; blank entries and an empty first word both count as empty helpers.
    const std::pair<std::string, std::string> failures[] = {
        {"\"C:\\open", "unterminated Git helper executable quote"},
        {"\"C:\\x\"y", "Git helper executable quote must end at an argument boundary"},
        {"store 'open", "invalid quoting in Git credential helper"},
        {"   ", "empty Git credential helper"},
        {"'' x", "empty Git credential helper"},
    };
    for (const auto& [entry, message] : failures) {
        SCOPED_TRACE(entry);
        auto command = helper_command(entry);
        ASSERT_FALSE(command);
        EXPECT_EQ(command.error().message(), message);
    }
}

TEST(Credentials, ScopesReadTheThreePrefixes) {
    GitRepo repo;
    // Helpers are set at three levels: generic, scheme with host and port, and the full URL with
    // its path.
    repo.git({"config", "--add", "credential.helper", "generic"});
    repo.git({"config", "--add", "credential.https://example.com:8443.helper", "origin-one"});
    repo.git({"config", "--add", "credential.https://example.com:8443/team/r.git.helper", "url-one"});
    repo.git({"config", "credential.username", "generic-user"});
    repo.git({"config", "credential.https://example.com:8443.username", "origin-user"});
    repo.git({"config", "credential.https://example.com:8443.useHttpPath", "true"});

    // All three levels match this URL, so helpers accumulate in that order, while the origin-level
    // user name overrides the generic one; useHttpPath at origin level puts the path into the
    // scope and the request.
    CredentialScope s = scope_for(repo, "https://example.com:8443/team/r.git");
    EXPECT_EQ(s.helpers, (std::vector<std::string>{"generic", "origin-one", "url-one"}));
    EXPECT_EQ(s.username, "origin-user");
    EXPECT_EQ(s.protocol, "https");
    EXPECT_EQ(s.host, "example.com:8443");
    EXPECT_EQ(s.path, "team/r.git");
    // The request is key=value lines ending with an empty line, with path and username present
    // only when the scope has them.
    EXPECT_EQ(credential_request(s, s.username),
              "protocol=https\nhost=example.com:8443\npath=team/r.git\nusername=origin-user\n\n");

    // The default port is no part of the host; a user in the URL wins; no path without useHttpPath.
    CredentialScope plain = scope_for(repo, "https://bob@example.com:443/x.git");
    EXPECT_EQ(plain.host, "example.com");
    EXPECT_EQ(plain.username, "bob");
    EXPECT_FALSE(plain.path);
    // Port 443 does not match the :8443 prefixes, so only the generic helper is left.
    EXPECT_EQ(plain.helpers, (std::vector<std::string>{"generic"}));

    // The host's letter case does not matter, as in git.
    CredentialScope upper = scope_for(repo, "https://Example.COM:8443/team/r.git");
    // The host is lowercased and the origin-level settings still match, but the path-level helper
    // url-one is not listed for this spelling.
    EXPECT_EQ(upper.host, "example.com:8443");
    EXPECT_EQ(upper.helpers, (std::vector<std::string>{"generic", "origin-one"}));
    EXPECT_EQ(upper.username, "origin-user");

    // A user name that is not text is passed over for the next one.
    repo.git({"config", "credential.https://example.com:8443.username", "caf\xE9"});
    EXPECT_EQ(scope_for(repo, "https://example.com:8443/x.git").username, "generic-user");

    // An empty helper value drops the helpers listed before it.
    repo.git({"config", "--add", "credential.http://127.0.0.1:9.helper", ""});
    EXPECT_TRUE(scope_for(repo, "http://127.0.0.1:9/r.git").helpers.empty());

    // An invalid helper value fails the whole scope instead of being skipped like the user name.
    repo.git({"config", "--add", "credential.helper", "bad\xE9"});
    auto parsed = tk::net::Url::parse("https://example.com/r.git");
    auto config = config_of(repo);
    auto bad = build_credential_scope(config.get(), "https://example.com/r.git", *parsed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Git credential helper is not valid text");
}

TEST(Credentials, HelpersAreAskedInTurn) {
    fixture::TempDir dir;
    CredentialScope scope = example_scope();
    // This helper saves its stdin to a file, so the request sent to helpers can be checked
    // afterwards.
    std::string user_only = script(dir, "user", "cat > " + (dir.path() / "request").string() + "\necho username=u1");
    std::string pass_only = script(dir, "pass", "echo password=p1; echo username=ignored");
    std::string refusing = script(dir, "refuse", "exit 1");
    // The refusing helper exits 1 and is passed over, the next gives only the user name, and the
    // last gives the password; its username=ignored does not replace u1.
    scope.helpers = {refusing, user_only, pass_only};
    auto creds = fill_credentials(scope, 10s);
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ(creds->username, "u1");
    EXPECT_EQ(creds->password, "p1");
    std::ifstream request(dir.path() / "request");
    std::stringstream text;
    text << request.rdbuf();
    // The request has neither path nor username because the scope had neither when the user-name
    // helper ran.
    EXPECT_EQ(text.str(), "protocol=https\nhost=example.com\n\n");

    // A fixed user name goes to the helper and cannot be replaced.
    scope.username = "fixed";
    scope.helpers = {script(dir, "both", "echo username=other; echo password=p2")};
    creds = fill_credentials(scope, 10s);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->username, "fixed");
    EXPECT_EQ(creds->password, "p2");

    // A shell snippet.
    scope.username.reset();
    // A snippet entry is run through the shell as is.
    scope.helpers = {"!f() { echo username=s; echo password=t; }; f"};
    creds = fill_credentials(scope, 10s);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->password, "t");
}

TEST(Credentials, FailuresHaveTheirTexts) {
    fixture::TempDir dir;
    CredentialScope scope = example_scope();
    struct Case {
        std::vector<std::string> helpers;
        std::optional<std::string> username;
        std::string message;
    };
    // No helpers, or a password without a user name, end with the same advice; an invalid UTF-8
    // byte or a carriage return in a reply is invalid text, a user name holding a newline is
    // refused, and a malformed entry reports its quoting error.
    std::vector<Case> cases = {
        {{}, std::nullopt, "authentication failed: configure a Git credential helper"},
        {{script(dir, "nouser", "echo password=p")}, std::nullopt,
         "authentication failed: configure a Git credential helper"},
        {{script(dir, "latin", "printf 'username=caf\\351\\npassword=x\\n'")}, std::nullopt,
         "Git credential helper returned invalid text"},
        {{script(dir, "cr", "printf 'username=a\\rb\\npassword=x\\n'")}, std::nullopt,
         "Git credential helper returned invalid text"},
        {{script(dir, "fine", "echo password=x")}, std::string("bad\nname"), "invalid credential username"},
        {{"store 'open"}, std::nullopt, "invalid quoting in Git credential helper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        scope.helpers = c.helpers;
        scope.username = c.username;
        auto creds = fill_credentials(scope, 10s);
        ASSERT_FALSE(creds);
        EXPECT_EQ(creds.error().message(), c.message);
    }
}

TEST(Credentials, ASlowHelperIsStoppedAtTheBudget) {
    fixture::TempDir dir;
    // The per-helper budget is cut to 400 ms so sleep 30 is stopped well within the 5 s check; it
    // is set to 5000 ms at the end.
    set_credential_budget_for_testing(400ms);
    CredentialScope scope = example_scope();
    scope.helpers = {script(dir, "slow", "sleep 30; echo username=u; echo password=p")};
    auto start = std::chrono::steady_clock::now();
    auto creds = fill_credentials(scope, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(), "Git credential helper failed or timed out");
    // The operation's own deadline counts too: nothing left, nothing run.
    creds = fill_credentials(scope, 0s);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(), "Git credential helper timed out");
    set_credential_budget_for_testing(5000ms);
}

TEST(Credentials, WithoutAShellHelpersRunDirectlyWhenTheyCan) {
    fixture::TempDir dir;
    std::string helper = script(dir, "direct", "echo username=d; echo password=e");
    std::string saved_path = std::getenv("PATH");
    // PATH names a folder this test never creates, so no shell or other program can be found by
    // name.
    setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
    CredentialScope scope = example_scope();
    scope.helpers = {helper};
    // The full-path helper has no shell characters and runs directly, while adding $HOME needs a
    // shell and fails with its own message; all three calls finish before PATH is restored, and
    // the assertions come after, so a failed assertion cannot leave PATH changed.
    auto direct = fill_credentials(scope, 10s);
    scope.helpers = {helper + " $HOME"};
    auto expansion = fill_credentials(scope, 10s);
    scope.helpers = {"!echo hi"};
    auto snippet = fill_credentials(scope, 10s);
    setenv("PATH", saved_path.c_str(), 1);

    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->username, "d");
    ASSERT_FALSE(expansion);
    EXPECT_EQ(expansion.error().message(), "configured Git credential helper requires an installed shell for expansion");
    ASSERT_FALSE(snippet);
    // A snippet always needs a shell, so without one it fails as an ordinary helper failure.
    EXPECT_EQ(snippet.error().message(), "Git credential helper failed or timed out");
}
