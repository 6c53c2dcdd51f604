#include "toolkit/ui/automation_server.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "toolkit/ui/automation.h"

namespace tk::automation {
namespace fs = std::filesystem;
namespace {

constexpr const char* k_folder_name = "git-client";
// A client that lets this much of its answers pile up unread is dropped.
constexpr size_t k_max_pending_output = 16 << 20;
// Bytes read from one client before the event loop gets its turn again.
constexpr size_t k_read_per_turn = 256 << 10;
// Clients served at once; more wait in the listen backlog until one leaves.
constexpr size_t k_max_connections = 32;
// A client that starts a request and does not finish it within this time is dropped, so that clients
// that stay silent mid-request cannot hold every place.
constexpr int k_partial_request_ms = 5000;
// While a socket is being set up it carries this suffix instead of ".sock": it gets its final name only once
// it accepts connections.
constexpr std::string_view k_binding_suffix = ".binding";

std::string errno_text(int error) { return std::strerror(error); }

// "<pid>-<n>.sock" (or "<pid>-<n>.binding" while being set up) names the process that made the socket;
// anything else is not ours to judge.
std::optional<pid_t> socket_owner_pid(std::string_view name) {
    if (name.ends_with(".sock"))
        name.remove_suffix(5);
    else if (name.ends_with(k_binding_suffix))
        name.remove_suffix(k_binding_suffix.size());
    else
        return std::nullopt;
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size())
        return std::nullopt;
    long pid = 0, n = 0;
    auto [p1, e1] = std::from_chars(name.data(), name.data() + dash, pid);
    auto [p2, e2] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), n);
    if (e1 != std::errc() || p1 != name.data() + dash || e2 != std::errc() || p2 != name.data() + name.size() ||
        pid <= 0)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A socket of this user in the folder, checked without following links.
bool is_own_socket(int dir_fd, const char* name) {
    struct stat st;
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

std::atomic<unsigned> g_next_socket{1};

struct Connection {
    int fd = -1;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    QTimer* partial_timer = nullptr; // runs while a request has begun and not ended
    std::string in;
    std::string out;
    bool closing = false; // no more reading; closed once the answers are out
};

} // namespace

base::Result<SocketFolder> open_socket_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return base::fail("XDG_RUNTIME_DIR is not set");
    fs::path base(runtime);
    if (!base.is_absolute())
        return base::fail("XDG_RUNTIME_DIR is not an absolute path");
    fs::path folder = base / k_folder_name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail("create " + folder.string() + ": " + errno_text(errno));
    // Opened without following a link, then judged by what was opened: a folder that someone else owns or
    // may enter could let them reach or replace the sockets.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat link;
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return base::fail(folder.string() + " is a symbolic link");
        return base::fail("open " + folder.string() + ": " + errno_text(error));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return base::fail(folder.string() + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return base::fail(folder.string() + " belongs to another user");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        int error = errno;
        ::close(fd);
        return base::fail("restrict " + folder.string() + ": " + errno_text(error));
    }
    return SocketFolder{folder, fd};
}

size_t remove_stale_sockets(const SocketFolder& folder) {
    int fd = ::dup(folder.fd);
    if (fd < 0)
        return 0;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        auto pid = socket_owner_pid(entry->d_name);
        if (!pid || *pid == ::getpid())
            continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH)
            continue;
        if (is_own_socket(folder.fd, entry->d_name))
            stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    size_t removed = 0;
    for (const auto& name : stale)
        if (::unlinkat(folder.fd, name.c_str(), 0) == 0)
            ++removed;
    return removed;
}

struct Server::Impl {
    Endpoint& endpoint;
    std::function<void()> after_request;
    SocketFolder folder;
    std::string name;
    std::string binding_name; // set while the socket still has its temporary name
    int listen_fd = -1;
    std::unique_ptr<QSocketNotifier> listener;
    std::map<int, std::unique_ptr<Connection>> connections;

