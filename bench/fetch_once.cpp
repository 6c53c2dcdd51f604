// One fetch in a process of its own, for whole-process comparisons with `git fetch`. It runs the function
// the app's Fetch runs on its worker, `gc::fetch`, which sets libgit2 up with the app's options and
// registers our HTTP and SSH transports on first use, with an observer that costs what the app's does.
// Usage: fetch_once REPO [REMOTE]   (exit status 1 when the fetch fails, with the reason on stderr)

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "repo/ops/remote_ops.h"

namespace {

// Keeps the latest progress under a lock and is never cancelled, like the app's channel without a window
// to wake.
class Observer : public gc::RemoteObserver {
public:
    void progress(const gc::RemoteProgress& progress) override {
        std::lock_guard lock(m_mutex);
        m_progress = progress;
    }
    bool cancelled() const override { return m_cancel.load(); }

private:
    std::mutex m_mutex;
    gc::RemoteProgress m_progress;
    std::atomic<bool> m_cancel{false};
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fetch_once REPO [REMOTE]\n");
        return 2;
    }
    // As in the app: a peer that goes away mid-write is an error to report, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    std::optional<std::string> remote;
    if (argc == 3)
        remote = argv[2];
    Observer observer;
    auto fetched = gc::fetch(argv[1], remote, &observer);
    if (!fetched) {
        std::fprintf(stderr, "fetch failed: %s\n", fetched.error().chain().c_str());
        return 1;
    }
    std::printf("%s %s %zu\n", fetched->remote.c_str(), fetched->branch.c_str(), fetched->new_commits);
    return 0;
}
