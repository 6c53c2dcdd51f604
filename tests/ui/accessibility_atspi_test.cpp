// The real thing: the client in an X server with a session bus and the AT-SPI registry, driven only
// through AT-SPI by a Python screen-reader client (tests/ui/atspi_client.py); git judges the result.

#include <filesystem>
#include <iostream>

#include "ui_support.h"

namespace {

bool on_path(const std::string& program) {
    return fixture::run({"sh", "-c", "command -v " + program}, std::filesystem::current_path()).status == 0;
}

// A Python that has the distribution's pyatspi: the system's own first, since another python3 may come
// first on PATH.
std::optional<std::string> python_with_pyatspi() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (fixture::run({python, "-c", "import pyatspi"}, std::filesystem::current_path()).status == 0)
            return python;
    return std::nullopt;
}

// The peers the test needs, or the first one missing.
std::optional<std::string> missing_peer() {
    for (const char* program : {"Xvfb", "dbus-run-session", "timeout"})
        if (!on_path(program))
            return program;
    if (!std::filesystem::exists("/usr/share/dbus-1/services/org.a11y.Bus.service"))
        return "at-spi2-core";
    if (!python_with_pyatspi())
        return "python3-pyatspi";
    return std::nullopt;
}

} // namespace

TEST(AtSpi, AScreenReaderOpensStagesCommitsAndSwitchesScreens) {
    if (auto peer = missing_peer())
        GTEST_SKIP() << peer.value() << " is not installed";
    fixture::GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    repo.write("a.txt", "two\n");

    fixture::TempDir dir;
    fixture::XServer x(dir.path() / "xvfb.log");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string home = (dir.path() / "home").string();
    std::filesystem::create_directories(home);
    const std::string runtime = (dir.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string message = "Committed through AT-SPI";

    // The session bus lives as long as the client script; timeout ends a hung run.
    auto r = fixture::run({"env", "DISPLAY=" + x.display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                           "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + runtime,
                           "QT_LOGGING_RULES=qt.accessibility.atspi.warning=false", "timeout", "-k", "10", "180", "dbus-run-session", "--", *python_with_pyatspi(),
                           ATSPI_CLIENT_SCRIPT, "--client", GIT_CLIENT_BINARY, "--repo", repo.path().string(),
                           "--workdir", dir.path().string(), "--message", message},
                          dir.path());
    std::string log;
    if (std::filesystem::exists(dir.path() / "client.log"))
        log = fixture::run({"cat", (dir.path() / "client.log").string()}, dir.path()).out;
    ASSERT_EQ(r.status, 0) << r.out << r.err << "\nclient:\n" << log;
    EXPECT_NE(r.out.find("element: page tab: Changes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("element: status bar: 1 pending change"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out;
    std::cout << r.out;

    EXPECT_EQ(fixture::chomp(repo.git({"log", "-1", "--format=%s"})), message);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(fixture::chomp(repo.git({"show", "HEAD:a.txt"})), "two");
}
