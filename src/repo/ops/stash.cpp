/*
 * Saves, applies, pops, drops and shows stash entries using git's stash layout: a work-tree commit
 * whose parents are HEAD, an index commit, and optionally a parentless commit of untracked files.
 * Saving all paths goes through libgit2's git_stash_save and then finish_stash_reset; saving
 * chosen paths builds the commits, refs/stash and its reflog entry in save_stash_of_paths.
 * Applying finds entry n in the refs/stash reflog, merges three trees in memory, checks the result
 * out over the work tree without touching the index, and then updates the index itself. Saving and
 * applying hold an UntrackedCacheGuard and an IndexTransaction for the whole run and commit the
 * transaction last; pop is apply followed by drop.
 */
#include "repo/ops/commit_ops.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "repo/diff_collect.h"
#include "repo/discover.h"
#include "repo/rename_similarity.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using detail::IndexTransaction;
using detail::default_signature;
using detail::check_path;
using detail::open_index;
namespace {

using Repo = GitPtr<git_repository>;

// The blob id and mode git would record for the work-tree entry at `path`; nothing when it cannot be read.
std::optional<std::pair<git_oid, uint32_t>> work_entry(git_repository* repo, const std::string& path) {
    // Needs a work tree; the caller returns early for a bare repository. symlink_status does not
    // follow links, so a link is classified as a link; if it fails, the status is neither a link
    // nor a regular file and the checks below return nothing.
    fs::path full = fs::path(git_repository_workdir(repo)) / path;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    git_oid id;
    if (fs::is_symlink(status)) {
        // A link's blob is its target text, hashed without being written to the object database.
        std::string target = fs::read_symlink(full, ec).native();
        if (ec || git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) < 0)
            return std::nullopt;
        return std::pair{id, static_cast<uint32_t>(GIT_FILEMODE_LINK)};
    }
    // Passing `path` as the as-path makes libgit2 apply the repository's filters for that path, so
    // the id is comparable to a staged or committed blob.
    if (!fs::is_regular_file(status) || git_repository_hashfile(&id, repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str()) < 0)
        return std::nullopt;
    // Only the owner's execute bit decides the mode: a 0755 file gives 100755 and a 0644 file
    // gives 100644.
    bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    return std::pair{id, static_cast<uint32_t>(exec ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB)};
}

