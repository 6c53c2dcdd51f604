#include "support/ssh_servers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_servers.h"

namespace fixture {

namespace {

// Any nonzero exit status throws, so a failed setup step stops the test at construction instead of
// surfacing later as a confusing transport error.
void must(const CommandResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 10 ms until the path exists or the deadline passes; steady_clock keeps changes to
// the wall clock from stretching or cutting the wait.
bool wait_for_file(const fs::path& path, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

SshKey::SshKey(const fs::path& dir, const std::string& name, const std::string& type) {
    private_key = dir / name;
    // An empty passphrase after -N lets the key load without a prompt; the comment field is set to
    // the key's name.
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", private_key.string()};
    // Only RSA keys get an explicit size; other types take ssh-keygen's default.
    if (type == "rsa")
        argv.insert(argv.end(), {"-b", "2048"});
    must(run(argv, dir), "ssh-keygen");
    std::string line = read_text(fs::path(private_key.string() + ".pub"));
    // "TYPE BASE64 COMMENT": keep the first two fields.
    size_t first = line.find(' ');
    // For "ssh-ed25519 AAAA... host_ed25519\n", `second` is the space before the comment, so
    // substr keeps "ssh-ed25519 AAAA..."; with no second space it is npos and the whole line is
    // kept.
    size_t second = line.find(' ', first + 1);
    public_line = line.substr(0, second);
}

SshServer::SshServer() {
    const fs::path& dir = m_dir.path();
    fs::create_directories(dir / "repos");
    // Logins use the account running the tests, and url() puts this name in every address.
    if (passwd* pw = getpwuid(getuid()))
        m_user = pw->pw_name;
    else
        throw std::runtime_error("no user name for the test process");
    m_host_keys.push_back(std::make_unique<SshKey>(dir, "host_ed25519", "ed25519"));
    m_host_keys.push_back(std::make_unique<SshKey>(dir, "host_rsa", "rsa"));
    // An empty authorized_keys means no key can log in until authorize is called.
    std::ofstream(dir / "authorized_keys").close();
    // Run as root, sshd wants its privilege-separation folder.
    if (getuid() == 0 && !fs::exists("/run/sshd")) {
        fs::create_directories("/run/sshd");
        ::chmod("/run/sshd", 0755);
    }
    m_port = free_port();
    // Only public-key logins are enabled; PidFile none keeps sshd from writing outside the folder,
    // and StrictModes no lets it use files in the temporary folder whatever their permissions.
    std::ofstream(dir / "sshd_config") << "Port " << m_port << "\n"
                                       << "ListenAddress 127.0.0.1\n"
                                       << "HostKey " << m_host_keys[0]->private_key.string() << "\n"
                                       << "HostKey " << m_host_keys[1]->private_key.string() << "\n"
                                       << "PidFile none\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "PermitRootLogin prohibit-password\n"
                                       << "PasswordAuthentication no\n"
                                       << "KbdInteractiveAuthentication no\n"
                                       << "PubkeyAuthentication yes\n"
                                       << "UsePAM no\n"
                                       << "StrictModes no\n"
                                       << "LogLevel VERBOSE\n";
    // -D keeps sshd in the foreground so the Process owns it, and -e sends its log to stderr,
    // which ends up in sshd.log for log().
    m_process = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                                   (dir / "sshd_config").string()},
                                          std::vector<std::pair<std::string, std::string>>{}, dir / "sshd.log");
    // The thrown message carries sshd's own log so the cause of a failed start shows in the test
    // output.
    if (!wait_for_port(m_port))
        throw std::runtime_error("sshd did not start: " + log());
}

SshServer::~SshServer() = default;

GitRepo& SshServer::add_repo(const std::string& name) {
    // unique_ptr keeps the returned reference valid when the vector grows.
    m_bare.push_back(std::make_unique<GitRepo>(repo_path(name), GitRepo::Init::Bare));
    return *m_bare.back();
}

std::string SshServer::url(const std::string& name, const std::string& scheme) const {
    return scheme + "://" + m_user + "@127.0.0.1:" + std::to_string(m_port) + repo_path(name).string();
}

std::string SshServer::host_key(const std::string& type) const {
    // Host keys are found by the file names the constructor gave them, so only "ed25519" and "rsa"
    // match; any other type throws.
    for (const auto& key : m_host_keys)
        if (key->private_key.filename() == "host_" + type)
            return key->public_line;
    throw std::runtime_error("no host key of type " + type);
}

// OpenSSH records hosts on a non-default port in known_hosts as the bracketed address followed by
// the port.
std::string SshServer::known_host_name() const { return "[127.0.0.1]:" + std::to_string(m_port); }

void SshServer::authorize(const std::vector<const SshKey*>& keys, const std::string& forced_script) {
    std::string options;
    if (!forced_script.empty()) {
        // Every call writes the same script path, truncating whatever an earlier call left.
        fs::path script = m_dir.path() / "forced.sh";
        std::ofstream(script, std::ios::trunc) << forced_script;
        // owner_all includes execute, which sshd needs to run the script as the forced command.
        fs::permissions(script, fs::perms::owner_all);
        options = "command=\"" + script.string() + "\" ";
    }
    // Truncating replaces the whole list, so an empty `keys` locks every key out.
    std::ofstream out(m_dir.path() / "authorized_keys", std::ios::trunc);
    for (const SshKey* key : keys)
        out << options << key->public_line << "\n";
}

std::string SshServer::log() const { return read_text(m_dir.path() / "sshd.log"); }

SshAgent::SshAgent() {
    m_socket = m_dir.path() / "agent.sock";
    // -D keeps the agent in the foreground under the Process, and -a binds its socket at the
    // chosen path.
    m_process = std::make_unique<Process>(std::vector<std::string>{"ssh-agent", "-D", "-a", m_socket.string()},
                                          std::vector<std::pair<std::string, std::string>>{},
                                          m_dir.path() / "agent.log");
    // The socket file appears once the agent listens, so its existence marks readiness.
    if (!wait_for_file(m_socket, 5000))
        throw std::runtime_error("ssh-agent did not start");
}

void SshAgent::add(const SshKey& key) {
    // env sets SSH_AUTH_SOCK only for ssh-add, leaving the test process's environment unchanged.
    must(run({"env", "SSH_AUTH_SOCK=" + m_socket.string(), "ssh-add", "-q", key.private_key.string()},
             m_dir.path()),
         "ssh-add");
}

OddSshServer::OddSshServer(const std::string& mode) {
    m_port = free_port();
    fs::path script = fs::path(TEST_SUPPORT_DIR) / "ssh_odd_server.py";
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"python3", script.string(), std::to_string(m_port), mode},
        std::vector<std::pair<std::string, std::string>>{}, m_dir.path() / "server.log");
    // The script receives the port and the mode as its two arguments; readiness is the port
    // accepting connections.
    if (!wait_for_port(m_port))
        throw std::runtime_error("ssh_odd_server did not start");
}

} // namespace fixture
