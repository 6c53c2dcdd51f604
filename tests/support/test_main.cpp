// Every test binary runs with its own HOME and configuration folders, so that neither the git CLI nor
// libgit2 reads the user's settings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/fixture.h"

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                              << "[advice]\n\tdetachedHead = false\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("GIT_INDEX_FILE");
    unsetenv("GIT_CEILING_DIRECTORIES");
    unsetenv("GIT_AUTHOR_NAME");
    unsetenv("GIT_AUTHOR_EMAIL");
    unsetenv("GIT_COMMITTER_NAME");
    unsetenv("GIT_COMMITTER_EMAIL");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
