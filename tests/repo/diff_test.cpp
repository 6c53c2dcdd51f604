#include <gtest/gtest.h>

#include "repo/diff.h"

using namespace gc;

namespace {

FileDiff parse(std::string_view text) { return parse_file_diff("f.txt", "txt", text); }

std::vector<DiffLineKind> kinds(const FileDiff& d) {
    std::vector<DiffLineKind> out;
    for (const auto& l : d.lines)
        out.push_back(l.kind);
    return out;
}

constexpr auto C = DiffLineKind::Context;
constexpr auto A = DiffLineKind::Added;
constexpr auto R = DiffLineKind::Removed;
constexpr auto H = DiffLineKind::HunkHeader;
constexpr auto F = DiffLineKind::FileHeader;

} // namespace

TEST(SyntaxFor, Keys) {
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"src/main.RS", "rs"},     {"Makefile", "Makefile"}, {".gitignore", ".gitignore"},
        {"a.b/README", "README"},  {"x/.env.local", "local"}, {"notes.", ""},
        {"archive.tar.GZ", "gz"},  {"dir/", ""},              {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(syntax_for(c.path), c.key);
    }
}

TEST(ParseFileDiff, NewFileNumbersAddedLinesFromOne) {
    std::string text = "diff --git a/f.txt b/f.txt\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n"
                       "+++ b/f.txt\n@@ -0,0 +1,20 @@\n";
    for (int i = 1; i <= 20; ++i)
        text += "+line " + std::to_string(i) + "\n";
    FileDiff d = parse(text);
    EXPECT_EQ(d.path, "f.txt");
    EXPECT_EQ(d.syntax, "txt");
    EXPECT_FALSE(d.old_path);
    ASSERT_EQ(d.hunks.size(), 1u);
    EXPECT_EQ(d.hunks[0].old_start, 1u);
    EXPECT_EQ(d.hunks[0].new_start, 1u);
    EXPECT_EQ(d.hunks[0].start, 5u);
    EXPECT_EQ(d.hunks[0].end, 26u);
    ASSERT_EQ(d.lines.size(), 26u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d.lines[i].kind, F);
        EXPECT_EQ(d.lines[i].hunk, 0u);
    }
    for (int i = 1; i <= 20; ++i) {
        const DiffLine& l = d.lines[5 + i];
        EXPECT_EQ(l.kind, A);
        EXPECT_EQ(l.text, "line " + std::to_string(i));
        EXPECT_EQ(l.new_lineno, static_cast<uint32_t>(i));
        EXPECT_FALSE(l.old_lineno);
    }
    EXPECT_EQ(d.count(A), 20u);
}

TEST(ParseFileDiff, DeletedFileNumbersRemovedLines) {
    std::string text = "diff --git a/f b/f\ndeleted file mode 100644\n--- a/f\n+++ /dev/null\n@@ -1,8 +0,0 @@\n";
    for (int i = 1; i <= 8; ++i)
        text += "-x\n";
    FileDiff d = parse(text);
    ASSERT_EQ(d.hunks.size(), 1u);
    EXPECT_EQ(d.hunks[0].old_start, 1u);
    EXPECT_EQ(d.hunks[0].new_start, 1u);
    for (uint32_t i = 1; i <= 8; ++i) {
        EXPECT_EQ(d.lines[4 + i].kind, R);
        EXPECT_EQ(d.lines[4 + i].old_lineno, i);
        EXPECT_FALSE(d.lines[4 + i].new_lineno);
    }
}

TEST(ParseFileDiff, HeaderOnlyTextsRenamesAndBinary) {
    FileDiff pure = parse("diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n");
    EXPECT_EQ(kinds(pure), (std::vector{F, F, F, F}));
    EXPECT_TRUE(pure.hunks.empty());

    FileDiff bin = parse("diff --git a/i.png b/i.png\nindex 1..2 100644\nBinary files a/i.png and b/i.png differ\n");
    EXPECT_TRUE(bin.binary);
    EXPECT_TRUE(bin.hunks.empty());
    EXPECT_EQ(bin.lines.size(), 3u);

    EXPECT_TRUE(parse("").lines.empty());
    // Lines that are neither file headers nor inside a hunk are dropped.
    FileDiff modes = parse("diff --git a/s b/s\nold mode 100644\nnew mode 100755\n");
    EXPECT_EQ(modes.lines.size(), 1u);
    EXPECT_FALSE(modes.binary);
}

