// Times a fetch of the same repository as the smart-HTTP benchmark (about 40 MB, 360,000 objects) over SSH
// on loopback as whole processes: ours (fetch_once into an empty repository, through our SSH transport)
// against `git fetch` through OpenSSH's ssh, both from the same sshd with the same agent and known-hosts
// file, paired and alternating.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fetch_pairs.h"
#include "support/fixture.h"
#include "support/ssh_servers.h"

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
    // Forked while this process is small and its environment final (the agent's socket set): the measured
    // programs start from it.
    bench::Runner runner;

    fixture::GitRepo& bare = server.add_repo("big");
    if (!bench::fill_long_history(bare))
        return 1;

    // OpenSSH for the git CLI, held to what our transport does: the agent only, this known-hosts file only,
    // no prompts, no user configuration.
    std::string ssh_command =
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
        known_hosts.string() +
        " -o GlobalKnownHostsFile=/dev/null -o IdentityAgent=" + agent.socket().string() +
        " -o IdentitiesOnly=no";

    return bench::run_fetch_pairs(runner, server.url("big"), {"-c", "core.sshCommand=" + ssh_command},
                                  "fetch over SSH");
}
