#include "repo/ops/worktree_ops.h"

#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "repo/discover.h"
#include "repo/index/index_file_p.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/sparse_checkout.h"
#include "repo/ops/worktree_ops_p.h"
#include "repo/rename_similarity.h"

namespace gc {
namespace fs = std::filesystem;
namespace detail {

namespace {

// An index with no entries, as git writes it (version 2, SHA-1 trailer): the lock's starting content
// when the repository has no index yet, since libgit2 cannot read an empty file as an index.
constexpr unsigned char k_empty_index[] = {'D',  'I',  'R',  'C',  0,    0,    0,    2,    0,    0,    0,
                                           0,    0x39, 0xd8, 0x90, 0x13, 0x9e, 0xe5, 0x35, 0x6c, 0x7e, 0xf5,
                                           0x72, 0x21, 0x6c, 0xeb, 0xcd, 0x27, 0xaa, 0x41, 0xf9, 0xdf};

Result<void> write_all(int fd, const unsigned char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return base::fail(std::string("lock the index: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    return {};
}

// Copies the index into the lock file with the index's modification time, so that libgit2 judges racily
// clean entries against the same time as it would reading the index itself.
Result<void> copy_index(const std::string& index, int fd) {
    int in = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT)
            return write_all(fd, k_empty_index, sizeof k_empty_index);
        return base::fail("read the index: " + std::string(std::strerror(errno)));
    }
    struct stat st;
    std::vector<unsigned char> buffer(1 << 16);
    Result<void> copied;
    while (copied) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            copied = base::fail("read the index: " + std::string(std::strerror(errno)));
        if (n <= 0)
            break;
        copied = write_all(fd, buffer.data(), static_cast<size_t>(n));
    }
    if (copied && ::fstat(in, &st) != 0)
        copied = base::fail("read the index: " + std::string(std::strerror(errno)));
    ::close(in);
    TRY(std::move(copied));
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(fd, times) != 0)
        return base::fail(std::string("lock the index: ") + std::strerror(errno));
    return {};
}

} // namespace

Result<IndexTransaction> IndexTransaction::begin(git_repository* repo) {
    IndexTransaction tx = TRY(hold(repo));
    if (tx.m_bare)
        return tx;
    TRY(copy_index(tx.m_index, tx.m_fd));
    git_index* raw = nullptr;
    if (git_index_open(&raw, tx.m_lock.c_str()) < 0)
        return std::unexpected(git_error("read the index"));
    GitPtr<git_index> index(raw);
    if (git_repository_set_index(repo, index.get()) < 0 ||
        git_index_set_caps(index.get(), GIT_INDEX_CAPABILITY_FROM_OWNER) < 0)
        return std::unexpected(git_error("read the index"));
    return tx;
}

Result<IndexTransaction> IndexTransaction::hold(git_repository* repo) {
    IndexTransaction tx;
    tx.m_repo = repo;
    // A bare repository has no index to guard (libgit2 refuses to open one there).
    if (git_repository_is_bare(repo)) {
        tx.m_bare = true;
        return tx;
    }
    tx.m_writers = std::unique_lock(index_file::index_writers());
    tx.m_index = std::string(git_repository_path(repo)) + "index";
    tx.m_lock = tx.m_index + ".lock";
    tx.m_fd = ::open(tx.m_lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tx.m_fd < 0) {
        if (errno == EEXIST)
            return base::fail(base::ErrorCode::Aborted, "another git process holds the index (index.lock)");
        return base::fail("lock the index: " + std::string(std::strerror(errno)));
    }
    // From here on the lock is ours, and going out of scope removes it.
    return tx;
}

IndexTransaction::IndexTransaction(IndexTransaction&& other) noexcept
    : m_writers(std::move(other.m_writers)), m_repo(std::exchange(other.m_repo, nullptr)),
      m_index(std::move(other.m_index)), m_lock(std::move(other.m_lock)), m_fd(std::exchange(other.m_fd, -1)),
      m_bare(other.m_bare) {}

IndexTransaction::~IndexTransaction() {
    release();
}

