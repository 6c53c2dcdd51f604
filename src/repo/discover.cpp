#include "repo/discover.h"

#include <cstring>
#include <fstream>

#include "base/text.h"
#include "repo/index/index_refresh.h"

namespace gc {
namespace fs = std::filesystem;

namespace {

// git finds a work tree through the `.git` folder or file in it, through core.worktree, or through a linked
// work tree's record; a git folder found as itself has none. libgit2 takes such a folder's parent for its work
// tree, where a stage, discard or commit would act on an unrelated folder: refused, as git refuses it.
Result<void> check_work_tree(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || git_repository_is_bare(repo) || git_repository_is_worktree(repo))
        return {};
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
        GitPtr<git_config> config(raw);
        git_config_entry* entry = nullptr;
        if (git_config_get_entry(&entry, config.get(), "core.worktree") == 0) {
            git_config_entry_free(entry);
            return {};
        }
    }
    git_error_clear();
    fs::path git_dir(git_repository_path(repo));
    fs::path dot_git = fs::path(workdir) / ".git";
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(dot_git, ec))) {
        // A .git file names the git folder of this work tree ("gitdir: PATH").
        std::ifstream in(dot_git);
        std::string line;
        std::getline(in, line);
        if (line.starts_with("gitdir: ")) {
            fs::path named(line.substr(8));
            if (named.is_relative())
                named = fs::path(workdir) / named;
            if (fs::equivalent(named, git_dir, ec))
                return {};
        }
    } else if (fs::equivalent(dot_git, git_dir, ec)) {
        return {};
    }
    std::string name = base::lossy_utf8(git_dir.parent_path().native());
    return base::fail("the git folder " + name +
                      " has no work tree: git finds one only through a folder named .git, a .git file or "
                      "core.worktree");
}

// When the repository at or above `path` names its objects other than with SHA-1: what a user needs to know.
std::optional<std::string> unsupported_object_format(const fs::path& path) {
    GitValue<git_buf> found;
    if (git_repository_discover(&found, path.c_str(), 1, nullptr) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, (std::string(found->ptr) + "config").c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_config> config(raw);
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), "extensions.objectformat") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string format = entry->value ? base::lossy_utf8(entry->value) : std::string();
    git_config_entry_free(entry);
    if (format == "sha1")
        return std::nullopt;
    return "the repository names its objects with " + (format == "sha256" ? std::string("SHA-256") : format) +
           " (extensions.objectFormat), which libgit2 " LIBGIT2_VERSION " cannot read; only SHA-1 repositories open";
}

} // namespace

Result<GitPtr<git_repository>> open_repository(const fs::path& path) {
    ensure_libgit2();
    // Opening from the start path, as git does, lets libgit2 take the work tree from a .git file (separate
    // git folders, submodules, linked work trees) or from core.worktree; opening the git folder found by
    // discovery would guess its parent instead.
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) < 0) {
        Error cause = git_error();
        if (auto format = unsupported_object_format(path))
            return base::fail(*format);
        return std::unexpected(std::move(cause));
    }
    GitPtr<git_repository> repo(raw);
    TRY(check_work_tree(repo.get()));
    // A work tree whose index libgit2 cannot read (a split index, for one) cannot be worked with: say so
    // here, with the real reason, rather than show it as a tree without changes. An index git wrote without
    // its checksum gets one and is read. The index itself is left to the operation that needs it (each one
    // reads it once): a look at its bytes tells a readable index without parsing its entries, and only an
    // index that does not look readable is read through libgit2 here, for its reason.
    if (git_repository_is_bare(repo.get()))
        return repo;
    std::string index_path = std::string(git_repository_path(repo.get())) + "index";
    if (index_looks_readable(index_path))
        return repo;
    git_index* index = nullptr;
    if (git_repository_index(&index, repo.get()) == 0) {
        git_index_free(index);
        return repo;
    }
    Error cause = git_error();
    auto reason = unreadable_index_reason(index_path);
    if (!reason)
        return std::unexpected(std::move(cause));
    auto mended = write_skipped_index_checksum(index_path);
    if (!mended)
        return std::unexpected(std::move(mended).error().context(*reason));
    if (!*mended)
        return base::fail(*reason);
    if (git_repository_index(&index, repo.get()) < 0) {
        // With its checksum the index may still hold what libgit2 cannot read (a split index).
        Error still = git_error();
        auto other = unreadable_index_reason(index_path);
        return other ? base::fail(*other) : std::unexpected(std::move(still));
    }
    git_index_free(index);
    return repo;
}

Result<GitPtr<git_repository>> reopen_repository(git_repository* repo) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, git_repository_path(repo)) < 0)
        return std::unexpected(git_error());
    GitPtr<git_repository> again(raw);
    if (const char* workdir = git_repository_workdir(repo))
        if (git_repository_set_workdir(again.get(), workdir, 0) < 0)
            return std::unexpected(git_error());
    return again;
}

Result<GitPtr<git_repository>> discover_repository(const fs::path& path) {
    auto repo = open_repository(path);
    if (!repo)
        return std::unexpected(std::move(repo).error().context(
            "no git repository at or above " + base::lossy_utf8(path.native()), base::ErrorCode::FailedPrecondition));
    return repo;
}

std::optional<fs::path> discover_workdir(const fs::path& path) {
    auto repo = open_repository(path);
    if (!repo)
        return std::nullopt;
    const char* workdir = git_repository_workdir(repo->get());
    if (!workdir)
        return std::nullopt;
    return fs::path(workdir);
}

std::optional<std::string> unreadable_repository(const fs::path& path) {
    ensure_libgit2();
    GitValue<git_buf> found;
    if (git_repository_discover(&found, path.c_str(), 1, nullptr) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    auto repo = open_repository(path);
    if (repo)
        return std::nullopt;
    return repo.error().chain();
}

fs::path repository_root(const fs::path& path) {
    auto repo = open_repository(path);
    if (!repo)
        return path;
    const char* workdir = git_repository_workdir(repo->get());
    if (!workdir)
        return path;
    // With core.worktree the work tree may lie where discovery finds no repository, or another one.
    auto again = open_repository(workdir);
    std::error_code ec;
    if (!again || !fs::equivalent(git_repository_path(again->get()), git_repository_path(repo->get()), ec))
        return path;
    return fs::path(workdir);
}

} // namespace gc
