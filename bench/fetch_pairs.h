#pragma once

// Fetches of one remote into fresh empty repositories as whole processes: ours (`fetch_once REPO origin`)
// and the git CLI's (`git fetch -q origin`, with `git_options` before the command), paired and interleaved
// after one warm-up pair, each pair checked for leaving the same references and objects; prints the medians
// of wall time, processor time and peak memory with their ratios, and, from one more traced `git fetch` per
// pair, how long git's connectivity checks and its index-pack took.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "whole_process.h"

namespace bench {

// Fills `bare` with the long generated history of the snapshot benchmark (82,000 commits, 4,800 files,
// 1,000 tags: hundreds of thousands of objects, most of them deltas, as in a real project's clone), packed,
// and prints its size. False when it cannot be made.
inline bool fill_long_history(fixture::GitRepo& bare) {
    auto made = fixture::run({"sh", "-c",
                              "python3 '" BENCH_SOURCE_DIR
                              "/make_history.py' 82000 4800 1000 | git fast-import --quiet"},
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

// What a fetch left in a repository, for checking that both sides did the same work: every reference with
// its target, and the loose and packed object counts.
inline std::string fetched_state(const fixture::GitRepo& repo) {
    std::string state = repo.git({"for-each-ref", "--format=%(objectname) %(refname)"});
    std::istringstream counts(repo.git({"count-objects", "-v"}));
    for (std::string line; std::getline(counts, line);)
        if (line.starts_with("count:") || line.starts_with("in-pack:") || line.starts_with("packs:") ||
            line.starts_with("garbage:"))
            state += line + "\n";
    return state;
}

// Wall time of the processes of a `git fetch` that matter for comparing it with ours, read from its trace2
// event file: its connectivity checks (`git rev-list --objects ... --not --all`) and `git index-pack`.
struct GitChildTimes {
    double whole_ms = 0; // the traced `git fetch` itself
    double connectivity_ms = 0;
    double index_pack_ms = 0;
};

inline GitChildTimes git_child_times(const std::filesystem::path& trace) {
    auto field = [](const std::string& line, const std::string& name) {
        auto at = line.find("\"" + name + "\":");
        if (at == std::string::npos)
            return std::string();
        at += name.size() + 3;
        auto end = line.find_first_of(",}", line[at] == '"' ? line.find('"', at + 1) : at);
        return line.substr(at, end - at);
    };
    // A child is known by its parent's session id and its number among that parent's children.
    std::map<std::string, double*> started;
    GitChildTimes times;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::string key = field(line, "sid") + "#" + field(line, "child_id");
        if (line.find("\"event\":\"child_start\"") != std::string::npos) {
            if (line.find("\"argv\":[\"git\",\"rev-list\",") != std::string::npos)
                started[key] = &times.connectivity_ms;
            else if (line.find("\"argv\":[\"git\",\"index-pack\",") != std::string::npos)
                started[key] = &times.index_pack_ms;
        } else if (line.find("\"event\":\"child_exit\"") != std::string::npos) {
            if (auto found = started.find(key); found != started.end())
                *found->second += std::stod(field(line, "t_rel")) * 1000;
        }
    }
    return times;
}

// Runs the pairs through `runner`, which must have been made before the served repository; fails on the
// first fetch that fails or when the two sides leave different references or objects.
inline int run_fetch_pairs(Runner& runner, const std::string& url,
                           const std::vector<std::string>& git_options, const char* label,
                           int pairs = 6) try {
    namespace fs = std::filesystem;
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path bin_dir = std::getenv("BENCH_BIN_DIR") ? fs::path(std::getenv("BENCH_BIN_DIR")) : self;
    std::string fetch_once = (bin_dir / "fetch_once").string();

    auto fresh = [&] {
        auto repo = std::make_unique<fixture::GitRepo>();
        repo->git({"remote", "add", "origin", url});
        return repo;
    };
    auto ours = [&](const fixture::GitRepo& repo) {
        return runner.run({fetch_once, repo.path().string(), "origin"});
    };
    auto cli = [&](const fixture::GitRepo& repo) {
        std::vector<std::string> argv{"git", "-C", repo.path().string()};
        argv.insert(argv.end(), git_options.begin(), git_options.end());
        argv.insert(argv.end(), {"fetch", "-q", "origin"});
        return runner.run(argv);
    };
    // One more `git fetch`, untimed, with git's own trace of the processes it started: how long its
    // connectivity checks and its indexing of the pack took.
    fixture::TempDir traces;
    auto traced = [&] {
        auto repo = fresh();
        fs::path trace = traces.path() / "trace.json";
        fs::remove(trace);
        std::vector<std::string> argv{"env", "GIT_TRACE2_EVENT=" + trace.string(), "git", "-C",
                                      repo->path().string()};
        argv.insert(argv.end(), git_options.begin(), git_options.end());
        argv.insert(argv.end(), {"fetch", "-q", "origin"});
        double whole = runner.run(argv).wall_ms;
        GitChildTimes times = git_child_times(trace);
        times.whole_ms = whole;
        return times;
    };

    std::vector<double> ow, gw, oc, gc, om, gm, traced_whole, checks, indexing;
    for (int run = -1; run < pairs; ++run) {
        auto our_repo = fresh();
        auto git_repo = fresh();
        // Alternate who goes first, so that neither always meets the other's warm caches.
        Measure a, b;
        if (run % 2 == 0) {
            a = ours(*our_repo);
            b = cli(*git_repo);
        } else {
            b = cli(*git_repo);
            a = ours(*our_repo);
        }
        std::string our_state = fetched_state(*our_repo), git_state = fetched_state(*git_repo);
        if (our_state != git_state) {
            std::fprintf(stderr, "the two fetches left different repositories:\n-- ours\n%s-- git\n%s",
                         our_state.c_str(), git_state.c_str());
            return 1;
        }
        if (run < 0) {
            auto refs = std::count(our_state.begin(), our_state.end(), '\n') - 4;
            std::string objects = our_state.substr(our_state.find("count:"));
            std::replace(objects.begin(), objects.end(), '\n', ' ');
            std::printf("both fetches left %ld references and objects %s\n", static_cast<long>(refs),
                        objects.c_str());
            continue;
        }
        std::printf("pair %d: ours %.0f ms, %.0f ms cpu, %.1f MB; git %.0f ms, %.0f ms cpu, %.1f MB\n",
                    run + 1, a.wall_ms, a.cpu_ms, a.peak_mb, b.wall_ms, b.cpu_ms, b.peak_mb);
        std::fflush(stdout);
        ow.push_back(a.wall_ms), oc.push_back(a.cpu_ms), om.push_back(a.peak_mb);
        gw.push_back(b.wall_ms), gc.push_back(b.cpu_ms), gm.push_back(b.peak_mb);
        GitChildTimes times = traced();
        traced_whole.push_back(times.whole_ms), checks.push_back(times.connectivity_ms);
        indexing.push_back(times.index_pack_ms);
    }
    double w1 = median(ow), w2 = median(gw), c1 = median(oc), c2 = median(gc), m1 = median(om),
           m2 = median(gm);
    std::printf("%-22s %9s %9s %6s   %9s %9s %6s   %8s %8s %6s\n", "", "ours ms", "git ms", "wall",
                "ours cpu", "git cpu", "cpu", "ours MB", "git MB", "mem");
    std::printf("%-22s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %8.1f %8.1f %6.2f\n", label, w1, w2, w1 / w2,
                c1, c2, c1 / c2, m1, m2, m1 / m2);
    std::printf(
        "traced git fetch: %.1f ms, of which connectivity checks (rev-list) %.1f ms; index-pack %.1f ms\n",
        median(traced_whole), median(checks), median(indexing));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}

} // namespace bench
