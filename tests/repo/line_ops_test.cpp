// Staging, unstaging and discarding single lines of a hunk, judged by git: the same selection written by
// hand as the patch `git add -p` would apply after an edit, applied by `git apply` to a twin repository,
// must leave the same index entries and work-tree bytes.

#include <gtest/gtest.h>

#include <functional>

#include "repo/ops/worktree_ops.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

enum class Op { Stage, Unstage, Discard };

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "l" + std::to_string(i) + "\n";
    return out;
}

// Ten lines, of which 5 and 6 are replaced and a line is added after 7: one hunk,
//   0 " l2"  1 " l3"  2 " l4"  3 "-l5"  4 "-l6"  5 "+L5"  6 "+L6"  7 " l7"  8 "+NEW"  9 " l8"  10 " l9"  11 " l10"
const std::string k_ten = numbered(1, 10);
const std::string k_ten_changed = numbered(1, 4) + "L5\nL6\nl7\nNEW\n" + numbered(8, 10);

void ten_lines(const GitRepo& r) {
    r.write("f.txt", k_ten);
    r.commit_all("base");
    r.write("f.txt", k_ten_changed);
}

void ten_lines_staged(const GitRepo& r) {
    ten_lines(r);
    r.git({"add", "f.txt"});
}

// "a\nb\nc" without a final line feed, changed to "a\nB\nC", also without:
//   0 " a"  1 "-b"  2 "-c"  3 "\ No newline"  4 "+B"  5 "+C"  6 "\ No newline"
void no_final_newline(const GitRepo& r) {
    r.write("f.txt", "a\nb\nc");
    r.commit_all("base");
    r.write("f.txt", "a\nB\nC");
}

// CRLF bytes stored as they are:  0 " a"  1 "-b"  2 "+B"  3 " c"  4 "+d"
void crlf_bytes(const GitRepo& r) {
    r.write("f.txt", "a\r\nb\r\nc\r\n");
    r.commit_all("base");
    r.write("f.txt", "a\r\nB\r\nc\r\nd\r\n");
}

// CRLF in the work tree, LF in the index, through the eol attribute; same lines as above.
void crlf_attribute(const GitRepo& r) {
    r.write(".gitattributes", "f.txt text eol=crlf\n");
    r.write("f.txt", "a\r\nb\r\nc\r\n");
    r.commit_all("base");
    r.write("f.txt", "a\r\nB\r\nc\r\nd\r\n");
}

// An untracked file of three lines:  0 "+x"  1 "+y"  2 "+z"
void added_file(const GitRepo& r) {
    r.write("base.txt", "base\n");
    r.commit_all("base");
    r.write("f.txt", "x\ny\nz\n");
}

void added_file_staged(const GitRepo& r) {
    added_file(r);
    r.git({"add", "f.txt"});
}

// An executable file deleted from the work tree:  0 "-p"  1 "-q"  2 "-r"
void deleted_file(const GitRepo& r) {
    r.write("f.txt", "p\nq\nr\n");
    fs::permissions(r.path() / "f.txt", fs::perms::owner_exec, fs::perm_options::add);
    r.commit_all("base");
    r.remove("f.txt");
}

struct Case {
    const char* name;
    std::function<void(const GitRepo&)> setup;
    Op op;
    std::vector<size_t> lines;
    // The hand-made patch: `git apply --recount` with --cached (stage, unstage) and -R (unstage, discard).
    std::string patch;
};

const std::string k_ten_header = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -2,9 +2,10 @@\n";
const std::string k_header = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n";

