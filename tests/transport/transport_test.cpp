#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "config_support.h"
#include "git/git_util.h"
#include "support/fixture.h"
#include "support/http_servers.h"
#include "net/http_client.h"
#include "transport/context.h"
#include "transport/http_transport.h"
#include "transport/https_settings.h"

using namespace gc;
using fixture::GitRepo;
using testing_support::config_of;

namespace {

std::string client_error(const GitRepo& repo) {
    auto config = config_of(repo);
    auto client = build_http_client(config.get());
    return client ? "" : client.error().message();
}

} // namespace

TEST(HttpsSettings, VerificationStaysOnAndBundlesAreChecked) {
    GitRepo repo;
    fixture::TempDir dir;
    fixture::TestCa ca(dir.path());
    EXPECT_EQ(client_error(repo), "");
    repo.git({"config", "http.sslVerify", "maybe"});
    EXPECT_EQ(client_error(repo), "");
    repo.git({"config", "http.sslVerify", "false"});
    EXPECT_EQ(client_error(repo), "disabling Git HTTPS certificate verification is not supported");
    repo.git({"config", "--unset", "http.sslVerify"});

    std::string cert;
    {
        std::ifstream in(ca.ca_pem);
        std::stringstream ss;
        ss << in.rdbuf();
        cert = ss.str();
    }
    auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return (dir.path() / name).string();
    };
    // A FIFO with no writer: opening it must not wait for one.
    auto fifo = dir.path() / "fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Padding before the certificate brings the file to exactly the limit.
    std::string exact = std::string(4194304 - cert.size() - 1, '#') + "\n" + cert;
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {ca.ca_pem.string(), ""},
        {write("exact.pem", exact), ""},
        {write("over.pem", exact + "x"), "Git HTTPS CA bundle exceeds 4 MiB"},
        {dir.path().string(), "Git HTTPS CA bundle must be a regular file"},
        {fifo.string(), "Git HTTPS CA bundle must be a regular file"},
        {(dir.path() / "missing.pem").string(), "could not open Git HTTPS CA bundle"},
        {write("none.pem", "just some text\n"), "Git HTTPS CA bundle contains no certificates"},
        {write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         "invalid Git HTTPS CA bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        repo.git({"config", "http.sslCAInfo", c.path});
        EXPECT_EQ(client_error(repo), c.error);
    }
}

TEST(HttpTransport, BasicChallengesAreRecognised) {
    struct Case {
        std::vector<std::string> values;
        bool basic;
    };
    const Case cases[] = {
        {{"Basic realm=\"git\""}, true},
        {{"  bAsIc"}, true},
        {{"Bearer realm=\"a,b\", Basic realm=\"git\""}, true},
        {{"Bearer basic=1"}, false},
        {{"Bearer, basic =1"}, false},
        {{"Basically"}, false},
        {{"Negotiate", "Digest realm=\"x\", basic"}, true},
        {{"Bearer realm=\"open, Basic"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.empty() ? "none" : c.values.front());
        EXPECT_EQ(offers_basic(c.values), c.basic);
    }
}

TEST(HttpTransport, LimitsOfBodiesAndResponses) {
    auto url = tk::net::Url::parse("http://127.0.0.1/r.git");
    auto op = std::make_shared<HttpOperation>(std::move(*url));
    HttpStream stream(op, "git-receive-pack", std::nullopt);
    std::string chunk(1 << 24, 'p');
    for (uint64_t sent = 0; sent < k_http_body_limit; sent += chunk.size())
        ASSERT_TRUE(stream.write(chunk.data(), chunk.size()));
    auto over = stream.write("x", 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Git HTTP upload exceeds 256 MiB");

    uint64_t received = k_http_response_limit - 10;
    EXPECT_FALSE(account_received(received, 10));
    EXPECT_EQ(account_received(received, 1), "Git HTTP response exceeds 2 GiB");
    EXPECT_EQ(account_received(received, 0), "Git HTTP response exceeds 2 GiB");
    received = UINT64_MAX - 1;
    EXPECT_EQ(account_received(received, 5), "Git HTTP response too large");
}

TEST(TransportContext, BindingsNestAndNeedABinding) {
    ensure_libgit2();
    auto none = context_config_snapshot();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "network operation has no repository context");

    GitRepo a, b;
    a.git({"config", "test.which", "a"});
    b.git({"config", "test.which", "b"});
    auto open_config = [](const GitRepo& r) {
        git_repository* raw = nullptr;
        git_repository_open(&raw, r.path().c_str());
        GitPtr<git_repository> repo(raw);
        git_config* config = nullptr;
        git_repository_config(&config, repo.get());
        return GitPtr<git_config>(config);
    };
    auto which = [] {
        auto snapshot = context_config_snapshot();
        if (!snapshot)
            return std::string("none");
        const char* value = nullptr;
        git_config_get_string(&value, snapshot->get(), "test.which");
        return std::string(value ? value : "?");
    };
    {
        TransportContextGuard outer = bind_transport_context(open_config(a));
        EXPECT_EQ(which(), "a");
        {
            TransportContextGuard inner = bind_transport_context(open_config(b));
            EXPECT_EQ(which(), "b");
        }
        EXPECT_EQ(which(), "a");
        // Another thread sees nothing of this thread's binding.
        std::string elsewhere;
        std::thread([&] { elsewhere = which(); }).join();
        EXPECT_EQ(elsewhere, "none");
    }
    EXPECT_EQ(which(), "none");

    // Released out of order: each guard takes out only its own binding.
    {
        auto outer = std::make_unique<TransportContextGuard>(bind_transport_context(open_config(a)));
        TransportContextGuard inner = bind_transport_context(open_config(b));
        outer.reset();
        EXPECT_EQ(which(), "b");
        inner.release();
        EXPECT_EQ(which(), "none");
    }
    EXPECT_TRUE(ensure_transports_registered());
    EXPECT_TRUE(ensure_transports_registered());
}

TEST(HttpClient, BentAnswersAreSettledAtOnce) {
    // Answers libcurl reads in its own way: each is read or refused at once, however long the server then
    // keeps the connection open.
    fixture::OddHttpServer server;
    struct Case {
        const char* name;
        const char* outcome; // status and the first body bytes, or "error"
    };
    const Case cases[] = {
        {"twospace", "200 hello"},
        {"barecr", "200 hello"},
        {"barelf", "200 hello"},
        {"statusheader", "error"},
        // A 101 ends HTTP on the connection: what follows is not another response.
        {"switch101", "101 HTTP/"},
        // libcurl reads a status line without its version as status 0.
        {"noversion", "0 hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own: the server never answers a second request on a connection.
        auto client = tk::net::HttpClient::build({.user_agent = "test"});
        ASSERT_TRUE(client);
        auto start = std::chrono::steady_clock::now();
        auto response =
            (*client)->request("GET", server.url(std::string("/raw/") + c.name)).timeout(std::chrono::seconds(20)).send();
        std::string outcome = "error";
        if (response) {
            char buffer[5];
            auto n = response->read(buffer, sizeof buffer);
            outcome = std::to_string(response->status()) + " " + (n ? std::string(buffer, *n) : "read failed");
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(HttpClient, SilenceEndsARequest) {
    fixture::OddHttpServer server;
    auto client = tk::net::HttpClient::build({.user_agent = "test"});
    ASSERT_TRUE(client);
    auto start = std::chrono::steady_clock::now();
    auto stalled = (*client)->request("GET", server.url("/stall/x")).timeout(std::chrono::milliseconds(600)).send();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code(), base::ErrorCode::DeadlineExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
