// Saving, popping, dropping and showing stashes, judged on twins: git does the same on a second repository
// made the same way, and the stash's trees, its list, its patch and the status must agree.

#include <gtest/gtest.h>

#include <algorithm>

#include "repo/ops/commit_ops.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;

namespace {

// a.txt staged, b.txt changed, d.txt deleted, new.txt staged as new, u.txt untracked, an ignored file.
void mixed_changes(const GitRepo& r) {
    // The .gitignore goes into the base commit, so skip.log written at the end shows as ignored
    // rather than untracked, and every stash variant should leave it in place.
    r.write(".gitignore", "*.log\n");
    r.write("a.txt", "a\n");
    r.write("b.txt", "b\n");
    r.write("d.txt", "d\n");
    r.commit_all("base");
    r.write("a.txt", "a staged\n");
    r.write("new.txt", "new\n");
    r.git({"add", "a.txt", "new.txt"});
    // Rewriting a.txt after git add leaves its index and work tree versions different, so the
    // index tree and the work tree of the stash differ for this file and keeping the index is
    // visible in the result.
    r.write("a.txt", "a staged\nand more\n");
    r.write("b.txt", "b changed\n");
    // d.txt is removed from the work tree only, not from the index, so its deletion is an unstaged
    // change.
    r.remove("d.txt");
    r.write("u.txt", "untracked\n");
    r.write("skip.log", "ignored\n");
}

// The parts of a repository's state after a stash that must be the same on both twins. Object ids of
// trees are compared as they are: they depend on content only.
std::string stash_state(const GitRepo& r) {
    std::string out;
    // Stash subjects carry the short HEAD id, which is not part of the comparison; every
    // occurrence is rewritten to the word HEAD before the list is kept.
    std::string head = fixture::chomp(r.git({"rev-parse", "--short", "HEAD"}));
    std::string list = r.git({"stash", "list", "--format=%gs"});
    for (size_t at; (at = list.find(head)) != std::string::npos;)
        list.replace(at, head.size(), "HEAD");
    out += "list:\n" + list;
    std::string parents = fixture::chomp(r.git({"log", "-1", "--format=%P", "stash@{0}"}));
    // %P prints parent ids separated by single spaces, so the count is spaces plus one: a stash
    // without untracked files has two parents (HEAD and the index commit), one made with -u has
    // three.
    out += "parents: " + std::to_string(std::count(parents.begin(), parents.end(), ' ') + 1) + "\n";
    out += "w tree: " + r.git({"rev-parse", "stash@{0}^{tree}"});
    // The second parent of a stash commit is its index commit, so this is the staged tree while
    // the line above is the work tree.
    out += "i tree: " + r.git({"rev-parse", "stash@{0}^2^{tree}"});
    // "stash@{0}^3^{tree}" resolves to something even without a third parent; ask for the parent first.
    bool u = r.git_result({"rev-parse", "--verify", "-q", "stash@{0}^3"}).status == 0;
    // Printing none when there is no third parent means a twin that stored untracked files while
    // the other did not makes the states differ.
    out += "u tree: " + (u ? r.git({"rev-parse", "stash@{0}^3^{tree}"}) : "none\n");
    out += "show:\n" + r.git({"stash", "show", "-p", "--include-untracked", "stash@{0}"});
    // --ignored and -uall put skip.log and each untracked file in the status, so one twin deleting
    // or keeping them shows up here.
    out += "status:\n" + r.git({"status", "--porcelain", "-uall", "--ignored"});
    out += "staged:\n" + r.git({"diff", "--cached"});
    out += "unstaged:\n" + r.git({"diff"});
    return out;
}

} // namespace