std::vector<Case> cases() {
    return {
        {"middle of a hunk", ten_lines, Op::Stage, {4, 6},
         k_ten_header + " l2\n l3\n l4\n l5\n-l6\n+L6\n l7\n l8\n l9\n l10\n"},
        {"first and last changed line", ten_lines, Op::Stage, {3, 8},
         k_ten_header + " l2\n l3\n l4\n-l5\n l6\n l7\n+NEW\n l8\n l9\n l10\n"},
        {"only removed lines", ten_lines, Op::Stage, {3, 4},
         k_ten_header + " l2\n l3\n l4\n-l5\n-l6\n l7\n l8\n l9\n l10\n"},
        {"only added lines", ten_lines, Op::Stage, {5, 6, 8},
         k_ten_header + " l2\n l3\n l4\n l5\n l6\n+L5\n+L6\n l7\n+NEW\n l8\n l9\n l10\n"},
        // Lines stay where the hunk has them: the kept l6 comes before the added L5, as in the edited hunk.
        {"both sides of a replaced block", ten_lines, Op::Stage, {3, 5},
         k_ten_header + " l2\n l3\n l4\n-l5\n l6\n+L5\n l7\n l8\n l9\n l10\n"},
        {"every changed line", ten_lines, Op::Stage, {3, 4, 5, 6, 8},
         k_ten_header + " l2\n l3\n l4\n-l5\n-l6\n+L5\n+L6\n l7\n+NEW\n l8\n l9\n l10\n"},
        // Unstaging reads the staged hunk backwards: an unselected added line stays, an unselected removed
        // line stays removed.
        {"unstage one added line", ten_lines_staged, Op::Unstage, {6},
         k_ten_header + " l2\n l3\n l4\n L5\n+L6\n l7\n NEW\n l8\n l9\n l10\n"},
        {"unstage a removed and an added line", ten_lines_staged, Op::Unstage, {3, 8},
         k_ten_header + " l2\n l3\n l4\n-l5\n L5\n L6\n l7\n+NEW\n l8\n l9\n l10\n"},
        {"discard one removed line", ten_lines, Op::Discard, {4},
         k_ten_header + " l2\n l3\n l4\n-l6\n L5\n L6\n l7\n NEW\n l8\n l9\n l10\n"},
        {"discard both sides of a replaced block", ten_lines, Op::Discard, {3, 4, 5, 6},
         k_ten_header + " l2\n l3\n l4\n-l5\n-l6\n+L5\n+L6\n l7\n NEW\n l8\n l9\n l10\n"},
        {"no final newline: a middle line", no_final_newline, Op::Stage, {1, 4},
         k_header + " a\n-b\n-c\n\\ No newline at end of file\n+c\n+B\n"},
        {"no final newline: the last removed line", no_final_newline, Op::Stage, {2},
         k_header + " a\n b\n-c\n\\ No newline at end of file\n"},
        // The kept last line gets its line feed rather than being joined to the added one; written by hand
        // as the edit that says so.
        {"no final newline: the last added line", no_final_newline, Op::Stage, {5},
         k_header + " a\n b\n-c\n\\ No newline at end of file\n+c\n+C\n\\ No newline at end of file\n"},
        {"no final newline: discard the last added line", no_final_newline, Op::Discard, {5},
         k_header + " a\n B\n+C\n\\ No newline at end of file\n"},
        {"crlf bytes", crlf_bytes, Op::Stage, {4}, k_header + " a\r\n b\r\n c\r\n+d\r\n"},
        {"crlf bytes, discard", crlf_bytes, Op::Discard, {2},
         k_header + " a\r\n+B\r\n c\r\n d\r\n"},
        {"crlf through attributes", crlf_attribute, Op::Stage, {1, 2}, k_header + " a\n-b\n+B\n c\n"},
        {"crlf through attributes, discard", crlf_attribute, Op::Discard, {4}, k_header + " a\n B\n c\n+d\n"},
        {"added file", added_file, Op::Stage, {0, 2},
         "diff --git a/f.txt b/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+z\n"},
        {"added file, unstage a line", added_file_staged, Op::Unstage, {1},
         "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,3 @@\n x\n+y\n z\n"},
        {"deleted file", deleted_file, Op::Stage, {1},
         "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,2 @@\n p\n-q\n r\n"},
        {"deleted file, every line", deleted_file, Op::Stage, {0, 1, 2},
         "diff --git a/f.txt b/f.txt\ndeleted file mode 100755\n--- a/f.txt\n+++ /dev/null\n@@ -1,3 +0,0 @@\n-p\n-q\n-r\n"},
    };
}

