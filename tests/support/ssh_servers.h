#pragma once

// SSH peers for transport tests, all on 127.0.0.1 and stopped by the test that started them (by pid): an
// OpenSSH sshd with its own ed25519 and RSA host keys serving bare repositories through git-upload-pack and
// git-receive-pack, an ssh-agent with keys made by ssh-keygen, and a listener that misbehaves on purpose.

#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace fixture {

// A key pair made by ssh-keygen without a passphrase.
struct SshKey {
    // type: "ed25519" or "rsa".
    SshKey(const fs::path& dir, const std::string& name, const std::string& type);
    fs::path private_key;
    std::string public_line; // "TYPE BASE64" without the comment
};

class SshServer {
public:
    SshServer();
    ~SshServer();

    uint16_t port() const { return m_port; }
    // The user the tests log in as: the one running them.
    const std::string& user() const { return m_user; }
    // A new bare repository NAME.git.
    GitRepo& add_repo(const std::string& name);
    fs::path repo_path(const std::string& name) const { return m_dir.path() / "repos" / (name + ".git"); }
    // "ssh://USER@127.0.0.1:PORT/ABSOLUTE-PATH/NAME.git", with another scheme when asked.
    std::string url(const std::string& name, const std::string& scheme = "ssh") const;
    // The host key's "TYPE BASE64" (type: "ed25519" or "rsa").
    std::string host_key(const std::string& type) const;
    // "[127.0.0.1]:PORT", the name the known-hosts file records this server under.
    std::string known_host_name() const;
    // Only these keys may log in; with a `forced_script` (shell script text), each login runs it in place of
    // the command asked for, which it finds in SSH_ORIGINAL_COMMAND.
    void authorize(const std::vector<const SshKey*>& keys, const std::string& forced_script = "");
    std::string log() const;

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::string m_user;
    std::vector<std::unique_ptr<SshKey>> m_host_keys;
    std::vector<std::unique_ptr<GitRepo>> m_bare;
    std::unique_ptr<Process> m_process;
};

// ssh-agent -D -a SOCKET holding the keys added to it, in the order added.
class SshAgent {
public:
    SshAgent();
    const fs::path& socket() const { return m_socket; }
    void add(const SshKey& key);

private:
    TempDir m_dir;
    fs::path m_socket;
    std::unique_ptr<Process> m_process;
};

// tests/support/ssh_odd_server.py on a free port: "banner-then-close" sends an SSH banner and hangs up,
// "silent" accepts and never sends anything.
class OddSshServer {
public:
    explicit OddSshServer(const std::string& mode);
    uint16_t port() const { return m_port; }

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<Process> m_process;
};

} // namespace fixture
