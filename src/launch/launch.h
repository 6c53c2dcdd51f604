#pragma once

// Building the application for a window, for a screenshot scene, and the options handled before any
// window opens.

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "toolkit/ui/launcher.h"

namespace gc {

// The application for a normal window: the demonstration repository when GIT_CLIENT_SAMPLE asks for it and
// no `start` is given, else the repository at or above `start` (a folder, or a file inside one), else at or
// above GIT_CLIENT_REPO or the current directory, else the empty state.
std::unique_ptr<GitClientApp> build_app(std::optional<std::filesystem::path> start = std::nullopt);
// The application on a newly built demonstration repository, which it holds (`keep_alive`) so that the
// folder goes when the application does; the empty state with the failure when it cannot be built.
std::unique_ptr<GitClientApp> build_demo_app();
// The application of a screenshot scene (or of no scene: the changes screen).
std::unique_ptr<GitClientApp> scene_app(bool narrow, const std::optional<std::string>& scene);
// --resources [PATH]: prints the resource tree of the repository as JSON; answers the exit status.
int print_resources(const tk::LaunchArgs& args);
// --invoke OPERATION [PATH]: runs the operation (JSON) through the tracked dispatch, waiting for a remote
// one to finish, and prints its outcome as JSON; answers 0, 1 for a failed operation, 2 for one that does
// not decode.
int invoke_operation(const tk::LaunchArgs& args, const std::string& text);
// --stage-commit, --shots-narrow, --resources and --invoke; handled means no window opens.
base::Result<bool> launch_hook(const tk::LaunchArgs& args);

tk::LaunchConfig launch_config();

} // namespace gc