// libgit2's reset after saving a stash leaves a tracked entry whose type changed (a file that became a
// symbolic link) in the work tree. Every such entry that the stash holds exactly as it is on disk is
// replaced by the index's version, so that the work tree matches HEAD as after `git stash`.
Result<void> finish_stash_reset(git_repository* repo, const git_oid& stash) {
    if (git_repository_is_bare(repo))
        return {};
    git_commit* raw_commit = nullptr;
    git_tree* raw_tree = nullptr;
    if (git_commit_lookup(&raw_commit, repo, &stash) < 0)
        return std::unexpected(git_error());
    GitPtr<git_commit> commit(raw_commit);
    if (git_commit_tree(&raw_tree, commit.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> saved(raw_tree);

    // With TYPECHANGE a file that became a link is reported as one typechange delta instead of a
    // deletion plus an addition.
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw_diff = nullptr;
    if (git_diff_index_to_workdir(&raw_diff, repo, nullptr, &opts) < 0)
        return std::unexpected(git_error());
    GitPtr<git_diff> diff(raw_diff);
    std::vector<std::string> left;
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        // Other kinds of change are left as libgit2's reset left them.
        if (d->status != GIT_DELTA_TYPECHANGE || !d->new_file.path)
            continue;
        std::string path = d->new_file.path;
        git_tree_entry* raw_entry = nullptr;
        // A path missing from the stash's tree has nothing to compare with; the error is cleared
        // so a later error report does not pick it up.
        if (git_tree_entry_bypath(&raw_entry, saved.get(), path.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> entry(raw_entry, git_tree_entry_free);
        auto on_disk = work_entry(repo, path);
        // Both the blob id and the mode have to match: if either differs, the disk holds something
        // the stash did not save, and it stays.
        if (!on_disk || !git_oid_equal(&on_disk->first, git_tree_entry_id(entry.get())) ||
            on_disk->second != static_cast<uint32_t>(git_tree_entry_filemode(entry.get())))
            continue;
        std::error_code ec;
        // The file or link is deleted first, so the forced checkout below finds nothing there and
        // writes the index's version.
        if (!fs::remove(fs::path(git_repository_workdir(repo)) / path, ec))
            return base::fail("remove " + path + ": " + ec.message());
        left.push_back(std::move(path));
    }
    if (left.empty())
        return {};
    // `spec` points into the strings of `left`, so `left` must not change until the checkout
    // returns.
    std::vector<char*> spec;
    for (auto& path : left)
        spec.push_back(path.data());
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    // DISABLE_PATHSPEC_MATCH takes each path literally, so a file named `a*.txt` restores only
    // itself.
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    checkout.paths = git_strarray{spec.data(), spec.size()};
    if (git_checkout_index(repo, nullptr, &checkout) < 0)
        return std::unexpected(git_error());
    return {};
}

// Counts conflicted paths, one per path whatever stages it has; an iterator that cannot be created
// counts as zero conflicts.
size_t conflicted_count(git_index* index) {
    git_index_conflict_iterator* raw_it = nullptr;
    if (git_index_conflict_iterator_new(&raw_it, index) < 0) {
        git_error_clear();
        return 0;
    }
    GitPtr<git_index_conflict_iterator> it(raw_it);
    size_t count = 0;
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    // The loop stops on any non-zero return, GIT_ITEROVER included, whose error state is then
    // cleared.
    while (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) == 0)
        ++count;
    git_error_clear();
    return count;
}

// The stash's tip (refs/stash), or nothing when there is no stash.
std::optional<git_oid> stash_tip(git_repository* repo) {
    git_oid id;
    // A missing refs/stash means no stash yet; the save paths compare this before and after
    // git_stash_save to tell whether an entry was recorded.
    if (git_reference_name_to_id(&id, repo, "refs/stash") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return id;
}

// The commit of stash entry `n` (stash@{n}).
Result<GitPtr<git_commit>> stash_entry(git_repository* repo, size_t n) {
    git_reflog* raw_log = nullptr;
    // Stash entries are the reflog entries of refs/stash, newest at index 0, so `n` is the n of
    // stash@{n}.
    if (git_reflog_read(&raw_log, repo, "refs/stash") < 0)
        return std::unexpected(git_error());
    std::unique_ptr<git_reflog, decltype(&git_reflog_free)> log(raw_log, git_reflog_free);
    // With three entries, n = 3 fails with "no stash entry stash@{3}".
    if (n >= git_reflog_entrycount(log.get()))
        return base::fail("no stash entry stash@{" + std::to_string(n) + "}");
    const git_reflog_entry* entry = git_reflog_entry_byindex(log.get(), n);
    git_commit* raw = nullptr;
    // The entry's new id is the commit refs/stash pointed to after that entry: the stash's
    // work-tree commit.
    if (git_commit_lookup(&raw, repo, git_reflog_entry_id_new(entry)) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_commit>(raw);
}

// Resolves a commit id to its root tree.
Result<GitPtr<git_tree>> tree_of(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo, &commit_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_commit> commit(raw_commit);
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit.get()) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_tree>(raw);
}

// Looks up a tree by its own id.
Result<GitPtr<git_tree>> tree_of_id(git_repository* repo, const git_oid& tree_id) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &tree_id) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_tree>(raw);
}

// `tree` read into an index of its own, every file at stage 0.
Result<GitPtr<git_index>> index_of_tree(git_tree* tree) {
    // The index is in memory only, with no file on disk behind it.
    git_index* raw = nullptr;
    if (git_index_new(&raw) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw);
    if (git_index_read_tree(index.get(), tree) < 0)
        return std::unexpected(git_error());
    return index;
}

// Makes `index` hold the entries of `from`, conflicts included; an entry that `index` already holds
// unchanged keeps its stat data, so that git need not read its file again. False on libgit2's failure.
bool take_entries(git_index* index, git_index* from) {
    // Entries are copied out before the clear, since clearing `index` frees the entries `known`
    // points to while `from`'s entries stay valid.
    std::vector<git_index_entry> entries;
    for (size_t i = 0, count = git_index_entrycount(from); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(from, i);
        git_index_entry taken = *entry;
        // Only stage-0 entries can reuse stat data; conflict stages are copied from `from`
        // unchanged.
        if (GIT_INDEX_ENTRY_STAGE(entry) == 0)
            if (const git_index_entry* known = git_index_get_bypath(index, entry->path, 0);
                known && known->mode == entry->mode && git_oid_equal(&known->id, &entry->id)) {
                // For example, an unchanged a.txt keeps its recorded size and times, so a later
                // status check can trust them instead of hashing the file.
                taken = *known;
                taken.path = entry->path; // the path of `from`, which outlives the clear below
            }
        entries.push_back(taken);
    }
    if (git_index_clear(index) < 0)
        return false;
    for (const git_index_entry& entry : entries)
        if (git_index_add(index, &entry) < 0)
            return false;
    return true;
}

// What a checkout found in the way: tracked files with local changes, and untracked files.
struct InTheWay {
    // text() joins both lists; changed {a, b} and untracked {c} give "your local changes to a, b
    // would be overwritten; commit or stash them first; untracked files in the way: c; move or
    // remove them first".
    std::vector<std::string> changed, untracked;
    std::string text() const {
        auto names = [](const std::vector<std::string>& paths) {
            std::string out;
            for (const auto& path : paths)
                out += (out.empty() ? "" : ", ") + path;
            return out;
        };
        std::string out;
        if (!changed.empty())
            out = "your local changes to " + names(changed) +
                  " would be overwritten; commit or stash them first";
        if (!untracked.empty())
            out += (out.empty() ? "" : "; ") + std::string("untracked files in the way: ") +
                   names(untracked) + "; move or remove them first";
        return out;
    }
};

// Checkout notify callback. A baseline means the path is tracked and modified locally; without one
// it is an untracked file. Returning 0 lets the checkout continue, so every path in the way is
// collected before the safe checkout fails.
int note_conflict(git_checkout_notify_t, const char* path, const git_diff_file* baseline,
                  const git_diff_file*, const git_diff_file*, void* payload) {
    return guarded_callback([&] {
        auto* found = static_cast<InTheWay*>(payload);
        if (path)
            (baseline ? found->changed : found->untracked).emplace_back(path);
        return 0;
    });
}

} // namespace