void IndexTransaction::release() {
    if (m_fd >= 0) {
        // The repository reads the real index again from here on.
        git_repository_set_index(m_repo, nullptr);
        ::unlink(m_lock.c_str());
        ::close(std::exchange(m_fd, -1));
    }
    if (m_writers.owns_lock())
        m_writers.unlock();
}

Result<void> IndexTransaction::commit() {
    if (m_fd < 0) {
        if (m_bare)
            return {};
        return base::fail("the index lock is no longer held");
    }
    // libgit2 writes an index by renaming a new file over the lock's name: a file there other than the
    // one created is the operation's new index.
    struct stat created, now;
    bool written = ::fstat(m_fd, &created) == 0 && ::stat(m_lock.c_str(), &now) == 0 &&
                   (created.st_ino != now.st_ino || created.st_dev != now.st_dev);
    if (!written) {
        release();
        return {};
    }
    git_repository_set_index(m_repo, nullptr);
    if (::rename(m_lock.c_str(), m_index.c_str()) != 0) {
        int err = errno;
        release();
        return base::fail("write the index: " + std::string(std::strerror(err)));
    }
    ::close(std::exchange(m_fd, -1));
    m_writers.unlock();
    return {};
}

Result<void> IndexTransaction::commit(git_index* index) {
    if (git_index_write(index) < 0)
        return std::unexpected(git_error("write the index"));
    return commit();
}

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

GitPtr<git_commit> head_commit(git_repository* repo) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{commit}") < 0) {
        git_error_clear();
        return nullptr;
    }
    return GitPtr<git_commit>(reinterpret_cast<git_commit*>(raw));
}

Result<void> check_path(git_repository* repo, std::string_view path) {
    auto refuse = [&] {
        return base::fail("refusing path outside the work tree: " + std::string(path));
    };
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return base::fail("empty or invalid file path");
    if (path.front() == '/')
        return refuse();
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return refuse();
        start = end + 1;
    }
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return {};
    // Every directory on the way must resolve inside the work tree; the last component itself may be a
    // symbolic link, which the operations treat as a link.
    std::error_code ec;
    fs::path root = fs::canonical(workdir, ec);
    if (ec)
        return {};
    fs::path parent = (fs::path(workdir) / fs::path(std::string(path))).parent_path();
    fs::path resolved = fs::weakly_canonical(parent, ec);
    if (ec)
        return refuse();
    auto [root_end, resolved_it] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end())
        return refuse();
    return {};
}

bool exists_in_workdir(git_repository* repo, std::string_view path) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return false;
    struct stat st;
    return ::stat((std::string(workdir) + std::string(path)).c_str(), &st) == 0;
}

bool is_untracked(git_repository* repo, const std::string& path) {
    unsigned flags = 0;
    if (git_status_file(&flags, repo, path.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    return (flags & GIT_STATUS_WT_NEW) && !(flags & GIT_STATUS_INDEX_NEW);
}

git_diff_options one_path_options(char** pathspec) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.pathspec.strings = pathspec;
    opts.pathspec.count = 1;
    opts.context_lines = 3;
    // The path is a file name, not a pattern: "*", "[", a backslash or a trailing blank mean only that file.
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    return opts;
}

Result<void> add_path(git_repository* repo, const std::string& path) {
    auto index = TRY(open_index(repo));
    if (git_index_add_bypath(index.get(), path.c_str()) < 0)
        return std::unexpected(git_error("git add " + path));
    return write_index(index.get());
}

Result<GitPtr<git_signature>> default_signature(git_repository* repo, const char* failure) {
    git_signature* raw = nullptr;
    if (git_signature_default(&raw, repo) < 0)
        return std::unexpected(git_error(failure));
    return GitPtr<git_signature>(raw);
}

} // namespace detail

