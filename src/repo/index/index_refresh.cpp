/*
 * Brings the cached stat data of the index file up to date without rewriting it through libgit2.
 * refresh_index_stat locks the index and reads it whole. For each stage-0 file or symlink whose
 * stat bytes differ from the work tree but whose content still hashes to the recorded id, it
 * overwrites the entry's 40 stat bytes in place, then recomputes the SHA-1 trailer and renames the
 * lock over the index. index_stat_looks_stale samples entries to judge whether such a refresh is
 * worth it. The other functions check the raw file for what libgit2 refuses, and
 * write_skipped_index_checksum fills a zero trailer under the same lock.
 */
#include "repo/index/index_refresh.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "repo/index/index_file_p.h"

namespace gc {
namespace {

using index_file::get32;
using index_file::IndexLock;
using index_file::k_header;
using index_file::put32;

// These are the first 40 bytes of every entry, as ten big-endian words; the mode is the word at
// offset 24 and the object id starts at offset 40.
constexpr size_t k_stat_fields = 40; // ctime, mtime (seconds and nanoseconds), dev, ino, mode, uid, gid, size
constexpr size_t k_trailer = 20;
// These are the two stage bits of the entry flags; any nonzero stage is a conflict entry.
constexpr uint16_t k_flag_stage = 0x3000;
// These are bits of the extended flags word, which walk_entries reports as 0 for entries that have
// none.
constexpr uint16_t k_ext_skip_worktree = 0x4000;
constexpr uint16_t k_ext_intent_to_add = 0x2000;
// A file changed this recently may change again within the same timestamp; git re-checks such entries by
// content anyway, so they are left as they are.
constexpr time_t k_racy_seconds = 2;

// The file is copied into a mutable buffer so entries can be patched in place and written back as
// one.
Result<std::vector<unsigned char>> read_all(const std::string& path) {
    auto text = base::read_file(path);
    if (!text)
        return base::fail("read index: " + text.error().message());
    return std::vector<unsigned char>(text->begin(), text->end());
}

// The blob id of a file's bytes as they are.
std::optional<git_oid> raw_file_id(const std::string& full, const struct stat& st) {
    // With O_NOFOLLOW, a path that became a symlink after the caller's lstat fails to open rather
    // than hashing its target.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string header = "blob " + std::to_string(st.st_size);
    // The +1 takes the string's terminating NUL, so a 5-byte file is hashed as "blob 5", NUL, then
    // its bytes, as git's object header requires.
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(sha.get(), header.data(), header.size() + 1) != 1) {
        ::close(fd);
        return std::nullopt;
    }
    unsigned char buf[1 << 16];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(sha.get(), buf, static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // A file that changed size while it was read is no evidence of anything.
    if (total != static_cast<uint64_t>(st.st_size))
        return std::nullopt;
    git_oid id;
    if (EVP_DigestFinal_ex(sha.get(), id.id, nullptr) != 1)
        return std::nullopt;
    return id;
}

// The content id git would record for the work-tree file, when it is a file of the entry's kind. Without
// any attributes or line-ending conversion the bytes are hashed as they are; else through libgit2's filters.
std::optional<git_oid> work_tree_id(git_repository* repo, const std::string& full, const std::string& path,
                                    const struct stat& st, bool filters) {
    git_oid id;
    if (S_ISLNK(st.st_mode)) {
        // The buffer is one byte longer than lstat's size, so a target that grew since fills it
        // and is refused.
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return std::nullopt;
        if (git_odb_hash(&id, target.data(), static_cast<size_t>(n), GIT_OBJECT_BLOB) < 0)
            return std::nullopt;
        return id;
    }
    // With no filters in play, the raw bytes are what git would store.
    if (!filters)
        return raw_file_id(full, st);
    // The work-tree path selects the attributes; the full path is what is read.
    if (git_repository_hashfile(&id, repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return id;
}

} // namespace

// Returns true when at least 8 of 64 entries, spread evenly over a large index, have an mtime or
// size that differs from the work tree.
bool index_stat_looks_stale(git_repository* repo) {
    constexpr size_t k_sample = 64;
    constexpr size_t k_stale = 8;
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return false;
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) {
        git_error_clear();
        return false;
    }
    GitPtr<git_index> index(raw);
    size_t count = git_index_entrycount(index.get());
    // Indexes under 256 entries are never called stale.
    if (count < 4 * k_sample)
        return false; // a small index is quick to scan whatever its state
    size_t stale = 0;
    for (size_t k = 0; k < k_sample; ++k) {
        // For example, with 1000 entries, the samples are entries 0, 15, 31 and so on, up to 984.
        const git_index_entry* entry = git_index_get_byindex(index.get(), k * count / k_sample);
        if (!entry || git_index_entry_stage(entry) != 0 || (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
            continue;
        struct stat st;
        if (::lstat((std::string(workdir) + entry->path).c_str(), &st) != 0)
            continue;
        // The index keeps 32-bit fields, so the work-tree values are truncated the same way before
        // comparing.
        bool same = entry->mtime.seconds == static_cast<int32_t>(st.st_mtim.tv_sec) &&
                    entry->mtime.nanoseconds == static_cast<uint32_t>(st.st_mtim.tv_nsec) &&
                    entry->file_size == static_cast<uint32_t>(st.st_size);
        stale += !same;
    }
    return stale >= k_stale;
}

// Returns how many entries were refreshed. It returns 0, not an error, when there is no work tree
// or index path, the lock is taken, or the file is of an unknown shape.
Result<size_t> refresh_index_stat(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || git_repository_is_bare(repo))
        return size_t{0};
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0)
        return std::unexpected(git_error("read index"));
    GitPtr<git_index> handle(raw);
    const char* index_path = git_index_path(handle.get());
    if (!index_path)
        return size_t{0};
    // As in git, an unset core.filemode means the executable bit is trusted.
    bool trust_mode = true;
    // Content filters apply only through attributes or line-ending conversion.
    bool filters = false;
    git_config* raw_config = nullptr;
    // If the config cannot be read, filters are assumed, so content is hashed through libgit2.
    if (git_repository_config_snapshot(&raw_config, repo) == 0) {
        GitPtr<git_config> config(raw_config);
        int flag = 1;
        if (git_config_get_bool(&flag, config.get(), "core.filemode") == 0)
            trust_mode = flag != 0;
        const char* autocrlf = nullptr;
        // For example, "true" or "input" both turn filters on.
        if (git_config_get_string(&autocrlf, config.get(), "core.autocrlf") == 0)
            filters |= std::string_view(autocrlf) != "false";
        const char* attributes_file = nullptr;
        if (git_config_get_string(&attributes_file, config.get(), "core.attributesFile") == 0)
            filters = true;
    } else {
        filters = true;
    }
    // Lookups of unset keys leave a libgit2 error behind; it is cleared here.
    git_error_clear();
    struct stat info_attributes;
    std::string common = git_repository_commondir(repo);
    // Only a non-empty info/attributes in the common directory counts.
    if (::stat((common + "info/attributes").c_str(), &info_attributes) == 0 && info_attributes.st_size > 0)
        filters = true;
    // XDG_CONFIG_HOME, when set, replaces ~/.config as the place of the user's attributes file.
    if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && *home) {
        if (::stat((std::string(home) + "/git/attributes").c_str(), &info_attributes) == 0)
            filters = true;
    } else if (const char* user = std::getenv("HOME"); user && *user) {
        if (::stat((std::string(user) + "/.config/git/attributes").c_str(), &info_attributes) == 0)
            filters = true;
    }

