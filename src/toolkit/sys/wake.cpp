#include "toolkit/sys/wake.h"

#include <mutex>

namespace tk {
namespace {

struct Hub {
    std::mutex mutex;
    std::function<void()> handler;
    uint64_t token = 0;
};

Hub& hub() {
    static Hub instance;
    return instance;
}

} // namespace

void wake_ui() {
    Hub& h = hub();
    // The handler runs under the lock, so the window cannot go away while a wake is being posted.
    std::lock_guard lock(h.mutex);
    if (h.handler)
        h.handler();
}

uint64_t set_wake_handler(std::function<void()> handler) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    h.handler = std::move(handler);
    return ++h.token;
}

void remove_wake_handler(uint64_t token) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    if (h.token == token)
        h.handler = nullptr;
}

} // namespace tk