Result<std::string> save_stash(const fs::path& repo_path, std::string_view message) {
    Repo repo = TRY(discover_repository(repo_path));
    auto signature = TRY(default_signature(repo.get(), "no identity \u2014 set user.name and user.email"));
    // An empty or whitespace-only message becomes "WIP".
    std::string text = base::trim(message).empty() ? "WIP" : std::string(message);
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    // Taken before saving, so that a failure can be checked for a stash entry that was recorded
    // anyway.
    std::optional<git_oid> before = stash_tip(repo.get());
    git_oid id;
    if (git_stash_save(&id, repo.get(), signature.get(), text.c_str(), GIT_STASH_DEFAULT) < 0) {
        Error cause = git_error("git stash push");
        // libgit2 records the stash before it resets the work tree; say so when only the reset failed.
        std::optional<git_oid> after = stash_tip(repo.get());
        // A tip that appeared, or that differs from the old one, means the entry was saved even
        // though git_stash_save failed.
        if (after && (!before || !git_oid_equal(&*before, &*after)))
            return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                            short_id(oid_hex(*after)) +
                                                            "), but the work tree was not reset"));
        return std::unexpected(std::move(cause));
    }
    auto finished = finish_stash_reset(repo.get(), id);
    // The transaction is committed even when the repair failed, so both results are checked; the
    // repair's error is reported first.
    auto committed = held.commit();
    if (!finished || !committed) {
        Error cause = !finished ? std::move(finished).error() : std::move(committed).error();
        return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                        short_id(oid_hex(id)) +
                                                        "), but the work tree was not fully reset"));
    }
    // Success returns the short id of the new stash commit.
    return short_id(oid_hex(id));
}