    IndexLock lock(index_path);
    // If the lock is taken, here or by another git, the refresh gives way and reports nothing
    // refreshed.
    if (!lock.held())
        return size_t{0};
    // The file is read only after the lock is held, so no writer that takes the lock replaces it
    // between this read and the rename.
    std::vector<unsigned char> bytes = TRY(read_all(index_path));
    if (bytes.size() < k_header + k_trailer || std::memcmp(bytes.data(), "DIRC", 4) != 0)
        return size_t{0};
    uint32_t version = get32(bytes.data() + 4);
    uint32_t count = get32(bytes.data() + 8);
    if (version < 2 || version > 4)
        return size_t{0};

    // Any .gitattributes file in the index, wherever it sorts, may set a filter for the entries.
    static constexpr std::string_view k_attributes = ".gitattributes";
    // The byte search also matches the name in extensions or inside longer paths; a false match
    // only makes hashing go through the filters.
    if (std::search(bytes.begin(), bytes.end(), k_attributes.begin(), k_attributes.end()) != bytes.end())
        filters = true;

    // For example, at time 1000, a file with an mtime of 998 or later is left as it is.
    time_t racy_after = ::time(nullptr) - k_racy_seconds;
    size_t end = bytes.size() - k_trailer;
    size_t refreshed = 0;
    bool whole = index_file::walk_entries(bytes.data(), end, version, count, [&](const index_file::RawEntry& raw) {
        unsigned char* entry = bytes.data() + raw.offset;
        uint16_t flags = raw.flags;
        uint16_t extended = raw.extended;
        std::string path(raw.path);
        uint32_t mode = get32(entry + 24);
        // Any other mode, such as a submodule's, is left untouched.
        bool wanted = !(flags & k_flag_stage) && !(extended & (k_ext_skip_worktree | k_ext_intent_to_add)) &&
                      (mode == 0100644 || mode == 0100755 || mode == 0120000);
        if (!wanted)
            return;
        std::string full = std::string(workdir) + path;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 || st.st_mtime >= racy_after)
            return;
        unsigned char fresh[k_stat_fields];
        // The mode is copied from the entry rather than from st, so only the times, device, inode,
        // owner and size can differ.
        put32(fresh + 0, static_cast<uint64_t>(st.st_ctim.tv_sec));
        put32(fresh + 4, static_cast<uint64_t>(st.st_ctim.tv_nsec));
        put32(fresh + 8, static_cast<uint64_t>(st.st_mtim.tv_sec));
        put32(fresh + 12, static_cast<uint64_t>(st.st_mtim.tv_nsec));
        put32(fresh + 16, static_cast<uint64_t>(st.st_dev));
        put32(fresh + 20, static_cast<uint64_t>(st.st_ino));
        put32(fresh + 24, mode);
        put32(fresh + 28, static_cast<uint64_t>(st.st_uid));
        put32(fresh + 32, static_cast<uint64_t>(st.st_gid));
        put32(fresh + 36, static_cast<uint64_t>(st.st_size));
        // The stat data already matches, so nothing needs rewriting.
        if (std::memcmp(fresh, entry, k_stat_fields) == 0)
            return;
        // Same kind of file and, where the mode is trusted, the same executable bit: else it is a change.
        bool link = mode == 0120000;
        if (link != S_ISLNK(st.st_mode) || (!link && !S_ISREG(st.st_mode)))
            return;
        // For example, an entry recorded as 0100755 whose file has lost its owner-execute bit is a
        // mode change and is not refreshed.
        if (!link && trust_mode && ((st.st_mode & S_IXUSR) != 0) != (mode == 0100755))
            return;
        auto id = work_tree_id(repo, full, path, st, filters);
        // The entry is refreshed only when the content hashes to exactly the id the entry records.
        if (!id || std::memcmp(id->id, entry + k_stat_fields, GIT_OID_RAWSZ) != 0)
            return;
        std::memcpy(entry, fresh, k_stat_fields);
        ++refreshed;
    }).has_value();
    // If any entry is damaged, the whole walk fails; bytes already patched stay in memory and are
    // never written.
    if (!whole)
        return size_t{0};
    if (refreshed == 0)
        return size_t{0};
    // This writes the SHA-1 of everything before the trailer into the trailer itself.
    if (EVP_Digest(bytes.data(), end, bytes.data() + end, nullptr, EVP_sha1(), nullptr) != 1)
        return size_t{0};
    // No mtime is kept here, so the new file carries the time of this write.
    TRY(lock.commit(bytes));
    return refreshed;
}

} // namespace gc

