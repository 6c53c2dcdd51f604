#pragma once

// What the raw index writers share: big-endian fields and git's lock-then-rename way of replacing the file.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gc::index_file {

inline uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t get16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void put32(unsigned char* p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline constexpr size_t k_header = 12;           // "DIRC", the version and the number of entries
inline constexpr size_t k_fixed = 62;            // an entry's stat data, object id and flags
inline constexpr uint16_t k_flag_extended = 0x4000;
inline constexpr uint16_t k_name_mask = 0x0fff;

// One entry of an index file, as walk_entries finds it.
struct RawEntry {
    size_t offset = 0;     // of the entry in the file
    uint16_t flags = 0;
    uint16_t extended = 0; // the extended flags; 0 when the entry has none
    std::string_view path; // valid until the next entry
};

// Walks the entries of an index file of `version` 2 to 4 whose bytes start at `base`, `end` bytes before
// its trailing hash, calling `on_entry(const RawEntry&)` for each; version 4's paths, stored as changes of
// the path before, are rebuilt. The offset just past the entries, or nothing when an entry is damaged or
// runs past `end`.
template <typename OnEntry>
std::optional<size_t> walk_entries(const unsigned char* base, size_t end, uint32_t version, uint32_t count,
                                   OnEntry&& on_entry) {
    size_t at = k_header;
    std::string previous; // version 4
    RawEntry entry;
    for (uint32_t i = 0; i < count; ++i) {
        if (at > end || end - at < k_fixed)
            return std::nullopt;
        entry.offset = at;
        entry.flags = get16(base + at + 60);
        entry.extended = 0;
        size_t fixed = k_fixed;
        if (entry.flags & k_flag_extended) {
            if (version < 3 || end - at < k_fixed + 2)
                return std::nullopt;
            entry.extended = get16(base + at + 62);
            fixed += 2;
        }
        size_t name = at + fixed;
        if (version == 4) {
            // A count of bytes to drop from the previous path, then the rest of this one.
            size_t drop = 0;
            unsigned char c;
            do {
                if (name >= end || drop > (size_t(1) << 40))
                    return std::nullopt;
                c = base[name++];
                drop = (drop << 7) | (c & 0x7f);
                if (c & 0x80)
                    ++drop;
            } while (c & 0x80);
            const void* nul = name < end ? std::memchr(base + name, 0, end - name) : nullptr;
            if (drop > previous.size() || !nul)
                return std::nullopt;
            size_t len = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (base + name));
            previous.resize(previous.size() - drop);
            previous.append(reinterpret_cast<const char*>(base + name), len);
            entry.path = previous;
            at = name + len + 1;
        } else {
            size_t len = entry.flags & k_name_mask;
            if (len == k_name_mask) {
                const void* nul = name < end ? std::memchr(base + name, 0, end - name) : nullptr;
                if (!nul)
                    return std::nullopt;
                len = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (base + name));
            }
            size_t size = (fixed + len + 8) & ~size_t(7);
            if (end - at < size || base[name + len] != 0)
                return std::nullopt;
            entry.path = {reinterpret_cast<const char*>(base + name), len};
            at += size;
        }
        on_entry(entry);
    }
    return at;
}

// An index file mapped into memory whole, read-only; empty when it cannot be opened or mapped (`error` then
// holds errno; ENOENT when there is no index).
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            m_error = errno;
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            m_error = errno;
            ::close(fd);
            return;
        }
        m_stat = st;
        if (st.st_size > 0) {
            void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED)
                m_error = errno;
            else
                m_data = data, m_size = static_cast<size_t>(st.st_size);
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (m_data)
            ::munmap(m_data, m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(m_data), m_size}; }
    int error() const { return m_error; }
    const struct stat& status() const { return m_stat; } // valid when error() is 0

private:
    void* m_data = nullptr;
    size_t m_size = 0;
    int m_error = 0;
    struct stat m_stat {};
};

inline constexpr size_t k_hash = 20; // SHA-1: the trailer of the file

// Where the entries of an index file end and its extensions begin, with each entry's path added to `paths`
// when given. Nothing when it is not an index of version 2 to 4 or an entry runs past the end.
inline std::optional<size_t> entries_end(std::span<const unsigned char> bytes, std::vector<std::string>* paths) {
    if (bytes.size() < k_header + k_hash || std::memcmp(bytes.data(), "DIRC", 4) != 0)
        return std::nullopt;
    uint32_t version = get32(bytes.data() + 4);
    uint32_t count = get32(bytes.data() + 8);
    if (version < 2 || version > 4)
        return std::nullopt;
    if (paths)
        paths->reserve(count);
    return walk_entries(bytes.data(), bytes.size() - k_hash, version, count, [&](const auto& entry) {
        if (paths)
            paths->emplace_back(entry.path);
    });
}

struct Extension {
    std::string_view signature;
    size_t offset; // of the payload
    size_t size;
};

// The extensions between the entries' end and the trailing hash; nothing when they do not fill it exactly.
inline std::optional<std::vector<Extension>> extensions(std::span<const unsigned char> bytes, size_t at) {
    std::vector<Extension> found;
    size_t end = bytes.size() - k_hash;
    while (at < end) {
        if (end - at < 8)
            return std::nullopt;
        size_t size = get32(bytes.data() + at + 4);
        if (end - at - 8 < size)
            return std::nullopt;
        found.push_back({{reinterpret_cast<const char*>(bytes.data() + at), 4}, at + 8, size});
        at += 8 + size;
    }
    return found;
}

// Held by every writer of an index in this process before it takes index.lock, so that a load's stat
// refresh and an operation do not meet there: a refresh gives way (as to another git), an operation waits
// the few milliseconds a refresh takes rather than refuse as if another git held the index.
inline std::recursive_mutex& index_writers() {
    static std::recursive_mutex writers;
    return writers;
}

// The index's lock file, taken as git takes it (created exclusively) and removed again unless it was
// renamed into place. Gives way at once to another writer of this process, as if its lock file existed.
class IndexLock {
public:
    explicit IndexLock(std::string index)
        : m_writers(index_writers(), std::try_to_lock), m_index(std::move(index)), m_lock(m_index + ".lock") {
        if (!m_writers.owns_lock()) {
            m_error = EEXIST;
            return;
        }
        m_fd = ::open(m_lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        m_error = m_fd < 0 ? errno : 0;
    }
    ~IndexLock() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_fd >= 0 || m_written)
            ::unlink(m_lock.c_str());
    }
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    bool held() const { return m_fd >= 0; }
    // Why the lock could not be taken: EEXIST while another program holds it.
    int error() const { return m_error; }

    // Writes `bytes` and renames the lock over the index, without fsync, as git does. With `mtime` the new
    // file keeps that modification time, so that racy-git checks see the previous writer's timestamp.
    Result<void> commit(const std::vector<unsigned char>& bytes,
                        std::optional<timespec> mtime = std::nullopt) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return base::fail(std::string("write index: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        if (mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
            if (::futimens(m_fd, times) != 0)
                return base::fail(std::string("write index: ") + std::strerror(errno));
        }
        int fd = m_fd;
        m_fd = -1;
        m_written = true;
        if (::close(fd) != 0)
            return base::fail(std::string("write index: ") + std::strerror(errno));
        if (::rename(m_lock.c_str(), m_index.c_str()) != 0)
            return base::fail(std::string("write index: ") + std::strerror(errno));
        m_written = false;
        return {};
    }

private:
    std::unique_lock<std::recursive_mutex> m_writers;
    std::string m_index, m_lock;
    int m_fd = -1;
    int m_error = 0;
    bool m_written = false;
};

} // namespace gc::index_file