// Applies a stash as `git stash apply` does (without --index): a three-way merge, renames found, of the
// stash's work tree into the index's tree with the stash's base as the ancestor, checked out over the work
// tree; then every path the merge staged goes back to the index's version, except files new to the index,
// which stay added. A merge with conflicts leaves its result staged, the conflicts in the index. Untracked
// files saved with the stash come back untracked. Local changes that the merge would overwrite refuse the
// apply before anything is written.
Result<StashApplied> apply_stash(const fs::path& repo_path, size_t n) {
    Repo repo = TRY(discover_repository(repo_path));
    // Every failure below carries this text as context, e.g. "git stash apply stash@{2}".
    std::string what = "git stash apply stash@{" + std::to_string(n) + "}";
    auto fail = [&](Error cause) { return std::unexpected(std::move(cause).context(what)); };
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));

    auto stash = stash_entry(repo.get(), n);
    if (!stash)
        return fail(std::move(stash).error());
    // The entry is the work-tree commit: parent 0 is the base commit, parent 1 the index commit,
    // parent 2 (when present) the untracked files.
    git_commit* w_commit = stash->get();
    // A commit with fewer than two parents cannot have the stash layout.
    if (git_commit_parentcount(w_commit) < 2)
        return fail(Error::msg("stash@{" + std::to_string(n) + "} is not a stash entry"));
    auto w_tree = tree_of(repo.get(), *git_commit_id(w_commit));
    if (!w_tree)
        return fail(std::move(w_tree).error());
    auto b_tree = tree_of(repo.get(), *git_commit_parent_id(w_commit, 0));
    if (!b_tree)
        return fail(std::move(b_tree).error());
    GitPtr<git_tree> u_tree;
    if (git_commit_parentcount(w_commit) > 2) {
        auto u = tree_of(repo.get(), *git_commit_parent_id(w_commit, 2));
        if (!u)
            return fail(std::move(u).error());
        u_tree = std::move(*u);
    }

    auto index = TRY(open_index(repo.get()));
    // Refused first: the tree of the current index is written below, and that cannot be done while
    // it has conflicts.
    if (git_index_has_conflicts(index.get()))
        return fail(Error::msg("cannot apply a stash in the middle of a merge"));
    git_oid c_id;
    if (git_index_write_tree(&c_id, index.get()) < 0)
        return fail(git_error());
    git_tree* raw_c = nullptr;
    if (git_tree_lookup(&raw_c, repo.get(), &c_id) < 0)
        return fail(git_error());
    // This tree stands for "ours", the index's current content.
    GitPtr<git_tree> c_tree(raw_c);

    git_merge_options merge = GIT_MERGE_OPTIONS_INIT;
    merge.flags = GIT_MERGE_FIND_RENAMES;
    GitRenameMetric metric(repo.get(), 50);
    merge.rename_threshold = metric.threshold();
    merge.metric = metric.metric();
    git_index* raw_merged = nullptr;
    // Ancestor is the stash's base, ours the current index tree, theirs the stashed work tree. For
    // example, f.txt changed in the stash and unchanged in the index since the base is merged as
    // the stash's version.
    if (git_merge_trees(&raw_merged, repo.get(), b_tree->get(), c_tree.get(), w_tree->get(), &merge) < 0)
        return fail(git_error());
    GitPtr<git_index> merged(raw_merged);

    // Untracked files ride along in the checkout, so that one in the way refuses the whole apply.
    std::vector<std::string> untracked_paths;
    if (u_tree) {
        auto files = index_of_tree(u_tree.get());
        if (!files)
            return fail(std::move(files).error());
        for (size_t i = 0, count = git_index_entrycount(files->get()); i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(files->get(), i);
            // A stage-0 or "ours" (stage 2) entry means the path is tracked now, and restoring it
            // as untracked would conflict with that, so the whole apply is refused.
            if (git_index_get_bypath(merged.get(), entry->path, 0) ||
                git_index_get_bypath(merged.get(), entry->path, 2))
                return fail(Error::msg("could not restore untracked files from stash: " +
                                       std::string(entry->path) + " is tracked"));
            untracked_paths.emplace_back(entry->path);
            // Adding the untracked files to the merged index lets one checkout write them, so an
            // existing file in the way fails the apply before anything is written.
            if (git_index_add(merged.get(), entry) < 0)
                return fail(git_error());
        }
    }

    // Equal trees mean the index has not moved since the stash was made, which only changes the
    // conflict marker label.
    bool same_base = git_oid_equal(git_tree_id(b_tree->get()), &c_id);
    InTheWay in_the_way;
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    // SAFE refuses to overwrite local changes; the two DONT flags keep the checkout from touching
    // the repository's index, which is updated below instead.
    checkout.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_UPDATE_INDEX | GIT_CHECKOUT_DONT_WRITE_INDEX;
    // With the current index as baseline, a work-tree file matching it counts as unmodified and
    // may be replaced.
    checkout.baseline_index = index.get();
    checkout.ancestor_label = "Stash base";
    checkout.our_label = same_base ? "Version stash was based on" : "Updated upstream";
    checkout.their_label = "Stashed changes";
    checkout.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    checkout.notify_cb = note_conflict;
    checkout.notify_payload = &in_the_way;
    if (git_checkout_index(repo.get(), merged.get(), &checkout) < 0) {
        // A failure with no collected paths is some other libgit2 error and is passed on as it is.
        if (in_the_way.changed.empty() && in_the_way.untracked.empty())
            return fail(git_error());
        git_error_clear();
        return fail(Error::msg(in_the_way.text()));
    }

    // The work tree has the stash's changes from here on; the index follows as git leaves it.
    auto partly = [&](Error cause) {
        return std::unexpected(std::move(cause).context(
            what + ": the work tree has the stash's changes, but the index could not be written"));
    };
    // The views point into `untracked_paths`, which lives until the function returns.
    std::set<std::string_view> untracked(untracked_paths.begin(), untracked_paths.end());
    size_t conflicts = 0;
    // With conflicts, the merged index (with untracked files taken out so they stay unstaged)
    // becomes the index, merge result staged and conflicts included; the count is taken from the
    // updated index.
    if (git_index_has_conflicts(merged.get())) {
        for (const auto& path : untracked_paths)
            git_index_remove(merged.get(), path.c_str(), 0);
        if (!take_entries(index.get(), merged.get()))
            return partly(git_error());
        conflicts = conflicted_count(index.get());
    } else {
        // Without conflicts only entries the index lacks at stage 0 are added: if the stash
        // modified a.txt and added new.txt, new.txt is staged while a.txt keeps its staged version
        // and only the work tree has the stash's change.
        for (size_t i = 0, count = git_index_entrycount(merged.get()); i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(merged.get(), i);
            if (untracked.contains(entry->path) || git_index_get_bypath(index.get(), entry->path, 0))
                continue;
            git_index_entry added = *entry;
            if (git_index_add(index.get(), &added) < 0)
                return partly(git_error());
        }
    }
    // The index is written through the transaction held since the start.
    if (auto written = held.commit(index.get()); !written)
        return partly(std::move(written).error());
    // Zero conflicts means a clean apply.
    return StashApplied{conflicts};
}

