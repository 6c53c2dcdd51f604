#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "app/catalog.h"
#include <signal.h>

#include "launch/launch.h"
#include "toolkit/ui/automation_client.h"

int main(int argc, char** argv) {
    // A peer that goes away mid-write is an error to report, never a reason to end the program.
    signal(SIGPIPE, SIG_IGN);
    // The client of a running window's automation endpoint needs no catalog and no window.
    if (argc >= 2 && std::string_view(argv[1]) == "--automation-socket")
        return tk::automation::run_client(argc, argv, std::filesystem::path(argv[0]).filename().string());
    if (auto installed = gc::install_catalog(); !installed) {
        std::fprintf(stderr, "Git Client locale initialization failed: %s\n", installed.error().chain().c_str());
        return 1;
    }
    tk::run_or_exit(gc::launch_config(), argc, argv);
}
