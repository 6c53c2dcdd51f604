#pragma once

#include "base/error.h"

namespace tk::runtime {

// Marks the calling thread as the UI thread, where blocking calls are refused.
void mark_ui_thread();
bool on_ui_thread();

// Fails on the UI thread: blocking work (network, child processes) belongs on a worker.
base::Result<void> check_may_block();

} // namespace tk::runtime
