/*
 * Carries one fetch, pull or push from a detached worker thread back to the UI thread. The worker
 * runs the current RemoteRunner with the channel as its observer and sends one message. A guard
 * object marks the sender gone when the thread body exits. Each send, close and throttled progress
 * update wakes the UI, which polls with try_receive and latest_progress. Tests may swap the runner
 * under a mutex before a worker is spawned.
 */
#include "app/remote_worker.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "repo/ops/remote_ops.h"
#include "toolkit/sys/wake.h"

namespace gc {

void RemoteChannel::send(Message message) {
    {
        std::lock_guard lock(m_mutex);
        // Only the first message is kept; a later send still wakes the UI but changes nothing.
        if (!m_message)
            m_message = std::move(message);
    }
    tk::wake_ui();
}

void RemoteChannel::close_sender() {
    {
        std::lock_guard lock(m_mutex);
        m_sender_gone = true;
    }
    tk::wake_ui();
}

bool RemoteChannel::sender_gone() {
    std::lock_guard lock(m_mutex);
    return m_sender_gone;
}

void RemoteChannel::progress(const RemoteProgress& progress) {
    constexpr auto k_wake_interval = std::chrono::milliseconds(100);
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        m_progress = progress;
        // Progress is always stored, but the UI is woken only when 100 ms have passed since the
        // last wake: updates at 0, 30 and 120 ms wake it at 0 and 120. The first update always
        // wakes, because m_last_wake starts at the clock's epoch.
        if (now - m_last_wake < k_wake_interval)
            return;
        m_last_wake = now;
    }
    tk::wake_ui();
}

std::optional<RemoteProgress> RemoteChannel::latest_progress() {
    std::lock_guard lock(m_mutex);
    return m_progress;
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
    // An empty runner means none was set for testing, so the default one is used.
    return g_runner ? g_runner : default_remote_runner();
}

} // namespace

RemoteRunner default_remote_runner() {
    return [](RemoteKind kind, const std::filesystem::path& repo, const std::optional<std::string>& remote,
              RemoteObserver& observer) -> base::Result<RemoteOutcome> {
        switch (kind) {
        case RemoteKind::Fetch: return fetch(repo, remote, &observer);
        case RemoteKind::Pull: return pull(repo, remote, &observer);
        case RemoteKind::Push: return push(repo, remote, &observer);
        }
        return base::fail("unknown remote operation");
    };
}

void set_remote_runner_for_testing(RemoteRunner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

base::Result<std::shared_ptr<RemoteChannel>> spawn_remote_worker(RemoteKind kind, std::filesystem::path repo,
                                                                 std::optional<std::string> remote) {
    auto channel = std::make_shared<RemoteChannel>();
    RemoteRunner runner = current_runner();
    try {
        // Everything the thread uses is captured by value, and the channel by shared pointer, so
        // it stays valid after the thread is detached and this call returns.
        std::thread worker([channel, kind, repo = std::move(repo), remote = std::move(remote), runner] {
            pthread_setname_np(pthread_self(), "git-remote");
            // However the worker ends, the sending end goes with it; a worker that ends without a message
            // is reported as stopped.
            struct Closer {
                RemoteChannel& c;
                ~Closer() { c.close_sender(); }
            } closer{*channel};
            // If the runner throws, nothing is sent and the Closer still marks the sender gone, so
            // try_receive reports a closed channel with no message.
            try {
                auto outcome = runner(kind, repo, remote, *channel);
                if (outcome)
                    channel->send({std::nullopt, std::move(*outcome)});
                else
                    channel->send({outcome.error().chain(), {}});
            } catch (...) {
            }
        });
        worker.detach();
    } catch (const std::system_error& e) {
        // std::thread reports a thread it cannot start by throwing; here that becomes the failure.
        return base::fail(e.what());
    }
    return channel;
}

} // namespace gc
