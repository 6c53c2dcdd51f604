/*
 * Builds the application for a window, for a screenshot scene and for the headless options, and
 * handles those options before any window opens. `launch_config` hands the toolkit launcher
 * `build_app`, `scene_app` and `launch_hook`; the hook runs first, and a true answer means no
 * window opens. `build_app` picks the repository in a fixed order and falls back to an application
 * without one that shows why. `scene_app` sets environment variables that `build_app` then reads,
 * so it must set them before building. The headless options print JSON lines to standard output
 * and end the process with a nonzero status on failure.
 */
#include "launch/launch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/json_reader.h"
#include "app/resources.h"
#include "app/settings.h"
#include "base/text.h"
#include "repo/ops/commit_ops.h"
#include "repo/demo.h"
#include "repo/ops/worktree_ops.h"
#include "toolkit/ui/automation.h"
#include "toolkit/ui/frame_harness.h"
#include "ui/view.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

// The error-code form of `current_path` never throws: a working directory that cannot be read
// gives nothing.
std::optional<fs::path> current_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

// GIT_CLIENT_REPO's text when `env_text` gives one, else the current directory, else ".".
fs::path start_path() {
    if (auto repo = env_text("GIT_CLIENT_REPO"))
        return *repo;
    return current_dir().value_or(".");
}

// GIT_CLIENT_REPO set to bytes that are not text: a path the user meant, which must not silently become
// the current directory.
bool repo_variable_unreadable() {
    // True only when the variable is set but `env_text` gives nothing; an unset variable gives
    // false.
    return std::getenv("GIT_CLIENT_REPO") && !env_text("GIT_CLIENT_REPO");
}

bool sample_requested() {
    // Any non-empty value other than "0" asks for the sample: "1" or "yes" do, while "" and "0" do
    // not.
    auto sample = env_text("GIT_CLIENT_SAMPLE");
    return sample && !sample->empty() && *sample != "0";
}

// Every application built in this file gets its view here before it is returned.
std::unique_ptr<GitClientApp> with_view(std::unique_ptr<GitClientApp> app) {
    app->set_view(ui::make_view());
    return app;
}

// Also names the document that `print_resources` opens through `default_path`.
constexpr const char* k_app_id = "so.kivo.git-client";

// Exit statuses of the headless options.
constexpr int k_exit_failed = 1;
// For an operation that does not decode and for --resources given together with --invoke.
constexpr int k_exit_usage = 2;

std::optional<fs::path> given_path(const tk::LaunchArgs& args) {
    return args.path ? std::optional<fs::path>(*args.path) : std::nullopt;
}

// The file the demonstration shows first.
constexpr std::string_view k_demo_file = "src/render/scene.cpp";

// A remote operation reports back through its channel; this is how often the headless run looks.
constexpr std::chrono::milliseconds k_poll_interval{20};

} // namespace

// The application is built even when no repository is found. Its resources are printed with an
// indent of 2, and the status is always 0.
int print_resources(const tk::LaunchArgs& args) {
    auto app = build_app(given_path(args));
    tk::Document document = tk::Document::open(tk::Document::default_path(k_app_id));
    std::printf("%s\n", tk::automation::resources_json(app->resources(document), 2).c_str());
    std::fflush(stdout);
    return 0;
}

int invoke_operation(const tk::LaunchArgs& args, const std::string& text) {
    // Decoding comes first, so malformed JSON exits with status 2 before any repository is opened.
    auto decoded = decode_operation(text);
    if (!decoded) {
        std::fprintf(stderr, "git-client: --invoke: %s\n", decoded.error().message().c_str());
        return k_exit_usage;
    }
    // Prints one object per line, e.g. {"status":"failed","message":"..."}; when `message` is
    // empty the key is left out.
    auto print = [](const char* status, const std::optional<std::string>& message, const char* key) {
        std::string line = std::string("{\"status\":") + json::quote(status);
        if (message)
            line += std::string(",") + json::quote(key) + ":" + json::quote(*message);
        std::printf("%s}\n", line.c_str());
        std::fflush(stdout);
    };
    auto app = build_app(given_path(args));
    // The message names the path as given or as `start_path` finds it, not the folder of a given
    // file.
    if (app->no_repository) {
        fs::path start = args.path ? fs::path(*args.path) : start_path();
        print("failed", "no git repository at or above " + base::lossy_utf8(start.native()), "message");
        return k_exit_failed;
    }
    int kind = is_navigation(*decoded) ? 2 : 1;
    tk::actions::OperationId id = tk::automation::new_operation_id();
    auto outcome = app->dispatch_operation_tracked(id, kind, "git_client.operation", text);
    using Kind = tk::actions::TrackedOutcome::Kind;
    // An accepted operation is polled every 20 ms until it completes or fails. Any outcome kind
    // other than the three tested falls through and is reported as completed.
    if (outcome.kind == Kind::Accepted) {
        // Without a window nothing else needs the thread: wait for the worker's one answer.
        for (;;) {
            auto polled = app->poll_operation(id);
            if (polled.kind == tk::actions::PollOutcome::Kind::Completed)
                break;
            if (polled.kind == tk::actions::PollOutcome::Kind::Failed) {
                print("failed", polled.message, "message");
                return k_exit_failed;
            }
            std::this_thread::sleep_for(k_poll_interval);
        }
    } else if (outcome.kind == Kind::Failure) {
        print("failed", outcome.text, "message");
        return k_exit_failed;
    } else if (outcome.kind == Kind::NotHandled) {
        print("failed", std::string("the operation was not handled"), "message");
        return k_exit_failed;
    }
    // What the operation did, as the status line would show it.
    print("completed", app->status_message, "status_message");
    return 0;
}