    Impl(Endpoint& e, std::function<void()> after) : endpoint(e), after_request(std::move(after)) {}

    ~Impl() {
        listener.reset();
        while (!connections.empty())
            drop(*connections.begin()->second, Deletion::Now);
        if (listen_fd >= 0)
            ::close(listen_fd);
        if (folder.fd >= 0) {
            if (!name.empty() && is_own_socket(folder.fd, name.c_str()))
                ::unlinkat(folder.fd, name.c_str(), 0);
            if (!binding_name.empty() && is_own_socket(folder.fd, binding_name.c_str()))
                ::unlinkat(folder.fd, binding_name.c_str(), 0);
            ::close(folder.fd);
        }
    }

    enum class Deletion { Now, Later };

    // Closes a connection. From inside one of its notifiers' signals the notifiers may only be deleted
    // once the signal has returned.
    void drop(Connection& c, Deletion deletion) {
        for (QSocketNotifier* n : {c.reader, c.writer}) {
            n->setEnabled(false);
            if (deletion == Deletion::Later)
                n->deleteLater();
            else
                delete n;
        }
        c.partial_timer->stop();
        if (deletion == Deletion::Later)
            c.partial_timer->deleteLater();
        else
            delete c.partial_timer;
        int fd = c.fd;
        ::close(fd);
        connections.erase(fd);
        // A place is free again for the clients waiting in the backlog.
        if (listener && !listener->isEnabled())
            listener->setEnabled(true);
    }

    void accept_clients() {
        for (;;) {
            if (connections.size() >= k_max_connections) {
                // The rest wait in the backlog; a dropped connection lets them in.
                listener->setEnabled(false);
                return;
            }
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // Only this user's own processes may drive the window (the socket's mode says so too).
            struct ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->reader = new QSocketNotifier(fd, QSocketNotifier::Read);
            c->writer = new QSocketNotifier(fd, QSocketNotifier::Write);
            c->writer->setEnabled(false);
            c->partial_timer = new QTimer;
            c->partial_timer->setSingleShot(true);
            c->partial_timer->setInterval(k_partial_request_ms);
            QObject::connect(c->reader, &QSocketNotifier::activated, [this, fd] { on_readable(fd); });
            QObject::connect(c->writer, &QSocketNotifier::activated, [this, fd] { on_writable(fd); });
            QObject::connect(c->partial_timer, &QTimer::timeout, [this, fd] { on_partial_too_long(fd); });
            connections.emplace(fd, std::move(c));
        }
    }

    // A request begun long ago and still not ended: the client is dropped without an answer.
    void on_partial_too_long(int fd) {
        auto it = connections.find(fd);
        if (it != connections.end() && !it->second->in.empty() && !it->second->closing)
            drop(*it->second, Deletion::Later);
    }

    void answer(Connection& c, std::string_view line) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            return;
        if (auto response = endpoint.handle(line)) {
            c.out += *response;
            c.out += '\n';
        }
    }

    void on_readable(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end())
            return;
        Connection& c = *it->second;
        bool handled = false;
        bool ended = false;
        size_t taken = 0;
        char buffer[64 << 10];
        while (taken < k_read_per_turn) {
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                taken += static_cast<size_t>(n);
                c.in.append(buffer, static_cast<size_t>(n));
                size_t start = 0;
                for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
                    if (nl - start > k_max_request_bytes)
                        break;
                    answer(c, std::string_view(c.in).substr(start, nl - start));
                    handled = true;
                }
                c.in.erase(0, start);
                if (c.in.size() > k_max_request_bytes) {
                    // No way to find the next request in the rest of this one: answer and hang up.
                    c.out += oversized_response();
                    c.out += '\n';
                    c.in.clear();
                    c.closing = true;
                    break;
                }
                continue;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ended = true;
            break;
        }
        if (ended && !c.closing) {
            // A last request without its line feed still counts.
            answer(c, c.in);
            handled = handled || !c.in.empty();
            c.in.clear();
            c.closing = true;
        }
        if (c.closing)
            c.reader->setEnabled(false);
        // The clock runs from the first byte of a request until its line feed; a new request starts it again.
        if (c.in.empty() || c.closing)
            c.partial_timer->stop();
        else if (handled || !c.partial_timer->isActive())
            c.partial_timer->start();
        if (handled && after_request)
            after_request();
        flush(c);
    }

    void on_writable(int fd) {
        auto it = connections.find(fd);
        if (it != connections.end())
            flush(*it->second);
    }

    void flush(Connection& c) {
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return drop(c, Deletion::Later);
        }
        if (c.out.size() > k_max_pending_output)
            return drop(c, Deletion::Later);
        if (c.out.empty() && c.closing)
            return drop(c, Deletion::Later);
        c.writer->setEnabled(!c.out.empty());
    }
};

