/*
 * Records and replays undo entries. begin() snapshots what an operation's Scope names, before the
 * operation runs: refs, index entries, work-tree files and the git folder's state files. It keeps
 * them in a Recording, which must be passed to finish() exactly once after the operation. finish()
 * reads the same places again, drops what did not change and stores the rest. undo and redo run
 * restore(): it checks the recorded paths, reports what changed since the entry, then writes
 * files, index and refs under an index transaction and marks the entry. log, next_undo and
 * next_redo read only the current work tree's entries, newest first.
 */
#include "repo/undo/undo.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <set>

#include "repo/discover.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/worktree_ops_p.h"
#include "repo/undo/undo_p.h"

namespace gc::undo {
namespace fs = std::filesystem;
using namespace detail;
using Repo = GitPtr<git_repository>;

// repo keeps the path as given so that finish() can reopen it. worktree is empty for a bare
// repository. before holds the begin()-time state that finish() extends and compares.
struct Recording::Data {
    fs::path repo;
    Kind kind = Kind::Stage;
    std::string description;
    Scope scope;
    std::string worktree;
    std::optional<std::string> head_tree; // broad operations: HEAD's tree at begin() ("" when unborn)
    State before;
};

Recording::Recording(std::unique_ptr<Data> data) : m_data(std::move(data)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

namespace {

std::string workdir_of(git_repository* repo) {
    // Empty for a bare repository. libgit2's work-tree path ends with a slash, which begin()
    // relies on when it appends a scope path.
    const char* workdir = git_repository_workdir(repo);
    return workdir ? std::string(workdir) : std::string();
}

// HEAD's tree, "" when HEAD has no commit yet.
Result<std::string> head_tree(git_repository* repo) {
    GitPtr<git_commit> head = gc::detail::head_commit(repo);
    return head ? oid_hex(*git_commit_tree_id(head.get())) : std::string();
}

// An empty hex yields a null tree, which the tree diff and git_tree_entry_bypath's caller treat as
// an unborn HEAD with no paths.
Result<GitPtr<git_tree>> lookup_tree(git_repository* repo, const std::string& hex) {
    if (hex.empty())
        return GitPtr<git_tree>();
    git_oid id;
    git_tree* raw = nullptr;
    if (git_oid_fromstr(&id, hex.c_str()) < 0 || git_tree_lookup(&raw, repo, &id) < 0)
        return std::unexpected(git_error("read tree " + hex));
    return GitPtr<git_tree>(raw);
}

// Every path whose index entry or work-tree file differs from HEAD (untracked files too, not ignored ones).
Result<void> add_changed_paths(git_repository* repo, std::set<std::string>& paths) {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    // Covers both HEAD-to-index and index-to-work-tree changes. Both old and new paths are taken,
    // so a rename records both names. Submodules are left out.
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                 GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &opts) < 0)
        return std::unexpected(git_error("record the changed files"));
    GitPtr<git_status_list> list(raw);
    for (size_t i = 0, n = git_status_list_entrycount(list.get()); i < n; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        for (const git_diff_delta* d : {e->head_to_index, e->index_to_workdir}) {
            if (!d)
                continue;
            if (d->old_file.path)
                paths.insert(d->old_file.path);
            if (d->new_file.path)
                paths.insert(d->new_file.path);
        }
    }
    return {};
}

// Every path that differs between two trees.
Result<void> add_tree_changes(git_repository* repo, const std::string& from, const std::string& to,
                              std::set<std::string>& paths) {
    // Identical ids, including two empty ones, need no diff. When `from` is empty, every path of
    // `to` is listed, because a null old tree diffs as empty.
    if (from == to)
        return {};
    auto old_tree = TRY(lookup_tree(repo, from));
    auto new_tree = TRY(lookup_tree(repo, to));
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), nullptr) < 0)
        return std::unexpected(git_error("record the changed files"));
    GitPtr<git_diff> diff(raw);
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        paths.insert(d->old_file.path);
        paths.insert(d->new_file.path);
    }
    return {};
}