using namespace detail;
namespace {

// The index path whose file reappears in the work tree as the untracked `path`, when the snapshot's diff
// pairs the two as a rename; nothing otherwise.
std::optional<std::string> renamed_from(git_repository* repo, const std::string& path) {
    if (!renames_enabled(repo, RenameSetting::Status))
        return std::nullopt;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo, nullptr, &opts) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_diff> diff(raw);
    if (find_similar_as_git(diff.get(), repo, GIT_DIFF_FIND_FOR_UNTRACKED) < 0) {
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
// tree on purpose, and taking that absence into the index would delete them from the next commit. Like
// `git add -A`, paths outside the sparse patterns are left alone even when a file is there.
struct SparseWalk {
    git_index* index;
    const std::optional<SparsePatterns>& patterns;
};

int skip_outside_sparse(const char* path, const char*, void* payload) {
    const auto* walk = static_cast<const SparseWalk*>(payload);
    const git_index_entry* entry = git_index_get_bypath(walk->index, path, 0);
    if (entry && (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
        return 1;
    return walk->patterns && !walk->patterns->includes(path) ? 1 : 0;
}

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
        git_index_entry entry = *found;
        entry.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        if (git_index_add(index, &entry) < 0)
            return std::unexpected(git_error());
    }
    return {};
}

// Smudges the index's content of `path` once in memory: a required filter that fails must fail the restore
// before the checkout opens the file for writing, which would leave the user's file empty.
Result<void> check_smudge(git_repository* repo, const std::string& path) {
    auto index = TRY(open_index(repo));
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    if (!entry || !S_ISREG(entry->mode))
        return {};
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, &entry->id) < 0)
        return std::unexpected(git_error("git restore " + path));
    GitPtr<git_blob> blob(raw);
    git_blob_filter_options opts = GIT_BLOB_FILTER_OPTIONS_INIT;
    opts.flags = 0; // binary content too, as the checkout filters it
    GitValue<git_buf> out;
    if (git_blob_filter(&out, blob.get(), path.c_str(), &opts) < 0)
        return std::unexpected(git_error("git restore " + path));
    return {};
}

Result<void> restore_from_index(git_repository* repo, std::string path) {
    TRY(check_smudge(repo, path));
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
    auto held = TRY(IndexTransaction::begin(repo.get()));
    auto index = TRY(open_index(repo.get()));
    char star[] = "*";
    char* patterns[] = {star};
    git_strarray spec{patterns, 1};
    auto sparse = TRY(SparsePatterns::load(repo.get()));
    SparseWalk walk{index.get(), sparse};
    if (git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DEFAULT, skip_outside_sparse, &walk) < 0 ||
        git_index_update_all(index.get(), &spec, skip_outside_sparse, &walk) < 0)
        return std::unexpected(git_error());
    return held.commit(index.get());
}

Result<void> unstage_all(const fs::path& repo_path) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    if (GitPtr<git_commit> head = head_commit(repo.get())) {
        // libgit2 reads the tree into the index without the sparse checkout's flags; they go back on.
        auto index = TRY(open_index(repo.get()));
        std::vector<std::string> sparse = skip_worktree_paths(index.get());
        if (git_reset(repo.get(), reinterpret_cast<git_object*>(head.get()), GIT_RESET_MIXED, nullptr) < 0)
            return std::unexpected(git_error("git reset HEAD"));
        if (sparse.empty())
            return held.commit();
        TRY(mark_skip_worktree(index.get(), sparse));
        return held.commit(index.get());
    }
    auto index = TRY(open_index(repo.get()));
    if (git_index_clear(index.get()) < 0)
        return std::unexpected(git_error());
    return held.commit(index.get());
}

namespace {

// `git add PATH` into the held index: the work-tree file, or its deletion.
Result<void> stage_path(git_repository* repo, IndexTransaction& held, const std::string& path) {
    // Only a file, a link or a folder (a submodule) can be staged; a FIFO or a device is never opened (reading
    // one would wait for ever), and git refuses it.
    if (const char* workdir = git_repository_workdir(repo)) {
        std::error_code ec;
        fs::file_status status = fs::symlink_status(fs::path(workdir) / path, ec);
        if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status) &&
            !fs::is_directory(status))
            return base::fail(path + ": can only add regular files, symbolic links or git-directories");
    }
    auto index = TRY(open_index(repo));
    if (exists_in_workdir(repo, path)) {
        if (git_index_add_bypath(index.get(), path.c_str()) < 0)
            return std::unexpected(git_error("git add " + path));
    } else if (git_index_remove_bypath(index.get(), path.c_str()) < 0) {
        return std::unexpected(git_error("git add (deletion) " + path));
    }
    return held.commit(index.get());
}

} // namespace

