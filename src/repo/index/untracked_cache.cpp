#include "repo/index/untracked_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include "git/git_util.h"
#include "repo/index/index_file_p.h"

namespace gc {
namespace {

using index_file::get32;
using index_file::put32;

using index_file::entries_end;
using index_file::Extension;
using index_file::extensions;
using index_file::k_hash; // SHA-1: the index's trailer and every id in the cache
using index_file::k_header;
constexpr size_t k_stat = 36; // ctime, mtime (seconds and nanoseconds), dev, ino, uid, gid, size
// The stat data of info/exclude and of core.excludesFile, the cache's flags, then the hashes of both files.
constexpr size_t k_fixed_header = 2 * k_stat + 4 + 2 * k_hash;
constexpr uint32_t k_show_other_directories = 1u << 1;

// git's variable-width integers (varint.c): seven bits a byte, most significant first, each continuation
// adding one. Nothing when the number runs past the end or overflows.
std::optional<uint64_t> read_varint(std::span<const unsigned char> data, size_t& at) {
    if (at >= data.size())
        return std::nullopt;
    unsigned char c = data[at++];
    uint64_t value = c & 127;
    while (c & 128) {
        value += 1;
        if (value == 0 || (value >> 57) != 0 || at >= data.size())
            return std::nullopt;
        c = data[at++];
        value = (value << 7) + (c & 127);
    }
    return value;
}

void put_varint(std::vector<unsigned char>& out, uint64_t value) {
    unsigned char buf[16];
    size_t pos = sizeof buf - 1;
    buf[pos] = value & 127;
    while (value >>= 7)
        buf[--pos] = static_cast<unsigned char>(128 | (--value & 127));
    out.insert(out.end(), buf + pos, buf + sizeof buf);
}

void put_be32(std::vector<unsigned char>& out, uint64_t value) {
    unsigned char buf[4];
    put32(buf, value);
    out.insert(out.end(), buf, buf + 4);
}

uint64_t get64(const unsigned char* p) {
    return (uint64_t(get32(p)) << 32) | get32(p + 4);
}

// git's EWAH bitmaps (ewah/), written as git writes them: every word of a run-length word (RLW) holds a
// run bit, a 32-bit running length of words all equal to the run bit, and a 31-bit count of literal words
// that follow it.
constexpr uint64_t k_largest_running = (uint64_t(1) << 32) - 1;
constexpr uint64_t k_largest_literal = (uint64_t(1) << 31) - 1;
constexpr uint64_t k_running_mask = k_largest_running << 1;
constexpr uint64_t k_running_and_bit = (uint64_t(1) << 33) - 1;

bool run_bit(uint64_t word) {
    return word & 1;
}
uint64_t running_len(uint64_t word) {
    return (word >> 1) & k_largest_running;
}
uint64_t literal_words(uint64_t word) {
    return word >> 33;
}

// Bits set in increasing order, encoded exactly as git's ewah_set() encodes them.
class EwahWriter {
public:
    void set(uint64_t i) {
        assert(i >= m_bit_size && "bits are set in increasing order");
        uint64_t dist = (i + 64) / 64 - (m_bit_size + 63) / 64;
        uint64_t bit = uint64_t(1) << (i % 64);
        m_bit_size = i + 1;
        if (dist > 0) {
            if (dist > 1)
                add_empty_words(false, dist - 1);
            add_literal(bit);
            return;
        }
        if (literal_words(rlw()) == 0) {
            set_running_len(running_len(rlw()) - 1);
            add_literal(bit);
            return;
        }
        m_words.back() |= bit;
        // A literal word that became all ones joins a run of ones.
        if (m_words.back() == ~uint64_t(0)) {
            m_words.pop_back();
            set_literal_words(literal_words(rlw()) - 1);
            add_empty_word(true);
        }
    }

    void append_to(std::vector<unsigned char>& out) const {
        put_be32(out, m_bit_size);
        put_be32(out, m_words.size());
        for (uint64_t word : m_words) {
            put_be32(out, word >> 32);
            put_be32(out, word & 0xffffffff);
        }
        put_be32(out, m_rlw);
    }

private:
    uint64_t& rlw() { return m_words[m_rlw]; }
    void set_run_bit(bool b) { rlw() = (rlw() & ~uint64_t(1)) | uint64_t(b); }
    void set_running_len(uint64_t n) { rlw() = (rlw() & ~k_running_mask) | ((n << 1) & k_running_mask); }
    void set_literal_words(uint64_t n) { rlw() = (rlw() & k_running_and_bit) | (n << 33); }
    void push_rlw() {
        m_words.push_back(0);
        m_rlw = m_words.size() - 1;
    }

