/*
 * Runs one JSON-RPC call over a Unix-domain stream socket and reports its outcome. run_client
 * checks the command line, Client::connect opens the socket, and call builds a request with the
 * client's next id. exchange then writes the line and reads one answer line. Sending and receiving
 * wait on poll against a single deadline. Received bytes collect in m_in until a line feed, and
 * anything after that line stays buffered for the next exchange on the same client.
 */
#include "toolkit/ui/automation_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tk::automation {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Resource trees are small; an answer far beyond this is not from our endpoint.
constexpr size_t k_max_answer = 64 << 20;
// The command-line client gives its single call 60 seconds in total.
constexpr std::chrono::seconds k_client_limit{60};

std::string errno_text(int error) { return std::strerror(error); }

// Waits until the socket is ready for `events`, at most until `until`.
base::Result<void> wait_for(int fd, short events, Clock::time_point until) {
    // An interrupted poll or a timed-out poll goes round again with the remaining time recomputed,
    // so the wait ends with a failure once `until` has passed.
    for (;;) {
        // The remaining time is truncated to whole milliseconds: 0.4 ms left gives 0, which counts
        // as out of time rather than polling with a zero timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return base::fail("the endpoint did not answer in time");
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return {};
        if (rc < 0 && errno != EINTR)
            return base::fail("poll: " + errno_text(errno));
    }
}

} // namespace

base::Result<Client> Client::connect(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // sun_path must also hold the terminating NUL, which is why a path of exactly its size is
    // refused and size() + 1 bytes are copied.
    if (path.size() >= sizeof addr.sun_path)
        return base::fail("socket path " + path + " is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return base::fail("create socket: " + errno_text(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close, since close could change it.
        int error = errno;
        ::close(fd);
        return base::fail("connect to " + path + ": " + errno_text(error));
    }
    // The Client now owns fd and closes it in its destructor; a moved-from Client holds -1 and
    // closes nothing.
    return Client(fd);
}

Client::~Client() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// One deadline covers both halves: with a 60 s limit and 59 s spent sending, the answer has 1 s
// left.
base::Result<std::string> Client::exchange(std::string_view line, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    std::string out(line);
    out += '\n';
    size_t sent = 0;
    while (sent < out.size()) {
        TRY(wait_for(m_fd, POLLOUT, until));
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and
        // MSG_DONTWAIT keeps this blocking socket from stalling past the poll.
        ssize_t n = ::send(m_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return base::fail("send: " + errno_text(errno));
        sent += static_cast<size_t>(n);
    }
    for (;;) {
        // A line already buffered by an earlier read is answered before the socket is read again.
        if (size_t nl = m_in.find('\n'); nl != std::string::npos) {
            std::string answer = m_in.substr(0, nl);
            m_in.erase(0, nl + 1);
            return answer;
        }
        // The size is checked only before each read, so m_in can exceed k_max_answer by up to one
        // 64 KiB buffer.
        if (m_in.size() > k_max_answer)
            return base::fail("the answer is too long");
        TRY(wait_for(m_fd, POLLIN, until));
        char buffer[64 << 10];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return base::fail("receive: " + errno_text(errno));
        if (n == 0)
            return base::fail("the endpoint closed the connection");
        m_in.append(buffer, static_cast<size_t>(n));
    }
}

base::Result<std::string> Client::call(std::string_view method, std::string_view params,
                                       std::chrono::milliseconds limit) {
    // Ids count up from 1 for each client, so the calls on one connection have distinct ids.
    json request = {{"jsonrpc", "2.0"}, {"id", m_next_id++}, {"method", std::string(method)}};
    if (!params.empty()) {
        json parsed = json::parse(params, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return base::fail("params must be a JSON object");
        request["params"] = std::move(parsed);
    }
    return exchange(request.dump(), limit);
}

int run_client(int argc, char** argv, std::string_view program) {
    // argv[1] is the option itself.
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "%.*s: usage: --automation-socket PATH METHOD [JSON]\n", static_cast<int>(program.size()),
                     program.data());
        return 2;
    }
    std::string params = argc == 5 ? argv[4] : "";
    // The parameters are checked here as well, so bad JSON is usage status 2 before any connection
    // is made, not a failed call with status 1.
    if (!params.empty()) {
        json parsed = json::parse(params, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            std::fprintf(stderr, "%.*s: the parameters must be a JSON object\n", static_cast<int>(program.size()),
                         program.data());
            return 2;
        }
    }
    auto client = Client::connect(argv[2]);
    if (!client) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     client.error().chain().c_str());
        return 1;
    }
    auto answer = client->call(argv[3], params, k_client_limit);
    if (!answer) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     answer.error().chain().c_str());
        return 1;
    }
    json response = json::parse(*answer, nullptr, false);
    if (response.is_discarded() || !response.is_object()) {
        std::fprintf(stderr, "%.*s: the endpoint answered something that is not JSON-RPC\n",
                     static_cast<int>(program.size()), program.data());
        return 1;
    }
    // An "error" member takes precedence over "result" and is printed on one line.
    if (auto error = response.find("error"); error != response.end()) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
                     error->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return 1;
    }
    // error_handler_t::replace substitutes invalid UTF-8 in strings instead of throwing during
    // dump.
    std::printf("%s\n", response["result"].dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return 0;
}

} // namespace tk::automation
