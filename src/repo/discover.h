#pragma once

#include <filesystem>
#include <string>

#include "git/git_util.h"
#include "repo/snapshot.h"

namespace gc {

// Discovers the repository at or above `path` (crossing file systems, no ceiling) and opens it.
// Fails with "no git repository at or above PATH" over libgit2's reason, with the code FailedPrecondition
// (an operation cannot act there, whether nothing is there or what is there cannot be opened).
Result<GitPtr<git_repository>> discover_repository(const std::filesystem::path& path);

// Opens the repository at or above `path` with its real work tree; libgit2's error otherwise. A work tree
// whose index libgit2 cannot read fails with the reason; the index is not parsed when its bytes show that
// libgit2 reads it, and is left to the caller that needs it.
Result<GitPtr<git_repository>> open_repository(const std::filesystem::path& path);

// A second handle on the same repository and work tree, for another thread.
Result<GitPtr<git_repository>> reopen_repository(git_repository* repo);

} // namespace gc
