// A file's diff made with the user's options (context lines, whitespace hidden), judged by `git diff -U<n>
// [-w]` of the same repository parsed the same way, and what the hunk operations make of its hunks.

#include <gtest/gtest.h>

#include "repo/file_diff.h"
#include "repo/ops/worktree_ops.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;

namespace {

std::string lines_with(int count, const std::vector<std::pair<int, std::string>>& changes) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        std::string line = "line " + std::to_string(i);
        for (const auto& [at, text] : changes)
            if (at == i)
                line = text;
        out += line + "\n";
    }
    return out;
}

// Twenty lines; in the work tree line 3 gains indentation, line 8 changes, line 12 gains a trailing blank,
// line 17 changes; in the index only line 5 changes (with a whitespace-only change at line 6).
void setup(const GitRepo& r) {
    r.write("f.txt", lines_with(20, {}));
    r.commit_all("base");
    r.write("f.txt", lines_with(20, {{5, "line five"}, {6, "line  6"}}));
    r.git({"add", "f.txt"});
    r.write("f.txt", lines_with(20, {{3, "   line 3"}, {5, "line five"}, {6, "line  6"}, {8, "line eight"},
                                     {12, "line 12 "}, {17, "line seventeen"}}));
    r.write("new.txt", "a\n  b\nc\n");
}

// The lines of a diff from its first hunk on: what both sides must agree on.
std::vector<DiffLine> hunk_lines(const FileDiff& d) {
    if (d.hunks.empty())
        return {};
    return {d.lines.begin() + static_cast<std::ptrdiff_t>(d.hunks.front().start), d.lines.end()};
}

} // namespace

TEST(DiffOptions, MatchesGitDiffWithContextAndWhitespace) {
    GitRepo repo;
    setup(repo);
    struct Case {
        const char* path;
        DiffSide side;
        DiffOptions options;
        std::vector<std::string> git_args;
        size_t hunks;
    };
    const Case cases[] = {
        {"f.txt", DiffSide::WorkTree, {}, {"diff"}, 1},
        {"f.txt", DiffSide::WorkTree, {3, Whitespace::Ignore}, {"diff", "-w"}, 2},
        {"f.txt", DiffSide::WorkTree, {0, Whitespace::Show}, {"diff", "-U0"}, 4},
        {"f.txt", DiffSide::WorkTree, {1, Whitespace::Ignore}, {"diff", "-U1", "-w"}, 2},
        {"f.txt", DiffSide::WorkTree, {6, Whitespace::Show}, {"diff", "-U6"}, 1},
        {"f.txt", DiffSide::Index, {}, {"diff", "--cached"}, 1},
        {"f.txt", DiffSide::Index, {0, Whitespace::Ignore}, {"diff", "--cached", "-U0", "-w"}, 1},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.git_args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        auto ours = diff_file(repo.path(), c.path, c.side, c.options);
        ASSERT_TRUE(ours) << ours.error().chain();
        ASSERT_TRUE(ours->has_value());
        std::vector<std::string> args = c.git_args;
        args.insert(args.end(), {"--", c.path});
        FileDiff git = parse_file_diff(c.path, "txt", repo.git(args));
        EXPECT_EQ((*ours)->hunks.size(), c.hunks);
        ASSERT_EQ((*ours)->hunks.size(), git.hunks.size());
        EXPECT_EQ(hunk_lines(**ours), hunk_lines(git));
        for (const auto& h : (*ours)->hunks)
            EXPECT_EQ(h.identity.options, c.options);
    }

    // A file whose changes are all whitespace has no hunks with whitespace hidden; one with none has no diff.
    repo.write("ws.txt", "x\n");
    repo.commit_all("ws");
    repo.write("ws.txt", "x \n");
    auto hidden = diff_file(repo.path(), "ws.txt", DiffSide::WorkTree, {3, Whitespace::Ignore});
    ASSERT_TRUE(hidden) << hidden.error().chain();
    EXPECT_EQ(repo.git({"diff", "-w", "--", "ws.txt"}).find("@@"), std::string::npos);
    EXPECT_TRUE(!hidden->has_value() || (*hidden)->hunks.empty());
    auto none = diff_file(repo.path(), "unchanged.txt", DiffSide::WorkTree, {});
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_FALSE(none->has_value());
}