    void add_empty_words(bool v, uint64_t number) {
        if (run_bit(rlw()) != v && running_len(rlw()) + literal_words(rlw()) == 0) {
            set_run_bit(v);
        } else if (literal_words(rlw()) != 0 || run_bit(rlw()) != v) {
            push_rlw();
            set_run_bit(v);
        }
        uint64_t runlen = running_len(rlw());
        uint64_t can_add = std::min(number, k_largest_running - runlen);
        set_running_len(runlen + can_add);
        number -= can_add;
        while (number >= k_largest_running) {
            push_rlw();
            set_run_bit(v);
            set_running_len(k_largest_running);
            number -= k_largest_running;
        }
        if (number > 0) {
            push_rlw();
            set_run_bit(v);
            set_running_len(number);
        }
    }

    void add_literal(uint64_t word) {
        uint64_t current = literal_words(rlw());
        if (current >= k_largest_literal) {
            push_rlw();
            set_literal_words(1);
        } else {
            set_literal_words(current + 1);
        }
        m_words.push_back(word);
    }

    void add_empty_word(bool v) {
        bool no_literal = literal_words(rlw()) == 0;
        uint64_t run_len = running_len(rlw());
        if (no_literal && run_len == 0)
            set_run_bit(v);
        if (no_literal && run_bit(rlw()) == v && run_len < k_largest_running) {
            set_running_len(run_len + 1);
            return;
        }
        push_rlw();
        set_run_bit(v);
        set_running_len(1);
    }

