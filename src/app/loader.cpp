/*
 * Runs snapshot loads on one named background thread so the caller never waits on a load. request
 * stores the newest path and raises a generation counter. run waits for a request, takes it under
 * the mutex, loads with the lock released, and keeps the result only if no newer request came
 * meanwhile. take hands that result to the UI thread once, and the destructor sets the stop flag
 * and joins the thread.
 */
#include "app/loader.h"

#include <pthread.h>

#include "repo/load_tuning.h"
#include "toolkit/sys/wake.h"

namespace gc {

SnapshotLoader::SnapshotLoader() {
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "git-loader");
        run();
    });
}

SnapshotLoader::~SnapshotLoader() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SnapshotLoader::request(std::filesystem::path path, size_t history_window) {
    {
        std::lock_guard lock(m_mutex);
        m_request = std::move(path);
        m_history_window = history_window;
        ++m_requested;
        // A result already waiting belongs to an older request, so it is dropped here rather than
        // shown after this one is asked for.
        m_finished.reset();
    }
    m_wake.notify_all();
}

std::optional<SnapshotLoader::Finished> SnapshotLoader::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_finished, std::nullopt);
}

bool SnapshotLoader::busy() const {
    std::lock_guard lock(m_mutex);
    return m_request.has_value() || m_running;
}

void SnapshotLoader::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Stop is checked before the request, so a pending request is abandoned at shutdown.
        m_wake.wait(lock, [&] { return m_stop || m_request; });
        if (m_stop)
            return;
        std::filesystem::path path = std::move(*m_request);
        m_request.reset();
        size_t history_window = m_history_window;
        // Remembered so the check after the load can tell whether a request came during it: a load
        // taken as generation 3 is discarded if request has since raised the counter to 4.
        uint64_t generation = m_requested;
        m_running = true;
        lock.unlock();

        LoadTuning tuning;
        tuning.watch_dirs = true;
        tuning.history_window = history_window;
        // The load turns whatever fails in it into its own failure.
        LoadResult loaded = load_snapshot(path, tuning);

        lock.lock();
        m_running = false;
        if (generation == m_requested && !m_stop) {
            m_finished = Finished{std::move(path), std::move(loaded)};
            // The lock is released around the wake, so the woken UI thread can call take without
            // waiting on the loader.
            lock.unlock();
            tk::wake_ui();
            lock.lock();
        }
    }
}

} // namespace gc
