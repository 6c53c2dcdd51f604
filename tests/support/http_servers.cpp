/*
 * Starts local servers for network tests: lighttpd serving git-http-backend over HTTP or HTTPS, a
 * Python script server, and tinyproxy. Each picks a free loopback port, writes its configuration
 * into a temporary folder of its own, starts as a Process in the foreground, and waits until its
 * port accepts connections, throwing otherwise. TestCa makes a CA and a server certificate signed
 * by it with openssl for the TLS case. The GitHttpServer's bare repositories live under its repos
 * folder, which the backend serves.
 */
#include "support/http_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

namespace {

void must(const CommandResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

// git-http-backend lives in git's exec path rather than on PATH, so its location is asked of git.
std::string git_exec_path() {
    auto r = run({"git", "--exec-path"}, fs::current_path());
    must(r, "git --exec-path");
    return chomp(r.out);
}

} // namespace

TestCa::TestCa(const fs::path& dir) {
    ca_pem = dir / "ca.pem";
    server_pem = dir / "server.pem";
    server_key = dir / "server.key";
    auto key = dir / "ca.key";
    auto csr = dir / "server.csr";
    auto ext = dir / "server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Three openssl steps: a self-signed CA, then a key and request for the server, then the CA's
    // signature on that request.
    must(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key.string(), "-out", ca_pem.string(), "-days", "2", "-subj", "/CN=Git Client Test CA"},
             dir),
         "openssl (CA)");
    must(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
             dir),
         "openssl (request)");
    must(run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", key.string(),
              "-CAcreateserial", "-out", server_pem.string(), "-days", "2", "-extfile", ext.string()},
             dir),
         "openssl (sign)");
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads back
// before the socket is closed.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tries to connect every 20 ms until it succeeds or timeout_ms passes; each try uses a new socket,
// since a failed connect leaves its socket unusable.
bool wait_for_port(uint16_t port, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

GitHttpServer::GitHttpServer(const Options& options) : m_tls(options.tls != nullptr) {
    m_repos = m_dir.path() / "repos";
    fs::create_directories(m_repos);
    fs::create_directories(m_dir.path() / "www");
    // One "user:password" line, the format of lighttpd's plain auth backend.
    std::ofstream(m_dir.path() / "users") << options.user << ":" << options.password << "\n";
    m_port = free_port();
    std::string backend = git_exec_path() + "/git-http-backend";
    std::ostringstream conf;
    // /git and /auth both run the backend on the same repos; only /auth/ demands basic auth.
    // GIT_HTTP_EXPORT_ALL lets the backend serve every repository without a per-repository export
    // marker.
    conf << "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", \"mod_cgi\""
         << (m_tls ? ", \"mod_openssl\"" : "") << ")\n"
         << "server.document-root = \"" << (m_dir.path() / "www").string() << "\"\n"
         << "server.port = " << m_port << "\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.errorlog = \"" << (m_dir.path() / "error.log").string() << "\"\n"
         << "alias.url = ( \"/git\" => \"" << backend << "\", \"/auth\" => \"" << backend << "\" )\n"
         << "$HTTP[\"url\"] =~ \"^/(git|auth)/\" {\n"
         << "  cgi.assign = (\"\" => \"\")\n"
         << "  setenv.add-environment = ( \"GIT_PROJECT_ROOT\" => \"" << m_repos.string()
         << "\", \"GIT_HTTP_EXPORT_ALL\" => \"\" )\n"
         << "}\n"
         << "auth.backend = \"plain\"\n"
         << "auth.backend.plain.userfile = \"" << (m_dir.path() / "users").string() << "\"\n"
         << "auth.require = ( \"/auth/\" => ( \"method\" => \"basic\", \"realm\" => \"git\", \"require\" => "
            "\"valid-user\" ) )\n";
    // TLS is configured only when TestCa files were given, using its server certificate and key.
    if (m_tls)
        conf << "ssl.engine = \"enable\"\n"
             << "ssl.pemfile = \"" << options.tls->server_pem.string() << "\"\n"
             << "ssl.privkey = \"" << options.tls->server_key.string() << "\"\n";
    std::ofstream(m_dir.path() / "lighttpd.conf") << conf.str();
    // -D keeps lighttpd in the foreground, so the pid held by Process is the server itself and
    // stops with it.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"lighttpd", "-D", "-f", (m_dir.path() / "lighttpd.conf").string()},
        std::vector<std::pair<std::string, std::string>>{}, m_dir.path() / "lighttpd.log");
    if (!wait_for_port(m_port))
        throw std::runtime_error("lighttpd did not start");
}

GitRepo& GitHttpServer::add_repo(const std::string& name) {
    // The repository's folder name matches the <name>.git part of url(), under the backend's
    // project root. The unique_ptr keeps the returned reference valid as the vector grows.
    m_bare.push_back(std::make_unique<GitRepo>(m_repos / (name + ".git"), GitRepo::Init::Bare));
    return *m_bare.back();
}

std::string GitHttpServer::url(const std::string& name, const std::string& location) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/" + location + "/" +
           name + ".git";
}

OddHttpServer::OddHttpServer() {
    m_port = free_port();
    fs::path script = fs::path(TEST_SUPPORT_DIR) / "odd_http_server.py";
    // The script gets the port and the path of requests.log, which log() reads back.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"python3", script.string(), std::to_string(m_port), (m_dir.path() / "requests.log").string()},
        std::vector<std::pair<std::string, std::string>>{}, m_dir.path() / "server.log");
    if (!wait_for_port(m_port))
        throw std::runtime_error("odd_http_server did not start");
}

std::string OddHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

std::string OddHttpServer::log() const { return read_text(m_dir.path() / "requests.log"); }

TinyProxy::TinyProxy(const std::string& extra_config) {
    m_port = free_port();
    // extra_config is appended after the defaults, so a test can add settings to the file.
    std::ofstream(m_dir.path() / "tinyproxy.conf")
        << "Port " << m_port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "Allow 127.0.0.1\n"
        << "MaxClients 20\n"
        << "LogLevel Connect\n"
        << "LogFile \"" << (m_dir.path() / "proxy.log").string() << "\"\n"
        << "PidFile \"" << (m_dir.path() / "proxy.pid").string() << "\"\n"
        << extra_config;
    // Foreground (-d), so that the process started here is the proxy and stops with it.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (m_dir.path() / "tinyproxy.conf").string()},
        std::vector<std::pair<std::string, std::string>>{}, m_dir.path() / "stderr.log");
    if (!wait_for_port(m_port))
        throw std::runtime_error("tinyproxy did not start: " + read_text(m_dir.path() / "stderr.log"));
}

std::string TinyProxy::log() const { return read_text(m_dir.path() / "proxy.log"); }

} // namespace fixture
