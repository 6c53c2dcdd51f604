// git's untracked cache across our index writes: every operation leaves the cache in the index, git reads
// it and lists exactly what it lists without the cache, re-reading only the directories whose untracked
// files may have changed. The extension's bytes survive a parse and a write unchanged; a damaged cache, a
// held lock or an index someone else wrote are left alone.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <span>

#include "repo/index/untracked_cache.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/remote_ops.h"
#include "repo/ops/worktree_ops.h"
#include "shown_hunk.h"
#include "support/fixture.h"

using namespace gc;
using fixture::GitRepo;
namespace fs = std::filesystem;

namespace {

std::string index_bytes(const GitRepo& repo) {
    return repo.read(".git/index");
}

// The payload of the index's UNTR extension, found from the end of the file as git lays it out: the last
// extension, right before the 20-byte checksum. Nothing when the index has none there.
std::optional<std::string> untr_payload(const std::string& index) {
    for (size_t at = index.rfind("UNTR"); at != std::string::npos && at > 0;
         at = index.rfind("UNTR", at - 1)) {
        if (at + 8 > index.size())
            continue;
        auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(index[at + 4 + i])); };
        uint32_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        if (at + 8 + size + 20 == index.size())
            return index.substr(at + 8, size);
    }
    return std::nullopt;
}

std::optional<UntrackedCache> parse(const std::string& payload) {
    return parse_untracked_cache(
        std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
}

std::string written(const UntrackedCache& cache) {
    auto bytes = write_untracked_cache(cache);
    return std::string(bytes.begin(), bytes.end());
}

uint32_t index_version(const GitRepo& repo) {
    std::string bytes = index_bytes(repo);
    return static_cast<unsigned char>(bytes.at(7));
}

// Every directory of the work tree goes back in time, so that none is as new as the index git writes next
// and git trusts the cached directories instead of reading racy ones again.
void age_directories(const GitRepo& repo) {
    auto when = fs::file_time_type::clock::now() - std::chrono::seconds(100);
    fs::last_write_time(repo.path(), when);
    for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory())
            fs::last_write_time(it->path(), when);
    }
}

struct Traced {
    std::string out;
    int opendir = -1; // directories git read again instead of trusting the cache
};

// `git status --porcelain` with the untracked cache, and the number of directories it opened.
Traced cached_status(const GitRepo& repo) {
    fixture::TempDir trace;
    fs::path events = trace.path() / "events";
    auto r = fixture::run({"env", "GIT_TRACE2_PERF=" + events.string(), "git", "status", "--porcelain"},
                          repo.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Traced traced{r.out, -1};
    std::ifstream in(events);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(log, m, std::regex(R"(\.opendir:(\d+))")))
        traced.opendir = std::stoi(m[1]);
    return traced;
}

// What git lists with no cache at all, without writing the index.
std::string uncached_status(const GitRepo& repo) {
    return repo.git({"--no-optional-locks", "-c", "core.untrackedCache=false", "status", "--porcelain"});
}

enum class Listing { All, Normal };

// An operation's error chain; empty when it succeeded.
template <typename T> std::string failure(const base::Result<T>& result) {
    return result ? std::string() : result.error().chain();
}

// Tracked files at three depths and in a directory that holds only a directory; untracked files beside
// them, in a wholly untracked directory, and ignored ones. The cache is built and warm.
void make_cached_repository(const GitRepo& repo, Listing listing, const char* version,
                            const std::function<void(const GitRepo&)>& prepare) {
    for (const char* file : {"top.txt", "a/tracked.txt", "a/b/tracked.txt", "only/sub/tracked.txt"})
        repo.write(file, std::string(file) + "\n");
    repo.write(".gitignore", "*.log\n");
    repo.commit_all("base");
    for (const char* file : {"u.txt", "a/loose.txt", "a/b/new.txt", "d/e/deep.txt", "a/b/ignored.log"})
        repo.write(file, std::string(file) + "\n");
    repo.git({"update-index", "--index-version", version});
    repo.git({"config", "core.untrackedCache", "true"});
    repo.git({"config", "status.showUntrackedFiles", listing == Listing::All ? "all" : "normal"});
    if (prepare)
        prepare(repo);
    age_directories(repo);
    repo.git({"status", "--porcelain"});
    ASSERT_TRUE(untr_payload(index_bytes(repo)));
    ASSERT_EQ(cached_status(repo).opendir, 0) << "the cache is warm";
}

} // namespace

