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
#include "repo/ops/hooks.h"
#include "repo/snapshot.h"

namespace gc {

using base::Error;
using base::Result;

// ---- Committing as `git commit` commits ----------------------------------------------------------------
enum class Amend : uint8_t { No, Yes };        // Yes: replace HEAD's commit (`--amend`)
enum class Verify : uint8_t { RunHooks, NoVerify }; // NoVerify skips pre-commit and commit-msg (`--no-verify`)
enum class Signoff : uint8_t { No, Yes };      // Yes: add the committer's Signed-off-by trailer (`--signoff`)
// Where the message comes from, which decides commit.cleanup's default as git decides it: Given as with
// `-m` (whitespace cleanup: comment lines stay), Edited as from an editor (strip: comment lines go).
enum class MessageSource : uint8_t { Given, Edited };

struct CommitRequest {
    std::string message; // with Amend::Yes an empty message keeps HEAD's (`--amend --no-edit`)
    Amend amend = Amend::No;
    Verify verify = Verify::RunHooks;
    Signoff signoff = Signoff::No;
    MessageSource source = MessageSource::Given;
};

enum class Signed : uint8_t { No, Yes };

struct CommitMade {
    std::string id;       // the new commit's full id
    std::string short_id; // its first seven digits
    std::string summary;  // the first line of the message as stored
    Signed signed_with = Signed::No;
    // The hooks that ran, in order, with their output; a failed post-commit is here (git ignores it too).
    std::vector<HookRun> hooks;
};

// Commits the index as `git commit` does, in git's order:
//  1. pre-commit (unless NoVerify), which may change the index; then the index is read again;
//  2. nothing staged and no amend refuses with "there are no staged changes to commit" (a merge in progress
//     may commit an unchanged tree); an amend that would leave the commit empty, or with nothing to amend,
//     refuses with git's text;
//  3. the message (plus the sign-off) goes to the git folder's COMMIT_EDITMSG, and prepare-commit-msg runs
//     with it and git's source ("message"; "commit HEAD" for an amend that keeps HEAD's message; "template",
//     "merge" or "squash" for an edited one); then commit-msg (unless NoVerify), which may rewrite it;
//  4. the file is read back and cleaned by commit.cleanup (core.commentChar); an empty result refuses with
//     "empty commit message";
//  5. the commit is made: author and committer as git finds them (see below), parents HEAD and MERGE_HEAD's
//     commits (an amend: HEAD's parents and HEAD's author, name, address and date); signed when
//     commit.gpgSign says so (gpg.format, user.signingKey; a signing failure refuses with the program's
//     message and makes nothing);
//  6. HEAD's branch (or a detached HEAD) moves with git's reflog entry ("commit: S", "commit (initial): S",
//     "commit (amend): S", "commit (merge): S", "commit (cherry-pick): S"); a merge's, a cherry-pick's or a
//     revert's state ends as create_commit ends it;
//  7. post-commit runs; its failure is reported in CommitMade::hooks only.
// Identity: GIT_AUTHOR_NAME/EMAIL/DATE and GIT_COMMITTER_NAME/EMAIL/DATE, then author.* / committer.*, then
// user.name and user.email, then (unless user.useConfigOnly) the account's full name and EMAIL; none found
// refuses with "no committer identity — set user.name and user.email".
// Hooks run with GIT_INDEX_FILE, GIT_EDITOR=: and GIT_AUTHOR_NAME/EMAIL/DATE set as git sets them; a failing
// hook refuses as run_hook describes (its output is the error's last message), a cancelled or timed-out
// one too. The index's lock is held only while the commit is made, not while hooks run, so that a
// pre-commit hook may stage files as under git. Blocks for as long as the hooks and the signing program
// run: call it off the UI thread.
Result<CommitMade> commit_staged(const std::filesystem::path& repo, const CommitRequest& request,
                                 const HookControl& control = {});

// HEAD's commit message, for an editor that amends it; fails when there is no commit yet.
Result<std::string> head_message(const std::filesystem::path& repo);
// The text of commit.template (its path with "~" expanded, a relative one taken from the work tree's root),
// to fill an empty message editor; "" when none is configured. Fails when the file cannot be read.
Result<std::string> message_template(const std::filesystem::path& repo);
// Whether HEAD's commit is already on the upstream of HEAD's branch (equal to it or reachable from it), so
// that amending it will need a force push. False when HEAD is detached, unborn or has no upstream.
Result<bool> head_on_upstream(const std::filesystem::path& repo);

// Commits the index with the message stored exactly as given (no cleanup) and hooks run as commit_staged
// runs them, with the default control; returns the new commit's short id. During a merge the commit takes
// HEAD and every MERGE_HEAD commit as parents and ends the merge; an index with conflicts is refused.
// During a cherry-pick the author (with the date) is the picked commit's; a cherry-pick or revert ends as
// with `git commit` (a series keeps its sequencer state until its last pick). Nothing staged refuses as
// commit_staged refuses.
Result<std::string> create_commit(const std::filesystem::path& repo, std::string_view message);

// The files commit `id` changed against its first parent (against nothing for a root commit), renames
// found as git finds them, with line counts; at most `limit` files, in path order.
Result<std::vector<ChangeEntry>> commit_files(const std::filesystem::path& repo, std::string_view id, size_t limit);
// Creates a local branch at HEAD and checks it out; the branch stays when the checkout fails.
Result<void> create_branch(const std::filesystem::path& repo, std::string_view name);
// Checkouts run the post-checkout hook (old HEAD, new HEAD, 1) afterwards, as git does; the checkout stays
// when it fails, and the failure reads "checked out NAME: post-checkout hook failed (exit N)".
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
