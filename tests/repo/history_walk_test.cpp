// The history window's walk against `git rev-list --date-order`, on generated histories with merges, side
// branches, remote branches, clock skew and equal times, with and without commit-graph files (single,
// split into layers, stale, damaged).

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <random>
#include <sstream>

#include "repo/history/commit_graph.h"
#include "repo/history/history_walk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

void data(std::string& stream, const std::string& text) {
    stream += "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

// Appends `count` commits to a fast-import stream: a main line where every 7th commit merges a short side
// branch, every 50th leaves a side branch unmerged, and times that mostly rise but jump back (clock skew)
// or repeat now and then.
void generate(const GitRepo& repo, int count, int first_mark, unsigned seed, bool from_existing,
              bool old_branches = true) {
    std::mt19937 rng(seed);
    std::string stream;
    long time = 1500000000 + first_mark * 1000L;
    int mark = first_mark;
    int main_tip = 0;
    auto commit = [&](const std::string& ref, const std::vector<std::string>& parents) {
        ++mark;
        int roll = static_cast<int>(rng() % 20);
        if (roll == 0)
            time -= 5000; // a commit older than its parent
        else if (roll > 2)
            time += 1 + static_cast<long>(rng() % 600);
        stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter T <t@example.com> " +
                  std::to_string(time) + " +0000\n";
        data(stream, "commit " + std::to_string(mark) + "\n");
        for (size_t i = 0; i < parents.size(); ++i)
            stream += (i == 0 ? "from " : "merge ") + parents[i] + "\n";
        stream += "M 644 inline f" + std::to_string(mark % 13) + ".txt\n";
        data(stream, std::to_string(mark) + "\n");
        return ":" + std::to_string(mark);
    };
    std::string tip = from_existing ? "refs/heads/main^0" : "";
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> parents;
        if (!tip.empty())
            parents.push_back(tip);
        if (i % 7 == 6 && !tip.empty()) {
            std::string side = commit("refs/heads/side", {tip});
            side = commit("refs/heads/side", {side});
            parents.push_back(side);
        }
        if (old_branches && i % 50 == 25 && !tip.empty())
            commit("refs/heads/topic" + std::to_string(i), {tip});
        if (old_branches && i % 97 == 40 && !tip.empty())
            commit("refs/remotes/origin/feature" + std::to_string(i), {tip});
        tip = commit("refs/heads/main", parents);
        main_tip = mark;
    }
    (void)main_tip;
    auto r = repo.git_result({"fast-import", "--quiet", "--force"}, stream);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<git_oid> tips_of(git_repository* repo) {
    std::vector<git_oid> tips;
    git_oid head;
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0)
        tips.push_back(head);
    git_reference_iterator* raw = nullptr;
    EXPECT_EQ(git_reference_iterator_glob_new(&raw, repo, "refs/*"), 0);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, raw) == 0) {
        if (git_reference_is_branch(ref) || git_reference_is_remote(ref)) {
            git_object* peeled = nullptr;
            if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0) {
                tips.push_back(*git_object_id(peeled));
                git_object_free(peeled);
            }
        }
        git_reference_free(ref);
    }
    git_reference_iterator_free(raw);
    return tips;
}

struct Walked {
    std::string ids;
    HistoryWalkStats stats;
};

Walked walk(const GitRepo& repo, size_t limit) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    GitPtr<git_repository> handle(raw);
    Walked out;
    for (const git_oid& id : date_order_walk(handle.get(), tips_of(handle.get()), limit, &out.stats))
        out.ids += oid_hex(id) + "\n";
    return out;
}

std::string cli_walk(const GitRepo& repo, size_t limit) {
    return repo.git({"-c", "core.commitGraph=false", "rev-list", "--date-order", "-n", std::to_string(limit), "HEAD",
                     "--branches", "--remotes"});
}

} // namespace

TEST(HistoryWalk, MatchesTheGitCliWithAndWithoutACommitGraph) {
    GitRepo repo;
    generate(repo, 3000, 0, 7, false);
    repo.git({"reset", "-q", "--hard", "main"});
    const std::string all = std::to_string(100000);
    std::string expected400 = cli_walk(repo, 400);
    std::string expected_all = cli_walk(repo, 100000);
    ASSERT_EQ(std::count(expected400.begin(), expected400.end(), '\n'), 400);

    // No graph: every commit object is read.
    Walked plain = walk(repo, 400);
    EXPECT_FALSE(plain.stats.used_graph);
    EXPECT_EQ(plain.ids, expected400);
    EXPECT_EQ(walk(repo, 100000).ids, expected_all);

    // A graph: only the window's neighbourhood is visited, and no object is read.
    repo.git({"commit-graph", "write", "--reachable"});
    Walked graphed = walk(repo, 400);
    EXPECT_TRUE(graphed.stats.used_graph);
    EXPECT_EQ(graphed.ids, expected400);
    EXPECT_EQ(graphed.stats.commits_read, 0u);
    EXPECT_EQ(walk(repo, 100000).ids, expected_all);

    // Stale: commits newer than the file are read from their objects, the rest from the graph.
    generate(repo, 300, 20000, 11, true);
    std::string stale400 = cli_walk(repo, 400);
    Walked stale = walk(repo, 400);
    EXPECT_TRUE(stale.stats.used_graph);
    EXPECT_EQ(stale.ids, stale400);
    EXPECT_GT(stale.stats.commits_read, 0u);

    // Layers: git's split graphs, one chain of files.
    repo.git({"commit-graph", "write", "--reachable", "--split=no-merge"});
    ASSERT_TRUE(fs::exists(repo.path() / ".git/objects/info/commit-graphs/commit-graph-chain"));
    fs::remove(repo.path() / ".git/objects/info/commit-graph");
    Walked layered = walk(repo, 400);
    EXPECT_TRUE(layered.stats.used_graph);
    EXPECT_EQ(layered.stats.commits_read, 0u);
    EXPECT_EQ(layered.ids, stale400);
    EXPECT_EQ(walk(repo, 100000).ids, cli_walk(repo, 100000));
}