using IndexEntries = std::map<std::string, std::vector<IndexEntryValue>>;

// The files under a scope path that is a folder in the work tree.
void add_folder_files(git_repository* repo, const std::string& path, std::set<std::string>& paths) {
    std::string workdir = workdir_of(repo);
    std::error_code ec;
    fs::path full = fs::path(workdir) / path;
    // symlink_status keeps a symlink to a folder from being walked. Directory-iterator errors end
    // the walk quietly instead of failing the recording.
    if (workdir.empty() || !fs::is_directory(fs::symlink_status(full, ec)))
        return;
    for (auto it = fs::recursive_directory_iterator(full, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A nested .git folder is not descended into.
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Files and symlinks are added with paths relative to the work tree and forward slashes.
        // Plain directories are left out.
        if (!it->is_directory(ec) || it->is_symlink(ec))
            paths.insert(it->path().lexically_relative(workdir).generic_string());
    }
}

// The index entries of `paths` and of the paths under `folders` (each ending in '/'), as the index holds them
// now; paths without entries are left out.
Result<IndexEntries> index_entries(git_repository* repo, const std::vector<std::string>& paths,
                                   const std::vector<std::string>& folders) {
    // A bare repository, or a request for nothing, gives an empty map without touching the index.
    // When scan_index gives a result, that result is used; otherwise the index is opened.
    if (git_repository_is_bare(repo) || (paths.empty() && folders.empty()))
        return IndexEntries{};
    if (auto scanned = scan_index(repo, paths, folders))
        return std::move(*scanned);
    auto index = TRY(gc::detail::open_index(repo));
    IndexEntries found;
    for (const auto& path : paths) {
        if (auto entries = read_index_entries(index.get(), path); !entries.empty())
            found[path] = std::move(entries);
    }
    for (const auto& folder : folders) {
        size_t at = 0;
        // find_prefix gives the first entry at or after the prefix. Since entries are sorted, the
        // loop stops at the first path outside the folder. A folder with no entries is skipped and
        // its error cleared.
        if (git_index_find_prefix(&at, index.get(), folder.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        for (size_t n = git_index_entrycount(index.get()); at < n; ++at) {
            const git_index_entry* e = git_index_get_byindex(index.get(), at);
            if (!std::string_view(e->path).starts_with(folder))
                break;
            // Reads every stage of the path. A path met once per stage is reassigned the same
            // entries.
            found[e->path] = read_index_entries(index.get(), e->path);
        }
    }
    return found;
}

// Reads the current entries for each index path of `like`. A null index (a bare repository) gives
// each path an empty list, which means absent.
IndexEntries entries_of(git_index* index, const State& like) {
    IndexEntries found;
    for (const auto& [path, entries] : like.index)
        found[path] = index ? read_index_entries(index, path) : std::vector<IndexEntryValue>{};
    return found;
}

// HEAD and the branch it points to, as `name` asks for.
Result<void> record_ref(git_repository* repo, const std::string& name, State& state) {
    // Only HEAD is followed to its target, one level, so HEAD and its branch are both recorded. A
    // name already recorded is not read again.
    if (state.refs.contains(name))
        return {};
    RefValue value = TRY(read_ref(repo, name));
    state.refs[name] = value;
    if (name == "HEAD" && value.kind == RefValue::Kind::Symbolic)
        TRY(record_ref(repo, value.value, state));
    return {};
}

// The work-tree bytes that checking out `entry` of `path` writes: the blob through the smudge filters.
Result<FileValue> checked_out(git_repository* repo, const git_tree_entry* entry, const std::string& path) {
    // A symlink keeps its blob id unchanged. A tree or submodule entry gives an empty FileValue
    // (mode 0, absent).
    uint32_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_LINK)
        return FileValue{mode, oid_hex(*git_tree_entry_id(entry))};
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE)
        return FileValue{};
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, git_tree_entry_id(entry)) < 0)
        return std::unexpected(git_error("record " + path));
    GitPtr<git_blob> blob(raw);
    git_blob_filter_options opts = GIT_BLOB_FILTER_OPTIONS_INIT;
    opts.flags = 0; // binary content too, as the checkout filters it
    GitValue<git_buf> out;
    git_oid id;
    // The filtered output is written as a new blob, and that blob's id is what the FileValue
    // records.
    if (git_blob_filter(&out, blob.get(), path.c_str(), &opts) < 0 ||
        git_blob_create_from_buffer(&id, repo, out->ptr, out->size) < 0)
        return std::unexpected(git_error("record " + path));
    return FileValue{mode, oid_hex(id)};
}

