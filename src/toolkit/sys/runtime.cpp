/*
 * Records one thread as the UI thread and refuses blocking work there; until a thread is marked,
 * no thread counts as the UI thread.
 */
#include "toolkit/sys/runtime.h"

#include <atomic>
#include <thread>

namespace tk::runtime {
namespace {
// A default thread id names no thread, so it matches no caller until mark_ui_thread runs.
std::atomic<std::thread::id> ui_thread{};
}

void mark_ui_thread() { ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() { return ui_thread.load() == std::this_thread::get_id(); }

base::Result<void> check_may_block() {
    if (on_ui_thread())
        return base::fail("blocking operation refused on the UI thread");
    return {};
}

} // namespace tk::runtime