base::Result<std::unique_ptr<Server>> Server::start(Endpoint& endpoint, std::function<void()> after_request) {
    auto impl = std::make_unique<Impl>(endpoint, std::move(after_request));
    impl->folder = TRY(open_socket_folder());
    remove_stale_sockets(impl->folder);
    std::string stem = std::to_string(::getpid()) + "-" + std::to_string(g_next_socket++);
    std::string name = stem + ".sock";
    std::string binding = stem + std::string(k_binding_suffix);
    fs::path path = impl->folder.path / name;

    // Bound through the folder descriptor that was checked, so that a folder swapped in since then is not
    // the one used; the plain path only where /proc is missing.
    std::string bind_path = "/proc/self/fd/" + std::to_string(impl->folder.fd) + "/" + binding;
    struct stat proc_dir;
    if (::stat(("/proc/self/fd/" + std::to_string(impl->folder.fd)).c_str(), &proc_dir) != 0)
        bind_path = (impl->folder.path / binding).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (bind_path.size() >= sizeof addr.sun_path)
        bind_path = (impl->folder.path / binding).string();
    // Clients connect by the final name, which must fit as well.
    if (bind_path.size() >= sizeof addr.sun_path || path.native().size() >= sizeof addr.sun_path)
        return base::fail("socket path " + path.string() + " is too long");
    std::memcpy(addr.sun_path, bind_path.c_str(), bind_path.size() + 1);

    // A socket of these names can only be left from an earlier process that had the same id.
    for (const std::string& left : {name, binding})
        if (is_own_socket(impl->folder.fd, left.c_str()))
            ::unlinkat(impl->folder.fd, left.c_str(), 0);
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0)
        return base::fail("create socket: " + errno_text(errno));
    // Set up under a temporary name and renamed once it listens: whoever finds the final name can connect.
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return base::fail("bind " + path.string() + ": " + errno_text(errno));
    impl->binding_name = binding;
    if (::fchmodat(impl->folder.fd, binding.c_str(), 0600, 0) != 0)
        return base::fail("restrict " + path.string() + ": " + errno_text(errno));
    if (::listen(impl->listen_fd, 16) != 0)
        return base::fail("listen on " + path.string() + ": " + errno_text(errno));
    if (::renameat(impl->folder.fd, binding.c_str(), impl->folder.fd, name.c_str()) != 0)
        return base::fail("rename the socket to " + path.string() + ": " + errno_text(errno));
    impl->binding_name.clear();
    impl->name = name;
    impl->listener = std::make_unique<QSocketNotifier>(impl->listen_fd, QSocketNotifier::Read);
    Impl* raw = impl.get();
    QObject::connect(impl->listener.get(), &QSocketNotifier::activated, [raw] { raw->accept_clients(); });
    std::unique_ptr<Server> server(new Server(std::move(impl)));
    server->m_path = path;
    return server;
}

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Server::~Server() = default;

} // namespace tk::automation