// The places of `like` read again now; `index` holds the entries of its index paths.
Result<State> read_state(git_repository* repo, const IndexEntries& index, const State& like, Objects objects) {
    // Reads now the same keys that `like` holds, so both states share keys. An index path missing
    // from `index` gets an empty list.
    State now;
    for (const auto& [name, value] : like.refs)
        now.refs[name] = TRY(read_ref(repo, name));
    for (const auto& [path, entries] : like.index) {
        auto found = index.find(path);
        now.index[path] = found == index.end() ? std::vector<IndexEntryValue>{} : found->second;
    }
    for (const auto& [path, value] : like.files)
        now.files[path] = TRY(read_file(repo, path, objects));
    for (const auto& [name, value] : like.git_files)
        now.git_files[name] = TRY(read_file(repo, name, objects, Place::GitFolder));
    return now;
}

template <typename Map>
void drop_unchanged(Map& before, Map& after) {
    for (auto it = before.begin(); it != before.end();) {
        auto other = after.find(it->first);
        if (other != after.end() && other->second == it->second) {
            after.erase(other);
            it = before.erase(it);
        } else {
            ++it;
        }
    }
}

// This work tree's entry `id`; another work tree's counts as missing.
Result<Record> find_record(git_repository* repo, uint64_t id) {
    Record record = TRY(read_record(repo, id));
    if (record.worktree != workdir_of(repo))
        return base::fail(base::ErrorCode::NotFound, "no undo entry " + std::to_string(id));
    return record;
}

// Opens the repository at or above `path` without reading its index: recording must stay cheap beside the
// operation, which reads the index itself. Restores open it as the operations do.
Result<Repo> open_light(const fs::path& path) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    // GIT_REPOSITORY_OPEN_CROSS_FS lets discovery walk up past filesystem boundaries.
    if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) < 0)
        return std::unexpected(git_error().context("no git repository at or above " + path.string(),
                                                   base::ErrorCode::FailedPrecondition));
    return Repo(raw);
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Newest first, this work tree's only. An entry that cannot be read (a damaged or foreign ref under the
// namespace) is left out rather than hide the others.
Result<std::vector<Record>> read_log(git_repository* repo) {
    auto ids = TRY(entry_ids(repo));
    std::string worktree = workdir_of(repo);
    std::vector<Record> records;
    // Reverse order of the ascending ids gives newest first. The errors of unreadable entries are
    // cleared so they do not surface later.
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        auto record = read_record(repo, *id);
        if (!record) {
            git_error_clear();
            continue;
        }
        if (record->worktree == worktree)
            records.push_back(std::move(*record));
    }
    return records;
}

enum class Direction : uint8_t { Undo, Redo };

// An undo expects the place still to be as the operation left it (after). A redo expects it to be
// as the undo left it (before).
const State& expected_state(const Record& record, Direction direction) {
    return direction == Direction::Undo ? record.after : record.before;
}

