#pragma once

// Snapshot loads on a thread of their own, so that the window keeps answering and painting the snapshot
// it has. One load runs at a time; a request made while one runs supersedes it (the running load finishes,
// its result is dropped, and the newest request runs next). The UI thread takes finished loads between
// frames; the loader owns nothing of the application.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "repo/load_tuning.h"
#include "repo/snapshot.h"

namespace gc {

class SnapshotLoader {
public:
    SnapshotLoader();
    ~SnapshotLoader();
    SnapshotLoader(const SnapshotLoader&) = delete;
    SnapshotLoader& operator=(const SnapshotLoader&) = delete;

    // Asks for a load of `path`; the window is woken when it is done.
    // A load of `path` whose history window holds `history_window` commits.
    void request(std::filesystem::path path, size_t history_window = k_history_window);

    struct Finished {
        std::filesystem::path path;
        LoadResult loaded; // the reason when no snapshot could be read
    };
    // The newest finished load that no later request has superseded, once.
    std::optional<Finished> take();
    // A load is requested or running.
    bool busy() const;

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::filesystem::path> m_request;
    size_t m_history_window = k_history_window;
    uint64_t m_requested = 0; // generation of the newest request
    bool m_running = false;
    bool m_stop = false;
    std::optional<Finished> m_finished;
    std::thread m_thread;
};

} // namespace gc