namespace {

// The blob and mode of the work-tree file at `path` as git would stage it (through the clean filters); nothing
// when no file or link is there.
Result<std::optional<std::pair<git_oid, uint32_t>>> stage_work_file(git_repository* repo, const std::string& path) {
    // Unlike work_entry, a read failure here fails the stash, and the blob is written to the
    // object database so the stash commit can refer to it.
    fs::path full = fs::path(git_repository_workdir(repo)) / path;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    // A missing path, or a directory or other kind of file, yields nothing, which callers take as
    // a deleted file.
    if (ec || (!fs::is_symlink(status) && !fs::is_regular_file(status)))
        return std::nullopt;
    git_oid id;
    // libgit2 takes `path` relative to the work tree and applies the clean filters.
    if (git_blob_create_from_workdir(&id, repo, path.c_str()) < 0)
        return std::unexpected(git_error("read " + path));
    if (fs::is_symlink(status))
        return std::pair{id, static_cast<uint32_t>(GIT_FILEMODE_LINK)};
    // Mode by the owner execute bit, as in work_entry.
    bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    return std::pair{id, static_cast<uint32_t>(exec ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB)};
}

// Adds or replaces the stage-0 entry of `path` with the given blob and mode and empty stat data,
// since the entry starts zeroed.
Result<void> put_entry(git_index* index, const std::string& path, const git_oid& id, uint32_t mode) {
    git_index_entry entry{};
    entry.mode = mode;
    entry.id = id;
    entry.path = path.c_str();
    if (git_index_add(index, &entry) < 0)
        return std::unexpected(git_error());
    return {};
}

// The entry of `path` in `tree`, or nothing.
std::optional<std::pair<git_oid, uint32_t>> tree_entry(git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    // A null tree yields nothing; git_tree_entry_bypath resolves nested paths such as "dir/file".
    if (!tree || git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> entry(raw, git_tree_entry_free);
    return std::pair{*git_tree_entry_id(entry.get()), static_cast<uint32_t>(git_tree_entry_filemode(entry.get()))};
}

// Writes a commit with `who` as author and committer and updates no ref; the parents are kept in
// the given order, which the stash layout relies on.
Result<git_oid> make_commit(git_repository* repo, const git_signature* who, const std::string& message,
                            const git_oid& tree_id, const std::vector<const git_commit*>& parents) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &tree_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> tree(raw);
    git_oid id;
    if (git_commit_create(&id, repo, nullptr, who, who, nullptr, message.c_str(), tree.get(), parents.size(),
                          const_cast<const git_commit**>(parents.data())) < 0)
        return std::unexpected(git_error());
    return id;
}

// A stash of some paths, made as git makes it: the index commit holds the whole index, the work-tree commit
// the index with the paths' work-tree state, the untracked commit (with StashUntracked::Include) the
// untracked files among the paths. libgit2's stash takes every path, so this one is ours.
Result<std::string> save_stash_of_paths(git_repository* repo, const git_signature* who, const StashOptions& options,
                                        detail::IndexTransaction& held) {
    GitPtr<git_commit> head = detail::head_commit(repo);
    // HEAD is needed as the stash's base commit.
    if (!head)
        return base::fail("you do not have the initial commit yet");
    if (!git_repository_workdir(repo))
        return base::fail("this operation must be run in a work tree");
    auto index = TRY(open_index(repo));
    // Unmerged paths are refused since they cannot go into the index commit's tree.
    if (git_index_has_conflicts(index.get()))
        return base::fail("cannot stash with unmerged paths");
    git_tree* raw_head_tree = nullptr;
    if (git_commit_tree(&raw_head_tree, head.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> head_tree(raw_head_tree);
    bool take_untracked = options.untracked == StashUntracked::Include;

    // Sort the paths: tracked (in the index or HEAD) or untracked; anything else names no file.
    std::vector<std::string> tracked, untracked;
    // A path counts as tracked when the index or HEAD has it, so a path whose deletion is staged
    // is still tracked; an untracked path is accepted only with StashUntracked::Include.
    for (const auto& path : options.paths) {
        TRY(check_path(repo, path));
        bool in_index = git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr;
        if (in_index || tree_entry(head_tree.get(), path)) {
            tracked.push_back(path);
            continue;
        }
        if (take_untracked && detail::exists_in_workdir(repo, path) && detail::is_untracked(repo, path)) {
            untracked.push_back(path);
            continue;
        }
        return base::fail("pathspec '" + path + "' did not match any file(s) known to git");
    }

    // The index commit holds the whole index, not only the chosen paths.
    git_oid i_tree;
    if (git_index_write_tree(&i_tree, index.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> i_tree_object = TRY(tree_of_id(repo, i_tree));
    // The work-tree tree starts as the index tree; only the chosen tracked paths are replaced by
    // their work-tree state, or removed when no file is there.
    auto w_index = TRY(index_of_tree(i_tree_object.get()));
    bool changed = false;
    for (const auto& path : tracked) {
        auto work = TRY(stage_work_file(repo, path));
        auto in_head = tree_entry(head_tree.get(), path);
        if (work)
            TRY(put_entry(w_index.get(), path, work->first, work->second));
        else if (git_index_remove(w_index.get(), path.c_str(), 0) < 0)
            git_error_clear();
        const git_index_entry* staged = git_index_get_bypath(index.get(), path.c_str(), 0);
        // Index and HEAD agree when both blob id and mode match or neither has the path; work_same
        // asks the same of the work tree. A.txt changed only on disk gives work_same false, so
        // there is something to stash.
        bool staged_same = staged ? in_head && git_oid_equal(&staged->id, &in_head->first) &&
                                        staged->mode == in_head->second
                                  : !in_head;
        bool work_same = work ? in_head && git_oid_equal(&work->first, &in_head->first) && work->second == in_head->second
                              : !in_head;
        changed = changed || !staged_same || !work_same;
    }
    // Refused before any commit or ref is written.
    if (!changed && untracked.empty())
        return base::fail("no local changes to save");
    git_oid w_tree;
    // The `_to` variant names the repository because w_index is an in-memory index tied to none.
    if (git_index_write_tree_to(&w_tree, w_index.get(), repo) < 0)
        return std::unexpected(git_error());

    // git's messages: "WIP on main: 1a2b3c4 subject", "index on main: ...", "untracked files on main: ...".
    std::string branch = "(no branch)";
    git_reference* raw_ref = nullptr;
    // A detached HEAD, or a failed lookup, keeps "(no branch)".
    if (git_repository_head(&raw_ref, repo) == 0) {
        GitPtr<git_reference> ref(raw_ref);
        if (git_reference_is_branch(ref.get()))
            branch = git_reference_shorthand(ref.get());
    } else {
        git_error_clear();
    }
    const char* summary = git_commit_summary(head.get());
    std::string on = branch + ": " + short_id(oid_hex(*git_commit_id(head.get()))) + " " + (summary ? summary : "");
    // A blank message gives "WIP on main: 1a2b3c4 subject"; a message "fix" gives "On main: fix".
    std::string message = base::trim(options.message).empty() ? "WIP on " + on : "On " + branch + ": " + options.message;

    // The index commit's only parent is HEAD.
    git_oid i_commit_id = TRY(make_commit(repo, who, "index on " + on + "\n", i_tree, {head.get()}));
    git_commit* raw_i = nullptr;
    if (git_commit_lookup(&raw_i, repo, &i_commit_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_commit> i_commit(raw_i);
    // The order HEAD, index commit, untracked commit is what apply_stash and stash_files read by
    // parent number.
    std::vector<const git_commit*> parents = {head.get(), i_commit.get()};
    GitPtr<git_commit> u_commit;
    // The untracked commit has no parents and holds only the chosen untracked files.
    if (!untracked.empty()) {
        git_index* raw_u = nullptr;
        if (git_index_new(&raw_u) < 0)
            return std::unexpected(git_error());
        GitPtr<git_index> u_index(raw_u);
        for (const auto& path : untracked) {
            auto work = TRY(stage_work_file(repo, path));
            // A file gone since the paths were sorted is left out of the tree.
            if (work)
                TRY(put_entry(u_index.get(), path, work->first, work->second));
        }
        git_oid u_tree;
        if (git_index_write_tree_to(&u_tree, u_index.get(), repo) < 0)
            return std::unexpected(git_error());
        git_oid u_id = TRY(make_commit(repo, who, "untracked files on " + on + "\n", u_tree, {}));
        git_commit* raw_u_commit = nullptr;
        if (git_commit_lookup(&raw_u_commit, repo, &u_id) < 0)
            return std::unexpected(git_error());
        u_commit.reset(raw_u_commit);
        parents.push_back(u_commit.get());
    }
    git_oid w_commit = TRY(make_commit(repo, who, message + "\n", w_tree, parents));
    // Ensuring the reflog makes the ref update below write an entry, and stash entries are read
    // from that reflog.
    if (git_reference_ensure_log(repo, "refs/stash") < 0)
        return std::unexpected(git_error("git stash push"));
    git_reference* raw_stash = nullptr;
    // Forced, so the previous tip is replaced and stays reachable as stash@{1} through the reflog.
    if (git_reference_create(&raw_stash, repo, "refs/stash", &w_commit, 1, message.c_str()) < 0)
        return std::unexpected(git_error("git stash push"));
    GitPtr<git_reference> stash_ref(raw_stash);

    // The saved paths go back: the index to HEAD (unless kept), the work tree to the index.
    auto partly = [&](Error cause) {
        return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                        short_id(oid_hex(w_commit)) +
                                                        "), but the work tree was not fully reset"));
    };
    std::vector<std::string> gone; // tracked paths that HEAD lacks: their files go, as git's reset removes them
    // With Reset each chosen path goes back to HEAD in the index; a path HEAD lacks leaves the
    // index and its file is deleted below.
    if (options.index == StashIndex::Reset) {
        for (const auto& path : tracked) {
            if (auto in_head = tree_entry(head_tree.get(), path)) {
                if (auto put = put_entry(index.get(), path, in_head->first, in_head->second); !put)
                    return partly(std::move(put).error());
            } else {
                if (git_index_remove(index.get(), path.c_str(), 0) < 0)
                    git_error_clear();
                gone.push_back(path);
            }
        }
    }
    // The pointers refer to strings in `tracked`, which outlives the checkout.
    std::vector<char*> spec;
    for (auto& path : tracked)
        spec.push_back(const_cast<char*>(path.c_str()));
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX;
    checkout.paths = git_strarray{spec.data(), spec.size()};
    // The checkout is skipped when there are no tracked paths, since an empty path list would make
    // it cover every file.
    if (!spec.empty() && git_checkout_index(repo, index.get(), &checkout) < 0)
        return partly(git_error());
    // With a kept index the list is empty and no file is deleted.
    for (const auto& path : options.index == StashIndex::Reset ? gone : std::vector<std::string>{}) {
        std::error_code ec;
        fs::remove(fs::path(git_repository_workdir(repo)) / path, ec);
    }
    // A path the index keeps but the work tree had deleted comes back with the checkout above; one the
    // index lacks (kept index, file deleted) has nothing to come back to.
    for (const auto& path : untracked) {
        std::error_code ec;
        // A false return with no error code means the file was already gone, which is not a
        // failure.
        if (!fs::remove(fs::path(git_repository_workdir(repo)) / path, ec) && ec)
            return partly(Error::msg("remove " + path + ": " + ec.message()));
    }
    // The index changes made for Reset are written only here.
    if (auto written = held.commit(index.get()); !written)
        return partly(std::move(written).error());
    return short_id(oid_hex(w_commit));
}

// Every other status, modified and copied among them, counts as Modified.
ChangeKind kind_of(git_delta_t status) {
    switch (status) {
    case GIT_DELTA_ADDED:
        return ChangeKind::Added;
    case GIT_DELTA_DELETED:
        return ChangeKind::Deleted;
    case GIT_DELTA_RENAMED:
        return ChangeKind::Renamed;
    case GIT_DELTA_TYPECHANGE:
        return ChangeKind::TypeChanged;
    case GIT_DELTA_UNTRACKED:
        return ChangeKind::Untracked;
    default:
        return ChangeKind::Modified;
    }
}

} // namespace

Result<std::string> save_stash(const fs::path& repo_path, const StashOptions& options) {
    // The plain case, with no paths, no untracked files and a reset index, goes to the
    // message-only overload.
    if (options.paths.empty() && options.untracked == StashUntracked::Leave && options.index == StashIndex::Reset)
        return save_stash(repo_path, options.message);
    Repo repo = TRY(discover_repository(repo_path));
    auto signature = TRY(default_signature(repo.get(), "no identity \u2014 set user.name and user.email"));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    if (!options.paths.empty())
        return save_stash_of_paths(repo.get(), signature.get(), options, held);

    // Without a message libgit2 writes git's own "WIP on BRANCH: SHORT-ID SUBJECT".
    const char* text = base::trim(options.message).empty() ? nullptr : options.message.c_str();
    uint32_t flags = GIT_STASH_DEFAULT;
    if (options.untracked == StashUntracked::Include)
        flags |= GIT_STASH_INCLUDE_UNTRACKED;
    if (options.index == StashIndex::Keep)
        flags |= GIT_STASH_KEEP_INDEX;
    // Taken before saving, as in the message-only overload, to detect an entry recorded by a
    // failed save.
    std::optional<git_oid> before = stash_tip(repo.get());
    git_oid id;
    if (git_stash_save(&id, repo.get(), signature.get(), text, flags) < 0) {
        Error cause = git_error("git stash push");
        std::optional<git_oid> after = stash_tip(repo.get());
        if (after && (!before || !git_oid_equal(&*before, &*after)))
            return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                            short_id(oid_hex(*after)) +
                                                            "), but the work tree was not reset"));
        return std::unexpected(std::move(cause));
    }
    // The typechange repair and the transaction commit run in the same order as in the
    // message-only overload.
    auto finished = finish_stash_reset(repo.get(), id);
    auto committed = held.commit();
    if (!finished || !committed) {
        Error cause = !finished ? std::move(finished).error() : std::move(committed).error();
        return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                        short_id(oid_hex(id)) +
                                                        "), but the work tree was not fully reset"));
    }
    return short_id(oid_hex(id));
}

