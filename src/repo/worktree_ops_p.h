#pragma once

// Helpers shared by the file and the hunk operations.

#include <string>
#include <string_view>

#include "repo/git_util.h"

namespace gc::detail {

using Repo = GitPtr<git_repository>;

Result<GitPtr<git_index>> open_index(git_repository* repo);
Result<void> write_index(git_index* index);
// HEAD peeled to a commit, or nothing when there is no commit yet (or HEAD cannot be read).
GitPtr<git_commit> head_commit(git_repository* repo);
// Refuses a path that would lead the operation outside the work tree.
Result<void> check_path(git_repository* repo, std::string_view path);
// The file exists under the work tree, following symbolic links (a dangling link counts as missing).
bool exists_in_workdir(git_repository* repo, std::string_view path);
// Whether libgit2 sees the single file as untracked; a failed query counts as tracked.
bool is_untracked(git_repository* repo, const std::string& path);
// Diff options for exactly one path (never a pattern) with three lines of context.
git_diff_options one_path_options(char** pathspec);
// Adds the work-tree file at `path` to the index and writes it.
Result<void> add_path(git_repository* repo, const std::string& path);

} // namespace gc::detail
