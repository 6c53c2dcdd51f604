#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "repo/remote_ops.h"
#include "support/fixture.h"
#include "support/ssh_servers.h"
#include "transport/ssh_transport.h"

using namespace gc;
using namespace std::chrono_literals;
using fixture::chomp;
using fixture::GitRepo;
using fixture::SshKey;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <typename T>
std::string chain_of(const Result<T>& r) {
    return r ? "ok" : r.error().chain();
}

// Publishes commits into a bare repository on disk (not through the server).
std::string publish(GitRepo& bare, const std::string& content) {
    static std::map<std::string, std::unique_ptr<GitRepo>> works;
    auto& work = works[bare.path().string()];
    if (!work)
        work = std::make_unique<GitRepo>();
    if (work->git_result({"fetch", "-q", bare.path().string(), "main"}).status == 0)
        work->git({"reset", "-q", "--hard", "FETCH_HEAD"});
    work->write("f.txt", content);
    std::string id = work->commit_all("publish " + content);
    work->git({"push", "-q", bare.path().string(), "HEAD:refs/heads/main"});
    return id;
}

// A home folder with .ssh/, an sshd, an agent and two user keys; the environment points at them.
struct SshWorld {
    TempDir home;
    TempDir keys;
    fixture::SshServer server;
    fixture::SshAgent agent;
    SshKey ed25519{keys.path(), "id_ed25519", "ed25519"};
    SshKey rsa{keys.path(), "id_rsa", "rsa"};

    SshWorld() {
        setenv("HOME", home.path().c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
        unsetenv("GIT_SSH");
        unsetenv("GIT_SSH_COMMAND");
        fs::create_directories(home.path() / ".ssh");
    }
    fs::path known_hosts() const { return home.path() / ".ssh" / "known_hosts"; }
    void trust(const std::string& text) const { std::ofstream(known_hosts(), std::ios::trunc) << text; }
    // The known-hosts line of this server for one of its host keys.
    std::string entry(const std::string& type) const { return server.known_host_name() + " " + server.host_key(type); }
};

} // namespace

TEST(SshRemote, FetchPullAndPushAuthenticatedByTheAgentsSecondKey) {
    SshWorld w;
    // Only the RSA key, the agent's second, may log in: the first is refused, the second must be signed
    // with an rsa-sha2 hash, as OpenSSH no longer accepts SHA-1 signatures.
    w.server.authorize({&w.rsa});
    w.agent.add(w.ed25519);
    w.agent.add(w.rsa);
    w.trust("other.test " + w.server.host_key("rsa") + "\n" + w.entry("ed25519") + "\n");
    ASSERT_EQ(fixture::run(std::vector<std::string>{"ssh-keygen", "-q", "-H", "-f", w.known_hosts().string()}, w.home.path()).status, 0);
    std::string known_before = read_text(w.known_hosts());
    ASSERT_TRUE(known_before.starts_with("|1|"));

    GitRepo& bare = w.server.add_repo("project");
    std::string first = publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", w.server.url("project")});
    auto fetched = fetch(local.path(), std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().chain() << "\n" << w.server.log();
    EXPECT_EQ(fetched->remote, "origin");
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), first);
    EXPECT_EQ(local.git_result({"fsck", "--no-progress", "--strict"}).status, 0);
    std::string log = w.server.log();
    EXPECT_NE(log.find("Accepted publickey for " + w.server.user()), std::string::npos) << log;
    EXPECT_NE(log.find("ssh2: RSA SHA256:"), std::string::npos) << log;

    local.git({"checkout", "-q", "-B", "main", "--track", "origin/main"});
    std::string second = publish(bare, "two\n");
    ASSERT_EQ(chain_of(pull(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(local.head(), second);
    EXPECT_EQ(local.read("f.txt"), "two\n");

    local.write("f.txt", "three\n");
    std::string third = local.commit_all("three");
    ASSERT_EQ(chain_of(push(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(bare.git({"rev-parse", "main"})), third);
    EXPECT_EQ(bare.git_result({"fsck", "--no-progress", "--strict"}).status, 0);

    // The other schemes, and the scheme in capitals, reach the same transport.
    std::string fourth = publish(bare, "four\n");
    for (std::string scheme : {"git+ssh", "ssh+git", "SSH"}) {
        SCOPED_TRACE(scheme);
        local.git({"remote", "set-url", "origin", w.server.url("project", scheme)});
        EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    }
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), fourth);
    EXPECT_EQ(read_text(w.known_hosts()), known_before);
}

TEST(SshRemote, RemoteCommandsRunOnTheQuotedPathAndReportTheirExitStatus) {
    SshWorld w;
    w.server.authorize({&w.ed25519});
    w.agent.add(w.ed25519);
    // Only the RSA host key is recorded: the client asks the server for that one.
    w.trust(w.entry("rsa") + "\n");

    GitRepo& quoted = w.server.add_repo("it's");
    std::string published = publish(quoted, "quoted\n");
    GitRepo local;
    local.git({"remote", "add", "origin", w.server.url("it's")});
    ASSERT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), published);

    // git-upload-pack refuses a path that is no repository, on its error output, with status 128.
    local.git({"remote", "set-url", "origin", w.server.url("missing")});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: remote Git command exited with status 128");
}

