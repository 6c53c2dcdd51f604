#pragma once

// Watching directories for changes to their entries (created, removed, renamed, written, attributes), on
// Linux's inotify. A burst of changes is reported once, on the UI thread, a quiet interval after its last
// change, with the paths that changed. Directories are watched one by one, not with their subdirectories.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tk {

class DirectoryWatcher {
public:
    using Changed = std::function<void(std::vector<std::string> paths)>;

    explicit DirectoryWatcher(Changed changed, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Watches exactly `dirs` from now on (earlier watches end). False when the system's limit of watches
    // was reached or inotify is unavailable: some directories then go unwatched.
    bool watch(const std::vector<std::string>& dirs);
    // Forgets every change already seen but not yet reported (they are known to be covered).
    void discard_pending();
    size_t watched() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace tk
