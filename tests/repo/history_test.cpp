/*
 * Checks the lane layout of the history graph against hand-worked cases: each case builds commit
 * rows from ids and parent lists, runs layout_history on them and compares the lane of each row,
 * the edges and the graph width. It also checks that the layout writes each row's lane back into
 * the rows it was given.
 */
#include <gtest/gtest.h>

#include "repo/snapshot.h"

using namespace gc;

namespace {

// Only id and parents are set, so these rows carry no labels and therefore no Head.
std::vector<CommitRow> rows(std::initializer_list<std::pair<const char*, std::vector<std::string>>> spec) {
    std::vector<CommitRow> out;
    for (const auto& [id, parents] : spec) {
        CommitRow r;
        r.id = id;
        r.parents = parents;
        out.push_back(r);
    }
    return out;
}

// Rows with the checked-out commit (the Head label) at `head`.
std::vector<CommitRow> with_head(std::vector<CommitRow> commits, size_t head) {
    // `head` must index an existing row.
    commits[head].labels.push_back(RefLabel{"main", RefLabelKind::Head});
    return commits;
}

} // namespace

TEST(LayoutHistory, Cases) {
    struct Case {
        const char* name;
        std::vector<CommitRow> commits;
        std::vector<size_t> lanes;
        std::vector<GraphEdge> edges;
        size_t width;
    };
    // In the second case the rows run M, B, A, C. M sits at row 0, lane 0 and A at row 2, lane 0,
    // giving the edge {0, 0, 2, 0}. C's parent X is not among the rows, so C has no edge.
    std::vector<Case> cases = {
        {"empty", {}, {}, {}, 1},
        {"a merge opens a lane that its second parent's line later closes; a parent outside the window gets no edge",
         rows({{"M", {"A", "B"}}, {"B", {"C"}}, {"A", {"C"}}, {"C", {"X"}}}),
         {0, 1, 0, 1},
         {{0, 0, 2, 0}, {0, 0, 1, 1}, {1, 1, 3, 1}, {2, 0, 3, 1}},
         2},
        {"a merge whose second parent is already awaited draws its edge into that lane",
         rows({{"T", {"Q"}}, {"M", {"P", "Q"}}, {"P", {"Q"}}, {"Q", {}}}),
         {0, 1, 1, 0},
         {{0, 0, 3, 0}, {1, 1, 2, 1}, {1, 1, 3, 0}, {2, 1, 3, 0}},
         2},
        {"the checked-out branch keeps lane 0 even below a newer commit of another branch",
         with_head(rows({{"T", {"Q"}}, {"H", {"P"}}, {"P", {"Q"}}, {"Q", {}}}), 1),
         {1, 0, 0, 0},
         {{0, 1, 3, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}},
         2},
        {"a merged topic takes lane 1 and comes back to lane 0 at the fork",
         with_head(rows({{"M", {"A", "B"}}, {"B", {"C"}}, {"A", {"C"}}, {"C", {}}}), 0),
         {0, 1, 0, 0},
         {{0, 0, 2, 0}, {0, 0, 1, 1}, {1, 1, 3, 0}, {2, 0, 3, 0}},
         2},
        {"freed lanes are reused lowest first",
         rows({{"A", {"B"}}, {"C", {"D"}}, {"B", {}}, {"D", {}}, {"E", {}}}),
         {0, 1, 0, 1, 0},
         {{0, 0, 2, 0}, {1, 1, 3, 1}},
         2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryGraph g = layout_history(c.commits);
        EXPECT_EQ(g.row_lanes, c.lanes);
        EXPECT_EQ(g.edges, c.edges);
        EXPECT_EQ(g.width, c.width);
        // The lane stored in each row must equal the lane layout_history reported for that row.
        for (size_t i = 0; i < c.commits.size(); ++i)
            EXPECT_EQ(c.commits[i].lane, c.lanes[i]);
    }
}
