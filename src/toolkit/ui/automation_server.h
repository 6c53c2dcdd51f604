#pragma once

// The automation endpoint's socket: a Unix-domain stream socket per window in $XDG_RUNTIME_DIR/git-client/,
// named "<pid>-<n>.sock". The folder is created with mode 0700 and used only when it is a real folder of
// this user that nobody else may enter; the socket gets mode 0600 and is removed when the server goes. It is
// set up as "<pid>-<n>.binding" and renamed once it listens, so that its name never refuses a connection.
// Sockets left behind by processes that no longer exist are removed at start.
//
// Each request is one line of JSON (JSON-RPC 2.0), answered by one line. Requests are read and answered
// on the UI thread from its event loop, between frames; the server never blocks on a client: input and
// output are non-blocking, a line longer than the request limit is answered with an error and the
// connection closed, and a client that does not read its answers is dropped. At most 32 clients are served
// at once, the others wait in the backlog; one that leaves a request unfinished for 5 seconds is dropped.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tk::automation {

class Endpoint;

// The folder of the sockets, made safe to use (see above); open as a directory descriptor.
struct SocketFolder {
    std::filesystem::path path;
    int fd = -1;
};
base::Result<SocketFolder> open_socket_folder();

// Removes the sockets in the folder whose process no longer exists; answers how many it removed.
size_t remove_stale_sockets(const SocketFolder& folder);

class Server {
public:
    // Listens for the endpoint; `after_request` runs after each answered request (the window draws a
    // frame and collects what the request changed).
    static base::Result<std::unique_ptr<Server>> start(Endpoint& endpoint, std::function<void()> after_request);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::filesystem::path m_path;
};

} // namespace tk::automation
