#pragma once

// HTTP peers for transport tests, all on 127.0.0.1 and stopped by the test that started them: lighttpd
// serving bare repositories through git-http-backend (an open location, a Basic-auth location, optionally
// over TLS with a test certificate authority), and a small server that misbehaves on purpose.

#include <filesystem>
#include <memory>
#include <string>

#include "support/fixture.h"

namespace fixture {

// A certificate authority made with openssl for one test, and a server certificate it signed for
// 127.0.0.1.
struct TestCa {
    explicit TestCa(const fs::path& dir);
    fs::path ca_pem, server_pem, server_key;
};

uint16_t free_port();
// Waits until something accepts connections on the port.
bool wait_for_port(uint16_t port, int timeout_ms = 5000);

class GitHttpServer {
public:
    struct Options {
        const TestCa* tls = nullptr; // serve HTTPS with this authority's server certificate
        std::string user = "alice";
        std::string password = "s3cret";
    };
    GitHttpServer() : GitHttpServer(Options{}) {}
    explicit GitHttpServer(const Options& options);

    // A new bare repository served as NAME.git.
    GitRepo& add_repo(const std::string& name);
    const fs::path& repos() const { return m_repos; }
    // The URL of a repository under the open ("git") or the Basic-auth ("auth") location.
    std::string url(const std::string& name, const std::string& location = "git") const;
    uint16_t port() const { return m_port; }

private:
    TempDir m_dir;
    fs::path m_repos;
    uint16_t m_port = 0;
    bool m_tls = false;
    std::vector<std::unique_ptr<GitRepo>> m_bare;
    std::unique_ptr<Process> m_process;
};

// tests/support/odd_http_server.py on a free port.
class OddHttpServer {
public:
    OddHttpServer();
    std::string url(const std::string& path) const;
    // Where the bare repositories served under /trickle/NAME live.
    fs::path repos() const { return m_dir.path() / "repos"; }
    // The requests the server has seen, one line each: METHOD PATH AUTHORIZATION-PRESENT(0/1).
    std::string log() const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

// tinyproxy on a free port of 127.0.0.1, for HTTPS through CONNECT. Its log records each request.
// `extra_config` adds lines to its configuration ("BasicAuth USER PASSWORD", "ConnectPort 443").
class TinyProxy {
public:
    explicit TinyProxy(const std::string& extra_config = "");
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

} // namespace fixture
