#pragma once

// The SSH transport that libgit2 uses for "ssh", "git+ssh" and "ssh+git" remotes and scp-like addresses:
// one connection per fetch or push, the host trusted only through the user's known-hosts file, the user
// authenticated only through the SSH agent, and "git-upload-pack" or "git-receive-pack" run in one session
// channel that carries the whole exchange. Every wait has a fixed limit; custom SSH commands are refused.

#include <git2.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/ssh_client.h"
#include "transport/context.h"

namespace gc {

struct SshLimits {
    std::chrono::milliseconds connect{30000}; // from name resolution to the started command
    std::chrono::milliseconds read{60000};    // per read that has to wait
    std::chrono::milliseconds write{60000};   // per write
    std::chrono::milliseconds close{2000};
};
SshLimits ssh_limits();
// For tests: shorter limits than the real ones.
void set_ssh_limits_for_testing(SshLimits limits);

// The command run on the server: the service's program and the path in single quotes, each quote in the
// path written as '\'' so that it survives the server's shell.
std::string ssh_remote_command(Service service, std::string_view path);

// One connection running the Git command, shared by the subtransport and its stream.
class SshSession {
public:
    explicit SshSession(std::unique_ptr<tk::ssh::Connection> connection) : m_connection(std::move(connection)) {}
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // Bytes from the command's output; 0 at its end. Bytes beyond `size` wait for the next call. A command
    // that fails is reported with its exit status and its error output.
    Result<size_t> read(char* buffer, size_t size);
    // Sends all bytes to the command's input.
    Result<size_t> write(const char* data, size_t size);
    // Closes the channel and disconnects, waiting at most the close limit; a second call does nothing.
    void close();

private:
    void close_locked();

    // Remembers the first failure: after it every read and write fails at once with the same text (after a
    // timed-out write the channel cannot be trusted to carry anything, and libgit2's farewell must not
    // replace the reason).
    std::unexpected<base::Error> broken(std::string message);

    std::mutex m_mutex;
    std::unique_ptr<tk::ssh::Connection> m_connection;
    std::string m_pending;
    size_t m_position = 0;
    bool m_closed = false;
    std::optional<std::string> m_failure;
    bool m_remote_closed = false; // the server closed the channel
    std::string m_errors;         // the end of the command's error output
};

class SshStream {
public:
    static constexpr const char* k_failure = "SSH stream failed";
    explicit SshStream(std::shared_ptr<SshSession> session) : m_session(std::move(session)) {}
    Result<size_t> read(char* buffer, size_t size) { return m_session->read(buffer, size); }
    Result<size_t> write(const char* data, size_t size) { return m_session->write(data, size); }

private:
    std::shared_ptr<SshSession> m_session;
};

class SshSubtransport {
public:
    explicit SshSubtransport(std::optional<std::string> username) : m_username(std::move(username)) {}
    // Connects and starts the service's command; the error is what to hand to libgit2.
    Result<std::unique_ptr<SshStream>> action(const std::string& url, Service service);
    // Lets go of the session and closes it.
    void close();

private:
    std::optional<std::string> m_username;
    std::mutex m_mutex;
    std::shared_ptr<SshSession> m_session;
};

// libgit2's factory for "ssh", "git+ssh", "ssh+git" and scp-like addresses.
int ssh_transport_factory(git_transport** out, git_remote* owner, void* param);

} // namespace gc
