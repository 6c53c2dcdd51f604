#include "launch/launch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/resources.h"
#include "app/settings.h"
#include "base/text.h"
#include "repo/commit_ops.h"
#include "repo/demo.h"
#include "repo/worktree_ops.h"
#include "toolkit/ui/frame_harness.h"
#include "ui/view.h"

namespace gc {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> current_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return std::nullopt;
    return cwd;
}

fs::path start_path() {
    if (auto repo = env_text("GIT_CLIENT_REPO"))
        return *repo;
    return current_dir().value_or(".");
}

bool sample_requested() {
    auto sample = env_text("GIT_CLIENT_SAMPLE");
    return sample && !sample->empty() && *sample != "0";
}

std::unique_ptr<GitClientApp> with_view(std::unique_ptr<GitClientApp> app) {
    app->set_view(ui::make_view());
    return app;
}

} // namespace

std::unique_ptr<GitClientApp> build_app(std::optional<fs::path> given) {
    if (sample_requested() && !given)
        return with_view(std::make_unique<GitClientApp>(demo_snapshot(), std::nullopt));
    fs::path start = given ? *given : start_path();
    // A file given by a desktop's "Open with" opens the repository it is in.
    std::error_code ec;
    if (given && fs::is_regular_file(start, ec))
        start = fs::absolute(start, ec).parent_path();
    fs::path path = repository_root(start);
    if (auto loaded = load_snapshot(path))
        return with_view(std::make_unique<GitClientApp>(std::move(*loaded), path));
    auto app = GitClientApp::without_repository();
    if (auto cwd = current_dir())
        app->path_input.set_text(base::lossy_utf8(cwd->native()));
    if (auto problem = unreadable_repository(start))
        app->show_failure("no git repository at or above " + base::lossy_utf8(start.native()) + ": " + *problem);
    return with_view(std::move(app));
}

std::unique_ptr<GitClientApp> scene_app(bool narrow, const std::optional<std::string>& scene) {
    // Scenes show the demonstration repository unless a repository is named.
    if (!std::getenv("GIT_CLIENT_REPO"))
        setenv("GIT_CLIENT_SAMPLE", "1", 1);
    if (narrow)
        setenv("GIT_CLIENT_FLAP_OPEN", "1", 1);
    if (scene == "empty")
        return with_view(GitClientApp::without_repository());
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

base::Result<bool> launch_hook(const tk::LaunchArgs& args) {
    if (auto message = args.value("--stage-commit")) {
        fs::path path = start_path();
        if (auto staged = stage_all(path); !staged)
            return base::fail("could not stage changes: " + staged.error().message());
        auto id = create_commit(path, *message);
        if (!id)
            return base::fail("could not create commit: " + id.error().message());
        std::printf("git_client: committed %s to %s\n", id->c_str(), path.c_str());
        std::fflush(stdout);
        return true;
    }
    if (auto file = args.value("--shots-narrow")) {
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
    config.app_id = "so.kivo.git-client";
    config.value_options = {"--stage-commit", "--shots-narrow"};
    config.scenes = {"changes", "split", "history", "branches", "commit", "discard", "empty"};
    config.path_argument = "PATH";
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
    return config;
}

} // namespace gc
