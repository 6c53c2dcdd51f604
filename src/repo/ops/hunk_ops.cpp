// Staging, unstaging and discarding one hunk. The hunk is found in a fresh diff of the one file and
// applied here, to the index entry or the work-tree file, so that nothing else about the file changes: its
// mode stays, a hunk that is not there writes nothing, and a file name is never read as a pattern.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "repo/discover.h"
#include "repo/rename_similarity.h"
#include "repo/hunk_identity.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/worktree_ops.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using namespace detail;
namespace {

// One hunk as both sides' text, with its ranges (1-based starts; a start with no lines names the line
// before the empty range).
struct HunkText {
    size_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
    std::string old_side, new_side;
    // Every line of the hunk as libgit2 gives it (the "no newline" markers included): its origin and bytes.
    std::vector<std::pair<char, std::string>> lines;
};

struct FoundHunk {
    git_delta_t status = GIT_DELTA_UNMODIFIED;
    uint16_t old_mode = 0, new_mode = 0;
    HunkText hunk;
};

// Which side of the hunk the result takes.
enum class Toward { New, Old };

// The text of hunk `k` of `patch`, when its identity is `wanted`.
Result<std::optional<HunkText>> hunk_if_same(git_patch* patch, size_t k, const HunkIdentity& wanted) {
    const git_diff_hunk* header = nullptr;
    size_t lines = 0;
    if (git_patch_get_hunk(&header, &lines, patch, k) < 0)
        return std::unexpected(git_error());
    HunkIdentityBuilder identity(*header, wanted.options);
    HunkText h;
    h.old_start = static_cast<size_t>(header->old_start);
    h.old_lines = static_cast<size_t>(header->old_lines);
    h.new_start = static_cast<size_t>(header->new_start);
    h.new_lines = static_cast<size_t>(header->new_lines);
    for (size_t l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (git_patch_get_line_in_hunk(&line, patch, k, l) < 0)
            return std::unexpected(git_error());
        identity.add(*line);
        h.lines.emplace_back(line->origin, std::string(line->content, line->content_len));
        // A line without a final line break simply lacks it in its content; the marker lines that say so
        // carry no file bytes.
        std::string_view content(line->content, line->content_len);
        if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_DELETION)
            h.old_side += content;
        if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION)
            h.new_side += content;
    }
    if (std::move(identity).finish() != wanted)
        return std::optional<HunkText>();
    return h;
}

// The hunk of the deltas of `diff` for exactly `path` whose identity is `wanted`; nothing when there is no
// such hunk.
Result<std::optional<FoundHunk>> find_hunk(git_diff* diff, const std::string& path, const HunkIdentity& wanted) {
    for (size_t i = 0, count = git_diff_num_deltas(diff); i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        bool same = (delta->new_file.path && path == delta->new_file.path) ||
                    (delta->old_file.path && path == delta->old_file.path);
        if (!same)
            continue;
        git_patch* raw = nullptr;
        if (git_patch_from_diff(&raw, diff, i) < 0)
            return std::unexpected(git_error());
        if (!raw)
            continue;
        GitPtr<git_patch> patch(raw);
        for (size_t k = 0, hunks = git_patch_num_hunks(patch.get()); k < hunks; ++k) {
            auto text = TRY(hunk_if_same(patch.get(), k, wanted));
            if (text)
                return FoundHunk{delta->status, delta->old_file.mode, delta->new_file.mode, std::move(*text)};
        }
    }
    return std::optional<FoundHunk>();
}

// The status of the delta of `diff` for exactly `path`; nothing when the diff has none.
std::optional<git_delta_t> delta_status(git_diff* diff, const std::string& path) {
    for (size_t i = 0, count = git_diff_num_deltas(diff); i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if ((delta->new_file.path && path == delta->new_file.path) ||
            (delta->old_file.path && path == delta->old_file.path))
            return delta->status;
    }
    return std::nullopt;
}

// Byte offset of the start of line `line` (0-based) of `text`; the text's end when `line` is one past its
// last complete line; nothing when the text has fewer lines.
std::optional<size_t> line_offset(std::string_view text, size_t line) {
    size_t at = 0;
    for (size_t i = 0; i < line; ++i) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos)
            return std::nullopt;
        at = nl + 1;
    }
    return at;
}

