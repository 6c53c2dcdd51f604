#pragma once

// The change half of a snapshot load: both diffs, the three change lists and the diff map. Two threads
// share the work, each on its own repository handle: one diffs the work tree, the other diffs HEAD against
// the index and reads the history, and both print files; the results are those of one thread.

#include <functional>
#include <string>

#include "repo/git_util.h"
#include "repo/snapshot.h"

namespace gc {

struct LoadTuning {
    bool second_thread = true; // use a second thread with its own repository handle
    bool split_print = true;   // let each thread print files of the other thread's diff
    bool owner_prints = true;  // tests: leave every shareable batch to the thread that did not make the diff
};

// Fills the change lists of `s` and `diffs`. `beside` gets a repository handle of its own and runs on the
// second thread while the scan starts (or on the calling thread when there is no second one).
void scan_changes(git_repository* repo, const LoadTuning& tuning,
                  const std::function<void(git_repository*)>& beside, RepoSnapshot& s, DiffMap& diffs);

} // namespace gc
