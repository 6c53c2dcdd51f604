/*
 * Carries out commit, branch, checkout and stash operations, and lists a commit's changed files,
 * through libgit2. Most public entry points find the repository from a path, and the ones that
 * change files, the index or references first open an IndexTransaction and keep it until they
 * return. Every branch switch goes through the shared `checkout` helper. It refuses a branch that
 * another work tree holds, writes the work tree (sparse or safe), commits the held index and only
 * then moves HEAD, so a failure at each step reports how far it got. Stash saving and applying,
 * and commit creation, end by clearing or rewriting git's in-progress state files and the index in
 * the order `git` itself uses. Failures come back as Result errors with context, and libgit2
 * errors that are tolerated are cleared so they cannot leak into a later message.
 */
#include "repo/ops/commit_ops.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/ops/sparse_checkout.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using detail::IndexTransaction;
using detail::open_index;
namespace {

using Repo = GitPtr<git_repository>;

Result<GitPtr<git_signature>> default_signature(git_repository* repo, const char* failure) {
    git_signature* raw = nullptr;
    if (git_signature_default(&raw, repo) < 0)
        return std::unexpected(git_error(failure));
    return GitPtr<git_signature>(raw);
}

// The folder of another work tree (the main one or a linked one) whose HEAD is the branch `full`.
std::optional<std::string> work_tree_holding(git_repository* repo, const std::string& full) {
    // True only when HEAD of `r` is symbolic and names exactly `full`; a detached HEAD has no
    // symbolic target and counts as not holding the branch, and a HEAD that cannot be read is
    // cleared and treated the same way.
    auto head_is_branch = [&](git_repository* r) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, r, "HEAD") < 0) {
            git_error_clear();
            return false;
        }
        GitPtr<git_reference> head(raw);
        const char* target = git_reference_symbolic_target(head.get());
        return target && full == target;
    };
    // Drops trailing slashes so that a workdir reported as "/src/app/" compares equal to a
    // work-tree path "/src/app"; a lone "/" is kept because the loop stops at size 1.
    auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    };
    // For a bare repository `own` stays empty, so no linked work tree's path can match it and none
    // is skipped as this one.
    const char* own_dir = git_repository_workdir(repo);
    std::string own = own_dir ? trimmed(own_dir) : std::string();
    // git_worktree_list names only the linked work trees, so from inside a linked one the main
    // work tree is reached by opening the common directory and checking its HEAD on its own.
    if (git_repository_is_worktree(repo)) {
        git_repository* raw_main = nullptr;
        if (git_repository_open(&raw_main, git_repository_commondir(repo)) == 0) {
            GitPtr<git_repository> main(raw_main);
            const char* dir = git_repository_workdir(main.get());
            // A bare main repository has no work directory, so its git directory stands for it in
            // the message.
            std::string where = dir ? trimmed(dir) : trimmed(git_repository_path(main.get()));
            if (head_is_branch(main.get()))
                return where;
        }
        // Clears whatever a failed open left; when the open succeeded there is nothing to clear.
        git_error_clear();
    }
    git_strarray names{};
    if (git_worktree_list(&names, repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Stops at the first work tree found; a name that cannot be looked up or opened is skipped, so
    // one broken entry does not hide a match in the others.
    for (size_t i = 0; i < names.count && !found; ++i) {
        git_worktree* raw_wt = nullptr;
        if (git_worktree_lookup(&raw_wt, repo, names.strings[i]) < 0) {
            git_error_clear();
            continue;
        }
        std::unique_ptr<git_worktree, decltype(&git_worktree_free)> wt(raw_wt, git_worktree_free);
        std::string where = trimmed(git_worktree_path(wt.get()));
        // This work tree is skipped, since the caller asks only about other ones.
        if (where == own)
            continue;
        git_repository* raw_other = nullptr;
        if (git_repository_open_from_worktree(&raw_other, wt.get()) < 0) {
            git_error_clear();
            continue;
        }
        GitPtr<git_repository> other(raw_other);
        if (head_is_branch(other.get()))
            found = where;
    }
    // The name list is disposed once after the loop, whichever way the loop ended.
    git_strarray_dispose(&names);
    return found;
}

// The files a safe checkout would have overwritten: tracked ones with local changes, and untracked ones.
struct Overwritten {
    std::vector<std::string> changed;
    std::vector<std::string> untracked;
};

// Checkout notification for conflicts: a non-null baseline means the path is tracked, so it lands
// in `changed`, otherwise in `untracked`. A path reported twice is kept once, and returning 0 lets
// libgit2 go on reporting the remaining paths before the checkout fails.
int note_overwritten(git_checkout_notify_t, const char* path, const git_diff_file* baseline, const git_diff_file*,
                     const git_diff_file*, void* payload) {
    return guarded_callback([&] {
        auto* o = static_cast<Overwritten*>(payload);
        auto& list = baseline ? o->changed : o->untracked;
        if (path && std::find(list.begin(), list.end(), path) == list.end())
            list.emplace_back(path);
        return 0;
    });
}

// "a.txt, b.txt and 3 more": the first few paths of a list.
std::string some_paths(const std::vector<std::string>& paths) {
    // With seven paths the result is "p0, p1, p2, p3, p4 and 2 more"; with five or fewer all are
    // named and no tail is added.
    constexpr size_t k_named = 5;
    std::string out;
    for (size_t i = 0; i < paths.size() && i < k_named; ++i)
        out += (i ? ", " : "") + base::lossy_utf8(paths[i]);
    if (paths.size() > k_named)
        out += " and " + std::to_string(paths.size() - k_named) + " more";
    return out;
}

// Resolves `spec` and checks it out under the held index lock; `name` is what the messages call it. With
// Head::Detach even a local branch leaves HEAD detached at its commit.
enum class Head { Follow, Detach };
Result<CheckedOut> checkout(git_repository* repo, IndexTransaction& held, const std::string& spec,
                            const std::string& name, Head how = Head::Follow) {
    git_object* raw_object = nullptr;
    git_reference* raw_ref = nullptr;
    // git_revparse_ext sets `raw_ref` only when `spec` names a reference (a branch, tag or
    // remote-tracking branch); for a bare commit id it stays null and HEAD is detached further
    // down. Any spec that does not resolve is reported as "no such branch".
    if (git_revparse_ext(&raw_object, &raw_ref, repo, spec.c_str()) < 0)
        return std::unexpected(git_error("no such branch " + name));
    GitPtr<git_object> object(raw_object);
    GitPtr<git_reference> ref(raw_ref);
    // Without the reference, the code below takes the detached path even for a local branch.
    if (how == Head::Detach)
        ref.reset();

    // A branch that another work tree has checked out cannot become HEAD here; find that out before the
    // work tree is changed, or the files would move to the branch while HEAD stayed where it was.
    if (ref && git_reference_is_branch(ref.get())) {
        // `current` lets the branch that is already HEAD here pass, since
        // git_branch_is_checked_out also counts this work tree's own HEAD.
        git_reference* raw_head = nullptr;
        bool current = false;
        if (git_repository_head(&raw_head, repo) == 0) {
            GitPtr<git_reference> head(raw_head);
            current = std::string_view(git_reference_name(head.get())) == git_reference_name(ref.get());
        }
        // An unborn HEAD makes git_repository_head fail; its error is cleared and `current` stays
        // false.
        git_error_clear();
        // Only a result of exactly 1 refuses; an error from the check lets the checkout go on.
        if (!current && git_branch_is_checked_out(ref.get()) == 1) {
            if (auto where = work_tree_holding(repo, git_reference_name(ref.get())))
                return base::fail("branch " + name + " is checked out in the work tree at " +
                                  base::lossy_utf8(*where));
            return base::fail("branch " + name + " is checked out in another work tree");
        }
    }

    // The load can fail, or succeed with no patterns; only when it yields patterns does
    // checkout_sparse write the tree, otherwise a plain safe checkout runs.
    auto sparse = SparsePatterns::load(repo);
    if (!sparse)
        return std::unexpected(std::move(sparse).error().context("checkout tree for " + name));
    if (*sparse) {
        if (auto done = checkout_sparse(repo, object.get(), **sparse); !done)
            return std::unexpected(std::move(done).error().context("checkout tree for " + name));
    } else {
        // GIT_CHECKOUT_SAFE refuses to overwrite files with local changes or untracked files, and
        // the conflict notification names each of them in `overwritten`.
        git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
        opts.checkout_strategy = GIT_CHECKOUT_SAFE;
        Overwritten overwritten;
        opts.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
        opts.notify_cb = note_overwritten;
        opts.notify_payload = &overwritten;
        if (git_checkout_tree(repo, object.get(), &opts) < 0) {
            // A failure with no path named is some other error and is passed on as libgit2
            // reported it.
            if (overwritten.changed.empty() && overwritten.untracked.empty())
                return std::unexpected(git_error("checkout tree for " + name));
            git_error_clear();
            // As git refuses: the files by name, so the user knows what to commit, stash or move.
            std::string what;
            // With changed {a, b} and untracked {c} the message reads "checkout of NAME would
            // overwrite local changes to a, b and untracked c".
            if (!overwritten.changed.empty())
                what = "local changes to " + some_paths(overwritten.changed);
            if (!overwritten.untracked.empty())
                what += (what.empty() ? "untracked " : " and untracked ") + some_paths(overwritten.untracked);
            return base::fail("checkout of " + name + " would overwrite " + what);
        }
    }
    // The work tree is the new commit's now; its index goes with it before HEAD moves.
    if (auto written = held.commit(); !written)
        return std::unexpected(std::move(written).error().context(
            "checkout " + name + ": the work tree was updated, but not the index"));

    // For a tag or remote-tracking reference libgit2's set_head leaves HEAD detached at its
    // commit, which is why the result depends on whether the reference is a branch.
    if (ref) {
        const char* full = git_reference_name(ref.get());
        // The index has already been written at this point, so a name that cannot be shown as
        // UTF-8 stops before HEAD moves.
        if (!full || !base::is_valid_utf8(full))
            return base::fail("branch ref name is not valid UTF-8");
        if (git_repository_set_head(repo, full) < 0)
            return std::unexpected(
                git_error("checkout " + name + ": the files were checked out, but HEAD was not moved"));
        return git_reference_is_branch(ref.get()) ? CheckedOut::Branch : CheckedOut::Detached;
    }
    // With no reference, HEAD is detached at the id of the object that `spec` resolved to.
    if (git_repository_set_head_detached(repo, git_object_id(object.get())) < 0)
        return std::unexpected(
            git_error("checkout " + name + ": the files were checked out, but HEAD was not moved"));
    return CheckedOut::Detached;
}

// What `git checkout NAME` checks out: the local branch NAME when there is one (before a tag or a
// remote-tracking branch of the same short name), else whatever NAME resolves to.
std::string checkout_spec(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    // For "main" with a local branch the result is "refs/heads/main", so a tag or remote branch
    // also called "main" cannot win in revparse; otherwise the name goes on as given, such as
    // "v1.0", "origin/dev" or a commit id.
    if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) == 0) {
        GitPtr<git_reference> branch(raw);
        return git_reference_name(branch.get());
    }
    git_error_clear();
    return name;
}