TEST(DiffOptions, HunksOfAWhitespaceHidingDiffDoNotApplyAndOtherContextsDo) {
    GitRepo repo;
    setup(repo);
    const std::string index_before = repo.git({"ls-files", "-s"});
    const std::string work_before = repo.read("f.txt");
    auto hidden = diff_file(repo.path(), "f.txt", DiffSide::WorkTree, {3, Whitespace::Ignore});
    ASSERT_TRUE(hidden && hidden->has_value());
    const HunkIdentity h = (*hidden)->hunks.at(0).identity;
    auto staged_hidden = diff_file(repo.path(), "f.txt", DiffSide::Index, {3, Whitespace::Ignore});
    ASSERT_TRUE(staged_hidden && staged_hidden->has_value());
    const HunkIdentity s = (*staged_hidden)->hunks.at(0).identity;
    auto untracked = diff_file(repo.path(), "new.txt", DiffSide::WorkTree, {3, Whitespace::Ignore});
    ASSERT_TRUE(untracked && untracked->has_value());
    const HunkIdentity u = (*untracked)->hunks.at(0).identity;
    const std::string why = "hunks of a diff that hides whitespace do not apply";
    struct Refused {
        const char* name;
        Result<void> result;
        std::string message;
    };
    const Refused refused[] = {
        {"stage hunk", stage_hunk(repo.path(), "f.txt", h), "stage hunk @@ -5,7 +5,7 @@ of f.txt: " + why},
        {"unstage hunk", unstage_hunk(repo.path(), "f.txt", s), "unstage hunk @@ -2,7 +2,7 @@ of f.txt: " + why},
        {"discard hunk", discard_hunk(repo.path(), "f.txt", h), "discard hunk @@ -5,7 +5,7 @@ of f.txt: " + why},
        {"stage lines", stage_lines(repo.path(), "f.txt", h, {3}),
         "stage lines of hunk @@ -5,7 +5,7 @@ of f.txt: " + why},
        {"discard lines", discard_lines(repo.path(), "f.txt", h, {3}),
         "discard lines of hunk @@ -5,7 +5,7 @@ of f.txt: " + why},
        {"untracked file", stage_hunk(repo.path(), "new.txt", u), "stage hunk @@ -0,0 +1,3 @@ of new.txt: " + why},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().chain(), r.message);
    }
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
    EXPECT_EQ(repo.read("f.txt"), work_before);

    // With one line of context the change at line 3 is a hunk of its own: staging it stages only it.
    auto narrow = diff_file(repo.path(), "f.txt", DiffSide::WorkTree, {1, Whitespace::Show});
    ASSERT_TRUE(narrow && narrow->has_value());
    ASSERT_EQ((*narrow)->hunks.size(), 4u);
    ASSERT_TRUE(stage_hunk(repo.path(), "f.txt", (*narrow)->hunks[0].identity));
    EXPECT_EQ(repo.git({"cat-file", "-p", ":f.txt"}),
              lines_with(20, {{3, "   line 3"}, {5, "line five"}, {6, "line  6"}}));
    // And a line of a hunk of a wider diff.
    auto wide = diff_file(repo.path(), "f.txt", DiffSide::WorkTree, {6, Whitespace::Show});
    ASSERT_TRUE(wide && wide->has_value());
    ASSERT_EQ((*wide)->hunks.size(), 1u);
    const DiffHunk& all = (*wide)->hunks[0];
    size_t eight = 0;
    for (size_t i = all.start + 1; i < all.end; ++i)
        if ((*wide)->lines[i].kind == DiffLineKind::Added && (*wide)->lines[i].text == "line eight")
            eight = i - all.start - 1;
    ASSERT_NE(eight, 0u);
    ASSERT_TRUE(stage_lines(repo.path(), "f.txt", all.identity, {eight}));
    EXPECT_EQ(repo.git({"cat-file", "-p", ":f.txt"}),
              lines_with(20, {{3, "   line 3"}, {5, "line five"}, {6, "line  6"}, {8, "line 8\nline eight"}}));
}
