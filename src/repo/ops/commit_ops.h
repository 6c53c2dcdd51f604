#pragma once

// Recording and moving history: commits, branches, checkouts and stashes. Each call opens the repository
// at or above `repo` and closes it again; failures carry the step's context text over libgit2's cause.
// Every call that changes the repository holds the index's lock for its whole run, and refuses with
// "another git process holds the index (index.lock)" before changing anything while another git holds it.
// Commits are made in commit.cpp, branches and checkouts in branch_ops.cpp, stashes in stash.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repo/snapshot.h"

namespace gc {

using base::Error;
using base::Result;

// Commits the index with the repository's default signature as author and committer; returns the new
// commit's short id. The message is stored exactly as given. During a merge the commit takes HEAD and
// every MERGE_HEAD commit as parents and ends the merge; an index with conflicts is refused. During a
// cherry-pick the author (with the date) is the picked commit's; a cherry-pick or revert ends as with
// `git commit` (a series keeps its sequencer state until its last pick).
Result<std::string> create_commit(const std::filesystem::path& repo, std::string_view message);

// The files commit `id` changed against its first parent (against nothing for a root commit), renames
// found as git finds them, with line counts; at most `limit` files, in path order.
Result<std::vector<ChangeEntry>> commit_files(const std::filesystem::path& repo, std::string_view id, size_t limit);
// Creates a local branch at HEAD and checks it out; the branch stays when the checkout fails.
Result<void> create_branch(const std::filesystem::path& repo, std::string_view name);
// Checks out a branch or any revision, as `git checkout NAME` does: a local branch of that name wins
// over a tag or anything else the name could mean; other references than local branches detach HEAD.
// Local changes the checkout would overwrite stop it, and the failure names their files.
enum class CheckedOut : uint8_t { Branch, Detached };
Result<CheckedOut> checkout_revision(const std::filesystem::path& repo, std::string_view name);

// A commit that only a detached HEAD holds.
struct LostCommit {
    std::string short_id;
    std::string summary;
};
// The commits that leaving a detached HEAD for revision `name` would leave reachable from nothing but the
// reflog: those HEAD holds and no reference (branch, tag, remote-tracking branch, stash, notes) and not
// `name` itself holds, newest first. Empty when HEAD is a branch. Fails when `name` does not resolve.
Result<std::vector<LostCommit>> commits_left_behind(const std::filesystem::path& repo, std::string_view name);

// The local branch that checking out a remote-tracking branch means, as `git switch` picks it: the
// remote-tracking branch's name without its remote.
struct TrackingBranch {
    enum class State : uint8_t {
        Tracks,      // the local branch exists and tracks the remote-tracking branch
        Absent,      // no local branch of that name
        TracksOther, // the local branch exists and tracks something else, or nothing
    };
    State state = State::Absent;
    std::string remote_branch; // "origin/maint"
    std::string local;         // "maint"
    std::string local_upstream; // TracksOther: what the local branch tracks ("" for nothing)
};
// When `name` is a remote-tracking branch and no local branch has that very name: its local branch.
Result<std::optional<TrackingBranch>> tracking_branch(const std::filesystem::path& repo, std::string_view name);
// Checks out the local branch of a remote-tracking branch: the existing one when it tracks it (State::Tracks),
// else a new one at the remote-tracking branch's commit that tracks it (State::Absent; nothing is created when
// the checkout fails). A local branch that tracks something else is refused.
Result<void> checkout_tracking(const std::filesystem::path& repo, const TrackingBranch& branch);
// Detaches HEAD at revision `name` (`git checkout --detach NAME`).
Result<void> checkout_detached(const std::filesystem::path& repo, std::string_view name);
// Creates a local branch at HEAD's commit without checking it out (`git branch NAME`).
Result<void> create_branch_at_head(const std::filesystem::path& repo, std::string_view name);

// Whether the local branch's tip is reachable from HEAD or from the branch's upstream, so that deleting
// it loses no commit. Fails when there is no such local branch.
Result<bool> branch_is_contained(const std::filesystem::path& repo, std::string_view name);
// The folder of another work tree (the main one or a linked one) that has local branch `name` checked out;
// nothing when none has. Fails when there is no such local branch.
Result<std::optional<std::string>> checked_out_elsewhere(const std::filesystem::path& repo, std::string_view name);
// Deletes a local branch other than the checked-out one; returns the short id its tip was at. A branch that
// another work tree has checked out is refused with that work tree's folder.
Result<std::string> delete_branch(const std::filesystem::path& repo, std::string_view name);
// Saves the tracked changes as a stash entry ("WIP" when the message is blank); returns its short id.
Result<std::string> save_stash(const std::filesystem::path& repo, std::string_view message);
struct StashApplied {
    size_t conflicts = 0; // files left in conflict by the apply
};
// Applies stash entry `index` (0 is the newest) as `git stash apply` does: its changes are merged into the
// work tree with renames found, files it adds are staged, other staged changes stay as they are; the entry
// stays. Changes that clash are left as conflicts, which the result counts. Local changes or untracked
// files that the apply would overwrite refuse it, with nothing changed.
Result<StashApplied> apply_stash(const std::filesystem::path& repo, size_t index);

enum class StashUntracked { Leave, Include }; // `git stash push -u` takes untracked files along
enum class StashIndex { Reset, Keep };        // `--keep-index` leaves the staged changes staged and in the work tree

struct StashOptions {
    std::string message;            // blank: git's "WIP on BRANCH: SHORT-ID SUBJECT"
    StashUntracked untracked = StashUntracked::Leave;
    StashIndex index = StashIndex::Reset;
    std::vector<std::string> paths; // repository-relative files (never patterns); empty: every change
};

// Saves a stash entry as `git stash push [-m MESSAGE] [-u] [--keep-index] [-- PATHS]` does and returns its
// short id. The entry holds the whole index and, for the paths given (or all), the work tree's state; those
// paths then go back to HEAD in the index and the work tree (to the index's version in the work tree with
// StashIndex::Keep, the index unchanged), and untracked ones saved with StashUntracked::Include are removed.
// Other paths keep their changes. Fails with "you do not have the initial commit yet" before the first
// commit, "no local changes to save" when there is nothing to save, and "pathspec 'P' did not match any
// file(s) known to git" for a path that names no tracked (or, with untracked files taken, untracked) file.
Result<std::string> save_stash(const std::filesystem::path& repo, const StashOptions& options);

struct StashPopped {
    size_t conflicts = 0;
    std::optional<std::string> dropped; // the full id of the dropped entry; none when it was kept
};
// `git stash pop`: applies entry `index` as apply_stash does, then drops it only when the apply left no
// conflict; with conflicts the entry is kept, as git keeps it. A refused apply drops nothing.
Result<StashPopped> pop_stash(const std::filesystem::path& repo, size_t index);

// `git stash drop stash@{index}`; returns the dropped entry's full commit id, which `git stash apply ID` (or
// `git stash store ID`) can still use until git's garbage collection takes it.
Result<std::string> drop_stash(const std::filesystem::path& repo, size_t index);

// What a stash entry holds, as the diff view shows a change list: `files` are the tracked changes (area
// Unstaged, against the commit the stash was made on, renames found as `git stash show` finds them) and then
// the untracked files saved with it (area Untracked); `diffs` are their diffs in the same order, an untracked
// file's as an added file (`git show stash@{N}^3`). Their hunks carry no identity (an empty digest), so that
// no hunk or line operation acts on them.
struct StashContent {
    std::vector<ChangeEntry> files;
    std::vector<FileDiff> diffs;
};
Result<StashContent> stash_files(const std::filesystem::path& repo, size_t index);

} // namespace gc
