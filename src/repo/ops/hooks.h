#pragma once

// Running the repository's hooks as git runs them (githooks(5)). A hook is the executable file of that name
// in the folder core.hooksPath names (a relative one taken from the work tree's root, or from the git folder
// of a bare repository) or else in the common git folder's hooks/; one that is missing or not executable is
// skipped. It runs in the work tree's root (the git folder when bare) with git's environment for it, its
// arguments and standard input, under a time limit and a cancel flag. The environment is this process's
// without what would point the hook at another repository (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...),
// with GIT_PREFIX empty and GIT_DIR set where git sets it (a linked work tree's git folder, "." when bare),
// plus the call's own variables. Its standard output and error are kept together, as written, in a
// readable form.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gc {

using base::Error;
using base::Result;

// Hooks have no time limit under git; ours stop one that hangs, after a limit generous for a test suite.
inline constexpr std::chrono::milliseconds k_default_hook_timeout = std::chrono::minutes(10);
// What is kept of a hook's output: its end, where the reason for a failure usually stands.
inline constexpr size_t k_hook_output_limit = 64 * 1024;

// How long a hook (or a signing program) may run and how to stop it. `cancel` may be set from any thread;
// the process group of a hook that is cancelled or runs out of time is killed.
struct HookControl {
    std::chrono::milliseconds timeout = k_default_hook_timeout;
    const std::atomic<bool>* cancel = nullptr;
};

// One hook to run: its name ("pre-commit"), arguments, standard input and extra environment.
struct HookCall {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> environment;
};

// What a hook did.
struct HookRun {
    std::string name;
    bool ran = false;     // false: there is no executable hook of that name
    int exit_status = 0;  // the exit code, or 128 + the signal that ended it
    std::string output;   // stdout and stderr interleaved, as UTF-8 (lossy), other controls than \n and \t as ^X
    bool truncated = false; // only the last k_hook_output_limit bytes were kept
};

// The hook's file when the repository has an executable hook `name`; nothing otherwise.
Result<std::optional<std::filesystem::path>> find_hook(const std::filesystem::path& repo, std::string_view name);

// Runs hook `call.name` if there is one. A hook that exits non-zero fails with FailedPrecondition and the
// message "NAME hook failed (exit N)"; one that outlives the time limit with DeadlineExceeded ("NAME hook
// timed out"), one cancelled with Cancelled ("NAME hook cancelled"). A failure's last message (its
// messages().back(), also the end of its chain()) is the hook's output when it wrote any.
Result<HookRun> run_hook(const std::filesystem::path& repo, const HookCall& call, const HookControl& control = {});

// Makes program output readable: invalid UTF-8 replaced, control characters other than \n and \t shown as
// ^X (DEL as ^?), a first character cut by a kept end dropped.
std::string readable_output(std::string_view bytes, bool cut_at_start);

} // namespace gc
