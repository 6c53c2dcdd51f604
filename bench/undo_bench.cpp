// What recording an operation for undo adds to it: a discard of one file and a commit on a tree of 100,000
// files, each as whole processes with and without the recording, paired and interleaved (plain then
// recorded, recorded then plain, ...), with wall and processor time from wait4. The file is changed again
// (and staged, for the commit) before every run, outside the measurement.
//
// Usage: undo_bench [FILES]            (default 100000)
//        undo_bench --make DIR FILES   only build the repository in DIR, for profiling
// Environment: BENCH_BIN_DIR (where undo_op is; default: beside this program), BENCH_RUNS (pairs).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "whole_process.h"

namespace {

namespace fs = std::filesystem;
using bench::median;

void check(const fixture::CommandResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

std::string file_path(int i) {
    return "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 100) % 10) + "/f" + std::to_string(i) + ".txt";
}

// One commit of `files` files of 12 lines, checked out, the index newer than every file.
void build(const fixture::GitRepo& repo, int files) {
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\ndata 8\ninitial\n";
    for (int i = 0; i < files; ++i) {
        std::string text;
        for (int line = 0; line < 12; ++line)
            text += "file " + std::to_string(i) + " line " + std::to_string(line) + " of a benchmark fixture\n";
        stream += "M 644 inline " + file_path(i) + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
    }
    check(repo.git_result({"fast-import", "--quiet"}, stream), "fast-import");
    repo.git({"reset", "-q", "--hard", "main"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    repo.git({"status", "--porcelain"});
}

} // namespace

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                              << "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    bench::Runner runner;
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path bin_dir = std::getenv("BENCH_BIN_DIR") ? fs::path(std::getenv("BENCH_BIN_DIR")) : self;
    if (argc == 4 && std::string(argv[1]) == "--make") {
        fixture::GitRepo repo(argv[2], fixture::GitRepo::Init::WithIdentity);
        build(repo, std::atoi(argv[3]));
        return 0;
    }
    int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 9;

    fixture::GitRepo repo;
    build(repo, files);
    std::string op_program = (bin_dir / "undo_op").string();
    int change = 0;
    auto prepare = [&](const std::string& op) {
        std::ofstream(repo.path() / file_path(0), std::ios::app) << "change " << ++change << "\n";
        if (op == "commit")
            repo.git({"add", file_path(0)});
    };
    std::printf("%d files\n%-8s %10s %10s %6s   %10s %10s %6s\n", files, "op", "plain ms", "undo ms", "wall",
                "plain cpu", "undo cpu", "cpu");
    for (std::string op : {"discard", "commit"}) {
        auto measure = [&](const char* mode) {
            prepare(op);
            return runner.run({op_program, repo.path().string(), op, mode});
        };
        measure("plain");
        measure("recorded");
        std::vector<double> pw, rw, pc, rc;
        for (int r = 0; r < runs; ++r) {
            bench::Measure plain, recorded;
            if (r % 2 == 0) {
                plain = measure("plain");
                recorded = measure("recorded");
            } else {
                recorded = measure("recorded");
                plain = measure("plain");
            }
            pw.push_back(plain.wall_ms), pc.push_back(plain.cpu_ms);
            rw.push_back(recorded.wall_ms), rc.push_back(recorded.cpu_ms);
        }
        double w1 = median(pw), w2 = median(rw), c1 = median(pc), c2 = median(rc);
        std::printf("%-8s %10.1f %10.1f %6.2f   %10.1f %10.1f %6.2f\n", op.c_str(), w1, w2, w2 / w1, c1, c2, c2 / c1);
        std::fflush(stdout);
    }
    return 0;
}
