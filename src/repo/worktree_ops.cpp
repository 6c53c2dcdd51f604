/*
 * Stages, unstages, resolves and discards work-tree changes through libgit2, for one path or for
 * the whole tree. Each public function discovers the repository at or above its argument. Those
 * taking a path pass it through check_path before touching anything. Those that write hold an
 * UntrackedCacheGuard, either themselves or through stage_file, edit the index in memory and write
 * it back once at the end. Sparse checkouts are respected: entries flagged skip-worktree are left
 * out of stage_all, and unstage_all sets the flag on them again. A work-tree rename is undone
 * before its new file is removed.
 */
#include "repo/worktree_ops.h"

#include <sys/stat.h>

#include <fstream>

#include "repo/discover.h"
#include "repo/untracked_cache.h"
#include "repo/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
namespace detail {

// Wraps the repository's index in an owning handle; a libgit2 failure becomes the error value
// instead of a null pointer.
Result<GitPtr<git_index>> open_index(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_index>(raw);
}

Result<void> write_index(git_index* index) {
    if (git_index_write(index) < 0)
        return std::unexpected(git_error());
    return {};
}

// HEAD peeled to a commit, or null when there is none, as on an unborn branch in a fresh
// repository; the libgit2 error is cleared so it cannot show up in a later message.
GitPtr<git_commit> head_commit(git_repository* repo) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{commit}") < 0) {
        git_error_clear();
        return nullptr;
    }
    return GitPtr<git_commit>(reinterpret_cast<git_commit*>(raw));
}

// The textual checks come first and hold even without a work tree: empty paths, NUL bytes, a
// leading '/' and any ".." component are refused, so "a/../b" fails while "a..b" passes.
Result<void> check_path(git_repository* repo, std::string_view path) {
    auto refuse = [&] {
        return base::fail("refusing path outside the work tree: " + std::string(path));
    };
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return base::fail("empty or invalid file path");
    if (path.front() == '/')
        return refuse();
    // Runs up to start == size, so a path ending in '/' also checks its empty last component, and
    // "a/.." fails on its final one.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return refuse();
        start = end + 1;
    }
    // A bare repository has no work tree, so only the textual checks apply.
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return {};
    // Every directory on the way must resolve inside the work tree; the last component itself may be a
    // symbolic link, which the operations treat as a link.
    std::error_code ec;
    // When the work tree itself cannot be resolved, the path is accepted on the textual checks
    // alone.
    fs::path root = fs::canonical(workdir, ec);
    if (ec)
        return {};
    fs::path parent = (fs::path(workdir) / fs::path(std::string(path))).parent_path();
    // weakly_canonical resolves the leading directories that exist, following symbolic links, and
    // appends the rest as written; an error here refuses the path.
    fs::path resolved = fs::weakly_canonical(parent, ec);
    if (ec)
        return refuse();
    // The resolved parent must begin with every component of the root. Example: root /w and path
    // "l/f", where l links to /tmp: the parent resolves to /tmp, the root's components do not all
    // match, and the path is refused.
    auto [root_end, resolved_it] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end())
        return refuse();
    return {};
}

// git_repository_workdir returns the folder with a trailing '/', so plain concatenation builds the
// path; stat follows links, so a dangling link counts as absent.
bool exists_in_workdir(git_repository* repo, std::string_view path) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return false;
    struct stat st;
    return ::stat((std::string(workdir) + std::string(path)).c_str(), &st) == 0;
}

// Untracked means new in the work tree and not added to the index; a status error counts as
// tracked, so discard_file then restores from the index.
bool is_untracked(git_repository* repo, const std::string& path) {
    unsigned flags = 0;
    if (git_status_file(&flags, repo, path.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    return (flags & GIT_STATUS_WT_NEW) && !(flags & GIT_STATUS_INDEX_NEW);
}

// The returned options only point at `pathspec`, so the caller's array must outlive every use of
// them.
git_diff_options one_path_options(char** pathspec) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.pathspec.strings = pathspec;
    opts.pathspec.count = 1;
    opts.context_lines = 3;
    // The path is a file name, not a pattern: "*", "[", a backslash or a trailing blank mean only that file.
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    return opts;
}

// Opens the index, adds the work-tree file at `path` and writes the index; the message names the
// path on failure.
Result<void> add_path(git_repository* repo, const std::string& path) {
    auto index = TRY(open_index(repo));
    if (git_index_add_bypath(index.get(), path.c_str()) < 0)
        return std::unexpected(git_error("git add " + path));
    return write_index(index.get());
}

} // namespace detail

using namespace detail;
namespace {

// The index path whose file reappears in the work tree as the untracked `path`, when the snapshot's diff
// pairs the two as a rename; nothing otherwise.
std::optional<std::string> renamed_from(git_repository* repo, const std::string& path) {
    // Diffs the index against the work tree with untracked files, including those in untracked
    // folders, then lets rename detection pair untracked files with entries whose files are gone.
    // Any libgit2 failure yields nothing, which discard_file treats as no rename.
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo, nullptr, &opts) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_diff> diff(raw);
    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    find.flags = GIT_DIFF_FIND_FOR_UNTRACKED;
    if (git_diff_find_similar(diff.get(), &find) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        if (d->status == GIT_DELTA_RENAMED && d->new_file.path && path == d->new_file.path && d->old_file.path)
            return std::string(d->old_file.path);
    }
    return std::nullopt;
}

