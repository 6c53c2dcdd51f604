#pragma once

// The history window's walk: the commits reachable from a set of tips in the order `git rev-list
// --date-order` gives (no commit before all of its children, otherwise newest committer time first, ties in
// the order the commits became ready), taken one by one so that the window costs about what its commits
// cost. Where the repository has a commit-graph file, parents, times and generation numbers come from it
// and only the commits near the window are visited; without one (or where it is damaged or stale) the
// commit objects are read, which visits every reachable commit before the first is known.

#include <optional>
#include <vector>

#include "git/git_util.h"
#include "repo/history/commit_graph.h"

namespace gc {

struct HistoryWalkStats {
    bool used_graph = false;
    size_t commits_read = 0; // commit objects parsed because the graph did not hold them
    size_t visited = 0;      // commits whose parents were looked at
};

// The repository's commit-graph, as git would use it: none in a shallow clone, with grafts, or with
// core.commitGraph off.
std::optional<CommitGraph> open_commit_graph(git_repository* repo);

// Up to `limit` ids in walk order. Tips that are not commits are ignored; a commit that cannot be read is
// left out, with its history.
std::vector<git_oid> date_order_walk(git_repository* repo, const std::vector<git_oid>& tips, size_t limit,
                                     HistoryWalkStats* stats = nullptr);

} // namespace gc