// The path of the first conflicted index entry, if the index has any.
std::optional<std::string> first_conflict(git_index* index) {
    // No conflicts gives nothing, which lets the caller go on to commit.
    if (!git_index_has_conflicts(index))
        return std::nullopt;
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) < 0) {
        git_error_clear();
        // An iterator that cannot be made still reports a conflict, named "the index", so the
        // caller refuses the commit anyway.
        return std::string("the index");
    }
    GitPtr<git_index_conflict_iterator> it(raw);
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    if (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) < 0) {
        git_error_clear();
        return std::string("the index");
    }
    // One side of a conflict can be absent (a file deleted on one side), so the path is taken from
    // ours, then theirs, then the ancestor.
    const git_index_entry* any = ours ? ours : theirs ? theirs : ancestor;
    return std::string(any && any->path ? any->path : "the index");
}

// The commits of MERGE_HEAD, in the order git wrote them; empty when no merge is in progress.
Result<std::vector<GitPtr<git_commit>>> merge_heads(git_repository* repo) {
    std::vector<git_oid> ids;
    auto collect = [](const git_oid* id, void* payload) -> int {
        return guarded_callback([&] {
            static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
            return 0;
        });
    };
    if (int rc = git_repository_mergehead_foreach(repo, collect, &ids); rc < 0) {
        // GIT_ENOTFOUND means there is no MERGE_HEAD file, which is the ordinary case of no merge;
        // any other failure is an error.
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return std::vector<GitPtr<git_commit>>{};
        }
        return std::unexpected(git_error("read MERGE_HEAD"));
    }
    std::vector<GitPtr<git_commit>> commits;
    // One id that is not a readable commit fails the whole read, so a merge commit is never made
    // with fewer parents than MERGE_HEAD lists.
    for (const git_oid& id : ids) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) < 0)
            return std::unexpected(git_error("read MERGE_HEAD"));
        commits.emplace_back(raw);
    }
    return commits;
}

