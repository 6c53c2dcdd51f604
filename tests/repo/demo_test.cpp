#include <gtest/gtest.h>

#include "repo/demo.h"

using namespace gc;

TEST(Demo, ChangeListsAndDiffs) {
    LoadedSnapshot demo = demo_snapshot();
    const RepoSnapshot& s = demo.snapshot;
    EXPECT_EQ(s.name, "renderer");
    EXPECT_EQ(s.head_label, "main");
    EXPECT_EQ(s.workdir, "/var/workspace/renderer");
    ASSERT_EQ(s.staged.size(), 3u);
    ASSERT_EQ(s.unstaged.size(), 3u);
    ASSERT_EQ(s.untracked.size(), 2u);
    EXPECT_EQ(demo.diffs.size(), 8u);

    struct Expect {
        const ChangeEntry& entry;
        bool staged;
        uint32_t added, removed, context;
        std::vector<std::string> headers;
    };
    const Expect expects[] = {
        {s.staged[0], true, 8, 2, 13, {"@@ -12,9 +12,11 @@ class Scene {", "@@ -48,6 +50,12 @@ class Scene {"}},
        {s.staged[1], true, 20, 0, 0, {"@@ -0,0 +1,20 @@"}},
        {s.staged[2], true, 2, 2, 4, {"@@ -1,6 +1,6 @@"}},
        {s.unstaged[0], false, 5, 3, 7, {"@@ -30,10 +30,11 @@ class App {"}},
        {s.unstaged[1], false, 2, 1, 3, {"@@ -8,7 +8,8 @@ \"name\": \"renderer\","}},
        {s.unstaged[2], false, 0, 6, 0, {"@@ -1,8 +0,0 @@"}},
        {s.untracked[0], false, 11, 0, 0, {"@@ -0,0 +1,12 @@"}},
        {s.untracked[1], false, 9, 0, 0, {"@@ -0,0 +1,10 @@"}},
    };
    for (const auto& e : expects) {
        SCOPED_TRACE(e.entry.path);
        const FileDiff& d = demo.diffs.at({e.entry.path, e.staged});
        EXPECT_EQ(d.syntax, syntax_for(e.entry.path));
        EXPECT_EQ(d.count(DiffLineKind::Added), e.added);
        EXPECT_EQ(d.count(DiffLineKind::Removed), e.removed);
        EXPECT_EQ(d.count(DiffLineKind::Context), e.context);
        std::vector<std::string> headers;
        for (const auto& h : d.hunks)
            headers.push_back(d.lines[h.start].text);
        EXPECT_EQ(headers, e.headers);
        EXPECT_NE(d.lines.back().kind, DiffLineKind::FileHeader);
    }
    // Entry counts are fixed values, not the diff's lines.
    EXPECT_EQ(s.unstaged[2].kind, ChangeKind::Deleted);
    EXPECT_EQ(s.unstaged[2].deletions, 41u);
    EXPECT_EQ(s.untracked[0].path, "docs/rendering.md");
    EXPECT_EQ(s.untracked[0].additions, 92u);

    const ChangeEntry& renamed = s.staged[2];
    EXPECT_EQ(renamed.kind, ChangeKind::Renamed);
    const FileDiff& device = demo.diffs.at({renamed.path, true});
    EXPECT_EQ(device.old_path, "src/gpu/adapter.cpp");
    EXPECT_EQ(device.lines[1].text, "similarity index 92%");
    EXPECT_EQ(device.lines[2].text, "rename from src/gpu/adapter.cpp");
}

TEST(Demo, HistoryGraphAndReferences) {
    LoadedSnapshot demo = demo_snapshot();
    const RepoSnapshot& s = demo.snapshot;
    ASSERT_EQ(s.commits.size(), 8u);
    std::vector<size_t> lanes;
    for (const auto& c : s.commits)
        lanes.push_back(c.lane);
    EXPECT_EQ(lanes, (std::vector<size_t>{0, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(s.graph_width, 2u);

    std::vector<CommitRow> rows = s.commits;
    HistoryGraph g = layout_history(rows);
    // Commit 3's edge to commit 4 leads back into lane 0.
    EXPECT_NE(std::find(g.edges.begin(), g.edges.end(), GraphEdge{3, 1, 4, 0}), g.edges.end());

    EXPECT_EQ(s.commits[0].summary, "Merge branch 'feature/pipeline'");
    EXPECT_EQ(s.commits[0].body.size(), 136u);
    EXPECT_EQ(s.commits[1].body.size(), 76u);
    EXPECT_EQ(s.commits[0].files.size(), 1u);
    EXPECT_EQ(s.commits[4].summary, s.tags[0].message);
    EXPECT_EQ(s.commits[7].relative_time, "1 week ago");

    ASSERT_EQ(s.branches.size(), 5u);
    EXPECT_TRUE(s.branches[0].is_head);
    EXPECT_EQ(s.branches[1].upstream, "origin/feature/pipeline");
    EXPECT_EQ(s.branches[1].ahead, 4u);
    EXPECT_EQ(s.branches[1].behind, 1u);
    EXPECT_EQ(s.stashes[1].message, "WIP on feature/pipeline: bind group cache");
    EXPECT_EQ(s.stashes[1].branch, "feature/pipeline");
    EXPECT_EQ(s.remotes.size(), 2u);
    EXPECT_EQ(s.user_name, demo::user_name);

    // A new call builds the same data afresh.
    EXPECT_EQ(demo_snapshot().snapshot, s);
}
