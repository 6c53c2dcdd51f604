#pragma once

// How a snapshot load (load.cpp) is tuned and what it reports of its own cost. Free of libgit2, so the
// application layer can ask for a load without seeing it.

#include <cstddef>
#include <cstdint>
#include <filesystem>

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

// load_snapshot with explicit tuning of how the change scan is split (tests and benchmarks).
LoadResult load_snapshot(const std::filesystem::path& path, const LoadTuning& tuning);

} // namespace gc
