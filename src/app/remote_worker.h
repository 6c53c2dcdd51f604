#pragma once

// The remote worker: one detached thread named "git-remote" per fetch, pull or push. It sends one result
// (or none, when it stops unexpectedly) through a channel that the UI thread polls without blocking. While
// it runs, the channel holds its latest progress and a flag through which the UI thread stops it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "repo/ops/remote_ops.h"
#include "toolkit/ui/actions.h"

namespace gc {

enum class RemoteKind : uint8_t { Fetch = 0, Pull = 1, Push = 2 };

// One message at most: success with what was done, or the failure text.
class RemoteChannel : public RemoteObserver {
public:
    struct Message {
        std::optional<std::string> failure;
        RemoteOutcome outcome;
    };
    void send(Message message);
    void close_sender();
    // A message when one came; otherwise whether the sender is gone without sending.
    std::optional<Message> try_receive(bool& closed);
    // The worker has ended (with or without a message).
    bool sender_gone();

    // The worker's side: progress is kept, and the window woken at most ten times a second for it.
    void progress(const RemoteProgress& progress) override;
    bool cancelled() const override { return m_cancel.load(); }

    // The UI thread's side.
    void cancel() { m_cancel.store(true); }
    std::optional<RemoteProgress> latest_progress();

private:
    std::mutex m_mutex;
    std::optional<Message> m_message;
    bool m_sender_gone = false;
    std::optional<RemoteProgress> m_progress;
    std::chrono::steady_clock::time_point m_last_wake{};
    std::atomic<bool> m_cancel{false};
};

struct PendingRemote {
    std::shared_ptr<RemoteChannel> channel;
    enum class State { Waiting, Succeeded, Failed } state = State::Waiting;
    std::string failure;
    std::optional<tk::actions::OperationId> id;
    bool reported = false;
    RemoteKind kind = RemoteKind::Fetch;

    bool received() const { return state != State::Waiting; }
};

// What the worker runs; tests may replace it. The observer is the channel.
using RemoteRunner = std::function<base::Result<RemoteOutcome>(RemoteKind, const std::filesystem::path&,
                                                               const std::optional<std::string>&, RemoteObserver&)>;
RemoteRunner default_remote_runner();
void set_remote_runner_for_testing(RemoteRunner runner);

// Starts the worker; fails with the system's reason when the thread cannot start.
base::Result<std::shared_ptr<RemoteChannel>> spawn_remote_worker(RemoteKind kind, std::filesystem::path repo,
                                                                 std::optional<std::string> remote);

} // namespace gc
