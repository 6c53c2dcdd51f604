#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "repo/ops/remote_ops.h"
#include "support/fixture.h"
#include "support/http_servers.h"
#include "transport/credentials.h"
#include "transport/http_transport.h"

using namespace gc;
using namespace std::chrono_literals;
using fixture::chomp;
using fixture::GitRepo;

namespace {

// Publishes commits into a bare repository on disk (not through the server), one history per bare
// repository and branch.
std::string publish(GitRepo& bare, const std::string& content, const std::string& branch = "main") {
    static std::map<std::string, std::unique_ptr<GitRepo>> works;
    auto& work = works[bare.path().string()];
    if (!work)
        work = std::make_unique<GitRepo>();
    if (work->git_result({"fetch", "-q", bare.path().string(), branch}).status == 0)
        work->git({"reset", "-q", "--hard", "FETCH_HEAD"});
    work->write("f.txt", content);
    std::string id = work->commit_all("publish " + content);
    work->git({"push", "-q", bare.path().string(), "HEAD:refs/heads/" + branch});
    return id;
}

template <typename T>
std::string chain_of(const Result<T>& r) {
    return r ? "ok" : r.error().chain();
}

std::string helper_script(const fixture::TempDir& dir, const std::string& user, const std::string& password) {
    auto path = dir.path() / "helper.sh";
    std::ofstream(path) << "#!/bin/sh\necho username=" << user << "\necho password=" << password << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

} // namespace

TEST(HttpRemote, FetchAndPullThroughTheOpenLocation) {
    fixture::GitHttpServer server;
    GitRepo& bare = server.add_repo("project");
    std::string first = publish(bare, "one\n");

    GitRepo local;
    local.git({"remote", "add", "origin", server.url("project") + "/"});
    auto fetched = fetch(local.path(), std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().chain();
    EXPECT_EQ(fetched->remote, "origin");
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), first);
    EXPECT_EQ(local.git_result({"fsck", "--no-progress", "--strict"}).status, 0);
    local.git({"checkout", "-q", "-B", "main", "--track", "origin/main"});

