#pragma once

#include <filesystem>

#include "repo/git_util.h"

namespace gc {

// Discovers the repository at or above `path` (crossing file systems, no ceiling) and opens it.
// Fails with "no git repository at or above PATH" over libgit2's reason.
Result<GitPtr<git_repository>> discover_repository(const std::filesystem::path& path);

} // namespace gc