Result<void> stage_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    return stage_path(repo.get(), held, std::string(path_view));
}

bool all_ignored(const fs::path& repo_path, const std::vector<std::string>& paths) {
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
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0)
            continue;
        if (path == dotgit || path.starts_with(dotgit + "/"))
            continue;
        int ignored = 0;
        if (git_ignore_path_is_ignored(&ignored, repo->get(), path.c_str() + root.size()) < 0 || !ignored) {
            git_error_clear();
            return false;
        }
    }
    return true;
}

Result<bool> has_conflict_markers(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir)
        return false;
    fs::path full = fs::path(workdir) / std::string(path_view);
    std::error_code ec;
    // Only a regular file has lines; a directory or a FIFO is never opened.
    if (!fs::is_regular_file(fs::symlink_status(full, ec)))
        return false;
    std::ifstream in(full, std::ios::binary);
    std::string line;
    bool opened = false;
    while (std::getline(in, line)) {
        opened |= line.starts_with("<<<<<<<");
        if (opened && line.starts_with(">>>>>>>"))
            return true;
    }
    return false;
}

Result<void> resolve_conflict(const fs::path& repo_path, std::string_view path_view, Markers markers) {
    std::string path(path_view);
    if (markers == Markers::Refuse && TRY(has_conflict_markers(repo_path, path)))
        return base::fail(path + " still has conflict markers; resolve them before staging it");
    return stage_file(repo_path, path);
}

Result<void> unstage_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string path(path_view);
    GitPtr<git_commit> head = head_commit(repo.get());
    if (!head) {
        auto index = TRY(open_index(repo.get()));
        if (git_index_remove_bypath(index.get(), path.c_str()) < 0)
            git_error_clear();
        return held.commit(index.get());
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
    opts.flags |= GIT_DIFF_REVERSE;
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_index(&raw_diff, repo.get(), tree.get(), index.get(), &opts) < 0)
        return fail();
    GitPtr<git_diff> diff(raw_diff);
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        if (git_index_conflict_remove(index.get(), d->old_file.path) < 0) {
            if (d->status != GIT_DELTA_ADDED)
                return fail();
            git_error_clear();
        }
        if (d->status == GIT_DELTA_DELETED) {
            if (git_index_remove(index.get(), d->old_file.path, 0) < 0)
                return fail();
        } else {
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
    return held.commit();
}

Result<void> discard_file(const fs::path& repo_path, std::string_view path_view) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string path(path_view);
    if (is_untracked(repo.get(), path)) {
        const char* workdir = git_repository_workdir(repo.get());
        if (!workdir)
            return {};
        // The new side of a rename in the work tree: the old path comes back first, so that a failure
        // leaves both files where they are.
        auto old_path = renamed_from(repo.get(), path);
        if (old_path) {
            TRY(restore_from_index(repo.get(), *old_path));
            TRY(held.commit());
        }
        fs::path full = fs::path(workdir) / path;
        std::error_code ec;
        // A dangling link still gets removed; only a file that is really gone is left alone.
        if (!fs::exists(fs::symlink_status(full, ec)))
            return {};
        if (!fs::remove(full, ec) || ec)
            return base::fail(old_path ? "restored " + *old_path + ", but could not remove untracked " + path
                                       : "remove untracked " + path);
        return {};
    }
    TRY(restore_from_index(repo.get(), path));
    if (auto written = held.commit(); !written)
        return std::unexpected(std::move(written).error().context(
            "git restore " + path + ": the file was restored, but its index entry was not refreshed"));
    return {};
}

} // namespace gc
