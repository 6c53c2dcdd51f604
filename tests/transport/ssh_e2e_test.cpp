#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "repo/ops/remote_ops.h"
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
    // OpenSSH's client for git itself, trusting the same known-hosts file and using the same agent.
    std::string ssh_command() const {
        return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
               known_hosts().string();
    }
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

    // git-upload-pack refuses a path that is no repository, on its error output, with status 128: its words
    // are the reason, as git shows them.
    local.git({"remote", "set-url", "origin", w.server.url("missing")});
    std::string missing = w.server.repo_path("missing").string();
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: remote Git command exited with status 128: fatal: '" + missing +
                  "' does not appear to be a git repository");
    auto judged = local.git_result({"-c", "core.sshCommand=" + w.ssh_command(), "fetch", "origin"});
    EXPECT_NE(judged.err.find("fatal: '" + missing + "' does not appear to be a git repository"), std::string::npos)
        << judged.err;
}

TEST(SshRemote, HostTrustFailuresEndTheConnectionAndLeaveKnownHostsAlone) {
    SshWorld w;
    w.server.authorize({&w.ed25519});
    w.agent.add(w.ed25519);
    TempDir dir;
    SshKey stranger(dir.path(), "stranger", "ed25519");
    SshKey stranger_ecdsa(dir.path(), "stranger_ecdsa", "ecdsa");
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
        // Only an ECDSA key is recorded, which the server does not have: it shows its ed25519 key, of which
        // none is known (OpenSSH: "No ED25519 host key is known").
        {"other type", w.server.known_host_name() + " " + stranger_ecdsa.public_line + "\n",
         "git fetch origin: SSH: no ssh-ed25519 host key is known for " + w.server.known_host_name() +
             ", only keys of other types; verify and add it to ~/.ssh/known_hosts first"},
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

namespace {

// Runs the command asked for, except for two repositories: the output of upload-pack for "cut" ends after
// 512 KiB (passed on as it comes: head would hold it back in its buffer), and receive-pack for "deaf" never
// reads what it is sent (its input is a process that only waits for the session to end, at most a minute).
const char* k_bent_server = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
*/cut.git\') sh -c "$SSH_ORIGINAL_COMMAND" | python3 -c 'import os
left = 524288
while left > 0:
    data = os.read(0, min(left, 65536))
    if not data:
        break
    os.write(1, data)
    left -= len(data)' ;;
*/deaf.git\') python3 -c 'import select
watch = select.poll()
watch.register(0, 0)
watch.poll(60000)' | sh -c "$SSH_ORIGINAL_COMMAND" ;;
*) exec sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
)";

// Incompressible content of `size` bytes.
std::string noise(size_t size) {
    std::mt19937_64 random(7);
    std::string out(size, '\0');
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint64_t value = random();
        std::memcpy(out.data() + at, &value, 8);
    }
    return out;
}

} // namespace

TEST(SshRemote, APackCutMidwayIsAnEarlyEofAndAServerThatStopsReadingEndsThePushOnce) {
    SshWorld w;
    w.server.authorize({&w.ed25519}, k_bent_server);
    w.agent.add(w.ed25519);
    w.trust(w.entry("ed25519") + "\n");

    // A fetch whose pack ends part-way: git's "early EOF", not the farewell's failure on the closed channel.
    GitRepo& cut = w.server.add_repo("cut");
    {
        GitRepo work;
        work.write("noise.bin", noise(2 << 20));
        work.commit_all("noise");
        work.git({"push", "-q", cut.path().string(), "HEAD:refs/heads/main"});
    }
    GitRepo local;
    local.git({"remote", "add", "origin", w.server.url("cut")});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "git fetch origin: early EOF");
    EXPECT_NE(local.git_result({"rev-parse", "--verify", "-q", "origin/main"}).status, 0);
    auto judged = local.git_result({"-c", "core.sshCommand=" + w.ssh_command(), "fetch", "origin"});
    EXPECT_NE(judged.err.find("early EOF"), std::string::npos) << judged.err;

    // A push to a server that stops reading: the write that times out ends the push, and libgit2's farewell
    // on the same channel fails at once instead of waiting out the limit again.
    w.server.add_repo("deaf");
    local.git({"remote", "set-url", "origin", w.server.url("deaf")});
    local.write("noise.bin", noise(24 << 20));
    local.commit_all("a pack larger than every buffer on the way");
    SshLimits limits;
    limits.write = 2s;
    set_ssh_limits_for_testing(limits);
    auto started = std::chrono::steady_clock::now();
    std::string pushed = chain_of(push(local.path(), std::nullopt));
    auto took = std::chrono::steady_clock::now() - started;
    set_ssh_limits_for_testing(SshLimits{});
    EXPECT_EQ(pushed, "git push origin main: SSH write timed out");
    // A guard only: a second wait would be another full limit.
    EXPECT_LT(took, 30s);
}

TEST(SshSession, AfterAWriteTimesOutTheSessionFailsAtOnce) {
    SshWorld w;
    w.server.authorize({&w.ed25519}, k_bent_server);
    w.agent.add(w.ed25519);
    w.trust(w.entry("ed25519") + "\n");
    w.server.add_repo("deaf");

    SshLimits limits;
    limits.read = 30s;
    limits.write = 1500ms;
    set_ssh_limits_for_testing(limits);
    SshSubtransport subtransport(std::nullopt);
    auto stream = subtransport.action(w.server.url("deaf"), Service::ListReceive);
    ASSERT_TRUE(stream) << stream.error().chain();
    // The advertisement arrives (it ends with a flush packet); then nothing the server is sent is read.
    std::string advertisement;
    char buffer[4096];
    while (!advertisement.ends_with("0000")) {
        auto n = (*stream)->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error().chain();
        ASSERT_GT(*n, 0u);
        advertisement.append(buffer, *n);
    }
    std::string junk = noise(32 << 20);
    auto first = (*stream)->write(junk.data(), junk.size());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "SSH write timed out");

    // With a limit far beyond the test's patience, the next write and read fail at once all the same.
    limits.write = 600s;
    limits.read = 600s;
    set_ssh_limits_for_testing(limits);
    auto started = std::chrono::steady_clock::now();
    auto farewell = (*stream)->write("0000", 4);
    ASSERT_FALSE(farewell);
    EXPECT_EQ(farewell.error().message(), "SSH write timed out");
    auto read = (*stream)->read(buffer, sizeof buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "SSH write timed out");
    subtransport.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    set_ssh_limits_for_testing(SshLimits{});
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
    ASSERT_TRUE(stream) << stream.error().chain();
    // Small reads: what arrived beyond each buffer waits for the next read.
    std::string advertisement;
    char buffer[7];
    while (advertisement.size() < expected.size()) {
        auto n = (*stream)->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error().chain();
        ASSERT_GT(*n, 0u);
        advertisement.append(buffer, *n);
    }
    EXPECT_EQ(advertisement, expected);
    EXPECT_EQ((*stream)->read(buffer, 0), 0u);

    // A second connection on the same subtransport is refused.
    auto again = subtransport.action(w.server.url("project"), Service::ListUpload);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "SSH session is already open");

    // No wants: upload-pack ends with status 0 and the channel closes.
    ASSERT_TRUE((*stream)->write("0000", 4));
    auto end = (*stream)->read(buffer, sizeof buffer);
    ASSERT_TRUE(end) << end.error().chain();
    EXPECT_EQ(*end, 0u);

    subtransport.close();
    subtransport.close();
    auto late = (*stream)->write("0000", 4);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "SSH session is closed");
    EXPECT_EQ((*stream)->read(buffer, sizeof buffer), 0u);
}