    std::string second = publish(bare, "two\n");
    ASSERT_EQ(chain_of(pull(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(local.head(), second);
    EXPECT_EQ(local.read("f.txt"), "two\n");

    // The scheme is matched in any case.
    std::string upper = server.url("project");
    upper.replace(0, 4, "HTTP");
    local.git({"remote", "set-url", "origin", upper});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    // A user with an empty password is a user name only; a real password in the URL is refused.
    std::string with_user = server.url("project");
    with_user.insert(with_user.find("//") + 2, "alice:@");
    local.git({"remote", "set-url", "origin", with_user});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    with_user.replace(with_user.find("alice:@"), 7, "alice:pw@");
    local.git({"remote", "set-url", "origin", with_user});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: Git HTTP requires an HTTP(S) URL without query, fragment, or embedded password");
    local.git({"remote", "set-url", "origin", server.url("project")});

    // Pushing without credentials to the open location: the server refuses receive-pack.
    local.write("f.txt", "three\n");
    local.commit_all("three");
    EXPECT_EQ(chain_of(push(local.path(), std::nullopt)), "git push origin main: Git HTTP server returned status 403");
}

TEST(HttpRemote, PushThroughBasicAuthWithHelpers) {
    fixture::TempDir dir;
    fixture::GitHttpServer server;
    GitRepo& bare = server.add_repo("project");
    publish(bare, "one\n");

    GitRepo local;
    local.git({"remote", "add", "origin", server.url("project", "auth")});
    // A shell-snippet helper answers the challenge of the list request.
    local.git({"config", "credential.helper", "!f() { echo username=alice; echo password=s3cret; }; f"});
    ASSERT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    local.git({"checkout", "-q", "-b", "feature", "origin/main"});
    local.write("f.txt", "feature\n");
    std::string tip = local.commit_all("feature");
    ASSERT_EQ(chain_of(push(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(bare.git({"rev-parse", "feature"})), tip);
    EXPECT_EQ(bare.git_result({"fsck", "--no-progress"}).status, 0);

    // An absolute-path helper, and git's own store helper reading a credential file.
    local.git({"config", "--unset-all", "credential.helper"});
    local.git({"config", "credential.helper", helper_script(dir, "alice", "s3cret")});
    local.write("f.txt", "feature two\n");
    tip = local.commit_all("feature two");
    ASSERT_EQ(chain_of(push(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(bare.git({"rev-parse", "feature"})), tip);

    auto store = dir.path() / "store";
    std::ofstream(store) << "http://alice:s3cret@127.0.0.1:" << server.port() << "\n";
    local.git({"config", "--unset-all", "credential.helper"});
    local.git({"config", "credential.helper", "store --file " + store.string()});
    local.write("f.txt", "feature three\n");
    tip = local.commit_all("feature three");
    ASSERT_EQ(chain_of(push(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(bare.git({"rev-parse", "feature"})), tip);

    // A push the server refuses as non-fast-forward.
    publish(bare, "moved on\n", "feature");
    local.write("f.txt", "stale\n");
    local.commit_all("stale");
    std::string refused = chain_of(push(local.path(), std::nullopt));
    EXPECT_TRUE(refused.starts_with("git push origin feature: ")) << refused;
}

TEST(HttpRemote, CredentialFailures) {
    fixture::TempDir dir;
    fixture::GitHttpServer server;
    GitRepo& bare = server.add_repo("project");
    publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", server.url("project", "auth")});

    // A wrong password: exactly one resend, then the server's second 401 ends it.
    local.git({"config", "credential.helper", helper_script(dir, "alice", "wrong-password")});
    std::string wrong = chain_of(fetch(local.path(), std::nullopt));
    EXPECT_EQ(wrong, "git fetch origin: authentication failed: Git server rejected the supplied credentials");
    EXPECT_EQ(wrong.find("wrong-password"), std::string::npos);

    // No helper at all.
    local.git({"config", "--unset-all", "credential.helper"});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: authentication failed: configure a Git credential helper");

    // A helper slower than the budget.
    set_credential_budget_for_testing(500ms);
    auto slow = dir.path() / "slow.sh";
    std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    local.git({"config", "credential.helper", slow.string()});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: Git credential helper failed or timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    set_credential_budget_for_testing(5000ms);
}

TEST(HttpRemote, HttpsNeedsTheConfiguredAuthority) {
    fixture::TempDir dir;
    fixture::TestCa ca(dir.path());
    fixture::GitHttpServer server({.tls = &ca});
    GitRepo& bare = server.add_repo("project");
    std::string first = publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", server.url("project")});

    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: Git HTTPS certificate verification failed");
    local.git({"config", "http.sslCAInfo", ca.ca_pem.string()});
    ASSERT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), first);
    local.git({"config", "http.sslVerify", "false"});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)),
              "git fetch origin: disabling Git HTTPS certificate verification is not supported");
}

TEST(HttpRemote, MisbehavingServers) {
    fixture::OddHttpServer server;
    GitRepo local;
    local.git({"config", "credential.helper", "!f() { echo username=u; echo password=p; }; f"});
    auto fetch_from = [&](const std::string& path) {
        local.git_result({"remote", "remove", "origin"});
        local.git({"remote", "add", "origin", server.url(path)});
        return chain_of(fetch(local.path(), std::nullopt));
    };
    EXPECT_EQ(fetch_from("/redirect/r.git"), "git fetch origin: Git HTTP server returned status 302");
    EXPECT_EQ(fetch_from("/plain/r.git"),
              "git fetch origin: Git server did not return the expected smart HTTP content type");
    EXPECT_EQ(fetch_from("/nobasic/r.git"),
              "git fetch origin: Git server did not offer supported HTTP Basic authentication");
    EXPECT_EQ(fetch_from("/basicparam/r.git"),
              "git fetch origin: Git server did not offer supported HTTP Basic authentication");
    // Basic after a Bearer challenge with a quoted comma: the helper answers and the request is sent once
    // more, with credentials.
    EXPECT_EQ(fetch_from("/bearer/r.git"), "git fetch origin: Git HTTP server returned status 418");
    std::string log = server.log();
    EXPECT_NE(log.find("GET /bearer/r.git/info/refs?service=git-upload-pack 0\n"
                       "GET /bearer/r.git/info/refs?service=git-upload-pack 1\n"),
              std::string::npos)
        << log;

    // Answers that end the request at once, although the server keeps the connection open (a wait for
    // more would end with another cause when the server hangs up).
    EXPECT_EQ(fetch_from("/raw/switch101/r.git"), "git fetch origin: Git HTTP server returned status 101");
    EXPECT_EQ(fetch_from("/raw/noversion/r.git"), "git fetch origin: Git HTTP server sent an invalid status line");

    set_http_limits_for_testing({std::chrono::milliseconds(180000), std::chrono::milliseconds(700)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_from("/stall/r.git"), "git fetch origin: Git HTTP request timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    set_http_limits_for_testing({});
}

TEST(HttpRemote, AHostNameIdnaRefusesIsNamed) {
    GitRepo local;
    local.git({"remote", "add", "origin", "http://\u2603.example/r.git"});
    std::string chain = chain_of(fetch(local.path(), std::nullopt));
    EXPECT_NE(chain.find("cannot use the host name \u2603.example: "), std::string::npos) << chain;
}

TEST(HttpRemote, ALongSteadyDownloadOutlastsTheSilenceLimit) {
    // The pack trickles in for well over the limit, 4 KiB every 50 ms: a limit on silence lets it finish.
    fixture::OddHttpServer server;
    std::filesystem::create_directories(server.repos());
    fixture::run({"git", "init", "-q", "--bare", "-b", "main", (server.repos() / "slow").string()}, server.repos());
    GitRepo work;
    std::mt19937 random(5);
    std::string content;
    for (int k = 0; k < 30'000; ++k)
        content += std::to_string(random()) + "\n";
    work.write("numbers.txt", content);
    std::string head = work.commit_all("numbers");
    work.git({"push", "-q", (server.repos() / "slow").string(), "main"});

    GitRepo local;
    local.git({"remote", "add", "origin", server.url("/trickle/slow")});
    set_http_limits_for_testing({std::chrono::milliseconds(180000), std::chrono::milliseconds(700)});
    auto start = std::chrono::steady_clock::now();
    std::string outcome = chain_of(fetch(local.path(), std::nullopt));
    auto took = std::chrono::steady_clock::now() - start;
    set_http_limits_for_testing({});
    EXPECT_EQ(outcome, "ok");
    EXPECT_GT(took, 1500ms); // the pack really took longer than the limit
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), head);
    EXPECT_EQ(local.git_result({"fsck", "--no-dangling"}).status, 0);
}

TEST(HttpRemote, HttpsThroughAProxy) {
    // The proxy's "200 Connection established" is not the server's answer.
    fixture::TempDir dir;
    fixture::TestCa ca(dir.path());
    fixture::GitHttpServer server({.tls = &ca});
    fixture::TinyProxy proxy;
    GitRepo& bare = server.add_repo("project");
    std::string first = publish(bare, "one\n");
    GitRepo local;
    local.git({"remote", "add", "origin", server.url("project", "auth")});
    local.git({"config", "http.sslCAInfo", ca.ca_pem.string()});
    local.git({"config", "credential.helper", "!f() { echo username=alice; echo password=s3cret; }; f"});

    // From git's setting.
    local.git({"config", "http.proxy", proxy.url()});
    ASSERT_EQ(chain_of(fetch(local.path(), std::nullopt)), "ok");
    EXPECT_EQ(chomp(local.git({"rev-parse", "origin/main"})), first);
    std::string log = proxy.log();
    EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;

    // From the environment, for a push.
    local.git({"config", "--unset", "http.proxy"});
    local.git({"checkout", "-q", "-b", "main", "origin/main"});
    local.write("g.txt", "two\n");
    std::string second = local.commit_all("two");
    setenv("https_proxy", proxy.url().c_str(), 1);
    std::string pushed = chain_of(push(local.path(), std::nullopt));
    unsetenv("https_proxy");
    EXPECT_EQ(pushed, "ok");
    EXPECT_EQ(chomp(bare.git({"rev-parse", "main"})), second);
    EXPECT_GT(proxy.log().size(), log.size());
}

TEST(HttpRemote, FailuresAtTheProxySayTheProxy) {
    // tinyproxy asking for credentials, and refusing tunnels to any port but 443; nothing on the last port.
    fixture::TinyProxy asking("BasicAuth alice s3cret\n");
    fixture::TinyProxy only_443("ConnectPort 443\n");
    std::string nowhere = "http://127.0.0.1:" + std::to_string(fixture::free_port());
    std::string server = "127.0.0.1:" + std::to_string(fixture::free_port()) + "/r.git";
    GitRepo local;
    struct Case {
        std::string url;
        std::string proxy;
        std::string chain;
    };
    const std::string with_password = "http://bob:wrong@" + asking.url().substr(7);
    const Case cases[] = {
        {"https://" + server, asking.url(),
         "git fetch origin: Git HTTP proxy " + asking.url() + " requires authentication (status 407)"},
        // Plain HTTP goes through the proxy without a tunnel: its answer is the response itself.
        {"http://" + server, asking.url(),
         "git fetch origin: Git HTTP proxy " + asking.url() + " requires authentication (status 407)"},
        // tinyproxy answers wrong credentials with 401; those of the proxy's address are not shown.
        {"https://" + server, with_password,
         "git fetch origin: Git HTTP proxy " + asking.url() + " refused the connection (status 401)"},
        {"https://" + server, only_443.url(),
         "git fetch origin: Git HTTP proxy " + only_443.url() + " refused the connection (status 403)"},
        {"https://" + server, nowhere,
         "git fetch origin: cannot connect to Git HTTP proxy " + nowhere + ": Connection refused"},
        {"http://" + server, nowhere,
         "git fetch origin: cannot connect to Git HTTP proxy " + nowhere + ": Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " through " + c.proxy);
        local.git_result({"remote", "remove", "origin"});
        local.git({"remote", "add", "origin", c.url});
        local.git({"config", "http.proxy", c.proxy});
        EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), c.chain);
    }
    // A host that no_proxy names is reached directly: the failure is then the server's.
    setenv("no_proxy", "localhost, 127.0.0.0/8", 1);
    local.git({"config", "http.proxy", nowhere});
    EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), "git fetch origin: Git HTTP request failed");
    unsetenv("no_proxy");
}

TEST(HttpRemote, ServerTextsAndBadPacketLengths) {
    fixture::OddHttpServer server;
    std::filesystem::create_directories(server.repos());
    fixture::run({"git", "init", "-q", "--bare", "-b", "main", (server.repos() / "r").string()}, server.repos());
    GitRepo work;
    work.write("f.txt", "one\n");
    work.commit_all("one");
    work.git({"push", "-q", (server.repos() / "r").string(), "main"});

    GitRepo local;
    struct Case {
        const char* mode;
        const char* chain;
    };
    const Case cases[] = {
        // The server's own words, with its control characters masked.
        {"errpost", "git fetch origin: remote error: upload ?[31mrefused?? by policy"},
        {"errref", "git fetch origin: remote error: no ?[1msuch? repository"},
        {"shortpkt", "git fetch origin: protocol error: bad line length 2"},
        {"longref", "git fetch origin: protocol error: bad line length 65525"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        local.git_result({"remote", "remove", "origin"});
        local.git({"remote", "add", "origin", server.url(std::string("/bent/") + c.mode + "/r")});
        EXPECT_EQ(chain_of(fetch(local.path(), std::nullopt)), c.chain);
        EXPECT_NE(local.git_result({"rev-parse", "--verify", "-q", "origin/main"}).status, 0);
    }
}
