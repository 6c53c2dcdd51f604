/*
 * Exercises the undo log end to end against real repositories built by the test fixture. Each test
 * opens a recording with undo::begin for a scope of refs and paths, runs an operation (one of the
 * client's own ops or a plain git command), and closes it with undo::finish, which yields an entry
 * or nothing when nothing changed. Undo, redo and their conflict checks then work by the entry's
 * id, and are judged by comparing a RepoState snapshot, taken through git plumbing, with the one
 * captured before or after the operation. Entries are refs under refs/git-client/undo/, so git
 * itself can check numbering, pruning, garbage collection, damaged or hand-built records, linked
 * work trees and bare repositories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "repo/discover.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/worktree_ops.h"
#include "repo/undo/undo.h"
#include "repo/undo/undo_p.h"

#include <git2.h>
#include "shown_hunk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
using test_support::Shown;
using test_support::shown_hunk;
using undo::Kind;
using undo::Scope;
namespace fs = std::filesystem;

namespace {

// Everything an operation can change, as git sees it: refs (the undo log's own left out), HEAD, the index
// with its stages, the stash list, and the work tree's files with their bytes and modes.
struct RepoState {
    // Each field is the text of one git listing or file scan, so comparing two snapshots is plain
    // string comparison; merge_state holds the in-progress files a stopped merge, cherry-pick or
    // reset leaves in the git folder.
    std::string refs, head, symbolic_head, index, stashes, files, merge_state;
    // The defaulted equality compares all seven fields; the main test uses it to prove that an
    // operation changed something at all.
    bool operator==(const RepoState&) const = default;
};

// Walks the tree and writes one line per symbolic link or regular file; directories give no line
// of their own, so an empty folder left behind by a restore is invisible here, while a missing or
// extra file is not.
std::string work_tree(const fs::path& root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            // Skipping the git folder keeps objects, the index and the bare remote that the pull
            // case creates under .git out of the file listing; those are compared through the
            // other fields.
            it.disable_recursion_pending();
            continue;
        }
        // Paths are relative and use forward slashes, for example "new/deep/u.txt", so the text is
        // the same however the walk reached the file.
        std::string path = it->path().lexically_relative(root).generic_string();
        // The link test must come first: is_regular_file follows the link, so the untracked link
        // to a.txt would otherwise be listed with a.txt's bytes instead of as a link.
        if (it->is_symlink()) {
            lines.push_back("link " + path + " -> " + fs::read_symlink(it->path()).string());
        } else if (it->is_regular_file()) {
            struct stat st;
            ::lstat(it->path().c_str(), &st);
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A line looks like "644 b.txt: b" followed by the file's bytes, so content and mode
            // changes both change the snapshot.
            lines.push_back(std::string(st.st_mode & S_IXUSR ? "755 " : "644 ") + path + ": " + bytes.str());
        }
    }
    // Directory iteration order is unspecified, so the lines are sorted before joining to make two
    // scans of the same tree equal.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Builds the snapshot from git's own view of the repository, so whatever the undo code writes is
// judged by git, not by the code under test.
RepoState capture(const GitRepo& repo) {
    RepoState state;
    // Each ref line carries its name, object and symbolic target; refs under refs/git-client/ are
    // dropped because finishing, undoing and redoing change the log's own refs, which would make
    // every before/after comparison fail.
    std::istringstream refs(repo.git({"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}));
    for (std::string line; std::getline(refs, line);) {
        if (!line.starts_with("refs/git-client/"))
            state.refs += line + "\n";
    }
    // HEAD, the symbolic HEAD and the stash list are read with git_result and only their output
    // kept, so an unborn or detached HEAD, where these commands print nothing, is recorded as
    // empty text instead of stopping the capture.
    state.head = repo.git_result({"rev-parse", "-q", "--verify", "HEAD"}).out;
    state.symbolic_head = repo.git_result({"symbolic-ref", "-q", "HEAD"}).out;
    // ls-files -s prints mode, object id and stage for each entry, so a conflict's stages 1 to 3
    // and a resolved stage 0 entry differ in the snapshot.
    state.index = repo.git({"ls-files", "-s"});
    // Each stash line holds its commit and its message, so a stash restored at the wrong position
    // or with a different commit is caught.
    state.stashes = repo.git_result({"stash", "list", "--format=%H %gs"}).out;
    state.files = work_tree(repo.path());
    // These files mark a merge or cherry-pick stopped at a conflict and the previous tip kept by
    // reset, merge and pull; undo must put back or remove them along with refs and files.
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "CHERRY_PICK_HEAD", "ORIG_HEAD"}) {
        if (repo.exists(fs::path(".git") / name))
            state.merge_state += std::string(name) + ": " + repo.read(fs::path(".git") / name) + "\n";
    }
    return state;
}

// Comparing field by field makes a failure name the part of the repository that differs, which a
// single operator== would not show.
void expect_state(const RepoState& actual, const RepoState& expected) {
    EXPECT_EQ(actual.refs, expected.refs);
    EXPECT_EQ(actual.head, expected.head);
    EXPECT_EQ(actual.symbolic_head, expected.symbolic_head);
    EXPECT_EQ(actual.index, expected.index);
    EXPECT_EQ(actual.stashes, expected.stashes);
    EXPECT_EQ(actual.files, expected.files);
    EXPECT_EQ(actual.merge_state, expected.merge_state);
}

std::string numbered(std::string_view changed_line = {}) {
    std::string out;
    for (int i = 1; i <= 40; ++i) {
        bool change = (i == 3 || i == 35) && !changed_line.empty();
        out += change ? std::string(changed_line) + " " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
    }
    return out;
}

// a.txt (40 lines), b.txt and c.txt committed on main.
void commit_base(const GitRepo& repo) {
    repo.write("a.txt", numbered());
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    repo.commit_all("base");
}

// Writes the two-line change to a.txt and stashes it with the text as message, leaving the work
// tree clean; repeated calls stack stashes, the newest at stash@{0}.
void stash_change(const GitRepo& repo, std::string_view text) {
    repo.write("a.txt", numbered(text));
    repo.git({"stash", "push", "-q", "-m", std::string(text)});
}

template <typename T>
void ok(const Result<T>& r) {
    // A fatal assertion here ends only this helper, not the calling test, but the failure is still
    // recorded and the error chain printed.
    ASSERT_TRUE(r) << r.error().chain();
}

// One operation under test: setup runs before the "before" snapshot, kind and scope go to
// undo::begin, and op runs between begin and finish; the function pointers take captureless
// lambdas.
struct OpCase {
    std::string_view name;
    Kind kind;
    void (*setup)(const GitRepo&);
    Scope scope;
    void (*op)(const GitRepo&);
};

// Covers the client's own operations and plain git commands run by another process, so the
// recorder must catch changes it did not make itself, including ones that stop at a conflict.
std::vector<OpCase> op_cases() {
    return {
        {"stage a file", Kind::Stage, [](const GitRepo& r) { r.write("a.txt", numbered("staged")); },
         Scope{.paths = {"a.txt"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { ok(stage_file(r.path(), "a.txt")); }},
        {"stage everything", Kind::Stage,
         [](const GitRepo& r) {
             // A modification, a deletion and an untracked file in a new folder, so staging
             // everything adds, removes and updates index entries at once.
             r.write("a.txt", numbered("staged"));
             r.remove("c.txt");
             r.write("new/file.txt", "new\n");
         },
         Scope{.worktree = Scope::Worktree::Untouched, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { ok(stage_all(r.path())); }},
        {"unstage everything", Kind::Unstage,
         [](const GitRepo& r) {
             r.write("a.txt", numbered("staged"));
             r.remove("c.txt");
             r.write("new/file.txt", "new\n");
             // Everything is staged, then a.txt changes again, so index and work tree hold
             // different versions; unstaging must leave the work tree's "later" text alone.
             r.git({"add", "-A"});
             r.write("a.txt", numbered("later"));
         },
         Scope{.worktree = Scope::Worktree::Untouched, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { ok(unstage_all(r.path())); }},
        {"unstage a file", Kind::Unstage,
         [](const GitRepo& r) {
             // a.txt is staged as "staged" and then edited further, so unstaging restores the
             // index entry while the work tree keeps "later".
             r.write("a.txt", numbered("staged"));
             r.git({"add", "a.txt"});
             r.write("a.txt", numbered("later"));
         },
         Scope{.paths = {"a.txt"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { ok(unstage_file(r.path(), "a.txt")); }},
        {"discard a modified file", Kind::Discard, [](const GitRepo& r) { r.write("a.txt", numbered("lost")); },
         Scope{.paths = {"a.txt"}}, [](const GitRepo& r) { ok(discard_file(r.path(), "a.txt")); }},
        {"discard an untracked file", Kind::Discard, [](const GitRepo& r) { r.write("new/deep/u.txt", "untracked\n"); },
         Scope{.paths = {"new/deep/u.txt"}}, [](const GitRepo& r) { ok(discard_file(r.path(), "new/deep/u.txt")); }},
        {"discard an untracked file with an odd name", Kind::Discard,
         [](const GitRepo& r) { r.write("odd %41\tname\n.txt", "odd\n"); }, Scope{.paths = {"odd %41\tname\n.txt"}},
         [](const GitRepo& r) { ok(discard_file(r.path(), "odd %41\tname\n.txt")); }},
        {"discard a hunk", Kind::Discard, [](const GitRepo& r) { r.write("a.txt", numbered("two hunks")); },
         Scope{.paths = {"a.txt"}},
         [](const GitRepo& r) { ok(discard_hunk(r.path(), "a.txt", shown_hunk(r.path(), "a.txt", Shown::WorkTree, 0))); }},
        {"discard an untracked symbolic link", Kind::Discard,
         [](const GitRepo& r) { fs::create_symlink("a.txt", r.path() / "link"); }, Scope{.paths = {"link"}},
         [](const GitRepo& r) { ok(discard_file(r.path(), "link")); }},
        {"discard a file made executable", Kind::Discard,
         [](const GitRepo& r) {
             r.write("b.txt", "b changed\n");
             // Content and execute bits change together; discarding must restore bytes and the 644
             // mode, and undo must bring both back.
             fs::permissions(r.path() / "b.txt", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
         },
         Scope{.paths = {"b.txt"}}, [](const GitRepo& r) { ok(discard_file(r.path(), "b.txt")); }},
        {"commit", Kind::Commit,
         [](const GitRepo& r) {
             r.write("a.txt", numbered("committed"));
             // The change is staged before the recording starts; the commit then moves the branch
             // HEAD points to, and the scope's "HEAD" is reported as that branch.
             r.git({"add", "a.txt"});
         },
         Scope{.refs = {"HEAD"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { ok(create_commit(r.path(), "second\n")); }},
        {"checkout of another branch with local changes", Kind::Checkout,
         [](const GitRepo& r) {
             // The other branch changes b.txt, adds a nested file and deletes c.txt; back on main,
             // a.txt, which both branches share, gets a local change, and an untracked file is
             // added, so checkout carries both over.
             r.git({"checkout", "-q", "-b", "other"});
             r.write("b.txt", "b on other\n");
             r.write("only/on/other.txt", "other\n");
             r.remove("c.txt");
             r.commit_all("other");
             r.git({"checkout", "-q", "main"});
             r.write("a.txt", numbered("local"));
             r.write("untracked.txt", "u\n");
         },
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { ok(checkout_revision(r.path(), "other")); }},
        {"create a branch", Kind::CreateBranch, [](const GitRepo&) {},
         Scope{.refs = {"refs/heads/feature"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { ok(create_branch_at_head(r.path(), "feature")); }},
        {"delete a branch", Kind::DeleteBranch,
         [](const GitRepo& r) {
             // The commit on old exists on no other branch, so after the deletion only the undo
             // log keeps it; the garbage collection test depends on that.
             r.git({"checkout", "-q", "-b", "old"});
             r.write("old.txt", "old\n");
             r.commit_all("only on old");
             r.git({"checkout", "-q", "main"});
         },
         Scope{.refs = {"refs/heads/old"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { ok(delete_branch(r.path(), "old")); }},
        {"stash save", Kind::StashSave,
         [](const GitRepo& r) {
             // An earlier stash already exists, so this save pushes it to stash@{1}; the save
             // takes both an unstaged change to a.txt and a staged one to b.txt.
             stash_change(r, "earlier");
             r.write("a.txt", numbered("saved"));
             r.write("b.txt", "b staged\n");
             r.git({"add", "b.txt"});
         },
         Scope{.refs = {"refs/stash"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { ok(save_stash(r.path(), "second")); }},
        {"the first stash save", Kind::StashSave, [](const GitRepo& r) { r.write("a.txt", numbered("saved")); },
         Scope{.refs = {"refs/stash"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { ok(save_stash(r.path(), "first")); }},
        {"stash pop (git stash pop)", Kind::StashPop,
         [](const GitRepo& r) {
             // Two stashes, so pop applies and drops "two", the newest; the untracked file is not
             // part of either stash and must come through unchanged.
             stash_change(r, "one");
             stash_change(r, "two");
             r.write("untracked.txt", "u\n");
         },
         Scope{.refs = {"refs/stash"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { r.git({"stash", "pop", "-q"}); }},
        {"pull that fast-forwards (git pull)", Kind::Pull,
         [](const GitRepo& r) {
             // The remote lives in the git folder, out of the work tree's sight.
             r.git({"init", "-q", "--bare", ".git/origin.git"});
             // The bare remote sits inside .git, out of the work tree scan's sight.
             r.git({"remote", "add", "origin", ".git/origin.git"});
             r.git({"push", "-q", "origin", "main"});
             // The fetch creates refs/remotes/origin/main at the base commit, one of the two refs
             // the pull then moves.
             r.git({"fetch", "-q", "origin"});
             // A commit is built on a throwaway branch and pushed as the remote's main; deleting
             // the branch leaves main one commit behind, with the new commit reachable only
             // through the remote.
             r.git({"checkout", "-q", "-b", "ahead"});
             r.write("pulled/new.txt", "pulled\n");
             r.write("b.txt", "b pulled\n");
             r.commit_all("upstream work");
             r.git({"push", "-q", "origin", "ahead:main"});
             r.git({"checkout", "-q", "main"});
             r.git({"branch", "-q", "-D", "ahead"});
             // The upstream commit touches b.txt and a new file but not a.txt, so the fast-forward
             // keeps this local change.
             r.write("a.txt", numbered("local"));
         },
         Scope{.refs = {"HEAD", "refs/remotes/origin/main"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { r.git({"pull", "-q", "--ff-only", "origin", "main"}); }},
        {"stash apply with a conflict", Kind::StashApply,
         [](const GitRepo& r) {
             // The stash and the later commit change the same lines of a.txt differently, so
             // applying the stash stops with a conflict in that single file.
             stash_change(r, "stashed");
             r.write("a.txt", numbered("committed"));
             r.commit_all("clash");
         },
         Scope{.breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) {
             auto applied = apply_stash(r.path(), 0);
             ASSERT_TRUE(applied) << applied.error().chain();
             // One conflicting file, a.txt, is what the setup makes.
             EXPECT_EQ(applied->conflicts, 1u);
         }},
        {"stash drop of the middle of three", Kind::StashDrop,
         [](const GitRepo& r) {
             // Three stashes "one", "two", "three", newest first; dropping stash@{1} removes
             // "two", and undo must put it back between the other two, with a commit kept only by
             // the log.
             stash_change(r, "one");
             stash_change(r, "two");
             stash_change(r, "three");
         },
         Scope{.refs = {"refs/stash"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { r.git({"stash", "drop", "-q", "stash@{1}"}); }},
        {"amend (git commit --amend)", Kind::Amend,
         [](const GitRepo& r) {
             // The staged change goes into a new commit that replaces the base commit at the
             // branch tip.
             r.write("a.txt", numbered("amended"));
             r.git({"add", "a.txt"});
         },
         Scope{.refs = {"HEAD"}, .worktree = Scope::Worktree::Untouched},
         [](const GitRepo& r) { r.git({"commit", "-q", "--amend", "-m", "base, amended"}); }},
        {"hard reset with local changes (git reset --hard HEAD~)", Kind::Reset,
         [](const GitRepo& r) {
             // A second commit changes b.txt and adds added.txt; then an unstaged change to a.txt
             // and a staged one to c.txt. reset --hard HEAD~ drops the commit and both local
             // changes.
             r.write("b.txt", "b two\n");
             r.write("added.txt", "added\n");
             r.commit_all("two");
             r.write("a.txt", numbered("local"));
             r.write("c.txt", "c staged\n");
             r.git({"add", "c.txt"});
         },
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { r.git({"reset", "-q", "--hard", "HEAD~"}); }},
        {"cherry-pick (git cherry-pick)", Kind::CherryPick,
         [](const GitRepo& r) {
             // topic's only commit adds a new file in a new folder; cherry-picking it onto main
             // adds the file there.
             r.git({"checkout", "-q", "-b", "topic"});
             r.write("picked/file.txt", "picked\n");
             r.commit_all("to pick");
             r.git({"checkout", "-q", "main"});
         },
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { r.git({"cherry-pick", "topic"}); }},
        {"revert (git revert)", Kind::Revert, [](const GitRepo&) {},
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { r.git({"revert", "--no-edit", "HEAD"}); }},
        {"merge that stops at a conflict (git merge)", Kind::Merge,
         [](const GitRepo& r) {
             // Both branches change c.txt differently, so the merge stops with conflict stages and
             // in-progress files; the expectation on the exit status proves it did stop.
             r.git({"checkout", "-q", "-b", "side"});
             r.write("c.txt", "side\n");
             r.write("side-only.txt", "side\n");
             r.commit_all("side");
             r.git({"checkout", "-q", "main"});
             r.write("c.txt", "main\n");
             r.commit_all("main");
         },
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { EXPECT_NE(r.git_result({"merge", "-q", "side"}).status, 0); }},
        {"cherry-pick that stops at a conflict (git cherry-pick)", Kind::CherryPick,
         [](const GitRepo& r) {
             // The same clash for a cherry-pick, which leaves CHERRY_PICK_HEAD instead of
             // MERGE_HEAD.
             r.git({"checkout", "-q", "-b", "topic"});
             r.write("c.txt", "topic\n");
             r.commit_all("to pick");
             r.git({"checkout", "-q", "main"});
             r.write("c.txt", "main\n");
             r.commit_all("main");
         },
         Scope{.refs = {"HEAD"}, .breadth = Scope::Breadth::AllChanges},
         [](const GitRepo& r) { EXPECT_NE(r.git_result({"cherry-pick", "topic"}).status, 0); }},
        {"a conflict resolved", Kind::Stage, [](const GitRepo& r) { r.conflict("c.txt"); }, Scope{.paths = {"c.txt"}},
         [](const GitRepo& r) {
             // The setup leaves c.txt with three conflict stages; adding the resolved file
             // replaces them with one stage 0 entry, and undo must bring all three back.
             r.write("c.txt", "resolved\n");
             r.git({"add", "c.txt"});
         }},
    };
}

} // namespace

// For every kind of operation: undo brings back what was there before, redo what was there after.
TEST(Undo, UndoAndRedoRestoreEveryOperation) {
    // Each case gets a fresh repository, so no case sees another's refs, stashes or log entries.
    for (const auto& c : op_cases()) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        commit_base(repo);
        c.setup(repo);
        RepoState before = capture(repo);
        // begin must run before the operation: it records the scope's state as it is now, and
        // finish compares against that.
        auto recording = undo::begin(repo.path(), c.kind, std::string(c.name), c.scope);
        ASSERT_TRUE(recording) << recording.error().chain();
        c.op(repo);
        // finish takes the recording by value; the outer result carries errors and the inner
        // optional is empty when nothing in scope changed.
        auto entry = undo::finish(std::move(*recording));
        ASSERT_TRUE(entry) << entry.error().chain();
        ASSERT_TRUE(entry->has_value());
        EXPECT_FALSE((*entry)->touched.empty());
        RepoState after = capture(repo);
        // Without this, a case whose operation changed nothing would pass the undo and redo checks
        // trivially.
        ASSERT_NE(after, before);

        // Nothing changed between finish and this check, so the conflict list must be empty and
        // undo must proceed without Overwrite::Allow.
        auto conflicts = undo::undo_conflicts(repo.path(), (*entry)->id);
        ASSERT_TRUE(conflicts) << conflicts.error().chain();
        EXPECT_EQ(*conflicts, std::vector<std::string>{});
        auto undone = undo::undo(repo.path(), (*entry)->id);
        ASSERT_TRUE(undone) << undone.error().chain();
        {
            SCOPED_TRACE("after undo");
            expect_state(capture(repo), before);
        }
        auto redone = undo::redo(repo.path(), (*entry)->id);
        ASSERT_TRUE(redone) << redone.error().chain();
        {
            SCOPED_TRACE("after redo");
            expect_state(capture(repo), after);
        }
        // fsck checks that the refs, index and objects left by undo and redo are consistent by
        // git's own rules.
        EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
    }
}

TEST(Undo, RefusesWhenARestoredFileWasEditedAndOverwritesWhenAllowed) {
    GitRepo repo;
    commit_base(repo);
    repo.write("a.txt", "work\n");
    RepoState before = capture(repo);
    auto recording = undo::begin(repo.path(), Kind::Discard, "discard a.txt", Scope{.paths = {"a.txt"}});
    ASSERT_TRUE(recording) << recording.error().chain();
    ASSERT_TRUE(discard_file(repo.path(), "a.txt"));
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry);
    // An edit made after the discard; undoing now would replace it with the discarded "work" text.
    repo.write("a.txt", "edited since\n");
    RepoState edited = capture(repo);

    // The conflict line names the file and the kind of change; undo fails with the same text,
    // prefixed by "undo: " and the entry's description.
    auto conflicts = undo::undo_conflicts(repo.path(), (*entry)->id);
    ASSERT_TRUE(conflicts);
    EXPECT_EQ(*conflicts, std::vector<std::string>{"a.txt was edited after the discard"});
    auto refused = undo::undo(repo.path(), (*entry)->id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_EQ(refused.error().chain(), "undo: discard a.txt: a.txt was edited after the discard");
    // A refused undo changes nothing, not even the edited file.
    expect_state(capture(repo), edited);
    auto next = undo::next_undo(repo.path());
    ASSERT_TRUE(next && *next);
    // The entry stays Done, so it is still the next one to undo.
    EXPECT_EQ((*next)->state, undo::Entry::State::Done);

    // With Overwrite::Allow the edit is replaced and the repository returns to its state before
    // the discard.
    ASSERT_TRUE(undo::undo(repo.path(), (*entry)->id, undo::Overwrite::Allow));
    expect_state(capture(repo), before);
}

TEST(Undo, ConflictLinesNameEachChangedPlace) {
    GitRepo repo;
    commit_base(repo);
    repo.write("a.txt", "work\n");
    repo.write("gone.txt", "untracked\n");
    auto recording = undo::begin(repo.path(), Kind::Commit, "everything",
                                 Scope{.refs = {"HEAD", "refs/heads/new"}, .paths = {"a.txt", "b.txt", "gone.txt"}});
    ASSERT_TRUE(recording);
    repo.git({"add", "a.txt"});
    repo.git({"commit", "-qm", "two"});
    repo.git({"branch", "new"});
    repo.write("b.txt", "b2\n");
    repo.remove("gone.txt");
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry) << (entry ? "" : entry.error().chain());
    // The touched list gives refs first, then paths, each in order; "HEAD" appears as
    // refs/heads/main, the branch it pointed to.
    EXPECT_EQ((*entry)->touched,
              (std::vector<std::string>{"refs/heads/main", "refs/heads/new", "a.txt", "b.txt", "gone.txt"}));

    // After the entry: main moves, new is deleted, gone.txt, which the operation removed, comes
    // back, b.txt gains an execute bit, and a.txt leaves the index.
    repo.git({"commit", "--allow-empty", "-qm", "three"});
    repo.git({"branch", "-D", "new"});
    repo.write("gone.txt", "back\n");
    fs::permissions(repo.path() / "b.txt", fs::perms::owner_exec, fs::perm_options::add);
    repo.git({"rm", "-q", "--cached", "a.txt"});
    auto conflicts = undo::undo_conflicts(repo.path(), (*entry)->id);
    ASSERT_TRUE(conflicts);
    // One line per changed place, in the order of the touched list, each ending with "after the"
    // and the entry's kind.
    EXPECT_EQ(*conflicts, (std::vector<std::string>{
                              "refs/heads/main moved after the commit",
                              "refs/heads/new was deleted after the commit",
                              "a.txt changed in the index after the commit",
                              "b.txt changed its mode after the commit",
                              "gone.txt was created after the commit",
                          }));
}

// The objects an entry needs stay when git collects garbage: the discarded bytes and the dropped stash
// are reachable only from the log.
TEST(Undo, SurvivesGarbageCollection) {
    for (const auto& c : op_cases()) {
        // Only these three cases leave objects that nothing but the log reaches: the discarded
        // bytes, the dropped stash and the deleted branch's commit.
        if (c.name != "discard a modified file" && c.name != "stash drop of the middle of three" &&
            c.name != "delete a branch")
            continue;
        SCOPED_TRACE(c.name);
        GitRepo repo;
        commit_base(repo);
        c.setup(repo);
        RepoState before = capture(repo);
        auto recording = undo::begin(repo.path(), c.kind, std::string(c.name), c.scope);
        ASSERT_TRUE(recording);
        c.op(repo);
        auto entry = undo::finish(std::move(*recording));
        ASSERT_TRUE(entry && *entry);
        // Expiring every reflog first removes the other references to those objects, so the prune
        // that follows would delete them unless the log's refs keep them.
        repo.git({"-c", "gc.reflogExpire=now", "-c", "gc.reflogExpireUnreachable=now", "reflog", "expire", "--all"});
        repo.git({"gc", "-q", "--prune=now"});
        auto undone = undo::undo(repo.path(), (*entry)->id);
        ASSERT_TRUE(undone) << undone.error().chain();
        expect_state(capture(repo), before);
    }
}

// a.txt is unchanged, so staging it alters nothing in scope.
TEST(Undo, AnOperationThatChangedNothingLeavesNoEntry) {
    GitRepo repo;
    commit_base(repo);
    auto recording = undo::begin(repo.path(), Kind::Stage, "stage a.txt",
                                 Scope{.refs = {"HEAD"}, .paths = {"a.txt"}});
    ASSERT_TRUE(recording);
    ASSERT_TRUE(stage_file(repo.path(), "a.txt"));
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry) << entry.error().chain();
    // Success with no entry, and no log ref written, as the empty log shows.
    EXPECT_FALSE(entry->has_value());
    auto log = undo::log(repo.path());
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->empty());
}

namespace {

// Records one change of f.txt and returns its entry's id.
uint64_t record_write(const GitRepo& repo, const std::string& path, const std::string& text) {
    auto recording = undo::begin(repo.path(), Kind::Edit, "write " + path, Scope{.paths = {path}});
    EXPECT_TRUE(recording);
    repo.write(path, text);
    auto entry = undo::finish(std::move(*recording));
    EXPECT_TRUE(entry && *entry);
    return entry && *entry ? (*entry)->id : 0;
}

} // namespace

TEST(Undo, TheLogSurvivesReopeningNewestFirst) {
    GitRepo repo;
    commit_base(repo);
    // On a fresh repository these two entries take ids 1 and 2.
    uint64_t first = record_write(repo, "x.txt", "x\n");
    uint64_t second = record_write(repo, "y.txt", "y\n");
    // Another process (here: git) sees the entries as refs, and a fresh open from a subfolder reads them.
    EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/git-client/undo/"}),
              "refs/git-client/undo/0000000001\nrefs/git-client/undo/0000000002\n");
    fs::create_directories(repo.path() / "sub");
    // Discovery from a subfolder finds the same repository and its log.
    auto log = undo::log(repo.path() / "sub");
    ASSERT_TRUE(log) << log.error().chain();
    ASSERT_EQ(log->size(), 2u);
    // The log lists entries newest first: index 0 holds the second write.
    EXPECT_EQ((*log)[0].id, second);
    EXPECT_EQ((*log)[0].kind, Kind::Edit);
    EXPECT_EQ((*log)[0].description, "write y.txt");
    EXPECT_EQ((*log)[0].touched, std::vector<std::string>{"y.txt"});
    EXPECT_EQ((*log)[0].state, undo::Entry::State::Done);
    EXPECT_EQ((*log)[1].id, first);
}

TEST(Undo, NextUndoAndRedoFollowTheOrderOfUndoing) {
    GitRepo repo;
    commit_base(repo);
    uint64_t one = record_write(repo, "1.txt", "1\n");
    uint64_t two = record_write(repo, "2.txt", "2\n");
    uint64_t three = record_write(repo, "3.txt", "3\n");
    // value() takes the result on success; value_or maps "no entry" to a default Entry, whose id
    // the checks below expect to be 0.
    auto next_undo = [&] { return undo::next_undo(repo.path()).value().value_or(undo::Entry{}).id; };
    auto next_redo = [&] { return undo::next_redo(repo.path()).value().value_or(undo::Entry{}).id; };
    // Before any undo, the newest entry is next to undo and nothing can be redone.
    EXPECT_EQ(next_undo(), three);
    EXPECT_EQ(next_redo(), 0u);
    ASSERT_TRUE(undo::undo(repo.path(), three));
    ASSERT_TRUE(undo::undo(repo.path(), two));
    // After undoing three then two, one is next to undo and two, the last undone, is next to redo.
    EXPECT_EQ(next_undo(), one);
    EXPECT_EQ(next_redo(), two);
    // Redoing two makes it next to undo again; three stays undone, so 3.txt is still absent.
    ASSERT_TRUE(undo::redo(repo.path(), two));
    EXPECT_EQ(next_undo(), two);
    EXPECT_EQ(next_redo(), three);
    EXPECT_FALSE(repo.exists("3.txt"));

    // Undoing an entry already in the undone state fails with a message naming its description.
    auto again = undo::undo(repo.path(), three);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "undo: write 3.txt: it is undone already");
    auto missing = undo::undo(repo.path(), 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), base::ErrorCode::NotFound);
    EXPECT_EQ(missing.error().chain(), "no undo entry 99");

    // A new operation after an undo ends what can be redone.
    record_write(repo, "4.txt", "4\n");
    // Entry four ends redo for three, which was still undone.
    EXPECT_EQ(next_redo(), 0u);
}

// 203 entries are written; the log keeps the 200 newest, ids 203 down to 4.
TEST(Undo, PruningKeepsTheNewest200AndDropsOldEntries) {
    GitRepo repo;
    commit_base(repo);
    for (int i = 1; i <= 203; ++i)
        record_write(repo, "f.txt", std::to_string(i) + "\n");
    auto log = undo::log(repo.path());
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 200u);
    EXPECT_EQ(log->front().id, 203u);
    EXPECT_EQ(log->back().id, 4u);

    auto opened = discover_repository(repo.path());
    ASSERT_TRUE(opened);
    // The newest entry's time; all 200 entries were written within moments, so they age together.
    int64_t now = log->front().time;
    constexpr int64_t day = 24 * 60 * 60;
    // prune is called with chosen clocks: at 13 days every entry stays and at 15 days all go,
    // which the test expects from k_max_age as it stands.
    ASSERT_TRUE(undo::detail::prune(opened->get(), now + 13 * day, 200, undo::detail::k_max_age));
    EXPECT_EQ(undo::log(repo.path())->size(), 200u);
    ASSERT_TRUE(undo::detail::prune(opened->get(), now + 15 * day, 200, undo::detail::k_max_age));
    EXPECT_EQ(undo::log(repo.path())->size(), 0u);
    // An emptied log leaves no ref at all under refs/git-client/.
    EXPECT_EQ(repo.git({"for-each-ref", "refs/git-client/"}), "");
}

// A linked work tree shares the repository's refs but keeps its own log.
TEST(Undo, EachWorkTreeHasItsOwnLog) {
    GitRepo repo;
    commit_base(repo);
    fixture::TempDir other;
    fs::path linked = other.path() / "linked";
    // The linked work tree gets a new branch, side, and lives outside the main repository's
    // folder.
    repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
    uint64_t main_entry = record_write(repo, "x.txt", "x\n");
    auto recording = undo::begin(linked, Kind::Edit, "write y.txt", Scope{.paths = {"y.txt"}});
    ASSERT_TRUE(recording);
    // The fixture's writers act on the main work tree, so the linked tree's file is written
    // directly.
    std::ofstream(linked / "y.txt") << "y\n";
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry);

    // One numbering for the repository: the entries are refs of the common git folder.
    EXPECT_EQ((*entry)->id, main_entry + 1);
    EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/git-client/undo/"}),
              "refs/git-client/undo/0000000001\nrefs/git-client/undo/0000000002\n");
    // The linked tree's log lists only its own entry, although both are refs in the shared git
    // folder.
    auto log = undo::log(linked);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().description, "write y.txt");
    // The main tree's entry cannot be reached from the linked tree; it reads as not found.
    EXPECT_EQ(undo::undo(linked, main_entry).error().code(), base::ErrorCode::NotFound);
    ASSERT_TRUE(undo::undo(linked, (*entry)->id));
    // Undoing the linked entry removes y.txt there and leaves the main tree's x.txt in place.
    EXPECT_FALSE(fs::exists(linked / "y.txt"));
    EXPECT_TRUE(repo.exists("x.txt"));
}

TEST(Undo, MovedRefsSayInTheirReflogWhoMovedThem) {
    GitRepo repo;
    commit_base(repo);
    repo.write("a.txt", "second\n");
    repo.git({"add", "a.txt"});
    auto recording = undo::begin(repo.path(), Kind::Commit, "commit second", Scope{.refs = {"HEAD"}});
    ASSERT_TRUE(recording);
    ASSERT_TRUE(create_commit(repo.path(), "second\n"));
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry);
    // The scope named HEAD, and the entry reports the branch HEAD pointed to.
    EXPECT_EQ((*entry)->touched, std::vector<std::string>{"refs/heads/main"});

    ASSERT_TRUE(undo::undo(repo.path(), (*entry)->id));
    // The reflog line is "undo: " plus the description, on the branch and, since HEAD points to
    // it, on HEAD too.
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"}), "undo: commit second\n");
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "HEAD"}), "undo: commit second\n");
    // What the commit took from the index is staged again, as after `git reset --soft HEAD~`.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  a.txt\n");
    ASSERT_TRUE(undo::redo(repo.path(), (*entry)->id));
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"}), "redo: commit second\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    // An entry goes back and forth as often as asked; each move is one more reflog line.
    std::string tip = repo.head();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(undo::undo(repo.path(), (*entry)->id));
        ASSERT_TRUE(undo::redo(repo.path(), (*entry)->id));
    }
    EXPECT_EQ(repo.head(), tip);
    EXPECT_EQ(repo.git({"reflog", "--format=%gs", "-4", "refs/heads/main"}),
              "redo: commit second\nundo: commit second\nredo: commit second\nundo: commit second\n");
    EXPECT_EQ(undo::log(repo.path())->size(), 1u);
}

// Restored index entries, and entries whose files were rewritten, carry their files' stat data, so that git's
// plumbing, which does not refresh the index, sees those files unchanged.
TEST(Undo, IndexEntriesMatchTheirRestoredFiles) {
    GitRepo repo;
    commit_base(repo);
    // a.txt is staged and b.txt changed in the work tree; unstaging a.txt and discarding b.txt are
    // then recorded as separate entries.
    repo.write("a.txt", "staged\n");
    repo.write("b.txt", "changed\n");
    repo.git({"add", "a.txt"});
    auto unstaging = undo::begin(repo.path(), Kind::Unstage, "unstage a.txt",
                                 Scope{.paths = {"a.txt"}, .worktree = Scope::Worktree::Untouched});
    ASSERT_TRUE(unstaging);
    ASSERT_TRUE(unstage_file(repo.path(), "a.txt"));
    auto unstaged = undo::finish(std::move(*unstaging));
    ASSERT_TRUE(unstaged && *unstaged);
    auto discarding = undo::begin(repo.path(), Kind::Discard, "discard b.txt", Scope{.paths = {"b.txt"}});
    ASSERT_TRUE(discarding);
    ASSERT_TRUE(discard_file(repo.path(), "b.txt"));
    auto discarded = undo::finish(std::move(*discarding));
    ASSERT_TRUE(discarded && *discarded);

    // The undos run newest first: b.txt gets "changed" back, then a.txt's staged entry returns.
    ASSERT_TRUE(undo::undo(repo.path(), (*discarded)->id));
    ASSERT_TRUE(undo::undo(repo.path(), (*unstaged)->id));
    // diff-files does not refresh stat data, so a.txt is missing from this list only if its
    // restored index entry matches the file; b.txt differs in content.
    EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "b.txt\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  a.txt\n M b.txt\n");
    // Redo rewrites b.txt to the committed text, and its index entry must match the rewritten
    // file, so diff-files lists nothing.
    ASSERT_TRUE(undo::redo(repo.path(), (*discarded)->id));
    EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  a.txt\n");
}

// The recorder reads index entries straight from the index file; what it reads is what libgit2 reads, for
// every index version and the flags and stages it keeps.
TEST(Undo, TheIndexScanReadsWhatLibgit2Reads) {
    struct Case {
        std::string_view name;
        std::string_view version;
    };
    // Git's index formats: version 3 adds extended flags, which intent-to-add and skip-worktree
    // need, and version 4 compresses paths.
    constexpr Case cases[] = {{"version 2", "2"}, {"version 3", "3"}, {"version 4", "4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        commit_base(repo);
        repo.write("dir/x.txt", "x\n");
        repo.write("dir/sub/y.txt", "y\n");
        repo.write("dir2/z.txt", "z\n");
        repo.commit_all("folders");
        // The conflict gives c.txt stages 1 to 3; -N adds new.txt as intent-to-add and
        // skip-worktree marks b.txt, then the index is rewritten in the chosen version.
        repo.conflict("c.txt");
        repo.write("new.txt", "intent\n");
        repo.git({"add", "-N", "new.txt"});
        repo.git({"update-index", "--skip-worktree", "b.txt"});
        repo.git({"update-index", "--index-version", std::string(c.version)});
        auto opened = discover_repository(repo.path());
        ASSERT_TRUE(opened);
        // missing.txt has no entry and gets no key in the result; "dir" matches no entry as a
        // path, while the "dir/" prefix covers dir/x.txt and dir/sub/y.txt but not dir2/z.txt,
        // since the slash ends the match.
        std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "new.txt", "missing.txt", "dir"};
        auto scanned = undo::detail::scan_index(opened->get(), paths, {"dir/"});
        ASSERT_TRUE(scanned);
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, opened->get()), 0);
        std::map<std::string, std::vector<undo::detail::IndexEntryValue>> expected;
        for (const auto& path : {"a.txt", "b.txt", "c.txt", "new.txt", "dir/x.txt", "dir/sub/y.txt"})
            expected[path] = undo::detail::read_index_entries(raw, path);
        git_index_free(raw);
        EXPECT_EQ(*scanned, expected);
        // Besides matching libgit2, the scan must keep all three conflict stages and each flag.
        EXPECT_EQ((*scanned)["c.txt"].size(), 3u);
        EXPECT_EQ((*scanned)["new.txt"].at(0).flags, GIT_INDEX_ENTRY_INTENT_TO_ADD);
        EXPECT_EQ((*scanned)["b.txt"].at(0).flags, GIT_INDEX_ENTRY_SKIP_WORKTREE);
    }
}

// A scope path that names a folder stands for every file under it, in the work tree and in the index.
TEST(Undo, AFolderInTheScopeCoversTheFilesUnderIt) {
    GitRepo repo;
    commit_base(repo);
    repo.write("dir/tracked.txt", "t\n");
    repo.commit_all("dir");
    repo.write("dir/tracked.txt", "changed\n");
    repo.write("dir/deep/untracked.txt", "u\n");
    RepoState before = capture(repo);
    auto recording = undo::begin(repo.path(), Kind::Discard, "discard dir", Scope{.paths = {"dir"}});
    ASSERT_TRUE(recording);
    // Tracked files under dir are checked out and untracked ones cleaned by git itself, not by the
    // client.
    repo.git({"checkout", "--", "dir"});
    repo.git({"clean", "-fdq", "dir"});
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry);
    // The folder expands to the files under it, sorted, in the touched list; the folder itself is
    // not listed.
    EXPECT_EQ((*entry)->touched, (std::vector<std::string>{"dir/deep/untracked.txt", "dir/tracked.txt"}));
    ASSERT_TRUE(undo::undo(repo.path(), (*entry)->id));
    expect_state(capture(repo), before);
}

// An entry is read from refs that anyone could have written: a path that leads out of the work tree or into
// the git folder is refused before anything is touched.
TEST(Undo, RefusesRecordedPathsOutsideTheWorkTree) {
    struct Case {
        std::string_view path;
        std::string_view error;
    };
    constexpr Case cases[] = {
        {"../outside.txt", "undo: crafted: refusing path outside the work tree: ../outside.txt"},
        {".git/hooks/pre-commit", "undo: crafted: refusing to restore .git/hooks/pre-commit"},
        {"sub/.GIT/config", "undo: crafted: refusing to restore sub/.GIT/config"},
        {"/etc/crafted", "undo: crafted: refusing path outside the work tree: /etc/crafted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        GitRepo repo;
        commit_base(repo);
        auto opened = discover_repository(repo.path());
        ASSERT_TRUE(opened);
        // Builds an entry by hand: before, the path held a blob of planted text; after, nothing,
        // so undoing it would create the file.
        undo::detail::Record record;
        record.entry.kind = Kind::Discard;
        record.entry.description = "crafted";
        record.worktree = git_repository_workdir(opened->get());
        std::string blob = fixture::chomp(repo.git_result({"hash-object", "-w", "--stdin"}, "planted\n").out);
        record.before.files[std::string(c.path)] = {0100644, blob};
        record.after.files[std::string(c.path)] = {};
        // Entries are stored as a commit whose tree holds one blob, "meta", with the encoded
        // record; the ref's number gives the id, here 1.
        std::string meta = fixture::chomp(repo.git_result({"hash-object", "-w", "--stdin"}, undo::detail::encode(record)).out);
        std::string tree = fixture::chomp(repo.git_result({"mktree"}, "100644 blob " + meta + "\tmeta\n").out);
        std::string commit = fixture::chomp(repo.git({"commit-tree", tree, "-m", "crafted"}));
        repo.git({"update-ref", "refs/git-client/undo/0000000001", commit});
        RepoState before = capture(repo);

        auto refused = undo::undo(repo.path(), 1);
        ASSERT_FALSE(refused);
        // The refusal comes before any change: the repository snapshot is unchanged and no file
        // appears beside the work tree.
        EXPECT_EQ(refused.error().chain(), c.error);
        expect_state(capture(repo), before);
        EXPECT_FALSE(fs::exists(repo.path().parent_path() / "outside.txt"));
    }
}

// A ref under the log's namespace that is no entry hides nothing else: the log leaves it out.
TEST(Undo, ADamagedEntryIsLeftOutOfTheLog) {
    GitRepo repo;
    commit_base(repo);
    uint64_t good = record_write(repo, "x.txt", "x\n");
    // Entry 2's meta blob does not decode, and entry 3 is the base commit, whose tree has no meta
    // blob.
    std::string blob = fixture::chomp(repo.git_result({"hash-object", "-w", "--stdin"}, "not a record\n").out);
    std::string tree = fixture::chomp(repo.git_result({"mktree"}, "100644 blob " + blob + "\tmeta\n").out);
    repo.git({"update-ref", "refs/git-client/undo/0000000002", fixture::chomp(repo.git({"commit-tree", tree, "-m", "x"}))});
    repo.git({"update-ref", "refs/git-client/undo/0000000003", repo.head()}); // a commit without meta
    auto log = undo::log(repo.path());
    ASSERT_TRUE(log) << log.error().chain();
    // The log leaves both damaged entries out and lists only the good one.
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().id, good);
    // Asked for by id, each damaged entry reports why it cannot be read.
    EXPECT_EQ(undo::undo(repo.path(), 2).error().chain(), "read undo entry 2: damaged undo record: unknown format");
    EXPECT_EQ(undo::undo(repo.path(), 3).error().chain(), "read undo entry 3: it has no meta");
    // The next entry takes the next free id.
    EXPECT_EQ(record_write(repo, "y.txt", "y\n"), 4u);
}

TEST(Undo, RefusesWhileAnotherGitHoldsTheIndex) {
    GitRepo repo;
    commit_base(repo);
    uint64_t id = record_write(repo, "x.txt", "x\n");
    // An index.lock file, the marker git leaves while writing the index, even when empty.
    std::ofstream(repo.path() / ".git/index.lock") << "";
    RepoState before = capture(repo);
    auto refused = undo::undo(repo.path(), id);
    ASSERT_FALSE(refused);
    // Undo stops with Aborted and changes nothing; once the lock is gone the same undo succeeds.
    EXPECT_EQ(refused.error().code(), base::ErrorCode::Aborted);
    EXPECT_EQ(refused.error().chain(), "another git process holds the index (index.lock)");
    fs::remove(repo.path() / ".git/index.lock");
    expect_state(capture(repo), before);
    ASSERT_TRUE(undo::undo(repo.path(), id));
    EXPECT_FALSE(repo.exists("x.txt"));
}

TEST(Undo, RedoRefusesWhenAFileChangedAfterTheUndo) {
    GitRepo repo;
    commit_base(repo);
    uint64_t id = record_write(repo, "x.txt", "x\n");
    // After the undo x.txt does not exist; creating it again makes redo a conflict.
    ASSERT_TRUE(undo::undo(repo.path(), id));
    repo.write("x.txt", "mine\n");
    auto conflicts = undo::redo_conflicts(repo.path(), id);
    ASSERT_TRUE(conflicts);
    // Redo checks for changes since the undo, as undo checks for changes since the operation.
    EXPECT_EQ(*conflicts, std::vector<std::string>{"x.txt was created after the history edit was undone"});
    auto refused = undo::redo(repo.path(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_EQ(repo.read("x.txt"), "mine\n");
    // Overwrite::Allow replaces the new file with the entry's "x" text.
    ASSERT_TRUE(undo::redo(repo.path(), id, undo::Overwrite::Allow));
    EXPECT_EQ(repo.read("x.txt"), "x\n");
}

// A bare repository has refs only: a branch created there is undone.
TEST(Undo, ABareRepositoryRecordsItsRefs) {
    GitRepo work;
    commit_base(work);
    GitRepo bare(GitRepo::Init::Bare);
    work.push_to_origin(bare);
    // A bare repository has no work tree, so the scope names only a ref and no paths.
    auto recording = undo::begin(bare.path(), Kind::CreateBranch, "create x",
                                 Scope{.refs = {"refs/heads/x"}, .paths = {}, .breadth = Scope::Breadth::AllChanges});
    ASSERT_TRUE(recording) << recording.error().chain();
    bare.git({"branch", "x", "main"});
    auto entry = undo::finish(std::move(*recording));
    ASSERT_TRUE(entry && *entry) << (entry ? "" : entry.error().chain());
    // Only the new branch ref is touched.
    EXPECT_EQ((*entry)->touched, std::vector<std::string>{"refs/heads/x"});
    ASSERT_TRUE(undo::undo(bare.path(), (*entry)->id));
    EXPECT_EQ(bare.git({"branch", "--list", "x"}), "");
}

// The fuzzer's seeds are meta blobs the reader takes, and each reads back from its own encoding.
TEST(Undo, MetaSeedsDecodeAndEncodeBack) {
    size_t seeds = 0;
    // Each seed file must decode, and encoding the result must give back the same bytes, so the
    // encoding of a record is unique.
    for (const auto& file : fs::directory_iterator(fs::path(GIT_CLIENT_SOURCE_DIR) / "tests/fuzz/corpus/undo_meta")) {
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto record = undo::detail::decode(text.str());
        ASSERT_TRUE(record) << record.error().chain();
        EXPECT_EQ(undo::detail::encode(*record), text.str());
        ++seeds;
    }
    EXPECT_GE(seeds, 3u);
    // A stage line before its path line is refused, with the reason in the error.
    EXPECT_EQ(undo::detail::decode("git-client-undo 1\nstage\tafter\tc.txt\t0\t100644\tid\t0\n").error().chain(),
              "damaged undo record: index entry before its path");
    // A header with version 2 is refused as an unknown format.
    EXPECT_EQ(undo::detail::decode("git-client-undo 2\n").error().chain(), "damaged undo record: unknown format");
}
