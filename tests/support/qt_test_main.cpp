// Test binaries that draw: the same isolated HOME as the others, plus a Qt application on the offscreen
// platform with fonts at 96 dots per inch.

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/fixture.h"

int main(int argc, char** argv) {
    fixture::TempDir home;
    std::ofstream(home.path() / ".gitconfig") << "[init]\n\tdefaultBranch = main\n";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_FONT_DPI", "96", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
