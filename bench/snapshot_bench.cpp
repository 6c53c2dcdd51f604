// Times load_snapshot against the git CLI doing the same work on the same repository:
// status, both diffs, the 400-commit topological log, the references and the stash list.
//
// Usage: snapshot_bench [FILES...]        time each size (default: 1000 10000 50000)
//        snapshot_bench --make DIR FILES  only build the repository in DIR, for profiling

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "repo/snapshot.h"
#include "support/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string file_path(int i) {
    return "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 100) % 10) + "/f" + std::to_string(i) + ".txt";
}

std::string file_content(int i, int revision) {
    std::string out;
    for (int line = 0; line < 12; ++line)
        out += "file " + std::to_string(i) + " line " + std::to_string(line) + " of a benchmark fixture\n";
    if (revision > 0)
        out += "revision " + std::to_string(revision) + "\n";
    return out;
}

void data(std::string& stream, const std::string& text) {
    stream += "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

// A repository of `files` files with 1,000 commits of history (a merge every 20 commits), then 1 % of the
// files modified, a fifth of those staged, and some untracked files.
void build_repository(const fixture::GitRepo& repo, int files) {
    std::string stream;
    long time = 1600000000;
    auto commit_header = [&](const std::string& ref, int mark, const std::string& message) {
        stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <bench@example.com> " +
                  std::to_string(time += 60) + " +0000\n";
        data(stream, message);
    };
    commit_header("refs/heads/main", 1, "initial");
    for (int i = 0; i < files; ++i) {
        stream += "M 644 inline " + file_path(i) + "\n";
        data(stream, file_content(i, 0));
    }
    int mark = 1, main_tip = 1, commits = 1;
    while (commits < 1000) {
        if (commits % 20 == 0) {
            int side_base = main_tip;
            int side_tip = side_base;
            for (int k = 0; k < 2; ++k, ++commits) {
                commit_header("refs/heads/side", ++mark, "side work " + std::to_string(commits));
                stream += "from :" + std::to_string(side_tip) + "\n";
                int f = (commits * 7919) % files;
                stream += "M 644 inline " + file_path(f) + "\n";
                data(stream, file_content(f, commits));
                side_tip = mark;
            }
            commit_header("refs/heads/main", ++mark, "merge side " + std::to_string(commits));
            stream += "from :" + std::to_string(main_tip) + "\nmerge :" + std::to_string(side_tip) + "\n";
            main_tip = mark;
            ++commits;
            continue;
        }
        commit_header("refs/heads/main", ++mark, "change " + std::to_string(commits));
        stream += "from :" + std::to_string(main_tip) + "\n";
        int f = (commits * 104729) % files;
        stream += "M 644 inline " + file_path(f) + "\n";
        data(stream, file_content(f, commits));
        main_tip = mark;
        ++commits;
    }
    auto imported = repo.git_result({"fast-import", "--quiet"}, stream);
    if (imported.status != 0)
        throw std::runtime_error("fast-import failed: " + imported.err);
    repo.git({"reset", "-q", "--hard", "main"});
    repo.git({"tag", "v1.0", "main~100"});
    repo.git({"tag", "-a", "v2.0", "-m", "release", "main~10"});

    std::string staged;
    for (int i = 0, n = 0; i < files; i += 100, ++n) {
        std::ofstream(repo.path() / file_path(i), std::ios::app) << "local edit\n";
        if (n % 5 == 0)
            staged += file_path(i) + "\n";
    }
    repo.git_result({"add", "--pathspec-from-file=-"}, staged);
    for (int i = 0; i < std::max(10, files / 500); ++i)
        repo.write("untracked/u" + std::to_string(i) + ".txt", "new file\n");
    repo.write("d0/s0/new.txt", "new file\n");
    // Let the index be newer than every file, so that no entry is racily clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    repo.git({"status", "--porcelain"});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_ours(const fs::path& path) {
    auto start = Clock::now();
    auto loaded = gc::load_snapshot(path);
    double ms = ms_since(start);
    if (!loaded)
        throw std::runtime_error("load_snapshot failed");
    return ms;
}

double time_cli(const fs::path& path) {
    static const std::vector<std::vector<std::string>> commands = {
        {"status", "--porcelain=v2", "-uall"}, {"diff"}, {"diff", "--cached"}, {"log", "--topo-order", "-400"},
        {"for-each-ref"}, {"stash", "list"},
    };
    auto start = Clock::now();
    for (const auto& args : commands) {
        std::vector<std::string> argv{"git", "--no-pager", "-C", path.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = fixture::run(argv, path);
        if (r.status != 0)
            throw std::runtime_error("git failed: " + r.err);
    }
    return ms_since(start);
}

} // namespace

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    if (argc == 4 && std::string(argv[1]) == "--make") {
        fixture::GitRepo repo(argv[2], fixture::GitRepo::Init::WithIdentity);
        build_repository(repo, std::atoi(argv[3]));
        return 0;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1000, 10000, 50000};

    std::printf("%-8s %12s %14s %8s\n", "files", "ours (ms)", "git CLI (ms)", "ratio");
    for (int files : sizes) {
        fixture::GitRepo repo;
        build_repository(repo, files);
        int runs = files >= 50000 ? 9 : 15;
        std::vector<double> ours, cli;
        time_ours(repo.path());
        time_cli(repo.path());
        for (int r = 0; r < runs; ++r) {
            ours.push_back(time_ours(repo.path()));
            cli.push_back(time_cli(repo.path()));
        }
        double a = median(ours), b = median(cli);
        std::printf("%-8d %12.1f %14.1f %8.2f\n", files, a, b, a / b);
        std::fflush(stdout);
    }
    return 0;
}
