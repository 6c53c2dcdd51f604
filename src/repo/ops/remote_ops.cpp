#include "repo/ops/remote_ops.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "repo/discover.h"
#include "repo/index/untracked_cache.h"
#include "repo/ops/hooks_p.h"
#include "repo/ops/remote_credentials.h"
#include "repo/ops/sparse_checkout.h"
#include "repo/ops/worktree_ops_p.h"
#include "transport/context.h"
#include "transport/credentials.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

using Repo = GitPtr<git_repository>;

// Everything the callbacks of one operation share: the credentials' state, the observer, and the references
// the operation moved.
struct RemoteCall {
    CredentialState credentials;
    RemoteObserver* observer = nullptr;
    struct Update {
        std::string ref;
        git_oid before{}, after{};
    };
    std::vector<Update> updates;
    // Told what a push is about to update, after the negotiation and before any object is sent; a
    // negative answer stops the push.
    std::function<int(const git_push_update** updates, size_t count)> negotiation;

    bool stop() const { return observer && observer->cancelled(); }

    void fill(git_remote_callbacks& cb) {
        cb.payload = this;
        cb.push_negotiation = [](const git_push_update** updates, size_t count, void* payload) {
            return guarded_callback([&] {
                auto* call = static_cast<RemoteCall*>(payload);
                return call->negotiation ? call->negotiation(updates, count) : 0;
            });
        };
        cb.credentials = [](git_credential** out, const char* url, const char* user, unsigned int allowed,
                            void* payload) {
            return guarded_callback([&] {
                auto* call = static_cast<RemoteCall*>(payload);
                if (call->stop())
                    return cancel_error();
                return acquire_credentials(out, url, user, allowed, &call->credentials);
            });
        };
        cb.transfer_progress = [](const git_indexer_progress* stats, void* payload) {
            return guarded_callback([&] {
                auto* call = static_cast<RemoteCall*>(payload);
                if (call->observer) {
                    if (stats->received_objects < stats->total_objects || stats->total_deltas == 0)
                        call->observer->progress({RemoteProgress::Stage::Receiving, stats->received_objects,
                                                  stats->total_objects, stats->received_bytes});
                    else
                        call->observer->progress({RemoteProgress::Stage::Resolving, stats->indexed_deltas,
                                                  stats->total_deltas, stats->received_bytes});
                }
                return call->stop() ? cancel_error() : 0;
            });
        };
        cb.sideband_progress = [](const char*, int, void* payload) {
            return static_cast<RemoteCall*>(payload)->stop() ? cancel_error() : 0;
        };
        cb.push_transfer_progress = [](unsigned int current, unsigned int total, size_t bytes, void* payload) {
            return guarded_callback([&] {
                auto* call = static_cast<RemoteCall*>(payload);
                if (call->observer)
                    call->observer->progress({RemoteProgress::Stage::Writing, current, total, bytes});
                return call->stop() ? cancel_error() : 0;
            });
        };
        cb.update_tips = [](const char* refname, const git_oid* a, const git_oid* b, void* payload) {
            return guarded_callback([&] {
                static_cast<RemoteCall*>(payload)->updates.push_back({refname ? refname : "", *a, *b});
                return 0;
            });
        };
    }

    static int cancel_error() {
        git_error_set_str(GIT_ERROR_NET, "cancelled");
        return GIT_EUSER;
    }
};

// Commits reachable from `after` but not from `before` (all of them for a new reference is not counted:
// that could walk a whole history; it reads as 0).
size_t new_commits(git_repository* repo, const git_oid& before, const git_oid& after) {
    if (git_oid_is_zero(&before) || git_oid_is_zero(&after))
        return 0;
    size_t ahead = 0, behind = 0;
    if (git_graph_ahead_behind(&ahead, &behind, repo, &after, &before) < 0) {
        git_error_clear();
        return 0;
    }
    return ahead;
}