// What changed in the places `record` touched since it reached the state the restore expects; `index` holds
// the current entries of its index paths.
Result<std::vector<std::string>> conflict_lines(git_repository* repo, const IndexEntries& index, const Record& record,
                                                Direction direction) {
    // Reads the current state with Objects::HashOnly, comparing ids without needing to store the
    // bytes. Each message ends in " after the <noun>", and for a redo " was undone" is added.
    const State& expected = expected_state(record, direction);
    std::string when = " after the " + std::string(kind_noun(record.entry.kind));
    if (direction == Direction::Redo)
        when += " was undone";
    State now = TRY(read_state(repo, index, expected, Objects::HashOnly));
    std::vector<std::string> lines;
    for (const auto& [name, value] : expected.refs) {
        const RefValue& current = now.refs[name];
        if (current == value)
            continue;
        if (value.kind == RefValue::Kind::Absent)
            lines.push_back(name + " was created" + when);
        else if (current.kind == RefValue::Kind::Absent)
            lines.push_back(name + " was deleted" + when);
        else if (current.kind == value.kind && current.value == value.value)
            lines.push_back("the stash list changed" + when);
        else
            lines.push_back(name + " moved" + when);
    }
    for (const auto& [path, entries] : expected.index) {
        if (now.index[path] != entries)
            lines.push_back(path + " changed in the index" + when);
    }
    for (const auto& [path, value] : expected.files) {
        const FileValue& current = now.files[path];
        if (current == value)
            continue;
        if (value.mode == 0)
            lines.push_back(path + " was created" + when);
        else if (current.mode == 0)
            lines.push_back(path + " was deleted" + when);
        else if (current.id == value.id)
            lines.push_back(path + " changed its mode" + when);
        else
            lines.push_back(path + " was edited" + when);
    }
    for (const auto& [name, value] : expected.git_files) {
        const FileValue& current = now.git_files[name];
        if (current == value)
            continue;
        if (value.mode == 0)
            lines.push_back(name + " was created" + when);
        else if (current.mode == 0)
            lines.push_back(name + " was deleted" + when);
        else
            lines.push_back(name + " changed" + when);
    }
    return lines;
}

Result<GitPtr<git_index>> index_of(git_repository* repo) {
    // A bare repository gives a null index, which entries_of and restore handle.
    if (git_repository_is_bare(repo))
        return GitPtr<git_index>();
    return gc::detail::open_index(repo);
}

// Opens the repository light and reads from the index only the index paths of the state the
// restore expects.
Result<std::vector<std::string>> conflicts(const fs::path& repo_path, uint64_t id, Direction direction) {
    Repo repo = TRY(open_light(repo_path));
    Record record = TRY(find_record(repo.get(), id));
    std::vector<std::string> paths;
    for (const auto& [path, entries] : expected_state(record, direction).index)
        paths.push_back(path);
    return conflict_lines(repo.get(), TRY(index_entries(repo.get(), paths, {})), record, direction);
}

// Refuses a recorded path that leads out of the work tree or into a git folder.
Result<void> check_paths(git_repository* repo, const State& state) {
    auto check = [&](const std::string& path) -> Result<void> {
        TRY(gc::detail::check_path(repo, path));
        // Splits the path at '/' and checks each segment, including the last one. An empty segment
        // (from a leading, trailing or doubled slash) is refused, as are "." and ".git" in any
        // letter case. For example, "a//b" and "src/.GIT/config" are refused.
        for (size_t start = 0; start <= path.size();) {
            size_t end = std::min(path.find('/', start), path.size());
            std::string_view part = std::string_view(path).substr(start, end - start);
            if (part.empty() || part == "." ||
                (part.size() == 4 && strncasecmp(part.data(), ".git", 4) == 0))
                return base::fail("refusing to restore " + path);
            start = end + 1;
        }
        return {};
    };
    for (const auto& [path, entries] : state.index)
        TRY(check(path));
    for (const auto& [path, value] : state.files)
        TRY(check(path));
    for (const auto& [name, value] : state.git_files) {
        // A git-folder file is restored only when its name is one of k_state_files.
        if (std::find(std::begin(k_state_files), std::end(k_state_files), name) == std::end(k_state_files))
            return base::fail("refusing to restore " + name + " in the git folder");
    }
    return {};
}

