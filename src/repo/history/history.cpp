#include "repo/snapshot.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace gc {

HistoryGraph layout_history(std::vector<CommitRow>& commits) {
    std::unordered_map<std::string_view, size_t> row_of;
    row_of.reserve(commits.size());
    for (size_t i = 0; i < commits.size(); ++i)
        row_of.emplace(commits[i].id, i);

    // The checked-out branch keeps lane 0: its commits (HEAD and its first parents) are drawn there, and
    // every other line of history takes the lanes to its right.
    std::unordered_set<std::string_view> head_line;
    for (size_t i = 0; i < commits.size() && head_line.empty(); ++i) {
        bool is_head = std::any_of(commits[i].labels.begin(), commits[i].labels.end(),
                                   [](const RefLabel& l) { return l.kind == RefLabelKind::Head; });
        for (size_t at = i; is_head;) {
            head_line.insert(commits[at].id);
            if (commits[at].parents.empty())
                break;
            auto next = row_of.find(commits[at].parents[0]);
            if (next == row_of.end() || head_line.contains(next->first))
                break;
            at = next->second;
        }
    }
    const size_t first_other = head_line.empty() ? 0 : 1;

    // Each lane is free (nullopt) or waits for the commit with that id; lane 0 waits for the head line's
    // next commit, when there is a head line.
    std::vector<std::optional<std::string_view>> lanes;
    if (!head_line.empty())
        for (const auto& row : commits)
            if (head_line.contains(row.id)) {
                lanes.emplace_back(row_of.find(row.id)->first);
                break;
            }
    auto first_holding = [&](std::string_view id) -> std::optional<size_t> {
        for (size_t l = first_other; l < lanes.size(); ++l)
            if (lanes[l] && *lanes[l] == id)
                return l;
        return std::nullopt;
    };
    auto first_free = [&]() -> size_t {
        for (size_t l = first_other; l < lanes.size(); ++l)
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
        bool on_head_line = head_line.contains(row.id);
        size_t lane;
        if (on_head_line) {
            lane = 0;
        } else {
            lane = first_holding(row.id).value_or(lanes.size());
            if (lane == lanes.size())
                lane = first_free();
        }
        graph.row_lanes[i] = lane;
        row.lane = lane;
        lanes[lane].reset();

        for (size_t k = 0; k < row.parents.size(); ++k) {
            auto found = row_of.find(row.parents[k]);
            if (found == row_of.end())
                continue;
            std::string_view parent = found->first;
            size_t target;
            if (head_line.contains(parent)) {
                // Lines that join the checked-out branch go to lane 0; only its own line waits there.
                target = 0;
                if (on_head_line && k == 0)
                    lanes[0] = parent;
            } else if (auto held = first_holding(parent)) {
                target = *held;
            } else if (k == 0 && !on_head_line) {
                lanes[lane] = parent;
                target = lane;
            } else {
                target = first_free();
                lanes[target] = parent;
            }
            graph.edges.push_back(GraphEdge{i, lane, found->second, target});
        }
        width = std::max(width, lanes.size());
    }
    graph.width = std::max<size_t>(width, 1);
    return graph;
}

} // namespace gc