// The picked commit while a cherry-pick is in progress (CHERRY_PICK_HEAD); nothing otherwise.
GitPtr<git_commit> cherry_pick_head(git_repository* repo) {
    git_oid id;
    git_commit* raw = nullptr;
    // A missing CHERRY_PICK_HEAD and one naming something other than a commit both give a null
    // pointer, which the caller reads as no cherry-pick.
    if (git_reference_name_to_id(&id, repo, "CHERRY_PICK_HEAD") < 0 ||
        git_commit_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return nullptr;
    }
    return GitPtr<git_commit>(raw);
}

// Whether a cherry-pick or revert series has no commit left after the one just committed: its todo list
// holds one line at most (git's rule for removing the sequencer's state after a commit).
bool finished_last_pick(const fs::path& gitdir) {
    std::ifstream in(gitdir / "sequencer" / "todo", std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t eol = text.find('\n');
    // "pick a\n" gives eol 6 and size 7, so true; "pick a\npick b\n" gives false; an empty file or
    // one line without a newline finds no newline and gives true.
    return eol == std::string::npos || eol + 1 == text.size();
}

// Ends what a commit ends, as `git commit` does: a merge's files, a single cherry-pick or revert (and the
// sequencer's state once its last pick is committed), a squash message. A rebase's state stays.
void end_commit_state(git_repository* repo) {
    fs::path gitdir = git_repository_path(repo);
    std::error_code ec;
    // Whether a pick was in progress is read before the loop below deletes the very files it looks
    // at.
    bool picking = fs::exists(gitdir / "CHERRY_PICK_HEAD", ec) || fs::exists(gitdir / "REVERT_HEAD", ec);
    // Removal errors go to `ec` and are ignored; a file that is not there is the usual case.
    for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD", "AUTO_MERGE", "MERGE_HEAD", "MERGE_MODE",
                             "MERGE_MSG", "SQUASH_MSG"})
        fs::remove(gitdir / name, ec);
    // The sequencer directory goes only after the last pick of a series; an earlier pick leaves it
    // so the series can continue.
    if (picking && finished_last_pick(gitdir))
        fs::remove_all(gitdir / "sequencer", ec);
}

// The blob id and mode git would record for the work-tree entry at `path`; nothing when it cannot be read.
std::optional<std::pair<git_oid, uint32_t>> work_entry(git_repository* repo, const std::string& path) {
    fs::path full = fs::path(git_repository_workdir(repo)) / path;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    git_oid id;
    // A symbolic link is hashed as a blob of its target text and recorded with the link mode, as
    // git stores links.
    if (fs::is_symlink(status)) {
        std::string target = fs::read_symlink(full, ec).native();
        if (ec || git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) < 0)
            return std::nullopt;
        return std::pair{id, static_cast<uint32_t>(GIT_FILEMODE_LINK)};
    }
    // Passing `path` lets libgit2 pick that path's filters from the attributes, so the id is the
    // one that adding the file would give.
    if (!fs::is_regular_file(status) || git_repository_hashfile(&id, repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str()) < 0)
        return std::nullopt;
    // Only the owner's execute bit chooses between the executable and plain blob modes.
    bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    return std::pair{id, static_cast<uint32_t>(exec ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB)};
}

// libgit2's reset after saving a stash leaves a tracked entry whose type changed (a file that became a
// symbolic link) in the work tree. Every such entry that the stash holds exactly as it is on disk is
// replaced by the index's version, so that the work tree matches HEAD as after `git stash`.
Result<void> finish_stash_reset(git_repository* repo, const git_oid& stash) {
    // A bare repository has no work tree to correct.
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

    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // Type changes are then reported as GIT_DELTA_TYPECHANGE, the only status the loop below acts
    // on.
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw_diff = nullptr;
    if (git_diff_index_to_workdir(&raw_diff, repo, nullptr, &opts) < 0)
        return std::unexpected(git_error());
    GitPtr<git_diff> diff(raw_diff);
    std::vector<std::string> left;
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        // Deltas that are not type changes, or have no new path, need nothing here.
        if (d->status != GIT_DELTA_TYPECHANGE || !d->new_file.path)
            continue;
        std::string path = d->new_file.path;
        git_tree_entry* raw_entry = nullptr;
        // A path missing from the stash's tree is left alone, since the stash does not hold it.
        if (git_tree_entry_bypath(&raw_entry, saved.get(), path.c_str()) < 0) {
            git_error_clear();
            continue;
        }
        std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> entry(raw_entry, git_tree_entry_free);
        auto on_disk = work_entry(repo, path);
        // The disk entry is replaced only when its id and mode equal the stash's entry, so nothing
        // that the stash did not save is lost.
        if (!on_disk || !git_oid_equal(&on_disk->first, git_tree_entry_id(entry.get())) ||
            on_disk->second != static_cast<uint32_t>(git_tree_entry_filemode(entry.get())))
            continue;
        std::error_code ec;
        // The entry on disk is removed first so that the forced checkout below writes the index's
        // version in its place.
        if (!fs::remove(fs::path(git_repository_workdir(repo)) / path, ec))
            return base::fail("remove " + path + ": " + ec.message());
        left.push_back(std::move(path));
    }
    if (left.empty())
        return {};
    // `spec` points into the strings of `left`, which are not changed again and outlive the
    // checkout call.
    std::vector<char*> spec;
    for (auto& path : left)
        spec.push_back(path.data());
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    // FORCE overwrites what is there; DISABLE_PATHSPEC_MATCH makes each path literal, so a name
    // containing "*" or "?" is not taken as a pattern.
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    checkout.paths = git_strarray{spec.data(), spec.size()};
    // A null index makes libgit2 check out from the repository's own index.
    if (git_checkout_index(repo, nullptr, &checkout) < 0)
        return std::unexpected(git_error());
    return {};
}

