/*
 * Fetches from, fast-forward pulls from and pushes to a remote through libgit2, each call opening
 * the repository from `repo_path` on its own. Every network step runs inside with_transports,
 * which binds the live configuration as the transport context for that one libgit2 call.
 * Credentials read a configuration snapshot through CredentialState, whose address is the callback
 * payload. pull runs fetch first and reopens the repository before reading the upstream.
 * resolve_remote_name picks the remote for all three.
 */
#include "repo/remote_ops.h"

#include <cstring>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/remote_credentials.h"
#include "toolkit/sys/url.h"
#include "transport/context.h"
#include "transport/credentials.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

using Repo = GitPtr<git_repository>;

// A null status means the remote accepted the reference.
int push_update_reference(const char* refname, const char* status, void*) {
    if (!status)
        return 0;
    // The message is set as libgit2's last error and the negative return aborts the push, so the
    // push's git_error(outer) carries this text under the step's name.
    git_error_set_str(GIT_ERROR_NET, (std::string("remote rejected ") + refname + ": " + status).c_str());
    return GIT_ERROR;
}

// A read-only snapshot for the credential callbacks, freed when the returned pointer goes.
Result<GitPtr<git_config>> config_snapshot(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_config>(raw);
}

// The live configuration handed to the transports for the duration of one network call.
Result<git_config*> config_for_context(git_repository* repo) {
    // Returned raw: with_transports frees it itself only when registration fails, and otherwise
    // hands it to bind_transport_context.
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0)
        return std::unexpected(git_error());
    return raw;
}

Result<GitPtr<git_remote>> lookup_remote(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, name.c_str()) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_remote>(raw);
}

// The checked-out branch's short name, or the failure text for HEAD missing or detached.
Result<std::string> head_branch(git_repository* repo, const char* missing, const char* detached) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0)
        return std::unexpected(git_error(missing));
    GitPtr<git_reference> head(raw);
    // A detached HEAD is not a branch reference, so it fails with the `detached` text rather than
    // libgit2's.
    if (!git_reference_is_branch(head.get()))
        return base::fail(detached);
    const char* name = git_reference_shorthand(head.get());
    // A null or non-UTF-8 shorthand yields an empty name, not a failure.
    return name && base::is_valid_utf8(name) ? std::string(name) : std::string();
}

// Runs a network call of libgit2 with the transports registered and the context bound; `outer` names the
// step in the error.
template <typename Call>
Result<void> with_transports(git_repository* repo, const std::string& outer, Call&& call) {
    git_config* config = TRY(config_for_context(repo));
    if (auto registered = ensure_transports_registered(); !registered) {
        git_config_free(config);
        return std::unexpected(std::move(registered).error().context(outer));
    }
    TransportContextGuard guard = bind_transport_context(config);
    int rc = call();
    // The binding ends before rc is checked, so a failed call leaves no context bound.
    guard.release();
    if (rc < 0)
        return std::unexpected(git_error(outer));
    return {};
}

} // namespace

Result<std::string> resolve_remote_name(git_repository* repo, const std::optional<std::string>& name) {
    GitValue<git_strarray> names;
    if (git_remote_list(&names, repo) < 0)
        return std::unexpected(git_error());
    // Null or non-UTF-8 entries are never matched or returned.
    auto valid = [&](size_t i) { return names->strings[i] && base::is_valid_utf8(names->strings[i]); };
    if (name) {
        for (size_t i = 0; i < names->count; ++i)
            if (valid(i) && *name == names->strings[i])
                return *name;
        return base::fail("no remote named " + *name);
    }
    // With no name given, "origin" wins wherever it is listed: for ["upstream", "origin"] the
    // answer is "origin"; for ["upstream", "fork"] it is "upstream", the first entry.
    for (size_t i = 0; i < names->count; ++i)
        if (valid(i) && std::strcmp(names->strings[i], "origin") == 0)
            return std::string("origin");
    if (names->count > 0 && valid(0))
        return std::string(names->strings[0]);
    return base::fail("no remotes configured");
}

Result<std::string> fetch(const fs::path& repo_path, const std::optional<std::string>& remote_name) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name = TRY(resolve_remote_name(repo.get(), remote_name));
    auto remote = TRY(lookup_remote(repo.get(), name));
    auto config = TRY(config_snapshot(repo.get()));
    // Lives on the stack until git_remote_fetch returns, as the callbacks reach it through
    // `payload`.
    CredentialState credentials{config.get()};
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    opts.callbacks.credentials = acquire_credentials;
    opts.callbacks.payload = &credentials;
    // The remote's configured fetch refspecs are passed explicitly to git_remote_fetch.
    GitValue<git_strarray> refspecs;
    if (git_remote_get_fetch_refspecs(&refspecs, remote.get()) < 0)
        return std::unexpected(git_error());
    TRY(with_transports(repo.get(), "git fetch " + name,
                        [&] { return git_remote_fetch(remote.get(), &refspecs.value, &opts, nullptr); }));
    // The resolved name is returned so that callers see which remote was used when none was named.
    return name;
}