TEST(SshRemote, HostTrustFailuresEndTheConnectionAndLeaveKnownHostsAlone) {
    SshWorld w;
    w.server.authorize({&w.ed25519});
    w.agent.add(w.ed25519);
    TempDir dir;
    SshKey stranger(dir.path(), "stranger", "ed25519");
    GitRepo& bare = w.server.add_repo("project");
    publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", w.server.url("project")});

    struct Case {
        std::string name;
        std::optional<std::string> known_hosts;
        std::string chain;
    };
    const std::string host_key = w.server.host_key("ed25519");
    const Case cases[] = {
        {"no file", std::nullopt,
         "git fetch origin: SSH: cannot read ~/.ssh/known_hosts; trust the server explicitly first"},
        {"bare name only", "127.0.0.1 " + host_key + "\n",
         "git fetch origin: SSH: unknown SSH host key; verify and add it to ~/.ssh/known_hosts first"},
        {"changed", "# first line\n" + w.server.known_host_name() + " " + stranger.public_line + "\n",
         "git fetch origin: SSH: Key changed, line 2"},
        {"revoked", w.entry("ed25519") + "\n@revoked * " + host_key + "\n",
         "git fetch origin: SSH: SSH host key is explicitly revoked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(w.known_hosts());
        if (c.known_hosts)
            w.trust(*c.known_hosts);
        EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), c.chain);
        if (c.known_hosts)
            EXPECT_EQ(read_text(w.known_hosts()), *c.known_hosts);
        else
            EXPECT_FALSE(fs::exists(w.known_hosts()));
    }
    // The server never saw a login attempt.
    EXPECT_EQ(w.server.log().find("Accepted publickey"), std::string::npos);
    EXPECT_EQ(local.git_result({"rev-parse", "--verify", "-q", "origin/main"}).status, 1);
}

TEST(SshRemote, AgentFailuresAreNamed) {
    SshWorld w;
    w.server.authorize({&w.rsa});
    w.trust(w.entry("ed25519") + "\n");
    GitRepo& bare = w.server.add_repo("project");
    publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", w.server.url("project")});

    const std::string no_agent = "git fetch origin: SSH: cannot connect to SSH agent";
    const std::string no_key = "git fetch origin: SSH: SSH agent has no accepted public-key identity";
    unsetenv("SSH_AUTH_SOCK");
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), no_agent);
    setenv("SSH_AUTH_SOCK", (w.home.path() / "no-agent.sock").c_str(), 1);
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), no_agent);
    setenv("SSH_AUTH_SOCK", w.agent.socket().c_str(), 1);
    // An agent with no identities, then one whose only key the server does not accept.
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), no_key);
    w.agent.add(w.ed25519);
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), no_key);
    w.agent.add(w.rsa);
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
}

