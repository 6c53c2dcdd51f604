#pragma once

// The immutable record of one repository state and how it is loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "repo/diff.h"

namespace gc {

enum class ChangeArea : uint8_t { Staged = 0, Unstaged = 1, Untracked = 2 };

// The values index the status letters "A", "M", "D", "R", "?", "!", "T".
enum class ChangeKind : uint8_t {
    Added = 0,
    Modified = 1,
    Deleted = 2,
    Renamed = 3,
    Untracked = 4,
    Conflicted = 5,
    TypeChanged = 6, // a file became a symbolic link or the other way round
};

std::string_view status_letter(ChangeKind kind);

struct ChangeEntry {
    std::string path; // repository-relative, as the file is named now
    uint32_t additions = 0;
    uint32_t deletions = 0;
    ChangeArea area = ChangeArea::Staged;
    ChangeKind kind = ChangeKind::Modified;
    std::string old_path; // a rename's path before it; empty otherwise

    bool operator==(const ChangeEntry&) const = default;
};

enum class RefLabelKind : uint8_t { Head = 0, LocalBranch = 1, RemoteBranch = 2, Tag = 3 };

struct RefLabel {
    std::string name;
    RefLabelKind kind = RefLabelKind::LocalBranch;

    bool operator==(const RefLabel&) const = default;
};

struct CommitRow {
    std::string id;
    std::string summary;
    std::string body;
    std::string author_name;
    std::string author_email;
    std::string relative_time;
    std::vector<std::string> parents;
    std::vector<RefLabel> labels;
    std::vector<ChangeEntry> files;
    int64_t time = 0;
    size_t lane = 0;

    bool operator==(const CommitRow&) const = default;
};

struct BranchRow {
    std::string name;
    std::optional<std::string> short_id;
    std::optional<std::string> upstream;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    bool is_head = false;
    bool is_remote = false;

    bool operator==(const BranchRow&) const = default;
};

struct TagRow {
    std::string name;
    std::optional<std::string> short_id;
    std::optional<std::string> message;

    bool operator==(const TagRow&) const = default;
};

struct StashRow {
    std::string message;
    std::string branch;
    size_t index = 0;

    bool operator==(const StashRow&) const = default;
};

struct RemoteRow {
    std::string name;
    std::string url;

    bool operator==(const RemoteRow&) const = default;
};

struct RepoSnapshot {
    std::string name;       // the work tree's folder name; a bare repository's own folder name
    std::string head_label; // the branch HEAD names (with commits or not), or "detached @ ID"
    std::string workdir;    // empty for a bare repository
    bool unborn = false;    // HEAD names a branch that has no commits yet
    bool bare = false;      // a repository without a work tree
    std::vector<ChangeEntry> staged;
    std::vector<ChangeEntry> unstaged;
    std::vector<ChangeEntry> untracked;
    std::vector<CommitRow> commits;
    std::vector<BranchRow> branches;
    std::vector<TagRow> tags;
    std::vector<StashRow> stashes;
    std::vector<RemoteRow> remotes;
    std::string user_name;
    std::string user_email;
    size_t graph_width = 0;

    bool operator==(const RepoSnapshot&) const = default;
};

struct DiffKey {
    std::string path;
    bool staged = false; // true: HEAD to index; false: index to work tree

    bool operator==(const DiffKey&) const = default;
};

struct DiffKeyHash {
    size_t operator()(const DiffKey& k) const noexcept {
        return std::hash<std::string>{}(k.path) * 2 + (k.staged ? 1 : 0);
    }
};

using DiffMap = std::unordered_map<DiffKey, FileDiff, DiffKeyHash>;

struct GraphEdge {
    size_t row = 0;         // the child commit's row
    size_t lane = 0;        // the child's lane
    size_t parent_row = 0;  // the parent's row
    size_t parent_lane = 0; // the lane reserved for or holding the parent

    bool operator==(const GraphEdge&) const = default;
};

struct HistoryGraph {
    std::vector<size_t> row_lanes;
    std::vector<GraphEdge> edges;
    size_t width = 1;

    bool operator==(const HistoryGraph&) const = default;
};

// Where the repository's state lives on disk, for a window that watches it for outside changes.
struct WatchList {
    std::string git_dir;    // HEAD, the index, MERGE_HEAD (per work tree), with a final separator
    std::string common_dir; // refs and packed-refs (shared by linked work trees), with a final separator
    std::vector<std::string> dirs; // every directory to watch: the work tree's own, the git folders, refs
};

struct LoadedSnapshot {
    RepoSnapshot snapshot;
    DiffMap diffs;
    std::optional<WatchList> watch; // only when the load was asked for it
};

// The first 7 characters of a hexadecimal object id.
std::string short_id(std::string_view hex);

// The work-tree directory of the repository at or above `path`; nothing when there is no repository
// or it is bare.
std::optional<std::filesystem::path> discover_workdir(const std::filesystem::path& path);
// The path to keep for a repository opened from `path`: its work tree when discovery from there finds the
// same repository again, else `path` itself (a git folder whose core.worktree lies elsewhere, a bare one).
std::filesystem::path repository_root(const std::filesystem::path& path);
// When discovery from `path` finds a repository that cannot be opened (an index extension libgit2 cannot
// read, the ownership check): the reason.
std::optional<std::string> unreadable_repository(const std::filesystem::path& path);

// Why a load gave no snapshot, by the code of its error:
// - NotFound: nothing at or above the path is a git repository ("no git repository at or above PATH");
// - FailedPrecondition: a repository is there but cannot be opened; the message says why;
// - Internal: the load itself failed ("load PATH: what went wrong").
using LoadResult = base::Result<LoadedSnapshot>;

// Reads the repository at or above `path` into a new snapshot. Fails when no repository opens there, or
// when the load itself fails (it never throws). Every failure after opening that concerns only a part of the
// snapshot leaves that part empty.
LoadResult load_snapshot(const std::filesystem::path& path);

// Assigns graph lanes to the rows in order, writing each row's `lane`.
HistoryGraph layout_history(std::vector<CommitRow>& commits);

} // namespace gc