Result<void> pull(const fs::path& repo_path, const std::optional<std::string>& remote_name) {
    TRY(fetch(repo_path, remote_name));
    // A second repository handle, opened after the fetch has finished with its own.
    Repo repo = TRY(discover_repository(repo_path));
    std::string branch_name =
        TRY(head_branch(repo.get(), "no HEAD to pull into", "not on a branch \u2014 cannot pull"));
    git_reference* raw_branch = nullptr;
    if (git_branch_lookup(&raw_branch, repo.get(), branch_name.c_str(), GIT_BRANCH_LOCAL) < 0)
        return std::unexpected(git_error());
    GitPtr<git_reference> branch(raw_branch);
    git_reference* raw_upstream = nullptr;
    if (git_branch_upstream(&raw_upstream, branch.get()) < 0)
        return std::unexpected(git_error("branch " + branch_name + " has no upstream"));
    GitPtr<git_reference> upstream(raw_upstream);
    // The upstream reference must point straight at an object; one without a direct target fails
    // here.
    const git_oid* target = git_reference_target(upstream.get());
    if (!target)
        return base::fail("upstream has no target");

    git_annotated_commit* raw_annotated = nullptr;
    if (git_annotated_commit_lookup(&raw_annotated, repo.get(), target) < 0)
        return std::unexpected(git_error());
    GitPtr<git_annotated_commit> annotated(raw_annotated);
    git_merge_analysis_t analysis;
    git_merge_preference_t preference;
    const git_annotated_commit* heads[] = {annotated.get()};
    if (git_merge_analysis(&analysis, &preference, repo.get(), heads, 1) < 0)
        return std::unexpected(git_error());
    // Nothing new upstream: the branch and work tree are left alone.
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE)
        return {};
    // Only a fast-forward is done; any merge case fails before anything is written.
    if (!(analysis & GIT_MERGE_ANALYSIS_FASTFORWARD))
        return base::fail("non-fast-forward: " + branch_name + " has diverged from its upstream");

    git_reference* raw_ref = nullptr;
    if (git_reference_lookup(&raw_ref, repo.get(), ("refs/heads/" + branch_name).c_str()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_reference> ref(raw_ref);
    git_object* raw_object = nullptr;
    if (git_object_lookup(&raw_object, repo.get(), target, GIT_OBJECT_ANY) < 0)
        return std::unexpected(git_error());
    GitPtr<git_object> object(raw_object);
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
    // The safe checkout refuses to overwrite local changes, and it runs before the branch moves,
    // so a refused pull leaves the reference where it was.
    if (git_checkout_tree(repo.get(), object.get(), &checkout) < 0)
        return std::unexpected(git_error("cannot pull over local changes"));
    git_reference* raw_moved = nullptr;
    // "pull: fast-forward" becomes the reflog message; the new reference handle is not needed and
    // is freed at once.
    if (git_reference_set_target(&raw_moved, ref.get(), target, "pull: fast-forward") < 0)
        return std::unexpected(git_error());
    git_reference_free(raw_moved);
    return {};
}

Result<void> push(const fs::path& repo_path, const std::optional<std::string>& remote_name) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string branch = TRY(head_branch(repo.get(), "no HEAD to push", "not on a branch \u2014 cannot push"));
    std::string name = TRY(resolve_remote_name(repo.get(), remote_name));
    auto remote = TRY(lookup_remote(repo.get(), name));
    auto config = TRY(config_snapshot(repo.get()));
    CredentialState credentials{config.get()};
    // A remote rejection comes back through push_update_reference as the push's failure.
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    opts.callbacks.credentials = acquire_credentials;
    opts.callbacks.push_update_reference = push_update_reference;
    opts.callbacks.payload = &credentials;
    // For branch "main" this is "refs/heads/main:refs/heads/main"; without a leading '+' the
    // remote refuses a non-fast-forward update.
    std::string refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
    // The entry points into `refspec`'s buffer, which outlives the push call below.
    char* specs[] = {refspec.data()};
    git_strarray refspecs{specs, 1};
    return with_transports(repo.get(), "git push " + name + " " + branch,
                           [&] { return git_remote_push(remote.get(), &refspecs, &opts); });
}

} // namespace gc
