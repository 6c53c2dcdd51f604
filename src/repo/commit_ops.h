#pragma once

// Recording and moving history: commits, branches, checkouts and stashes. Each call opens the repository
// at or above `repo` and closes it again; failures carry the step's context text over libgit2's cause.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gc {

using base::Error;
using base::Result;

// Commits the index with the repository's default signature as author and committer; returns the new
// commit's short id. The message is stored exactly as given.
Result<std::string> create_commit(const std::filesystem::path& repo, std::string_view message);
// Creates a local branch at HEAD and checks it out; the branch stays when the checkout fails.
Result<void> create_branch(const std::filesystem::path& repo, std::string_view name);
// Checks out a branch or any revision; other references than local branches detach HEAD.
Result<void> checkout_revision(const std::filesystem::path& repo, std::string_view name);
// Deletes a local branch other than the checked-out one.
Result<void> delete_branch(const std::filesystem::path& repo, std::string_view name);
// Saves the tracked changes as a stash entry ("WIP" when the message is blank); returns its short id.
Result<std::string> save_stash(const std::filesystem::path& repo, std::string_view message);
// Applies stash entry `index` (0 is the newest) to the work tree; the entry stays.
Result<void> apply_stash(const std::filesystem::path& repo, size_t index);

} // namespace gc
