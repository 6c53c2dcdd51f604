// One snapshot load in a process of its own, for whole-process comparisons with the git CLI.
// Usage: snapshot_load PATH   (exit status 1 when nothing loads)

#include <cstdio>

#include "repo/snapshot.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: snapshot_load PATH\n");
        return 2;
    }
    auto loaded = gc::load_snapshot(argv[1]);
    if (!loaded)
        return 1;
    const auto& s = loaded->snapshot;
    // Print a summary so that nothing of the load can be optimised away.
    std::printf("%zu %zu %zu %zu %zu %zu %zu %zu\n", s.staged.size(), s.unstaged.size(), s.untracked.size(),
                s.commits.size(), s.branches.size(), s.tags.size(), s.stashes.size(), loaded->diffs.size());
    return 0;
}