TEST(SshRemote, ServersThatHangUpOrNeverAnswerEndWithinTheLimit) {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    fs::create_directories(home.path() / ".ssh");
    std::ofstream(home.path() / ".ssh" / "known_hosts") << "";
    unsetenv("GIT_SSH");
    unsetenv("GIT_SSH_COMMAND");
    SshLimits limits;
    limits.connect = 1500ms;
    set_ssh_limits_for_testing(limits);

    fixture::OddSshServer closing("banner-then-close");
    fixture::OddSshServer silent("silent");
    GitRepo local;
    local.git({"remote", "add", "closing", "ssh://git@127.0.0.1:" + std::to_string(closing.port()) + "/r.git"});
    local.git({"remote", "add", "silent", "ssh://git@127.0.0.1:" + std::to_string(silent.port()) + "/r.git"});

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(chain_of(fetch(local.path(), std::string("closing"))), "git fetch closing: SSH: Socket error: disconnected");
    EXPECT_EQ(chain_of(fetch(local.path(), std::string("silent"))),
              "git fetch silent: SSH: SSH connection or authentication timed out");
    // Both ended by themselves: the silent one at its limit, well before a test's own time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(read_text(home.path() / ".ssh" / "known_hosts"), "");
    set_ssh_limits_for_testing(SshLimits{});
}

TEST(SshRemote, CustomSshCommandsAreRefusedAndScpAddressesReachOurTransport) {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    unsetenv("GIT_SSH");
    unsetenv("GIT_SSH_COMMAND");
    GitRepo local;
    local.git({"remote", "add", "origin", "git@127.0.0.1:team/repo.git"});
    const std::string refused = "git fetch origin: custom SSH commands are unsupported by the built-in SSH transport";

    setenv("GIT_SSH", "", 1);
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), refused);
    unsetenv("GIT_SSH");
    setenv("GIT_SSH_COMMAND", "", 1);
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), refused);
    unsetenv("GIT_SSH_COMMAND");
    local.git({"config", "core.sshCommand", ""});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), refused);
    local.git({"config", "--unset", "core.sshCommand"});

    // An scp-like address is judged by our parser before anything is connected.
    local.git({"remote", "set-url", "origin", "git@127.0.0.1:-oProxyCommand=touch pwned"});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: SSH: invalid SSH host, username, or repository path");
    local.git({"remote", "set-url", "origin", "git+ssh://git@127.0.0.1/%zz"});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "git fetch origin: SSH: invalid percent escape in SSH URL");
    EXPECT_FALSE(fs::exists(local.path() / "pwned"));
}

TEST(SshSession, OneSessionCarriesTheExchangeAndClosesOnce) {
    SshWorld w;
    w.server.authorize({&w.ed25519});
    w.agent.add(w.ed25519);
    w.trust(w.entry("ed25519") + "\n");
    GitRepo& bare = w.server.add_repo("project");
    publish(bare, "one\n");
    // What git-upload-pack advertises first, as the local program prints it; printed for HTTP, it also
    // offers "no-done", which the first packet line then loses again.
    std::string expected = bare.git({"upload-pack", "--advertise-refs", bare.path().string()});
    ASSERT_TRUE(expected.ends_with("0000"));
    size_t no_done = expected.find(" no-done");
    ASSERT_NE(no_done, std::string::npos);
    expected.erase(no_done, 8);
    char length[5];
    std::snprintf(length, sizeof length, "%04x", std::stoi(expected.substr(0, 4), nullptr, 16) - 8);
    expected.replace(0, 4, length);

    SshLimits limits;
    limits.read = 5s;
    set_ssh_limits_for_testing(limits);
    SshSubtransport subtransport(std::nullopt);
    auto stream = subtransport.action(w.server.url("project"), Service::ListUpload);
    ASSERT_TRUE(stream) << stream.error();
    // Small reads: what arrived beyond each buffer waits for the next read.
    std::string advertisement;
    char buffer[7];
    while (advertisement.size() < expected.size()) {
        auto n = (*stream)->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error();
        ASSERT_GT(*n, 0u);
        advertisement.append(buffer, *n);
    }
    EXPECT_EQ(advertisement, expected);
    EXPECT_EQ((*stream)->read(buffer, 0), 0u);

    // A second connection on the same subtransport is refused.
    auto again = subtransport.action(w.server.url("project"), Service::ListUpload);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "SSH session is already open");

    // No wants: upload-pack ends with status 0 and the channel closes.
    ASSERT_TRUE((*stream)->write("0000", 4));
    auto end = (*stream)->read(buffer, sizeof buffer);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(*end, 0u);

    subtransport.close();
    subtransport.close();
    auto late = (*stream)->write("0000", 4);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "SSH session is closed");
    EXPECT_EQ((*stream)->read(buffer, sizeof buffer), 0u);
}
