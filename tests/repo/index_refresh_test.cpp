// Stat data written back by a load: after every file was touched, the next load hashes none of them, the
// index keeps git's extensions and a valid checksum, and a held lock or a changed file is left alone.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "repo/change_scan.h"
#include "repo/discover.h"
#include "repo/index/index_refresh.h"
#include "repo/ops/worktree_ops.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

LoadStats load(const GitRepo& repo) {
    LoadStats stats;
    LoadTuning tuning;
    tuning.stats = &stats;
    EXPECT_TRUE(load_snapshot(repo.path(), tuning));
    return stats;
}

void touch_all(const GitRepo& repo, int files, std::chrono::seconds ago) {
    auto when = fs::file_time_type::clock::now() - ago;
    for (int i = 0; i < files; ++i)
        fs::last_write_time(repo.path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"), when);
}

std::string index_bytes(const GitRepo& repo) { return repo.read(".git/index"); }

// The index's trailing checksum is the SHA-1 of everything before it.
bool checksum_valid(const GitRepo& repo) {
    auto r = fixture::run({"sh", "-c", "head -c -20 .git/index | sha1sum | cut -c1-40; tail -c 20 .git/index | od -An -tx1 | tr -d ' \\n'"},
                          repo.path());
    auto nl = r.out.find('\n');
    return r.status == 0 && nl != std::string::npos && r.out.substr(0, nl) == r.out.substr(nl + 1);
}

} // namespace

TEST(IndexRefresh, TouchedFilesAreHashedOnceAndTheIndexKeepsItsExtensions) {
    // A small index is refreshed after the scan hashed its files; a larger one whose sample shows stale
    // entries is refreshed before the scan, which then hashes nothing.
    struct Case {
        const char* version;
        int files;
        bool before_scan;
    };
    for (const Case& c : {Case{"2", 200, false}, Case{"4", 300, true}}) {
        SCOPED_TRACE(std::string("index version ") + c.version);
        GitRepo repo;
        const int files = c.files;
        const char* version = c.version;
        for (int i = 0; i < files; ++i)
            repo.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i) + "\n");
        repo.commit_all("base");
        repo.git({"update-index", "--index-version", version});
        repo.git({"config", "core.untrackedCache", "true"});
        repo.git({"update-index", "--untracked-cache"});
        repo.write("d1/f1.txt", "changed, same size?\n");
        touch_all(repo, files, std::chrono::seconds(100));
        repo.git({"status", "--porcelain"}); // lets git write its untracked cache; it refreshes nothing older
        touch_all(repo, files, std::chrono::seconds(60));
        ASSERT_NE(index_bytes(repo).find("UNTR"), std::string::npos);

        LoadStats first = load(repo);
        EXPECT_EQ(first.files_hashed, c.before_scan ? 0u : size_t(files - 1));
        EXPECT_EQ(first.stat_refreshed, size_t(files - 1)); // all but the changed file
        LoadStats second = load(repo);
        EXPECT_EQ(second.files_hashed, 0u); // the changed file's size tells without reading it
        EXPECT_EQ(second.stat_refreshed, 0u);

        EXPECT_NE(index_bytes(repo).find("UNTR"), std::string::npos);
        EXPECT_TRUE(checksum_valid(repo));
        EXPECT_EQ(repo.git({"status", "--porcelain"}), " M d1/f1.txt\n");
        EXPECT_EQ(repo.git({"diff", "--name-only"}), "d1/f1.txt\n");
        EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
    }
}

TEST(IndexRefresh, AHeldLockAndRecentFilesAreLeftAlone) {
    GitRepo repo;
    for (int i = 0; i < 20; ++i)
        repo.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "content\n");
    repo.commit_all("base");
    touch_all(repo, 20, std::chrono::seconds(60));
    std::string before = index_bytes(repo);

    // Another program holds the lock: nothing is written and its lock stays.
    std::ofstream(repo.path() / ".git/index.lock") << "theirs";
    EXPECT_EQ(load(repo).stat_refreshed, 0u);
    EXPECT_EQ(index_bytes(repo), before);
    EXPECT_EQ(repo.read(".git/index.lock"), "theirs");
    fs::remove(repo.path() / ".git/index.lock");

    // Files changed a moment ago may change again within their timestamp: git checks those by content.
    touch_all(repo, 20, std::chrono::seconds(0));
    EXPECT_EQ(load(repo).stat_refreshed, 0u);
    EXPECT_EQ(index_bytes(repo), before);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// Opening a repository tells an index libgit2 reads from its bytes, without parsing it: the verdict agrees
