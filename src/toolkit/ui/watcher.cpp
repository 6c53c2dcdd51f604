/*
 * Watches directories through one non-blocking inotify descriptor and reports their changes in
 * batches. The socket notifier calls read_events whenever the descriptor is readable; that drains
 * it into the pending set and restarts the single-shot quiet timer. When the timer fires, report
 * hands the collected paths to the callback. watch reconciles the map from watch descriptor to
 * directory with the list it is given, and discard_pending drops a batch before it is reported.
 */
#include "toolkit/ui/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <set>
#include <unordered_map>

namespace tk {

struct DirectoryWatcher::Impl {
    Changed changed;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer quiet;
    std::unordered_map<int, std::string> dirs; // watch descriptor -> directory
    std::set<std::string> pending;

    // Reads until read returns nothing or fails (EAGAIN on the non-blocking descriptor), so one
    // activation empties the queue.
    void read_events() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Each record is the fixed header followed by len bytes of padded, NUL-terminated
                // name.
                p += sizeof(inotify_event) + e->len;
                auto dir = dirs.find(e->wd);
                if (dir == dirs.end())
                    continue;
                // The kernel sends IN_IGNORED once a watch has ended (directory removed, or
                // inotify_rm_watch), so its descriptor is forgotten here.
                if (e->mask & IN_IGNORED) {
                    dirs.erase(dir);
                    continue;
                }
                std::string path = dir->second;
                // Events about the directory itself carry no name and report the directory's own
                // path.
                if (e->len && e->name[0])
                    path += "/" + std::string(e->name);
                pending.insert(std::move(path));
            }
        }
        // Each restart pushes the report further out: with 300 ms and events read at 0 and 200 ms,
        // the report comes at about 500 ms.
        if (!pending.empty())
            quiet.start();
    }

    void report() {
        if (pending.empty())
            return;
        // The set hands over the paths sorted and without duplicates.
        std::vector<std::string> paths(pending.begin(), pending.end());
        pending.clear();
        changed(std::move(paths));
    }
};

DirectoryWatcher::DirectoryWatcher(Changed changed, std::chrono::milliseconds quiet) : m(std::make_unique<Impl>()) {
    m->changed = std::move(changed);
    m->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m->quiet.setSingleShot(true);
    m->quiet.setInterval(static_cast<int>(quiet.count()));
    QObject::connect(&m->quiet, &QTimer::timeout, [impl = m.get()] { impl->report(); });
    if (m->fd >= 0) {
        m->notifier = std::make_unique<QSocketNotifier>(m->fd, QSocketNotifier::Read);
        QObject::connect(m->notifier.get(), &QSocketNotifier::activated, [impl = m.get()] { impl->read_events(); });
    }
}

DirectoryWatcher::~DirectoryWatcher() {
    // The notifier goes first, so the descriptor is no longer polled once it is closed.
    m->notifier.reset();
    if (m->fd >= 0)
        ::close(m->fd);
}

bool DirectoryWatcher::watch(const std::vector<std::string>& dirs) {
    if (m->fd < 0)
        return false;
    // The snapshot is taken before the removals below; a path that is dropped there is not wanted,
    // so its stale entry here never causes a skip.
    std::unordered_map<std::string, int> wanted_by_path;
    for (const auto& [wd, path] : m->dirs)
        wanted_by_path.emplace(path, wd);
    std::set<std::string> wanted(dirs.begin(), dirs.end());
    // Drop watches no longer wanted, add the new ones.
    for (auto it = m->dirs.begin(); it != m->dirs.end();) {
        if (!wanted.contains(it->second)) {
            inotify_rm_watch(m->fd, it->first);
            it = m->dirs.erase(it);
        } else {
            ++it;
        }
    }
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    bool complete = true;
    for (const auto& dir : wanted) {
        if (wanted_by_path.contains(dir))
            continue;
        // IN_ONLYDIR makes a path that is not a directory fail here, and it is then skipped like
        // any other error.
        int wd = inotify_add_watch(m->fd, dir.c_str(), mask);
        if (wd < 0) {
            // A directory that went away meanwhile is no failure; the limit of watches is.
            if (errno == ENOSPC || errno == ENOMEM)
                complete = false;
            continue;
        }
        m->dirs[wd] = dir;
    }
    return complete;
}

void DirectoryWatcher::discard_pending() {
    // Reading first means that changes already queued in the kernel are dropped along with the
    // pending ones.
    m->read_events();
    m->pending.clear();
    m->quiet.stop();
}

size_t DirectoryWatcher::watched() const { return m->dirs.size(); }

} // namespace tk
