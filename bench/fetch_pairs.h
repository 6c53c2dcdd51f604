#pragma once

// Fetches of one remote into fresh repositories, ours (`gc::fetch`) and the git CLI's (`git fetch`, with
// `git_options` before the command), paired and interleaved; prints both medians and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "repo/remote_ops.h"
#include "support/fixture.h"

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Fills `bare` with the long generated history of the snapshot benchmark (82,000 commits, 4,800 files,
// 1,000 tags: hundreds of thousands of objects, most of them deltas, as in a real project's clone), packed,
// and prints its size. False when it cannot be made.
inline bool fill_long_history(fixture::GitRepo& bare) {
    auto made = fixture::run(
        {"sh", "-c", "python3 '" BENCH_SOURCE_DIR "/make_history.py' 82000 4800 1000 | git fast-import --quiet"},
        bare.path());
    if (made.status != 0) {
        std::fprintf(stderr, "make_history.py failed: %s\n", made.err.c_str());
        return false;
    }
    bare.git({"repack", "-q", "-a", "-d"});
    auto pack_bytes = fixture::chomp(bare.git({"count-objects", "-v"}));
    std::printf("served repository: %s\n", pack_bytes.substr(pack_bytes.find("size-pack")).c_str());
    return true;
}

inline int run_fetch_pairs(const std::string& url, const std::vector<std::string>& git_options,
                           const char* label, int pairs = 6) {
    using Clock = std::chrono::steady_clock;
    auto fresh = [&] {
        auto repo = std::make_unique<fixture::GitRepo>();
        repo->git({"remote", "add", "origin", url});
        return repo;
    };
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> ours, cli;
    auto time_ours = [&] {
        auto repo = fresh();
        auto start = Clock::now();
        auto fetched = gc::fetch(repo->path(), std::nullopt);
        ours.push_back(since(start));
        if (!fetched)
            std::fprintf(stderr, "fetch failed: %s\n", fetched.error().chain().c_str());
        return fetched.has_value();
    };
    auto time_cli = [&] {
        auto repo = fresh();
        std::vector<std::string> args = git_options;
        args.insert(args.end(), {"fetch", "-q", "origin"});
        auto start = Clock::now();
        auto r = repo->git_result(args);
        cli.push_back(since(start));
        if (r.status != 0)
            std::fprintf(stderr, "git fetch failed: %s\n", r.err.c_str());
        return r.status == 0;
    };
    for (int run = 0; run < pairs; ++run) {
        // Alternate who goes first, so that neither always meets the other's warm caches.
        bool ok = run % 2 ? time_cli() && time_ours() : time_ours() && time_cli();
        if (!ok)
            return 1;
    }
    double a = median(ours), b = median(cli);
    std::printf("%-28s %10s %14s %8s\n", "", "ours (ms)", "git CLI (ms)", "ratio");
    std::printf("%-28s %10.1f %14.1f %8.2f\n", label, a, b, a / b);
    return 0;
}

} // namespace bench
