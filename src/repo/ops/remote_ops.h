#pragma once

// Exchanging commits with a remote: fetch, pull (fast-forward only) and push of the checked-out branch.
// They block on the network and belong on a worker thread; the transports read the repository's
// configuration through the transport context bound for each call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "repo/ops/hooks.h"

struct git_repository;

namespace gc {

using base::Error;
using base::Result;

// The remote to use: the one named (it must exist), else "origin", else the first configured one.
Result<std::string> resolve_remote_name(git_repository* repo, const std::optional<std::string>& name);

// A step of a transfer: objects received (with the bytes so far), deltas resolved, objects written.
struct RemoteProgress {
    enum class Stage : uint8_t { Receiving, Resolving, Writing } stage = Stage::Receiving;
    size_t done = 0;
    size_t total = 0;
    uint64_t bytes = 0;
    bool operator==(const RemoteProgress&) const = default;
};

// Hears how a remote operation gets on and tells it to stop; called on the thread that runs it. A stopped
// operation fails with the text "cancelled" and leaves the repository as it was.
class RemoteObserver {
public:
    virtual ~RemoteObserver() = default;
    virtual void progress(const RemoteProgress& progress) = 0;
    virtual bool cancelled() const = 0;
};

// What an operation did, for the message that reports it.
struct RemoteOutcome {
    std::string remote;
    std::string branch;     // the branch the new commits are on (fetch, pull) or that was sent (push)
    size_t new_commits = 0; // commits that arrived on that branch
    bool new_branch = false; // the branch did not exist here before
    bool up_to_date = false;
    std::vector<HookRun> hooks; // the hooks that ran (pre-push, post-merge), with their output
};

// Updates the remote-tracking references from the remote.
Result<RemoteOutcome> fetch(const std::filesystem::path& repo, const std::optional<std::string>& remote,
                            RemoteObserver* observer = nullptr);
// Fetches, then fast-forwards the checked-out branch to its upstream; a fast-forward runs the post-merge
// hook (its failure does not undo the pull: it is in RemoteOutcome::hooks).
Result<RemoteOutcome> pull(const std::filesystem::path& repo, const std::optional<std::string>& remote,
                           RemoteObserver* observer = nullptr);
// Sends the checked-out branch to the branch of the same name on the remote, without force. The pre-push
// hook runs once the remote's references are known; its failure stops the push before anything is sent,
// with "git push REMOTE BRANCH: pre-push hook failed (exit N)" over the hook's output.
Result<RemoteOutcome> push(const std::filesystem::path& repo, const std::optional<std::string>& remote,
                           RemoteObserver* observer = nullptr);

} // namespace gc
