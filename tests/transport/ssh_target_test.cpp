#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/fixture.h"
#include "support/ssh_servers.h"
#include "transport/ssh_target.h"
#include "transport/ssh_transport.h"

using namespace gc;
using fixture::SshKey;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

std::string parse_error(std::string_view url) {
    auto target = parse_ssh_target(url, std::string("cfg"));
    return target ? "ok" : target.error().chain();
}

tk::ssh::PublicKey key_of(const SshKey& key) {
    auto blob = key.public_line.substr(key.public_line.find(' ') + 1);
    auto parsed = tk::ssh::PublicKey::parse_base64(blob);
    if (!parsed)
        throw std::runtime_error(parsed.error().chain());
    return *parsed;
}

} // namespace

TEST(SshTarget, AddressesParseIntoHostPortUserAndPath) {
    struct Case {
        std::string_view url, host;
        uint16_t port;
        std::string_view user, path;
    };
    const Case cases[] = {
        {"git@example.test:team/repo.git", "example.test", 22, "git", "team/repo.git"},
        {"ssh://git@example.test:2222/team/repo.git", "example.test", 2222, "git", "/team/repo.git"},
        {"ssh://example.test/~/repo.git", "example.test", 22, "cfg", "~/repo.git"},
        {"ssh://us%40er@example.test/a%20b", "example.test", 22, "us@er", "/a b"},
        {"[fe80::1]:repo.git", "fe80::1", 22, "cfg", "repo.git"},
        {"git@[::1]:repo.git", "::1", 22, "git", "repo.git"},
        {"ssh://[::1]:22/r", "::1", 22, "cfg", "/r"},
        {"a@b@example.test:repo", "example.test", 22, "a@b", "repo"},
        {"git+ssh://git@example.test/r.git", "example.test", 22, "git", "/r.git"},
        {"ssh+git://git@example.test:22/r.git", "example.test", 22, "git", "/r.git"},
        {"SSH://git@Example.test/r.git", "Example.test", 22, "git", "/r.git"},
        // Nothing is decoded in the scp-like form.
        {"git@example.test:a%20b", "example.test", 22, "git", "a%20b"},
        {"example.test:/srv/it's.git", "example.test", 22, "cfg", "/srv/it's.git"},
        {"ssh://git@example.test:/r", "example.test", 22, "git", "/r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = parse_ssh_target(c.url, std::string("cfg"));
        ASSERT_TRUE(target) << target.error().chain();
        EXPECT_EQ(*target, (SshTarget{std::string(c.host), c.port, std::string(c.user), std::string(c.path)}));
    }

    struct Refusal {
        std::string_view url, message;
    };
    const Refusal refusals[] = {
        {"ssh://example.test/a%2", "invalid percent escape in SSH URL"},
        {"ssh://example.test/a%zz", "invalid percent escape in SSH URL"},
        {"ssh://us%4@example.test/r", "invalid percent escape in SSH URL"},
        {"ssh://example.test/%ff", "SSH URL is not UTF-8"},
        {"https://example.test/r.git", "unsupported SSH URL components"},
        {"ssh://git:secret@example.test/r.git", "unsupported SSH URL components"},
        {"ssh://example.test/r.git?x=1", "unsupported SSH URL components"},
        {"ssh://example.test/r.git#top", "unsupported SSH URL components"},
        {"ssh:///r.git", "SSH URL has no host"},
        {"ssh://example.test:99999/r", "invalid SSH URL"},
        {"ssh://example.test:22x/r", "invalid SSH URL"},
        {"ssh://exa mple.test/r", "invalid SSH URL"},
        {"1ssh://example.test/r", "invalid SSH URL"},
        {"host-without-separator", "SSH remote must have host:path or ssh:// form"},
        {"[fe80::1]repo", "SSH remote must have host:path or ssh:// form"},
        {"git@example.test\xff:repo", "invalid SSH authority"},
        {"git@example.test:re\xffpo", "invalid SSH path"},
        {"example.test:-oProxyCommand=x", "invalid SSH host, username, or repository path"},
        {"ssh://example.test", "invalid SSH host, username, or repository path"},
        {"example.test:", "invalid SSH host, username, or repository path"},
        {":repo", "invalid SSH host, username, or repository path"},
        {"example.test:a\tb", "invalid SSH host, username, or repository path"},
        {"ssh://example.test/a%0Ab", "invalid SSH host, username, or repository path"},
        {"ssh://example.test/a%7Fb", "invalid SSH host, username, or repository path"},
        {"ssh://example.test/a%C2%85b", "invalid SSH host, username, or repository path"},
        {"ssh://us%01er@example.test/r", "invalid SSH host, username, or repository path"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(parse_error(r.url), r.message);
    }
}

TEST(SshTarget, AMissingUserNameComesFromConfigurationThenUserThenUsername) {
    ScopedEnv user("USER", "from-user");
    ScopedEnv username("USERNAME", "from-username");
    EXPECT_EQ(parse_ssh_target("example.test:r", std::string("configured"))->user, "configured");
    EXPECT_EQ(parse_ssh_target("ssh://example.test/r", std::nullopt)->user, "from-user");
    // A user in the address wins over every fallback.
    EXPECT_EQ(parse_ssh_target("named@example.test:r", std::string("configured"))->user, "named");
    {
        ScopedEnv no_user("USER", nullptr);
        EXPECT_EQ(parse_ssh_target("example.test:r", std::nullopt)->user, "from-username");
        ScopedEnv no_username("USERNAME", nullptr);
        EXPECT_EQ(parse_ssh_target("example.test:r", std::nullopt).error().message(), "SSH remote needs a username");
    }
    // A fallback is used even when empty, and then fails validation.
    ScopedEnv empty_user("USER", "");
    EXPECT_EQ(parse_ssh_target("example.test:r", std::nullopt).error().message(),
              "invalid SSH host, username, or repository path");
    EXPECT_EQ(parse_ssh_target("example.test:r", std::string("")).error().message(),
              "invalid SSH host, username, or repository path");
}

TEST(SshTarget, RemoteCommandQuotesThePathForTheServersShell) {
    EXPECT_EQ(ssh_remote_command(Service::ListUpload, "team/repo.git"), "git-upload-pack 'team/repo.git'");
    EXPECT_EQ(ssh_remote_command(Service::Upload, "a b"), "git-upload-pack 'a b'");
    EXPECT_EQ(ssh_remote_command(Service::ListReceive, "it's.git"), "git-receive-pack 'it'\\''s.git'");
    EXPECT_EQ(ssh_remote_command(Service::Receive, "''"), "git-receive-pack ''\\'''\\'''");
}

TEST(SshHostTrust, KnownHostsDecideWithRevocationFirst) {
    TempDir dir;
    SshKey server(dir.path(), "server", "ed25519");
    SshKey other(dir.path(), "other", "ed25519");
    SshKey rsa(dir.path(), "rsa", "rsa");
    auto server_key = key_of(server);
    auto rsa_key = key_of(rsa);
    fs::path file = dir.path() / "known_hosts";
    HostTrust on_2222{"h.test", 2222, file.string()};
    HostTrust on_22{"h.test", 22, file.string()};
    auto judge = [&](const std::string& text, const HostTrust& trust, const tk::ssh::PublicKey& key) {
        std::ofstream(file, std::ios::trunc) << text;
        auto verdict = check_server_key(trust, key);
        return verdict ? std::string("ok") : verdict.error().chain();
    };
    const std::string unknown = "unknown SSH host key; verify and add it to ~/.ssh/known_hosts first";

    EXPECT_EQ(judge("[h.test]:2222 " + server.public_line + "\n", on_2222, server_key), "ok");
    EXPECT_EQ(judge("# comment\n\nh.test " + server.public_line + "\n", on_22, server_key), "ok");
    // Another port is looked up as [host]:port; the bare name does not trust it.
    EXPECT_EQ(judge("h.test " + server.public_line + "\n", on_2222, server_key), unknown);
    EXPECT_EQ(judge("[other.test]:2222 " + server.public_line + "\n", on_2222, server_key), unknown);
    // Pattern lists, wildcards and negation.
    EXPECT_EQ(judge("a.test,[h.test]:2222 " + server.public_line + "\n", on_2222, server_key), "ok");
    EXPECT_EQ(judge("*.test " + server.public_line + "\n", on_22, server_key), "ok");
    EXPECT_EQ(judge("*.test,!h.test " + server.public_line + "\n", on_22, server_key), unknown);
    // Several keys for one host: the one that matches decides.
    EXPECT_EQ(judge("[h.test]:2222 " + other.public_line + "\n[h.test]:2222 " + rsa.public_line + "\n", on_2222,
                    rsa_key),
              "ok");
    // A different key recorded for the host.
    EXPECT_EQ(judge("x.test " + server.public_line + "\n[h.test]:2222 " + other.public_line + "\n", on_2222,
                    server_key),
              "Key changed, line 2");
    // Only keys of other types recorded for the host: no key of the server's type is known, and that is
    // what is said (a key of the server's type among them still counts as changed).
    EXPECT_EQ(judge("[h.test]:2222 " + rsa.public_line + "\n", on_2222, server_key),
              "no ssh-ed25519 host key is known for [h.test]:2222, only keys of other types; verify and add it to "
              "~/.ssh/known_hosts first");
    EXPECT_EQ(judge("h.test " + server.public_line + "\n", on_22, rsa_key),
              "no ssh-rsa host key is known for h.test, only keys of other types; verify and add it to "
              "~/.ssh/known_hosts first");
    EXPECT_EQ(judge("[h.test]:2222 " + rsa.public_line + "\n[h.test]:2222 " + other.public_line + "\n", on_2222,
                    server_key),
              "Key changed, line 2");
    // A revoked key is refused for every host, even where the file also trusts it.
    EXPECT_EQ(judge("[h.test]:2222 " + server.public_line + "\n@revoked nowhere.test " + server.public_line + "\n",
                    on_2222, server_key),
              "SSH host key is explicitly revoked");
    EXPECT_EQ(judge("@revoked * " + other.public_line + "\n[h.test]:2222 " + server.public_line + "\n", on_2222,
                    server_key),
              "ok");
    EXPECT_EQ(judge("@revoked * ssh-ed25519\n", on_2222, server_key), "malformed revoked SSH host key");
    EXPECT_EQ(judge("@revoked * ssh-ed25519 !!!\n", on_2222, server_key), "invalid SSH public key");

    // Hashed names, as ssh-keygen -H writes them.
    std::ofstream(file, std::ios::trunc) << "[h.test]:2222 " << server.public_line << "\nh.test " << other.public_line
                                         << "\n";
    ASSERT_EQ(fixture::run(std::vector<std::string>{"ssh-keygen", "-q", "-H", "-f", file.string()}, dir.path()).status, 0);
    std::string hashed;
    {
        std::ifstream in(file);
        std::getline(in, hashed, '\0');
    }
    ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
    EXPECT_EQ(hashed.find("h.test"), std::string::npos);
    EXPECT_EQ(judge(hashed, on_2222, server_key), "ok");
    EXPECT_EQ(judge(hashed, on_22, server_key), "Key changed, line 2");
    EXPECT_EQ(judge(hashed, HostTrust{"g.test", 22, file.string()}, server_key), unknown);

    // A file that is missing or not text.
    EXPECT_EQ(judge("\xff\xfe", on_2222, server_key),
              "cannot read ~/.ssh/known_hosts; trust the server explicitly first");
    fs::remove(file);
    auto missing = check_server_key(on_2222, server_key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot read ~/.ssh/known_hosts; trust the server explicitly first");
    EXPECT_FALSE(fs::exists(file));
}

TEST(SshHostTrust, NoHomeDirectoryFailsBeforeAnyConnection) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to take on a user id without a password entry";
    // In a child without HOME and under a user id that the password database does not know; port 1 on
    // loopback refuses connections, so any network step would fail differently.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        unsetenv("HOME");
        std::string text;
        if (setuid(61234) != 0) {
            text = "setuid failed";
        } else {
            SshSubtransport subtransport(std::nullopt);
            auto stream = subtransport.action("ssh://git@127.0.0.1:1/r.git", Service::ListUpload);
            text = stream ? "connected" : stream.error().message();
        }
        ssize_t written = ::write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(text, "SSH: no home directory for SSH host trust");
}
