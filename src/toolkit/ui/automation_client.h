#pragma once

// A client of the automation endpoint: one connection to a window's socket, one request line out and one
// answer line back at a time, each exchange within a time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tk::automation {

class Client {
public:
    static base::Result<Client> connect(const std::filesystem::path& socket);
    Client(Client&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_in(std::move(other.m_in)), m_next_id(other.m_next_id) {}
    Client& operator=(Client&&) = delete;
    ~Client();

    // Sends `line` (a line feed is added) and answers the next line the endpoint writes back.
    base::Result<std::string> exchange(std::string_view line, std::chrono::milliseconds limit);
    // A JSON-RPC request of `method` with `params` (JSON text of an object; empty for none); the whole
    // response text.
    base::Result<std::string> call(std::string_view method, std::string_view params, std::chrono::milliseconds limit);

private:
    explicit Client(int fd) : m_fd(fd) {}
    int m_fd = -1;
    std::string m_in;
    int m_next_id = 1;
};

// The command-line client: `--automation-socket PATH METHOD [JSON]`. Prints the result on standard output;
// an error answer goes to standard error. Answers the exit status: 0, 1 for an error answer or a failed
// connection, 2 for bad usage.
int run_client(int argc, char** argv, std::string_view program);

} // namespace tk::automation
