// The staged side through the index's cache of tree ids: the directories git left valid are passed over,
// the paths left open cover every staged change git reports, and a load lists exactly what it lists when
// it compares every path. An index without a usable cache is diffed whole.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "git/git_util.h"
#include "repo/change_scan.h"
#include "repo/discover.h"
#include "repo/index/cache_tree.h"
#include "repo/ops/worktree_ops.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

// staged_candidates for the repository's HEAD and index, as a load reads them.
std::optional<std::vector<std::string>> candidates(const GitRepo& repo) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    GitPtr<git_repository> handle(raw);
    git_index* index = nullptr;
    EXPECT_EQ(git_repository_index(&index, handle.get()), 0);
    GitPtr<git_index> owned(index);
    git_object* tree = nullptr;
    EXPECT_EQ(git_revparse_single(&tree, handle.get(), "HEAD^{tree}"), 0);
    GitPtr<git_object> head(tree);
    return staged_candidates(handle.get(), reinterpret_cast<git_tree*>(tree), index);
}

// The paths git reports staged, renames as their two sides.
std::set<std::string> git_staged(const GitRepo& repo) {
    std::set<std::string> out;
    std::string z = repo.git({"diff", "--cached", "--name-only", "--no-renames", "-z"});
    for (size_t at = 0; at < z.size();) {
        size_t end = z.find('\0', at);
        out.insert(z.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool covered(const std::string& path, const std::vector<std::string>& open) {
    for (const std::string& p : open)
        if (path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/'))
            return true;
    return false;
}

// The staged list of a load, with or without the cache; `paths` gets the number the diff was limited to.
std::vector<ChangeEntry> staged(const GitRepo& repo, bool cache_tree, size_t* paths = nullptr) {
    LoadStats stats;
    LoadTuning tuning;
    tuning.stats = &stats;
    tuning.cache_tree = cache_tree;
    auto loaded = load_snapshot(repo.path(), tuning);
    EXPECT_TRUE(loaded);
    if (paths)
        *paths = stats.staged_paths;
    return loaded ? loaded->snapshot.staged : std::vector<ChangeEntry>{};
}

// A committed tree with names that sort around '/' ("a-b", "a.b", "a/"), nesting, an executable and a
// symbolic link; the cache of tree ids is then whole.
void base_tree(const GitRepo& repo) {
    for (const char* f : {"a/b/c.txt", "a/b/d.txt", "a/e.txt", "a-b", "a.b", "x/y/z/deep.txt", "x/y/w.txt",
                          "top.txt", "t/inner.txt", "f"})
        repo.write(f, std::string(f) + "\n");
    repo.write("run.sh", "#!/bin/sh\n");
    fs::permissions(repo.path() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("top.txt", repo.path() / "link");
    repo.commit_all("base");
}

} // namespace

TEST(CacheTree, TheStagedSideOpensOnlyWhatChangedAndListsWhatGitLists) {
    struct Case {
        const char* name;
        std::function<void(const GitRepo&)> change;
        std::vector<std::string> open; // the paths left open, exactly; empty for nothing staged
    };
    const std::vector<Case> cases = {
        {"nothing staged, a file changed in the work tree", [](const GitRepo& r) { r.write("a/b/c.txt", "new\n"); }, {}},
        {"one deep file", [](const GitRepo& r) { r.write("x/y/z/deep.txt", "new\n"); r.git({"add", "x"}); },
         {"x/y/z/deep.txt"}},
        {"a file beside names that sort around the slash",
         [](const GitRepo& r) { r.write("a-b", "new\n"); r.write("a/e.txt", "new\n"); r.git({"add", "-A"}); },
         {"a-b", "a/e.txt"}},
        {"a new folder", [](const GitRepo& r) { r.write("n/m/new.txt", "new\n"); r.git({"add", "n"}); }, {"n"}},
        {"a folder removed", [](const GitRepo& r) { r.git({"rm", "-rq", "x"}); }, {"x"}},
        {"a file becomes a folder",
         [](const GitRepo& r) {
             r.git({"rm", "-q", "f"});
             r.write("f/now.txt", "new\n");
             r.git({"add", "f"});
         },
         {"f"}},
        {"a folder becomes a file",
         [](const GitRepo& r) {
             r.git({"rm", "-rq", "t"});
             r.write("t", "now a file\n");
             r.git({"add", "t"});
         },
         {"t"}},
        {"a mode change", [](const GitRepo& r) { r.git({"update-index", "--chmod=-x", "run.sh"}); }, {"run.sh"}},
        {"a link becomes a file",
         [](const GitRepo& r) {
             r.remove("link");
             r.write("link", "top.txt");
             r.git({"add", "link"});
         },
         {"link"}},
        {"a rename across folders", [](const GitRepo& r) { r.git({"mv", "a/b/d.txt", "x/y/moved.txt"}); },
         {"a/b/d.txt", "x/y/moved.txt"}},
        {"an intended addition", [](const GitRepo& r) { r.write("a/b/later.txt", "later\n"); r.git({"add", "-N", "a/b/later.txt"}); },
         {"a/b/later.txt"}},
        // git write-tree makes the cache whole again with the index's own tree ids, which are not HEAD's,
        // and leaves intended additions out of them.
        {"staged, then the cache made whole", [](const GitRepo& r) {
             r.write("x/y/z/deep.txt", "new\n");
             r.git({"add", "x"});
             r.git({"write-tree"});
         },
         {"x/y/z/deep.txt"}},
        {"an intended addition, then the cache made whole", [](const GitRepo& r) {
             r.write("a/b/later.txt", "later\n");
             r.git({"add", "-N", "a/b/later.txt"});
             r.git({"write-tree"});
         },
         {"a/b/later.txt"}},
        {"staged, then staged back as it was",
         [](const GitRepo& r) {
             r.write("top.txt", "new\n");
             r.git({"add", "top.txt"});
             r.write("top.txt", "top.txt\n");
             r.git({"add", "top.txt"});
         },
         {}},
        {"index version 4", [](const GitRepo& r) {
             r.git({"update-index", "--index-version", "4"});
             r.write("a/b/c.txt", "new\n");
             r.git({"add", "a"});
         },
         {"a/b/c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        base_tree(repo);
        c.change(repo);
        auto open = candidates(repo);
        ASSERT_TRUE(open);
        std::set<std::string> git = git_staged(repo);
        for (const std::string& path : git)
            EXPECT_TRUE(covered(path, *open)) << path << " is staged but passed over";
        // "staged back as it was" leaves git's cache invalid above top.txt: only the root's files are
        // compared then, so nothing is left open.
        EXPECT_EQ(*open, c.open);
        size_t limited = 0;
        EXPECT_EQ(staged(repo, true, &limited), staged(repo, false));
        EXPECT_EQ(limited, c.open.size());
    }
}

TEST(CacheTree, ConflictsAndOurOwnIndexWritesKeepTheStagedListWhole) {
    // A merge that stops in conflict, then staging and unstaging through libgit2, which keeps the cache
    // and invalidates the folders of what it writes.
    GitRepo repo;
    base_tree(repo);
    repo.conflict("a/b/c.txt");
    auto open = candidates(repo);
    ASSERT_TRUE(open);
    EXPECT_TRUE(covered("a/b/c.txt", *open));
    EXPECT_EQ(staged(repo, true), staged(repo, false));

    GitRepo ours;
    base_tree(ours);
    ours.write("x/y/w.txt", "changed\n");
    ours.write("a/b/c.txt", "changed\n");
    ASSERT_TRUE(stage_file(ours.path(), "x/y/w.txt"));
    open = candidates(ours);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, std::vector<std::string>{"x/y/w.txt"});
    ASSERT_TRUE(stage_file(ours.path(), "a/b/c.txt"));
    ASSERT_TRUE(unstage_file(ours.path(), "x/y/w.txt"));
    open = candidates(ours);
    ASSERT_TRUE(open);
    for (const std::string& path : git_staged(ours))
        EXPECT_TRUE(covered(path, *open)) << path;
    EXPECT_TRUE(covered("a/b/c.txt", *open));
    EXPECT_EQ(staged(ours, true), staged(ours, false));
    EXPECT_EQ(staged(ours, true).size(), 1u);
}

TEST(CacheTree, AnIndexWithoutAUsableCacheIsDiffedWhole) {
    GitRepo repo;
    base_tree(repo);
    repo.write("a/e.txt", "new\n");
    repo.git({"add", "a/e.txt"});
    // The same entries written without a cache.
    std::string listing = repo.git({"ls-files", "-s", "-z"});
    repo.remove(".git/index");
    ASSERT_EQ(repo.git_result({"update-index", "-z", "--index-info"}, listing).status, 0);
    ASSERT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a/e.txt\n");
    EXPECT_FALSE(candidates(repo));
    size_t limited = 0;
    auto listed = staged(repo, true, &limited);
    EXPECT_EQ(limited, SIZE_MAX);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "a/e.txt");

    // A damaged cache is no cache.
    using namespace std::string_literals;
    for (const std::string& bytes : {""s, "\0-1 1\n"s, "\0" "1 0\n"s, "\0x 0\n"s, "\0-1 0\nextra"s, "a\0-1 0\n"s}) {
        EXPECT_FALSE(parse_cache_tree({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}))
            << testing::PrintToString(bytes);
    }
}

TEST(CacheTree, TheCacheParsedAgreesWithGitsTrees) {
    GitRepo repo;
    base_tree(repo);
    std::string index = repo.read(".git/index");
    // The extension as git lays it out, right after the entries: found by its signature here.
    size_t at = index.find("TREE");
    ASSERT_NE(at, std::string::npos);
    auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(index[at + 4 + i])); };
    uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    auto tree = parse_cache_tree({reinterpret_cast<const unsigned char*>(index.data()) + at + 8, size});
    ASSERT_TRUE(tree);
    char hex[GIT_OID_HEXSZ + 1];
    EXPECT_EQ(std::string(git_oid_tostr(hex, sizeof hex, &tree->id)), fixture::chomp(repo.git({"rev-parse", "HEAD^{tree}"})));
    const CacheTree* y = tree->child("x") ? tree->child("x")->child("y") : nullptr;
    ASSERT_TRUE(y);
    EXPECT_EQ(y->entries, 2);
    EXPECT_EQ(std::string(git_oid_tostr(hex, sizeof hex, &y->id)), fixture::chomp(repo.git({"rev-parse", "HEAD:x/y"})));
    EXPECT_EQ(tree->entries, 12);
}

TEST(CacheTree, AMostlyInvalidatedCacheIsNotWalked) {
    // With most folders invalidated the walk would read nearly every tree before libgit2 reads them again.
    GitRepo repo;
    for (int i = 0; i < 40; ++i)
        repo.write("d" + std::to_string(i) + "/f.txt", std::to_string(i) + "\n");
    repo.commit_all("forty folders");
    repo.write("d5/f.txt", "changed\n");
    repo.git({"add", "d5"});
    auto open = candidates(repo);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, std::vector<std::string>{"d5/f.txt"});

    // Every entry taken out and put back: the same entries, every folder invalidated.
    repo.git({"rm", "-rq", "--cached", "."});
    repo.git({"add", "-A"});
    EXPECT_FALSE(candidates(repo));
    size_t limited = 0;
    auto listed = staged(repo, true, &limited);
    EXPECT_EQ(limited, SIZE_MAX);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "d5/f.txt");
}
