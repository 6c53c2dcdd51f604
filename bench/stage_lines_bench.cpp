// Staging 5 lines of a 20,000-line file in a tree of 100,000 files: our stage_lines as a whole process
// (stage_lines_once) against `git apply --cached` of the same edited patch, paired and interleaved. The
// index goes back to HEAD's version of the file before every run, outside the measure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "repo/file_diff.h"
#include "support/fixture.h"
#include "whole_process.h"

namespace fs = std::filesystem;
using bench::median;

namespace {

constexpr int k_files = 100000;
constexpr int k_big_lines = 20000;
const std::string k_big = "big.txt";

// Appends one fast-import `data` block: the exact byte count, the bytes, then a line feed. For
// example "initial\n" becomes "data 8\ninitial\n\n".
void data(std::string& stream, const std::string& bytes) {
    stream += "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

std::string big_content(bool changed) {
    std::string out;
    for (int i = 1; i <= k_big_lines; ++i) {
        if (changed && i >= 10001 && i <= 10004)
            out += "changed line " + std::to_string(i) + " with new words\n";
        else
            out += "line " + std::to_string(i) + " of the big file\n";
        if (changed && i == 10004)
            out += "an added line\nanother added line\n";
    }
    return out;
}

// One commit of 100,000 small files in 100 folders and the big file, made by fast-import.
void build(const fixture::GitRepo& repo) {
    // A fixed committer and timestamp make the stream, and so the imported commit, the same on
    // every run.
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> 1600000000 +0000\n";
    data(stream, "initial\n");
    for (int i = 0; i < k_files; ++i) {
        char path[64];
        // The folder comes from i % 100 and the file number is zero-padded. For example i = 1234
        // gives "d034/f001234.txt".
        std::snprintf(path, sizeof path, "d%03d/f%06d.txt", i % 100, i);
        stream += "M 644 inline " + std::string(path) + "\n";
        data(stream, "file " + std::to_string(i) + "\n");
    }
    stream += "M 644 inline " + k_big + "\n";
    data(stream, big_content(false));
    // fast-import only writes objects and refs/heads/main. The hard reset then checks the commit
    // out, so the index and work tree match HEAD before the big file is edited.
    auto imported = repo.git_result({"fast-import", "--quiet"}, stream);
    if (imported.status != 0)
        throw std::runtime_error("fast-import: " + imported.err);
    repo.git({"reset", "-q", "--hard", "main"});
    repo.write(k_big, big_content(true));
    // The index newer than every file, so that no entry is racily clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Running status after the sleep makes git rewrite the index with fresh stat data.
    repo.git({"status", "--porcelain"});
}

// The patch `git add -p` applies after the hunk is edited down to the lines at `picked`.
std::string edited_patch(const gc::FileDiff& diff, const std::vector<size_t>& picked) {
    // Only the first hunk is used, and at() throws if there is none. The line at hunk.start is
    // emitted as the hunk header. Position p refers to diff.lines[hunk.start + 1 + p].
    const gc::DiffHunk& hunk = diff.hunks.at(0);
    std::string out = "diff --git a/" + k_big + " b/" + k_big + "\n--- a/" + k_big + "\n+++ b/" + k_big + "\n";
    out += diff.lines[hunk.start].text + "\n";
    for (size_t i = hunk.start + 1; i < hunk.end; ++i) {
        const gc::DiffLine& line = diff.lines[i];
        // An unpicked removed line becomes context and an unpicked added line is dropped, as
        // editing a hunk in `git add -p` does. The header's counts go stale, which is why git is
        // run with --recount.
        bool on = std::find(picked.begin(), picked.end(), i - hunk.start - 1) != picked.end();
        if (line.kind == gc::DiffLineKind::Context)
            out += " " + line.text + "\n";
        else if (line.kind == gc::DiffLineKind::Removed)
            out += (on ? "-" : " ") + line.text + "\n";
        else if (on)
            out += "+" + line.text + "\n";
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                              << "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    bench::Runner runner;
    // /proc/self/exe makes this Linux-only; it locates stage_lines_once when BENCH_BIN_DIR is
    // unset.
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path bin_dir = std::getenv("BENCH_BIN_DIR") ? fs::path(std::getenv("BENCH_BIN_DIR")) : self;
    int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 9;

    // `--make DIR` only builds the repository, for profiling.
    if (argc == 3 && std::string(argv[1]) == "--make") {
        fixture::GitRepo made(argv[2], fixture::GitRepo::Init::WithIdentity);
        build(made);
        return 0;
    }
    fixture::GitRepo repo;
    build(repo);
    auto shown = gc::diff_file(repo.path(), k_big, gc::DiffSide::WorkTree, {});
    // The outer check catches a failed diff, the inner one a file with no diff, and the size check
    // a hunk split other than one.
    if (!shown || !*shown || (*shown)->hunks.size() != 1) {
        std::fprintf(stderr, "the big file does not show one hunk\n");
        return 1;
    }
    const gc::FileDiff& diff = **shown;
    const gc::DiffHunk& hunk = diff.hunks[0];
    // Five changed lines: the first three removed ones and the first two added ones.
    std::vector<size_t> picked;
    size_t removed = 0, added = 0;
    for (size_t i = hunk.start + 1; i < hunk.end; ++i) {
        auto kind = diff.lines[i].kind;
        // Thanks to &&, each counter advances only on lines of its own kind. The picked positions
        // are therefore the first three removed and the first two added lines of the hunk, in hunk
        // order.
        if ((kind == gc::DiffLineKind::Removed && removed++ < 3) || (kind == gc::DiffLineKind::Added && added++ < 2))
            picked.push_back(i - hunk.start - 1);
    }
    std::ofstream(repo.path() / ".git" / "edit.patch") << edited_patch(diff, picked);

    // Both the hunk's identity and the positions go on the command line, so the child process can
    // find the same hunk in its own fresh diff.
    const gc::HunkIdentity& id = hunk.identity;
    std::vector<std::string> ours{(bin_dir / "stage_lines_once").string(), repo.path().string(), k_big,
                                  std::to_string(id.old_start), std::to_string(id.old_lines),
                                  std::to_string(id.new_start), std::to_string(id.new_lines), id.digest};
    for (size_t p : picked)
        ours.push_back(std::to_string(p));
    std::vector<std::string> git{"git", "-C", repo.path().string(), "apply", "--cached", "--recount",
                                 (repo.path() / ".git" / "edit.patch").string()};
    // This puts the index entry back to HEAD's version and leaves the edited work-tree file alone.
    auto reset = [&] { repo.git({"reset", "-q", "--", k_big}); };

    // Both must stage the same blob.
    reset();
    runner.run(ours);
    // `rev-parse :path` gives the blob id of the staged entry. Comparing these ids proves both
    // programs staged identical bytes.
    std::string mine = repo.git({"rev-parse", ":" + k_big});
    reset();
    runner.run(git);
    if (repo.git({"rev-parse", ":" + k_big}) != mine) {
        std::fprintf(stderr, "ours and git apply staged different content\n");
        return 1;
    }

    std::vector<double> ow, gw, oc, gcpu;
    for (int r = 0; r < runs; ++r) {
        bench::Measure a, b;
        reset();
        // Alternating which program runs first spreads cache warming evenly over both. Every reset
        // happens between runs, outside the measured time.
        if (r % 2 == 0) {
            a = runner.run(ours);
            reset();
            b = runner.run(git);
        } else {
            b = runner.run(git);
            reset();
            a = runner.run(ours);
        }
        ow.push_back(a.wall_ms);
        gw.push_back(b.wall_ms);
        oc.push_back(a.cpu_ms);
        gcpu.push_back(b.cpu_ms);
    }
    // A ratio below 1 means ours took less time than git. With an even BENCH_RUNS, median averages
    // the middle two values.
    double w1 = median(ow), w2 = median(gw), c1 = median(oc), c2 = median(gcpu);
    std::printf("%-22s %9s %9s %6s   %9s %9s %6s\n", "case", "ours ms", "git ms", "wall", "ours cpu", "git cpu", "cpu");
    std::printf("%-22s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f\n", "5 lines, 100k files", w1, w2, w1 / w2, c1, c2,
                c1 / c2);
    return 0;
}
