#pragma once

#include <filesystem>
#include <string>

#include "repo/git_util.h"
#include "repo/snapshot.h"

namespace gc {

// Discovers the repository at or above `path` (crossing file systems, no ceiling) and opens it.
// Fails with "no git repository at or above PATH" over libgit2's reason.
Result<GitPtr<git_repository>> discover_repository(const std::filesystem::path& path);

// The git directory found by discovery from `path`; libgit2's error otherwise.
Result<std::string> discover_gitdir(const std::filesystem::path& path);

// Opens the repository whose git directory discovery found; a work tree whose index cannot be read fails.
Result<GitPtr<git_repository>> open_gitdir(const std::string& gitdir);

struct LoadTuning;

// load_snapshot with explicit tuning of how the change scan is split (tests and benchmarks).
std::optional<LoadedSnapshot> load_snapshot(const std::filesystem::path& path, const LoadTuning& tuning);

} // namespace gc