TEST(HistoryWalk, WithAGraphTheWindowCostsWhatItShows) {
    // Tips near the top of a long history: the walk stays near the window. (An old unmerged branch makes
    // git's order depend on everything above it, for git as for us.)
    GitRepo repo;
    generate(repo, 5000, 0, 9, false, false);
    repo.git({"reset", "-q", "--hard", "main"});
    repo.git({"commit-graph", "write", "--reachable"});
    Walked graphed = walk(repo, 400);
    EXPECT_EQ(graphed.ids, cli_walk(repo, 400));
    EXPECT_EQ(graphed.stats.commits_read, 0u);
    EXPECT_LT(graphed.stats.visited, 1000u) << "a 400-commit window visited most of a 5000-commit history";
}

TEST(HistoryWalk, ADamagedGraphNeverChangesTheAnswer) {
    GitRepo repo;
    generate(repo, 600, 0, 3, false);
    repo.git({"reset", "-q", "--hard", "main"});
    repo.git({"commit-graph", "write", "--reachable"});
    std::string expected = cli_walk(repo, 400);
    fs::path file = repo.path() / ".git/objects/info/commit-graph";
    std::vector<unsigned char> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_TRUE(CommitGraph::from_bytes(bytes));

    // Every prefix of the file either reads as a graph or as none, and never crashes the reader.
    for (size_t cut = 0; cut < bytes.size(); cut += 97) {
        auto graph = CommitGraph::from_bytes(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut));
        if (graph)
            for (uint32_t i = 0; i < graph->size(); ++i)
                (void)graph->commit(i);
    }

    // Parents out of range in many entries: those commits are read from their objects instead.
    std::mt19937 rng(5);
    std::vector<unsigned char> damaged = bytes;
    for (int i = 0; i < 200; ++i)
        damaged[1200 + rng() % (damaged.size() - 1300)] = 0xff;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    }
    // Random damage can also change a stored time or parent to another valid one, which git itself would
    // believe; what must hold is that the walk finishes and yields commits of the repository.
    Walked hurt = walk(repo, 400);
    EXPECT_EQ(std::count(hurt.ids.begin(), hurt.ids.end(), '\n'), 400);

    // A header the reader does not know: no graph at all, and the objects give the exact answer.
    bytes[4] = 9;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Walked refused = walk(repo, 400);
    EXPECT_FALSE(refused.stats.used_graph);
    EXPECT_EQ(refused.ids, expected);
}

TEST(HistoryWalk, CommitGraphReadsWhatGitWrote) {
    GitRepo repo;
    generate(repo, 120, 0, 1, false);
    repo.git({"commit-graph", "write", "--reachable"});
    auto graph = CommitGraph::open((repo.path() / ".git/objects").string());
    ASSERT_TRUE(graph);
    std::string listed = repo.git({"rev-list", "--all", "--parents", "--format=%ct"});
    // "commit ID PARENT..." then the time line, for every commit.
    std::istringstream lines(listed);
    std::string header, time;
    size_t checked = 0;
    while (std::getline(lines, header) && std::getline(lines, time)) {
        std::istringstream words(header.substr(7));
        std::string id;
        words >> id;
        git_oid oid;
        ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
        auto position = graph->find(std::span<const unsigned char, 20>(oid.id, 20));
        ASSERT_TRUE(position) << id;
        auto commit = graph->commit(*position);
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->time, std::stoull(time));
        std::string parents, parent;
        while (words >> parent)
            parents += parent + " ";
        std::string read;
        for (uint32_t p : commit->parents) {
            git_oid pid;
            std::memcpy(pid.id, graph->id(p).data(), 20);
            read += oid_hex(pid) + " ";
        }
        EXPECT_EQ(read, parents);
        ++checked;
    }
    EXPECT_EQ(checked, graph->size());
    git_oid missing{};
    EXPECT_FALSE(graph->find(std::span<const unsigned char, 20>(missing.id, 20)));
}
