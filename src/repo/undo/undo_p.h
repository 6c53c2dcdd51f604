#pragma once

// The undo log's inside: the recorded state of refs, index entries and work-tree files, how it is read from
// and put back into a repository, and how an entry is stored. Shared by the recorder, the restorer and tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_util.h"
#include "repo/undo/undo.h"

namespace gc::undo::detail {

// One line of a reflog, kept for refs/stash, whose reflog is the stash list.
struct ReflogLine {
    std::string old_id, new_id, name, email, message;
    int64_t time = 0;
    int offset = 0; // minutes east of UTC
    // Two stash lists are the same when they list the same stashes with the same messages; the old ids only
    // chain the lines and are rebuilt on writing.
    bool operator==(const ReflogLine& o) const { return new_id == o.new_id && message == o.message; }
};

struct RefValue {
    enum class Kind : uint8_t { Absent, Direct, Symbolic } kind = Kind::Absent;
    std::string value; // the object id (hex) or the symbolic target
    std::vector<ReflogLine> reflog; // refs/stash only, newest first
    bool operator==(const RefValue&) const = default;
};

struct IndexEntryValue {
    int stage = 0;
    uint32_t mode = 0;
    std::string id;
    uint16_t flags = 0; // the extended flags that carry meaning: intent-to-add, skip-worktree
    bool operator==(const IndexEntryValue&) const = default;
};

// A work-tree file: mode 0 when nothing restorable is there (no file, or a folder).
struct FileValue {
    uint32_t mode = 0;
    std::string id; // the blob of its raw bytes (a symbolic link's target)
    bool operator==(const FileValue&) const = default;
};

// The recorded places: the same keys in an entry's before- and after-state.
struct State {
    std::map<std::string, RefValue> refs;
    std::map<std::string, std::vector<IndexEntryValue>> index; // every stage of the path; empty: not in the index
    std::map<std::string, FileValue> files;
    // Broad operations: the git folder's files that say an operation stopped half-way (MERGE_HEAD, ...).
    std::map<std::string, FileValue> git_files;
    bool operator==(const State&) const = default;
};

struct Record {
    Entry entry;
    std::string worktree; // the work tree the entry belongs to ("" for a bare repository)
    uint64_t undone_order = 0; // when it was last undone, as a count over the log
    State before, after;
};

enum class Objects : uint8_t { Write, HashOnly };
// Where a recorded file lives: the work tree, or this work tree's git folder.
enum class Place : uint8_t { WorkTree, GitFolder };

// The git folder's files a broad operation records: those of a merge, cherry-pick or revert that stopped.
inline constexpr std::string_view k_state_files[] = {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE",
                                                     "CHERRY_PICK_HEAD", "REVERT_HEAD", "SQUASH_MSG", "ORIG_HEAD"};

// The value of ref `name`; refs/stash with its reflog.
Result<RefValue> read_ref(git_repository* repo, const std::string& name);
// The entries of `path` at every stage.
std::vector<IndexEntryValue> read_index_entries(git_index* index, const std::string& path);
// The entries of `paths` and of every path under `folders` (each ending in '/'), read straight from the index
// file: a scan of its bytes costs a small part of libgit2's reading of a large index. Nothing when the file is
// not one this scan reads (libgit2 is asked then); an empty map when there is no index.
std::optional<std::map<std::string, std::vector<IndexEntryValue>>> scan_index(
    git_repository* repo, const std::vector<std::string>& paths, const std::vector<std::string>& folders);
// The work-tree file at `path`: its raw bytes as a blob (written to the object database, or only hashed).
Result<FileValue> read_file(git_repository* repo, const std::string& path, Objects objects,
                            Place place = Place::WorkTree);

// Puts `target` back: work-tree files first (absent ones removed, empty folders with them), then the index
// entries of its paths under the held index lock, then its refs with `reflog_message`.
Result<void> apply_files(git_repository* repo, const std::map<std::string, FileValue>& files,
                         Place place = Place::WorkTree);
Result<void> apply_index(git_repository* repo, git_index* index, const State& target);
Result<void> apply_refs(git_repository* repo, const std::map<std::string, RefValue>& refs,
                        const std::string& reflog_message);

// The meta blob's text and back.
std::string encode(const Record& record);
Result<Record> decode(std::string_view text);

std::string_view kind_name(Kind kind);

// Entry ids in this repository's log, oldest first, every work tree's.
Result<std::vector<uint64_t>> entry_ids(git_repository* repo);
// Entry `id` whatever its work tree; NotFound when there is none.
Result<Record> read_record(git_repository* repo, uint64_t id);
// Stores a new entry under the next free id and returns the id.
Result<uint64_t> store_entry(git_repository* repo, const Record& record);
// Rewrites entry `record.entry.id` with `record`'s meta (its state), keeping its objects.
Result<void> rewrite_entry(git_repository* repo, const Record& record);
// Removes entries beyond the newest `keep` and those recorded more than `max_age` seconds before `now`.
Result<void> prune(git_repository* repo, int64_t now, size_t keep, int64_t max_age);

inline constexpr size_t k_keep = 200;
inline constexpr int64_t k_max_age = 14 * 24 * 60 * 60;
inline constexpr std::string_view k_namespace = "refs/git-client/undo/";

} // namespace gc::undo::detail
