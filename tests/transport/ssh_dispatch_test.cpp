#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "support/fixture.h"
#include "support/ssh_servers.h"

using namespace gc;
using namespace std::chrono_literals;
using fixture::chomp;
using fixture::GitRepo;
using fixture::SshKey;
using fixture::TempDir;
namespace fs = std::filesystem;
using tk::actions::PollOutcome;
using tk::actions::TrackedOutcome;

namespace {

constexpr int git_kind = 1;
constexpr const char* k_type = "git_client.operation";

tk::actions::OperationId id_of(uint8_t n) {
    tk::actions::OperationId id{};
    id[0] = n;
    return id;
}

// Polls until the operation has ended (or 30 seconds have passed).
PollOutcome settle(GitClientApp& app, const tk::actions::OperationId& id) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        PollOutcome o = app.poll_operation(id);
        if (o.kind == PollOutcome::Kind::Completed || o.kind == PollOutcome::Kind::Failed)
            return o;
        std::this_thread::sleep_for(5ms);
    }
    return PollOutcome::nothing();
}

} // namespace

// The automation path: operations dispatched with an id run on the remote worker through the SSH transport,
// and a failure comes back with its whole chain.
TEST(SshDispatch, TrackedFetchPullAndPushOverSsh) {
    TempDir home;
    TempDir keys;
    fixture::SshServer server;
    fixture::SshAgent agent;
    SshKey key(keys.path(), "id_ed25519", "ed25519");
    server.authorize({&key});
    agent.add(key);
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    unsetenv("GIT_SSH");
    unsetenv("GIT_SSH_COMMAND");
    fs::create_directories(home.path() / ".ssh");
    fs::path known_hosts = home.path() / ".ssh" / "known_hosts";

    GitRepo& bare = server.add_repo("project");
    GitRepo other;
    other.write("a.txt", "a\n");
    std::string published = other.commit_all("published");
    other.git({"push", "-q", bare.path().string(), "HEAD:refs/heads/main"});

    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("unrelated start");
    repo.git({"remote", "add", "origin", server.url("project")});
    ASSERT_TRUE(install_catalog());
    auto loaded = load_snapshot(repo.path());
    ASSERT_TRUE(loaded);
    GitClientApp app(std::move(*loaded), repo.path());

    // Not trusted yet: the failure carries the operation and the transport's cause.
    std::ofstream(known_hosts) << "";
    ASSERT_EQ(app.dispatch_operation_tracked(id_of(1), git_kind, k_type, encode(op::Fetch{"origin"})),
              TrackedOutcome::accepted());
    EXPECT_EQ(settle(app, id_of(1)),
              PollOutcome::failed("git.remote_failed", "git fetch origin: SSH: unknown SSH host key; verify and add it "
                                                       "to ~/.ssh/known_hosts first"));
    EXPECT_EQ(app.status_message,
              "git fetch origin: SSH: unknown SSH host key; verify and add it to ~/.ssh/known_hosts first");

    std::ofstream(known_hosts, std::ios::trunc) << server.known_host_name() << " " << server.host_key("ed25519") << "\n";
    ASSERT_EQ(app.dispatch_operation_tracked(id_of(2), git_kind, k_type, encode(op::Fetch{"origin"})),
              TrackedOutcome::accepted());
    EXPECT_EQ(settle(app, id_of(2)), PollOutcome::completed());
    EXPECT_EQ(chomp(repo.git({"rev-parse", "origin/main"})), published);

    repo.git({"reset", "-q", "--hard", "origin/main"});
    repo.git({"branch", "-q", "--set-upstream-to=origin/main"});
    other.write("a.txt", "b\n");
    std::string second = other.commit_all("second");
    other.git({"push", "-q", bare.path().string(), "HEAD:refs/heads/main"});
    app.refresh();
    ASSERT_EQ(app.dispatch_operation_tracked(id_of(3), git_kind, k_type, encode(op::Pull{"origin"})),
              TrackedOutcome::accepted());
    EXPECT_EQ(settle(app, id_of(3)), PollOutcome::completed());
    EXPECT_EQ(repo.head(), second);

    repo.write("a.txt", "c\n");
    std::string third = repo.commit_all("third");
    app.refresh();
    ASSERT_EQ(app.dispatch_operation_tracked(id_of(4), git_kind, k_type, encode(op::Push{"origin"})),
              TrackedOutcome::accepted());
    EXPECT_EQ(settle(app, id_of(4)), PollOutcome::completed());
    EXPECT_EQ(chomp(bare.git({"rev-parse", "main"})), third);
    EXPECT_EQ(bare.git_result({"fsck", "--no-progress", "--strict"}).status, 0);
}