// Each case pairs options for save_stash with the git stash push arguments meant to do the same,
// and both are run on freshly built twins.
TEST(StashOps, SaveAgreesWithGitStashPush) {
    struct Case {
        const char* name;
        StashOptions options;
        std::vector<std::string> git;
    };
    const Case cases[] = {
        {"a message", {.message = "my words"}, {"stash", "push", "-m", "my words"}},
        {"untracked files, no message", {.untracked = StashUntracked::Include}, {"stash", "push", "-u"}},
        {"keep the index", {.message = "k", .index = StashIndex::Keep}, {"stash", "push", "--keep-index", "-m", "k"}},
        {"untracked and keep the index",
         {.message = "both", .untracked = StashUntracked::Include, .index = StashIndex::Keep},
         {"stash", "push", "-u", "--keep-index", "-m", "both"}},
        {"one changed file", {.message = "p", .paths = {"b.txt"}}, {"stash", "push", "-m", "p", "--", "b.txt"}},
        {"a staged file and a deleted one", {.paths = {"a.txt", "d.txt"}}, {"stash", "push", "--", "a.txt", "d.txt"}},
        {"a new staged file", {.message = "n", .paths = {"new.txt", "b.txt"}},
         {"stash", "push", "-m", "n", "--", "new.txt", "b.txt"}},
        {"paths with untracked files",
         {.message = "pu", .untracked = StashUntracked::Include, .paths = {"b.txt", "u.txt"}},
         {"stash", "push", "-u", "-m", "pu", "--", "b.txt", "u.txt"}},
        {"paths keeping the index", {.message = "pk", .index = StashIndex::Keep, .paths = {"a.txt"}},
         {"stash", "push", "--keep-index", "-m", "pk", "--", "a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New repositories for every case keep earlier stashes out of stash@{0} and the list.
        GitRepo ours, twin;
        mixed_changes(ours);
        mixed_changes(twin);
        auto saved = save_stash(ours.path(), c.options);
        ASSERT_TRUE(saved) << saved.error().chain();
        // save_stash's result is compared with the short form of stash@{0}, so it must return the
        // short id of the entry it just made.
        EXPECT_EQ(*saved, fixture::chomp(ours.git({"rev-parse", "--short", "stash@{0}"})));
        twin.git(c.git);
        EXPECT_EQ(stash_state(ours), stash_state(twin));
        // stash_state shows ignored and untracked files only by name, so their contents are
        // compared here; d.txt is left out because every case starts with it deleted.
        for (const char* file : {"a.txt", "b.txt", "new.txt", "u.txt", "skip.log"}) {
            SCOPED_TRACE(file);
            ASSERT_EQ(ours.exists(file), twin.exists(file));
            if (ours.exists(file))
                EXPECT_EQ(ours.read(file), twin.read(file));
        }
        // A stale index.lock would make later git commands in the repository fail, so saving must
        // not leave one behind.
        EXPECT_FALSE(ours.exists(".git/index.lock"));
    }
}

TEST(StashOps, SaveRefusals) {
    // empty has a file but no commit, so there is no HEAD to stash against.
    GitRepo empty;
    empty.write("f.txt", "f\n");
    GitRepo clean;
    clean.write("f.txt", "f\n");
    clean.commit_all("base");
    // u.txt is untracked in clean and nothing tracked is changed, so only untracked content
    // exists.
    clean.write("u.txt", "u\n");
    struct Case {
        const char* name;
        const GitRepo& repo;
        StashOptions options;
        std::string message;
    };
    const Case cases[] = {
        {"no commit yet", empty, {.paths = {"f.txt"}}, "you do not have the initial commit yet"},
        {"nothing to save", clean, {.paths = {"f.txt"}}, "no local changes to save"},
        {"an unknown path", clean, {.paths = {"nope.txt"}}, "pathspec 'nope.txt' did not match any file(s) known to git"},
        {"an untracked path without -u", clean, {.paths = {"u.txt"}},
         "pathspec 'u.txt' did not match any file(s) known to git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The porcelain status is taken before and compared after, so a refused save must leave
        // index and work tree untouched.
        const std::string before = c.repo.git({"status", "--porcelain", "-uall"});
        auto saved = save_stash(c.repo.path(), c.options);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().chain(), c.message);
        EXPECT_EQ(c.repo.git({"status", "--porcelain", "-uall"}), before);
        // rev-parse --verify -q exits with 1 when refs/stash does not exist, which shows no stash
        // ref was created.
        EXPECT_EQ(c.repo.git_result({"rev-parse", "-q", "--verify", "refs/stash"}).status, 1);
    }
}

// Both twins get two entries: first holds g.txt changed to g first, second holds f.txt changed to
// stashed.
TEST(StashOps, PopDropsOnlyAfterACleanApply) {
    GitRepo ours, twin;
    for (const GitRepo* r : {&ours, &twin}) {
        r->write("f.txt", "one\n");
        r->write("g.txt", "g\n");
        r->commit_all("base");
        r->write("g.txt", "g first\n");
        r->git({"stash", "push", "-m", "first"});
        r->write("f.txt", "stashed\n");
        r->git({"stash", "push", "-m", "second"});
    }
    // A clean pop of the newest entry: applied and dropped, its id returned.
    const std::string second = fixture::chomp(ours.git({"rev-parse", "stash@{0}"}));
    auto popped = pop_stash(ours.path(), 0);
    ASSERT_TRUE(popped) << popped.error().chain();
    EXPECT_EQ(popped->conflicts, 0u);
    EXPECT_EQ(popped->dropped, second);
    twin.git({"stash", "pop"});
    // Only the older entry remains; the subject names main, the branch the fixture repositories
    // are on.
    EXPECT_EQ(ours.git({"stash", "list", "--format=%gs"}), "On main: first\n");
    EXPECT_EQ(ours.git({"stash", "list", "--format=%gs"}), twin.git({"stash", "list", "--format=%gs"}));
    EXPECT_EQ(ours.git({"status", "--porcelain"}), twin.git({"status", "--porcelain"}));
    EXPECT_EQ(ours.read("f.txt"), "stashed\n");

    // A pop that conflicts keeps the entry, as git does.
    for (const GitRepo* r : {&ours, &twin}) {
        // f.txt goes back to its committed text and g.txt is committed with different text, so
        // applying first, which changed g.txt from g, conflicts in that one file.
        r->git({"checkout", "--", "f.txt"});
        r->write("g.txt", "g committed\n");
        r->commit_all("clash");
    }
    auto clash = pop_stash(ours.path(), 0);
    ASSERT_TRUE(clash) << clash.error().chain();
    EXPECT_EQ(clash->conflicts, 1u);
    // With a conflict the entry is kept, so dropped is empty while conflicts counts the one
    // conflicted file.
    EXPECT_EQ(clash->dropped, std::nullopt);
    // git's own pop fails here too, so both twins are left with the same list, status and g.txt
    // content.
    EXPECT_NE(twin.git_result({"stash", "pop"}).status, 0);
    EXPECT_EQ(ours.git({"stash", "list", "--format=%gs"}), "On main: first\n");
    EXPECT_EQ(ours.git({"stash", "list", "--format=%gs"}), twin.git({"stash", "list", "--format=%gs"}));
    EXPECT_EQ(ours.git({"status", "--porcelain"}), twin.git({"status", "--porcelain"}));
    EXPECT_EQ(ours.read("g.txt"), twin.read("g.txt"));

    // A pop that is refused (local changes in the way) drops nothing.
    GitRepo blocked;
    blocked.write("f.txt", "one\n");
    blocked.commit_all("base");
    blocked.write("f.txt", "stashed\n");
    blocked.git({"stash", "push"});
    // The local edit to f.txt lies under the stashed change, so applying would overwrite it and
    // the pop is refused before anything is applied.
    blocked.write("f.txt", "local\n");
    auto refused = pop_stash(blocked.path(), 0);
    ASSERT_FALSE(refused);
    // The error chain starts with the git command it stands for, followed by the reason.
    EXPECT_EQ(refused.error().chain(),
              "git stash apply stash@{0}: your local changes to f.txt would be overwritten; commit or stash them first");
    // A refused pop leaves the entry in the list.
    EXPECT_EQ(blocked.git({"stash", "list", "--format=%gs"}).empty(), false);
}

TEST(StashOps, DropReturnsTheIdThatRecoversTheEntry) {
    GitRepo repo;
    repo.write("f.txt", "one\n");
    repo.commit_all("base");
    // After the loop stash@{0} holds three and stash@{1} holds two.
    for (std::string text : {"two", "three"}) {
        repo.write("f.txt", text + "\n");
        repo.git({"stash", "push", "-m", text});
    }
    const std::string older = fixture::chomp(repo.git({"rev-parse", "stash@{1}"}));
    auto dropped = drop_stash(repo.path(), 1);
    ASSERT_TRUE(dropped) << dropped.error().chain();
    EXPECT_EQ(*dropped, older);
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: three\n");
    // The returned id still names the stash commit after its list entry is gone, so applying it
    // brings back the content two.
    repo.git({"stash", "apply", *dropped});
    EXPECT_EQ(repo.read("f.txt"), "two\n");

    // Index 5 is past the single remaining entry, so the drop fails and names the missing entry.
    auto missing = drop_stash(repo.path(), 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "git stash drop stash@{5}: no stash entry stash@{5}");
}

TEST(StashOps, StashFilesShowWhatGitStashShowShows) {
    GitRepo repo;
    mixed_changes(repo);
    // Four unchanged lines give git enough content to detect the move below as a rename with full
    // similarity.
    repo.write("moved-from.txt", "a file long enough\nto be found\nas a rename\nby git\n");
    repo.commit_all("more");
    // The second call writes the base files again and commits, then makes the same mix of staged,
    // unstaged, deleted, untracked and ignored changes on top of the rename's commit.
    mixed_changes(repo);
    repo.git({"mv", "moved-from.txt", "moved-to.txt"});
    repo.git({"stash", "push", "-u"});

    auto content = stash_files(repo.path(), 0);
    ASSERT_TRUE(content) << content.error().chain();
    // files and diffs are parallel: the diff at index i belongs to the file at index i.
    ASSERT_EQ(content->files.size(), content->diffs.size());
    std::string ours_names, ours_untracked;
    for (const auto& f : content->files) {
        // Each entry becomes a line like M then tab then b.txt, or R then tab then the old and new
        // paths for a rename, matching git's name-status layout; untracked entries are collected
        // apart.
        std::string line = std::string(status_letter(f.kind)) + "\t" +
                           (f.old_path.empty() ? f.path : f.old_path + "\t" + f.path) + "\n";
        (f.area == ChangeArea::Untracked ? ours_untracked : ours_names) += line;
    }
    std::string git_names = repo.git({"stash", "show", "--name-status", "stash@{0}"});
    // git prints a rename's score ("R100"); the list shows the letter.
    for (size_t at; (at = git_names.find("R100")) != std::string::npos;)
        git_names.replace(at, 4, "R");
    EXPECT_EQ(ours_names, git_names);
    // Untracked files live in the third parent, where git lists them as added; their A is turned
    // into the ? that our entries print.
    std::string git_untracked = repo.git({"show", "--name-status", "--format=", "stash@{0}^3"});
    for (size_t at; (at = git_untracked.find("A\t")) != std::string::npos;)
        git_untracked.replace(at, 2, "?\t");
    EXPECT_EQ(ours_untracked, git_untracked);

    for (size_t i = 0; i < content->files.size(); ++i) {
        const ChangeEntry& f = content->files[i];
        SCOPED_TRACE(f.path);
        // Untracked text comes from the third parent alone; tracked text is the diff from HEAD to
        // the work tree commit, given both paths with -M so a rename stays paired.
        std::string text = f.area == ChangeArea::Untracked
                               ? repo.git({"show", "--format=", "stash@{0}^3", "--", f.path})
                               : repo.git({"diff", "-M", "stash@{0}^1", "stash@{0}", "--", f.old_path.empty() ? f.path : f.old_path, f.path});
        FileDiff git = parse_file_diff(f.path, "txt", text);
        const FileDiff& ours = content->diffs[i];
        EXPECT_EQ(ours.path, f.path);
        EXPECT_EQ(ours.hunks.size(), git.hunks.size());
        // Lines before the first hunk are headers, which can be written differently, so only lines
        // from the first hunk onward are compared; a diff with no hunks compares as empty.
        auto from_hunks = [](const FileDiff& d) {
            return d.hunks.empty() ? std::vector<DiffLine>{}
                                   : std::vector<DiffLine>(d.lines.begin() + static_cast<std::ptrdiff_t>(d.hunks[0].start),
                                                           d.lines.end());
        };
        EXPECT_EQ(from_hunks(ours), from_hunks(git));
        EXPECT_EQ(f.additions, git.count(DiffLineKind::Added));
        EXPECT_EQ(f.deletions, git.count(DiffLineKind::Removed));
        // Hunks of a stash's diff are expected to carry an empty identity digest.
        for (const auto& h : ours.hunks)
            EXPECT_TRUE(h.identity.digest.empty());
    }
}