// Index callbacks: leave entries outside a sparse checkout alone. Their files are absent from the work
// tree on purpose, and taking that absence into the index would delete them from the next commit.
int skip_outside_sparse(const char* path, const char*, void* payload) {
    // libgit2 skips a path when this returns a positive value and processes it on 0; only the
    // stage-0 entry is checked for the flag.
    const git_index_entry* entry = git_index_get_bypath(static_cast<git_index*>(payload), path, 0);
    return entry && (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) ? 1 : 0;
}

// Collects every entry flagged skip-worktree, so unstage_all can flag them again after the reset.
std::vector<std::string> skip_worktree_paths(git_index* index) {
    std::vector<std::string> paths;
    for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)
            paths.emplace_back(entry->path);
    }
    return paths;
}

// Sets skip-worktree again on the entries of `paths` that are still in the index.
Result<void> mark_skip_worktree(git_index* index, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        const git_index_entry* found = git_index_get_bypath(index, path.c_str(), 0);
        if (!found || (found->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
            continue;
        // A copy of the found entry with the flag set; git_index_add replaces the entry at the
        // same path and stage.
        git_index_entry entry = *found;
        entry.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        if (git_index_add(index, &entry) < 0)
            return std::unexpected(git_error());
    }
    return {};
}

// `path` is taken by value because the checkout spec needs a mutable char*. FORCE overwrites that
// one path's work-tree changes, and DISABLE_PATHSPEC_MATCH reads it as a literal name, not a
// pattern.
Result<void> restore_from_index(git_repository* repo, std::string path) {
    char* spec[] = {path.data()};
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    opts.paths = git_strarray{spec, 1};
    if (git_checkout_index(repo, nullptr, &opts) < 0)
        return std::unexpected(git_error("git restore " + path));
    return {};
}

} // namespace

Result<void> stage_all(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto index = TRY(open_index(repo.get()));
    // "*" matches every path. add_all adds new and changed files, leaving ignored ones out under
    // the default flag. update_all takes deletions into the index. Both skip skip-worktree entries
    // through the callback.
    char star[] = "*";
    char* patterns[] = {star};
    git_strarray spec{patterns, 1};
    if (git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DEFAULT, skip_outside_sparse, index.get()) < 0 ||
        git_index_update_all(index.get(), &spec, skip_outside_sparse, index.get()) < 0)
        return std::unexpected(git_error());
    return write_index(index.get());
}

Result<void> unstage_all(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    // With a HEAD commit, a mixed reset puts HEAD's tree into the index. Without one, on an unborn
    // branch, the index is simply emptied.
    if (GitPtr<git_commit> head = head_commit(repo.get())) {
        // libgit2 reads the tree into the index without the sparse checkout's flags; they go back on.
        auto index = TRY(open_index(repo.get()));
        // Read before the reset clears the flags, then set again on the repository's index and
        // written; with no sparse entries, the reset's own write is final.
        std::vector<std::string> sparse = skip_worktree_paths(index.get());
        if (git_reset(repo.get(), reinterpret_cast<git_object*>(head.get()), GIT_RESET_MIXED, nullptr) < 0)
            return std::unexpected(git_error("git reset HEAD"));
        if (sparse.empty())
            return {};
        TRY(mark_skip_worktree(index.get(), sparse));
        return write_index(index.get());
    }
    auto index = TRY(open_index(repo.get()));
    if (git_index_clear(index.get()) < 0)
        return std::unexpected(git_error());
    return write_index(index.get());
}

Result<void> stage_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    std::string path(path_view);
    auto index = TRY(open_index(repo.get()));
    // A path present in the work tree is added; a missing one is removed from the index, which
    // stages its deletion.
    if (exists_in_workdir(repo.get(), path)) {
        if (git_index_add_bypath(index.get(), path.c_str()) < 0)
            return std::unexpected(git_error("git add " + path));
    } else if (git_index_remove_bypath(index.get(), path.c_str()) < 0) {
        return std::unexpected(git_error("git add (deletion) " + path));
    }
    return write_index(index.get());
}

bool all_ignored(const fs::path& repo_path, const std::vector<std::string>& paths) {
    // More than 256 paths is answered false without checking, so one call never checks an
    // unbounded list.
    constexpr size_t k_most = 256;
    if (paths.size() > k_most)
        return false;
    auto repo = open_repository(repo_path);
    if (!repo) {
        git_error_clear();
        return false;
    }
    const char* workdir = git_repository_workdir(repo->get());
    if (!workdir)
        return false;
    std::string root(workdir);
    std::string dotgit = root + ".git";
    for (const auto& path : paths) {
        // Paths here are absolute. Those outside the work tree, the root itself (by the size
        // check) and anything in .git are skipped, so an empty or all-skipped list gives true.
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0)
            continue;
        if (path == dotgit || path.starts_with(dotgit + "/"))
            continue;
        int ignored = 0;
        // A path that is not ignored, or a lookup error, makes the answer false.
        if (git_ignore_path_is_ignored(&ignored, repo->get(), path.c_str() + root.size()) < 0 || !ignored) {
            git_error_clear();
            return false;
        }
    }
    return true;
}