TEST(ParseFileDiff, HunkHeaderNumbersAndHeading) {
    struct Case {
        const char* header;
        uint32_t old_start, new_start;
        const char* heading;
    };
    const Case cases[] = {
        {"@@ -12,9 +12,11 @@ impl Scene {", 12, 12, "impl Scene {"},
        {"@@ -12,9 +14,11 @@   fn f() -> i32 { -5 + +3 }  ", 12, 14, "fn f() -> i32 { -5 + +3 }"},
        {"@@ -7 +9 @@", 7, 9, ""},
        {"@@ -0,0 +1,20 @@", 1, 1, ""},
        {"@@@ -3,1 +3,1 @@@", 1, 1, "@"},
        {"@@ -x,1 +99999999999,2 @@ h", 1, 1, "h"},
        {"@@ -4,1 -6,1 +8 @@ two minus tokens", 6, 8, "two minus tokens"},
        {"@@", 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        FileDiff d = parse(std::string(c.header) + "\n x\n");
        ASSERT_EQ(d.hunks.size(), 1u);
        EXPECT_EQ(d.hunks[0].old_start, c.old_start);
        EXPECT_EQ(d.hunks[0].new_start, c.new_start);
        EXPECT_EQ(d.hunks[0].heading, c.heading);
        EXPECT_EQ(d.lines[1].old_lineno, c.old_start);
        EXPECT_EQ(d.lines[1].new_lineno, c.new_start);
    }
}

TEST(ParseFileDiff, TwoHunksAreConsecutiveAndLinesAreCounted) {
    FileDiff d = parse("diff --git a/f b/f\r\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
                       "@@ -10,2 +10,3 @@ g\n x\n+y\n\\ No newline at end of file\n\n");
    EXPECT_EQ(d.lines[0].text, "diff --git a/f b/f");
    ASSERT_EQ(d.hunks.size(), 2u);
    EXPECT_EQ(d.hunks[0].start, 3u);
    EXPECT_EQ(d.hunks[0].end, d.hunks[1].start);
    EXPECT_EQ(d.hunks[1].end, d.lines.size());
    EXPECT_EQ(kinds(d), (std::vector{F, F, F, H, C, R, A, C, H, C, A, C, C}));
    for (size_t i = d.hunks[1].start; i < d.lines.size(); ++i)
        EXPECT_EQ(d.lines[i].hunk, 1u);
    const DiffLine& c = d.lines[7];
    EXPECT_EQ(c.old_lineno, 3u);
    EXPECT_EQ(c.new_lineno, 3u);
    // The no-newline marker and the empty line are numbered context lines with their whole text.
    EXPECT_EQ(d.lines[11].text, "\\ No newline at end of file");
    EXPECT_EQ(d.lines[11].old_lineno, 11u);
    EXPECT_EQ(d.lines[11].new_lineno, 12u);
    EXPECT_EQ(d.lines[12].text, "");
    EXPECT_EQ(d.lines[12].new_lineno, 13u);
}

TEST(ParseFileDiff, HeaderLookalikesInsideAHunkAreFileHeaders) {
    FileDiff d = parse("@@ -1,3 +1,3 @@\n--- removed dashes\n+++ added pluses\n-gone\n+new\n");
    EXPECT_EQ(kinds(d), (std::vector{H, F, F, R, A}));
    EXPECT_EQ(d.lines[1].hunk, 0u);
    EXPECT_FALSE(d.lines[1].old_lineno);
    // The counters did not advance for the header lookalikes.
    EXPECT_EQ(d.lines[3].old_lineno, 1u);
    EXPECT_EQ(d.lines[4].new_lineno, 1u);
}
