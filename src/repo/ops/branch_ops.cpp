/*
 * Creates, checks out, tracks, inspects and deletes branches through libgit2, each public entry
 * point opening the repository found from a path. The entry points that change the repository
 * first take the index lock with IndexTransaction, and those that move files also hold an
 * UntrackedCacheGuard. move_to is the shared path for every checkout: it resolves the spec,
 * refuses a branch held by another work tree, updates the files (sparse or safe), commits the held
 * index and only then moves HEAD. checkout records the old HEAD before move_to and runs the
 * post-checkout hook after it. work_tree_holding, which searches the main work tree and the linked
 * ones, serves move_to, checked_out_elsewhere and delete_branch.
 */
#include "repo/ops/commit_ops.h"
#include "repo/ops/hooks_p.h"

#include <algorithm>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/sparse_checkout.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using detail::IndexTransaction;
namespace {

using Repo = GitPtr<git_repository>;

// The folder of another work tree (the main one or a linked one) whose HEAD is the branch `full`.
std::optional<std::string> work_tree_holding(git_repository* repo, const std::string& full) {
    // True only when HEAD of `r` is symbolic and names `full`; a detached HEAD has no symbolic
    // target and a failed lookup clears the error, so both give false.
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
    // Drops trailing slashes but keeps a lone "/", so "/src/wt/" and "/src/wt" compare equal:
    // "/src/wt/" becomes "/src/wt", while "/" stays "/".
    auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    };
    // The folder of this handle's own work tree, skipped in the loop below; a bare repository
    // gives an empty string, which matches no listed work tree.
    const char* own_dir = git_repository_workdir(repo);
    std::string own = own_dir ? trimmed(own_dir) : std::string();
    // From a linked work tree the main one is checked on its own, by opening the common directory;
    // a bare main repository has no work folder, so its git directory names it instead.
    if (git_repository_is_worktree(repo)) {
        git_repository* raw_main = nullptr;
        if (git_repository_open(&raw_main, git_repository_commondir(repo)) == 0) {
            GitPtr<git_repository> main(raw_main);
            const char* dir = git_repository_workdir(main.get());
            std::string where = dir ? trimmed(dir) : trimmed(git_repository_path(main.get()));
            if (head_is_branch(main.get()))
                return where;
        }
        // A main repository that cannot be opened is not an error here; the search goes on among
        // the linked work trees.
        git_error_clear();
    }
    // Every path after a successful list reaches git_strarray_dispose below, so the names are
    // freed once.
    git_strarray names{};
    if (git_worktree_list(&names, repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Stops at the first work tree whose HEAD is the branch; a linked tree that cannot be looked
    // up or opened is skipped rather than failing the search.
    for (size_t i = 0; i < names.count && !found; ++i) {
        git_worktree* raw_wt = nullptr;
        if (git_worktree_lookup(&raw_wt, repo, names.strings[i]) < 0) {
            git_error_clear();
            continue;
        }
        std::unique_ptr<git_worktree, decltype(&git_worktree_free)> wt(raw_wt, git_worktree_free);
        std::string where = trimmed(git_worktree_path(wt.get()));
        // This handle's own work tree is left out; whether its HEAD is the branch is for the
        // caller to decide.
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
    git_strarray_dispose(&names);
    return found;
}

// The files a safe checkout would have overwritten: tracked ones with local changes, and untracked ones.
struct Overwritten {
    // Paths tracked in the baseline that checkout reported as conflicting.
    std::vector<std::string> changed;
    // Paths with no baseline entry, which checkout reported as conflicting.
    std::vector<std::string> untracked;
};

// Checkout notify callback: a baseline entry means the file is tracked, so it goes to `changed`,
// else to `untracked`. A path reported twice is listed once. Returning 0 lets the checkout go on,
// so every conflicting path is collected before it fails.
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
    // With seven paths the text is the first five, then " and 2 more"; with three it is "a, b, c"
    // and no suffix; an empty list gives "".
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
Result<CheckedOut> move_to(git_repository* repo, IndexTransaction& held, const std::string& spec,
                           const std::string& name, Head how) {
    git_object* raw_object = nullptr;
    git_reference* raw_ref = nullptr;
    // A spec naming a reference fills raw_ref, while a bare commit id leaves it null; a null ref
    // takes the detached branch of HEAD's update below.
    if (git_revparse_ext(&raw_object, &raw_ref, repo, spec.c_str()) < 0)
        return std::unexpected(git_error("no such branch " + name));
    GitPtr<git_object> object(raw_object);
    GitPtr<git_reference> ref(raw_ref);
    // Dropping the reference makes even a local branch end in set_head_detached at its commit.
    if (how == Head::Detach)
        ref.reset();

    // A branch that another work tree has checked out cannot become HEAD here; find that out before the
    // work tree is changed, or the files would move to the branch while HEAD stayed where it was.
    if (ref && git_reference_is_branch(ref.get())) {
        git_reference* raw_head = nullptr;
        bool current = false;
        // An unborn HEAD makes this lookup fail, so `current` stays false and its error is cleared
        // below.
        if (git_repository_head(&raw_head, repo) == 0) {
            GitPtr<git_reference> head(raw_head);
            current = std::string_view(git_reference_name(head.get())) == git_reference_name(ref.get());
        }
        git_error_clear();
        // `current` keeps the branch already at HEAD here from being refused as checked out, so
        // checking out the current branch again goes through.
        if (!current && git_branch_is_checked_out(ref.get()) == 1) {
            // The folder is named when work_tree_holding finds one; otherwise the message falls
            // back to "another work tree".
            if (auto where = work_tree_holding(repo, git_reference_name(ref.get())))
                return base::fail("branch " + name + " is checked out in the work tree at " +
                                  base::lossy_utf8(*where));
            return base::fail("branch " + name + " is checked out in another work tree");
        }
    }

    // Three outcomes: an error, no sparse patterns (a plain safe checkout), or patterns that
    // checkout_sparse applies.
    auto sparse = SparsePatterns::load(repo);
    if (!sparse)
        return std::unexpected(std::move(sparse).error().context("checkout tree for " + name));
    if (*sparse) {
        if (auto done = checkout_sparse(repo, object.get(), **sparse); !done)
            return std::unexpected(std::move(done).error().context("checkout tree for " + name));
    } else {
        // GIT_CHECKOUT_SAFE leaves modified and untracked files alone and fails instead; the
        // conflict notifications fill `overwritten`, so the message can name them.
        git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
        opts.checkout_strategy = GIT_CHECKOUT_SAFE;
        Overwritten overwritten;
        opts.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
        opts.notify_cb = note_overwritten;
        opts.notify_payload = &overwritten;
        if (git_checkout_tree(repo, object.get(), &opts) < 0) {
            // A failure with no collected path has another cause, and the libgit2 error is passed
            // on as it is.
            if (overwritten.changed.empty() && overwritten.untracked.empty())
                return std::unexpected(git_error("checkout tree for " + name));
            // The libgit2 error is cleared because the message built here replaces it.
            git_error_clear();
            // As git refuses: the files by name, so the user knows what to commit, stash or move.
            std::string what;
            // With changed {a} and untracked {b, c}, `what` becomes "local changes to a and
            // untracked b, c"; with untracked {b} alone it is "untracked b".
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

    // A reference that is not a local branch, such as a tag or a remote-tracking branch, leaves
    // HEAD detached at its commit, and the return value says Detached.
    if (ref) {
        const char* full = git_reference_name(ref.get());
        // This check comes after the files and the index are already the new commit's, so a
        // failure here leaves HEAD behind them.
        if (!full || !base::is_valid_utf8(full))
            return base::fail("branch ref name is not valid UTF-8");
        if (git_repository_set_head(repo, full) < 0)
            return std::unexpected(
                git_error("checkout " + name + ": the files were checked out, but HEAD was not moved"));
        return git_reference_is_branch(ref.get()) ? CheckedOut::Branch : CheckedOut::Detached;
    }
    if (git_repository_set_head_detached(repo, git_object_id(object.get())) < 0)
        return std::unexpected(
            git_error("checkout " + name + ": the files were checked out, but HEAD was not moved"));
    return CheckedOut::Detached;
}

// The commit HEAD is at, as a hook is told it: forty zeros before the first commit.
std::string head_hex(git_repository* repo) {
    git_oid id;
    // Resolves HEAD through its branch to a commit id; an unborn branch makes this fail.
    if (git_reference_name_to_id(&id, repo, "HEAD") < 0) {
        git_error_clear();
        return std::string(GIT_OID_HEXSZ, '0');
    }
    return oid_hex(id);
}

// Checks out as move_to does, then runs post-checkout with the old and new HEAD and 1 (a branch
// checkout), as git does. The hook cannot undo the checkout; its failure is still reported, as git exits
// with the hook's status: "checked out NAME: post-checkout hook failed (exit N)" over its output.
Result<void> post_checkout(git_repository* repo, const std::string& before, const std::string& name) {
    // The new HEAD is read here, after move_to has moved it, so the hook gets the old and new
    // commits in that order.
    HookCall call{"post-checkout", {before, head_hex(repo), "1"}, {}, {}};
    if (auto ran = detail::run_hook(repo, call, HookControl{}); !ran)
        return std::unexpected(std::move(ran).error().context("checked out " + name));
    return {};
}

Result<CheckedOut> checkout(git_repository* repo, IndexTransaction& held, const std::string& spec,
                            const std::string& name, Head how = Head::Follow) {
    // Read before move_to changes HEAD; post_checkout cannot recover it afterwards.
    std::string before = head_hex(repo);
    // TRY returns on a failed checkout, so the hook runs only after HEAD has moved.
    CheckedOut done = TRY(move_to(repo, held, spec, name, how));
    TRY(post_checkout(repo, before, name));
    return done;
}

// What `git checkout NAME` checks out: the local branch NAME when there is one (before a tag or a
// remote-tracking branch of the same short name), else whatever NAME resolves to.
std::string checkout_spec(git_repository* repo, const std::string& name) {
    // For "main" with a local branch the spec is "refs/heads/main", so a tag "main" cannot win;
    // for "v1.0" with no local branch, "v1.0" goes to revparse unchanged.
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) == 0) {
        GitPtr<git_reference> branch(raw);
        return git_reference_name(branch.get());
    }
    git_error_clear();
    return name;
}
// The local branch `name`; fails with "no such local branch NAME".
Result<GitPtr<git_reference>> local_branch(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error("no such local branch " + name));
    return GitPtr<git_reference>(raw);
}

} // namespace

// Creates the branch at HEAD's commit and checks it out. If the checkout fails, the new branch is
// kept and the error says so.
Result<void> create_branch(const fs::path& repo_path, std::string_view name_view) {
    if (base::trim(name_view).empty())
        return base::fail("empty branch name");
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    // An unborn HEAD has no commit, so no branch can be made.
    if (git_repository_head(&raw_head, repo.get()) < 0)
        return std::unexpected(git_error("no HEAD to branch from"));
    GitPtr<git_reference> head(raw_head);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) < 0)
        return std::unexpected(git_error());
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_branch = nullptr;
    // The object was peeled to a commit, so the cast is valid; force 0 makes an existing branch of
    // that name an error instead of moving it.
    if (git_branch_create(&raw_branch, repo.get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return std::unexpected(git_error("create branch " + name));
    GitPtr<git_reference> branch(raw_branch);
    // The new branch by its full name: a tag or remote branch of the same short name must not win.
    std::string before = head_hex(repo.get());
    // move_to and post_checkout are called apart, rather than through checkout, so a failed move
    // gets its own context while the hook still runs after a successful one.
    if (auto done = move_to(repo.get(), held, git_reference_name(branch.get()), name, Head::Follow); !done)
        return std::unexpected(
            std::move(done).error().context("branch " + name + " was created, but not checked out"));
    return post_checkout(repo.get(), before, name);
}

// Reports whether HEAD now follows a branch or is detached.
Result<CheckedOut> checkout_revision(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    return checkout(repo.get(), held, checkout_spec(repo.get(), name), name);
}

Result<void> checkout_detached(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    // With Head::Detach the reference is dropped, so the result is always Detached and is not
    // returned.
    TRY(checkout(repo.get(), held, checkout_spec(repo.get(), name), name, Head::Detach));
    return {};
}

// Lists the commits that checking out `name` would leave reachable from nothing. With HEAD
// detached at C, made on top of main's tip B, the walk from C hides the target and every
// reference, which leaves [C].
Result<std::vector<LostCommit>> commits_left_behind(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    // An attached HEAD loses no commits; an error from the check also gives an empty list.
    if (git_repository_head_detached(repo.get()) != 1) {
        git_error_clear();
        return std::vector<LostCommit>{};
    }
    git_object* raw_target = nullptr;
    // "^{commit}" peels a tag to the commit it marks, so tags and branches are handled alike.
    if (git_revparse_single(&raw_target, repo.get(), (checkout_spec(repo.get(), name) + "^{commit}").c_str()) < 0)
        return std::unexpected(git_error("no such branch " + name));
    GitPtr<git_object> target(raw_target);

    git_revwalk* raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, repo.get()) < 0)
        return std::unexpected(git_error("walk the detached HEAD"));
    GitPtr<git_revwalk> walk(raw_walk);
    // Topological order with time as the tie-break, so parents come after their children.
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    if (git_revwalk_push_head(walk.get()) < 0 || git_revwalk_hide(walk.get(), git_object_id(target.get())) < 0)
        return std::unexpected(git_error("walk the detached HEAD"));
    // Every reference but HEAD holds its commits; a reference to something other than a commit holds none.
    git_reference_iterator* raw_it = nullptr;
    if (git_reference_iterator_new(&raw_it, repo.get()) < 0)
        return std::unexpected(git_error("read references"));
    GitPtr<git_reference_iterator> it(raw_it);
    git_reference* raw_ref = nullptr;
    // The loop ends at the end of the references or on an error; either way the error is cleared
    // after it.
    while (git_reference_next(&raw_ref, it.get()) == 0) {
        GitPtr<git_reference> ref(raw_ref);
        git_object* raw_peeled = nullptr;
        if (git_reference_peel(&raw_peeled, ref.get(), GIT_OBJECT_COMMIT) < 0) {
            git_error_clear();
            continue;
        }
        GitPtr<git_object> peeled(raw_peeled);
        if (git_revwalk_hide(walk.get(), git_object_id(peeled.get())) < 0)
            git_error_clear();
    }
    git_error_clear();

    std::vector<LostCommit> lost;
    git_oid id;
    // A row is kept even when its commit cannot be read; its summary then stays empty.
    while (git_revwalk_next(&id, walk.get()) == 0) {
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

// Describes `name` as a remote-tracking branch and its local counterpart. For "origin/feature" the
// local branch is "feature". If its upstream is refs/remotes/origin/feature the state is Tracks;
// an upstream of refs/heads/main gives TracksOther with local_upstream "main". No local "feature"
// gives Absent. A local branch named `name`, or no remote branch, gives nullopt.
Result<std::optional<TrackingBranch>> tracking_branch(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) == 0) {
        git_reference_free(raw);
        return std::nullopt;
    }
    git_error_clear();
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_REMOTE) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_reference> remote_ref(raw);
    // "origin/HEAD" stands for the branch it points at.
    if (git_reference_type(remote_ref.get()) == GIT_REFERENCE_SYMBOLIC) {
        git_reference* raw_resolved = nullptr;
        // A symbolic remote ref that fails to resolve or points outside the remotes yields no
        // tracking branch.
        if (git_reference_resolve(&raw_resolved, remote_ref.get()) < 0 || !git_reference_is_remote(raw_resolved)) {
            git_reference_free(raw_resolved);
            git_error_clear();
            return std::nullopt;
        }
        remote_ref.reset(raw_resolved);
    }
    std::string full = git_reference_name(remote_ref.get());
    git_buf remote_name = GIT_BUF_INIT;
    if (git_branch_remote_name(&remote_name, repo.get(), full.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::string remote(remote_name.ptr, remote_name.size);
    git_buf_dispose(&remote_name);
    // The reference came from a remote-branch lookup, so its full name starts with "refs/remotes/"
    // and the cut is safe.
    std::string short_name = full.substr(std::string_view("refs/remotes/").size());
    // The local name is taken after "REMOTE/", so a short name that does not begin with it, or is
    // not valid UTF-8, gives no answer.
    if (!short_name.starts_with(remote + "/") || !base::is_valid_utf8(short_name))
        return std::nullopt;

    TrackingBranch out;
    out.remote_branch = short_name;
    out.local = short_name.substr(remote.size() + 1);
    if (git_branch_lookup(&raw, repo.get(), out.local.c_str(), GIT_BRANCH_LOCAL) < 0) {
        git_error_clear();
        out.state = TrackingBranch::State::Absent;
        return out;
    }
    GitPtr<git_reference> local(raw);
    git_buf upstream = GIT_BUF_INIT;
    std::string upstream_full;
    // With no upstream, `upstream_full` stays empty, which never equals `full`; the state is then
    // TracksOther with an empty local_upstream.
    if (git_branch_upstream_name(&upstream, repo.get(), git_reference_name(local.get())) == 0)
        upstream_full.assign(upstream.ptr, upstream.size);
    git_buf_dispose(&upstream);
    git_error_clear();
    if (upstream_full == full) {
        out.state = TrackingBranch::State::Tracks;
        return out;
    }
    out.state = TrackingBranch::State::TracksOther;
    for (std::string_view prefix : {"refs/remotes/", "refs/heads/"})
        if (upstream_full.starts_with(prefix)) {
            upstream_full.erase(0, prefix.size());
            break;
        }
    out.local_upstream = base::lossy_utf8(upstream_full);
    return out;
}

// Acts on tracking_branch's answer. Tracks checks out the local branch; TracksOther refuses;
// Absent creates the local branch at the remote tip, sets its upstream, then checks it out,
// deleting the new branch if either step fails.
Result<void> checkout_tracking(const fs::path& repo_path, const TrackingBranch& branch) {
    Repo repo = TRY(discover_repository(repo_path));
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string local_full = "refs/heads/" + branch.local;
    switch (branch.state) {
    case TrackingBranch::State::Tracks: TRY(checkout(repo.get(), held, local_full, branch.local)); return {};
    case TrackingBranch::State::TracksOther:
        return base::fail("branch " + branch.local + " does not track " + branch.remote_branch);
    case TrackingBranch::State::Absent: break;
    }
    git_object* raw_commit = nullptr;
    std::string remote_full = "refs/remotes/" + branch.remote_branch;
    if (git_revparse_single(&raw_commit, repo.get(), (remote_full + "^{commit}").c_str()) < 0)
        return std::unexpected(git_error("no such branch " + branch.remote_branch));
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_local = nullptr;
    if (git_branch_create(&raw_local, repo.get(), branch.local.c_str(), reinterpret_cast<git_commit*>(commit.get()),
                          0) < 0)
        return std::unexpected(git_error("create branch " + branch.local));
    GitPtr<git_reference> local(raw_local);
    // Best effort: its own errors are cleared, so the error already reported stays the one
    // returned.
    auto undo = [&] {
        git_branch_delete(local.get());
        git_error_clear();
    };
    if (git_branch_set_upstream(local.get(), branch.remote_branch.c_str()) < 0) {
        // Taken before undo, whose libgit2 calls would otherwise replace the error.
        auto error = git_error("track " + branch.remote_branch);
        undo();
        return std::unexpected(std::move(error));
    }
    std::string before = head_hex(repo.get());
    if (auto done = move_to(repo.get(), held, local_full, branch.local, Head::Follow); !done) {
        // As `git switch`: a checkout that fails leaves no new branch behind (its configuration goes too).
        undo();
        return std::unexpected(std::move(done).error());
    }
    return post_checkout(repo.get(), before, branch.local);
}

// Creates the branch at HEAD's commit without checking it out; no files move, so no untracked
// cache guard is held. An existing name or an unborn HEAD fails.
Result<void> create_branch_at_head(const fs::path& repo_path, std::string_view name_view) {
    if (base::trim(name_view).empty())
        return base::fail("empty branch name");
    Repo repo = TRY(discover_repository(repo_path));
    // Only a reference changes; under the index's lock all the same, as the other branch operations.
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_object* raw_commit = nullptr;
    if (git_revparse_single(&raw_commit, repo.get(), "HEAD^{commit}") < 0)
        return std::unexpected(git_error("no HEAD to branch from"));
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_branch = nullptr;
    if (git_branch_create(&raw_branch, repo.get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return std::unexpected(git_error("create branch " + name));
    // Only the branch's creation matters, so its reference is freed at once.
    git_reference_free(raw_branch);
    return {};
}

// True when the branch's tip is HEAD's commit or its upstream's tip, or an ancestor of either. A
// branch at B with HEAD at C, a child of B, is contained. A reference with no direct target counts
// as contained.
Result<bool> branch_is_contained(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    GitPtr<git_reference> branch = TRY(local_branch(repo.get(), name));
    const git_oid* tip = git_reference_target(branch.get());
    if (!tip)
        return true;
    auto reaches = [&](const git_oid* from) {
        if (!from)
            return false;
        if (git_oid_equal(from, tip))
            return true;
        // Returns 1 when `from` descends from `tip`; an error counts as not reaching it.
        int rc = git_graph_descendant_of(repo.get(), from, tip);
        git_error_clear();
        return rc == 1;
    };
    git_object* raw_head = nullptr;
    // An unborn HEAD leaves only the upstream to check.
    if (git_revparse_single(&raw_head, repo.get(), "HEAD^{commit}") == 0) {
        GitPtr<git_object> head(raw_head);
        if (reaches(git_object_id(head.get())))
            return true;
    }
    git_error_clear();
    git_reference* raw_up = nullptr;
    // A branch with no upstream, or an upstream that cannot be read, counts as not contained on
    // this side.
    if (git_branch_upstream(&raw_up, branch.get()) == 0) {
        GitPtr<git_reference> upstream(raw_up);
        if (reaches(git_reference_target(upstream.get())))
            return true;
    }
    git_error_clear();
    return false;
}

// Fails when there is no local branch of that name; otherwise names the folder of another work
// tree whose HEAD is it, or gives nullopt.
Result<std::optional<std::string>> checked_out_elsewhere(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    GitPtr<git_reference> branch = TRY(local_branch(repo.get(), name));
    auto where = work_tree_holding(repo.get(), git_reference_name(branch.get()));
    if (!where)
        return std::nullopt;
    return base::lossy_utf8(*where);
}

// Refuses the branch that HEAD here names, then one held by another work tree, and returns the
// deleted tip's short id so the caller can name it. A tip that is not a direct target gives an
// empty string.
Result<std::string> delete_branch(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    // git deletes a branch without the index's lock; here every operation that changes the repository
    // waits for another git to finish, so that none runs beside it.
    auto held = TRY(IndexTransaction::begin(repo.get()));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    // An unborn HEAD cannot name the branch, so its error is cleared and the deletion goes on.
    if (git_repository_head(&raw_head, repo.get()) == 0) {
        GitPtr<git_reference> head(raw_head);
        const char* current = git_reference_shorthand(head.get());
        if (current && base::is_valid_utf8(current) && name == current)
            return base::fail("cannot delete the checked-out branch " + name);
    } else {
        git_error_clear();
    }
    GitPtr<git_reference> branch = TRY(local_branch(repo.get(), name));
    if (auto where = work_tree_holding(repo.get(), git_reference_name(branch.get())))
        return base::fail("branch " + name + " is checked out in the work tree at " + base::lossy_utf8(*where));
    const git_oid* tip = git_reference_target(branch.get());
    // Read before deletion, since the reference is gone afterwards.
    std::string was = tip ? short_id(oid_hex(*tip)) : std::string();
    if (git_branch_delete(branch.get()) < 0)
        return std::unexpected(git_error("delete branch " + name));
    return was;
}

} // namespace gc