Result<void> restore(const fs::path& repo_path, uint64_t id, Direction direction, Overwrite overwrite) {
    Repo repo = TRY(discover_repository(repo_path));
    Record record = TRY(find_record(repo.get(), id));
    std::string what = std::string(direction == Direction::Undo ? "undo: " : "redo: ") + record.entry.description;
    // An entry can only be undone while done and redone while undone. Repeating either one fails
    // with FailedPrecondition.
    if (direction == Direction::Undo && record.entry.state == Entry::State::Undone)
        return base::fail(base::ErrorCode::FailedPrecondition, what + ": it is undone already");
    if (direction == Direction::Redo && record.entry.state == Entry::State::Done)
        return base::fail(base::ErrorCode::FailedPrecondition, what + ": it is not undone");
    auto in_context = [&](Error error) { return std::unexpected(std::move(error).context(what)); };

    // The record is read from the repository's refs, which anyone could have written: every path must lead
    // into the work tree, never into the git folder, before anything is touched.
    const State& target = direction == Direction::Undo ? record.before : record.after;
    if (auto checked = check_paths(repo.get(), target); !checked)
        return in_context(std::move(checked).error());

    // The guard lives until restore returns, across every step below.
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(gc::detail::IndexTransaction::begin(repo.get()));
    auto index = TRY(index_of(repo.get()));
    // Conflicts are read after the index transaction has begun, so the index compared is the one
    // that is then written.
    auto lines = TRY(conflict_lines(repo.get(), entries_of(index.get(), expected_state(record, direction)), record,
                                    direction));
    // With Overwrite::Refuse, any change since the entry stops the restore before anything is
    // written, and the lines are joined with "; ". Otherwise the target state overwrites them.
    if (!lines.empty() && overwrite == Overwrite::Refuse) {
        std::string text;
        for (const auto& line : lines)
            text += (text.empty() ? "" : "; ") + line;
        return in_context(Error::with_code(base::ErrorCode::FailedPrecondition, text));
    }
    // Order: work-tree files, git-folder files, index, then refs. A failing step returns with the
    // earlier steps already applied.
    if (auto done = apply_files(repo.get(), target.files); !done)
        return in_context(std::move(done).error());
    if (auto done = apply_files(repo.get(), target.git_files, Place::GitFolder); !done)
        return in_context(std::move(done).error());
    // The index is written only when there is one and the target holds index or file entries.
    // Otherwise the transaction is committed without an index.
    if (index && (!target.index.empty() || !target.files.empty())) {
        if (auto done = apply_index(repo.get(), index.get(), target); !done)
            return in_context(std::move(done).error());
        if (auto done = held.commit(index.get()); !done)
            return in_context(std::move(done).error());
    } else {
        TRY(held.commit());
    }
    if (auto done = apply_refs(repo.get(), target.refs, what); !done)
        return in_context(std::move(done).error());

    if (direction == Direction::Undo) {
        // Gives the entry one more than the highest undone_order among all readable entries. With
        // a highest of 4, it gets 5. next_redo picks by this number.
        uint64_t last = 0;
        for (uint64_t other : TRY(entry_ids(repo.get()))) {
            if (auto r = read_record(repo.get(), other))
                last = std::max(last, r->undone_order);
        }
        record.undone_order = last + 1;
    }
    record.entry.state = direction == Direction::Undo ? Entry::State::Undone : Entry::State::Done;
    return rewrite_entry(repo.get(), record);
}

} // namespace


