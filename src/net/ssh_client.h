#pragma once

// The SSH client facility on libssh: public keys and the known-hosts lookup, and one client connection
// that authenticates through an SSH agent and runs one command in a session channel. Every step that waits
// on the network is held to a deadline, refused on the UI thread, and driven on the calling thread; the
// user's ssh_config and the system's known-hosts files are never read.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tk::ssh {

using base::Result;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A public key (shared, immutable).
class PublicKey {
public:
    // A key from the base64 of its wire form (the third field of a known-hosts line); the key type is read
    // from the blob itself.
    static Result<PublicKey> parse_base64(std::string_view base64);
    // Equal when both are the same public key.
    bool operator==(const PublicKey& other) const;
    std::string type_name() const;
    void* handle() const { return m_key.get(); }

private:
    friend class Connection;
    explicit PublicKey(std::shared_ptr<void> key) : m_key(std::move(key)) {}
    std::shared_ptr<void> m_key;
};

// OtherTypes: the host is recorded, but only with keys of other types than the one the server showed.
enum class KnownHost { Known, Unknown, OtherTypes };

// The name a known-hosts file records a host under: `host` on port 22, else "[host]:port".
std::string known_host_name(std::string_view host, uint16_t port);

// Looks `key` up for the host in the text of a known-hosts file in OpenSSH's format: the name looked up is
// known_host_name(); patterns may be comma-separated lists with "*", "?" and "!", or hashed
// ("|1|salt|hash"). "@revoked" and "@cert-authority" lines and malformed lines are skipped. Known when a
// matching line holds the key; the error "Key changed, line N" when matching lines hold other keys of its
// type, OtherTypes when they hold keys of other types only (as OpenSSH, which then knows no key).
Result<KnownHost> check_known_hosts(std::string_view host, uint16_t port, const PublicKey& key,
                                    std::string_view known_hosts);

// What a session channel delivers, in arrival order.
struct ChannelMessage {
    enum class Kind { Data, ExtendedData, Eof, Close, ExitStatus, ExitSignal, Failure };
    Kind kind = Kind::Data;
    std::string data;    // Data and ExtendedData
    int exit_status = 0; // ExitStatus
};

struct ConnectOptions {
    std::string host;
    uint16_t port = 22;
    // Consulted only to prefer the host-key algorithms already recorded for the host.
    std::string known_hosts;
    // Judges the server's host key; an error ends the connection with that message.
    std::function<Result<void>(const PublicKey&)> check_host_key;
};

// A connected Unix-domain socket to an SSH agent.
class AgentSocket {
public:
    // Connects to the agent listening at `path`; the error is the system's reason.
    static Result<AgentSocket> connect(const std::string& path);
    AgentSocket(AgentSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    AgentSocket& operator=(AgentSocket&&) = delete;
    ~AgentSocket();
    int release() { return std::exchange(m_fd, -1); }

private:
    explicit AgentSocket(int fd) : m_fd(fd) {}
    int m_fd;
};

enum class AgentAuth { Accepted, NoneAccepted };

// One SSH connection and at most one session channel on it. A step that runs out of time fails with the
// code DeadlineExceeded and the message "timed out"; one refused on the UI thread fails with the runtime's
// error; any other failure is libssh's message.
class Connection {
public:
    // Resolves the host, connects over TCP and completes the key exchange; the host key is judged before
    // anything else is sent.
    static Result<std::unique_ptr<Connection>> connect(const ConnectOptions& options, Deadline deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Tries the agent's identities in the agent's order as `user`, the agent signing (RSA with the hash the
    // server announces in server-sig-algs); stops at the first one the server accepts.
    Result<AgentAuth> authenticate_with_agent(AgentSocket agent, const std::string& user, Deadline deadline);

    // Opens a session channel and requests `command` with a reply. A refused request is not an error here:
    // it arrives as the channel's first message, Failure.
    Result<void> exec(const std::string& command, Deadline deadline);

    // The channel's next message; DeadlineExceeded when none arrives before `deadline`. After Close, the channel has
    // ended and every further call answers Close.
    Result<ChannelMessage> next_message(Deadline deadline);

    // Sends all of `data` on the channel and waits until it has left for the server.
    Result<void> send(std::string_view data, Deadline deadline);

    // Closes the channel and disconnects (reason: by application, with `description`), waiting for the
    // bytes to leave at most until `deadline`. Further calls do nothing.
    void close(const std::string& description, Deadline deadline);

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tk::ssh