// What git shows of a repository's state: the index entries, the status and the file's bytes.
struct State {
    std::string index, status, file;
    bool operator==(const State&) const = default;
};

State state_of(const GitRepo& r) {
    return State{r.git({"ls-files", "-s"}), r.git({"status", "--porcelain", "-uall"}),
                 r.exists("f.txt") ? r.read("f.txt") : "(none)"};
}

// The hunk as a fresh load shows it, with a check that each position names a changed line there.
const DiffHunk* shown_hunk(const LoadedSnapshot& snapshot, bool staged, const std::vector<size_t>& lines,
                           const FileDiff** file) {
    auto found = snapshot.diffs.find(DiffKey{"f.txt", staged});
    if (found == snapshot.diffs.end() || found->second.hunks.empty()) {
        ADD_FAILURE() << "no hunk shown for f.txt";
        return nullptr;
    }
    *file = &found->second;
    const DiffHunk& hunk = found->second.hunks[0];
    for (size_t p : lines) {
        size_t at = hunk.start + 1 + p;
        if (at >= hunk.end) {
            ADD_FAILURE() << "position " << p << " is past the hunk";
            continue;
        }
        auto kind = found->second.lines[at].kind;
        EXPECT_TRUE(kind == DiffLineKind::Added || kind == DiffLineKind::Removed) << "position " << p;
    }
    return &hunk;
}

} // namespace

TEST(LineOps, SelectionsMatchGitApplyOfTheEditedPatch) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        GitRepo ours, twin;
        c.setup(ours);
        c.setup(twin);

        auto snapshot = load_snapshot(ours.path());
        ASSERT_TRUE(snapshot) << snapshot.error().chain();
        const FileDiff* file = nullptr;
        const DiffHunk* hunk = shown_hunk(*snapshot, c.op == Op::Unstage, c.lines, &file);
        ASSERT_NE(hunk, nullptr);
        Result<void> done = c.op == Op::Stage     ? stage_lines(ours.path(), "f.txt", hunk->identity, c.lines)
                            : c.op == Op::Unstage ? unstage_lines(ours.path(), "f.txt", hunk->identity, c.lines)
                                                  : discard_lines(ours.path(), "f.txt", hunk->identity, c.lines);
        ASSERT_TRUE(done) << done.error().chain();

        std::vector<std::string> apply = {"apply", "--recount"};
        if (c.op != Op::Discard)
            apply.push_back("--cached");
        if (c.op != Op::Stage)
            apply.push_back("-R");
        twin.write("edit.patch", c.patch);
        apply.push_back("edit.patch");
        auto applied = twin.git_result(apply);
        ASSERT_EQ(applied.status, 0) << applied.err;
        twin.remove("edit.patch");

        State mine = state_of(ours), git = state_of(twin);
        EXPECT_EQ(mine.index, git.index);
        EXPECT_EQ(mine.status, git.status);
        EXPECT_EQ(mine.file, git.file);
        if (!ours.git({"ls-files", "f.txt"}).empty()) {
            EXPECT_EQ(ours.git({"cat-file", "-p", ":f.txt"}), twin.git({"cat-file", "-p", ":f.txt"}));
        }
    }
}

