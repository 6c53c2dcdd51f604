// One snapshot load against the git CLI doing the same work, as whole processes on the same repositories,
// paired and interleaved (ours then git, git then ours, ...), with wall time, processor time and peak
// memory taken from wait4.
//
// Usage: snapshot_bench [CASE...]          cases: 1k 10k 50k 100k long long-graph (default: all)
//        snapshot_bench --make DIR CASE    only build the repository of CASE in DIR, for profiling
//
// Environment: BENCH_BIN_DIR (where snapshot_load is; default: beside this program), BENCH_RUNS (pairs).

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

// Appends a fast-import `data` block: the exact byte count of `text`, then the text, then one
// newline that fast-import takes as an optional separator.
void data(std::string& stream, const std::string& text) {
    stream += "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

// Spreads files over directories of 1,000 and subdirectories of 100, e.g. i = 12345 gives
// d12/s3/f12345.txt.
std::string file_path(int i) {
    return "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 100) % 10) + "/f" + std::to_string(i) + ".txt";
}

// Revision 0 is the initial content; any later revision appends a line naming it, so each revision
// gives a distinct blob.
std::string file_content(int i, int revision) {
    std::string out;
    for (int line = 0; line < 12; ++line)
        out += "file " + std::to_string(i) + " line " + std::to_string(line) + " of a benchmark fixture\n";
    if (revision > 0)
        out += "revision " + std::to_string(revision) + "\n";
    return out;
}

void check(const fixture::CommandResult& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

// Stashes, a remote branch ahead and behind, tags, packed objects and 1 % of the files changed in every way
// the load tells apart.
void add_state(const fixture::GitRepo& repo, const std::vector<std::string>& files) {
    // Both tags need main's first-parent chain to be at least 100 commits long.
    repo.git({"tag", "v1.0", "main~100"});
    repo.git({"tag", "-a", "v2.0", "-m", "release 2.0\n\nNotes.", "main~10"});
    // Only configuration: nothing fetches from this URL, it just gives origin/main an upstream
    // remote.
    repo.git({"config", "remote.origin.url", "/nonexistent/origin.git"});
    repo.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    // Two commits on top of main~3 with the same tree, so main is 3 commits ahead of origin/main
    // and 2 behind it.
    std::string base = fixture::chomp(repo.git({"rev-parse", "main~3"}));
    std::string tree = fixture::chomp(repo.git({"rev-parse", "main~3^{tree}"}));
    std::string r1 = fixture::chomp(repo.git({"commit-tree", tree, "-p", base, "-m", "remote one"}));
    std::string r2 = fixture::chomp(repo.git({"commit-tree", tree, "-p", r1, "-m", "remote two"}));
    repo.git({"update-ref", "refs/remotes/origin/main", r2});
    repo.git({"branch", "--set-upstream-to=origin/main", "main"});
    // Repacked before the stashes and edits, so the history is packed and the stash objects stay
    // loose.
    repo.git({"repack", "-adq"});
    // Each stash holds one appended line to files[0] or files[1] and restores the work tree, so
    // these two files end up unchanged.
    for (int s = 0; s < 2; ++s) {
        std::ofstream(repo.path() / files[s], std::ios::app) << "stashed " << s << "\n";
        repo.git({"stash", "-q"});
    }
    std::string staged;
    // Every 100th file from index 7, cycled through six kinds by n: i = 7 a local edit, 107
    // staged, 207 staged then edited again, 307 deleted, 407 renamed, 507 an untracked file added,
    // then 607 starts over.
    for (size_t i = 7, n = 0; i < files.size(); i += 100, ++n) {
        const std::string& f = files[i];
        switch (n % 6) {
        case 0: std::ofstream(repo.path() / f, std::ios::app) << "local edit\n"; break;
        case 1:
            // Collected here and added together after the loop in one `git add` reading paths from
            // stdin.
            std::ofstream(repo.path() / f, std::ios::app) << "staged edit\n";
            staged += f + "\n";
            break;
        case 2:
            std::ofstream(repo.path() / f, std::ios::app) << "staged edit\n";
            repo.git({"add", f});
            std::ofstream(repo.path() / f, std::ios::app) << "and more\n";
            break;
        case 3: fs::remove(repo.path() / f); break;
        // The rename is left unstaged, so it shows as a deleted file plus an untracked one.
        case 4: fs::rename(repo.path() / f, repo.path() / (f + ".moved")); break;
        case 5: repo.write("untracked/u" + std::to_string(n) + ".txt", "new file " + std::to_string(n) + "\n"); break;
        }
    }
    check(repo.git_result({"add", "--pathspec-from-file=-"}, staged), "git add");
    // The index newer than every file, so that no entry is racily clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    repo.git({"status", "--porcelain"});
}

// `files` files with about 450 commits of history, a merge every 15.
void build_files_repo(const fixture::GitRepo& repo, int files) {
    std::string stream;
    // Each commit adds 60 seconds, so commit times are fixed and strictly increasing from run to
    // run.
    long time = 1600000000;
    int mark = 0;
    // Writes a commit header with the next mark and returns that mark; the caller must append its
    // `from`, `merge` and `M` lines before the next commit starts.
    auto commit = [&](const std::string& ref, const std::string& message) {
        stream += "commit " + ref + "\nmark :" + std::to_string(++mark) + "\ncommitter Bench <bench@example.com> " +
                  std::to_string(time += 60) + " +0000\n";
        data(stream, message);
        return mark;
    };
    // The root commit has no `from` and carries every file.
    int main_tip = commit("refs/heads/main", "initial\n");
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        paths.push_back(file_path(i));
        stream += "M 644 inline " + paths.back() + "\n";
        data(stream, file_content(i, 0));
    }
    for (int c = 1; c < 450; ++c) {
        // At c = 15, 30, ..., 435 (29 times) two side commits branch from main's tip and are
        // merged back, so main gets 450 commits in all.
        if (c % 15 == 0) {
            int side = main_tip;
            for (int k = 0; k < 2; ++k) {
                int from = side;
                side = commit("refs/heads/side", "side work " + std::to_string(c) + "\n");
                stream += "from :" + std::to_string(from) + "\n";
                // E.g. c = 15, k = 1, files = 1000: (118785 + 1) % 1000 = 786, written as revision
                // 151.
                int f = (c * 7919 + k) % files;
                stream += "M 644 inline " + paths[f] + "\n";
                data(stream, file_content(f, c * 10 + k));
            }
            int from = main_tip;
            // The merge's first parent is the previous main tip and its second the side tip.
            main_tip = commit("refs/heads/main", "Merge side " + std::to_string(c) + "\n");
            stream += "from :" + std::to_string(from) + "\nmerge :" + std::to_string(side) + "\n";
            continue;
        }
        int from = main_tip;
        main_tip = commit("refs/heads/main", "change " + std::to_string(c) + "\n\nBody of change " + std::to_string(c) + ".\n");
        stream += "from :" + std::to_string(from) + "\n";
        // E.g. c = 2, files = 1000: 209458 % 1000 = 458; the largest product, 449 × 104729, still
        // fits in an int.
        int f = (c * 104729) % files;
        stream += "M 644 inline " + paths[f] + "\n";
        data(stream, file_content(f, c));
    }
    check(repo.git_result({"fast-import", "--quiet"}, stream), "fast-import");
    // fast-import writes only objects and references; the reset checks main out and writes the
    // index that add_state then changes.
    repo.git({"reset", "-q", "--hard", "main"});
    add_state(repo, paths);
}

// A long history shaped like a real project's (82,000 commits, 4,800 files, 1,000 tags), from
// make_history.py.
void build_long_repo(const fixture::GitRepo& repo, const fs::path& generator, bool graph) {
    auto made = fixture::run({"sh", "-c", "python3 '" + generator.string() + "' 82000 4800 1000 | git fast-import --quiet"},
                             repo.path());
    check(made, "make_history.py");
    repo.git({"reset", "-q", "--hard", "main"});
    std::vector<std::string> paths;
    // add_state edits, stages, removes and renames these paths, so they have to exist in the
    // checked-out tree.
    for (int f = 0; f < 4800; ++f)
        paths.push_back("src/d" + std::to_string(f % 50) + "/f" + std::to_string(f) + ".c");
    add_state(repo, paths);
    // Written after add_state, so the graph also covers the stashes, the tags and origin/main.
    if (graph)
        repo.git({"commit-graph", "write", "--reachable"});
}

void build(const fixture::GitRepo& repo, const std::string& name, const fs::path& bench_dir) {
    if (name == "long" || name == "long-graph")
        return build_long_repo(repo, bench_dir / "make_history.py", name == "long-graph");
    // atoi reads the leading digits: "10k" gives 10 × 1000 files, "500" gives 500.
    int files = std::atoi(name.c_str()) * (name.ends_with("k") ? 1000 : 1);
    build_files_repo(repo, files);
}

} // namespace

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                              << "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    bench::Runner runner;
    auto run_measured = [&](const std::vector<std::string>& argv) { return runner.run(argv); };
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path bin_dir = std::getenv("BENCH_BIN_DIR") ? fs::path(std::getenv("BENCH_BIN_DIR")) : self;
    // Where make_history.py and git_side.sh are found, fixed when the program is built.
    fs::path bench_dir = fs::path(BENCH_SOURCE_DIR);

    // Builds the repository in DIR and exits without measuring anything.
    if (argc == 4 && std::string(argv[1]) == "--make") {
        fixture::GitRepo repo(argv[2], fixture::GitRepo::Init::WithIdentity);
        build(repo, argv[3], bench_dir);
        return 0;
    }
    std::vector<std::string> cases(argv + 1, argv + argc);
    if (cases.empty())
        cases = {"1k", "10k", "50k", "100k", "long", "long-graph"};
    int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 9;

    std::printf("%-11s %9s %9s %6s   %9s %9s %6s   %8s %8s %6s\n", "case", "ours ms", "git ms", "wall", "ours cpu",
                "git cpu", "cpu", "ours MB", "st. MB", "mem");
    for (const auto& name : cases) {
        fixture::GitRepo repo;
        build(repo, name, bench_dir);
        // Ours loads a snapshot in one process; git's side is a shell script doing the same work
        // with the CLI; status is timed apart for memory only.
        std::vector<std::string> ours{(bin_dir / "snapshot_load").string(), repo.path().string()};
        std::vector<std::string> git{"bash", (bench_dir / "git_side.sh").string(), repo.path().string()};
        std::vector<std::string> status{"git", "-C", repo.path().string(), "status", "--porcelain=v2", "-uall"};
        // One unmeasured run of each side warms the caches before the pairs.
        run_measured(ours);
        run_measured(git);
        std::vector<double> ow, gw, oc, gc_, om, sm;
        for (int r = 0; r < runs; ++r) {
            // Alternate who goes first, so that neither always meets the other's warm caches.
            Measure a, b;
            if (r % 2 == 0) {
                a = run_measured(ours);
                b = run_measured(git);
            } else {
                b = run_measured(git);
                a = run_measured(ours);
            }
            ow.push_back(a.wall_ms), oc.push_back(a.cpu_ms), om.push_back(a.peak_mb);
            gw.push_back(b.wall_ms), gc_.push_back(b.cpu_ms);
            // The memory column compares our peak with `git status`, not with the script, hence
            // the "st. MB" heading.
            sm.push_back(run_measured(status).peak_mb);
        }
        // Each ratio is ours over git's, so a value above 1 means ours took longer or used more
        // memory.
        double w1 = median(ow), w2 = median(gw), c1 = median(oc), c2 = median(gc_), m1 = median(om), m2 = median(sm);
        std::printf("%-11s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %8.1f %8.1f %6.2f\n", name.c_str(), w1, w2, w1 / w2,
                    c1, c2, c1 / c2, m1, m2, m1 / m2);
        std::fflush(stdout);
    }
    return 0;
}