TEST(UntrackedCache, EveryOperationKeepsTheCacheAndGitReadsOnlyWhatChanged) {
    // `reread` is what git's own invalidation leaves to read again: the directory of a path that entered or
    // left the index (and, listing untracked directories whole, every directory above it), and directories
    // the operation changed on disk.
    struct Case {
        const char* name;
        std::function<void(const GitRepo&)> prepare;
        std::function<std::string(const fs::path&)> run;
        int reread_all, reread_normal;
    };
    fixture::TempDir scratch;
    const Case cases[] = {
        {"stage an untracked file", nullptr,
         [](const fs::path& p) { return failure(stage_file(p, "a/b/new.txt")); }, 1, 3},
        {"stage a file of an untracked directory", nullptr,
         [](const fs::path& p) { return failure(stage_file(p, "d/e/deep.txt")); }, 1, 3},
        {"unstage a new file",
         [](const GitRepo& r) {
             r.git({"add", "a/b/new.txt"});
         },
         [](const fs::path& p) { return failure(unstage_file(p, "a/b/new.txt")); }, 1, 3},
        {"stage a modified file", [](const GitRepo& r) { r.write("a/tracked.txt", "changed\n"); },
         [](const fs::path& p) { return failure(stage_file(p, "a/tracked.txt")); }, 0, 0},
        {"stage a hunk of an untracked file", nullptr,
         [](const fs::path& p) {
             auto shown = test_support::shown_hunk(p, "a/loose.txt", test_support::Shown::WorkTree, 0);
             return failure(stage_hunk(p, "a/loose.txt", shown));
         },
         1, 2},
        {"discard a modified file", [](const GitRepo& r) { r.write("a/tracked.txt", "changed\n"); },
         [](const fs::path& p) { return failure(discard_file(p, "a/tracked.txt")); }, 0, 0},
        {"discard an untracked file", nullptr,
         [](const fs::path& p) { return failure(discard_file(p, "u.txt")); }, 1, 1},
        {"stage everything", nullptr, [](const fs::path& p) { return failure(stage_all(p)); }, 4, 5},
        {"unstage everything",
         [](const GitRepo& r) {
             r.git({"add", "a/b/new.txt", "u.txt"});
         },
         [](const fs::path& p) { return failure(unstage_all(p)); }, 2, 3},
        {"check out a branch",
         [](const GitRepo& r) {
             r.git({"checkout", "-q", "-b", "side"});
             r.write("a/b/side.txt", "side\n");
             r.git({"add", "a/b/side.txt"});
             r.git({"commit", "-q", "-m", "side"});
             r.git({"checkout", "-q", "main"});
         },
         [](const fs::path& p) { return failure(checkout_revision(p, "side")); }, 1, 3},
        {"create a branch", nullptr, [](const fs::path& p) { return failure(create_branch(p, "b")); }, 0, 0},
        {"save a stash",
         [](const GitRepo& r) {
             r.write("a/tracked.txt", "changed\n");
             r.git({"add", "a/b/new.txt"});
         },
         [](const fs::path& p) { return failure(save_stash(p, "")); }, 1, 3},
        {"apply a stash",
         [](const GitRepo& r) {
             r.write("a/b/stashed.txt", "stashed\n");
             r.git({"add", "a/b/stashed.txt"});
             r.git({"stash", "-q"});
         },
         [](const fs::path& p) { return failure(apply_stash(p, 0)); }, 1, 3},
        {"pull a fast-forward",
         [&](const GitRepo& r) {
             std::string remote = (scratch.path() / "remote.git").string();
             fs::remove_all(remote);
             r.git({"init", "-q", "--bare", remote});
             r.git({"remote", "add", "origin", remote});
             r.git({"checkout", "-q", "-b", "ahead"});
             r.write("a/b/pulled.txt", "pulled\n");
             r.git({"add", "a/b/pulled.txt"});
             r.git({"commit", "-q", "-m", "ahead"});
             r.git({"push", "-q", "origin", "ahead:main"});
             r.git({"checkout", "-q", "main"});
             r.git({"branch", "-q", "-D", "ahead"});
             r.git({"fetch", "-q", "origin"});
             r.git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
         },
         [](const fs::path& p) { return failure(pull(p, std::nullopt)); }, 1, 3},
    };
    struct Mode {
        Listing listing;
        const char* version;
    };
    for (Mode mode : {Mode{Listing::All, "2"}, Mode{Listing::Normal, "4"}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (mode.listing == Listing::All ? ", all untracked files" : ", normal") +
                         ", index version " + mode.version);
            GitRepo repo;
            make_cached_repository(repo, mode.listing, mode.version, c.prepare);
            ASSERT_FALSE(HasFatalFailure());
            std::string before = *untr_payload(index_bytes(repo));

            ASSERT_EQ(c.run(repo.path()), "");
            auto after = untr_payload(index_bytes(repo));
            ASSERT_TRUE(after) << "the index lost its untracked cache";
            int reread = mode.listing == Listing::All ? c.reread_all : c.reread_normal;
            if (reread == 0) {
                EXPECT_EQ(*after, before);
            }
            EXPECT_EQ(index_version(repo), std::stoul(mode.version));

            Traced traced = cached_status(repo);
            EXPECT_EQ(traced.out, uncached_status(repo));
            EXPECT_EQ(traced.opendir, reread);
            // fsck checks the index's checksum too.
            EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
            EXPECT_EQ(repo.git_result({"ls-files", "--debug"}).status, 0);
        }
    }
}

