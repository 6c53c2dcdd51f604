#pragma once

// The text of one file's side as git reads it for a diff, and the diffs the load builds from such texts
// where libgit2's printed patch is not what git shows (conflicts, type changes, untracked files).

#include <cstdint>
#include <optional>
#include <string>

#include "git/git_util.h"
#include "repo/diff.h"

namespace gc {

inline constexpr uint64_t k_untracked_show_limit = 1 << 20; // larger untracked files are named, not shown

// A file whose printed patch is not the diff git shows for it: a type change (libgit2 prints no lines; git
// prints the old file's removal and the new one's addition), and the two halves of a rename that git does
// not pair because the old path still holds a file (of another type).
struct Reprint {
    std::string path;
    bool staged = false;
    git_oid old_id{}; // zero: nothing before
    git_oid new_id{}; // zero: the work-tree file
};

// A path's work-tree side, read as git reads it: a symbolic link is its target's name, a submodule's folder
// the commit checked out in it, a regular file its content cleaned by the path's filters. Anything else (a
// plain folder where a file was, a FIFO, a device) is never opened and reads as no file.
std::string worktree_text(git_repository* repo, const std::string& workdir, const std::string& path);

// The diff of a conflicted file as the user resolves it: from our side of the conflict (else the common
// ancestor, else nothing) to the work-tree side with its conflict markers. Nothing when libgit2 fails.
std::optional<FileDiff> conflict_diff(git_repository* repo, git_index* index, const std::string& path);

// The diff git shows for a reprinted file: the old content's removal, then the new content's addition.
std::optional<FileDiff> reprint_diff(git_repository* repo, const Reprint& r);

// An untracked file as an all-added diff: its text, or the binary notice (a NUL in its first 8000 bytes, as
// git decides), or "too large" with its size. Nothing when it cannot be read or is no file or link.
std::optional<FileDiff> untracked_diff(const std::string& workdir, const std::string& path);

} // namespace gc
