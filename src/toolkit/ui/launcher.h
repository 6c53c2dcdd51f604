#pragma once

// Starting an application: command-line options, screenshot scenes, the window and its document.
//
// Options: the application's own value options and flags, --scene NAME (one of the registered scenes),
// --shot PATH (render the scene at 1280x800 into a PNG and exit), --theme light|dark, --help, --version.
// An unknown option, a missing value or an unknown scene is an error on standard error with exit status 2.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/document.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/window.h"

namespace tk {

struct LaunchArgs {
    std::map<std::string, std::string, std::less<>> values; // the application's value options
    std::vector<std::string> flags;                         // the application's flags that were given
    std::optional<std::string> scene;
    std::optional<std::string> shot;
    std::optional<ThemeMode> theme;
    bool help = false;
    bool version = false;
    // The one argument that is no option (a file or folder to open), when the application takes one.
    std::optional<std::string> path;

    // The text after a registered option, or nothing.
    std::optional<std::string> value(std::string_view option) const;
    bool flag(std::string_view name) const;
};

// The theme screenshots use: the one asked for, else light.
ThemeMode shot_theme(const LaunchArgs& args);

struct LaunchConfig {
    std::string app_id;
    std::string version = "0.1.0";
    std::vector<std::string> value_options;
    // The application's own options without a value.
    std::vector<std::string> flag_options;
    // Further lines for the help, after the options.
    std::string help_extra;
    std::vector<std::string> scenes;
    // Names the one argument that is no option in the help ("PATH"); empty when there is none.
    std::string path_argument;
    std::function<std::unique_ptr<Application>(const LaunchArgs&)> build_app;
    std::function<std::unique_ptr<Application>(const LaunchArgs&)> build_scene;
    std::function<void(Host&)> after_create;
    // Runs before any window: handled (true) ends the program, an error ends it with its text.
    std::function<base::Result<bool>(const LaunchArgs&)> launch_hook;
    std::function<WindowSize()> window_size;
    // The smallest the window may be made; zero for no limit.
    WindowSize minimum_size{0, 0};
    // Opens the application's document; by default the file of Document::default_path.
    std::function<Document(std::string_view app_id)> open_document;
    // Whether the window opens its automation endpoint (a socket per window, see toolkit/ui/automation.h).
    bool automation = true;
};

// Parses the arguments after the program name; an error (InvalidArgument) is the text to print.
base::Result<LaunchArgs> parse_launch_args(const LaunchConfig& config, const std::vector<std::string>& args);
std::string launch_help(const LaunchConfig& config, std::string_view program);

// Runs the application and ends the process with its exit status.
[[noreturn]] void run_or_exit(LaunchConfig config, int argc, char** argv);

} // namespace tk