TEST(UntrackedCache, GitsBytesSurviveAParseAndAWrite) {
    // Enough directories for bitmaps of several words, with runs of valid directories and long gaps between
    // the ones that carry the hash of a .gitignore; ignore rules from info/exclude and core.excludesFile.
    fixture::TempDir home;
    std::string excludes = (home.path() / "excludes").string();
    for (Listing listing : {Listing::All, Listing::Normal}) {
        SCOPED_TRACE(listing == Listing::All ? "all untracked files" : "normal");
        GitRepo repo;
        constexpr int dirs = 150;
        repo.write("tracked.txt", "t\n");
        repo.write("only/sub/deeper/tracked.txt", "t\n");
        // Numbered so that git's order is the numbers' order: d000, d001, ...
        auto dir = [](int i) { return "many/d" + std::to_string(1000 + i).substr(1) + "/"; };
        for (int i = 0; i < dirs; ++i)
            repo.write(dir(i) + "t.txt", "t\n");
        repo.commit_all("base");
        for (int i = 0; i < dirs; ++i) {
            repo.write(dir(i) + "u.txt", "u\n");
            if ((i % 3 == 0 && i < 30) || i == dirs - 1)
                repo.write(dir(i) + ".gitignore", "*.tmp\n");
        }
        repo.write("only/sub/.gitignore", "*.o\n");
        repo.write("untracked/x/y.txt", "y\n");
        repo.write(".git/info/exclude", "*.bak\n");
        std::ofstream(excludes) << "*.swp\n";
        repo.git({"config", "core.excludesFile", excludes});
        repo.git({"config", "core.untrackedCache", "true"});
        repo.git({"config", "status.showUntrackedFiles", listing == Listing::All ? "all" : "normal"});
        age_directories(repo);
        repo.git({"status", "--porcelain"});

        auto payload = untr_payload(index_bytes(repo));
        ASSERT_TRUE(payload);
        auto cache = parse(*payload);
        ASSERT_TRUE(cache);
        EXPECT_GT(cache->dirs.size(), size_t(dirs));
        EXPECT_TRUE(std::any_of(cache->dirs.begin(), cache->dirs.end(),
                                [](auto& d) { return d.exclude_id.has_value(); }));
        EXPECT_EQ(written(*cache), *payload);

        // No shorter piece of it is a cache git would read.
        for (size_t n = 0; n < payload->size(); ++n)
            ASSERT_FALSE(parse(payload->substr(0, n))) << "prefix of " << n << " bytes";
    }
}

TEST(UntrackedCache, InvalidationFollowsGitsRule) {
    // Each path invalidates its directory; listing untracked directories whole, every one above it too.
    // A path through a directory the cache does not have invalidates nothing below the root unless whole
    // directories are listed.
    struct Case {
        const char* path;
        Listing listing;
        std::vector<std::string> invalid; // the directories left invalid, by name
    };
    const Case cases[] = {
        {"top.txt", Listing::All, {""}},
        {"a/b/x.txt", Listing::All, {"b"}},
        {"a/b/x.txt", Listing::Normal, {"", "a", "b"}},
        {"a/zz/x.txt", Listing::All, {}},
        {"a/zz/x.txt", Listing::Normal, {"", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.listing == Listing::All ? ", all" : ", normal"));
        GitRepo repo;
        repo.write("top.txt", "t\n");
        repo.write("a/t.txt", "t\n");
        repo.write("a/b/t.txt", "t\n");
        repo.write("c/t.txt", "t\n");
        repo.commit_all("base");
        repo.write("a/b/u.txt", "u\n");
        repo.write("c/u.txt", "u\n");
        repo.git({"config", "core.untrackedCache", "true"});
        repo.git({"config", "status.showUntrackedFiles", c.listing == Listing::All ? "all" : "normal"});
        age_directories(repo);
        repo.git({"status", "--porcelain"});
        auto cache = parse(*untr_payload(index_bytes(repo)));
        ASSERT_TRUE(cache);
        ASSERT_TRUE(std::all_of(cache->dirs.begin(), cache->dirs.end(), [](auto& d) { return d.valid; }));

        invalidate_untracked_path(*cache, c.path);
        std::vector<std::string> invalid;
        for (const auto& dir : cache->dirs)
            if (!dir.valid) {
                invalid.push_back(dir.name);
                EXPECT_TRUE(dir.untracked.empty());
            }
        EXPECT_EQ(invalid, c.invalid);
    }
}

