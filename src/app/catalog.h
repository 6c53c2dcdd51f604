/*
 * Names message keys as constants, so code refers to a message through a symbol rather than
 * retyping its key string, and declares the functions that build and install the catalog texts.
 * Each constant is an inline constexpr pointer to a string literal. Inline gives it one definition
 * however many translation units include the header, and its string is the key as catalog lines
 * write it before " = ". The keys group by prefix: git-remote for remote operations, git-result
 * for what a finished operation reports, git-ask and git-answer for questions asked before an
 * operation, and git-state for repository states.
 */
#pragma once

// The message catalog: the only localised texts of the program.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gc {

// Status of the remote worker: an operation running, a refusal while one already runs, and the
// worker ending unexpectedly. None of these texts takes a placeholder.
inline constexpr const char* k_remote_running = "git-remote-running";
inline constexpr const char* k_remote_busy = "git-remote-busy";
inline constexpr const char* k_remote_worker_stopped = "git-remote-worker-stopped";
// Progress and results of remote operations, and the results of local ones.
inline constexpr const char* k_remote_receiving = "git-remote-receiving";
// Unlike receiving and writing, the resolving text has no $size placeholder; all three take
// $percent, $done and $total.
inline constexpr const char* k_remote_resolving = "git-remote-resolving";
inline constexpr const char* k_remote_writing = "git-remote-writing";
inline constexpr const char* k_remote_cancel = "git-remote-cancel";
// Takes $remote, $count and $branch. For a count of 1, the -one key below gives "Fetched origin: 1
// new commit on main" where this one would say "1 new commits".
inline constexpr const char* k_remote_fetched = "git-remote-fetched";
inline constexpr const char* k_remote_fetched_one = "git-remote-fetched-one";
// Reports a branch update without a commit count, taking only $remote and $branch.
inline constexpr const char* k_remote_fetched_branch = "git-remote-fetched-branch";
// The same plural and -one pairing as fetch, but without $remote; the target is named by $branch
// alone.
inline constexpr const char* k_remote_pulled = "git-remote-pulled";
inline constexpr const char* k_remote_pulled_one = "git-remote-pulled-one";
inline constexpr const char* k_remote_pushed = "git-remote-pushed";
inline constexpr const char* k_remote_up_to_date = "git-remote-up-to-date";
// One key per remote operation, so the cancel message says which of fetch, pull or push was
// stopped.
inline constexpr const char* k_remote_fetch_cancelled = "git-remote-fetch-cancelled";
inline constexpr const char* k_remote_pull_cancelled = "git-remote-pull-cancelled";
inline constexpr const char* k_remote_push_cancelled = "git-remote-push-cancelled";
// Local results take $name for a branch or revision and $path for a file.
inline constexpr const char* k_result_checked_out = "git-result-checked-out";
inline constexpr const char* k_result_created_branch = "git-result-created-branch";
inline constexpr const char* k_result_discarded = "git-result-discarded";
inline constexpr const char* k_result_discarded_hunk = "git-result-discarded-hunk";
// A remote message placed among the result keys: it reports a new branch, with $remote and
// $branch.
inline constexpr const char* k_remote_fetched_new = "git-remote-fetched-new";
inline constexpr const char* k_result_committed = "git-result-committed";
inline constexpr const char* k_committing = "git-committing";
inline constexpr const char* k_commit_busy = "git-commit-busy";
inline constexpr const char* k_commit_cancelled = "git-commit-cancelled";
inline constexpr const char* k_amend_pushed = "git-amend-pushed";
// $id is printed after "was", beside the deleted branch's $name.
inline constexpr const char* k_result_deleted_branch = "git-result-deleted-branch";
inline constexpr const char* k_result_stash_applied = "git-result-stash-applied";
// The -one form writes "1 file"; the plural form takes $count.
inline constexpr const char* k_result_stash_conflicts_one = "git-result-stash-conflicts-one";
inline constexpr const char* k_result_stash_conflicts = "git-result-stash-conflicts";
inline constexpr const char* k_result_stash_saved = "git-result-stash-saved";
inline constexpr const char* k_result_stash_popped = "git-result-stash-popped";
inline constexpr const char* k_result_stash_kept = "git-result-stash-kept";
inline constexpr const char* k_result_stash_dropped = "git-result-stash-dropped";
inline constexpr const char* k_result_discarded_lines = "git-result-discarded-lines";
inline constexpr const char* k_result_tracking = "git-result-tracking";
inline constexpr const char* k_result_detached = "git-result-detached";
inline constexpr const char* k_result_kept_commits = "git-result-kept-commits";
// Questions an operation asks before it runs, and their answers.
inline constexpr const char* k_ask_left_behind_one = "git-ask-left-behind-one";
inline constexpr const char* k_ask_left_behind = "git-ask-left-behind";
inline constexpr const char* k_ask_tracks_other = "git-ask-tracks-other";
inline constexpr const char* k_ask_tracks_nothing = "git-ask-tracks-nothing";
inline constexpr const char* k_ask_name_branch = "git-ask-name-branch";
inline constexpr const char* k_ask_markers = "git-ask-markers";
inline constexpr const char* k_answer_create_branch = "git-answer-create-branch";
inline constexpr const char* k_answer_anyway = "git-answer-anyway";
inline constexpr const char* k_answer_local = "git-answer-local";
inline constexpr const char* k_answer_detach = "git-answer-detach";
inline constexpr const char* k_answer_cancel = "git-answer-cancel";
// Undo and redo of a recorded operation ($what is the operation's description: "discard of a.txt").
inline constexpr const char* k_undo_label = "git-undo";
inline constexpr const char* k_redo_label = "git-redo";
inline constexpr const char* k_result_undid = "git-result-undid";
inline constexpr const char* k_result_redid = "git-result-redid";
inline constexpr const char* k_ask_undo_overwrite = "git-ask-undo-overwrite";
inline constexpr const char* k_ask_redo_overwrite = "git-ask-redo-overwrite";
inline constexpr const char* k_nothing_to_undo = "git-nothing-to-undo";
inline constexpr const char* k_nothing_to_redo = "git-nothing-to-redo";
// Repository states that git names in words.
inline constexpr const char* k_state_unborn = "git-state-unborn";
inline constexpr const char* k_state_unborn_history = "git-state-unborn-history";
inline constexpr const char* k_state_bare = "git-state-bare";
inline constexpr const char* k_state_bare_line = "git-state-bare-line";

// Returns pairs of locale tag and that locale's whole catalog text, en-US first, then de-DE.
std::vector<std::pair<std::string, std::string>> catalogs();
// Installs the catalog with "en-US" as the default locale.
base::Result<void> install_catalog();

} // namespace gc
