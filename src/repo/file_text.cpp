#include "repo/file_text_p.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "repo/diff_collect.h"

namespace gc {

namespace {

// The text git diffs for a gitlink: the commit it records.
std::string subproject_text(const git_oid& id) {
    return "Subproject commit " + oid_hex(id) + "\n";
}

// The diff of `from` to `to` for `path`; nothing when libgit2 fails or there is no difference.
std::optional<FileDiff> buffers_diff(const std::string& path, const std::string& from,
                                     const std::string& to) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 3;
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, from.data(), from.size(), path.c_str(), to.data(), to.size(),
                               path.c_str(), &opts) < 0 ||
        !raw) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_patch> patch(raw);
    return print_patch(patch.get());
}

} // namespace

// The text of a path's work-tree side (of a conflict, of a type change), read as git reads it: a symbolic
// link is its target's name, a submodule's folder the commit checked out in it, a regular file its content
// cleaned by the path's filters. Anything else (a plain folder where the file was, a FIFO, a device) is never
// opened and reads as no file.
std::string worktree_text(git_repository* repo, const std::string& workdir, const std::string& path) {
    std::string full = workdir + path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        target.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return target;
    }
    if (S_ISDIR(st.st_mode)) {
        git_repository* raw = nullptr;
        if (git_repository_open_ext(&raw, full.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
            git_error_clear();
            return {};
        }
        GitPtr<git_repository> sub(raw);
        git_oid head{};
        if (git_reference_name_to_id(&head, sub.get(), "HEAD") < 0) {
            git_error_clear();
            return {};
        }
        return subproject_text(head);
    }
    if (!S_ISREG(st.st_mode))
        return {};
    git_filter_list* raw_filters = nullptr;
    if (git_filter_list_load(&raw_filters, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                             GIT_FILTER_DEFAULT) == 0) {
        // Null when no filter applies, which reads the file as it is.
        std::unique_ptr<git_filter_list, decltype(&git_filter_list_free)> filters(raw_filters,
                                                                                  git_filter_list_free);
        GitValue<git_buf> cleaned;
        if (git_filter_list_apply_to_file(&cleaned, filters.get(), repo, path.c_str()) == 0)
            return std::string(cleaned->ptr ? cleaned->ptr : "", cleaned->size);
    }
    git_error_clear();
    return {};
}

// The diff of a conflicted file as the user resolves it: from our side of the conflict (else the common
// ancestor, else nothing) to the work-tree file with its conflict markers. A side that is a submodule is
// the commit it records, as git shows it.
std::optional<FileDiff> conflict_diff(git_repository* repo, git_index* index, const std::string& path) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return std::nullopt;
    std::string base;
    for (int stage : {2, 1}) {
        const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), stage);
        if (!entry)
            continue;
        if (entry->mode == GIT_FILEMODE_COMMIT) {
            base = subproject_text(entry->id);
            break;
        }
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repo, &entry->id) == 0) {
            GitPtr<git_blob> blob(raw);
            base.assign(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                        static_cast<size_t>(git_blob_rawsize(blob.get())));
            break;
        }
        git_error_clear();
    }
    return buffers_diff(path, base, worktree_text(repo, workdir, path));
}

namespace {

std::string blob_text(git_repository* repo, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_oid_is_zero(&id) || git_blob_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return {};
    }
    GitPtr<git_blob> blob(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<size_t>(git_blob_rawsize(blob.get())));
}

} // namespace

// The diff git shows for a reprinted file: the old content's removal, then the new content's addition.
std::optional<FileDiff> reprint_diff(git_repository* repo, const Reprint& r) {
    std::string before = blob_text(repo, r.old_id);
    std::string after;
    if (!git_oid_is_zero(&r.new_id))
        after = blob_text(repo, r.new_id);
    else if (const char* workdir = git_repository_workdir(repo))
        after = worktree_text(repo, workdir, r.path);
    std::optional<FileDiff> removal = before.empty() ? std::nullopt : buffers_diff(r.path, before, {});
    std::optional<FileDiff> addition = after.empty() ? std::nullopt : buffers_diff(r.path, {}, after);
    if (!removal || !addition)
        return removal ? removal : addition;
    // One file diff of both: the addition's hunks follow the removal's, without its file header.
    FileDiff merged = std::move(*removal);
    size_t headers = 0;
    for (const DiffLine& line : addition->lines)
        headers += line.kind == DiffLineKind::FileHeader;
    size_t shift = merged.lines.size() - headers;
    size_t hunks = merged.hunks.size();
    for (DiffLine& line : addition->lines) {
        if (line.kind == DiffLineKind::FileHeader)
            continue;
        line.hunk += hunks;
        merged.lines.push_back(std::move(line));
    }
    for (DiffHunk& hunk : addition->hunks) {
        hunk.start += shift;
        hunk.end += shift;
        merged.hunks.push_back(std::move(hunk));
    }
    merged.binary = merged.binary || addition->binary;
    return merged;
}

// An untracked file as an all-added diff: its text, or the binary notice (a NUL in its first 8000 bytes, as
// git decides), or "too large" with its size.
std::optional<FileDiff> untracked_diff(const std::string& workdir, const std::string& path) {
    std::string full = workdir + path;
    std::error_code ec;
    auto status = std::filesystem::symlink_status(full, ec);
    if (ec)
        return std::nullopt;
    FileDiff out;
    out.path = path;
    out.syntax = syntax_for(path);
    std::string content;
    if (std::filesystem::is_symlink(status)) {
        content = std::filesystem::read_symlink(full, ec).native();
        if (ec)
            return std::nullopt;
    } else if (std::filesystem::is_regular_file(status)) {
        uint64_t size = std::filesystem::file_size(full, ec);
        if (ec)
            return std::nullopt;
        if (size > k_untracked_show_limit) {
            out.too_large = size;
            return out;
        }
        std::ifstream in(full, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        return std::nullopt;
    }
    if (content.substr(0, 8000).find('\0') != std::string::npos) {
        out.binary = true;
        return out;
    }
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 3;
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, nullptr, 0, path.c_str(), content.data(), content.size(), path.c_str(),
                               &opts) < 0 ||
        !raw) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_patch> patch(raw);
    auto printed = print_patch(patch.get());
    if (!printed)
        return out; // an empty file: no lines
    printed->path = path;
    return printed;
}

} // namespace gc