// with libgit2's own reading of each index git can write, and every index that does not look readable is
// still refused when the repository opens.
TEST(IndexRefresh, AReadableIndexIsToldFromItsBytes) {
    struct Case {
        std::string_view name;
        std::function<void(const GitRepo&)> build;
        bool readable;
    };
    auto index_of = [](const GitRepo& repo) { return repo.path() / ".git" / "index"; };
    const Case cases[] = {
        {"version 2", [](const GitRepo&) {}, true},
        {"no index yet", [&](const GitRepo& repo) { fs::remove(index_of(repo)); }, true},
        {"version 4", [](const GitRepo& repo) { repo.git({"update-index", "--index-version", "4"}); }, true},
        {"untracked cache (an optional extension)",
         [](const GitRepo& repo) {
             repo.git({"-c", "core.untrackedCache=true", "update-index", "--untracked-cache"});
             repo.git({"-c", "core.untrackedCache=true", "status", "--porcelain"});
             ASSERT_NE(repo.read(".git/index").find("UNTR"), std::string::npos);
         },
         true},
        {"split index", [](const GitRepo& repo) { repo.git({"update-index", "--split-index"}); }, false},
        {"sparse index (a mandatory extension libgit2 does not know)",
         [](const GitRepo& repo) {
             repo.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
             repo.git({"sparse-checkout", "set", "d0"});
             ASSERT_NE(repo.read(".git/index").find("sdir"), std::string::npos);
         },
         false},
        {"written without its checksum",
         [&](const GitRepo& repo) {
             std::fstream file(index_of(repo), std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(-20, std::ios::end);
             file.write(std::string(20, '\0').data(), 20);
         },
         false},
        {"cut short",
         [&](const GitRepo& repo) { fs::resize_file(index_of(repo), fs::file_size(index_of(repo)) - 30); },
         false},
    };
    ensure_libgit2();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        for (int i = 0; i < 4; ++i)
            repo.write("d" + std::to_string(i) + "/f.txt", std::to_string(i) + "\n");
        repo.commit_all("base");
        c.build(repo);
        std::string path = index_of(repo).string();
        EXPECT_EQ(index_looks_readable(path), c.readable);
        git_index* raw = nullptr;
        bool libgit2_reads = git_index_open(&raw, path.c_str()) == 0;
        git_index_free(raw);
        git_error_clear();
        EXPECT_EQ(libgit2_reads, c.readable);
        if (c.name == "written without its checksum")
            continue; // opening writes the checksum in (Safety.IndexWithoutChecksumOpensAndWorks)
        EXPECT_EQ(bool(discover_repository(repo.path())), c.readable);
    }
}

// Damage the look at the bytes does not see (a wrong checksum, which git itself ignores but libgit2 refuses)
// opens the repository, and is refused where the index is read: the load fails with libgit2's reason and no
// operation changes anything, as when opening read the whole index.
TEST(IndexRefresh, AnIndexLibgit2RefusesDespiteItsLookFailsWhereItIsRead) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("a.txt", "a, edited\n");
    fs::path index = repo.path() / ".git" / "index";
    {
        // A byte of the first entry's stat data, so that the checksum no longer matches.
        std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(13);
        file.put('\x7f');
    }
    std::string before = index_bytes(repo);
    ASSERT_FALSE(checksum_valid(repo));
    EXPECT_TRUE(index_looks_readable(index.string()));
    EXPECT_TRUE(discover_repository(repo.path()));

    auto loaded = load_snapshot(repo.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), base::ErrorCode::FailedPrecondition);
    EXPECT_NE(loaded.error().message().find("read the index: "), std::string::npos) << loaded.error().message();
    auto staged = stage_all(repo.path());
    ASSERT_FALSE(staged);
    auto discarded = discard_file(repo.path(), "a.txt");
    ASSERT_FALSE(discarded);
    EXPECT_EQ(index_bytes(repo), before);
    EXPECT_EQ(repo.read("a.txt"), "a, edited\n");
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
}