Result<std::string> drop_stash(const fs::path& repo_path, size_t n) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string what = "git stash drop stash@{" + std::to_string(n) + "}";
    // The entry is read first, so a missing n fails with the stash@{n} message and its full id can
    // be returned.
    auto entry = stash_entry(repo.get(), n);
    if (!entry)
        return std::unexpected(std::move(entry).error().context(what));
    std::string id = oid_hex(*git_commit_id(entry->get()));
    // libgit2 removes reflog entry n, so later entries shift down by one.
    if (git_stash_drop(repo.get(), n) < 0)
        return std::unexpected(git_error(what));
    return id;
}

Result<StashPopped> pop_stash(const fs::path& repo_path, size_t n) {
    // Apply and drop open the repository separately.
    StashApplied applied = TRY(apply_stash(repo_path, n));
    StashPopped popped{applied.conflicts, std::nullopt};
    // Like git, a pop whose apply left conflicts keeps the entry and reports nothing dropped.
    if (applied.conflicts > 0)
        return popped;
    auto dropped = drop_stash(repo_path, n);
    // The apply has already changed the work tree, so this failure says so.
    if (!dropped)
        return std::unexpected(std::move(dropped).error().context(
            "git stash pop stash@{" + std::to_string(n) + "}: applied, but the entry was not dropped"));
    popped.dropped = std::move(*dropped);
    return popped;
}