// The demonstration repository moves into a shared pointer that the application keeps, so its
// folder lives exactly as long as the application.
std::unique_ptr<GitClientApp> build_demo_app() {
    auto demo = make_demo_repository();
    if (!demo) {
        auto app = GitClientApp::without_repository();
        app->show_failure(demo.error().chain());
        return with_view(std::move(app));
    }
    auto held = std::make_shared<DemoRepository>(std::move(*demo));
    // The root is found from the demo's work tree, as for any other path.
    fs::path path = repository_root(held->workdir());
    auto loaded = load_snapshot(path);
    if (!loaded) {
        auto app = GitClientApp::without_repository();
        app->show_failure(loaded.error().chain());
        return with_view(std::move(app));
    }
    auto app = std::make_unique<GitClientApp>(std::move(*loaded), path);
    app->keep_alive = std::move(held);
    // The demonstration opens on the staged scene.cpp, which git lists last of the three.
    const auto& staged = app->snapshot.staged;
    // The loop selects each match in turn, so if a path were listed twice the last match would
    // stay selected.
    for (size_t i = 0; i < staged.size(); ++i)
        if (staged[i].path == k_demo_file)
            app->select_change(ChangeArea::Staged, i);
    return with_view(std::move(app));
}

// Checked in order: the sample (only without a given path), then an unreadable GIT_CLIENT_REPO,
// then the repository at or above the start.
std::unique_ptr<GitClientApp> build_app(std::optional<fs::path> given) {
    if (sample_requested() && !given)
        return build_demo_app();
    // A given path takes precedence, so a bad variable matters only when nothing is given.
    if (!given && repo_variable_unreadable()) {
        auto app = GitClientApp::without_repository();
        app->show_failure("GIT_CLIENT_REPO is not valid UTF-8; no repository was opened");
        return with_view(std::move(app));
    }
    fs::path start = given ? *given : start_path();
    // A file given by a desktop's "Open with" opens the repository it is in.
    std::error_code ec;
    // Only a given regular file is swapped for its absolute parent folder. A missing path is not a
    // regular file and is passed on as given; the error code stops the checks from throwing.
    if (given && fs::is_regular_file(start, ec))
        start = fs::absolute(start, ec).parent_path();
    fs::path path = repository_root(start);
    auto loaded = load_snapshot(path);
    if (loaded)
        return with_view(std::make_unique<GitClientApp>(std::move(*loaded), path));
    auto app = GitClientApp::without_repository();
    // The path input starts with the current directory, so the user can edit it from there.
    if (auto cwd = current_dir())
        app->path_input.set_text(base::lossy_utf8(cwd->native()));
    // A failure is shown only for an unreadable repository or an internal error. Any other load
    // error leaves just the empty state.
    if (auto problem = unreadable_repository(start))
        app->show_failure("no git repository at or above " + base::lossy_utf8(start.native()) + ": " + *problem);
    else if (loaded.error().code() == base::ErrorCode::Internal)
        app->show_failure(loaded.error().message());
    return with_view(std::move(app));
}

