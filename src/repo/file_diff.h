#pragma once

// The diff of one file made on request with options of the user's (context lines, whitespace hidden), for
// the diff view when it shows a file other than the load made it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "repo/diff.h"

namespace gc {

using base::Result;

// Which change of a file: the work tree's against the index (untracked files included), or the index's
// against HEAD (against nothing before the first commit).
enum class DiffSide { WorkTree, Index };

// The diff of `path` (repository-relative, never a pattern) on `side`, made with `options` as `git diff
// -U<context> [-w]` makes it, each hunk's identity recording the options. Nothing when the file has no change
// on that side. A file is diffed on its own: a rename shows as its new path's addition, and a conflicted
// file as libgit2 diffs it; the load's own diff is the one to show for those. With whitespace hidden a file
// whose changes are all whitespace has no hunks, and no hunk can be staged, unstaged or discarded (the
// operations refuse with "hunks of a diff that hides whitespace do not apply").
Result<std::optional<FileDiff>> diff_file(const std::filesystem::path& repo, std::string_view path, DiffSide side,
                                          const DiffOptions& options);

} // namespace gc
