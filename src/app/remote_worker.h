#pragma once

// The remote worker: one detached thread named "git-remote" per fetch, pull or push. It sends one result
// (or none, when it stops unexpectedly) through a channel that the UI thread polls without blocking.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "toolkit/ui/actions.h"

namespace gc {

enum class RemoteKind : uint8_t { Fetch = 0, Pull = 1, Push = 2 };

// One message at most: success (no text) or the failure text.
class RemoteChannel {
public:
    struct Message {
        std::optional<std::string> failure;
    };
    void send(Message message);
    void close_sender();
    // A message when one came; otherwise whether the sender is gone without sending.
    std::optional<Message> try_receive(bool& closed);

private:
    std::mutex m_mutex;
    std::optional<Message> m_message;
    bool m_sender_gone = false;
};

struct PendingRemote {
    std::shared_ptr<RemoteChannel> channel;
    enum class State { Waiting, Succeeded, Failed } state = State::Waiting;
    std::string failure;
    std::optional<tk::actions::OperationId> id;
    bool reported = false;

    bool received() const { return state != State::Waiting; }
};

// What the worker runs; tests may replace it.
using RemoteRunner = std::function<base::Result<void>(RemoteKind, const std::filesystem::path&,
                                                      const std::optional<std::string>&)>;
RemoteRunner default_remote_runner();
void set_remote_runner_for_testing(RemoteRunner runner);

// Starts the worker; the failure text when the thread cannot start.
std::expected<std::shared_ptr<RemoteChannel>, std::string> spawn_remote_worker(RemoteKind kind,
                                                                                std::filesystem::path repo,
                                                                                std::optional<std::string> remote);

} // namespace gc