Result<Recording> begin(const fs::path& repo_path, Kind kind, std::string description, Scope scope) {
    Repo repo = TRY(open_light(repo_path));
    auto data = std::make_unique<Recording::Data>();
    data->repo = repo_path;
    data->kind = kind;
    data->description = std::move(description);
    data->worktree = workdir_of(repo.get());
    // Work-tree files are recorded only for Worktree::Touched in a repository that has a work
    // tree.
    bool files = scope.worktree == Scope::Worktree::Touched && !data->worktree.empty();
    State& before = data->before;

    std::set<std::string> refs(scope.refs.begin(), scope.refs.end());
    std::set<std::string> paths;
    // AllChanges always records HEAD and its tree at begin(). Paths already differing from HEAD
    // are recorded now, and the rest are filled in by finish() from HEAD's tree.
    if (scope.breadth == Scope::Breadth::AllChanges) {
        refs.insert("HEAD");
        data->head_tree = TRY(head_tree(repo.get()));
        if (!data->worktree.empty())
            TRY(add_changed_paths(repo.get(), paths));
    }
    for (const auto& name : refs)
        TRY(record_ref(repo.get(), name, before));
    if (scope.breadth == Scope::Breadth::AllChanges && !data->worktree.empty()) {
        for (auto name : k_state_files)
            before.git_files[std::string(name)] = TRY(read_file(repo.get(), std::string(name), Objects::Write, Place::GitFolder));
    }

    // A scope path may name a folder: its files in the work tree, its entries in the index. A folder that is
    // not in the work tree (any more) may still be one in the index.
    std::vector<std::string> folders;
    std::string workdir = data->worktree;
    for (const auto& path : scope.paths) {
        TRY(gc::detail::check_path(repo.get(), path));
        paths.insert(path);
        struct stat st;
        // A scope path is searched as a folder when there is no work tree, when it does not exist
        // on disk, or when it is a directory. A symlink to a directory is not a folder, since
        // lstat does not follow it.
        if (workdir.empty() || ::lstat((workdir + path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            folders.push_back(path + "/");
            add_folder_files(repo.get(), path, paths);
        }
    }
    IndexEntries entries = TRY(index_entries(repo.get(), std::vector<std::string>(paths.begin(), paths.end()), folders));
    // Index entries found under a folder add their paths, even when those paths are no longer in
    // the work tree.
    for (const auto& [path, found] : entries)
        paths.insert(path);
    for (const auto& path : paths) {
        auto found = entries.find(path);
        // A path without index entries is recorded with an empty list, which marks it absent and
        // lets a restore remove it.
        before.index[path] = found == entries.end() ? std::vector<IndexEntryValue>{} : found->second;
        if (files)
            before.files[path] = TRY(read_file(repo.get(), path, Objects::Write));
    }
    data->scope = std::move(scope);
    return Recording(std::move(data));
}

Result<std::optional<Entry>> finish(Recording&& recording) {
    // A Recording is finished at most once.
    assert(recording.valid() && "a recording is finished once");
    Recording::Data& data = recording.data();
    Repo repo = TRY(open_light(data.repo));
    // The same rule begin() used decides whether files are read, so before and after hold the same
    // kinds of places.
    bool files = data.scope.worktree == Scope::Worktree::Touched && !data.worktree.empty();
    State& before = data.before;

    // A bare repository has neither index nor work tree for HEAD's change to reach.
    if (data.head_tree && !data.worktree.empty()) {
        // Paths the operation changed that were as HEAD had them at begin(): their before-state is HEAD's.
        std::set<std::string> late;
        // The late set collects paths that differ now from the current HEAD and paths that HEAD's
        // move changed. Each one not recorded at begin() is filled in from HEAD's tree at begin().
        std::string now_tree = TRY(head_tree(repo.get()));
        TRY(add_changed_paths(repo.get(), late));
        TRY(add_tree_changes(repo.get(), *data.head_tree, now_tree, late));
        auto old_tree = TRY(lookup_tree(repo.get(), *data.head_tree));
        for (const auto& path : late) {
            if (before.index.contains(path))
                continue;
            git_tree_entry* raw = nullptr;
            // With an unborn HEAD at begin() there is no old tree, so raw stays null and the path
            // is recorded as absent.
            if (old_tree && git_tree_entry_bypath(&raw, old_tree.get(), path.c_str()) < 0)
                git_error_clear();
            std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> entry(raw, git_tree_entry_free);
            auto& entries = before.index[path];
            // A path that is a folder in the old tree gets no entry and an empty FileValue; a file
            // gets one entry built from its tree entry.
            if (entry && git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_TREE)
                entries.push_back({0, static_cast<uint32_t>(git_tree_entry_filemode(entry.get())),
                                   oid_hex(*git_tree_entry_id(entry.get())), 0});
            if (files)
                before.files[path] = entry ? TRY(checked_out(repo.get(), entry.get(), path)) : FileValue{};
        }
    }

    std::vector<std::string> index_paths;
    for (const auto& [path, entries] : before.index)
        index_paths.push_back(path);
    IndexEntries entries = TRY(index_entries(repo.get(), index_paths, {}));
    // After the operation every place in before is read again, with Objects::Write.
    State after = TRY(read_state(repo.get(), entries, before, Objects::Write));
    drop_unchanged(before.refs, after.refs);
    drop_unchanged(before.index, after.index);
    drop_unchanged(before.files, after.files);
    drop_unchanged(before.git_files, after.git_files);
    // When nothing differs, no entry is stored and an empty optional is returned.
    if (before.refs.empty() && before.index.empty() && before.files.empty() && before.git_files.empty())
        return std::optional<Entry>();

    Record record;
    record.entry.kind = data.kind;
    record.entry.description = data.description;
    record.entry.time = now_seconds();
    record.worktree = data.worktree;
    // touched lists refs, then git-folder files, then the sorted union of index and file paths,
    // each path once.
    for (const auto& [name, value] : before.refs)
        record.entry.touched.push_back(name);
    for (const auto& [name, value] : before.git_files)
        record.entry.touched.push_back(name);
    std::set<std::string> paths;
    for (const auto& [path, entries] : before.index)
        paths.insert(path);
    for (const auto& [path, value] : before.files)
        paths.insert(path);
    record.entry.touched.insert(record.entry.touched.end(), paths.begin(), paths.end());
    record.before = std::move(before);
    record.after = std::move(after);
    // store_entry chooses the id. The record's entry takes it, so the returned Entry carries it.
    record.entry.id = TRY(store_entry(repo.get(), record));
    // The entry is stored: a prune that fails leaves old entries for the next one, and loses nothing.
    if (!prune(repo.get(), record.entry.time, k_keep, k_max_age))
        git_error_clear();
    return std::optional<Entry>(record.entry);
}

// Entries come newest first and only for this work tree, as read_log orders them.
Result<std::vector<Entry>> log(const fs::path& repo_path) {
    Repo repo = TRY(open_light(repo_path));
    std::vector<Entry> entries;
    for (auto& record : TRY(read_log(repo.get())))
        entries.push_back(std::move(record.entry));
    return entries;
}

Result<std::vector<std::string>> undo_conflicts(const fs::path& repo, uint64_t id) {
    return conflicts(repo, id, Direction::Undo);
}

Result<std::vector<std::string>> redo_conflicts(const fs::path& repo, uint64_t id) {
    return conflicts(repo, id, Direction::Redo);
}

Result<void> undo(const fs::path& repo, uint64_t id, Overwrite overwrite) {
    return restore(repo, id, Direction::Undo, overwrite);
}

Result<void> redo(const fs::path& repo, uint64_t id, Overwrite overwrite) {
    return restore(repo, id, Direction::Redo, overwrite);
}

// Picks the newest entry still done.
Result<std::optional<Entry>> next_undo(const fs::path& repo_path) {
    Repo repo = TRY(open_light(repo_path));
    for (auto& record : TRY(read_log(repo.get()))) {
        if (record.entry.state == Entry::State::Done)
            return std::optional<Entry>(std::move(record.entry));
    }
    return std::optional<Entry>();
}

Result<std::optional<Entry>> next_redo(const fs::path& repo_path) {
    Repo repo = TRY(open_light(repo_path));
    std::optional<Record> best;
    // Scans from the newest entry down to the first done one. Among the undone entries above it,
    // the one with the highest undone_order (the one undone last) is redone. For example, with 5
    // undone at order 1, 4 undone at order 2 and 3 done, entry 4 is picked.
    for (auto& record : TRY(read_log(repo.get()))) {
        if (record.entry.state == Entry::State::Done)
            break;
        if (!best || record.undone_order > best->undone_order)
            best = std::move(record);
    }
    if (!best)
        return std::optional<Entry>();
    return std::optional<Entry>(std::move(best->entry));
}

} // namespace gc::undo