Result<void> resolve_conflict(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    std::string path(path_view);
    std::error_code ec;
    const char* workdir = git_repository_workdir(repo.get());
    // symlink_status does not follow links, so a link is seen as a link; with no work tree or on
    // error the status type is none, which counts as not existing.
    fs::file_status status = workdir ? fs::symlink_status(fs::path(workdir) / path, ec) : fs::file_status();
    // Only a regular file can hold markers; a FIFO or a device is never opened (reading one would wait for
    // ever), and git refuses to add it.
    bool special = fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status) &&
                   !fs::is_directory(status);
    if (special)
        return base::fail(path + ": can only add regular files, symbolic links or git-directories");
    // A line starting "<<<<<<<" followed later by one starting ">>>>>>>" refuses the file; a
    // ">>>>>>>" line with no opening line before it passes.
    if (workdir && fs::is_regular_file(status)) {
        std::ifstream in(fs::path(workdir) / path, std::ios::binary);
        std::string line;
        bool opened = false;
        while (std::getline(in, line)) {
            opened |= line.starts_with("<<<<<<<");
            if (opened && line.starts_with(">>>>>>>"))
                return base::fail(path + " still has conflict markers; resolve them before staging it");
        }
    }
    // stage_file discovers the repository and checks the path again before staging.
    return stage_file(repo_path, path);
}

Result<void> unstage_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    std::string path(path_view);
    GitPtr<git_commit> head = head_commit(repo.get());
    // Without HEAD there is nothing to reset to: the entry is dropped, a removal failure is
    // cleared, and the index is written anyway.
    if (!head) {
        auto index = TRY(open_index(repo.get()));
        if (git_index_remove_bypath(index.get(), path.c_str()) < 0)
            git_error_clear();
        return write_index(index.get());
    }
    // The default reset of one path, matched exactly: the index entry takes HEAD's version, or goes
    // when HEAD lacks the path. (A pathspec would treat "*" or "[" in a file name as a pattern.)
    auto fail = [&] { return std::unexpected(git_error("git reset HEAD -- " + path)); };
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, head.get()) < 0)
        return fail();
    GitPtr<git_tree> tree(raw_tree);
    auto index = TRY(open_index(repo.get()));
    char* spec[] = {path.data()};
    git_diff_options opts = one_path_options(spec);
    // Reversed, the diff runs from the index to HEAD's tree, so new_file is HEAD's side: a path
    // HEAD lacks shows as DELETED and is removed, a path only HEAD has shows as ADDED and gets
    // HEAD's entry back.
    opts.flags |= GIT_DIFF_REVERSE;
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_index(&raw_diff, repo.get(), tree.get(), index.get(), &opts) < 0)
        return fail();
    GitPtr<git_diff> diff(raw_diff);
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        // Conflict stages go first. A path the index lacks (ADDED after the reversal) may have
        // none to remove, so only that failure is cleared.
        if (git_index_conflict_remove(index.get(), d->old_file.path) < 0) {
            if (d->status != GIT_DELTA_ADDED)
                return fail();
            git_error_clear();
        }
        if (d->status == GIT_DELTA_DELETED) {
            if (git_index_remove(index.get(), d->old_file.path, 0) < 0)
                return fail();
        } else {
            // The entry is built from HEAD's side: mode, blob id and path only, at stage 0.
            git_index_entry entry{};
            entry.mode = d->new_file.mode;
            entry.id = d->new_file.id;
            entry.path = d->new_file.path;
            if (git_index_add(index.get(), &entry) < 0)
                return fail();
        }
    }
    if (git_index_write(index.get()) < 0)
        return fail();
    return {};
}

Result<void> discard_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    std::string path(path_view);
    // An untracked file is deleted from disk. A tracked one is restored from the index, so staged
    // changes stay and only unstaged work-tree changes go.
    if (is_untracked(repo.get(), path)) {
        const char* workdir = git_repository_workdir(repo.get());
        if (!workdir)
            return {};
        // The new side of a rename in the work tree: the old path comes back first, so that a failure
        // leaves both files where they are.
        if (auto old_path = renamed_from(repo.get(), path))
            TRY(restore_from_index(repo.get(), *old_path));
        fs::path full = fs::path(workdir) / path;
        std::error_code ec;
        // A dangling link still gets removed; only a file that is really gone is left alone.
        if (!fs::exists(fs::symlink_status(full, ec)))
            return {};
        // fs::remove returns false when nothing was removed; that, or an error code, fails the
        // discard.
        if (!fs::remove(full, ec) || ec)
            return base::fail("remove untracked " + path);
        return {};
    }
    // Restores the index version of the tracked path over its work-tree file, forcing past local
    // changes.
    return restore_from_index(repo.get(), path);
}

} // namespace gc
