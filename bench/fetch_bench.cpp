// Times a fetch of a repository of about 40 MB and 360,000 objects over smart HTTP on loopback: ours
// (fetch into an empty repository) against `git fetch` doing the same from the same lighttpd +
// git-http-backend server, paired and alternating.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "repo/remote_ops.h"
#include "support/fixture.h"
#include "support/http_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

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
        auto r = repo->git_result({"fetch", "-q", "origin"});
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
    std::printf("%-28s %10.1f %14.1f %8.2f\n", "fetch over smart HTTP", a, b, a / b);
    return 0;
}
