#pragma once

// Waking the UI thread from other threads: a worker that has news for the window (a finished load, a
// progress step) asks for a frame; an idle window otherwise draws nothing.

#include <cstdint>
#include <functional>

namespace tk {

// Asks the window for a frame soon. Callable from any thread; does nothing when no window listens.
void wake_ui();

// The window installs how a wake reaches it; the returned token removes exactly that handler again.
uint64_t set_wake_handler(std::function<void()> handler);
void remove_wake_handler(uint64_t token);

} // namespace tk
