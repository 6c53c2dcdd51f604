#include "app/remote_worker.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "repo/remote_ops.h"

namespace gc {

void RemoteChannel::send(Message message) {
    std::lock_guard lock(m_mutex);
    if (!m_message)
        m_message = std::move(message);
}

void RemoteChannel::close_sender() {
    std::lock_guard lock(m_mutex);
    m_sender_gone = true;
}

std::optional<RemoteChannel::Message> RemoteChannel::try_receive(bool& closed) {
    std::lock_guard lock(m_mutex);
    closed = m_sender_gone;
    return std::exchange(m_message, std::nullopt);
}

namespace {

std::mutex g_runner_mutex;
RemoteRunner g_runner;

RemoteRunner current_runner() {
    std::lock_guard lock(g_runner_mutex);
    return g_runner ? g_runner : default_remote_runner();
}

} // namespace

RemoteRunner default_remote_runner() {
    return [](RemoteKind kind, const std::filesystem::path& repo, const std::optional<std::string>& remote)
               -> base::Result<void> {
        switch (kind) {
        case RemoteKind::Fetch: {
            auto fetched = fetch(repo, remote);
            if (!fetched)
                return std::unexpected(fetched.error());
            return {};
        }
        case RemoteKind::Pull: return pull(repo, remote);
        case RemoteKind::Push: return push(repo, remote);
        }
        return base::fail("unknown remote operation");
    };
}

void set_remote_runner_for_testing(RemoteRunner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

std::expected<std::shared_ptr<RemoteChannel>, std::string> spawn_remote_worker(RemoteKind kind,
                                                                                std::filesystem::path repo,
                                                                                std::optional<std::string> remote) {
    auto channel = std::make_shared<RemoteChannel>();
    RemoteRunner runner = current_runner();
    try {
        std::thread worker([channel, kind, repo = std::move(repo), remote = std::move(remote), runner] {
            pthread_setname_np(pthread_self(), "git-remote");
            // However the worker ends, the sending end goes with it; a worker that ends without a message
            // is reported as stopped.
            struct Closer {
                RemoteChannel& c;
                ~Closer() { c.close_sender(); }
            } closer{*channel};
            try {
                auto outcome = runner(kind, repo, remote);
                channel->send({outcome ? std::nullopt : std::optional<std::string>(outcome.error().chain())});
            } catch (...) {
            }
        });
        worker.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return channel;
}

} // namespace gc