// `setenv` changes this process's environment, which `build_app` reads afterwards. Without
// GIT_CLIENT_REPO the sample flag makes the scene use the demonstration repository.
std::unique_ptr<GitClientApp> scene_app(bool narrow, const std::optional<std::string>& scene) {
    // Scenes show the demonstration repository unless a repository is named.
    if (!std::getenv("GIT_CLIENT_REPO"))
        setenv("GIT_CLIENT_SAMPLE", "1", 1);
    if (narrow)
        setenv("GIT_CLIENT_FLAP_OPEN", "1", 1);
    // "empty" returns before any repository is built.
    if (scene == "empty")
        return with_view(GitClientApp::without_repository());
    // Built without a path, so the sample flag set above takes effect. An unknown scene, or none,
    // leaves the changes screen.
    auto app = build_app();
    if (scene == "split") {
        app->view_settings.split = true;
        app->settings_from_env = true;
    } else if (scene == "history") {
        app->switch_screen(Screen::History);
    } else if (scene == "branches") {
        app->switch_screen(Screen::Branches);
    } else if (scene == "commit") {
        app->commit_input.set_text("Flush the blur pass before presenting");
    } else if (scene == "discard") {
        app->discard_confirm = DiscardConfirm::file();
    }
    return app;
}

// True means the option was handled and no window opens; an error from `base::fail` or `TRY` is
// returned to the launcher.
base::Result<bool> launch_hook(const tk::LaunchArgs& args) {
    auto invoke = args.value("--invoke");
    if (args.flag("--resources") || invoke) {
        int status = k_exit_usage;
        // Together the two options keep status 2 and end the process below.
        if (args.flag("--resources") && invoke)
            std::fprintf(stderr, "git-client: --resources and --invoke do not go together\n");
        else
            status = invoke ? invoke_operation(args, *invoke) : print_resources(args);
        // A nonzero status ends the process here; zero returns true, so no window opens.
        if (status != 0)
            std::exit(status);
        return true;
    }
    if (auto message = args.value("--stage-commit")) {
        // Stages and commits at GIT_CLIENT_REPO or the current directory; a path argument is not
        // used here.
        fs::path path = start_path();
        if (auto staged = stage_all(path); !staged)
            return base::fail("could not stage changes: " + staged.error().message());
        // As `git commit -m`: hooks, cleanup, signing and nothing staged refused; a hook's output is shown.
        auto made = commit_staged(path, CommitRequest{.message = *message});
        if (!made)
            return base::fail("could not create commit: " + made.error().chain());
        for (const auto& hook : made->hooks)
            std::fputs(hook.output.c_str(), stderr);
        std::printf("git_client: committed %s to %s\n", made->short_id.c_str(), path.c_str());
        std::fflush(stdout);
        return true;
    }
    if (auto file = args.value("--shots-narrow")) {
        // Renders the narrow scene at 680 by 860, which sets the flap variable before building.
        tk::FrameHarness harness(scene_app(true, args.scene), 680, 860, tk::shot_theme(args));
        TRY(harness.render_png(*file));
        std::printf("git_client: wrote shot to %s\n", file->c_str());
        std::fflush(stdout);
        // With the launcher's own --shot still to do, launching goes on.
        return !args.shot.has_value();
    }
    return false;
}

tk::LaunchConfig launch_config() {
    tk::LaunchConfig config;
    config.app_id = k_app_id;
    config.value_options = {"--stage-commit", "--shots-narrow", "--invoke"};
    config.flag_options = {"--resources"};
    config.help_extra = "\nAutomation:\n"
                        "  --resources [PATH]            print the repository's resource tree as JSON\n"
                        "  --invoke OPERATION [PATH]     run one operation (JSON) and print its outcome\n"
                        "  --automation-socket SOCKET METHOD [PARAMS]\n"
                        "                                call a running window's automation endpoint\n";
    config.scenes = {"changes", "split", "history", "branches", "commit", "discard", "empty"};
    config.path_argument = "PATH";
    // Only the window's application follows changes on disk; screenshot scenes are built without
    // live updates.
    config.build_app = [](const tk::LaunchArgs& args) {
        // A real window loads in the background and follows the repository as it changes on disk.
        auto app = build_app(args.path ? std::optional<fs::path>(*args.path) : std::nullopt);
        app->enable_live_updates();
        return app;
    };
    config.build_scene = [](const tk::LaunchArgs& args) { return scene_app(false, args.scene); };
    config.after_create = [](tk::Host& host) {
        host.set_window_title("Git Client");
        register_action_surface(host.action_registry());
    };
    config.launch_hook = launch_hook;
    config.window_size = [] { return tk::WindowSize{1280, 800}; };
    // Below this the toolbar's rows, the Branches header (with its new-branch input) and the cards overlap.
    config.minimum_size = {640, 480};
    return config;
}

} // namespace gc