// `content` with the hunk's range of one side replaced by the other side's lines; fails when the range
// does not hold exactly the lines the hunk expects there.
Result<std::string> apply_hunk(std::string_view content, const HunkText& h, Toward toward) {
    bool forward = toward == Toward::New;
    size_t start = forward ? h.old_start : h.new_start;
    size_t count = forward ? h.old_lines : h.new_lines;
    const std::string& expected = forward ? h.old_side : h.new_side;
    const std::string& replacement = forward ? h.new_side : h.old_side;
    size_t first = count == 0 ? start : start - 1;
    auto from = line_offset(content, first);
    if (!from || content.substr(*from, expected.size()) != expected)
        return base::fail("the file no longer matches the hunk");
    std::string out;
    out.reserve(content.size() - expected.size() + replacement.size());
    out.append(content.substr(0, *from));
    out.append(replacement);
    out.append(content.substr(*from + expected.size()));
    return out;
}

Result<std::string> blob_text(git_repository* repo, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, &id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_blob> blob(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<size_t>(git_blob_rawsize(blob.get())));
}

// The path's work-tree content in git's form, through the repository's clean filters (line endings, ident,
// filter drivers).
Result<std::string> cleaned(git_repository* repo, const std::string& path, std::string data) {
    git_filter_list* raw = nullptr;
    if (git_filter_list_load(&raw, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0)
        return std::unexpected(git_error());
    if (!raw)
        return data;
    std::unique_ptr<git_filter_list, decltype(&git_filter_list_free)> filters(raw, git_filter_list_free);
    GitValue<git_buf> out;
    if (git_filter_list_apply_to_buffer(&out, filters.get(), data.data(), data.size()) < 0)
        return std::unexpected(git_error());
    return std::string(out->ptr, out->size);
}

// Content in git's form as the work tree gets it, through the smudge filters. It goes through them as a blob,
// as on checkout: ident writes the blob's id into `$Id$`, which git computes from the same content. The blob
// stays in the object database unreferenced, until git's garbage collection takes it.
Result<std::string> smudged(git_repository* repo, const std::string& path, const std::string& data) {
    git_oid id;
    if (git_blob_create_from_buffer(&id, repo, data.data(), data.size()) < 0)
        return std::unexpected(git_error());
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repo, &id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_blob> blob(raw_blob);
    git_filter_list* raw = nullptr;
    if (git_filter_list_load(&raw, repo, blob.get(), path.c_str(), GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT) < 0)
        return std::unexpected(git_error());
    if (!raw)
        return data;
    std::unique_ptr<git_filter_list, decltype(&git_filter_list_free)> filters(raw, git_filter_list_free);
    GitValue<git_buf> out;
    if (git_filter_list_apply_to_blob(&out, filters.get(), blob.get()) < 0)
        return std::unexpected(git_error());
    return std::string(out->ptr, out->size);
}

// A work-tree file as git stores it: the link target of a symbolic link, else its bytes through the clean
// filters. A missing file reads as empty.
struct WorkFile {
    bool exists = false;
    bool link = false;
    mode_t mode = 0;
    std::string content;
};

Result<WorkFile> read_work_file(git_repository* repo, const std::string& path, const fs::path& full) {
    WorkFile file;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0)
        return file;
    file.exists = true;
    file.mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) {
        file.link = true;
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0)
            return base::fail("cannot read link " + path + ": " + std::strerror(errno));
        target.resize(static_cast<size_t>(n));
        file.content = std::move(target);
        return file;
    }
    if (!S_ISREG(st.st_mode))
        return base::fail(path + " is not a regular file");
    auto raw = base::read_file(full.string());
    if (!raw)
        return base::fail("cannot read " + path + ": " + raw.error().message());
    file.content = TRY(cleaned(repo, path, std::move(*raw)));
    return file;
}

