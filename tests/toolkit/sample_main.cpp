// The sample application as a program: a real window, or --shot for the same frame offscreen.

#include "sample_app.h"
#include "toolkit/ui/launcher.h"

int main(int argc, char** argv) {
    tk::LaunchConfig config;
    config.app_id = "org.example.tk-sample";
    // --greeting is declared as an option that takes a value, which the launch hook below reads.
    config.value_options = {"--greeting"};
    config.scenes = {"plain"};
    // The window app and the offscreen scene are built the same way, so --shot renders the same
    // frame the window shows.
    config.build_app = [](const tk::LaunchArgs&) { return std::make_unique<sample::SampleApp>(); };
    config.build_scene = [](const tk::LaunchArgs&) { return std::make_unique<sample::SampleApp>(); };
    config.after_create = [](tk::Host& host) { host.set_window_title("Toolkit Sample"); };
    // Gives an error for the greeting "fail", true after printing any other greeting, and false
    // when no greeting was given.
    config.launch_hook = [](const tk::LaunchArgs& args) -> base::Result<bool> {
        if (auto greeting = args.value("--greeting")) {
            if (*greeting == "fail")
                return base::fail("greeting refused");
            std::printf("hello %s\n", greeting->c_str());
            return true;
        }
        return false;
    };
    config.open_document = [](std::string_view) { return tk::Document::in_memory(); };
    tk::run_or_exit(std::move(config), argc, argv);
}
