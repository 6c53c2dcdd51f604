// Times a fetch of a repository of about 50 MB over smart HTTP on loopback: ours (fetch into an empty
// repository) against `git fetch` doing the same from the same lighttpd + git-http-backend server.

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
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
        // 48 files of 1 MiB that do not compress, over a few commits.
        fixture::GitRepo work;
        std::mt19937_64 random(42);
        for (int commit = 0; commit < 4; ++commit) {
            for (int f = 0; f < 12; ++f) {
                std::string data(1 << 20, '\0');
                for (size_t i = 0; i < data.size(); i += 8) {
                    uint64_t r = random();
                    std::memcpy(data.data() + i, &r, 8);
                }
                work.write("blob" + std::to_string(commit * 12 + f) + ".bin", data);
            }
            work.commit_all("commit " + std::to_string(commit));
        }
        work.git({"push", "-q", bare.path().string(), "main"});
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
    for (int run = 0; run < 5; ++run) {
        {
            auto repo = fresh();
            auto start = Clock::now();
            auto fetched = gc::fetch(repo->path(), std::nullopt);
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!fetched) {
                std::fprintf(stderr, "fetch failed: %s\n", fetched.error().chain().c_str());
                return 1;
            }
        }
        {
            auto repo = fresh();
            auto start = Clock::now();
            auto r = repo->git_result({"fetch", "-q", "origin"});
            cli.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (r.status != 0) {
                std::fprintf(stderr, "git fetch failed: %s\n", r.err.c_str());
                return 1;
            }
        }
    }
    double a = median(ours), b = median(cli);
    std::printf("%-28s %10s %14s %8s\n", "", "ours (ms)", "git CLI (ms)", "ratio");
    std::printf("%-28s %10.1f %14.1f %8.2f\n", "fetch over smart HTTP", a, b, a / b);
    return 0;
}
