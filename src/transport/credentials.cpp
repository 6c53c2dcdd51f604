/*
 * Finds and runs Git credential helpers for one remote URL. build_credential_scope reads a
 * configuration snapshot under three prefixes from general to specific: helper lists carry over
 * and extend or reset, while the user name and useHttpPath take the most specific value found.
 * fill_credentials then turns each helper entry into a command with helper_command, sends it the
 * text from credential_request followed by "get", and merges each answer through
 * read_helper_answer, all under one shared deadline, until a user name and password are both
 * known.
 */
#include "transport/credentials.h"

#include <git2.h>

#include <atomic>

#include "base/text.h"
#include "transport/helper_answer.h"
#include "toolkit/sys/bounded_command.h"
#include "net/url.h"
#include "transport/shell_words.h"

namespace gc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t k_helper_output_limit = 65536;
// Atomic so the testing setter may run while another thread reads it; in milliseconds, 5000 by
// default.
std::atomic<int64_t> g_budget_ms{5000};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "\\server", "//server" or "C:/" / "C:\": an executable path to take literally.
bool windows_style_path(std::string_view s) {
    return s.starts_with("\\\\") || s.starts_with("//") ||
           (s.size() >= 3 && ascii_letter(s[0]) && s[1] == ':' && (s[2] == '/' || s[2] == '\\'));
}

bool contains_line_break_or_nul(std::string_view s) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Host names compare without regard to case, so git writes and matches them in lower case.
std::string host_of(const tk::net::Url& url) { return base::ascii_lower(url.host()); }

std::string origin_of(const tk::net::Url& url) {
    std::string out = url.scheme() + "://" + host_of(url);
    if (auto port = url.port(); port && *port != url.default_port())
        out += ":" + std::to_string(*port);
    return out;
}

Result<std::vector<std::string>> read_helpers(git_config* config, const std::string& key,
                                              std::vector<std::string> helpers) {
    struct Payload {
        std::vector<std::string>* helpers;
        bool invalid = false;
    } payload{&helpers};
    int rc = git_config_get_multivar_foreach(
        config, key.c_str(), nullptr,
        [](const git_config_entry* entry, void* p) -> int {
            auto* out = static_cast<Payload*>(p);
            // A missing value counts as empty, which resets the list.
            std::string_view value = entry->value ? entry->value : "";
            if (!base::is_valid_utf8(value)) {
                out->invalid = true;
                // GIT_EUSER stops the iteration; the invalid flag is checked before rc because rc
                // then holds that code.
                return GIT_EUSER;
            }
            // An empty entry drops every helper gathered so far, including those passed in from
            // less specific prefixes.
            if (value.empty())
                out->helpers->clear();
            else
                out->helpers->emplace_back(value);
            return 0;
        },
        &payload);
    if (payload.invalid)
        return base::fail("Git credential helper is not valid text");
    // No entry under this key leaves the incoming list as it was.
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return helpers;
    }
    if (rc < 0) {
        const ::git_error* e = git_error_last();
        return base::fail(e && e->message ? e->message : "cannot read credential helpers");
    }
    return helpers;
}

} // namespace

void set_credential_budget_for_testing(std::chrono::milliseconds budget) { g_budget_ms = budget.count(); }

Result<CredentialScope> build_credential_scope(git_config* config, const std::string& url_text,
                                               const tk::net::Url& url) {
    std::vector<std::string> prefixes{"credential", "credential." + origin_of(url)};
    std::string url_prefix = "credential." + url_text;
    // Compared so that a URL equal to its origin is not read twice.
    if (url_prefix != prefixes[0] && url_prefix != prefixes[1])
        prefixes.push_back(url_prefix);

    CredentialScope scope;
    scope.url = url_text;
    for (const auto& prefix : prefixes)
        scope.helpers = TRY(read_helpers(config, prefix + ".helper", std::move(scope.helpers)));

    if (std::string user = url.user(); !user.empty()) {
        scope.username = user;
    } else {
        // From the most specific prefix down, stopping at the first name that is valid text.
        for (auto it = prefixes.rbegin(); it != prefixes.rend() && !scope.username; ++it) {
            git_buf value = GIT_BUF_INIT;
            // A name that is not text cannot go into a helper's request; the next prefix may have one.
            if (git_config_get_string_buf(&value, config, (*it + ".username").c_str()) == 0 &&
                base::is_valid_utf8(std::string_view(value.ptr, value.size)))
                scope.username = std::string(value.ptr, value.size);
            git_buf_dispose(&value);
            // Clears the error a missing key leaves behind.
            git_error_clear();
        }
    }

    bool use_path = false;
    // The most specific prefix that sets useHttpPath decides, so false there overrides true under
    // "credential".
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
        int value = 0;
        if (git_config_get_bool(&value, config, (*it + ".useHttpPath").c_str()) == 0) {
            use_path = value != 0;
            break;
        }
        git_error_clear();
    }

    scope.protocol = url.scheme();
    scope.host = host_of(url);
    if (auto port = url.port(); port && *port != url.default_port())
        scope.host += ":" + std::to_string(*port);
    if (use_path) {
        std::string path = url.path();
        size_t start = path.find_first_not_of('/');
        // "/org/repo.git" gives "org/repo.git"; a path of only slashes gives "".
        scope.path = start == std::string::npos ? "" : path.substr(start);
    }
    return scope;
}