int push_update_reference(const char* refname, const char* status, void*) {
    if (!status)
        return 0;
    return guarded_callback([&] {
        git_error_set_str(GIT_ERROR_NET, (std::string("remote rejected ") + refname + ": " + status).c_str());
        return GIT_ERROR;
    });
}

Result<GitPtr<git_config>> config_snapshot(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_config>(raw);
}

// The live configuration handed to the transports for the duration of one network call.
Result<GitPtr<git_config>> config_for_context(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0)
        return std::unexpected(git_error());
    return GitPtr<git_config>(raw);
}

// Whether git reads a remote address as a path on this machine: not a URL ("scheme://"), and not scp-like
// ("host:path", a colon before any slash).
bool is_local_path(std::string_view url) {
    if (url.empty())
        return false;
    if (size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos && scheme_end > 0) {
        std::string_view scheme = url.substr(0, scheme_end);
        bool url_like = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        });
        if (url_like)
            return false;
    }
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// git runs from the top of the work tree (the git folder of a bare repository), so a relative path in a
// remote's address is relative to that, wherever this process runs; libgit2 would read it against the
// process's current folder. The remote object gets the address git would use, for this operation only.
Result<void> resolve_relative_addresses(git_repository* repo, git_remote* remote) {
    const char* top = git_repository_is_bare(repo) ? git_repository_path(repo) : git_repository_workdir(repo);
    if (!top)
        return {};
    fs::path base(top);
    struct Address {
        const char* current;
        int (*set)(git_remote*, const char*);
    };
    for (const Address& address : {Address{git_remote_url(remote), git_remote_set_instance_url},
                                   Address{git_remote_pushurl(remote), git_remote_set_instance_pushurl}}) {
        if (!address.current || !is_local_path(address.current) || address.current[0] == '/')
            continue;
        // Joined, not normalised: ".." after a symbolic link goes where the file system takes it, as for git.
        std::string resolved = (base / address.current).string();
        if (address.set(remote, resolved.c_str()) < 0)
            return std::unexpected(git_error());
    }
    return {};
}

Result<GitPtr<git_remote>> lookup_remote(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, name.c_str()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_remote> remote(raw);
    TRY(resolve_relative_addresses(repo, remote.get()));
    return remote;
}

// The checked-out branch's short name, or the failure text for HEAD missing or detached.
Result<std::string> head_branch(git_repository* repo, const char* missing, const char* detached) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0)
        return std::unexpected(git_error(missing));
    GitPtr<git_reference> head(raw);
    if (!git_reference_is_branch(head.get()))
        return base::fail(detached);
    const char* name = git_reference_shorthand(head.get());
    return name && base::is_valid_utf8(name) ? std::string(name) : std::string();
}

// Runs a network call of libgit2 with the transports registered and the context bound; `outer` names the
// step in the error. A request that waits on the network ends early when the observer says stop.
template <typename Call>
Result<void> with_transports(git_repository* repo, const std::string& outer, RemoteObserver* observer, Call&& call) {
    GitPtr<git_config> config = TRY(config_for_context(repo));
    if (auto registered = ensure_transports_registered(); !registered)
        return std::unexpected(std::move(registered).error().context(outer));
    TransportContextGuard guard = bind_transport_context(std::move(config));
    tk::net::ThreadCancelCheck cancel_check(observer ? std::function<bool()>([observer] { return observer->cancelled(); })
                                                     : std::function<bool()>());
    int rc = call();
    guard.release();
    if (observer && observer->cancelled())
        return base::fail(base::ErrorCode::Cancelled, "cancelled");
    if (rc < 0) {
        // The message may carry a server's text.
        return std::unexpected(Error::msg(base::mask_controls(last_git_message())).context(outer));
    }
    return {};
}

// The short name of a remote-tracking reference without its remote ("refs/remotes/origin/main" -> "main").
std::string branch_part(std::string_view ref, const std::string& remote) {
    std::string prefix = "refs/remotes/" + remote + "/";
    if (ref.starts_with(prefix))
        return std::string(ref.substr(prefix.size()));
    if (ref.starts_with("refs/heads/"))
        return std::string(ref.substr(11));
    return std::string(ref);
}

