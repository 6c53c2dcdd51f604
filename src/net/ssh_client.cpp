/*
 * Speaks SSH through libssh in non-blocking mode. Known-hosts text is checked here in OpenSSH's
 * format, and an agent is reached over a Unix socket. A Connection runs each libssh step through
 * Impl::drive, which waits on an ssh_event until the caller's deadline. Calls go in order: connect
 * (host key judged by the caller's check), authenticate_with_agent, exec, then send and
 * next_message, and finally close. libssh callbacks queue channel events as ChannelMessages in
 * Impl, and next_message hands them out in arrival order, polling only when the queue is empty.
 */
#include "net/ssh_client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "toolkit/sys/runtime.h"

namespace tk::ssh {
namespace {

std::once_flag g_init_once;

// libssh's global setup runs once per process, before the first key parse or connection.
void ensure_libssh() {
    std::call_once(g_init_once, [] { ssh_init(); });
}

// The key is freed with ssh_key_free when its last shared owner goes, so copies of a PublicKey
// share one key.
std::shared_ptr<void> own_key(ssh_key key) {
    return std::shared_ptr<void>(key, [](void* k) { ssh_key_free(static_cast<ssh_key>(k)); });
}

// Strict base64 (with optional padding); nothing when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Trailing "=" padding is optional and ignored; an "=" anywhere else is not a base64 character
    // and fails the decode.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // Each character gives 6 bits, and every full 8 bits become a byte. So 4 characters make 3
    // bytes, 3 make 2 and 2 make 1, but a single leftover character cannot make a byte, so that
    // length is rejected.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0)
            return std::nullopt;
        // Only the low bits of acc are read; bits shifted out of the 32-bit value no longer
        // matter.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// OpenSSH's pattern match: "*" any run, "?" any one character, ASCII case ignored.
bool glob_match(std::string_view pattern, std::string_view name) {
    // After a mismatch following a "*", the star is retried one character further into the name.
    // For "*.com" against "a.b.com", the star takes nothing, then "a", then "a.b", which matches.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars may match nothing, so "git*" matches "git".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// A hashed host field, "|1|" + base64(salt) + "|" + base64(HMAC-SHA1(salt, name)).
bool hashed_match(std::string_view field, std::string_view name) {
    // The caller has checked the "|1|" prefix. A salted hash matches only by recomputing the HMAC
    // of the name with the recorded salt, and the recorded hash must be SHA-1's 20 bytes.
    field.remove_prefix(3);
    size_t bar = field.find('|');
    if (bar == std::string_view::npos)
        return false;
    auto salt = decode_base64(field.substr(0, bar));
    auto hash = decode_base64(field.substr(bar + 1));
    if (!salt || !hash || hash->size() != 20)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length))
        return false;
    return length == hash->size() && std::memcmp(digest, hash->data(), length) == 0;
}

// Whether the host field of a known-hosts line names `name`: one hashed name, or a comma-separated list of
// patterns in which a matching negated pattern ("!") rules the line out.
bool host_matches(std::string_view field, std::string_view name) {
    // A hashed field holds exactly one name; any other field is a list of patterns.
    if (field.starts_with("|1|"))
        return hashed_match(field, name);
    bool matched = false;
    while (true) {
        size_t comma = field.find(',');
        std::string_view pattern = field.substr(0, comma);
        bool negated = pattern.starts_with('!');
        if (negated)
            pattern.remove_prefix(1);
        // Empty patterns, from "a,,b" or a lone "!", are ignored. A negated match rules the line
        // out at once, even after a positive pattern has already matched.
        if (!pattern.empty() && glob_match(pattern, name)) {
            if (negated)
                return false;
            matched = true;
        }
        if (comma == std::string_view::npos)
            break;
        field.remove_prefix(comma + 1);
    }
    return matched;
}

// Splits on spaces and tabs and drops empty runs; the views point into `line`.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// libssh writes to the agent socket without MSG_NOSIGNAL: an agent that goes away mid-request must end the
// attempt with an error, not the process. SIGPIPE is held back on this thread, and one raised meanwhile is
// taken off again.
class SigpipeHeldBack {
public:
    // Notes whether SIGPIPE was already pending before blocking it, so that the destructor
    // consumes only a signal raised while it was held back.
    SigpipeHeldBack() {
        sigset_t pending;
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeHeldBack() {
        sigset_t pending;
        sigpending(&pending);
        // A zero timeout lets sigtimedwait take the pending SIGPIPE without waiting. The old mask
        // is restored only afterwards, so the discarded signal is never delivered.
        if (!m_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{0, 0};
            sigtimedwait(&m_pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_was_pending = false;
};

std::unexpected<base::Error> timed_out() { return base::fail(base::ErrorCode::DeadlineExceeded, "timed out"); }

} // namespace

// Reads the key type from the decoded blob's first SSH string, a 4-byte big-endian length followed
// by that many bytes (length 11, then an 11-byte name). libssh then imports the key from the
// original base64 text with that type.
Result<PublicKey> PublicKey::parse_base64(std::string_view base64) {
    ensure_libssh();
    auto blob = decode_base64(base64);
    // The blob starts with the key type as an SSH string.
    if (!blob || blob->size() < 4)
        return base::fail("invalid SSH public key");
    uint32_t length = (uint8_t((*blob)[0]) << 24) | (uint8_t((*blob)[1]) << 16) | (uint8_t((*blob)[2]) << 8) |
                      uint8_t((*blob)[3]);
    // A zero length, or one that runs past the blob, is rejected before the substring is taken.
    if (length == 0 || length > blob->size() - 4)
        return base::fail("invalid SSH public key");
    std::string type_name = blob->substr(4, length);
    enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN)
        return base::fail("unsupported SSH public key type " + type_name);
    ssh_key key = nullptr;
    std::string text(base64);
    if (ssh_pki_import_pubkey_base64(text.c_str(), type, &key) != SSH_OK || !key)
        return base::fail("invalid SSH public key");
    return PublicKey(own_key(key));
}

// Compares the public parts only, so two holders of equal keys compare equal.
bool PublicKey::operator==(const PublicKey& other) const {
    return ssh_key_cmp(static_cast<ssh_key>(m_key.get()), static_cast<ssh_key>(other.m_key.get()),
                       SSH_KEY_CMP_PUBLIC) == 0;
}

std::string PublicKey::type_name() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(static_cast<ssh_key>(m_key.get())));
    return name ? name : "unknown";
}

// Port 22 gives the bare host; any other port gives "[host]:port", for example
// "[example.com]:2222", the form known-hosts lines record.
std::string known_host_name(std::string_view host, uint16_t port) {
    return port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
}

// Scans every line. An exact key match answers Known at once, wherever it appears. Otherwise a
// same-type key recorded under the name counts as a change and names the first such line, counted
// from 1. That outranks keys of other types only (OtherTypes), which outrank no entry at all
// (Unknown).
Result<KnownHost> check_known_hosts(std::string_view host, uint16_t port, const PublicKey& key,
                                    std::string_view known_hosts) {
    std::string name = known_host_name(host, port);
    std::string type = key.type_name();
    size_t changed_line = 0;
    bool other_types = false;
    size_t number = 0;
    while (!known_hosts.empty()) {
        size_t end = known_hosts.find('\n');
        std::string_view line = known_hosts.substr(0, end);
        // The last line needs no newline, and a CRLF line ending loses its CR.
        known_hosts.remove_prefix(end == std::string_view::npos ? known_hosts.size() : end + 1);
        ++number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto words = fields(line);
        // Comments, marker lines starting with "@" and lines with fewer than three fields are
        // skipped, as are lines whose key does not parse.
        if (words.size() < 3 || words[0].starts_with('#') || words[0].starts_with('@'))
            continue;
        if (!host_matches(words[0], name))
            continue;
        auto recorded = PublicKey::parse_base64(words[2]);
        if (!recorded)
            continue;
        if (*recorded == key)
            return KnownHost::Known;
        if (recorded->type_name() != type)
            other_types = true;
        else if (changed_line == 0)
            changed_line = number;
    }
    if (changed_line != 0)
        return base::fail("Key changed, line " + std::to_string(changed_line));
    return other_types ? KnownHost::OtherTypes : KnownHost::Unknown;
}

Result<AgentSocket> AgentSocket::connect(const std::string& path) {
    sockaddr_un address{};
    // The path must fit in sun_path with room for the terminating NUL, which the zeroed address
    // supplies.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return base::fail("invalid agent socket path");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return base::fail(std::strerror(errno));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close can change it.
        int error = errno;
        ::close(fd);
        return base::fail(std::strerror(error));
    }
    return AgentSocket(fd);
}