std::string credential_request(const CredentialScope& scope, const std::optional<std::string>& username) {
    std::string text = "protocol=" + scope.protocol + "\nhost=" + scope.host + "\n";
    if (scope.path)
        text += "path=" + *scope.path + "\n";
    if (username)
        text += "username=" + *username + "\n";
    // The blank line ends the request, as in "protocol=https\nhost=example.com\n\n".
    return text + "\n";
}

Result<HelperCommand> helper_command(const std::string& entry) {
    HelperCommand command;
    // The rest goes to the shell untrimmed and with no program, so it cannot run without a shell.
    if (entry.starts_with('!')) {
        command.snippet = true;
        command.shell_line = entry.substr(1);
        return command;
    }
    std::string trimmed(base::trim(entry));
    char quote = 0;
    std::string_view rest = trimmed;
    // Only an opening quote is stripped here; it is used only on the Windows-path branch, while
    // other entries are split with the quote still in place.
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        quote = rest.front();
        rest.remove_prefix(1);
    }

    std::vector<std::string> words;
    std::optional<std::string> literal_line;
    if (windows_style_path(rest)) {
        // The executable is taken as written, not through word splitting.
        std::string executable;
        std::string_view remainder;
        if (quote) {
            size_t close = rest.find(quote);
            if (close == std::string_view::npos)
                return base::fail("unterminated Git helper executable quote");
            executable = std::string(rest.substr(0, close));
            remainder = rest.substr(close + 1);
            // The closing quote must be followed by a blank or end the entry.
            if (!remainder.empty() && !is_blank(remainder.front()))
                return base::fail("Git helper executable quote must end at an argument boundary");
        } else {
            size_t blank = 0;
            while (blank < rest.size() && !is_blank(rest[blank]))
                ++blank;
            executable = std::string(rest.substr(0, blank));
            remainder = rest.substr(blank);
        }
        if (!base::is_valid_utf8(executable))
            return base::fail("invalid Git helper executable");
        std::string escaped;
        for (char c : executable)
            escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
        literal_line = "'" + escaped + "'" + std::string(remainder);
        auto rest_words = split_shell_words(remainder);
        if (!rest_words)
            return base::fail("invalid quoting in Git credential helper");
        words.push_back(executable);
        words.insert(words.end(), rest_words->begin(), rest_words->end());
    } else {
        auto split = split_shell_words(trimmed);
        if (!split)
            return base::fail("invalid quoting in Git credential helper");
        words = std::move(*split);
    }
    if (words.empty() || words.front().empty())
        return base::fail("empty Git credential helper");

    const std::string& first = words.front();
    // An absolute path runs as written; any other name, such as "store --file x", becomes git
    // credential-store --file x.
    if (windows_style_path(first) || first.starts_with('/')) {
        command.program = first;
        command.args.assign(words.begin() + 1, words.end());
        command.shell_line = literal_line.value_or(trimmed);
    } else {
        command.program = "git";
        command.args.push_back("credential-" + first);
        command.args.insert(command.args.end(), words.begin() + 1, words.end());
        command.shell_line = "git credential-" + trimmed;
    }
    return command;
}

Result<Credentials> fill_credentials(const CredentialScope& scope, std::chrono::nanoseconds remaining) {
    // With 2 seconds remaining and the 5-second budget, helpers share 2 seconds; a negative
    // remainder becomes zero, so the first time_left fails.
    auto budget = std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(g_budget_ms.load()));
    if (budget.count() < 0)
        budget = std::chrono::nanoseconds(0);
    Clock::time_point deadline = Clock::now() + budget;

    std::optional<std::string> username = scope.username;
    std::optional<base::WipedString> password;
    for (const auto& entry : scope.helpers) {
        if (username && password)
            break;
        // Checked each round because an earlier answer may have supplied the name, and a line
        // break would add fields to the request.
        if (username && contains_line_break_or_nul(*username))
            return base::fail("invalid credential username");
        std::string request = credential_request(scope, username);
        auto time_left = [&]() -> Result<std::chrono::milliseconds> {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return base::fail("Git credential helper timed out");
            return left;
        };
        auto timeout = TRY(time_left());
        HelperCommand command = TRY(helper_command(entry));

        namespace bc = tk::bounded_command;
        auto run = bc::run("sh", {"-c", command.shell_line + " get"}, request, k_helper_output_limit, timeout);
        // NotFound is taken to mean there is no shell; the helper then runs directly, with what is
        // left of the same deadline.
        if (!run && run.error().code() == base::ErrorCode::NotFound) {
            // No shell: run the helper directly when its command line needs nothing a shell would do.
            if (command.snippet)
                return base::fail("Git credential helper failed or timed out");
            if (needs_shell(command.shell_line))
                return base::fail("configured Git credential helper requires an installed shell for expansion");
            auto direct_timeout = TRY(time_left());
            std::vector<std::string> args = command.args;
            args.push_back("get");
            run = bc::run(command.program, args, request, k_helper_output_limit, direct_timeout);
        }
        if (!run)
            return base::fail("Git credential helper failed or timed out");
        // The answer holds the password: wiped however this round ends.
        base::WipedString answer_text(std::move(run->stdout_bytes));
        // A helper that exits nonzero is skipped and the next one tried; its output is still
        // wiped.
        if (run->exit_status != 0)
            continue;
        // A malformed answer fails the whole fill rather than moving on to the next helper.
        TRY(read_helper_answer(answer_text.str(), username, password));
    }
    if (username && password)
        return Credentials{*username, *password};
    // Reached with no helpers, or when none supplied both a user name and a password.
    return base::fail("authentication failed: configure a Git credential helper");
}

} // namespace gc
