#pragma once

// The undo log: before an operation changes the repository, begin() records the places it may change (refs,
// index entries, work-tree files); finish() records them again and keeps both states as one entry under
// refs/git-client/undo/, so that the objects survive `git gc`. undo() puts an entry's before-state back and
// redo() its after-state, each after checking that nothing changed those places since. Entries are per
// repository and per work tree; each call opens the repository at or above `repo` and closes it again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace gc::undo {

using base::Error;
using base::Result;

// What an operation is about to change. Recording covers only this, so that it stays cheap.
struct Scope {
    // Full names ("HEAD", "refs/heads/x", "refs/stash"); a ref that does not exist yet is recorded as absent.
    // "HEAD" brings the branch it points to at begin() along; a branch the operation creates (and checks out)
    // is named here. refs/stash is kept with its reflog (the stash list).
    std::vector<std::string> refs = {};
    // Repository-relative: index entries (all stages) and work-tree files that may change. A path that is a
    // folder (in the work tree, or in the index only) stands for every file and entry under it.
    std::vector<std::string> paths = {};
    // Stage and unstage leave the work tree alone.
    enum class Worktree : uint8_t { Untouched, Touched } worktree = Worktree::Touched;
    // Broad operations (checkout, stash save/apply/pop, pull, merge, rebase, reset): besides `paths`, every
    // path whose index entry or work-tree file differs from HEAD at begin() (untracked files included, not
    // ignored ones), and at finish() every path that differs from HEAD then or between HEAD's trees before
    // and after. HEAD and its branch are recorded as well, and the git folder's files that mark a merge,
    // cherry-pick or revert that stopped (MERGE_HEAD, MERGE_MSG, CHERRY_PICK_HEAD, ORIG_HEAD, ...).
    enum class Breadth : uint8_t { Paths, AllChanges } breadth = Breadth::Paths;
};

enum class Kind : uint8_t {
    Stage, Unstage, Discard, Commit, Amend, Checkout, CreateBranch, DeleteBranch, StashSave, StashApply,
    StashPop, StashDrop, Pull, Merge, Rebase, CherryPick, Revert, Reset, Edit, Undo, Redo,
};

// The operation's name in messages: "discard", "commit", "branch deletion".
std::string_view kind_noun(Kind kind);

struct Entry {
    uint64_t id = 0;
    Kind kind = Kind::Stage;
    std::string description;
    int64_t time = 0;                 // seconds since the epoch, when the operation finished
    std::vector<std::string> touched; // the refs, the git folder's files, then the paths the operation changed
    enum class State : uint8_t { Done, Undone } state = State::Done;
    bool operator==(const Entry&) const = default;
};

// The before-state of an operation under way: objects already written, not yet referenced by anything.
class Recording {
public:
    struct Data;
    explicit Recording(std::unique_ptr<Data> data);
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    ~Recording();
    Data& data() { return *m_data; }
    bool valid() const { return m_data != nullptr; } // false once moved from

private:
    std::unique_ptr<Data> m_data;
};

// Records the before-state of `scope`: what may be overwritten is written to the object database now (a
// work-tree file's raw bytes, without filters). Ignored files outside `paths` are not recorded.
Result<Recording> begin(const std::filesystem::path& repo, Kind kind, std::string description, Scope scope);
// Records the after-state and stores the entry, pruning entries older than 14 days and beyond the newest 200.
// An operation that changed nothing in its scope stores nothing (nullopt). Call it after an operation that
// failed as well: whatever it changed before failing is recorded.
Result<std::optional<Entry>> finish(Recording&& recording);

// This work tree's entries, newest first.
Result<std::vector<Entry>> log(const std::filesystem::path& repo);

// What changed in the places entry `id` touched since it was recorded (undo) or undone (redo), one line
// each ("src/a.c was edited after the discard"). Empty: restoring overwrites nothing.
Result<std::vector<std::string>> undo_conflicts(const std::filesystem::path& repo, uint64_t id);
Result<std::vector<std::string>> redo_conflicts(const std::filesystem::path& repo, uint64_t id);

enum class Overwrite : uint8_t { Refuse, Allow };
// Restores the entry's before-state (refs with the reflog message "undo: DESCRIPTION", index entries of all
// stages, work-tree bytes and modes; files that were absent are removed) and marks it Undone. With
// Overwrite::Refuse and any conflict nothing changes and it fails with the code FailedPrecondition:
// "undo: DESCRIPTION: LINE; LINE". Fails with NotFound for an id not in this work tree's log, with
// FailedPrecondition "... is already undone" for an entry that is.
Result<void> undo(const std::filesystem::path& repo, uint64_t id, Overwrite overwrite = Overwrite::Refuse);
// The entry's after-state ("redo: DESCRIPTION"), marked Done again; the same checks against the before-state.
Result<void> redo(const std::filesystem::path& repo, uint64_t id, Overwrite overwrite = Overwrite::Refuse);

// What Ctrl+Z undoes: the newest Done entry.
Result<std::optional<Entry>> next_undo(const std::filesystem::path& repo);
// What Ctrl+Shift+Z redoes: of the entries newer than the newest Done one, the Undone entry undone last.
Result<std::optional<Entry>> next_redo(const std::filesystem::path& repo);

} // namespace gc::undo