AgentSocket::~AgentSocket() {
    if (m_fd >= 0)
        ::close(m_fd);
}

struct Connection::Impl {
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    // Whether the session is registered with `event`. It is added on the first wait and must be
    // removed before the event is freed.
    bool event_has_session = false;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    // The channel callbacks fill this during polling, and next_message drains it.
    std::deque<ChannelMessage> messages;
    // A Close message has been handed out, so next_message answers Close from then on without
    // polling.
    bool channel_ended = false;
    // close() has run; send then refuses, and next_message answers Close once the queue is empty.
    bool closed = false;

    ~Impl() {
        if (event) {
            if (event_has_session)
                ssh_event_remove_session(event, session);
            ssh_event_free(event);
        }
        // Frees the channel too.
        if (session)
            ssh_free(session);
    }

    // libssh's last error text, or `fallback` when it has none.
    std::unexpected<base::Error> failure(std::string_view fallback) const {
        const char* text = ssh_get_error(session);
        return base::fail(text && *text ? text : std::string(fallback));
    }

    // Waits for traffic until `deadline` at the latest and handles what arrived.
    Result<void> wait(Deadline deadline) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as timed out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return timed_out();
        if (!event_has_session) {
            if (ssh_event_add_session(event, session) != SSH_OK)
                return failure("SSH connection is not open");
            event_has_session = true;
        }
        // The poll timeout is clamped to INT_MAX milliseconds; a session found closed after the
        // poll is reported as lost.
        int rc = ssh_event_dopoll(event, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (rc == SSH_ERROR || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            return failure("SSH connection lost");
        return {};
    }

    // Calls a non-blocking libssh step until it stops asking to be called again.
    template <typename Step>
    Result<int> drive(Deadline deadline, int again, Step&& step) {
        // Returns the first result other than `again`, success or failure, for the caller to
        // judge. Each wait ends by the deadline, so a step that keeps asking to be called again
        // ends in a timeout.
        for (;;) {
            int rc = step();
            if (rc != again)
                return rc;
            TRY(wait(deadline));
        }
    }

    // The callbacks run inside ssh_event_dopoll, and each one queues one message. Returning len
    // tells libssh that all the data was consumed.
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
        static_cast<Impl*>(self)->messages.push_back(
            {is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data,
             std::string(static_cast<const char*>(data), len), 0});
        return static_cast<int>(len);
    }
    static void on_eof(ssh_session, ssh_channel, void* self) {
        static_cast<Impl*>(self)->messages.push_back({ChannelMessage::Kind::Eof, {}, 0});
    }
    static void on_close(ssh_session, ssh_channel, void* self) {
        static_cast<Impl*>(self)->messages.push_back({ChannelMessage::Kind::Close, {}, 0});
    }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* self) {
        static_cast<Impl*>(self)->messages.push_back({ChannelMessage::Kind::ExitStatus, {}, status});
    }
    // Signal details are dropped, and the message carries status 0.
    static void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* self) {
        static_cast<Impl*>(self)->messages.push_back({ChannelMessage::Kind::ExitSignal, {}, 0});
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::connect(const ConnectOptions& options, Deadline deadline) {
    // Fails before doing any work when the calling thread may not block.
    TRY(tk::runtime::check_may_block());
    ensure_libssh();
    auto impl = std::make_unique<Impl>();
    impl->session = ssh_new();
    impl->event = ssh_event_new();
    if (!impl->session || !impl->event)
        return base::fail("cannot create an SSH session");
    ssh_session s = impl->session;
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    unsigned int port = options.port;
    // libssh expands "%" escapes in this path; such a path only loses the algorithm preference.
    std::string known_hosts = options.known_hosts.find('%') == std::string::npos ? options.known_hosts : "/dev/null";
    // The user's SSH config is not read, logging is off, and the global known-hosts path is
    // /dev/null.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOST, options.host.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0)
        return impl->failure("invalid SSH connection settings");
    // Non-blocking from here on: each step below may return SSH_AGAIN, and drive repeats it until
    // it finishes.
    ssh_set_blocking(s, 0);

    if (TRY(impl->drive(deadline, SSH_AGAIN, [&] { return ssh_connect(s); })) != SSH_OK)
        return impl->failure("SSH connection failed");

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw)
        return impl->failure("SSH server sent no host key");
    // The caller's check judges the host key before the Connection exists; if the check fails, the
    // session is freed along with impl.
    PublicKey server_key(own_key(raw));
    TRY(options.check_host_key(server_key));
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Result<AgentAuth> Connection::authenticate_with_agent(AgentSocket agent, const std::string& user, Deadline deadline) {
    TRY(tk::runtime::check_may_block());
    ssh_session s = m_impl->session;
    // The agent is spoken to synchronously; its socket carries the same deadline.
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return timed_out();
    // After release, the AgentSocket no longer closes the descriptor; if libssh refuses it, it is
    // closed here.
    int fd = agent.release();
    timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (ssh_set_agent_socket(s, fd) != SSH_OK) {
        ::close(fd);
        return m_impl->failure("cannot use the SSH agent");
    }
    // SIGPIPE stays held back for the whole agent exchange, until this function returns.
    SigpipeHeldBack held_back;
    int rc = TRY(m_impl->drive(deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(s, user.c_str()); }));
    if (rc == SSH_AUTH_SUCCESS)
        return AgentAuth::Accepted;
    // A refusal by the server, including partial success, is a normal answer rather than an error.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
        return AgentAuth::NoneAccepted;
    // An agent socket timeout shows up as a plain failure, so once the deadline has passed it is
    // reported as a timeout instead.
    if (Clock::now() >= deadline)
        return timed_out();
    return m_impl->failure("SSH authentication failed");
}

