/*
 * Drives the whole-file and single-hunk work-tree operations against real repositories built by
 * the fixture, and checks every outcome through the git CLI (status, diff --cached, ls-files, show
 * :path) instead of the operations' own reads. Each test makes its own GitRepo, so no state is
 * shared between tests. Hunk tests first ask shown_hunk for the identity of a hunk as it would be
 * displayed, then hand it to stage, unstage or discard. When that identity no longer matches the
 * files, the operation must refuse with one common message. Other tests pin the messages for paths
 * outside the work tree, a held index.lock, a missing repository and a staged rename, and check
 * that an IndexTransaction and an IndexLock taken on another thread never hold the lock at once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "repo/discover.h"
#include "repo/index/index_file_p.h"
#include "repo/ops/worktree_ops.h"
#include "repo/ops/worktree_ops_p.h"
#include "shown_hunk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::chomp;
using test_support::Shown;
using test_support::shown_hunk;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

std::string numbered(int from, int to, std::string_view tag = "line") {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += std::string(tag) + " " + std::to_string(i) + "\n";
    return out;
}

// Lines 1-40 with line 3 and line 35 changed: two hunks far apart.
std::string two_changes(bool first, bool second) {
    std::string out;
    for (int i = 1; i <= 40; ++i) {
        if ((i == 3 && first) || (i == 35 && second))
            out += "changed " + std::to_string(i) + "\n";
        else
            out += "line " + std::to_string(i) + "\n";
    }
    return out;
}

// -uall lists untracked files inside untracked folders one by one, so the tests see
// "new/deep/u.txt" and not just "new/".
std::string status(const GitRepo& repo) { return repo.git({"status", "--porcelain", "-uall"}); }

// Compares the index with HEAD only, so work-tree changes never show here.
std::string staged_names(const GitRepo& repo) { return repo.git({"diff", "--cached", "--name-status"}); }

} // namespace

TEST(WorktreeOps, StageAllAndUnstageAll) {
    GitRepo repo;
    repo.write("keep.txt", "a\n");
    repo.write("gone.txt", "b\n");
    repo.commit_all("base");
    repo.write("keep.txt", "a2\n");
    repo.remove("gone.txt");
    repo.write("new/deep/u.txt", "u\n");

    // A modification, a deletion and an untracked file two folders deep must all reach the index
    // in one call.
    ASSERT_TRUE(stage_all(repo.path()));
    EXPECT_EQ(status(repo), "D  gone.txt\nM  keep.txt\nA  new/deep/u.txt\n");
    ASSERT_TRUE(unstage_all(repo.path()));
    // Everything goes back to unstaged, and the following check confirms the work-tree content is
    // untouched.
    EXPECT_EQ(status(repo), " D gone.txt\n M keep.txt\n?? new/deep/u.txt\n");
    EXPECT_EQ(repo.read("keep.txt"), "a2\n");
}

// With no commit yet there is no HEAD version to take back, so unstaging has to drop entries from
// the index.
TEST(WorktreeOps, UnbornRepositoryUnstagesByEmptyingTheIndex) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.git({"add", "."});
    ASSERT_TRUE(unstage_file(repo.path(), "a.txt"));
    EXPECT_EQ(repo.git({"ls-files"}), "b.txt\n");
    ASSERT_TRUE(unstage_all(repo.path()));
    EXPECT_EQ(repo.git({"ls-files"}), "");
    EXPECT_EQ(status(repo), "?? a.txt\n?? b.txt\n");
}

TEST(WorktreeOps, StageAndUnstageOneFile) {
    GitRepo repo;
    repo.write("mod.txt", "1\n");
    repo.write("del.txt", "2\n");
    repo.write("other.txt", "3\n");
    repo.commit_all("base");
    repo.write("mod.txt", "1 changed\n");
    repo.remove("del.txt");
    repo.write("other.txt", "3 changed\n");
    repo.write("added.txt", "new\n");

    ASSERT_TRUE(stage_file(repo.path(), "mod.txt"));
    ASSERT_TRUE(stage_file(repo.path(), "del.txt"));
    ASSERT_TRUE(stage_file(repo.path(), "added.txt"));
    EXPECT_EQ(staged_names(repo), "A\tadded.txt\nD\tdel.txt\nM\tmod.txt\n");

    // Unstaging a new file removes it from the index; the others take HEAD's version back.
    ASSERT_TRUE(unstage_file(repo.path(), "added.txt"));
    ASSERT_TRUE(unstage_file(repo.path(), "del.txt"));
    EXPECT_EQ(staged_names(repo), "M\tmod.txt\n");
    ASSERT_TRUE(unstage_file(repo.path(), "mod.txt"));
    EXPECT_EQ(staged_names(repo), "");
    // Unstaging changes only the index: del.txt stays deleted, mod.txt keeps its edit and
    // added.txt becomes untracked again.
    EXPECT_EQ(status(repo), " D del.txt\n M mod.txt\n M other.txt\n?? added.txt\n");
}

TEST(WorktreeOps, UnstageResolvesAConflictToHead) {
    GitRepo repo;
    repo.write("c.txt", "base\n");
    repo.commit_all("base");
    repo.conflict("c.txt");
    ASSERT_TRUE(unstage_file(repo.path(), "c.txt"));
    // The first 49 characters of an ls-files --stage line are mode (6), space, a 40-character
    // object id, space and the stage number. The check therefore expects a single stage-0 entry
    // holding HEAD's blob, with the conflict stages gone.
    EXPECT_EQ(repo.git({"ls-files", "--stage", "--", "c.txt"}).substr(0, 49),
              "100644 " + chomp(repo.git({"rev-parse", "HEAD:c.txt"})) + " 0");
    EXPECT_EQ(staged_names(repo), "");
}

TEST(WorktreeOps, DiscardFile) {
    GitRepo repo;
    repo.write("both.txt", "v1\n");
    repo.write("del.txt", "keep me\n");
    repo.commit_all("base");
    repo.write("both.txt", "v2\n");
    repo.git({"add", "both.txt"});
    repo.write("both.txt", "v3\n");
    repo.remove("del.txt");
    repo.write("untracked.txt", "u\n");
    // A symlink to a missing target; the fixture's exists() uses symlink_status, so it can still
    // see the link itself.
    fs::create_symlink("nowhere", repo.path() / "dangling");

    // With changes both staged (v2) and unstaged (v3), discarding goes back to the index version
    // and leaves the staged change in place.
    ASSERT_TRUE(discard_file(repo.path(), "both.txt"));
    EXPECT_EQ(repo.read("both.txt"), "v2\n");
    EXPECT_EQ(staged_names(repo), "M\tboth.txt\n");
    ASSERT_TRUE(discard_file(repo.path(), "del.txt"));
    EXPECT_EQ(repo.read("del.txt"), "keep me\n");
    ASSERT_TRUE(discard_file(repo.path(), "untracked.txt"));
    EXPECT_FALSE(repo.exists("untracked.txt"));
    // Already gone: nothing to do, and no error.
    EXPECT_TRUE(discard_file(repo.path(), "untracked.txt"));
    // An untracked link is removed itself, even when it points nowhere.
    ASSERT_TRUE(discard_file(repo.path(), "dangling"));
    EXPECT_FALSE(repo.exists("dangling"));
    // Only the staged change survives: del.txt is restored and both untracked entries are gone.
    EXPECT_EQ(status(repo), "M  both.txt\n");
}

TEST(WorktreeOps, StageAndUnstageSingleHunks) {
    GitRepo repo;
    repo.write("f.txt", two_changes(false, false));
    repo.commit_all("base");
    repo.write("f.txt", two_changes(true, true));
    // Each call takes the identity from the repository as it is at that moment, so identities
    // taken earlier go stale once the files change.
    auto shown = [&](Shown side, size_t n) { return shown_hunk(repo.path(), "f.txt", side, n); };

    // Hunk 1 alone goes to the index.
    const HunkIdentity second = shown(Shown::WorkTree, 1);
    // Only the line-35 change reaches the index, and the work tree keeps both changes.
    ASSERT_TRUE(stage_hunk(repo.path(), "f.txt", second));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), two_changes(false, true));
    EXPECT_EQ(repo.read("f.txt"), two_changes(true, true));
    // The staged side now has one hunk; taking hunk 0 back out empties it.
    ASSERT_TRUE(unstage_hunk(repo.path(), "f.txt", shown(Shown::Index, 0)));
    EXPECT_EQ(staged_names(repo), "");
    // Stage both, then unstage only the first.
    ASSERT_TRUE(stage_hunk(repo.path(), "f.txt", shown(Shown::WorkTree, 0)));
    // After the first call the work-tree diff has only the line-35 hunk left, so index 0 names a
    // different hunk the second time.
    ASSERT_TRUE(stage_hunk(repo.path(), "f.txt", shown(Shown::WorkTree, 0)));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), two_changes(true, true));
    // Kept so that it can be reused below, after the state it describes has changed.
    const HunkIdentity staged_first = shown(Shown::Index, 0);
    ASSERT_TRUE(unstage_hunk(repo.path(), "f.txt", staged_first));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), two_changes(false, true));

    // Hunks shown once but gone now, and a file with no hunk at all.
    struct Miss {
        Result<void> result;
        std::string text;
    };
    // The results are computed in array order as the array is built. Each identity here was taken
    // from a state that no longer holds, and the absent.txt entry reuses an identity taken from
    // another file. The message names the file passed in.
    Miss misses[] = {
        {stage_hunk(repo.path(), "f.txt", second), "f.txt changed since it was shown; look again"},
        {unstage_hunk(repo.path(), "f.txt", staged_first), "f.txt changed since it was shown; look again"},
        {discard_hunk(repo.path(), "f.txt", second), "f.txt changed since it was shown; look again"},
        {stage_hunk(repo.path(), "absent.txt", second), "absent.txt changed since it was shown; look again"},
    };
    for (const auto& m : misses) {
        ASSERT_FALSE(m.result);
        EXPECT_EQ(m.result.error().message(), m.text);
    }
    // The refused calls left both the index and the work tree exactly as they were.
    EXPECT_EQ(repo.git({"show", ":f.txt"}), two_changes(false, true));
    EXPECT_EQ(repo.read("f.txt"), two_changes(true, true));
}

TEST(WorktreeOps, DiscardHunkAndUntrackedStageHunk) {
    GitRepo repo;
    repo.write("f.txt", two_changes(false, false));
    repo.commit_all("base");
    repo.write("f.txt", two_changes(true, true));
    repo.write("new.txt", "brand new\n");

    ASSERT_TRUE(discard_hunk(repo.path(), "f.txt", shown_hunk(repo.path(), "f.txt", Shown::WorkTree, 0)));
    EXPECT_EQ(repo.read("f.txt"), two_changes(false, true));
    // An untracked file, shown as one hunk of added lines, is staged whole, unless it changed since.
    const HunkIdentity untracked = shown_hunk(repo.path(), "new.txt", Shown::WorkTree, 0);
    repo.write("new.txt", "brand new\nand more\n");
    // The file grew after its identity was taken, so the stale identity is refused and nothing is
    // staged.
    auto refused = stage_hunk(repo.path(), "new.txt", untracked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "new.txt changed since it was shown; look again");
    EXPECT_EQ(staged_names(repo), "");
    // A fresh identity is accepted, and the index then holds the file's current content, including
    // the added line.
    ASSERT_TRUE(stage_hunk(repo.path(), "new.txt", shown_hunk(repo.path(), "new.txt", Shown::WorkTree, 0)));
    EXPECT_EQ(staged_names(repo), "A\tnew.txt\n");
    EXPECT_EQ(repo.git({"show", ":new.txt"}), "brand new\nand more\n");
}

// To git, a name with brackets read as a pathspec pattern would also match x1.txt, so each
// operation must touch only the file named literally.
TEST(WorktreeOps, PatternCharactersNameOnlyThatFile) {
    GitRepo repo;
    repo.write("x[1].txt", two_changes(false, false));
    repo.write("x1.txt", two_changes(false, false));
    repo.commit_all("base");
    repo.write("x[1].txt", two_changes(true, false));
    repo.write("x1.txt", two_changes(true, false));

    ASSERT_TRUE(stage_hunk(repo.path(), "x[1].txt", shown_hunk(repo.path(), "x[1].txt", Shown::WorkTree, 0)));
    EXPECT_EQ(staged_names(repo), "M\tx[1].txt\n");
    ASSERT_TRUE(stage_file(repo.path(), "x1.txt"));
    ASSERT_TRUE(unstage_file(repo.path(), "x[1].txt"));
    EXPECT_EQ(staged_names(repo), "M\tx1.txt\n");
    ASSERT_TRUE(discard_file(repo.path(), "x[1].txt"));
    EXPECT_EQ(repo.read("x[1].txt"), two_changes(false, false));
    // Discarding x[1].txt left x1.txt's unstaged change alone.
    EXPECT_EQ(repo.read("x1.txt"), two_changes(true, false));
}

TEST(WorktreeOps, PathsOutsideTheWorkTreeAreRefusedBeforeAnythingHappens) {
    fixture::TempDir outside;
    std::ofstream(outside.path() / "secret.txt") << "secret\n";
    GitRepo repo;
    repo.write("inside/f.txt", "f\n");
    repo.commit_all("base");
    // A link inside the work tree that leads out of it, for the escape/secret.txt case.
    fs::create_symlink(outside.path(), repo.path() / "escape");
    std::string absolute = (outside.path() / "secret.txt").string();

    using Op = Result<void> (*)(const fs::path&, std::string_view);
    // All six operations are fitted to one signature; the hunk operations get an empty
    // HunkIdentity, so the path must be refused before any hunk is looked at.
    const std::pair<const char*, Op> ops[] = {
        {"stage_file", stage_file},
        {"unstage_file", unstage_file},
        {"discard_file", discard_file},
        {"stage_hunk", [](const fs::path& r, std::string_view p) { return stage_hunk(r, p, HunkIdentity{}); }},
        {"unstage_hunk", [](const fs::path& r, std::string_view p) { return unstage_hunk(r, p, HunkIdentity{}); }},
        {"discard_hunk", [](const fs::path& r, std::string_view p) { return discard_hunk(r, p, HunkIdentity{}); }},
    };
    // Four ways out of the work tree: an absolute path, a parent step, a step that only leaves
    // after normalising, and a symlink.
    const std::string paths[] = {absolute, "../secret.txt", "inside/../../secret.txt", "escape/secret.txt"};
    for (const auto& [name, op] : ops) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(name) + " " + path);
            auto result = op(repo.path(), path);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "refusing path outside the work tree: " + path);
        }
        // An empty path gets its own message, for every operation.
        auto empty = op(repo.path(), "");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), "empty or invalid file path");
    }
    std::ifstream in(outside.path() / "secret.txt");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "secret");
    // The file outside is unchanged, and the only status entry is the untracked escape link, so no
    // refused call wrote anything.
    EXPECT_EQ(status(repo), "?? escape\n");
}

TEST(WorktreeOps, ALockedIndexFailsTheWriteAndKeepsTheIndex) {
    GitRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");
    repo.write("f.txt", "2\n");
    // An empty index.lock, the lock file git itself takes on the index, stands for another git
    // process holding it.
    repo.write(".git/index.lock", "");
    auto result = stage_file(repo.path(), "f.txt");
    ASSERT_FALSE(result);
    // chain() is printed only when the check fails, to show the underlying error.
    EXPECT_EQ(result.error().message(), "another git process holds the index (index.lock)")
        << result.error().chain();
    auto all = stage_all(repo.path());
    ASSERT_FALSE(all);
    repo.remove(".git/index.lock");
    // The failed calls wrote nothing to the index.
    EXPECT_EQ(staged_names(repo), "");
}

TEST(WorktreeOps, HunksOfAStagedRenameAreRefused) {
    GitRepo repo;
    repo.write("old.txt", numbered(1, 30));
    repo.commit_all("base");
    repo.git({"mv", "old.txt", "new.txt"});
    repo.write("new.txt", numbered(1, 29) + "changed\n");
    repo.git({"add", "new.txt"});
    // The index-side hunk shown for new.txt belongs to a rename from old.txt, which the operation
    // refuses to split.
    auto result = unstage_hunk(repo.path(), "new.txt", shown_hunk(repo.path(), "new.txt", Shown::Index, 0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cannot unstage a single hunk of renamed file new.txt; unstage the whole file");
    // -M makes git pair the two paths as a rename; the pair is still staged, so the refusal
    // changed nothing.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-status", "-M"}), "R096\told.txt\tnew.txt\n");
}

TEST(WorktreeOps, MissingRepository) {
    fixture::TempDir nowhere;
    auto result = stage_all(nowhere.path());
    ASSERT_FALSE(result);
    // The temporary folder is expected to have no repository above it, so discovery fails with a
    // message naming the starting folder.
    EXPECT_EQ(result.error().message(), "no git repository at or above " + nowhere.path().string());
}

// While an operation holds the index, a stat refresh of a load on another thread gives way, as it does to
// another git; once the operation is done the refresh may take the lock again.
TEST(WorktreeOps, AnOperationAndALoadOfThisProcessNeverMeetAtTheIndexLock) {
    GitRepo repo;
    repo.write("f.txt", "1\n");
    repo.commit_all("base");
    std::string index = (repo.path() / ".git" / "index").string();
    // Runs an IndexLock on another thread via std::async and waits for it. It reports whether the
    // lock was held and the error it got, as a refresh on a loading thread would.
    auto try_refresh_lock = [&] {
        return std::async(std::launch::async,
                          [&] {
                              gc::index_file::IndexLock lock(index);
                              return std::pair{lock.held(), lock.error()};
                          })
            .get();
    };
    auto opened = gc::discover_repository(repo.path());
    ASSERT_TRUE(opened);
    {
        auto held = gc::detail::IndexTransaction::begin(opened->get());
        ASSERT_TRUE(held) << held.error().chain();
        // While the transaction holds the lock, the other thread gets EEXIST and gives way instead
        // of waiting.
        EXPECT_EQ(try_refresh_lock(), std::pair(false, EEXIST));
        EXPECT_TRUE(repo.exists(".git/index.lock"));
        // Committing ends the transaction and removes index.lock, as the next check confirms.
        ASSERT_TRUE(held->commit());
    }
    EXPECT_FALSE(repo.exists(".git/index.lock"));
    // Once the transaction is done, the lock is taken without error, and its file is gone again
    // after the thread returns.
    EXPECT_EQ(try_refresh_lock(), std::pair(true, 0));
    EXPECT_FALSE(repo.exists(".git/index.lock"));
}
