#pragma once

// What the raw index writers share: big-endian fields and git's lock-then-rename way of replacing the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

// The index's lock file, taken as git takes it (created exclusively) and removed again unless it was
// renamed into place.
class IndexLock {
public:
    explicit IndexLock(std::string index) : m_index(std::move(index)), m_lock(m_index + ".lock") {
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
    std::string m_index, m_lock;
    int m_fd = -1;
    int m_error = 0;
    bool m_written = false;
};

} // namespace gc::index_file
