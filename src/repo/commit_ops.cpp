/*
 * Each public function opens the repository found at or above the given path, runs one libgit2
 * operation and turns a failing return into an error built by `git_error` with the step's context.
 * `default_signature` is shared by committing and stashing, and `checkout` is shared by branch
 * creation and plain checkout. Every raw out-parameter from libgit2 is wrapped in a `GitPtr` right
 * after a successful call, so early returns free whatever was already obtained.
 */
#include "repo/commit_ops.h"

#include "base/text.h"
#include "repo/discover.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

using Repo = GitPtr<git_repository>;

// `failure` becomes the error's context, so each caller can say which identity setting is missing
// in its own words.
Result<GitPtr<git_signature>> default_signature(git_repository* repo, const char* failure) {
    git_signature* raw = nullptr;
    if (git_signature_default(&raw, repo) < 0)
        return std::unexpected(git_error(failure));
    return GitPtr<git_signature>(raw);
}

// Resolves `spec` and checks it out; `name` is what the messages call it.
Result<void> checkout(git_repository* repo, const std::string& spec, const std::string& name) {
    git_object* raw_object = nullptr;
    git_reference* raw_ref = nullptr;
    // `git_revparse_ext` also yields the reference when `spec` names one; for a bare commit id
    // `raw_ref` stays null, and that later decides between an attached and a detached HEAD.
    if (git_revparse_ext(&raw_object, &raw_ref, repo, spec.c_str()) < 0)
        return std::unexpected(git_error("no such branch " + name));
    GitPtr<git_object> object(raw_object);
    GitPtr<git_reference> ref(raw_ref);

    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    // A safe checkout leaves locally modified files alone and fails instead of overwriting them.
    opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    // The tree is checked out before HEAD moves, so a failed checkout leaves HEAD where it was.
    if (git_checkout_tree(repo, object.get(), &opts) < 0)
        return std::unexpected(git_error("checkout tree for " + name));

    if (ref) {
        const char* full = git_reference_name(ref.get());
        if (!full || !base::is_valid_utf8(full))
            return base::fail("branch ref name is not valid UTF-8");
        if (git_repository_set_head(repo, full) < 0)
            return std::unexpected(git_error());
        return {};
    }
    // With no reference, HEAD is detached at the resolved object's id.
    if (git_repository_set_head_detached(repo, git_object_id(object.get())) < 0)
        return std::unexpected(git_error());
    return {};
}

} // namespace

Result<std::string> create_commit(const fs::path& repo_path, std::string_view message) {
    // A blank message is refused, but a message that is not blank is committed untrimmed.
    if (base::trim(message).empty())
        return base::fail("empty commit message");
    Repo repo = TRY(discover_repository(repo_path));
    auto signature = TRY(default_signature(repo.get(), "no committer identity \u2014 set user.name and user.email"));

    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw_index);
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) < 0)
        return std::unexpected(git_error("write index tree"));
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo.get(), &tree_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> tree(raw_tree);

    GitPtr<git_commit> parent;
    git_object* raw_parent = nullptr;
    // On a branch with no commits yet, `HEAD^{commit}` does not resolve; the error is cleared and
    // the commit becomes a root commit with no parents.
    if (git_revparse_single(&raw_parent, repo.get(), "HEAD^{commit}") == 0)
        parent.reset(reinterpret_cast<git_commit*>(raw_parent));
    else
        git_error_clear();
    // When there is no parent, the array holds a null pointer, but the count passed below is 0, so
    // it is never read.
    const git_commit* parents[] = {parent.get()};

    std::string text(message);
    git_oid id;
    // Passing "HEAD" as the ref to update moves the checked-out branch to the new commit, or
    // creates it when it is unborn.
    if (git_commit_create(&id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr, text.c_str(),
                          tree.get(), parent ? 1 : 0, parents) < 0)
        return std::unexpected(git_error("create commit"));
    return short_id(oid_hex(id));
}

Result<void> create_branch(const fs::path& repo_path, std::string_view name_view) {
    if (base::trim(name_view).empty())
        return base::fail("empty branch name");
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    // A repository with no commits has no HEAD to peel, so branching fails there.
    if (git_repository_head(&raw_head, repo.get()) < 0)
        return std::unexpected(git_error("no HEAD to branch from"));
    GitPtr<git_reference> head(raw_head);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) < 0)
        return std::unexpected(git_error());
    GitPtr<git_object> commit(raw_commit);
    git_reference* raw_branch = nullptr;
    // The peeled object is known to be a commit, which makes the cast valid; the force flag 0
    // makes an existing branch of that name an error.
    if (git_branch_create(&raw_branch, repo.get(), name.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return std::unexpected(git_error("create branch " + name));
    GitPtr<git_reference> branch(raw_branch);
    // The new branch by its full name: a tag or remote branch of the same short name must not win.
    return checkout(repo.get(), git_reference_name(branch.get()), name);
}

Result<void> checkout_revision(const fs::path& repo_path, std::string_view name) {
    Repo repo = TRY(discover_repository(repo_path));
    return checkout(repo.get(), std::string(name), std::string(name));
}

Result<void> delete_branch(const fs::path& repo_path, std::string_view name_view) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name(name_view);
    git_reference* raw_head = nullptr;
    // The guard only applies when HEAD resolves; if it does not, the error is cleared and the
    // deletion goes ahead.
    if (git_repository_head(&raw_head, repo.get()) == 0) {
        GitPtr<git_reference> head(raw_head);
        const char* current = git_reference_shorthand(head.get());
        if (current && base::is_valid_utf8(current) && name == current)
            return base::fail("cannot delete the checked-out branch " + name);
    } else {
        git_error_clear();
    }
    git_reference* raw = nullptr;
    // Only local branches are looked up, so a remote-tracking branch of the same name is never
    // deleted.
    if (git_branch_lookup(&raw, repo.get(), name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error("no such local branch " + name));
    GitPtr<git_reference> branch(raw);
    if (git_branch_delete(branch.get()) < 0)
        return std::unexpected(git_error("delete branch " + name));
    return {};
}

Result<std::string> save_stash(const fs::path& repo_path, std::string_view message) {
    Repo repo = TRY(discover_repository(repo_path));
    auto signature = TRY(default_signature(repo.get(), "no identity \u2014 set user.name and user.email"));
    // Only a blank message is replaced; any other message is stored as given, surrounding spaces
    // included.
    std::string text = base::trim(message).empty() ? "WIP" : std::string(message);
    git_oid id;
    if (git_stash_save(&id, repo.get(), signature.get(), text.c_str(), GIT_STASH_DEFAULT) < 0)
        return std::unexpected(git_error("git stash push"));
    return short_id(oid_hex(id));
}

Result<void> apply_stash(const fs::path& repo_path, size_t index) {
    Repo repo = TRY(discover_repository(repo_path));
    // Null options apply the entry with libgit2's defaults; index 0 is `stash@{0}`, the newest
    // entry.
    if (git_stash_apply(repo.get(), index, nullptr) < 0)
        return std::unexpected(git_error("git stash apply stash@{" + std::to_string(index) + "}"));
    return {};
}

} // namespace gc
