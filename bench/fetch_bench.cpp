// Times a fetch of a repository of about 40 MB and 360,000 objects over smart HTTP on loopback: ours
// (fetch into an empty repository) against `git fetch` doing the same from the same lighttpd +
// git-http-backend server, paired and alternating.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "fetch_pairs.h"
#include "repo/remote_ops.h"
#include "support/fixture.h"
#include "support/http_servers.h"


int main() {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    fixture::GitHttpServer server;
    fixture::GitRepo& bare = server.add_repo("big");
    {
        // A long history of small text files (82,000 commits, 4,800 files, 1,000 tags): hundreds of
        // thousands of objects, most of them deltas, as in a real project's clone.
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

    return bench::run_fetch_pairs(server.url("big"), {}, "fetch over smart HTTP");
}