TEST(LineOps, RefusesWhenTheLinesChangedSinceShownAndBadSelections) {
    GitRepo repo;
    ten_lines(repo);
    auto snapshot = load_snapshot(repo.path());
    ASSERT_TRUE(snapshot) << snapshot.error().chain();
    const FileDiff* file = nullptr;
    const DiffHunk* hunk = shown_hunk(*snapshot, false, {3}, &file);
    ASSERT_NE(hunk, nullptr);
    const HunkIdentity shown = hunk->identity;

    struct Bad {
        const char* name;
        std::vector<size_t> lines;
        std::string message;
    };
    const Bad bad[] = {
        {"context line", {0}, "stage lines of hunk @@ -2,9 +2,10 @@ of f.txt: line 0 of the hunk is not a changed line"},
        {"past the hunk", {3, 12}, "stage lines of hunk @@ -2,9 +2,10 @@ of f.txt: line 12 is not in the hunk"},
        {"nothing", {}, "stage lines of hunk @@ -2,9 +2,10 @@ of f.txt: no changed line is selected"},
    };
    const std::string index_before = repo.git({"ls-files", "-s"});
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        auto result = stage_lines(repo.path(), "f.txt", shown, b.lines);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), b.message);
    }

    // Another program changes a line of the hunk, or one above it so that the same lines move: positions
    // taken from the old view would name other lines now.
    const std::string edits[] = {
        numbered(1, 4) + "L5\nL6 edited\nl7\nNEW\n" + numbered(8, 10),
        "l0\n" + k_ten_changed,
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit);
        repo.write("f.txt", edit);
        const std::string work_before = repo.read("f.txt");
        const std::string message = "f.txt changed since it was shown; look again";
        auto staged = stage_lines(repo.path(), "f.txt", shown, {4, 6});
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().chain(), message);
        auto discarded = discard_lines(repo.path(), "f.txt", shown, {4, 6});
        ASSERT_FALSE(discarded);
        EXPECT_EQ(discarded.error().chain(), message);
        EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
        EXPECT_EQ(repo.read("f.txt"), work_before);
    }
    EXPECT_FALSE(repo.exists("index.lock"));
}

TEST(LineOps, LinesOfRenamesAreRefused) {
    // A staged rename: its hunks are shown against the old path, which a diff of the one path cannot make.
    GitRepo staged;
    staged.write("old.txt", numbered(1, 30));
    staged.commit_all("base");
    staged.git({"mv", "old.txt", "new.txt"});
    staged.write("new.txt", numbered(1, 29) + "changed\n");
    staged.git({"add", "new.txt"});
    // A rename in the work tree: the old file deleted, a similar untracked one in its place.
    GitRepo work;
    work.write("old.txt", numbered(1, 30));
    work.commit_all("base");
    work.remove("old.txt");
    work.write("new.txt", numbered(1, 29) + "changed\n");

    auto hunk_of = [](const GitRepo& r, bool index_side) {
        auto loaded = load_snapshot(r.path());
        if (!loaded) {
            ADD_FAILURE() << loaded.error().chain();
            return HunkIdentity{};
        }
        auto found = loaded->diffs.find(DiffKey{"new.txt", index_side});
        if (found == loaded->diffs.end() || found->second.hunks.empty()) {
            ADD_FAILURE() << "no hunk shown for new.txt";
            return HunkIdentity{};
        }
        return found->second.hunks[0].identity;
    };
    // Positions 3 and 4 are the hunk's "-l30" and "+changed".
    struct Case {
        const char* name;
        Result<void> result;
        std::string message;
    };
    const Case cases[] = {
        {"unstage lines of a staged rename", unstage_lines(staged.path(), "new.txt", hunk_of(staged, true), {3}),
         "cannot unstage single lines of renamed file new.txt; unstage the whole file"},
        {"stage lines of a rename in the work tree", stage_lines(work.path(), "new.txt", hunk_of(work, false), {3}),
         "cannot stage single lines of renamed file new.txt; stage the whole file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().chain(), c.message);
    }
    EXPECT_EQ(staged.git({"diff", "--cached", "--name-status", "-M"}), "R093\told.txt\tnew.txt\n");
    EXPECT_EQ(work.git({"status", "--porcelain"}), " D old.txt\n?? new.txt\n");
}
