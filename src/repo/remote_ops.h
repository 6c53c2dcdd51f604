#pragma once

// Exchanging commits with a remote: fetch, pull (fast-forward only) and push of the checked-out branch.
// They block on the network and belong on a worker thread; the transports read the repository's
// configuration through the transport context bound for each call.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

struct git_repository;

namespace gc {

using base::Error;
using base::Result;

// The remote to use: the one named (it must exist), else "origin", else the first configured one.
Result<std::string> resolve_remote_name(git_repository* repo, const std::optional<std::string>& name);

// Updates the remote-tracking references from the remote; returns the remote's name.
Result<std::string> fetch(const std::filesystem::path& repo, const std::optional<std::string>& remote);
// Fetches, then fast-forwards the checked-out branch to its upstream.
Result<void> pull(const std::filesystem::path& repo, const std::optional<std::string>& remote);
// Sends the checked-out branch to the branch of the same name on the remote, without force.
Result<void> push(const std::filesystem::path& repo, const std::optional<std::string>& remote);

} // namespace gc