TEST(UntrackedCache, ADamagedCacheIsDroppedAndTheOperationSucceeds) {
    struct Case {
        const char* name;
        size_t cut; // bytes taken off the end of the extension
    };
    for (const Case& c : {Case{"last byte", 1}, Case{"stat data", 30}, Case{"most of it", 200}}) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        make_cached_repository(repo, Listing::All, "2", nullptr);
        ASSERT_FALSE(HasFatalFailure());
        // The extension loses its tail; its size and the index checksum are made to fit again.
        std::string bytes = index_bytes(repo);
        std::string payload = *untr_payload(bytes);
        ASSERT_GT(payload.size(), c.cut);
        size_t at = bytes.size() - 20 - payload.size() - 8;
        uint32_t size = static_cast<uint32_t>(payload.size() - c.cut);
        std::string damaged = bytes.substr(0, at + 4);
        for (int shift : {24, 16, 8, 0})
            damaged.push_back(static_cast<char>(size >> shift));
        damaged += payload.substr(0, size);
        repo.write(".git/index", damaged);
        auto sum = fixture::run({"sha1sum", ".git/index"}, repo.path());
        ASSERT_EQ(sum.status, 0) << sum.err;
        for (size_t i = 0; i < 40; i += 2)
            damaged.push_back(static_cast<char>(std::stoi(sum.out.substr(i, 2), nullptr, 16)));
        repo.write(".git/index", damaged);
        ASSERT_EQ(repo.git_result({"ls-files"}).status, 0);

        ASSERT_TRUE(stage_file(repo.path(), "a/b/new.txt"));
        EXPECT_FALSE(untr_payload(index_bytes(repo)));
        EXPECT_EQ(repo.git({"ls-files", "a/b"}), "a/b/new.txt\na/b/tracked.txt\n");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), uncached_status(repo));
        EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
    }
}

TEST(UntrackedCache, PutBackOnlyIntoAnIndexLibgit2WroteWithoutALock) {
    // The saved cache goes back only into a rewritten index, under a lock nobody else holds, and never over
    // a cache git wrote meanwhile.
    GitRepo repo;
    make_cached_repository(repo, Listing::All, "2", nullptr);
    ASSERT_FALSE(HasFatalFailure());
    std::string index = (repo.path() / ".git/index").string();
    auto original = untr_payload(index_bytes(repo));
    auto saved = save_untracked_cache(index);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(*reattach_untracked_cache(index, **saved), Reattach::IndexUnchanged);

    // Dropped from the index as libgit2 drops it; another program holds the lock.
    repo.git({"-c", "core.untrackedCache=false", "update-index", "--no-untracked-cache"});
    std::string dropped = index_bytes(repo);
    ASSERT_FALSE(untr_payload(dropped));
    repo.write(".git/index.lock", "theirs");
    EXPECT_EQ(*reattach_untracked_cache(index, **saved), Reattach::LockHeld);
    EXPECT_EQ(index_bytes(repo), dropped);
    EXPECT_EQ(repo.read(".git/index.lock"), "theirs");
    repo.remove(".git/index.lock");

    // Once the lock is free the cache is back, byte for byte (no path came or went), and the file keeps the
    // modification time of the index it replaced.
    auto mtime = fs::last_write_time(index);
    EXPECT_EQ(*reattach_untracked_cache(index, **saved), Reattach::Written);
    EXPECT_EQ(untr_payload(index_bytes(repo)), original);
    EXPECT_EQ(fs::last_write_time(index), mtime);
    EXPECT_FALSE(repo.exists(".git/index.lock"));
    EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
    Traced traced = cached_status(repo);
    EXPECT_EQ(traced.opendir, 0);
    EXPECT_EQ(traced.out, uncached_status(repo));

    // git wrote an index with a cache of its own: it stays.
    repo.write("fresh.txt", "f\n");
    repo.git({"status", "--porcelain"});
    std::string gits = index_bytes(repo);
    ASSERT_TRUE(untr_payload(gits));
    EXPECT_EQ(*reattach_untracked_cache(index, **saved), Reattach::LeftAlone);
    EXPECT_EQ(index_bytes(repo), gits);

    // An index with an extension libgit2 never writes came from another program: it stays too.
    repo.git({"-c", "core.untrackedCache=false", "-c", "index.recordEndOfIndexEntries=true", "update-index",
              "--no-untracked-cache"});
    std::string marked = index_bytes(repo);
    ASSERT_NE(marked.find("EOIE"), std::string::npos);
    EXPECT_EQ(*reattach_untracked_cache(index, **saved), Reattach::LeftAlone);
    EXPECT_EQ(index_bytes(repo), marked);
}