namespace gc {
namespace {

bool all_zero(std::span<const unsigned char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

} // namespace

// Returns a message explaining why libgit2 cannot read the index, or nothing when the entries do
// not parse or no known cause is found.
std::optional<std::string> unreadable_index_reason(const std::string& index_path) {
    index_file::MappedFile file(index_path);
    std::span<const unsigned char> bytes = file.bytes();
    auto end = index_file::entries_end(bytes, nullptr);
    if (!end)
        return std::nullopt;
    // entries_end has already checked that the file holds at least a header and a trailer, so
    // taking the last 20 bytes stays in range.
    if (all_zero(bytes.last(k_trailer)))
        return "the index was written without its checksum (index.skipHash, which feature.manyFiles turns on), "
               "which libgit2 cannot read; `git -c index.skipHash=false update-index --force-write-index` writes it "
               "with one";
    // Extensions that do not fill the space exactly up to the trailer give no reason.
    auto found = index_file::extensions(bytes, *end);
    if (!found)
        return std::nullopt;
    for (const index_file::Extension& e : *found) {
        if (e.signature == "link")
            return "the index is split in two files (core.splitIndex), which libgit2 cannot read; "
                   "`git update-index --no-split-index` joins them (and `git config core.splitIndex false` keeps "
                   "them joined)";
    }
    return std::nullopt;
}

// Returns true when libgit2 should be able to load the index.
bool index_looks_readable(const std::string& index_path) {
    index_file::MappedFile file(index_path);
    // A missing index counts as readable; git treats it as empty.
    if (file.error() == ENOENT)
        return true;
    std::span<const unsigned char> bytes = file.bytes();
    auto end = index_file::entries_end(bytes, nullptr);
    if (!end || all_zero(bytes.last(k_trailer)))
        return false;
    auto found = index_file::extensions(bytes, *end);
    if (!found)
        return false;
    // An extension whose signature starts with an upper-case letter is optional: a reader that does not
    // know it skips it. libgit2 refuses every other one it does not know.
    return std::all_of(found->begin(), found->end(), [](const index_file::Extension& e) {
        // For example, "TREE" passes, while "link" or "sdir" makes the index unreadable.
        return e.signature[0] >= 'A' && e.signature[0] <= 'Z';
    });
}

// Returns true if the zero trailer was replaced by a real checksum. It returns false when the file
// cannot be stat'ed, does not parse, or already has a nonzero trailer. It returns an error when
// the lock or the write fails.
Result<bool> write_skipped_index_checksum(const std::string& index_path) {
    IndexLock lock(index_path);
    if (!lock.held()) {
        // EEXIST covers both a lock file left by another git and this process's own writer holding
        // the mutex.
        if (lock.error() == EEXIST)
            return base::fail(base::ErrorCode::Aborted, "another git process holds the index (index.lock)");
        return base::fail(std::string("lock index: ") + std::strerror(lock.error()));
    }
    struct stat before;
    // The stat is taken before reading, so the mtime restored is the one the previous writer left.
    if (::stat(index_path.c_str(), &before) != 0)
        return false;
    std::vector<unsigned char> bytes = TRY(read_all(index_path));
    // Only a whole index of a known version, whose trailer is zero, is touched.
    if (!index_file::entries_end(bytes, nullptr) || !all_zero(std::span(bytes).last(k_trailer)))
        return false;
    size_t end = bytes.size() - k_trailer;
    // The entry bytes are unchanged; only the trailer is computed and filled in.
    if (EVP_Digest(bytes.data(), end, bytes.data() + end, nullptr, EVP_sha1(), nullptr) != 1)
        return base::fail("write index: the checksum could not be computed");
    // The file keeps the time git wrote it at: racy-git checks compare the entries' times with it.
    TRY(lock.commit(bytes, before.st_mtim));
    return true;
}

} // namespace gc
