/*
 * Runs Git's fetch and push exchanges over SSH for libgit2's smart transport.
 * ssh_transport_factory refuses custom SSH commands, reads credential.username and hands libgit2 a
 * non-RPC subtransport definition, from which make_subtransport builds a SubtransportC around an
 * SshSubtransport. A reference-list request opens a new connection (host key check, agent
 * authentication, started command) and wraps its shared SshSession in a stream. Later requests of
 * the same exchange reuse that stream. SshSession serialises reads and writes under one mutex,
 * buffers surplus output, keeps the tail of the command's error output and remembers the first
 * failure.
 */
#include "transport/ssh_transport.h"

#include <git2/sys/transport.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "git/git_util.h"
#include "transport/ssh_target.h"

namespace gc {
namespace {

using Clock = std::chrono::steady_clock;
using tk::ssh::ChannelMessage;

// Limits in milliseconds, read afresh by each ssh_limits call and replaced by
// set_ssh_limits_for_testing.
std::atomic<int64_t> g_connect_ms{30000};
std::atomic<int64_t> g_read_ms{60000};
std::atomic<int64_t> g_write_ms{60000};
std::atomic<int64_t> g_close_ms{2000};

constexpr const char* k_disconnect_description = "Git operation finished";
// How much of the command's error output is kept for the failure text.
constexpr size_t k_error_output_limit = 4096;

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !base::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// Everything from name resolution to the started command, within one deadline.
Result<std::unique_ptr<tk::ssh::Connection>> open_connection(const SshTarget& target, const std::string& command) {
    // One deadline covers connecting, agent authentication and starting the command. With the
    // default 30000 ms, a handshake that takes 25 s leaves 5 s for the rest.
    auto deadline = Clock::now() + ssh_limits().connect;
    // Timeouts from any step get one fixed text; other errors keep their own messages.
    auto reason = [](const base::Error& error) {
        if (error.code() == base::ErrorCode::DeadlineExceeded)
            return std::string("SSH connection or authentication timed out");
        return error.message();
    };

    // The home directory is found before any network work, and failing to find it aborts the
    // connection.
    std::string home = TRY(ssh_home_directory());
    HostTrust trust{target.host, target.port, home + "/.ssh/known_hosts"};
    tk::ssh::ConnectOptions options;
    options.host = target.host;
    options.port = target.port;
    options.known_hosts = trust.known_hosts;
    // The callback captures trust by reference, so it is valid only while open_connection runs;
    // only a refusal's message is passed on.
    options.check_host_key = [&trust](const tk::ssh::PublicKey& key) -> Result<void> {
        if (auto accepted = check_server_key(trust, key); !accepted)
            return base::fail(accepted.error().message());
        return {};
    };
    auto connection = tk::ssh::Connection::connect(options, deadline);
    if (!connection)
        return base::fail(reason(connection.error()));

    // The agent is the only way to authenticate: without SSH_AUTH_SOCK, or when its socket cannot
    // be reached, no other method is tried.
    auto socket_path = environment_text("SSH_AUTH_SOCK");
    if (!socket_path)
        return base::fail("cannot connect to SSH agent");
    auto agent = tk::ssh::AgentSocket::connect(*socket_path);
    if (!agent)
        return base::fail("cannot connect to SSH agent");
    auto auth = (*connection)->authenticate_with_agent(std::move(*agent), target.user, deadline);
    if (!auth)
        return base::fail(reason(auth.error()));
    // Any outcome other than Accepted is a failure, even when the call itself succeeded.
    if (*auth != tk::ssh::AgentAuth::Accepted)
        return base::fail("SSH agent has no accepted public-key identity");

    if (auto started = (*connection)->exec(command, deadline); !started)
        return base::fail(reason(started.error()));
    return std::move(*connection);
}

} // namespace

SshLimits ssh_limits() {
    return {std::chrono::milliseconds(g_connect_ms.load()), std::chrono::milliseconds(g_read_ms.load()),
            std::chrono::milliseconds(g_write_ms.load()), std::chrono::milliseconds(g_close_ms.load())};
}

void set_ssh_limits_for_testing(SshLimits limits) {
    g_connect_ms = limits.connect.count();
    g_read_ms = limits.read.count();
    g_write_ms = limits.write.count();
    g_close_ms = limits.close.count();
}

// For the path it's.git the quoted argument becomes 'it'\''s.git': the quote is closed, an escaped
// quote follows, and the quote is reopened.
std::string ssh_remote_command(Service service, std::string_view path) {
    std::string command(service_program(service));
    command += " '";
    for (char c : path) {
        if (c == '\'')
            command += "'\\''";
        else
            command += c;
    }
    command += '\'';
    return command;
}

namespace {

// The command's error output as one line of text: its lines joined, blank ones left out.
std::string error_output_text(std::string_view errors) {
    // For "fatal: x\n\n  hint \n" the result is "fatal: x; hint"; any controls left in the joined
    // text are masked.
    std::string out;
    while (!errors.empty()) {
        size_t end = errors.find('\n');
        std::string_view line = base::trim(errors.substr(0, end));
        errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
        if (line.empty())
            continue;
        if (!out.empty())
            out += "; ";
        out += line;
    }
    return base::mask_controls(out);
}

} // namespace

// Only the first message is kept, so a later failure returns the first text instead of its own.
std::unexpected<base::Error> SshSession::broken(std::string message) {
    if (!m_failure)
        m_failure = std::move(message);
    return base::fail(*m_failure);
}

SshSession::~SshSession() {
    std::lock_guard lock(m_mutex);
    close_locked();
}

// The order matters. Buffered bytes are served even after a failure or close; then a remembered
// failure is repeated; then a closed session reads as the end. Only after that is the connection
// waited on.
Result<size_t> SshSession::read(char* buffer, size_t size) {
    if (size == 0)
        return 0;
    std::lock_guard lock(m_mutex);
    auto serve_pending = [&] {
        size_t n = std::min(size, m_pending.size() - m_position);
        std::memcpy(buffer, m_pending.data() + m_position, n);
        m_position += n;
        return n;
    };
    if (m_position < m_pending.size())
        return serve_pending();
    if (m_failure)
        return base::fail(*m_failure);
    if (m_closed)
        return 0;
    // The deadline covers the whole call, not each message, so error output and empty messages all
    // count against the same read limit.
    auto deadline = Clock::now() + ssh_limits().read;
    for (;;) {
        auto message = m_connection->next_message(deadline);
        if (!message) {
            if (message.error().code() == base::ErrorCode::DeadlineExceeded)
                return broken("SSH read timed out");
            return broken(message.error().message());
        }
        switch (message->kind) {
        case ChannelMessage::Kind::Data:
            m_pending = std::move(message->data);
            m_position = 0;
            // A Data message with no bytes serves 0, which would read as the end, so the loop
            // waits for more instead.
            if (size_t n = serve_pending(); n > 0)
                return n;
            break;
        case ChannelMessage::Kind::ExitStatus:
            // A zero status is not the end; reading goes on until the channel closes.
            if (message->exit_status != 0) {
                // The command's own words say why, as git shows them ("does not appear to be a git
                // repository").
                std::string text = "remote Git command exited with status " + std::to_string(message->exit_status);
                if (std::string said = error_output_text(m_errors); !said.empty())
                    text += ": " + said;
                return broken(std::move(text));
            }
            break;
        case ChannelMessage::Kind::ExitSignal:
        case ChannelMessage::Kind::Failure:
            return broken("remote rejected or terminated the Git command");
        // Close ends the output. After it, every write except libgit2's flush packet fails.
        case ChannelMessage::Kind::Close:
            m_remote_closed = true;
            return 0;
        case ChannelMessage::Kind::ExtendedData:
            m_errors += message->data;
            // Only the last 4096 bytes are kept: after 5000 bytes the first 904 are dropped.
            if (m_errors.size() > k_error_output_limit)
                m_errors.erase(0, m_errors.size() - k_error_output_limit);
            break;
        // End of data alone is not the end; reading waits for Close.
        case ChannelMessage::Kind::Eof:
            break;
        }
    }
}

Result<size_t> SshSession::write(const char* data, size_t size) {
    if (size == 0)
        return 0;
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return base::fail(*m_failure);
    if (m_closed)
        return base::fail("SSH session is closed");
    if (m_remote_closed) {
        // libgit2 says goodbye with a flush packet when it lets go of the connection; to a server that has
        // already gone it is dropped, and whatever ended the exchange (an early end of the output) stays
        // the reason.
        if (std::string_view(data, size) == "0000")
            return size;
        return broken("the remote end hung up unexpectedly");
    }
    // Each write gets its own deadline of the write limit.
    auto sent = m_connection->send(std::string_view(data, size), Clock::now() + ssh_limits().write);
    if (!sent) {
        if (sent.error().code() == base::ErrorCode::DeadlineExceeded)
            return broken("SSH write timed out");
        return broken(sent.error().message());
    }
    return size;
}

void SshSession::close() {
    std::lock_guard lock(m_mutex);
    close_locked();
}

void SshSession::close_locked() {
    if (m_closed)
        return;
    m_closed = true;
    // How the close went does not change the operation's outcome. After a failure nothing more is waited
    // for: what did not leave by then will not.
    m_connection->close(k_disconnect_description, m_failure ? Clock::now() : Clock::now() + ssh_limits().close);
}

Result<std::unique_ptr<SshStream>> SshSubtransport::action(const std::string& url, Service service) {
    {
        // Refused before any connection is made.
        std::lock_guard lock(m_mutex);
        if (m_session)
            return base::fail("SSH session is already open");
    }
    auto target = parse_ssh_target(url, m_username);
    if (!target)
        return base::fail("SSH: " + target.error().message());
    // The mutex is not held while connecting, so the session is checked again afterwards. A
    // session stored meanwhile wins, and the new one is dropped, its destructor closing the
    // connection.
    auto connection = open_connection(*target, ssh_remote_command(service, target->path));
    if (!connection)
        return base::fail("SSH: " + connection.error().message());
    // Shared with the stream, so the session outlives whichever of the subtransport and the stream
    // lets go first.
    auto session = std::make_shared<SshSession>(std::move(*connection));

    std::lock_guard lock(m_mutex);
    if (m_session)
        return base::fail("SSH session is already open");
    m_session = session;
    return std::make_unique<SshStream>(std::move(session));
}

void SshSubtransport::close() {
    std::shared_ptr<SshSession> session;
    {
        std::lock_guard lock(m_mutex);
        // The session is taken out under the mutex and closed outside it, so the close wait does
        // not block the subtransport. A stream that still holds the session then reads only its
        // buffered bytes, then the end.
        session = std::move(m_session);
    }
    if (session)
        session->close();
}

namespace {

using StreamC = SmartStream<SshStream>;

// libgit2's structures with the C++ objects behind them; the libgit2 part comes first.
struct SubtransportC {
    // The callbacks cast libgit2's pointers to SubtransportC, which works only because this field
    // is first.
    git_smart_subtransport parent;
    SshSubtransport* self;
    // The stream libgit2 holds, handed out again for the exchange after the reference list.
    StreamC* current;
};

void stream_free(git_smart_subtransport_stream* stream) {
    auto* c = reinterpret_cast<StreamC*>(stream);
    auto* owner = reinterpret_cast<SubtransportC*>(c->parent.subtransport);
    // Clears the owner's current stream when it is this one, so a later negotiation request fails
    // instead of using freed memory. The owner is null when the subtransport was freed first.
    if (owner && owner->current == c)
        owner->current = nullptr;
    delete c->self;
    delete c;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* transport, const char* url,
                        git_smart_service_t action) try {
    auto* owner = reinterpret_cast<SubtransportC*>(transport);
    auto service = service_from_libgit2(action);
    if (!service)
        return report_transport_error("unknown Git service requested", GIT_ERROR_SSH);
    // With one persistent stream, libgit2 asks again for the negotiation or the upload and expects the
    // stream it already holds; without one there is nothing to continue, and no new connection is made.
    if (!is_list_service(*service)) {
        if (!owner->current)
            return report_transport_error("SSH session is not open", GIT_ERROR_SSH);
        *out = &owner->current->parent;
        return 0;
    }
    // Only a reference-list request connects; the new stream replaces current for the requests
    // that follow.
    auto stream = owner->self->action(url, *service);
    if (!stream)
        return report_transport_error(stream.error(), GIT_ERROR_SSH);
    auto* c = StreamC::wrap(transport, *stream, stream_free);
    owner->current = c;
    *out = &c->parent;
    return 0;
} catch (...) {
    return report_transport_error("SSH transport failed", GIT_ERROR_SSH);
}

int subtransport_close(git_smart_subtransport* transport) try {
    // Failures while closing are swallowed; libgit2 always gets 0.
    reinterpret_cast<SubtransportC*>(transport)->self->close();
    return 0;
} catch (...) {
    return 0;
}

void subtransport_free(git_smart_subtransport* transport) {
    auto* c = reinterpret_cast<SubtransportC*>(transport);
    // Detaches the current stream so that its later stream_free does not touch the freed owner.
    if (c->current)
        c->current->parent.subtransport = nullptr;
    delete c->self;
    delete c;
}

struct Prepared {
    std::optional<std::string> username;
};

int make_subtransport(git_smart_subtransport** out, git_transport*, void* param) try {
    // param is the Prepared built by ssh_transport_factory; the username is moved out of it into
    // the new SshSubtransport.
    auto* prepared = static_cast<Prepared*>(param);
    auto* c = new SubtransportC{};
    c->parent.action = subtransport_action;
    c->parent.close = subtransport_close;
    c->parent.free = subtransport_free;
    c->self = new SshSubtransport(std::move(prepared->username));
    *out = &c->parent;
    return 0;
} catch (...) {
    return report_transport_error("SSH transport failed", GIT_ERROR_SSH);
}

// A string value of the configuration, when it has one that reads as text.
std::optional<std::string> config_text(git_config* config, const char* name) {
    GitValue<git_buf> value;
    // A missing key or failed lookup clears libgit2's error so that it is not reported later as if
    // it belonged to another call.
    if (git_config_get_string_buf(&value.value, config, name) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (!value->ptr || !base::is_valid_utf8(value->ptr))
        return std::nullopt;
    return std::string(value->ptr);
}

} // namespace

int ssh_transport_factory(git_transport** out, git_remote* owner, void*) try {
    auto config = context_config_snapshot();
    if (!config)
        return report_transport_error(config.error().message(), GIT_ERROR_NONE);
    GitPtr<git_config> snapshot = std::move(*config);
    // Any set GIT_SSH_COMMAND or GIT_SSH, even an empty one, refuses the transport, as does a
    // core.sshCommand value that reads as text.
    if (config_text(snapshot.get(), "core.sshCommand") || std::getenv("GIT_SSH_COMMAND") || std::getenv("GIT_SSH"))
        return report_transport_error("custom SSH commands are unsupported by the built-in SSH transport",
                                      GIT_ERROR_SSH);
    Prepared prepared{config_text(snapshot.get(), "credential.username")};
    // The 0 asks libgit2 for a non-RPC exchange over one persistent stream, which is why later
    // service requests get the stream already held.
    git_smart_subtransport_definition definition{make_subtransport, 0, &prepared};
    return git_transport_smart(out, owner, &definition);
} catch (...) {
    return report_transport_error("SSH transport failed", GIT_ERROR_SSH);
}

} // namespace gc