    std::vector<uint64_t> m_words{0};
    size_t m_rlw = 0;
    uint64_t m_bit_size = 0;
};

// The set bits of the serialized bitmap at `at`, in increasing order; nothing when it runs past the end or
// sets a bit at or past `limit` (git would index past its directories there).
std::optional<std::vector<uint32_t>> read_ewah(std::span<const unsigned char> data, size_t& at,
                                               size_t limit) {
    if (data.size() - at < 8)
        return std::nullopt;
    uint64_t count = get32(data.data() + at + 4); // the bit size before it is not needed to list the bits
    at += 8;
    if ((data.size() - at) / 8 < count)
        return std::nullopt;
    const unsigned char* words = data.data() + at;
    at += count * 8;
    if (data.size() - at < 4)
        return std::nullopt;
    at += 4; // the position of the last RLW, which only a writer needs
    constexpr uint64_t k_far = uint64_t(1) << 62;
    std::vector<uint32_t> bits;
    uint64_t pos = 0;
    for (uint64_t k = 0; k < count;) {
        uint64_t word = get64(words + 8 * k++);
        uint64_t run = running_len(word) * 64;
        if (run_bit(word) && run > 0) {
            if (run > limit || pos > limit - run)
                return std::nullopt;
            for (uint64_t b = 0; b < run; ++b)
                bits.push_back(static_cast<uint32_t>(pos + b));
        }
        pos = std::min(pos + run, k_far);
        uint64_t literals = literal_words(word);
        if (literals > count - k)
            return std::nullopt;
        for (uint64_t n = 0; n < literals; ++n, pos = std::min(pos + 64, k_far)) {
            uint64_t literal = get64(words + 8 * k++);
            for (unsigned c = 0; c < 64; ++c) {
                if (!(literal & (uint64_t(1) << c)))
                    continue;
                if (pos + c >= limit)
                    return std::nullopt;
                bits.push_back(static_cast<uint32_t>(pos + c));
            }
        }
    }
    return bits;
}

// A NUL-terminated string at `at`, ending before the end of `data`.
std::optional<std::string> read_string(std::span<const unsigned char> data, size_t& at) {
    if (at >= data.size())
        return std::nullopt;
    const void* nul = std::memchr(data.data() + at, 0, data.size() - at);
    if (!nul)
        return std::nullopt;
    size_t len = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (data.data() + at));
    std::string text(reinterpret_cast<const char*>(data.data() + at), len);
    at += len + 1;
    return text;
}

void put_string(std::vector<unsigned char>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// One directory block: its lists and name, with the number of subdirectory blocks that follow it.
std::optional<std::pair<UntrackedDir, uint64_t>> read_dir_block(std::span<const unsigned char> data,
                                                                size_t& at) {
    auto untracked = read_varint(data, at);
    auto subdirs = untracked ? read_varint(data, at) : std::nullopt;
    if (!subdirs)
        return std::nullopt;
    UntrackedDir dir;
    auto name = read_string(data, at);
    if (!name || *untracked > data.size() - at) // every name takes a byte at least
        return std::nullopt;
    dir.name = std::move(*name);
    dir.untracked.reserve(*untracked);
    for (uint64_t i = 0; i < *untracked; ++i) {
        auto entry = read_string(data, at);
        if (!entry)
            return std::nullopt;
        dir.untracked.push_back(std::move(*entry));
    }
    return std::pair{std::move(dir), *subdirs};
}

// The subdirectory of `dir` called `name`, found as git's lookup_untracked() finds it.
std::optional<uint32_t> find_subdir(const UntrackedCache& cache, const UntrackedDir& dir,
                                    std::string_view name) {
    size_t first = 0, last = dir.dirs.size();
    while (last > first) {
        size_t next = first + (last - first) / 2;
        int cmp = name.compare(cache.dirs[dir.dirs[next]].name);
        if (cmp == 0)
            return dir.dirs[next];
        if (cmp < 0)
            last = next;
        else
            first = next + 1;
    }
    return std::nullopt;
}

void invalidate_dir(UntrackedDir& dir) {
    dir.valid = false;
    dir.untracked.clear();
}

// A read-only mapping of a whole file.
// The paths, sorted as git sorts index entries (byte-wise), each once whatever its stages.
void sort_paths(std::vector<std::string>& paths) {
    if (!std::is_sorted(paths.begin(), paths.end()))
        std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Result<std::vector<unsigned char>> read_index(int fd, const std::string& path) {
    std::vector<unsigned char> bytes;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<size_t>(st.st_size));
    unsigned char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail("read " + path + ": " + std::strerror(errno));
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

} // namespace

std::optional<UntrackedCache> parse_untracked_cache(std::span<const unsigned char> payload) {
    // The payload ends in a NUL that guards its strings; everything else lies before it.
    if (payload.size() <= 1 || payload.back() != 0)
        return std::nullopt;
    std::span<const unsigned char> data = payload.first(payload.size() - 1);
    size_t at = 0;
    auto ident = read_varint(data, at);
    if (!ident || *ident > data.size() - at)
        return std::nullopt;
    at += *ident;
    if (data.size() - at < k_fixed_header + 1)
        return std::nullopt;
    UntrackedCache cache;
    cache.dir_flags = get32(data.data() + at + 2 * k_stat);
    at += k_fixed_header;
    if (!read_string(data, at))
        return std::nullopt;
    cache.header.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    if (at == data.size())
        return cache; // no directories yet

    auto count = read_varint(data, at);
    if (!count || (*count == 0 && at != data.size()))
        return std::nullopt;
    if (*count == 0)
        return cache;
    if (*count > (data.size() - at) / 3) // every block takes three bytes at least
        return std::nullopt;

    // The blocks come depth first: each directory, then its subdirectories' blocks.
    struct Open {
        uint32_t dir;
        uint64_t left;
    };
    std::vector<Open> open;
    do {
        if (cache.dirs.size() >= *count)
            return std::nullopt;
        auto block = read_dir_block(data, at);
        if (!block || block->second > *count)
            return std::nullopt;
        auto index = static_cast<uint32_t>(cache.dirs.size());
        if (!open.empty()) {
            cache.dirs[open.back().dir].dirs.push_back(index);
            --open.back().left;
        }
        cache.dirs.push_back(std::move(block->first));
        if (block->second > 0)
            open.push_back({index, block->second});
        while (!open.empty() && open.back().left == 0)
            open.pop_back();
    } while (!open.empty());
    if (cache.dirs.size() != *count)
        return std::nullopt;

    auto valid = read_ewah(data, at, cache.dirs.size());
    auto check_only = valid ? read_ewah(data, at, cache.dirs.size()) : std::nullopt;
    auto hashed = check_only ? read_ewah(data, at, cache.dirs.size()) : std::nullopt;
    if (!hashed)
        return std::nullopt;
    for (uint32_t i : *check_only)
        cache.dirs[i].check_only = true;
    for (uint32_t i : *valid) {
        if (data.size() - at < k_stat)
            return std::nullopt;
        std::memcpy(cache.dirs[i].stat.data(), data.data() + at, k_stat);
        cache.dirs[i].valid = true;
        at += k_stat;
    }
    for (uint32_t i : *hashed) {
        if (data.size() - at < k_hash)
            return std::nullopt;
        std::array<unsigned char, k_hash> id;
        std::memcpy(id.data(), data.data() + at, k_hash);
        cache.dirs[i].exclude_id = id;
        at += k_hash;
    }
    if (at != data.size())
        return std::nullopt;
    return cache;
}

std::vector<unsigned char> write_untracked_cache(const UntrackedCache& cache) {
    std::vector<unsigned char> out = cache.header;
    if (cache.dirs.empty()) {
        put_varint(out, 0);
        return out;
    }
    // The directories are kept in the order of their blocks, so they are written as they stand. An invalid
    // directory is written without its list or its check-only bit, as git writes it.
    EwahWriter valid, check_only, hashed;
    std::vector<unsigned char> blocks, stats, ids;
    for (size_t i = 0; i < cache.dirs.size(); ++i) {
        const UntrackedDir& dir = cache.dirs[i];
        if (dir.valid && dir.check_only)
            check_only.set(i);
        if (dir.valid) {
            valid.set(i);
            stats.insert(stats.end(), dir.stat.begin(), dir.stat.end());
        }
        const auto& id = dir.exclude_id;
        if (id && std::any_of(id->begin(), id->end(), [](unsigned char c) { return c != 0; })) {
            hashed.set(i);
            ids.insert(ids.end(), id->begin(), id->end());
        }
        put_varint(blocks, dir.valid ? dir.untracked.size() : 0);
        put_varint(blocks, dir.dirs.size());
        put_string(blocks, dir.name);
        if (dir.valid)
            for (const auto& name : dir.untracked)
                put_string(blocks, name);
    }
    put_varint(out, cache.dirs.size());
    out.insert(out.end(), blocks.begin(), blocks.end());
    valid.append_to(out);
    check_only.append_to(out);
    hashed.append_to(out);
    out.insert(out.end(), stats.begin(), stats.end());
    out.insert(out.end(), ids.begin(), ids.end());
    out.push_back(0);
    return out;
}

void invalidate_untracked_path(UntrackedCache& cache, std::string_view path) {
    if (cache.dirs.empty())
        return;
    // git creates the directories it does not have on the way down, but never writes them: only the
    // directories it has matter here.
    std::vector<uint32_t> chain{0};
    bool reached = true;
    for (size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
        auto child = find_subdir(cache, cache.dirs[chain.back()], path.substr(0, slash));
        if (!child) {
            reached = false;
            break;
        }
        chain.push_back(*child);
    }
    if (reached)
        invalidate_dir(cache.dirs[chain.back()]);
    // A directory listed whole as "name/" may stop or start being untracked with this path.
    if (cache.dir_flags & k_show_other_directories)
        for (uint32_t dir : chain)
            invalidate_dir(cache.dirs[dir]);
}

Result<std::optional<SavedUntrackedCache>> save_untracked_cache(const std::string& index_path) {
    index_file::MappedFile file(index_path);
    if (file.error() == ENOENT)
        return std::nullopt;
    if (file.error() != 0)
        return base::fail("read " + index_path + ": " + std::strerror(file.error()));
    const struct stat& st = file.status();
    std::span<const unsigned char> bytes = file.bytes();
    if (bytes.size() < k_header + k_hash)
        return std::nullopt;

    auto end = entries_end(bytes, nullptr);
    auto found = end ? extensions(bytes, *end) : std::nullopt;
    if (!found)
        return std::nullopt;
    auto untr =
        std::find_if(found->begin(), found->end(), [](const Extension& e) { return e.signature == "UNTR"; });
    if (untr == found->end())
        return std::nullopt;
    auto cache = parse_untracked_cache(bytes.subspan(untr->offset, untr->size));
    if (!cache)
        return std::nullopt;

    SavedUntrackedCache saved;
    saved.cache = std::move(*cache);
    saved.device = st.st_dev;
    saved.inode = st.st_ino;
    saved.size = st.st_size;
    saved.mtime = st.st_mtim;
    saved.ctime = st.st_ctim;
    // Without directories there is nothing to invalidate, and so no need for the paths.
    if (!saved.cache.dirs.empty()) {
        entries_end(bytes, &saved.paths);
        sort_paths(saved.paths);
    }
    return saved;
}

Result<Reattach> reattach_untracked_cache(const std::string& index_path, const SavedUntrackedCache& saved) {
    struct stat st;
    if (::stat(index_path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Reattach::LeftAlone;
        return base::fail("read " + index_path + ": " + std::strerror(errno));
    }
    if (st.st_dev == saved.device && st.st_ino == saved.inode && st.st_size == saved.size &&
        same_time(st.st_mtim, saved.mtime) && same_time(st.st_ctim, saved.ctime))
        return Reattach::IndexUnchanged;

    index_file::IndexLock lock(index_path);
    if (!lock.held()) {
        if (lock.error() == EEXIST)
            return Reattach::LockHeld;
        return base::fail("lock " + index_path + ": " + std::strerror(lock.error()));
    }
    int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Reattach::LeftAlone;
        return base::fail("read " + index_path + ": " + std::strerror(errno));
    }
    auto read = read_index(fd, index_path);
    bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!read)
        return std::unexpected(std::move(read).error());
    if (!stated)
        return base::fail("read " + index_path + ": " + std::strerror(errno));
    std::vector<unsigned char>& bytes = *read;

    // Only an index as libgit2 writes it takes the cache: its own extensions, a checksum that holds.
    std::vector<std::string> paths;
    auto end = entries_end(bytes, &paths);
    auto found = end ? extensions(bytes, *end) : std::nullopt;
    if (!found)
        return Reattach::LeftAlone;
    for (const Extension& e : *found)
        if (e.signature != "TREE" && e.signature != "REUC")
            return Reattach::LeftAlone;
    size_t body = bytes.size() - k_hash;
    DigestContext sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    DigestContext check(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (!sha || !check || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(sha.get(), bytes.data(), body) != 1 ||
        EVP_MD_CTX_copy_ex(check.get(), sha.get()) != 1 ||
        EVP_DigestFinal_ex(check.get(), digest, nullptr) != 1)
        return base::fail("hash " + index_path);
    if (std::memcmp(digest, bytes.data() + body, k_hash) != 0)
        return Reattach::LeftAlone;

    UntrackedCache cache = saved.cache;
    if (!cache.dirs.empty()) {
        sort_paths(paths);
        std::vector<std::string> changed;
        std::set_symmetric_difference(saved.paths.begin(), saved.paths.end(), paths.begin(), paths.end(),
                                      std::back_inserter(changed));
        for (const auto& path : changed)
            invalidate_untracked_path(cache, path);
    }
    std::vector<unsigned char> payload = write_untracked_cache(cache);
    std::vector<unsigned char> extension{'U', 'N', 'T', 'R'};
    put_be32(extension, payload.size());
    extension.insert(extension.end(), payload.begin(), payload.end());
    bytes.resize(body);
    bytes.insert(bytes.end(), extension.begin(), extension.end());
    if (EVP_DigestUpdate(sha.get(), extension.data(), extension.size()) != 1 ||
        EVP_DigestFinal_ex(sha.get(), digest, nullptr) != 1)
        return base::fail("hash " + index_path);
    bytes.insert(bytes.end(), digest, digest + k_hash);
    TRY(lock.commit(bytes, st.st_mtim));
    return Reattach::Written;
}

UntrackedCacheGuard::UntrackedCacheGuard(git_repository* repo) {
    if (!repo || git_repository_is_bare(repo))
        return;
    m_index = std::string(git_repository_path(repo)) + "index";
    try {
        if (auto saved = save_untracked_cache(m_index); saved && *saved)
            m_saved = std::move(**saved);
    } catch (...) {
        m_saved.reset();
    }
}

UntrackedCacheGuard::~UntrackedCacheGuard() {
    if (!m_saved)
        return;
    // The operation has its outcome already; a cache that cannot be put back is lost, as without the guard.
    try {
        (void)reattach_untracked_cache(m_index, *m_saved);
    } catch (...) {
    }
}

} // namespace gc