// Replaces the work-tree file with `content` (git's form) in one step: a new file beside it, renamed over
// it. The file keeps its mode; a file that was missing gets the mode git recorded.
Result<void> write_work_file(git_repository* repo, const std::string& path, const fs::path& full,
                             const WorkFile& before, uint16_t recorded_mode, std::string content) {
    bool link = before.exists ? before.link : (recorded_mode & 0170000) == GIT_FILEMODE_LINK;
    // A file deleted with its folder comes back with the folder.
    if (!before.exists) {
        std::error_code ec;
        fs::create_directories(full.parent_path(), ec);
    }
    fs::path temp = full.parent_path() / ("." + full.filename().string() + ".git-client-XXXXXX");
    std::string name = temp.string();
    if (link) {
        // A link is replaced by a new link under a temporary name; mkstemp only reserves that name.
        int fd = ::mkstemp(name.data());
        if (fd < 0)
            return base::fail("cannot write " + path + ": " + std::strerror(errno));
        ::close(fd);
        ::unlink(name.c_str());
        if (::symlink(content.c_str(), name.c_str()) != 0 || ::rename(name.c_str(), full.c_str()) != 0) {
            int err = errno;
            ::unlink(name.c_str());
            return base::fail("cannot write " + path + ": " + std::strerror(err));
        }
        return {};
    }
    std::string bytes = TRY(smudged(repo, path, content));
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return base::fail("cannot write " + path + ": " + std::strerror(errno));
    mode_t mode = 0;
    if (before.exists) {
        mode = before.mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = (recorded_mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666) & ~mask;
    }
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; !err && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n >= 0)
            done += static_cast<size_t>(n);
        else if (errno != EINTR)
            err = errno;
    }
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && ::rename(name.c_str(), full.c_str()) != 0)
        err = errno;
    if (!err)
        return {};
    ::unlink(name.c_str());
    return base::fail("cannot write " + path + ": " + std::strerror(err));
}

// An index entry for `path` with `id` and `mode` and no stat data, so that git compares the work-tree
// file by content the next time it looks.
Result<void> put_index_entry(git_index* index, const std::string& path, const git_oid& id, uint16_t mode) {
    git_index_entry entry{};
    entry.mode = mode;
    entry.id = id;
    entry.path = path.c_str();
    if (git_index_add(index, &entry) < 0)
        return std::unexpected(git_error());
    return {};
}

// Whether the staged file at `path` is the new side of a rename, as the snapshot's staged diff pairs it.
// Its hunks there are changes against the old path, which a diff of the one path cannot reproduce.
bool staged_as_rename(git_repository* repo, git_tree* head, const std::string& path) {
    if (!renames_enabled(repo, RenameSetting::Status))
        return false;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_index(&raw, repo, head, nullptr, &opts) < 0) {
        git_error_clear();
        return false;
    }
    GitPtr<git_diff> diff(raw);
    if (find_similar_as_git(diff.get(), repo, GIT_DIFF_FIND_FOR_UNTRACKED) < 0) {
        git_error_clear();
        return false;
    }
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        if (d->status == GIT_DELTA_RENAMED && d->new_file.path && path == d->new_file.path)
            return true;
    }
    return false;
}

// A diff made with whitespace hidden leaves out lines that differ in the file, and shows the new side's
// lines as context: its hunks are not the file's change and cannot be applied to it.
Error hides_whitespace() {
    return Error::msg("hunks of a diff that hides whitespace do not apply");
}

std::unexpected<Error> changed_since_shown(const std::string& path) {
    return base::fail(path + " changed since it was shown; look again");
}

// The hunk of `path` in `diff` with identity `wanted`, or the operation's refusal when the file no longer
// has it: the user would act on lines they have not seen.
Result<FoundHunk> hunk_of(git_diff* diff, const std::string& path, const HunkIdentity& wanted,
                          const std::string& apply_context) {
    auto found = find_hunk(diff, path, wanted);
    if (!found)
        return std::unexpected(std::move(found).error().context(apply_context));
    if (!*found)
        return changed_since_shown(path);
    return std::move(**found);
}

// The one hunk of the untracked file at `full` when it is still what was shown as hunk `wanted`: its whole
// content as added lines, as the snapshot shows an untracked file (a link by its target).
struct UntrackedHunk {
    uint16_t mode = GIT_FILEMODE_BLOB;
    HunkText hunk;
};

Result<std::optional<UntrackedHunk>> untracked_hunk(const std::string& path, const fs::path& full,
                                                    const HunkIdentity& wanted) {
    std::string content;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    if (ec)
        return std::nullopt;
    UntrackedHunk found;
    if (fs::is_symlink(status)) {
        content = fs::read_symlink(full, ec).native();
        if (ec)
            return std::nullopt;
        found.mode = GIT_FILEMODE_LINK;
    } else if (fs::is_regular_file(status)) {
        auto raw = base::read_file(full.string());
        if (!raw)
            return base::fail("cannot read " + path + ": " + raw.error().message());
        content = std::move(*raw);
        if ((status.permissions() & fs::perms::owner_exec) != fs::perms::none)
            found.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
    } else {
        return std::nullopt;
    }
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    apply_diff_options(opts, wanted.options);
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, nullptr, 0, path.c_str(), content.data(), content.size(), path.c_str(), &opts) < 0)
        return std::unexpected(git_error());
    if (!raw)
        return std::nullopt;
    GitPtr<git_patch> patch(raw);
    if (git_patch_num_hunks(patch.get()) != 1)
        return std::nullopt;
    auto text = TRY(hunk_if_same(patch.get(), 0, wanted));
    if (!text)
        return std::nullopt;
    found.hunk = std::move(*text);
    return found;
}

