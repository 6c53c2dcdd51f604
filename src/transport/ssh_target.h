#pragma once

// SSH remote addresses and host trust: how a remote address ("ssh://", "git+ssh://", "ssh+git://" URLs and
// the scp-like host:path form) becomes a host, port, user and repository path, and how the server's host
// key is judged against the user's known-hosts file, which is only ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ssh_client.h"

namespace gc {

using base::Error;
using base::Result;

struct SshTarget {
    std::string host; // without the brackets of an IPv6 literal
    uint16_t port = 22;
    std::string user; // never empty
    std::string path; // never empty, never starts with "-"
    bool operator==(const SshTarget&) const = default;
};

// Parses a remote address; a missing user name falls back to `configured_user`, then to the USER and then
// the USERNAME environment variables. Fails with a message naming what is wrong with the address.
Result<SshTarget> parse_ssh_target(std::string_view url, const std::optional<std::string>& configured_user);

// The judge of one connection's host key.
struct HostTrust {
    std::string host;
    uint16_t port = 22;
    std::string known_hosts; // the home directory's .ssh/known_hosts
};

// The user's home directory: HOME, else the password database; fails with "no home directory for SSH host
// trust".
Result<std::string> ssh_home_directory();

// Accepts the key only when the known-hosts file records it for the host and no "@revoked" line lists it.
Result<void> check_server_key(const HostTrust& trust, const tk::ssh::PublicKey& server_key);

} // namespace gc