// Counts conflicted paths, one per iterator step rather than one per stage; an iterator that
// cannot be made gives 0.
size_t conflicted_count(git_index* index) {
    git_index_conflict_iterator* raw_it = nullptr;
    if (git_index_conflict_iterator_new(&raw_it, index) < 0) {
        git_error_clear();
        return 0;
    }
    GitPtr<git_index_conflict_iterator> it(raw_it);
    size_t count = 0;
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    while (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) == 0)
        ++count;
    // The loop ends on the iterator's end-of-items result, whose error is cleared here.
    git_error_clear();
    return count;
}

} // namespace

Result<std::string> create_commit(const fs::path& repo_path, std::string_view message) {
    // A message of only whitespace is refused as empty.
    if (base::trim(message).empty())
        return base::fail("empty commit message");
    Repo repo = TRY(discover_repository(repo_path));
    auto held = TRY(IndexTransaction::begin(repo.get()));
    // The configured identity is always the committer; it is also the author unless a cherry-pick
    // is in progress.
    auto signature = TRY(default_signature(repo.get(), "no committer identity \u2014 set user.name and user.email"));
    // A cherry-pick keeps the picked commit's author, name, address and date, as `git commit` keeps it.
    GitPtr<git_commit> picked = cherry_pick_head(repo.get());
    GitPtr<git_signature> picked_author;
    if (picked) {
        git_signature* raw = nullptr;
        if (git_signature_dup(&raw, git_commit_author(picked.get())) < 0)
            return std::unexpected(git_error("read CHERRY_PICK_HEAD"));
        picked_author.reset(raw);
    }
    // `author` borrows from `picked_author` or `signature`, both of which live until the commit is
    // created.
    const git_signature* author = picked_author ? picked_author.get() : signature.get();

    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw_index);
    // The message names the first conflicted path so the user knows where to start.
    if (auto conflict = first_conflict(index.get()))
        return base::fail("resolve the conflict in " + *conflict + " before committing");
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) < 0)
        return std::unexpected(git_error("write index tree"));
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo.get(), &tree_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> tree(raw_tree);

    // HEAD first, then every commit a merge in progress brings in.
    GitPtr<git_commit> head;
    git_object* raw_parent = nullptr;
    // HEAD^{commit} fails on an unborn branch, and the commit then becomes a root commit with no
    // parents.
    if (git_revparse_single(&raw_parent, repo.get(), "HEAD^{commit}") == 0)
        head.reset(reinterpret_cast<git_commit*>(raw_parent));
    else
        git_error_clear();
    // HEAD plus one MERGE_HEAD entry gives two parents; during a cherry-pick MERGE_HEAD is absent
    // and HEAD is the only parent.
    auto merged = TRY(merge_heads(repo.get()));
    std::vector<const git_commit*> parents;
    if (head)
        parents.push_back(head.get());
    for (const auto& commit : merged)
        parents.push_back(commit.get());

    std::string text(message);
    git_oid id;
    // Updating "HEAD" moves the branch HEAD points at, or HEAD itself when detached; libgit2
    // requires the first parent to be that reference's current commit, which parents[0] is.
    if (git_commit_create(&id, repo.get(), "HEAD", author, signature.get(), nullptr, text.c_str(), tree.get(),
                          parents.size(), parents.data()) < 0)
        return std::unexpected(git_error("create commit"));
    // The in-progress state is cleared only after the commit exists, so a failed commit leaves a
    // merge or pick to be finished.
    end_commit_state(repo.get());
    // The new commit's id is returned in short form.
    return short_id(oid_hex(id));
}

