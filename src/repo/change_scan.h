#pragma once

// The change half of a snapshot load: both diffs, the three change lists and the diff map. Two threads
// share the work, each on its own repository handle: one diffs the work tree, the other diffs HEAD against
// the index and reads the history, and both print files; the results are those of one thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "git/git_util.h"
#include "repo/snapshot.h"

namespace gc {

// What a load found out about its own cost (tests and benchmarks).
struct LoadStats {
    size_t files_hashed = 0;   // work-tree files whose content the scan had to hash
    size_t stat_refreshed = 0; // index entries whose stat data the load wrote back
    // The paths the staged diff was limited to through the index's cache of tree ids; SIZE_MAX when it
    // compared every path.
    size_t staged_paths = SIZE_MAX;
};

// The commits a load puts in the history window, unless asked for more.
inline constexpr size_t k_history_window = 400;

struct LoadTuning {
    LoadStats* stats = nullptr;
    bool watch_dirs = false;   // also list the directories a window would watch
    bool second_thread = true; // use a second thread with its own repository handle
    bool split_print = true;   // let each thread print files of the other thread's diff
    bool owner_prints = true;  // tests: leave every shareable batch to the thread that did not make the diff
    bool cache_tree = true;    // pass over directories the index's cache of tree ids shows unchanged
    size_t history_window = k_history_window; // commits in the history window
};

struct ScanOutcome {
    bool stale_stat = false;               // the scan hashed files that had not changed
    std::vector<std::string> tracked_dirs; // with `watch_dirs`: the folders that hold tracked files
};

// Fills the change lists of `s` and `diffs`. `beside` gets a repository handle of its own and runs on the
// second thread while the scan starts (or on the calling thread when there is no second one).
ScanOutcome scan_changes(git_repository* repo, const LoadTuning& tuning,
                         const std::function<void(git_repository*)>& beside, RepoSnapshot& s, DiffMap& diffs);

} // namespace gc