// Whether `wanted` is a hunk of the untracked `path` as the new side of a rename in the work tree: the
// snapshot shows a file that takes the place of a deleted, similar one as that rename.
Result<bool> rename_still_shown(git_repository* repo, const std::string& path, const HunkIdentity& wanted) {
    if (!renames_enabled(repo, RenameSetting::Status))
        return false;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    apply_diff_options(opts, wanted.options);
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo, nullptr, &opts) < 0)
        return std::unexpected(git_error("diff index..workdir for renames"));
    GitPtr<git_diff> diff(raw);
    if (find_similar_as_git(diff.get(), repo, GIT_DIFF_FIND_FOR_UNTRACKED) < 0)
        return std::unexpected(git_error("find renames"));
    for (size_t i = 0, count = git_diff_num_deltas(diff.get()); i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_RENAMED || !delta->new_file.path || path != delta->new_file.path)
            continue;
        git_patch* raw_patch = nullptr;
        if (git_patch_from_diff(&raw_patch, diff.get(), i) < 0)
            return std::unexpected(git_error());
        if (!raw_patch)
            return false;
        GitPtr<git_patch> patch(raw_patch);
        for (size_t k = 0, hunks = git_patch_num_hunks(patch.get()); k < hunks; ++k)
            if (TRY(identify_hunk(patch.get(), k, wanted.options)) == wanted)
                return true;
        return false;
    }
    return false;
}

// The hunk as its header reads, for the step's context: "@@ -3,7 +3,7 @@".
std::string header_text(const HunkIdentity& h) {
    return "@@ -" + std::to_string(h.old_start) + "," + std::to_string(h.old_lines) + " +" +
           std::to_string(h.new_start) + "," + std::to_string(h.new_lines) + " @@";
}

// The hunk cut down to the lines at positions `picked`, by git's rules for an edited hunk (`git add -p`).
// Toward::New (staging): an unselected removed line stays as context, an unselected added line is dropped.
// Toward::Old (unstaging and discarding read the hunk backwards): an unselected added line stays, an
// unselected removed line is not brought back. The side the hunk is applied to stays whole; only the side
// it produces changes. Fails when a position names no removed or added line of the hunk.
Result<HunkText> select_lines(HunkText h, const std::vector<size_t>& picked, Toward toward) {
    if (picked.empty())
        return base::fail("no changed line is selected");
    std::vector<bool> on(h.lines.size(), false);
    for (size_t i : picked) {
        if (i >= h.lines.size())
            return base::fail("line " + std::to_string(i) + " is not in the hunk");
        char origin = h.lines[i].first;
        if (origin != GIT_DIFF_LINE_ADDITION && origin != GIT_DIFF_LINE_DELETION)
            return base::fail("line " + std::to_string(i) + " of the hunk is not a changed line");
        on[i] = true;
    }
    const char stays = toward == Toward::New ? GIT_DIFF_LINE_DELETION : GIT_DIFF_LINE_ADDITION;
    const char taken = toward == Toward::New ? GIT_DIFF_LINE_ADDITION : GIT_DIFF_LINE_DELETION;
    std::string out;
    for (size_t i = 0; i < h.lines.size(); ++i) {
        const auto& [origin, content] = h.lines[i];
        bool keep = origin == GIT_DIFF_LINE_CONTEXT || (origin == stays && !on[i]) || (origin == taken && on[i]);
        if (!keep)
            continue;
        // Only a side's last line can lack its line feed. When such a line stays and a selected line comes
        // after it, it gets one, so that the two remain two lines (git's apply of the literal patch would
        // join them).
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += content;
    }
    (toward == Toward::New ? h.new_side : h.old_side) = std::move(out);
    return h;
}

// Whether the selection takes every changed line of the hunk, so that the operation is the whole hunk's.
bool takes_all(const HunkText& h, const std::vector<size_t>& picked) {
    size_t changed = 0;
    for (const auto& line : h.lines)
        changed += line.first == GIT_DIFF_LINE_ADDITION || line.first == GIT_DIFF_LINE_DELETION;
    std::vector<size_t> unique = picked;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    return unique.size() == changed;
}