Result<void> create_branch(const fs::path& repo_path, std::string_view name_view) {
    if (base::trim(name_view).empty())
        return base::fail("empty branch name");
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    // An unborn HEAD has nothing to branch from and is refused.
    if (git_repository_head(&raw_head, repo.get()) < 0)
        return std::unexpected(git_error("no HEAD to branch from"));
    GitPtr<git_reference> head(raw_head);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) < 0)
        return std::unexpected(git_error());
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_branch = nullptr;
    // The last argument 0 means an existing branch of the same name is an error rather than
    // overwritten.
    if (git_branch_create(&raw_branch, repo.get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return std::unexpected(git_error("create branch " + name));
    GitPtr<git_reference> branch(raw_branch);
    // The new branch by its full name: a tag or remote branch of the same short name must not win.
    if (auto done = checkout(repo.get(), held, git_reference_name(branch.get()), name); !done)
        return std::unexpected(
            std::move(done).error().context("branch " + name + " was created, but not checked out"));
    return {};
}

Result<CheckedOut> checkout_revision(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    // A local branch is preferred over a tag or remote branch of the same name; the result tells
    // whether HEAD ended on a branch or detached.
    return checkout(repo.get(), held, checkout_spec(repo.get(), name), name);
}

Result<void> checkout_detached(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    // Even a local branch leaves HEAD detached here, and the kind of checkout is not returned.
    TRY(checkout(repo.get(), held, checkout_spec(repo.get(), name), name, Head::Detach));
    return {};
}

Result<std::vector<LostCommit>> commits_left_behind(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    // Only a detached HEAD can leave commits behind; on a branch, or when the check fails, the
    // list is empty.
    if (git_repository_head_detached(repo.get()) != 1) {
        git_error_clear();
        return std::vector<LostCommit>{};
    }
    git_object* raw_target = nullptr;
    // The target is what a checkout of `name` would resolve to, peeled to its commit.
    if (git_revparse_single(&raw_target, repo.get(), (checkout_spec(repo.get(), name) + "^{commit}").c_str()) < 0)
        return std::unexpected(git_error("no such branch " + name));
    GitPtr<git_object> target(raw_target);

    git_revwalk* raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, repo.get()) < 0)
        return std::unexpected(git_error("walk the detached HEAD"));
    GitPtr<git_revwalk> walk(raw_walk);
    // Topological order combined with time order lists the newest commits first.
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    // Walking starts at HEAD and stops at the target's history, so only commits the target does
    // not reach remain.
    if (git_revwalk_push_head(walk.get()) < 0 || git_revwalk_hide(walk.get(), git_object_id(target.get())) < 0)
        return std::unexpected(git_error("walk the detached HEAD"));
    // Every reference but HEAD holds its commits; a reference to something other than a commit holds none.
    git_reference_iterator* raw_it = nullptr;
    if (git_reference_iterator_new(&raw_it, repo.get()) < 0)
        return std::unexpected(git_error("read references"));
    GitPtr<git_reference_iterator> it(raw_it);
    git_reference* raw_ref = nullptr;
    while (git_reference_next(&raw_ref, it.get()) == 0) {
        GitPtr<git_reference> ref(raw_ref);
        git_object* raw_peeled = nullptr;
        // A reference that does not peel to a commit, such as a tag of a tree, hides nothing and
        // is skipped.
        if (git_reference_peel(&raw_peeled, ref.get(), GIT_OBJECT_COMMIT) < 0) {
            git_error_clear();
            continue;
        }
        GitPtr<git_object> peeled(raw_peeled);
        // A hide that fails is ignored, which can at most list a commit that is still reachable.
        if (git_revwalk_hide(walk.get(), git_object_id(peeled.get())) < 0)
            git_error_clear();
    }
    git_error_clear();

    std::vector<LostCommit> lost;
    git_oid id;
    while (git_revwalk_next(&id, walk.get()) == 0) {
        // A commit whose lookup fails is still listed, with an empty summary.
        LostCommit row{short_id(oid_hex(id)), {}};
        git_commit* raw_commit = nullptr;
        if (git_commit_lookup(&raw_commit, repo.get(), &id) == 0) {
            GitPtr<git_commit> commit(raw_commit);
            if (const char* summary = git_commit_summary(commit.get()))
                row.summary = base::lossy_utf8(summary);
        }
        git_error_clear();
        lost.push_back(std::move(row));
    }
    git_error_clear();
    return lost;
}

Result<std::optional<TrackingBranch>> tracking_branch(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw = nullptr;
    // A local branch of that name is checked out as itself, so there is nothing to track.
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) == 0) {
        git_reference_free(raw);
        return std::nullopt;
    }
    git_error_clear();
    // Only a remote-tracking branch such as "origin/dev" continues.
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_REMOTE) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_reference> remote_ref(raw);
    // "origin/HEAD" stands for the branch it points at.
    if (git_reference_type(remote_ref.get()) == GIT_REFERENCE_SYMBOLIC) {
        git_reference* raw_resolved = nullptr;
        // `raw_resolved` stays null when resolving fails, and freeing null is a no-op in libgit2;
        // a symbolic reference counts only when it ends at a remote-tracking branch.
        if (git_reference_resolve(&raw_resolved, remote_ref.get()) < 0 || !git_reference_is_remote(raw_resolved)) {
            git_reference_free(raw_resolved);
            git_error_clear();
            return std::nullopt;
        }
        remote_ref.reset(raw_resolved);
    }
    std::string full = git_reference_name(remote_ref.get());
    git_buf remote_name = GIT_BUF_INIT;
    // The remote is found from the configured remotes' fetch refspecs; a branch that matches none,
    // or more than one, gives nothing.
    if (git_branch_remote_name(&remote_name, repo.get(), full.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string remote(remote_name.ptr, remote_name.size);
    git_buf_dispose(&remote_name);
    // `full` starts with "refs/remotes/" here, since lookup and resolution both gave a
    // remote-tracking branch: "refs/remotes/origin/dev" becomes "origin/dev".
    std::string short_name = full.substr(std::string_view("refs/remotes/").size());
    if (!short_name.starts_with(remote + "/") || !base::is_valid_utf8(short_name))
        return std::nullopt;

    TrackingBranch out;
    out.remote_branch = short_name;
    // With remote "origin", "origin/dev" gives the local name "dev".
    out.local = short_name.substr(remote.size() + 1);
    // No local branch of that name yet: checkout_tracking will create it.
    if (git_branch_lookup(&raw, repo.get(), out.local.c_str(), GIT_BRANCH_LOCAL) < 0) {
        git_error_clear();
        out.state = TrackingBranch::State::Absent;
        return out;
    }
    GitPtr<git_reference> local(raw);
    git_buf upstream = GIT_BUF_INIT;
    std::string upstream_full;
    // A branch with no upstream leaves `upstream_full` empty, which never equals `full` and so
    // counts as tracking something else.
    if (git_branch_upstream_name(&upstream, repo.get(), git_reference_name(local.get())) == 0)
        upstream_full.assign(upstream.ptr, upstream.size);
    git_buf_dispose(&upstream);
    git_error_clear();
    if (upstream_full == full) {
        out.state = TrackingBranch::State::Tracks;
        return out;
    }
    out.state = TrackingBranch::State::TracksOther;
    // "refs/remotes/upstream/dev" becomes "upstream/dev" and "refs/heads/main" becomes "main";
    // only the first matching prefix is removed.
    for (std::string_view prefix : {"refs/remotes/", "refs/heads/"})
        if (upstream_full.starts_with(prefix)) {
            upstream_full.erase(0, prefix.size());
            break;
        }
    out.local_upstream = base::lossy_utf8(upstream_full);
    return out;
}

Result<void> checkout_tracking(const fs::path& repo_path, const TrackingBranch& branch) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string local_full = "refs/heads/" + branch.local;
    switch (branch.state) {
    // A local branch that already tracks the remote branch is simply checked out.
    case TrackingBranch::State::Tracks: TRY(checkout(repo.get(), held, local_full, branch.local)); return {};
    case TrackingBranch::State::TracksOther:
        // A local branch of that name that tracks something else is refused rather than repointed.
        return base::fail("branch " + branch.local + " does not track " + branch.remote_branch);
    case TrackingBranch::State::Absent: break;
    }
    git_object* raw_commit = nullptr;
    std::string remote_full = "refs/remotes/" + branch.remote_branch;
    // The new local branch starts at the remote-tracking branch's commit.
    if (git_revparse_single(&raw_commit, repo.get(), (remote_full + "^{commit}").c_str()) < 0)
        return std::unexpected(git_error("no such branch " + branch.remote_branch));
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_local = nullptr;
    // With force 0 a branch created meanwhile under the same name is an error, not overwritten.
    if (git_branch_create(&raw_local, repo.get(), branch.local.c_str(), reinterpret_cast<git_commit*>(commit.get()),
                          0) < 0)
        return std::unexpected(git_error("create branch " + branch.local));
    GitPtr<git_reference> local(raw_local);
    // Deleting the new branch also drops its upstream configuration, so a failed step leaves the
    // repository as before.
    auto undo = [&] {
        git_branch_delete(local.get());
        git_error_clear();
    };
    // The upstream is set before the checkout so that one `undo` covers both if the checkout
    // fails.
    if (git_branch_set_upstream(local.get(), branch.remote_branch.c_str()) < 0) {
        auto error = git_error("track " + branch.remote_branch);
        undo();
        return std::unexpected(std::move(error));
    }
    if (auto done = checkout(repo.get(), held, local_full, branch.local); !done) {
        // As `git switch`: a checkout that fails leaves no new branch behind (its configuration goes too).
        undo();
        return std::unexpected(std::move(done).error());
    }
    return {};
}

