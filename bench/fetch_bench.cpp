// Times a fetch of a repository of about 40 MB and 360,000 objects over smart HTTP on loopback as whole
// processes: ours (fetch_once into an empty repository) against `git fetch` doing the same from the same
// lighttpd + git-http-backend server, paired and alternating.

#include <cstdlib>
#include <fstream>

#include "fetch_pairs.h"
#include "support/fixture.h"
#include "support/http_servers.h"

int main() {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Forked while this process is small and its environment final: the measured programs start from it.
    bench::Runner runner;

    fixture::GitHttpServer server;
    fixture::GitRepo& bare = server.add_repo("big");
    if (!bench::fill_long_history(bare))
        return 1;

    return bench::run_fetch_pairs(runner, server.url("big"), {}, "fetch over smart HTTP");
}