Result<StashContent> stash_files(const fs::path& repo_path, size_t n) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string what = "show stash@{" + std::to_string(n) + "}";
    auto fail = [&](Error cause) { return std::unexpected(std::move(cause).context(what)); };
    auto stash = stash_entry(repo.get(), n);
    if (!stash)
        return fail(std::move(stash).error());
    git_commit* w_commit = stash->get();
    if (git_commit_parentcount(w_commit) < 2)
        return fail(Error::msg("stash@{" + std::to_string(n) + "} is not a stash entry"));
    auto w_tree = tree_of(repo.get(), *git_commit_id(w_commit));
    if (!w_tree)
        return fail(std::move(w_tree).error());
    auto b_tree = tree_of(repo.get(), *git_commit_parent_id(w_commit, 0));
    if (!b_tree)
        return fail(std::move(b_tree).error());

    // Tracked changes come from the base tree to the stashed work tree and are reported in the
    // Unstaged area; untracked files come from an empty tree to the untracked tree, so each shows
    // as added.
    StashContent content;
    // One diff's deltas as change entries, in the order of its printed files.
    auto take = [&](git_diff* diff, ChangeArea area) {
        // Each delta is matched to its printed file by path; one with no match gets an empty
        // FileDiff carrying just its path.
        std::vector<FileDiff> printed = print_file_diffs(diff);
        for (size_t i = 0, count = git_diff_num_deltas(diff); i < count; ++i) {
            const git_diff_delta* d = git_diff_get_delta(diff, i);
            ChangeEntry entry;
            entry.path = d->new_file.path ? d->new_file.path : d->old_file.path;
            entry.area = area;
            // Untracked-area entries are Untracked whatever the diff says; tracked ones map their
            // status through kind_of.
            entry.kind = area == ChangeArea::Untracked ? ChangeKind::Untracked : kind_of(d->status);
            if (d->status == GIT_DELTA_RENAMED && d->old_file.path)
                entry.old_path = d->old_file.path;
            FileDiff file;
            for (auto& p : printed)
                if (p.path == entry.path)
                    file = std::move(p);
            file.path = entry.path;
            // Hunks of a stash are no change of the work tree or the index: no hunk operation may take them.
            for (auto& hunk : file.hunks)
                hunk.identity = HunkIdentity{};
            entry.additions = file.count(DiffLineKind::Added);
            entry.deletions = file.count(DiffLineKind::Removed);
            content.files.push_back(std::move(entry));
            content.diffs.push_back(std::move(file));
        }
    };
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Three lines of context, as git shows by default.
    opts.context_lines = 3;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo.get(), b_tree->get(), w_tree->get(), &opts) < 0)
        return fail(git_error());
    GitPtr<git_diff> tracked(raw);
    // Renames are found only when renames_enabled allows them for diffs.
    if (renames_enabled(repo.get(), RenameSetting::Diff) &&
        find_similar_as_git(tracked.get(), repo.get(), GIT_DIFF_FIND_RENAMES) < 0)
        return fail(git_error());
    take(tracked.get(), ChangeArea::Unstaged);
    if (git_commit_parentcount(w_commit) > 2) {
        auto u_tree = tree_of(repo.get(), *git_commit_parent_id(w_commit, 2));
        if (!u_tree)
            return fail(std::move(u_tree).error());
        git_diff* raw_u = nullptr;
        // A null old tree diffs against nothing, so every saved untracked file appears as an
        // addition.
        if (git_diff_tree_to_tree(&raw_u, repo.get(), nullptr, u_tree->get(), &opts) < 0)
            return fail(git_error());
        GitPtr<git_diff> untracked(raw_u);
        take(untracked.get(), ChangeArea::Untracked);
    }
    return content;
}

} // namespace gc