Result<void> create_branch_at_head(const fs::path& repo_path, std::string_view name_view) {
    if (base::trim(name_view).empty())
        return base::fail("empty branch name");
    Repo repo = TRY(discover_repository(repo_path));
    // Only a reference changes; under the index's lock all the same, as the other branch operations.
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_object* raw_commit = nullptr;
    // An unborn HEAD has no commit to branch from.
    if (git_revparse_single(&raw_commit, repo.get(), "HEAD^{commit}") < 0)
        return std::unexpected(git_error("no HEAD to branch from"));
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_branch = nullptr;
    if (git_branch_create(&raw_branch, repo.get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return std::unexpected(git_error("create branch " + name));
    // Only the branch's creation matters; the reference is not used afterwards, and HEAD stays
    // where it was.
    git_reference_free(raw_branch);
    return {};
}

Result<bool> branch_is_contained(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error("no such local branch " + name));
    GitPtr<git_reference> branch(raw);
    const git_oid* tip = git_reference_target(branch.get());
    // A branch with no direct target has no commit to lose, so it counts as contained.
    if (!tip)
        return true;
    auto reaches = [&](const git_oid* from) {
        if (!from)
            return false;
        // git_graph_descendant_of is false for a commit and itself, so equality is checked first.
        if (git_oid_equal(from, tip))
            return true;
        // An error from the graph walk is cleared and counts as not reaching the tip.
        int rc = git_graph_descendant_of(repo.get(), from, tip);
        git_error_clear();
        return rc == 1;
    };
    git_object* raw_head = nullptr;
    // The tip is contained when HEAD's commit is it or descends from it; an unborn HEAD skips this
    // check.
    if (git_revparse_single(&raw_head, repo.get(), "HEAD^{commit}") == 0) {
        GitPtr<git_object> head(raw_head);
        if (reaches(git_object_id(head.get())))
            return true;
    }
    git_error_clear();
    git_reference* raw_up = nullptr;
    // Otherwise the branch's upstream must reach the tip; a branch with no upstream is not
    // contained.
    if (git_branch_upstream(&raw_up, branch.get()) == 0) {
        GitPtr<git_reference> upstream(raw_up);
        if (reaches(git_reference_target(upstream.get())))
            return true;
    }
    git_error_clear();
    return false;
}

Result<std::optional<std::string>> checked_out_elsewhere(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error("no such local branch " + name));
    GitPtr<git_reference> branch(raw);
    // Only other work trees are searched, so a branch checked out only here gives nothing.
    auto where = work_tree_holding(repo.get(), git_reference_name(branch.get()));
    if (!where)
        return std::nullopt;
    return base::lossy_utf8(*where);
}

Result<std::string> delete_branch(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    // git deletes a branch without the index's lock; here every operation that changes the repository
    // waits for another git to finish, so that none runs beside it.
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) == 0) {
        GitPtr<git_reference> head(raw_head);
        // The shorthand of "refs/heads/main" is "main", so the checked-out branch is matched by
        // its short name.
        const char* current = git_reference_shorthand(head.get());
        if (current && base::is_valid_utf8(current) && name == current)
            return base::fail("cannot delete the checked-out branch " + name);
    } else {
        git_error_clear();
    }
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error("no such local branch " + name));
    GitPtr<git_reference> branch(raw);
    // A branch that another work tree has checked out is refused as well, naming that work tree.
    if (auto where = work_tree_holding(repo.get(), git_reference_name(branch.get())))
        return base::fail("branch " + name + " is checked out in the work tree at " + base::lossy_utf8(*where));
    const git_oid* tip = git_reference_target(branch.get());
    // The deleted tip's short id is returned so the caller can show where the branch was; it is
    // empty when the branch had no direct target.
    std::string was = tip ? short_id(oid_hex(*tip)) : std::string();
    if (git_branch_delete(branch.get()) < 0)
        return std::unexpected(git_error("delete branch " + name));
    return was;
}

namespace {

// The stash's tip (refs/stash), or nothing when there is no stash.
std::optional<git_oid> stash_tip(git_repository* repo) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, "refs/stash") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return id;
}

