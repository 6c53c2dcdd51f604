#pragma once

// Real repositories in temporary folders, driven through the git CLI.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program (looked up on PATH) in `cwd` with `input` on standard input.
CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view input = {});

// A background process started by a test and stopped by it (by its pid) when the object goes.
class Process {
public:
    // Starts `argv` with `env` added to the environment; standard output and error go to `log`.
    Process(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& log);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return m_pid; }
    bool running();
    void stop();

private:
    int m_pid = -1;
};

// An Xvfb server on a display it picks itself, 1280x800, for tests of real windows.
class XServer {
public:
    explicit XServer(const fs::path& log);
    // ":N", or empty when the server did not start.
    const std::string& display() const { return m_display; }

private:
    std::optional<Process> m_process;
    std::string m_display;
};

// A work tree made by `git init` with a local identity and "main" as the first branch.
class GitRepo {
public:
    enum class Init { WithIdentity, NoIdentity, Bare };
    explicit GitRepo(Init init = Init::WithIdentity);
    // A repository in an existing folder that outlives this object.
    GitRepo(const fs::path& dir, Init init);

    const fs::path& path() const { return m_path; }

    // Runs git in the repository; throws with git's error output when it fails.
    std::string git(std::initializer_list<std::string_view> args) const;
    std::string git(const std::vector<std::string>& args) const;
    // Runs git and returns its result, successful or not.
    CommandResult git_result(const std::vector<std::string>& args, std::string_view input = {}) const;

    void write(const fs::path& relative, std::string_view content) const;
    std::string read(const fs::path& relative) const;
    bool exists(const fs::path& relative) const;
    void remove(const fs::path& relative) const;

    // Stages everything and commits; returns the new commit's full id.
    std::string commit_all(std::string_view message) const;
    std::string head() const;
    // Adds `bare` as the remote "origin" and pushes main to it.
    void push_to_origin(const GitRepo& bare) const;
    // From a new repository: publishes to `bare` a main ("first"), a maint one commit ahead of it ("maint",
    // checked out here) and an "other" at main; returns maint's tip.
    std::string publish_main_maint_and_other(const GitRepo& bare) const;
    // With `file` committed on main: commits it as "side\n" on a new branch "side" and as "main\n" on main,
    // then merges side into main, which stops with the file in conflict (throws when it does not).
    void conflict(const fs::path& file) const;

private:
    void initialise(Init init) const;

    std::optional<TempDir> m_dir;
    fs::path m_path;
};

// The text with its final line feed removed.
std::string chomp(std::string text);

} // namespace fixture
