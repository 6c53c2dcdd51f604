#pragma once

// Asking Git credential helpers for a user name and password ("get" only; nothing is stored or erased).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

struct git_config;
namespace tk::net {
class Url;
}

namespace gc {

using base::Error;
using base::Result;

// The helpers and request fields for one HTTP(S) URL of a remote.
struct CredentialScope {
    std::string url; // the remote URL exactly as configured
    std::vector<std::string> helpers;
    std::optional<std::string> username; // fixed: a helper cannot change it
    std::string protocol;
    std::string host;                // with ":port" when the port is not the scheme's default
    std::optional<std::string> path; // only with credential.useHttpPath: the URL path without leading "/"

    bool operator==(const CredentialScope&) const = default;
};

// Reads helpers, user name and useHttpPath under "credential", "credential.<origin>" and
// "credential.<url>" from `config` (a snapshot).
Result<CredentialScope> build_credential_scope(git_config* config, const std::string& url_text, const tk::net::Url& url);

struct Credentials {
    std::string username;
    base::WipedString password;
};

// Runs the scope's helpers in turn, within `remaining` (at most 5 seconds for all of them), until both a
// user name and a password are known.
Result<Credentials> fill_credentials(const CredentialScope& scope, std::chrono::nanoseconds remaining);

// How a helper entry runs: `sh -c "<shell_line> get"`, or, without a shell, `program args... get`.
struct HelperCommand {
    bool snippet = false;   // a "!" entry: only the shell can run it
    std::string shell_line; // the command line given to the shell
    std::string program;    // for a run without the shell
    std::vector<std::string> args;
};
Result<HelperCommand> helper_command(const std::string& entry);

// The text a helper reads on its standard input.
std::string credential_request(const CredentialScope& scope, const std::optional<std::string>& username);

// For tests: the longest time all helpers of one challenge may take together (5 seconds).
void set_credential_budget_for_testing(std::chrono::milliseconds budget);

} // namespace gc