// The lines to take, or every line of the hunk.
using Picked = const std::vector<size_t>*;

// What the operation names itself in its failures: "stage hunk @@ -3,7 +3,7 @@ of f.txt", or "stage lines ...".
std::string step_text(std::string_view verb, Picked picked, const HunkIdentity& shown, const std::string& path) {
    return std::string(verb) + (picked ? " lines of hunk " : " hunk ") + header_text(shown) + " of " + path;
}

// Stages (or unstages) the hunk shown as `shown`, or the picked lines of it.
Result<void> move_to_index(const fs::path& repo_path, std::string_view path_view, const HunkIdentity& shown,
                           HunkDirection direction, Picked picked) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string path(path_view);
    bool unstage = direction == HunkDirection::Unstage;
    std::string apply_context = step_text(unstage ? "unstage" : "stage", picked, shown, path);
    auto fail = [&](Error cause) { return std::unexpected(std::move(cause).context(apply_context)); };
    if (shown.options.whitespace == Whitespace::Ignore)
        return fail(hides_whitespace());
    if (!unstage && is_untracked(repo.get(), path)) {
        // Shown as one hunk of added lines, or as a rename of a deleted file; staged whole, if it still is
        // what was shown.
        const char* workdir = git_repository_workdir(repo.get());
        if (!workdir)
            return changed_since_shown(path);
        auto untracked = TRY(untracked_hunk(path, fs::path(workdir) / path, shown));
        if (!picked || (untracked && takes_all(untracked->hunk, *picked))) {
            if (!untracked && !TRY(rename_still_shown(repo.get(), path, shown)))
                return changed_since_shown(path);
            TRY(add_path(repo.get(), path));
            return held.commit();
        }
        if (!untracked) {
            if (TRY(rename_still_shown(repo.get(), path, shown)))
                return base::fail("cannot stage single lines of renamed file " + path + "; stage the whole file");
            return changed_since_shown(path);
        }
        // Some lines of a new file: the index gets the file with those lines, as `git apply --cached` of the
        // edited patch adds it.
        auto cut = select_lines(std::move(untracked->hunk), *picked, Toward::New);
        if (!cut)
            return fail(std::move(cut).error());
        auto content = untracked->mode == GIT_FILEMODE_LINK ? Result<std::string>(cut->new_side)
                                                             : cleaned(repo.get(), path, cut->new_side);
        if (!content)
            return fail(std::move(content).error());
        auto index = TRY(open_index(repo.get()));
        git_oid id;
        if (git_blob_create_from_buffer(&id, repo.get(), content->data(), content->size()) < 0)
            return fail(git_error());
        if (auto put = put_index_entry(index.get(), path, id, untracked->mode); !put)
            return fail(std::move(put).error());
        return held.commit(index.get());
    }

    // Staging takes a hunk of index..workdir towards the work tree; unstaging takes a hunk of HEAD..index
    // back towards HEAD. Either way the index entry is what changes.
    char* spec[] = {path.data()};
    git_diff_options opts = one_path_options(spec);
    apply_diff_options(opts, shown.options);
    git_diff* raw = nullptr;
    GitPtr<git_object> head_tree;
    if (unstage) {
        git_object* tree = nullptr;
        if (git_revparse_single(&tree, repo.get(), "HEAD^{tree}") < 0)
            git_error_clear();
        head_tree.reset(tree);
        if (git_diff_tree_to_index(&raw, repo.get(), reinterpret_cast<git_tree*>(tree), nullptr, &opts) < 0)
            return std::unexpected(git_error("diff HEAD..index for unstage"));
    } else {
        opts.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
        if (git_diff_index_to_workdir(&raw, repo.get(), nullptr, &opts) < 0)
            return std::unexpected(git_error("diff index..workdir for stage"));
    }
    GitPtr<git_diff> diff(raw);
    // A file new in the index may be the new side of a rename, whose hunks were shown against the old path.
    if (unstage && delta_status(diff.get(), path) == GIT_DELTA_ADDED &&
        staged_as_rename(repo.get(), reinterpret_cast<git_tree*>(head_tree.get()), path))
        return base::fail(std::string("cannot unstage ") + (picked ? "single lines" : "a single hunk") +
                          " of renamed file " + path + "; unstage the whole file");
    FoundHunk hunk = TRY(hunk_of(diff.get(), path, shown, apply_context));
    Toward toward = unstage ? Toward::Old : Toward::New;
    bool whole = !picked || takes_all(hunk.hunk, *picked);
    if (picked) {
        auto cut = select_lines(std::move(hunk.hunk), *picked, toward);
        if (!cut)
            return fail(std::move(cut).error());
        hunk.hunk = std::move(*cut);
    }

    auto index = TRY(open_index(repo.get()));
    // The file leaves the index when all of its one hunk is taken and that hunk is its whole deletion
    // (staged) or its whole addition (unstaged).
    if (whole && ((!unstage && hunk.status == GIT_DELTA_DELETED) || (unstage && hunk.status == GIT_DELTA_ADDED))) {
        if (git_index_remove(index.get(), path.c_str(), 0) < 0)
            return fail(git_error());
        return held.commit(index.get());
    }
    const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
    std::string content;
    uint16_t mode = unstage ? hunk.old_mode : hunk.new_mode;
    if (entry) {
        auto text = blob_text(repo.get(), entry->id);
        if (!text)
            return fail(std::move(text).error());
        content = std::move(*text);
        mode = static_cast<uint16_t>(entry->mode);
    }
    auto result = apply_hunk(content, hunk.hunk, toward);
    if (!result)
        return fail(std::move(result).error());
    git_oid id;
    if (git_blob_create_from_buffer(&id, repo.get(), result->data(), result->size()) < 0)
        return fail(git_error());
    if (auto put = put_index_entry(index.get(), path, id, mode); !put)
        return fail(std::move(put).error());
    return held.commit(index.get());
}

