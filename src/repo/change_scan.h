#pragma once

// The change half of a snapshot load: both diffs, the three change lists and the diff map. Two threads
// share the work, each on its own repository handle: one diffs the work tree, the other diffs HEAD against
// the index and reads the history, and both print files; the results are those of one thread.

#include <functional>
#include <string>
#include <vector>

#include "git/git_util.h"
#include "repo/load_tuning.h"
#include "repo/snapshot.h"

namespace gc {

struct ScanOutcome {
    bool stale_stat = false;               // the scan hashed files that had not changed
    std::vector<std::string> tracked_dirs; // with `watch_dirs`: the folders that hold tracked files
};

// Fills the change lists of `s` and `diffs`. `beside` gets a repository handle of its own and runs on the
// second thread while the scan starts (or on the calling thread when there is no second one).
ScanOutcome scan_changes(git_repository* repo, const LoadTuning& tuning,
                         const std::function<void(git_repository*)>& beside, RepoSnapshot& s, DiffMap& diffs);

} // namespace gc
