#pragma once

// The message catalog: the only localised texts of the program.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gc {

inline constexpr const char* k_remote_running = "git-remote-running";
inline constexpr const char* k_remote_busy = "git-remote-busy";
inline constexpr const char* k_remote_worker_stopped = "git-remote-worker-stopped";

std::vector<std::pair<std::string, std::string>> catalogs();
// Installs the catalog with "en-US" as the default locale.
base::Result<void> install_catalog();

} // namespace gc
