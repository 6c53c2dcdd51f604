#pragma once

// Moving changes between the work tree, the index and HEAD: whole repository, one file or one hunk.
// Each call opens the repository at or above `repo`, works through libgit2 and closes it again. Failures
// carry the step's context text as the outer message over libgit2's cause. Every call that writes holds
// the index's lock for its whole run, and refuses with "another git process holds the index (index.lock)"
// before changing anything while another git holds it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repo/diff.h"

namespace gc {

using base::Error;
using base::Result;

enum class HunkDirection { Stage, Unstage };

// The index takes every change of the work tree, untracked files included.
Result<void> stage_all(const std::filesystem::path& repo);
// The index goes back to HEAD (emptied when there is no commit yet); the work tree is untouched.
Result<void> unstage_all(const std::filesystem::path& repo);

// File paths are repository-relative and must stay inside the work tree: absolute paths, ".."
// components and paths through a symbolic link that leads out of the work tree are refused before
// anything is touched.
Result<void> stage_file(const std::filesystem::path& repo, std::string_view path);
Result<void> unstage_file(const std::filesystem::path& repo, std::string_view path);
// Whether every one of these absolute paths is ignored by the repository's ignore rules or lies outside its
// work tree, so that a change to them changes nothing the client shows. False when the repository cannot be
// opened or the list is long (a reload is then cheaper than the question).
bool all_ignored(const std::filesystem::path& repo, const std::vector<std::string>& paths);

// Whether the work-tree file holds lines that look like git's conflict markers (a "<<<<<<<" line and a
// later ">>>>>>>" line). False for a file that is not there.
Result<bool> has_conflict_markers(const std::filesystem::path& repo, std::string_view path);
enum class Markers { Refuse, Accept };
// Marks a conflicted file resolved by staging its work-tree state, as `git add` does. With Markers::Refuse
// a file that still holds conflict markers is refused; Markers::Accept stages it as it is (a file whose
// real content has marker-like lines).
Result<void> resolve_conflict(const std::filesystem::path& repo, std::string_view path,
                              Markers markers = Markers::Refuse);
// Throws away the work-tree changes of one file; an untracked file is deleted, and when it is the new
// side of a rename in the work tree the old path is restored from the index.
Result<void> discard_file(const std::filesystem::path& repo, std::string_view path);

// Applies the hunk of the work-tree changes that was shown as `hunk` to the index, or takes the staged one
// back out of the index. An untracked file, shown as one hunk, is staged whole. When a fresh diff of the
// file has no hunk with that identity (the file changed since), nothing is touched and the answer is
// "PATH changed since it was shown; look again".
Result<void> stage_hunk(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk,
                        HunkDirection direction = HunkDirection::Stage);
inline Result<void> unstage_hunk(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk) {
    return stage_hunk(repo, path, hunk, HunkDirection::Unstage);
}
// Reverts the work-tree hunk shown as `hunk` in the work tree, or refuses as stage_hunk does.
Result<void> discard_hunk(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk);

// Single lines of a shown hunk. `lines` are positions in the hunk's lines as shown: 0 is the first line after
// its "@@" header, and git's "\ No newline at end of file" markers count as lines, so position p is
// FileDiff::lines[hunk.start + 1 + p]. Each must name a removed or added line. The hunk's identity digests the
// bytes of all its lines, so a fresh diff with a hunk of that identity has the same lines at the same
// positions; any outside change to them refuses with "PATH changed since it was shown; look again".
//
// The patch follows `git add -p` when a hunk is edited: staging keeps an unselected removed line as context
// and drops an unselected added line; unstaging and discarding read the hunk backwards (an unselected added
// line stays, an unselected removed line is not brought back). Every line keeps its place in the hunk, as
// in the edited hunk: a removed line kept as context stays before the added lines that follow it. Selecting every changed line is the hunk
// operation itself (a whole added or deleted file leaves or enters the index as a whole). Some lines of an
// untracked file stage the file with just those lines. A line without a final line feed that stays before a
// selected line gets one, rather than being joined to it. A position that names no changed line fails with
// "line N of the hunk is not a changed line" ("line N is not in the hunk"), an empty selection with "no
// changed line is selected"; both under "stage lines of hunk @@ ... @@ of PATH" (unstage, discard).
Result<void> stage_lines(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk,
                         const std::vector<size_t>& lines, HunkDirection direction = HunkDirection::Stage);
inline Result<void> unstage_lines(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk,
                                  const std::vector<size_t>& lines) {
    return stage_lines(repo, path, hunk, lines, HunkDirection::Unstage);
}
// Reverts the selected lines of the work-tree hunk shown as `hunk` in the work-tree file (through its
// smudge filters, replaced in one step), or refuses as stage_lines does.
Result<void> discard_lines(const std::filesystem::path& repo, std::string_view path, const HunkIdentity& hunk,
                           const std::vector<size_t>& lines);

} // namespace gc
