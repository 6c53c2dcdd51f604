// A commit of one staged file on a large tree, ours (commit_once) against `git commit -m`, as whole
// processes on the same repository, paired and interleaved, with wall and processor time from wait4.
// No hooks, no signing: the cost of the commit itself.
//
// Usage: commit_bench [FILES...]     default: 100000
// Environment: BENCH_BIN_DIR (where commit_once is; default: beside this program), BENCH_RUNS (pairs).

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
using bench::Measure;
using bench::median;

void data(std::string& stream, const std::string& text) {
    stream += "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

std::string file_path(int i) {
    return "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 100) % 10) + "/f" + std::to_string(i) + ".txt";
}

void check(const fixture::CommandResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

// `files` files of 12 lines in one commit on main, checked out, the index newer than every file.
void build(const fixture::GitRepo& repo, int files) {
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\n";
    data(stream, "initial\n");
    for (int i = 0; i < files; ++i) {
        std::string content;
        for (int line = 0; line < 12; ++line)
            content += "file " + std::to_string(i) + " line " + std::to_string(line) + " of a benchmark fixture\n";
        stream += "M 644 inline " + file_path(i) + "\n";
        data(stream, content);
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
    std::vector<int> cases;
    for (int i = 1; i < argc; ++i)
        cases.push_back(std::atoi(argv[i]));
    if (cases.empty())
        cases = {100000};
    int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 9;

    std::printf("%-8s %9s %9s %6s   %9s %9s %6s\n", "files", "ours ms", "git ms", "wall", "ours cpu", "git cpu", "cpu");
    for (int files : cases) {
        fixture::GitRepo repo;
        build(repo, files);
        int edit = 0;
        // One more file staged before each measured commit, the same for both sides.
        auto stage = [&] {
            std::string path = file_path((edit * 7919) % files);
            std::ofstream(repo.path() / path, std::ios::app) << "edit " << edit++ << "\n";
            repo.git({"add", path});
        };
        auto ours = [&] {
            stage();
            return runner.run({(bin_dir / "commit_once").string(), repo.path().string(), "ours"});
        };
        auto git = [&] {
            stage();
            return runner.run({"git", "-C", repo.path().string(), "commit", "-q", "-m", "git"});
        };
        ours();
        git();
        std::vector<double> ow, gw, oc, gc_;
        for (int r = 0; r < runs; ++r) {
            Measure a, b;
            if (r % 2 == 0) {
                a = ours();
                b = git();
            } else {
                b = git();
                a = ours();
            }
            if (a.wall_ms < 0 || b.wall_ms < 0) {
                std::fprintf(stderr, "a commit failed\n");
                return 1;
            }
            ow.push_back(a.wall_ms), oc.push_back(a.cpu_ms);
            gw.push_back(b.wall_ms), gc_.push_back(b.cpu_ms);
        }
        double w1 = median(ow), w2 = median(gw), c1 = median(oc), c2 = median(gc_);
        std::printf("%-8d %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f\n", files, w1, w2, w1 / w2, c1, c2, c1 / c2);
        std::fflush(stdout);
    }
    return 0;
}
