/*
 * Turns the command line into LaunchArgs and then takes one path, each ending the process with
 * std::exit: help or version text, a launch hook, a PNG shot, or a window on the event loop.
 * Parsing and help both read the same LaunchConfig, so every registered option is both accepted
 * and listed. run_or_exit sets Qt's environment before creating QApplication, because Qt reads it
 * then. The hook, the harness and the window all come after QApplication, since they need it.
 * Termination signals reach the window through a pipe that the event loop watches.
 */
#include "toolkit/ui/launcher.h"

#include <QApplication>
#include <QPalette>
#include <QSocketNotifier>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/sys/runtime.h"
#include "toolkit/ui/frame_harness.h"

namespace tk {

std::optional<std::string> LaunchArgs::value(std::string_view option) const {
    // The transparent comparator lets a string_view be looked up without building a string.
    auto it = values.find(option);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

bool LaunchArgs::flag(std::string_view name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

ThemeMode shot_theme(const LaunchArgs& args) { return args.theme.value_or(ThemeMode::Light); }

base::Result<LaunchArgs> parse_launch_args(const LaunchConfig& config, const std::vector<std::string>& args) {
    LaunchArgs out;
    auto is_value_option = [&](std::string_view name) {
        return std::find(config.value_options.begin(), config.value_options.end(), name) != config.value_options.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        // Only long options split at "=": "--theme=dark" becomes --theme with value dark, while
        // "-x=1" stays one argument.
        if (arg.starts_with("--")) {
            if (size_t eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Parsing goes on after help or version, so a later bad argument still fails first.
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        if (arg == "--version") {
            out.version = true;
            continue;
        }
        // A flag written with "=value" is not taken as a flag and, unless it is also a value
        // option, ends as an unknown option. A repeated flag is recorded once.
        if (!inline_value &&
            std::find(config.flag_options.begin(), config.flag_options.end(), arg) != config.flag_options.end()) {
            if (!out.flag(arg))
                out.flags.push_back(arg);
            continue;
        }
        bool takes_value = arg == "--scene" || arg == "--shot" || arg == "--theme" || is_value_option(arg);
        // The first bare argument becomes the path when the application takes one. A second one,
        // or any bare argument when none is taken, is an unexpected argument.
        if (!takes_value && !arg.starts_with("-") && !config.path_argument.empty() && !out.path) {
            out.path = arg;
            continue;
        }
        if (!takes_value)
            return base::fail(base::ErrorCode::InvalidArgument,
                              arg.starts_with("-") ? "unknown option " + arg : "unexpected argument " + arg);
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is the value even when it starts with "-", so "--shot --help"
            // writes the shot to a file named --help.
            value = args[++i];
        } else {
            return base::fail(base::ErrorCode::InvalidArgument, "option " + arg + " needs a value");
        }
        if (arg == "--scene") {
            if (std::find(config.scenes.begin(), config.scenes.end(), value) == config.scenes.end())
                return base::fail(base::ErrorCode::InvalidArgument, "unknown scene " + value);
            out.scene = value;
        } else if (arg == "--shot") {
            out.shot = value;
        } else if (arg == "--theme") {
            ThemeMode mode;
            if (!parse_theme_mode(value, mode))
                return base::fail(base::ErrorCode::InvalidArgument, "--theme takes light or dark, not " + value);
            out.theme = mode;
        } else {
            // A repeated value option keeps its last value.
            out.values[arg] = value;
        }
    }
    return out;
}

std::string launch_help(const LaunchConfig& config, std::string_view program) {
    // With path_argument "PATH" and program "viewer" the first line reads "Usage: viewer [options]
    // [PATH]".
    std::string text = "Usage: " + std::string(program) + " [options]" +
                       (config.path_argument.empty() ? "" : " [" + config.path_argument + "]") + "\n\nOptions:\n";
    for (const auto& option : config.value_options)
        text += "  " + option + " VALUE\n";
    for (const auto& option : config.flag_options)
        text += "  " + option + "\n";
    text += "  --scene NAME       open a screenshot scene\n"
            "  --shot PATH        render the scene at 1280x800 into a PNG file and exit\n"
            "  --theme light|dark choose the colour theme (default: the desktop's)\n"
            "  --help             show this help\n"
            "  --version          show the version\n";
    text += config.help_extra;
    if (!config.scenes.empty()) {
        text += "\nScenes:";
        for (const auto& scene : config.scenes)
            text += " " + scene;
        text += "\n";
    }
    return text;
}

namespace {

bool display_available() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(var); v && *v)
            return true;
    return false;
}

// Qt wants a private runtime folder and complains on standard error when there is none; give it the one it
// would choose, so that the program's standard error carries only its own messages.
void ensure_runtime_dir() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("runtime-" + std::to_string(::getuid()));
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    struct stat st;
    // lstat does not follow links, so a symlink, a non-folder or a folder owned by another user is
    // left alone and the variable stays unset. Only a folder of this user's own is narrowed to
    // 0700 and exported.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return;
    ::chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// SIGTERM, SIGINT and SIGHUP close the window as the user would, so that the application stops what it
// runs and the automation socket is removed. The handler only writes to a pipe that the event loop reads.
int g_signal_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    char byte = 1;
    // write may be called from a signal handler. Because the pipe is non-blocking, a full pipe
    // drops the byte instead of blocking, and the bytes already waiting still wake the loop.
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
}

std::unique_ptr<QSocketNotifier> close_on_termination_signals(Window& window) {
    // If the pipe cannot be made, no handler is installed and the signals keep their default
    // action.
    if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    struct sigaction action{};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupts instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&window] {
        char buffer[16];
        // Drains every pending byte so that several signals in a row close the window through one
        // wake-up.
        while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        window.widget().close();
    });
    return notifier;
}