// The upstream of the checked-out branch as a full reference name, if it has one.
std::optional<std::string> head_upstream(git_repository* repo) {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_reference> head(raw_head);
    git_reference* raw_up = nullptr;
    if (!git_reference_is_branch(head.get()) || git_branch_upstream(&raw_up, head.get()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_reference> up(raw_up);
    return std::string(git_reference_name(up.get()));
}

} // namespace

Result<std::string> resolve_remote_name(git_repository* repo, const std::optional<std::string>& name) {
    GitValue<git_strarray> names;
    if (git_remote_list(&names, repo) < 0)
        return std::unexpected(git_error());
    auto valid = [&](size_t i) { return names->strings[i] && base::is_valid_utf8(names->strings[i]); };
    if (name) {
        for (size_t i = 0; i < names->count; ++i)
            if (valid(i) && *name == names->strings[i])
                return *name;
        return base::fail("no remote named " + *name);
    }
    for (size_t i = 0; i < names->count; ++i)
        if (valid(i) && std::strcmp(names->strings[i], "origin") == 0)
            return std::string("origin");
    if (names->count > 0 && valid(0))
        return std::string(names->strings[0]);
    return base::fail("no remotes configured");
}

Result<RemoteOutcome> fetch(const fs::path& repo_path, const std::optional<std::string>& remote_name,
                            RemoteObserver* observer) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string name = TRY(resolve_remote_name(repo.get(), remote_name));
    auto remote = TRY(lookup_remote(repo.get(), name));
    auto config = TRY(config_snapshot(repo.get()));
    RemoteCall call{CredentialState{config.get()}, observer, {}, {}};
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    call.fill(opts.callbacks);
    GitValue<git_strarray> refspecs;
    if (git_remote_get_fetch_refspecs(&refspecs, remote.get()) < 0)
        return std::unexpected(git_error());
    TRY(with_transports(repo.get(), "git fetch " + name, observer,
                        [&] { return git_remote_fetch(remote.get(), &refspecs.value, &opts, nullptr); }));

    // Report the checked-out branch's upstream when it moved, else the first branch that did.
    RemoteOutcome outcome{name, {}, 0, false, true, {}};
    std::optional<std::string> upstream = head_upstream(repo.get());
    const RemoteCall::Update* shown = nullptr;
    for (const auto& u : call.updates) {
        if (!u.ref.starts_with("refs/remotes/") && !u.ref.starts_with("refs/heads/"))
            continue;
        if (!shown || (upstream && u.ref == *upstream))
            shown = &u;
    }
    if (shown) {
        outcome.up_to_date = false;
        outcome.branch = branch_part(shown->ref, name);
        outcome.new_branch = git_oid_is_zero(&shown->before);
        outcome.new_commits = new_commits(repo.get(), shown->before, shown->after);
    }
    return outcome;
}

