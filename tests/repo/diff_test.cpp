/*
 * Tests the unified-diff parser and the libgit2 diff printer: how file names map to syntax keys,
 * how diff text splits into file header, hunk header and content lines, and which old and new line
 * numbers each line gets. Small hand-written diffs pin down edge cases such as zero starts,
 * malformed hunk headers and content lines that look like headers. Two larger tests judge
 * print_file_diffs over whole histories, one generated and one this project's own. Both compare
 * against git diff --numstat, and the generated one is also checked against the new files'
 * contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "repo/diff.h"
#include "repo/diff_collect.h"
#include "support/fixture.h"

using namespace gc;

namespace {

// Every parse uses path f.txt and syntax txt; only the first parse test checks them.
FileDiff parse(std::string_view text) { return parse_file_diff("f.txt", "txt", text); }

std::vector<DiffLineKind> kinds(const FileDiff& d) {
    std::vector<DiffLineKind> out;
    for (const auto& l : d.lines)
        out.push_back(l.kind);
    return out;
}

// One-letter aliases keep the expected sequences of kinds short.
constexpr auto C = DiffLineKind::Context;
constexpr auto A = DiffLineKind::Added;
constexpr auto R = DiffLineKind::Removed;
constexpr auto H = DiffLineKind::HunkHeader;
constexpr auto F = DiffLineKind::FileHeader;

} // namespace

// The tree of a revision of an open repository.
static GitPtr<git_tree> tree_at(git_repository* repo, const std::string& rev) {
    git_object* obj = nullptr;
    // Peeling with ^{tree} turns a commit revision into its tree; on failure the check fails and
    // obj stays null.
    EXPECT_EQ(git_revparse_single(&obj, repo, (rev + "^{tree}").c_str()), 0);
    // revparse returns a generic object, which is cast to a tree because the peel asked for one;
    // GitPtr takes ownership of it.
    return GitPtr<git_tree>(reinterpret_cast<git_tree*>(obj));
}

// The diff between the trees of two revisions, with git's three lines of context.
static GitPtr<git_diff> tree_diff(git_repository* repo, const std::string& from, const std::string& to) {
    auto old_tree = tree_at(repo, from), new_tree = tree_at(repo, to);
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Three lines of context, git diff's default. Numstat counts do not depend on it, but the line
    // numbers checked later come from these hunks.
    opts.context_lines = 3;
    git_diff* raw = nullptr;
    EXPECT_EQ(git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), &opts), 0);
    return GitPtr<git_diff>(raw);
}

TEST(SyntaxFor, Keys) {
    struct Case {
        const char* path;
        const char* key;
    };
    // The key is the file name's text after its last dot, lowercased: "RS" gives "rs" and
    // "archive.tar.GZ" gives "gz". A name with no dot, or only a leading one, is kept whole with
    // its case, and a dot in a directory name does not count. A trailing dot, a trailing slash or
    // an empty path gives an empty key.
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
    // The header's zero old start is reported as 1.
    EXPECT_EQ(d.hunks[0].old_start, 1u);
    EXPECT_EQ(d.hunks[0].new_start, 1u);
    // Five header lines come first, so the hunk header sits at index 5, and end is one past the
    // twentieth added line: 26.
    EXPECT_EQ(d.hunks[0].start, 5u);
    EXPECT_EQ(d.hunks[0].end, 26u);
    ASSERT_EQ(d.lines.size(), 26u);
    for (int i = 0; i < 5; ++i) {
        // File header lines also carry hunk 0.
        EXPECT_EQ(d.lines[i].kind, F);
        EXPECT_EQ(d.lines[i].hunk, 0u);
    }
    for (int i = 1; i <= 20; ++i) {
        // Added line i sits at index 5 + i and is numbered i on the new side only.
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
    // The zero new start becomes 1, as the old side of a new file does.
    EXPECT_EQ(d.hunks[0].old_start, 1u);
    EXPECT_EQ(d.hunks[0].new_start, 1u);
    for (uint32_t i = 1; i <= 8; ++i) {
        // There are four header lines and the hunk header sits at 4, so removed line i sits at 4 +
        // i.
        EXPECT_EQ(d.lines[4 + i].kind, R);
        EXPECT_EQ(d.lines[4 + i].old_lineno, i);
        EXPECT_FALSE(d.lines[4 + i].new_lineno);
    }
}

TEST(ParseFileDiff, HeaderOnlyTextsRenamesAndBinary) {
    FileDiff pure = parse("diff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n");
    // A rename with no content change is only header lines and has no hunks.
    EXPECT_EQ(kinds(pure), (std::vector{F, F, F, F}));
    EXPECT_TRUE(pure.hunks.empty());

    FileDiff bin = parse("diff --git a/i.png b/i.png\nindex 1..2 100644\nBinary files a/i.png and b/i.png differ\n");
    // The "Binary files" line sets the flag and is kept as the third header line.
    EXPECT_TRUE(bin.binary);
    EXPECT_TRUE(bin.hunks.empty());
    EXPECT_EQ(bin.lines.size(), 3u);

    EXPECT_TRUE(parse("").lines.empty());
    // Lines that are neither file headers nor inside a hunk are dropped.
    FileDiff modes = parse("diff --git a/s b/s\nold mode 100644\nnew mode 100755\n");
    // The mode lines are not kept, only the diff --git line, and they do not mark the file binary.
    EXPECT_EQ(modes.lines.size(), 1u);
    EXPECT_FALSE(modes.binary);
}

TEST(ParseFileDiff, HunkHeaderNumbersAndHeading) {
    struct Case {
        const char* header;
        uint32_t old_start, new_start;
        const char* heading;
    };
    // The starts come from the -old and +new tokens, and the heading is the trimmed text after the
    // closing @@. Missing counts are accepted. A zero, unparsable or overflowing start gives 1,
    // and of two minus tokens the later one is used. A bare "@@" gives starts of 1 and no heading.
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
        // One context line follows each header at index 1, numbered with both starts.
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
    // The carriage return ending the first line is dropped from its text.
    FileDiff d = parse("diff --git a/f b/f\r\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
                       "@@ -10,2 +10,3 @@ g\n x\n+y\n\\ No newline at end of file\n\n");
    EXPECT_EQ(d.lines[0].text, "diff --git a/f b/f");
    ASSERT_EQ(d.hunks.size(), 2u);
    EXPECT_EQ(d.hunks[0].start, 3u);
    // Hunks are contiguous: each ends where the next begins, and the last ends at the end of the
    // lines.
    EXPECT_EQ(d.hunks[0].end, d.hunks[1].start);
    EXPECT_EQ(d.hunks[1].end, d.lines.size());
    EXPECT_EQ(kinds(d), (std::vector{F, F, F, H, C, R, A, C, H, C, A, C, C}));
    for (size_t i = d.hunks[1].start; i < d.lines.size(); ++i)
        EXPECT_EQ(d.lines[i].hunk, 1u);
    // " c" is the third line on both sides of the first hunk.
    const DiffLine& c = d.lines[7];
    EXPECT_EQ(c.old_lineno, 3u);
    EXPECT_EQ(c.new_lineno, 3u);
    // The no-newline marker and the empty line are numbered context lines with their whole text.
    EXPECT_EQ(d.lines[11].text, "\\ No newline at end of file");
    // In the second hunk, x is old 10 and new 10 and +y is new 11, so the marker takes old 11 and
    // new 12.
    EXPECT_EQ(d.lines[11].old_lineno, 11u);
    EXPECT_EQ(d.lines[11].new_lineno, 12u);
    EXPECT_EQ(d.lines[12].text, "");
    // The empty line is still context, numbered new 13, past the header's count of three new
    // lines.
    EXPECT_EQ(d.lines[12].new_lineno, 13u);
}

TEST(ParseFileDiff, InsideAHunkItsCountsDecideWhatIsContent) {
    // A removed line reading "-- x" and an added one reading "++ x" are content while the hunk's counts
    // last; the header line after them ends the hunk.
    FileDiff d = parse("@@ -1,3 +1,3 @@\n--- removed dashes\n+++ added pluses\n context\n-gone\n+new\n"
                       "@@ -9 +9 @@\n-- sql comment\n++ list\n");
    EXPECT_EQ(kinds(d), (std::vector{H, R, A, C, R, A, H, R, A}));
    EXPECT_EQ(d.lines[1].text, "-- removed dashes");
    EXPECT_EQ(d.lines[2].text, "++ added pluses");
    EXPECT_EQ(d.lines[1].old_lineno, 1u);
    EXPECT_EQ(d.lines[2].new_lineno, 1u);
    EXPECT_EQ(d.lines[3].old_lineno, 2u);
    EXPECT_EQ(d.lines[4].old_lineno, 3u);
    EXPECT_EQ(d.lines[5].new_lineno, 3u);
    EXPECT_EQ(d.count(DiffLineKind::Added), 3u);
    EXPECT_EQ(d.count(DiffLineKind::Removed), 3u);
    // "@@ -9 +9 @@" counts one line a side.
    EXPECT_EQ(d.lines[7].text, "- sql comment");
    EXPECT_EQ(d.lines[7].old_lineno, 9u);
    EXPECT_EQ(d.lines[8].new_lineno, 9u);
    // The second hunk's header sits at 6, and its two content lines end it at 9.
    EXPECT_EQ(d.hunks[1].start, 6u);
    EXPECT_EQ(d.hunks[1].end, 9u);

    // A header whose counts are missing or do not parse keeps the prefix rule.
    FileDiff odd = parse("@@ -1,x +1 @@\n--- header lookalike\n-gone\n");
    // Without usable counts, a "---" line is taken as a file header rather than as a removed line.
    EXPECT_EQ(kinds(odd), (std::vector{H, F, R}));
}

// The parser's counts against `git diff --numstat`, and its new-side line numbers against the file itself,
// over a generated history whose files hold lines that read like patch headers once prefixed: Markdown
// list items, SQL comments, and a patch kept in the repository.
TEST(ParseFileDiff, CountsAndNumbersAgreeWithGitOverAHistory) {
    fixture::GitRepo repo;
    // A fixed seed makes the generated history the same on every run.
    std::mt19937 random(11);
    std::vector<std::vector<std::string>> files(3);
    auto render = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        return text;
    };
    // These lines read like "---", "+++" or hunk content once a diff prefixes them with + or -.
    auto fresh_line = [&](size_t file, int n) {
        switch (file) {
        case 0: return std::string(random() % 2 ? "- item " : "+ plus item ") + std::to_string(n);
        case 1: return std::string(random() % 2 ? "-- comment " : "++ odd ") + std::to_string(n);
        default: {
            const char* kinds[] = {"--- a/src/x.c", "+++ b/src/x.c", "-old line ", "+new line ", " context "};
            return std::string(kinds[random() % 5]) + std::to_string(n);
        }
        }
    };
    const char* names[] = {"notes.md", "query.sql", "fix.patch"};
    std::string stream;
    for (int c = 0; c < 300; ++c) {
        for (size_t f = 0; f < files.size(); ++f) {
            auto& lines = files[f];
            // Each file gets one to four edits per commit: an insert, an erase or a replacement.
            for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
                // The position may be one past the last line: an insert there appends, while erase
                // and replace do nothing.
                size_t at = lines.empty() ? 0 : random() % (lines.size() + 1);
                switch (random() % 3) {
                case 0: lines.insert(lines.begin() + static_cast<long>(at), fresh_line(f, c)); break;
                case 1:
                    if (at < lines.size())
                        lines.erase(lines.begin() + static_cast<long>(at));
                    break;
                default:
                    if (at < lines.size())
                        lines[at] = fresh_line(f, c);
                    break;
                }
            }
        }
        // In the fast-import stream, the committer time grows by one second per commit, and "data
        // 2" is the two-byte message "c\n".
        stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1600000000 + c) +
                  " +0000\ndata 2\nc\n";
        for (size_t f = 0; f < files.size(); ++f) {
            std::string text = render(files[f]);
            // Each file is written whole and inline, after its byte length, so fast-import knows
            // where the content ends.
            stream += std::string("M 644 inline ") + names[f] + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        }
    }
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);

    ensure_libgit2();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    GitPtr<git_repository> handle(raw);
    // Oldest first. The first commit only serves as the parent of the next, so 299 of the 300
    // commits are checked.
    std::istringstream ids(repo.git({"rev-list", "--reverse", "main"}));
    std::string parent, id;
    size_t checked = 0;
    while (std::getline(ids, id)) {
        if (parent.empty()) {
            parent = id;
            continue;
        }
        SCOPED_TRACE(id);
        // git's own counts for the commit.
        std::map<std::string, std::pair<uint32_t, uint32_t>> expected;
        std::istringstream numstat(repo.git({"diff", "--numstat", parent, id}));
        for (std::string line; std::getline(numstat, line);) {
            std::istringstream words(line);
            uint32_t add = 0, del = 0;
            std::string path;
            // Each numstat line reads added, deleted, path; the names hold no spaces, so >> reads
            // each path whole.
            words >> add >> del >> path;
            expected[path] = {add, del};
        }
        auto new_tree = tree_at(handle.get(), id);
        GitPtr<git_diff> diff = tree_diff(handle.get(), parent, id);
        ASSERT_TRUE(diff);
        std::map<std::string, std::pair<uint32_t, uint32_t>> ours;
        // A file left unchanged between two commits appears in neither map.
        for (const FileDiff& file : print_file_diffs(diff.get())) {
            ours[file.path] = {file.count(DiffLineKind::Added), file.count(DiffLineKind::Removed)};
            // Every line with a new-side number is that line of the new file.
            git_tree_entry* raw_entry = nullptr;
            ASSERT_EQ(git_tree_entry_bypath(&raw_entry, new_tree.get(), file.path.c_str()), 0);
            git_blob* raw_blob = nullptr;
            ASSERT_EQ(git_blob_lookup(&raw_blob, handle.get(), git_tree_entry_id(raw_entry)), 0);
            git_tree_entry_free(raw_entry);
            GitPtr<git_blob> blob(raw_blob);
            std::string content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                static_cast<size_t>(git_blob_rawsize(blob.get())));
            std::vector<std::string> lines;
            std::istringstream in(content);
            // Split with getline, so line n of the file is lines[n - 1] and the final line feed
            // adds no empty line.
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            for (const DiffLine& line : file.lines) {
                // Hunk headers carry a new-side number too, but their text is not a line of the
                // file.
                if (!line.new_lineno || line.kind == DiffLineKind::HunkHeader)
                    continue;
                ASSERT_LE(*line.new_lineno, lines.size()) << file.path;
                EXPECT_EQ(lines[*line.new_lineno - 1], line.text) << file.path << " line " << *line.new_lineno;
            }
        }
        EXPECT_EQ(ours, expected);
        ++checked;
        parent = id;
    }
    EXPECT_EQ(checked, 299u);
}

// The same judgement over a real history: this project's own, when the sources are a git work tree (a
// clone always is). Each first-parent commit's counts against `git diff --numstat`.
TEST(ParseFileDiff, CountsAgreeWithGitOverThisProjectsHistory) {
    const std::filesystem::path source = GIT_CLIENT_SOURCE_DIR;
    auto listed = fixture::run({"git", "rev-list", "--first-parent", "--max-count=300", "HEAD"}, source);
    // Sources without git history, or without git itself, skip the test instead of failing it.
    if (listed.status != 0)
        GTEST_SKIP() << "the sources have no git history";
    ensure_libgit2();
    git_repository* raw = nullptr;
    // With flags 0, libgit2 searches upward from the source directory for the repository, as git
    // rev-list did.
    ASSERT_EQ(git_repository_open_ext(&raw, source.c_str(), 0, nullptr), 0);
    GitPtr<git_repository> handle(raw);
    std::istringstream ids(listed.out);
    size_t checked = 0, files = 0;
    for (std::string id; std::getline(ids, id);) {
        // Reaches the first parent through ^1; --verify -q fails quietly on the root commit.
        auto parent = fixture::run({"git", "rev-parse", "--verify", "-q", id + "^1"}, source);
        if (parent.status != 0)
            continue; // the root commit
        std::string parent_id = fixture::chomp(parent.out);
        SCOPED_TRACE(id);
        std::map<std::string, std::pair<uint32_t, uint32_t>> expected;
        std::string numstat =
            fixture::run({"git", "diff", "--numstat", "-z", "--no-renames", parent_id, id}, source).out;
        for (size_t at = 0; at < numstat.size();) {
            size_t end = numstat.find('\0', at);
            std::string entry = numstat.substr(at, end - at);
            at = end == std::string::npos ? numstat.size() : end + 1;
            // Each entry reads added TAB deleted TAB path.
            size_t tab1 = entry.find('\t'), tab2 = entry.find('\t', tab1 + 1);
            std::string add = entry.substr(0, tab1), del = entry.substr(tab1 + 1, tab2 - tab1 - 1);
            // Binary files have no line counts in either.
            expected[entry.substr(tab2 + 1)] = add == "-" ? std::pair<uint32_t, uint32_t>{0, 0}
                                                         : std::pair<uint32_t, uint32_t>{std::stoul(add), std::stoul(del)};
        }
        GitPtr<git_diff> diff = tree_diff(handle.get(), parent_id, id);
        ASSERT_TRUE(diff);
        std::map<std::string, std::pair<uint32_t, uint32_t>> ours;
        for (const FileDiff& file : print_file_diffs(diff.get()))
            ours[file.path] = {file.count(DiffLineKind::Added), file.count(DiffLineKind::Removed)};
        EXPECT_EQ(ours, expected);
        ++checked;
        files += expected.size();
    }
    // At least 50 first-parent commits must have been compared, with more changed files in all
    // than commits.
    EXPECT_GE(checked, 50u);
    EXPECT_GT(files, checked);
}