// The commit of stash entry `n` (stash@{n}).
Result<GitPtr<git_commit>> stash_entry(git_repository* repo, size_t n) {
    git_reflog* raw_log = nullptr;
    // The stash's reflog holds one entry per stash, entry 0 being the newest, stash@{0}.
    if (git_reflog_read(&raw_log, repo, "refs/stash") < 0)
        return std::unexpected(git_error());
    std::unique_ptr<git_reflog, decltype(&git_reflog_free)> log(raw_log, git_reflog_free);
    // With three entries only 0, 1 and 2 exist, so n = 3 is refused.
    if (n >= git_reflog_entrycount(log.get()))
        return base::fail("no stash entry stash@{" + std::to_string(n) + "}");
    const git_reflog_entry* entry = git_reflog_entry_byindex(log.get(), n);
    git_commit* raw = nullptr;
    // The entry's new id is the stash commit that stash@{n} names.
    if (git_commit_lookup(&raw, repo, git_reflog_entry_id_new(entry)) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_commit>(raw);
}

// The tree of the commit `commit_id`, failing if that id is not a commit.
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

// `tree` read into an index of its own, every file at stage 0.
Result<GitPtr<git_index>> index_of_tree(git_tree* tree) {
    git_index* raw = nullptr;
    // The index is in memory only, not tied to any repository's index file.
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
    std::vector<git_index_entry> entries;
    for (size_t i = 0, count = git_index_entrycount(from); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(from, i);
        git_index_entry taken = *entry;
        // Only stage-0 entries can reuse earlier data; conflict stages are taken as they stand.
        if (GIT_INDEX_ENTRY_STAGE(entry) == 0)
            if (const git_index_entry* known = git_index_get_bypath(index, entry->path, 0);
                known && known->mode == entry->mode && git_oid_equal(&known->id, &entry->id)) {
                taken = *known;
                taken.path = entry->path; // the path of `from`, which outlives the clear below
            }
        entries.push_back(taken);
    }
    // Entries were copied into a vector first because `known` points into `index`, whose entries
    // the clear frees.
    if (git_index_clear(index) < 0)
        return false;
    for (const git_index_entry& entry : entries)
        if (git_index_add(index, &entry) < 0)
            return false;
    return true;
}

// What a checkout found in the way: tracked files with local changes, and untracked files.
struct InTheWay {
    std::vector<std::string> changed, untracked;
    // With changed {a} and untracked {b} the text reads "your local changes to a would be
    // overwritten; commit or stash them first; untracked files in the way: b; move or remove them
    // first".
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

// Conflict notification for the stash checkout; a non-null baseline marks a tracked file with
// local changes, otherwise the path is an untracked file in the way.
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
    // A message that is empty or only whitespace becomes "WIP".
    std::string text = base::trim(message).empty() ? "WIP" : std::string(message);
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    // The tip before saving lets a failure tell whether libgit2 still recorded a new stash.
    std::optional<git_oid> before = stash_tip(repo.get());
    git_oid id;
    if (git_stash_save(&id, repo.get(), signature.get(), text.c_str(), GIT_STASH_DEFAULT) < 0) {
        Error cause = git_error("git stash push");
        // libgit2 records the stash before it resets the work tree; say so when only the reset failed.
        std::optional<git_oid> after = stash_tip(repo.get());
        // A tip that appeared, or changed, after a failed save means the stash exists and only the
        // reset failed.
        if (after && (!before || !git_oid_equal(&*before, &*after)))
            return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                            short_id(oid_hex(*after)) +
                                                            "), but the work tree was not reset"));
        return std::unexpected(std::move(cause));
    }
    // Both steps run even when the first fails, so the held index is still written; the error from
    // finish_stash_reset is reported first.
    auto finished = finish_stash_reset(repo.get(), id);
    auto committed = held.commit();
    if (!finished || !committed) {
        Error cause = !finished ? std::move(finished).error() : std::move(committed).error();
        return std::unexpected(std::move(cause).context("git stash push: saved as stash@{0} (" +
                                                        short_id(oid_hex(id)) +
                                                        "), but the work tree was not fully reset"));
    }
    // The new stash commit's id is returned in short form.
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
    std::string what = "git stash apply stash@{" + std::to_string(n) + "}";
    // Every failure below is reported with `what` as its context, naming the stash entry.
    auto fail = [&](Error cause) { return std::unexpected(std::move(cause).context(what)); };
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));

    auto stash = stash_entry(repo.get(), n);
    if (!stash)
        return fail(std::move(stash).error());
    // A stash commit's first parent is the commit it was based on, the second its index, and an
    // optional third holds the untracked files.
    git_commit* w_commit = stash->get();
    // Fewer than two parents means the reflog entry is not a stash commit.
    if (git_commit_parentcount(w_commit) < 2)
        return fail(Error::msg("stash@{" + std::to_string(n) + "} is not a stash entry"));
    auto w_tree = tree_of(repo.get(), *git_commit_id(w_commit));
    if (!w_tree)
        return fail(std::move(w_tree).error());
    auto b_tree = tree_of(repo.get(), *git_commit_parent_id(w_commit, 0));
    if (!b_tree)
        return fail(std::move(b_tree).error());
    GitPtr<git_tree> u_tree;
    // A third parent exists only when untracked files were saved.
    if (git_commit_parentcount(w_commit) > 2) {
        auto u = tree_of(repo.get(), *git_commit_parent_id(w_commit, 2));
        if (!u)
            return fail(std::move(u).error());
        u_tree = std::move(*u);
    }

    auto index = TRY(open_index(repo.get()));
    // An index with conflicts cannot be written as a tree, so the apply is refused first.
    if (git_index_has_conflicts(index.get()))
        return fail(Error::msg("cannot apply a stash in the middle of a merge"));
    git_oid c_id;
    // The current index written as a tree is "ours" in the merge below.
    if (git_index_write_tree(&c_id, index.get()) < 0)
        return fail(git_error());
    git_tree* raw_c = nullptr;
    if (git_tree_lookup(&raw_c, repo.get(), &c_id) < 0)
        return fail(git_error());
    GitPtr<git_tree> c_tree(raw_c);

    git_merge_options merge = GIT_MERGE_OPTIONS_INIT;
    merge.flags = GIT_MERGE_FIND_RENAMES;
    git_index* raw_merged = nullptr;
    // Base is the stash's parent, ours the index's tree, theirs the stash's work tree.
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
            // An untracked file whose path the merge result holds at stage 0 or as "ours" is
            // tracked now, and restoring it would overwrite that file.
            if (git_index_get_bypath(merged.get(), entry->path, 0) ||
                git_index_get_bypath(merged.get(), entry->path, 2))
                return fail(Error::msg("could not restore untracked files from stash: " +
                                       std::string(entry->path) + " is tracked"));
            untracked_paths.emplace_back(entry->path);
            // Added to the merged index so the checkout writes it, and the safe checkout reports a
            // file already in the way.
            if (git_index_add(merged.get(), entry) < 0)
                return fail(git_error());
        }
    }

    // When the index's tree equals the stash's base the conflict markers use the label "Version
    // stash was based on", otherwise "Updated upstream".
    bool same_base = git_oid_equal(git_tree_id(b_tree->get()), &c_id);
    InTheWay in_the_way;
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    // The checkout writes only the work tree; the index is rebuilt below, and the baseline makes
    // local changes against the current index count as in the way.
    checkout.checkout_strategy =
        GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_UPDATE_INDEX | GIT_CHECKOUT_DONT_WRITE_INDEX;
    checkout.baseline_index = index.get();
    checkout.ancestor_label = "Stash base";
    checkout.our_label = same_base ? "Version stash was based on" : "Updated upstream";
    checkout.their_label = "Stashed changes";
    checkout.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    checkout.notify_cb = note_conflict;
    checkout.notify_payload = &in_the_way;
    if (git_checkout_index(repo.get(), merged.get(), &checkout) < 0) {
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
    // The set holds views into `untracked_paths`, which outlives every use of it.
    std::set<std::string_view> untracked(untracked_paths.begin(), untracked_paths.end());
    size_t conflicts = 0;
    // With conflicts the untracked files are dropped from the result so they stay untracked, and
    // the index then takes the whole result, conflicts and all.
    if (git_index_has_conflicts(merged.get())) {
        for (const auto& path : untracked_paths)
            git_index_remove(merged.get(), path.c_str(), 0);
        if (!take_entries(index.get(), merged.get()))
            return partly(git_error());
        // The count of conflicted paths goes back to the caller.
        conflicts = conflicted_count(index.get());
    } else {
        // Without conflicts the index keeps its own version of every path it already has; only
        // paths new to it, such as a file the stash added, are staged.
        for (size_t i = 0, count = git_index_entrycount(merged.get()); i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(merged.get(), i);
            // Example: a stash that changed a.txt and added n.txt leaves a.txt changed only in the
            // work tree and n.txt added to the index.
            if (untracked.contains(entry->path) || git_index_get_bypath(index.get(), entry->path, 0))
                continue;
            git_index_entry added = *entry;
            if (git_index_add(index.get(), &added) < 0)
                return partly(git_error());
        }
    }
    // The rebuilt index is written through the held transaction.
    if (auto written = held.commit(index.get()); !written)
        return partly(std::move(written).error());
    return StashApplied{conflicts};
}

} // namespace gc