ThemeMode desktop_theme() {
    // A GTK_THEME such as "Name:dark" decides alone. Otherwise a window colour with a lightness
    // below 128 out of 255 counts as dark.
    if (const char* gtk = std::getenv("GTK_THEME"); gtk && std::string_view(gtk).find("dark") != std::string_view::npos)
        return ThemeMode::Dark;
    QColor window = QApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? ThemeMode::Dark : ThemeMode::Light;
}

} // namespace

void run_or_exit(LaunchConfig config, int argc, char** argv) {
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "app";
    // Skips argv[0]; with argc of 0 the range is empty.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    auto parsed = parse_launch_args(config, args);
    if (!parsed) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), parsed.error().message().c_str());
        // Status 2 marks a usage error; hook and shot failures below end with 1.
        std::exit(2);
    }
    LaunchArgs launch = std::move(*parsed);
    if (launch.help) {
        std::fputs(launch_help(config, program).c_str(), stdout);
        std::exit(0);
    }
    if (launch.version) {
        std::printf("%s %s\n", config.app_id.c_str(), config.version.c_str());
        std::exit(0);
    }

    // Work without a window (options, shots) renders offscreen; so does a machine without a display.
    bool windowless = launch.shot || !launch.values.empty() || !launch.flags.empty();
    if (!std::getenv("QT_QPA_PLATFORM") && (windowless || !display_available()))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("QT_FONT_DPI"))
        setenv("QT_FONT_DPI", "96", 1);
    ensure_runtime_dir();
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    int qt_argc = 1;
    // Qt sees only the program name, so it never parses or removes the application's options.
    char* qt_argv[] = {argv[0], nullptr};
    QApplication qt(qt_argc, qt_argv);
    runtime::mark_ui_thread();

    if (config.launch_hook) {
        // Runs once QApplication exists, so it may use Qt, but before any document is opened or
        // window made.
        auto handled = config.launch_hook(launch);
        if (!handled) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), handled.error().chain().c_str());
            std::exit(1);
        }
        if (*handled)
            std::exit(0);
    }

    if (launch.shot) {
        // A shot builds from build_scene and uses the harness's in-memory document, so it never
        // reads or writes the application's document file.
        FrameHarness harness(config.build_scene(launch), 1280, 800, shot_theme(launch));
        auto written = harness.render_png(*launch.shot);
        if (!written) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), written.error().chain().c_str());
            std::exit(1);
        }
        std::exit(0);
    }

    // The window keeps a reference to this document. Neither is destroyed, since the function ends
    // in std::exit.
    Document document = config.open_document ? config.open_document(config.app_id)
                                             : Document::open(Document::default_path(config.app_id));
    std::unique_ptr<Application> app = launch.scene ? config.build_scene(launch) : config.build_app(launch);
    Window window(std::move(app), document, Theme::for_mode(launch.theme.value_or(desktop_theme())));
    WindowSize size = config.window_size ? config.window_size() : WindowSize{};
    if (config.after_create)
        config.after_create(window);
    // The notifier must stay alive while the loop runs, because its handler refers to window.
    auto signals = close_on_termination_signals(window);
    window.show_restored(size, config.minimum_size);
    // The socket opens after the window is shown, by when Qt has looked for an accessibility bus: a
    // script that waits for the socket finds the window, and a screen reader it starts then is met
    // through one path (Qt otherwise may find a new bus twice and keep neither connection working).
    if (config.automation)
        if (auto started = window.start_automation(config.app_id); !started)
            std::fprintf(stderr, "%s: automation endpoint unavailable: %s\n", program.c_str(),
                         started.error().chain().c_str());
    int status = qt.exec();
    // The process ends here without unwinding; the socket must not outlive it.
    window.stop_automation();
    std::exit(status);
}

} // namespace tk