Result<void> Connection::exec(const std::string& command, Deadline deadline) {
    TRY(tk::runtime::check_may_block());
    Impl& impl = *m_impl;
    impl.channel = ssh_channel_new(impl.session);
    if (!impl.channel)
        return impl.failure("cannot create an SSH channel");
    // The callback struct lives in Impl, whose address stays fixed behind the unique_ptr, so
    // libssh can keep pointing at it.
    impl.callbacks = {};
    ssh_callbacks_init(&impl.callbacks);
    impl.callbacks.userdata = &impl;
    impl.callbacks.channel_data_function = &Impl::on_data;
    impl.callbacks.channel_eof_function = &Impl::on_eof;
    impl.callbacks.channel_close_function = &Impl::on_close;
    impl.callbacks.channel_exit_status_function = &Impl::on_exit_status;
    impl.callbacks.channel_exit_signal_function = &Impl::on_exit_signal;
    ssh_set_channel_callbacks(impl.channel, &impl.callbacks);

    if (TRY(impl.drive(deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(impl.channel); })) != SSH_OK)
        return impl.failure("cannot open an SSH session channel");
    // When the server denies the command request, exec still succeeds and queues a Failure message
    // for next_message; any other error fails exec.
    if (TRY(impl.drive(deadline, SSH_AGAIN, [&] { return ssh_channel_request_exec(impl.channel, command.c_str()); })) !=
        SSH_OK) {
        if (ssh_get_error_code(impl.session) != SSH_REQUEST_DENIED)
            return impl.failure("SSH command request failed");
        impl.messages.push_back({ChannelMessage::Kind::Failure, {}, 0});
    }
    return {};
}

