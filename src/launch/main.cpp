#include <cstdio>

#include "app/catalog.h"
#include "launch/launch.h"

int main(int argc, char** argv) {
    if (auto installed = gc::install_catalog(); !installed) {
        std::fprintf(stderr, "Git Client locale initialization failed: %s\n", installed.error().chain().c_str());
        return 1;
    }
    tk::run_or_exit(gc::launch_config(), argc, argv);
}