Result<RemoteOutcome> pull(const fs::path& repo_path, const std::optional<std::string>& remote_name,
                           RemoteObserver* observer) {
    RemoteOutcome fetched = TRY(fetch(repo_path, remote_name, observer));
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
    RemoteOutcome outcome{fetched.remote, branch_name, 0, false, true, {}};
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE)
        return outcome;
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
    UntrackedCacheGuard keep_untracked_cache(repo.get());
    auto held = TRY(detail::IndexTransaction::begin(repo.get()));
    auto sparse = TRY(SparsePatterns::load(repo.get()));
    if (sparse) {
        if (auto done = checkout_sparse(repo.get(), object.get(), *sparse); !done)
            return std::unexpected(std::move(done).error().context("cannot pull over local changes"));
    } else {
        git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
        checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
        if (git_checkout_tree(repo.get(), object.get(), &checkout) < 0)
            return std::unexpected(git_error("cannot pull over local changes"));
    }
    if (auto written = held.commit(); !written)
        return std::unexpected(std::move(written).error().context(
            "pull: the work tree was fast-forwarded, but not the index"));
    const git_oid* before = git_reference_target(ref.get());
    git_oid was = before ? *before : git_oid{};
    git_reference* raw_moved = nullptr;
    if (git_reference_set_target(&raw_moved, ref.get(), target, "pull: fast-forward") < 0)
        return std::unexpected(git_error());
    git_reference_free(raw_moved);
    outcome.up_to_date = false;
    outcome.new_commits = new_commits(repo.get(), was, *target);
    // As after git's fast-forward: post-merge, told it was no squash; how it ends cannot change the pull.
    auto stop = [observer] { return observer && observer->cancelled(); };
    if (auto ran = detail::run_hook_unchecked(repo.get(), HookCall{"post-merge", {"0"}, {}, {}}, HookControl{}, stop);
        ran && ran->ran)
        outcome.hooks.push_back(std::move(*ran));
    return outcome;
}

Result<RemoteOutcome> push(const fs::path& repo_path, const std::optional<std::string>& remote_name,
                           RemoteObserver* observer) {
    Repo repo = TRY(discover_repository(repo_path));
    std::string branch = TRY(head_branch(repo.get(), "no HEAD to push", "not on a branch \u2014 cannot push"));
    std::string name = TRY(resolve_remote_name(repo.get(), remote_name));
    auto remote = TRY(lookup_remote(repo.get(), name));
    auto config = TRY(config_snapshot(repo.get()));
    RemoteCall call{CredentialState{config.get()}, observer, {}, {}};
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    call.fill(opts.callbacks);
    opts.callbacks.update_tips = nullptr;
    opts.callbacks.push_update_reference = push_update_reference;
    // libgit2's local transport pushes to the fetch address whatever the push address says; git pushes to
    // the push address.
    if (const char* push_url = git_remote_pushurl(remote.get());
        push_url && (is_local_path(push_url) || std::string_view(push_url).starts_with("file://")))
        if (git_remote_set_instance_url(remote.get(), push_url) < 0)
            return std::unexpected(git_error());
    std::string refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
    char* specs[] = {refspec.data()};
    git_strarray refspecs{specs, 1};

    // pre-push, as git runs it once the remote's references are known: the remote's name and address as
    // arguments, a line "<local ref> <local id> <remote ref> <remote id>" per update on standard input. Its
    // failure stops the push before anything is sent.
    std::optional<Error> refused;
    std::vector<HookRun> hooks;
    const char* address = git_remote_pushurl(remote.get()) ? git_remote_pushurl(remote.get()) : git_remote_url(remote.get());
    call.negotiation = [&](const git_push_update** updates, size_t count) {
        HookCall hook{"pre-push", {name, address ? address : ""}, {}, {}};
        for (size_t i = 0; i < count; ++i)
            hook.input += std::string(updates[i]->src_refname) + " " + oid_hex(updates[i]->dst) + " " +
                          updates[i]->dst_refname + " " + oid_hex(updates[i]->src) + "\n";
        auto ran = detail::run_hook(repo.get(), hook, HookControl{}, [&call] { return call.stop(); });
        if (!ran) {
            refused = std::move(ran).error();
            git_error_set_str(GIT_ERROR_CALLBACK, refused->message().c_str());
            return static_cast<int>(GIT_EUSER);
        }
        if (ran->ran)
            hooks.push_back(std::move(*ran));
        return 0;
    };
    auto pushed = with_transports(repo.get(), "git push " + name + " " + branch, observer,
                                  [&] { return git_remote_push(remote.get(), &refspecs, &opts); });
    if (!pushed && refused)
        return std::unexpected(std::move(*refused).context("git push " + name + " " + branch));
    TRY(std::move(pushed));
    RemoteOutcome outcome{name, branch, 0, false, false, {}};
    outcome.hooks = std::move(hooks);
    return outcome;
}

} // namespace gc