Result<ChannelMessage> Connection::next_message(Deadline deadline) {
    Impl& impl = *m_impl;
    for (;;) {
        // Queued messages are handed out before any closed state is checked, so data that arrived
        // before a close is not lost.
        if (!impl.messages.empty()) {
            ChannelMessage message = std::move(impl.messages.front());
            impl.messages.pop_front();
            if (message.kind == ChannelMessage::Kind::Close)
                impl.channel_ended = true;
            return message;
        }
        // After the channel's Close message, after close(), or when there is no channel, every
        // call answers Close.
        if (impl.channel_ended || impl.closed || !impl.channel)
            return ChannelMessage{ChannelMessage::Kind::Close, {}, 0};
        TRY(tk::runtime::check_may_block());
        TRY(impl.wait(deadline));
    }
}

Result<void> Connection::send(std::string_view data, Deadline deadline) {
    TRY(tk::runtime::check_may_block());
    Impl& impl = *m_impl;
    if (impl.closed || !impl.channel)
        return base::fail("SSH channel is closed");
    while (!data.empty()) {
        // Each write is capped at 2^30 bytes so that its length fits the uint32_t parameter, and
        // libssh may take fewer bytes than it was offered.
        uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 30));
        int n = ssh_channel_write(impl.channel, data.data(), piece);
        if (n < 0)
            return impl.failure("SSH write failed");
        data.remove_prefix(static_cast<size_t>(n));
        // Part left: the server's window is full; wait for it to open.
        if (!data.empty())
            TRY(impl.wait(deadline));
    }
    // Returns only after libssh has flushed everything it buffered, or with the deadline's error.
    while (ssh_get_status(impl.session) & SSH_WRITE_PENDING)
        TRY(impl.wait(deadline));
    return {};
}

// Runs once; later calls return at once. `closed` is set first, so the Connection counts as closed
// even when the thread may not block and nothing is sent.
void Connection::close(const std::string& description, Deadline deadline) {
    Impl& impl = *m_impl;
    if (impl.closed)
        return;
    impl.closed = true;
    if (!tk::runtime::check_may_block())
        return;
    if (impl.channel && ssh_channel_is_open(impl.channel))
        ssh_channel_close(impl.channel);
    // Flushes pending output until it is written or a wait fails, for example at the deadline;
    // close reports nothing, so the wait's result is dropped.
    while ((ssh_get_status(impl.session) & SSH_WRITE_PENDING) && impl.wait(deadline))
        ;
    ssh_session_set_disconnect_message(impl.session, description.c_str());
    ssh_disconnect(impl.session);
    // Disconnecting freed the channel.
    impl.channel = nullptr;
}

} // namespace tk::ssh