namespace gc {

Result<std::vector<ChangeEntry>> commit_files(const std::filesystem::path& path, std::string_view id, size_t limit) {
    auto repo = TRY(open_repository(path));
    git_oid oid;
    // A short id is accepted: git_oid_fromstrn reads the given hex digits, and the lookup below
    // uses their count as the prefix length.
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup_prefix(&raw_commit, repo.get(), &oid, id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_commit> commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_tree> tree(raw_tree);
    GitPtr<git_tree> parent_tree;
    // A root commit has no parent, so its tree is compared against nothing and each of its files
    // shows as added.
    if (git_commit_parentcount(commit.get()) > 0) {
        git_commit* raw_parent = nullptr;
        git_tree* raw_parent_tree = nullptr;
        if (git_commit_parent(&raw_parent, commit.get(), 0) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        GitPtr<git_commit> parent(raw_parent);
        if (git_commit_tree(&raw_parent_tree, parent.get()) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        parent_tree.reset(raw_parent_tree);
    }
    git_diff* raw_diff = nullptr;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    if (git_diff_tree_to_tree(&raw_diff, repo.get(), parent_tree.get(), tree.get(), &opts) < 0)
        return std::unexpected(git_error("diff commit " + std::string(id)));
    GitPtr<git_diff> diff(raw_diff);
    git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
    // Rename detection is applied after the diff; if it fails the list is still returned, without
    // renames.
    find.flags = GIT_DIFF_FIND_RENAMES;
    if (git_diff_find_similar(diff.get(), &find) < 0)
        git_error_clear();

    std::vector<ChangeEntry> out;
    // `limit` caps the list: 500 changes with a limit of 100 give the first 100.
    size_t count = std::min(git_diff_num_deltas(diff.get()), limit);
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        ChangeEntry entry;
        // The new path is used when present, otherwise the old one.
        entry.path = base::lossy_utf8(view(delta->new_file.path ? delta->new_file.path : delta->old_file.path));
        switch (delta->status) {
        case GIT_DELTA_ADDED: entry.kind = ChangeKind::Added; break;
        case GIT_DELTA_DELETED: entry.kind = ChangeKind::Deleted; break;
        case GIT_DELTA_RENAMED: entry.kind = ChangeKind::Renamed; break;
        // Every other status, such as a copy or type change, is shown as modified.
        default: entry.kind = ChangeKind::Modified; break;
        }
        // The changes of a commit are shown as staged ones.
        entry.area = ChangeArea::Staged;
        git_patch* raw_patch = nullptr;
        if (git_patch_from_diff(&raw_patch, diff.get(), i) == 0 && raw_patch) {
            GitPtr<git_patch> patch(raw_patch);
            size_t context = 0, added = 0, removed = 0;
            // Counts stay at their defaults when the patch or its line counts cannot be read; the
            // context count is not used.
            if (git_patch_line_stats(&context, &added, &removed, patch.get()) == 0) {
                entry.additions = static_cast<uint32_t>(added);
                entry.deletions = static_cast<uint32_t>(removed);
            }
        }
        // Errors from a patch that could not be made are cleared, so the entry is kept without
        // counts.
        git_error_clear();
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace gc