// Reverts the hunk shown as `shown`, or the picked lines of it, in the work tree.
Result<void> revert_in_work_tree(const fs::path& repo_path, std::string_view path_view, const HunkIdentity& shown,
                                 Picked picked) {
    Repo repo = TRY(discover_repository(repo_path));
    TRY(check_path(repo.get(), path_view));
    // The work-tree file is all that changes, but under the index's lock, as `git restore` works.
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string path(path_view);
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir)
        return changed_since_shown(path);
    std::string apply_context = step_text("discard", picked, shown, path);
    if (shown.options.whitespace == Whitespace::Ignore)
        return std::unexpected(hides_whitespace().context(apply_context));
    char* spec[] = {path.data()};
    git_diff_options opts = one_path_options(spec);
    apply_diff_options(opts, shown.options);
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo.get(), nullptr, &opts) < 0)
        return std::unexpected(git_error("diff index..workdir for discard"));
    GitPtr<git_diff> diff(raw);
    FoundHunk hunk = TRY(hunk_of(diff.get(), path, shown, apply_context));

    auto fail = [&](Error cause) { return std::unexpected(std::move(cause).context(apply_context)); };
    bool whole = !picked || takes_all(hunk.hunk, *picked);
    if (picked) {
        auto cut = select_lines(std::move(hunk.hunk), *picked, Toward::Old);
        if (!cut)
            return fail(std::move(cut).error());
        hunk.hunk = std::move(*cut);
    }
    fs::path full = fs::path(workdir) / path;
    auto before = read_work_file(repo.get(), path, full);
    if (!before)
        return fail(std::move(before).error());
    // A file the index does not have yet (added with intent to add) goes as a whole.
    if (whole && hunk.status == GIT_DELTA_ADDED) {
        if (before->exists && ::unlink(full.c_str()) != 0)
            return fail(Error::msg(std::string("cannot remove the file: ") + std::strerror(errno)));
        return {};
    }
    auto result = apply_hunk(before->content, hunk.hunk, Toward::Old);
    if (!result)
        return fail(std::move(result).error());
    if (auto written = write_work_file(repo.get(), path, full, *before, hunk.old_mode, std::move(*result)); !written)
        return fail(std::move(written).error());
    return {};
}

} // namespace

Result<void> stage_hunk(const fs::path& repo, std::string_view path, const HunkIdentity& shown,
                        HunkDirection direction) {
    return move_to_index(repo, path, shown, direction, nullptr);
}

Result<void> discard_hunk(const fs::path& repo, std::string_view path, const HunkIdentity& shown) {
    return revert_in_work_tree(repo, path, shown, nullptr);
}

Result<void> stage_lines(const fs::path& repo, std::string_view path, const HunkIdentity& shown,
                         const std::vector<size_t>& lines, HunkDirection direction) {
    return move_to_index(repo, path, shown, direction, &lines);
}

Result<void> discard_lines(const fs::path& repo, std::string_view path, const HunkIdentity& shown,
                           const std::vector<size_t>& lines) {
    return revert_in_work_tree(repo, path, shown, &lines);
}

} // namespace gc
