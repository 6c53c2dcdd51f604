// Times a fetch of the same repository as the smart-HTTP benchmark (about 40 MB, 360,000 objects) over SSH
// on loopback: ours (fetch into an empty repository through our SSH transport) against `git fetch` through
// OpenSSH's ssh, both from the same sshd with the same agent and known-hosts file, paired and alternating.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "repo/remote_ops.h"
#include "support/fixture.h"
#include "support/ssh_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

namespace fs = std::filesystem;

int main() {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    unsetenv("GIT_SSH");
    unsetenv("GIT_SSH_COMMAND");

    fixture::TempDir keys;
    fixture::SshServer server;
    fixture::SshAgent agent;
    fixture::SshKey key(keys.path(), "id_ed25519", "ed25519");
    server.authorize({&key});
    agent.add(key);
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    fs::create_directories(home.path() / ".ssh");
    auto known_hosts = home.path() / ".ssh" / "known_hosts";
    std::ofstream(known_hosts) << server.known_host_name() << " " << server.host_key("ed25519") << "\n";

    fixture::GitRepo& bare = server.add_repo("big");
    {
        // The long history of the snapshot and smart-HTTP benchmarks.
        auto made = fixture::run({"sh", "-c", "python3 '" BENCH_SOURCE_DIR "/make_history.py' 82000 4800 1000 | git fast-import --quiet"},
                                 bare.path());
        if (made.status != 0) {
            std::fprintf(stderr, "make_history.py failed: %s\n", made.err.c_str());
            return 1;
        }
        bare.git({"repack", "-q", "-a", "-d"});
    }
    auto pack_bytes = fixture::chomp(bare.git({"count-objects", "-v"}));
    std::printf("served repository: %s\n", pack_bytes.substr(pack_bytes.find("size-pack")).c_str());

    // OpenSSH for the git CLI, held to what our transport does: the agent only, this known-hosts file only,
    // no prompts, no user configuration.
    std::string ssh_command = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                              known_hosts.string() + " -o GlobalKnownHostsFile=/dev/null -o IdentityAgent=" +
                              agent.socket().string() + " -o IdentitiesOnly=no";

    auto fresh = [&] {
        auto repo = std::make_unique<fixture::GitRepo>();
        repo->git({"remote", "add", "origin", server.url("big")});
        return repo;
    };
    std::vector<double> ours, cli;
    auto time_ours = [&] {
        auto repo = fresh();
        auto start = Clock::now();
        auto fetched = gc::fetch(repo->path(), std::nullopt);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!fetched)
            std::fprintf(stderr, "fetch failed: %s\n", fetched.error().chain().c_str());
        return fetched.has_value();
    };
    auto time_cli = [&] {
        auto repo = fresh();
        auto start = Clock::now();
        auto r = repo->git_result({"-c", "core.sshCommand=" + ssh_command, "fetch", "-q", "origin"});
        cli.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r.status != 0)
            std::fprintf(stderr, "git fetch failed: %s\n", r.err.c_str());
        return r.status == 0;
    };
    for (int run = 0; run < 6; ++run) {
        // Alternate who goes first, so that neither always meets the other's warm caches.
        bool ok = run % 2 ? time_cli() && time_ours() : time_ours() && time_cli();
        if (!ok)
            return 1;
    }
    double a = median(ours), b = median(cli);
    std::printf("%-28s %10s %14s %8s\n", "", "ours (ms)", "git CLI (ms)", "ratio");
    std::printf("%-28s %10.1f %14.1f %8.2f\n", "fetch over SSH", a, b, a / b);
    return 0;
}
