/*
 * Checks that rename pairing and the similarity score match git's. A table of cases each commits a
 * base and then leaves changes in the work tree; the first test has git judge those changes
 * unstaged (through a copied index), staged and committed, and compares the result with
 * load_snapshot and commit_files. Helpers turn git's --name-status output and the similarity index
 * lines of the loaded diffs into sets of (old path, new path, percent), so order does not matter.
 * The second test scores buffers directly with count_spans and similarity_score against
 * percentages worked by hand, and the third checks that status.renames and diff.renames are
 * applied as git applies them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "repo/ops/commit_ops.h"
#include "repo/rename_similarity.h"
#include "repo/snapshot.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;

namespace {

// `count` lines of exactly ten bytes each, numbered from `first`, told apart by `tag`.
std::string ten_byte_lines(int first, int count, char tag) {
    // Each line is the tag, eight zero-padded digits and a newline, for example tag A with i 3
    // gives A00000003 and a newline; 10 lines make 100 bytes.
    std::string out;
    for (int i = first; i < first + count; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%c%08d\n", tag, i);
        out += line;
    }
    return out;
}

std::string with_crlf(const std::string& text) {
    std::string out;
    // Puts a CR before every LF, including one that already has a CR before it.
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Bytes no one would take for text: a NUL up front, a CR LF inside, no line structure to speak of.
std::string binary_bytes(unsigned char change_at = 255) {
    // 300 bytes: a NUL first, then bytes from the formula, with 150 and 151 overwritten by CR LF.
    std::string out(1, '\0');
    for (int i = 1; i < 300; ++i)
        out += char((i * 37 + 11) % 251);
    out[150] = '\r';
    out[151] = '\n';
    // 255 means no change, so only indices 0 to 254 can be flipped; the XOR alters the byte at
    // change_at.
    if (change_at != 255)
        out[change_at] = char(out[change_at] ^ 0x5a);
    return out;
}

// A rename as the user sees it: the path before, the path now, and the similarity percentage shown.
using Pair = std::tuple<std::string, std::string, int>;
using Pairs = std::set<Pair>;

// The renames in `git diff --name-status -M` output ("R066\told\tnew").
Pairs name_status_renames(const std::string& out) {
    Pairs pairs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Only rename lines count; M, A and D lines are skipped.
        if (line.empty() || line[0] != 'R')
            continue;
        size_t tab1 = line.find('\t');
        size_t tab2 = line.find('\t', tab1 + 1);
        // The score is the digits between R and the first tab, so R066 gives 66.
        pairs.insert({line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1), std::stoi(line.substr(1, tab1 - 1))});
    }
    return pairs;
}

// The renames of one side of the load, as its diffs show them: the path before, and the percentage printed.
// (A work-tree rename with edits is listed as modified, as libgit2's status flags it; its diff is a rename.)
Pairs loaded_renames(const LoadedSnapshot& l, bool staged) {
    Pairs pairs;
    for (const ChangeEntry& e : staged ? l.snapshot.staged : l.snapshot.unstaged) {
        // Diffs are keyed by path and side; an entry whose diff has no old_path is not a rename.
        auto it = l.diffs.find({e.path, staged});
        if (it == l.diffs.end() || !it->second.old_path)
            continue;
        // Stays -1 when the diff has no similarity index line.
        int percent = -1;
        for (const DiffLine& line : it->second.lines)
            if (line.text.starts_with("similarity index "))
                percent = std::stoi(line.text.substr(17));
        pairs.insert({*it->second.old_path, e.path, percent});
    }
    return pairs;
}

struct Case {
    const char* name;
    std::function<void(const GitRepo&)> base;   // committed before the changes
    std::function<void(const GitRepo&)> change; // left in the work tree, later staged and committed
    // The table's claim about git; the first test checks it against git before comparing ours.
    size_t renames;                             // what git pairs: the case tests what it means to
};

const Case cases[] = {
    {"tiny file edited below the threshold", [](const GitRepo& r) { r.write("a.txt", "a\n"); },
     [](const GitRepo& r) {
         r.remove("a.txt");
         r.write("renamed.txt", "a\nedit\n");
     },
     0},
    {"tiny file edited above the threshold", [](const GitRepo& r) { r.write("a.txt", "a\nb\nc\n"); },
     [](const GitRepo& r) {
         r.remove("a.txt");
         r.write("renamed.txt", "a\nb\nc\nd\n");
     },
     1},
    {"six lines of ten kept", [](const GitRepo& r) { r.write("six.txt", ten_byte_lines(0, 10, 'A')); },
     [](const GitRepo& r) {
         r.remove("six.txt");
         r.write("moved/six.txt", ten_byte_lines(0, 6, 'A') + ten_byte_lines(6, 4, 'X'));
     },
     1},
    {"four lines of ten kept", [](const GitRepo& r) { r.write("four.txt", ten_byte_lines(0, 10, 'A')); },
     [](const GitRepo& r) {
         r.remove("four.txt");
         r.write("moved/four.txt", ten_byte_lines(0, 4, 'A') + ten_byte_lines(4, 6, 'X'));
     },
     0},
    {"LF lines renamed with CRLF endings", [](const GitRepo& r) { r.write("lf.txt", ten_byte_lines(0, 10, 'A')); },
     [](const GitRepo& r) {
         r.remove("lf.txt");
         // 9 of 10 lines are kept; in text the added CRs are not counted, as the score rows below
         // show.
         r.write("crlf.txt", with_crlf(ten_byte_lines(0, 9, 'A')) + "edited\r\n");
     },
     1},
    {"CRLF in the work tree that git stores as LF",
     [](const GitRepo& r) {
         // text makes git store the CRLF file with LF, so 8 of 10 lines match once converted.
         r.write(".gitattributes", "*.txt text\n");
         r.write("stored.txt", ten_byte_lines(0, 10, 'A'));
     },
     [](const GitRepo& r) {
         r.remove("stored.txt");
         r.write("converted.txt", with_crlf(ten_byte_lines(0, 8, 'A') + ten_byte_lines(8, 2, 'X')));
     },
     1},
    {"binary file renamed with a small change", [](const GitRepo& r) { r.write("blob.bin", binary_bytes()); },
     [](const GitRepo& r) {
         r.remove("blob.bin");
         r.write("blob2.bin", binary_bytes(40));
     },
     1},
    {"binary by attribute: CR LF counts in full",
     [](const GitRepo& r) {
         // -diff makes the files binary, so each CR counts and no line of the CRLF file matches
         // its LF original.
         r.write(".gitattributes", "*.dat -diff\n");
         r.write("lf.dat", ten_byte_lines(0, 10, 'A'));
     },
     [](const GitRepo& r) {
         r.remove("lf.dat");
         r.write("crlf.dat", with_crlf(ten_byte_lines(0, 10, 'A')));
     },
     0},
    {"two sources for one destination: the closer wins",
     [](const GitRepo& r) {
         r.write("one.txt", ten_byte_lines(0, 10, 'A'));
         // dest shares 80 bytes with one.txt and 70 with two.txt, so only one.txt is paired with
         // it.
         r.write("two.txt", ten_byte_lines(0, 7, 'A') + ten_byte_lines(7, 3, 'B'));
     },
     [](const GitRepo& r) {
         r.remove("one.txt");
         r.remove("two.txt");
         r.write("dest.txt", ten_byte_lines(0, 8, 'A') + ten_byte_lines(8, 2, 'C'));
     },
     1},
    {"exact rename", [](const GitRepo& r) { r.write("same.txt", ten_byte_lines(0, 10, 'A')); },
     [](const GitRepo& r) {
         r.remove("same.txt");
         r.write("dir/same.txt", ten_byte_lines(0, 10, 'A'));
     },
     1},
    {"last line without a newline",
     [](const GitRepo& r) { r.write("tail.txt", "abc\n0123456789012345678901234567890123456789"); },
     [](const GitRepo& r) {
         r.remove("tail.txt");
         r.write("tail2.txt", "xyz\n0123456789012345678901234567890123456789");
     },
     0},
    {"several renames at once",
     [](const GitRepo& r) {
         for (char tag : {'P', 'Q', 'R', 'S'})
             r.write(std::string(1, tag) + ".txt", ten_byte_lines(0, 10, tag));
     },
     [](const GitRepo& r) {
         // P, Q, R and S keep 9, 7, 5 and 3 lines, that is 90, 70, 50 and 30 of 100 bytes; git
         // pairs the first three.
         int kept = 9;
         for (char tag : {'P', 'Q', 'R', 'S'}) {
             r.remove(std::string(1, tag) + ".txt");
             r.write("new/" + std::string(1, tag) + ".txt", ten_byte_lines(0, kept, tag) + ten_byte_lines(kept, 10 - kept, 'Z'));
             kept -= 2;
         }
     },
     3},
};

} // namespace

// Each case is judged three ways by git: work-tree renames against `git add -A` into a copy of the index,
// staged renames against `git diff --cached -M`, a commit's file list against `git diff-tree -r -M`.
TEST(RenameSimilarity, PairsAndScoresAreGits) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        c.base(repo);
        repo.commit_all("base");
        c.change(repo);

        // Work tree: untracked files paired with deleted ones, as if all were staged.
        auto copy = repo.path() / ".git" / "judge-index";
        // git add -A runs on a copy of the index, so the real index stays as it was and
        // load_snapshot still sees the changes unstaged.
        std::filesystem::copy_file(repo.path() / ".git" / "index", copy);
        std::string judge_index = "GIT_INDEX_FILE=" + copy.string();
        // env sets GIT_INDEX_FILE for git alone, not for the test process.
        ASSERT_EQ(fixture::run({"env", judge_index, "git", "add", "-A"}, repo.path()).status, 0);
        auto judged = fixture::run({"env", judge_index, "git", "diff", "--cached", "-M", "--name-status"}, repo.path());
        ASSERT_EQ(judged.status, 0) << judged.err;
        std::filesystem::remove(copy);
        Pairs git_worktree = name_status_renames(judged.out);
        EXPECT_EQ(git_worktree.size(), c.renames) << judged.out;
        auto unstaged = load_snapshot(repo.path());
        ASSERT_TRUE(unstaged);
        // The unstaged renames, percentages included, must equal what git finds when it stages
        // everything.
        EXPECT_EQ(loaded_renames(*unstaged, false), git_worktree);

        // Staged.
        repo.git({"add", "-A"});
        Pairs git_staged = name_status_renames(repo.git({"diff", "--cached", "-M", "--name-status"}));
        EXPECT_EQ(git_staged.size(), c.renames);
        auto staged = load_snapshot(repo.path());
        ASSERT_TRUE(staged);
        EXPECT_EQ(loaded_renames(*staged, true), git_staged);

        // Committed.
        repo.git({"commit", "-q", "-m", "change"});
        // Commits are compared by path pairs only; ChangeEntry carries no percentage.
        std::set<std::pair<std::string, std::string>> git_committed, ours;
        for (const auto& [from, to, percent] :
             name_status_renames(repo.git({"diff-tree", "-r", "-M", "--name-status", "HEAD"})))
            git_committed.insert({from, to});
        auto files = commit_files(repo.path(), repo.head(), 100);
        ASSERT_TRUE(files) << files.error().chain();
        for (const ChangeEntry& e : *files)
            if (e.kind == ChangeKind::Renamed)
                ours.insert({e.old_path, e.path});
        EXPECT_EQ(git_committed.size(), c.renames);
        EXPECT_EQ(ours, git_committed);
    }
}

// The estimate itself on buffers, against numbers worked out by hand from git's rules.
TEST(RenameSimilarity, ScoresFollowGitsSpanCounting) {
    // Counts spans, hashes each buffer as a blob, scores against a minimum of half of k_max_score
    // and scales to a whole percent, truncated.
    auto score = [](std::string_view a, std::string_view b, bool text = true) {
        SpanCounts src = count_spans(a, text), dst = count_spans(b, text);
        git_odb_hash(&src.id, a.data(), a.size(), GIT_OBJECT_BLOB);
        git_odb_hash(&dst.id, b.data(), b.size(), GIT_OBJECT_BLOB);
        return similarity_score(src, dst, k_max_score / 2) * 100 / k_max_score;
    };
    struct Row {
        const char* name;
        std::string src, dst;
        bool text;
        uint64_t percent;
    };
    const Row rows[] = {
        {"six of eight bytes kept", "a\nb\nc\n", "a\nb\nc\nd\n", true, 75},
        {"same content", "a\n", "a\n", true, 100},
        {"lines reordered", "a\nb\n", "b\na\n", true, 100},
        {"CR before LF not counted in text", "a\nb\n", "a\r\nb\r\n", true, 66},
        {"CR before LF counted in binary", "a\nb\n", "a\r\nb\r\n", false, 0},
        {"spans cut at 64 bytes", std::string(128, 'x'), std::string(128, 'x') + "yz\n", true, 97},
        {"an unterminated last span is not counted", "x\ntail", "y\ntail", true, 0},
        {"size too far apart to reach the minimum", "a\n", "a\nbcdefgh\n", true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(score(r.src, r.dst, r.text), r.percent);
    }
    // Together the two checks show that a NUL at index 7999 marks binary and one at index 8000
    // does not.
    EXPECT_TRUE(looks_like_text(std::string(8000, 'a') + '\0'));
    EXPECT_FALSE(looks_like_text(std::string(7999, 'a') + '\0'));
}

// status.renames, then diff.renames, decide whether the changes lists pair renames, as they decide it for
// `git status`; diff.renames decides it for a commit's file list, as for `git show`.
TEST(RenameSimilarity, RenameSettingsAreHonouredAsGitHonoursThem) {
    struct Setting {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        // Both flags are checked against git as well as against ours.
        bool status_pairs; // what git status does, checked below against git itself
        bool show_pairs;
    };
    const Setting settings[] = {
        {"nothing set", {}, true, true},
        {"status.renames false", {{"status.renames", "false"}}, false, true},
        {"diff.renames false", {{"diff.renames", "false"}}, false, false},
        {"status.renames true over diff.renames false", {{"status.renames", "true"}, {"diff.renames", "false"}}, true, false},
        {"diff.renames copies", {{"diff.renames", "copies"}}, true, true},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        GitRepo repo;
        repo.write("staged.txt", ten_byte_lines(0, 10, 'A'));
        repo.write("worktree.txt", ten_byte_lines(0, 10, 'B'));
        repo.commit_all("base");
        for (const auto& [key, value] : s.config)
            repo.git({"config", key, value});
        // git mv stages one rename; the deletion and the new file in the work tree stay unstaged.
        // Both keep their content, so both score 100.
        repo.git({"mv", "staged.txt", "staged2.txt"});
        repo.remove("worktree.txt");
        repo.write("worktree2.txt", ten_byte_lines(0, 10, 'B'));

        std::string status = repo.git({"status", "--porcelain=v2"});
        // In porcelain v2 the old name follows a tab only in a rename entry; a plain deletion ends
        // with a space and the name.
        EXPECT_EQ(status.find("\nstaged.txt") != std::string::npos || status.find("\tstaged.txt") != std::string::npos,
                  s.status_pairs)
            << status;
        auto loaded = load_snapshot(repo.path());
        ASSERT_TRUE(loaded);
        Pairs expected_staged, expected_worktree;
        if (s.status_pairs) {
            expected_staged.insert({"staged.txt", "staged2.txt", 100});
            expected_worktree.insert({"worktree.txt", "worktree2.txt", 100});
        }
        EXPECT_EQ(loaded_renames(*loaded, true), expected_staged);
        EXPECT_EQ(loaded_renames(*loaded, false), expected_worktree);

        // Only the index is committed, so the commit holds at most the staged rename.
        repo.git({"commit", "-q", "-m", "rename"});
        Pairs shown = name_status_renames(repo.git({"show", "--name-status", "--format=", "HEAD"}));
        EXPECT_EQ(shown.size(), s.show_pairs ? 1u : 0u);
        auto files = commit_files(repo.path(), repo.head(), 100);
        ASSERT_TRUE(files) << files.error().chain();
        size_t renamed = 0;
        for (const ChangeEntry& e : *files)
            renamed += e.kind == ChangeKind::Renamed && e.old_path == "staged.txt";
        // Only the staged.txt rename is counted, so ours must match git show's count of 0 or 1.
        EXPECT_EQ(renamed, shown.size());
    }
}
