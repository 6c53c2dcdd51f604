#pragma once

#include <vector>

#include "git/git_util.h"
#include "repo/snapshot.h"

namespace gc {

// Prints `diff` as a patch and parses each file's text. A rename's diff carries its previous path. `options`
// are those `diff` was made with; each hunk's identity records them.
std::vector<FileDiff> print_file_diffs(git_diff* diff, const DiffOptions& options = {});

// The same for some of the deltas of `diff`, given by index; the text is the one the whole print gives.
std::vector<FileDiff> print_file_diffs(git_diff* diff, const std::vector<size_t>& deltas,
                                       const DiffOptions& options = {});

// One patch, printed and parsed as above; nothing when it prints no text.
std::optional<FileDiff> print_patch(git_patch* patch, const DiffOptions& options = {});

// Stores each diff's line counts in the first matching entry of `snapshot` and inserts the diffs
// into `map` under (path, staged).
void store_file_diffs(std::vector<FileDiff> diffs, bool staged, RepoSnapshot& snapshot, DiffMap& map);

// Both steps at once: the collector of one libgit2 diff.
void collect_file_diffs(git_diff* diff, bool staged, RepoSnapshot& snapshot, DiffMap& map);

} // namespace gc
