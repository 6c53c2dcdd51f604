/*
 * Gives each commit row a lane (column) and lists the edges from each row to its parents' rows,
 * for drawing the history. Rows are taken in the given order; a lane is either free or reserved
 * for the commit it waits for.
 */
#include "repo/snapshot.h"

#include <algorithm>

namespace gc {

HistoryGraph layout_history(std::vector<CommitRow>& commits) {
    std::unordered_map<std::string_view, size_t> row_of;
    row_of.reserve(commits.size());
    for (size_t i = 0; i < commits.size(); ++i)
        row_of.emplace(commits[i].id, i);

    // Each lane is free (nullopt) or waits for the commit with that id.
    std::vector<std::optional<std::string_view>> lanes;
    auto first_holding = [&](std::string_view id) -> std::optional<size_t> {
        for (size_t l = 0; l < lanes.size(); ++l)
            if (lanes[l] && *lanes[l] == id)
                return l;
        return std::nullopt;
    };
    auto first_free = [&]() -> size_t {
        for (size_t l = 0; l < lanes.size(); ++l)
            if (!lanes[l])
                return l;
        lanes.emplace_back();
        return lanes.size() - 1;
    };

    HistoryGraph graph;
    graph.row_lanes.assign(commits.size(), 0);
    size_t width = 0;
    for (size_t i = 0; i < commits.size(); ++i) {
        CommitRow& row = commits[i];
        // A row takes the lane already waiting for it, else the first free one, appending a lane
        // when none is free.
        size_t lane = first_holding(row.id).value_or(lanes.size());
        if (lane == lanes.size())
            lane = first_free();
        graph.row_lanes[i] = lane;
        row.lane = lane;
        // The lane is freed at once, so the row's first parent can keep it when no other lane
        // waits for that parent.
        lanes[lane].reset();

        for (size_t k = 0; k < row.parents.size(); ++k) {
            auto found = row_of.find(row.parents[k]);
            // Parents outside the list get no edge and reserve no lane.
            if (found == row_of.end())
                continue;
            std::string_view parent = found->first;
            size_t target;
            // A parent that another lane already waits for is joined there rather than reserved a
            // second time.
            if (auto held = first_holding(parent)) {
                target = *held;
            } else if (k == 0) {
                lanes[lane] = parent;
                target = lane;
            } else {
                // Later parents each open a lane of their own.
                target = first_free();
                lanes[target] = parent;
            }
            graph.edges.push_back(GraphEdge{i, lane, found->second, target});
        }
        width = std::max(width, lanes.size());
    }
    // At least one lane wide, even with no commits.
    graph.width = std::max<size_t>(width, 1);
    return graph;
}

} // namespace gc
