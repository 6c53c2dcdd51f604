#pragma once

// The hook runner on an open repository, for the operations that run hooks in the middle of their work.

#include <functional>

#include "git/git_util.h"
#include "repo/ops/hooks.h"

namespace gc::detail {

Result<std::optional<std::filesystem::path>> find_hook(git_repository* repo, std::string_view name);
// Runs the hook and reports how it exited, whatever the exit status; fails only when it cannot run, runs
// out of time or is cancelled (as gc::run_hook). For the hooks whose failure git ignores.
Result<HookRun> run_hook_unchecked(git_repository* repo, const HookCall& call, const HookControl& control,
                                   const std::function<bool()>& stop = {});
// As gc::run_hook; `stop` is asked besides the control's cancel flag (a remote operation's observer).
Result<HookRun> run_hook(git_repository* repo, const HookCall& call, const HookControl& control,
                         const std::function<bool()>& stop = {});
// The folder hooks run in: the work tree's root, or the git folder of a bare repository.
std::filesystem::path hook_folder(git_repository* repo);

} // namespace gc::detail
