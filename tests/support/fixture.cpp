/*
 * Implements the test fixtures on POSIX calls: temporary folders, commands run with captured
 * output, background processes, an Xvfb server, and git repositories driven through the git CLI.
 * run forks and execs the command with standard input, output and error on unlinked temporary
 * files, waits for it, then reads the files back. GitRepo sends every git call through run, with
 * both -C and the working directory set to the repository. Process owns one child pid until stop
 * reaps or kills it, and XServer builds on it.
 */
#include "support/fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixture {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is kept in a mutable string.
    std::string pattern = (fs::temp_directory_path() / "gc-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // canonical resolves any symlinks in the temporary path, so m_path matches fully resolved
    // paths.
    m_path = fs::canonical(pattern);
}

// Every step reports through ec instead of throwing, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders removable first (tests may restrict permissions).
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

namespace {

std::string slurp(int fd) {
    std::string out;
    // The child wrote through a file offset shared with this descriptor, which is left at the end,
    // so reading starts again from 0.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

int temp_fd() {
    char name[] = "/tmp/gc-test-io-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so `name` must be a writable array.
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // Unlinked at once: the file lives only while the descriptor is open and leaves nothing behind
    // in /tmp.
    unlink(name);
    return fd;
}

} // namespace

// Files instead of pipes mean a child with large output never blocks on a full pipe while the
// parent sits in waitpid.
CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view input) {
    int in = temp_fd(), out = temp_fd(), err = temp_fd();
    // All of the input is written before the fork and the file is rewound, so the child reads it
    // from the start.
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write command input");
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult result;
    // -1 when the child did not exit normally, for example when a signal killed it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    close(in);
    close(out);
    close(err);
    return result;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log) {
    // O_CLOEXEC keeps the original descriptor out of the exec'd program; the dup2 copies on 1 and
    // 2 do not carry the flag and stay open.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        throw std::runtime_error("cannot open " + log.string());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        // setenv runs in the child only, so the test process's environment is untouched.
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(out);
    // The parent closes its copy of the log first, so a failed fork does not leak it.
    if (pid < 0)
        throw std::runtime_error("fork failed");
    m_pid = pid;
}

Process::~Process() { stop(); }

XServer::XServer(const fs::path& log) {
    // Xvfb writes the number of the display it chose to the pipe once it accepts clients.
    int fds[2];
    // If pipe fails, no server is started and display() stays empty.
    if (pipe(fds) != 0)
        return;
    // The write end has no close-on-exec, so Xvfb inherits it under the number passed with
    // -displayfd.
    m_process.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                               "1280x800x24", "-nolisten", "tcp"},
                      std::vector<std::pair<std::string, std::string>>{}, log);
    ::close(fds[1]);
    std::string number;
    char ch;
    // The parent's copy of the write end is closed first, so this loop sees end of file if Xvfb
    // exits without writing a number.
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    ::close(fds[0]);
    if (!number.empty())
        m_display = ":" + number;
}

bool Process::running() {
    if (m_pid <= 0)
        return false;
    int status;
    // WNOHANG reaps a child that has exited without blocking; m_pid is then cleared so that later
    // calls never signal a reused pid.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void Process::stop() {
    if (!running())
        return;
    ::kill(m_pid, SIGTERM);
    // 100 polls 20 ms apart give the child about two seconds to stop after SIGTERM before SIGKILL
    // and a blocking wait.
    for (int i = 0; i < 100; ++i) {
        if (!running())
            return;
        usleep(20000);
    }
    ::kill(m_pid, SIGKILL);
    int status;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// m_dir is declared before m_path, so the TempDir exists before its path is copied.
GitRepo::GitRepo(Init init) : m_dir(std::in_place), m_path(m_dir->path()) { initialise(init); }

// fs::absolute only, not canonical, and the folder is left in place when the object goes.
GitRepo::GitRepo(const fs::path& dir, Init init) : m_path(fs::absolute(dir)) {
    fs::create_directories(m_path);
    initialise(init);
}

void GitRepo::initialise(Init init) const {
    // A bare repository returns before the identity settings, and NoIdentity skips them too.
    if (init == Init::Bare) {
        git({"init", "-q", "--bare", "-b", "main"});
        return;
    }
    git({"init", "-q", "-b", "main"});
    if (init == Init::WithIdentity) {
        git({"config", "user.name", "Test User"});
        git({"config", "user.email", "test@example.com"});
    }
}

std::string GitRepo::git(std::initializer_list<std::string_view> args) const {
    return git(std::vector<std::string>(args.begin(), args.end()));
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    CommandResult r = git_result(args);
    if (r.status != 0) {
        std::string joined;
        for (const auto& a : args)
            joined += " " + a;
        // For example: "git commit -q -m x failed (1): " followed by git's error output.
        throw std::runtime_error("git" + joined + " failed (" + std::to_string(r.status) + "): " + r.err);
    }
    return r.out;
}

CommandResult GitRepo::git_result(const std::vector<std::string>& args, std::string_view input) const {
    // -C and the working directory both point at the repository, so relative paths in args resolve
    // there.
    std::vector<std::string> argv{"git", "-C", path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, path(), input);
}

void GitRepo::write(const fs::path& relative, std::string_view content) const {
    fs::path full = path() / relative;
    fs::create_directories(full.parent_path());
    // Binary and truncating, so the content lands byte for byte; parent folders are created first.
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
}

std::string GitRepo::read(const fs::path& relative) const {
    std::ifstream in(path() / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// symlink_status does not follow links, so a dangling symlink still counts as existing.
bool GitRepo::exists(const fs::path& relative) const { return fs::exists(fs::symlink_status(path() / relative)); }

void GitRepo::remove(const fs::path& relative) const { fs::remove_all(path() / relative); }

std::string GitRepo::commit_all(std::string_view message) const {
    git({"add", "-A"});
    // --allow-empty lets this succeed when nothing changed.
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
}

std::string GitRepo::head() const { return chomp(git({"rev-parse", "HEAD"})); }

void GitRepo::push_to_origin(const GitRepo& bare) const {
    git({"remote", "add", "origin", bare.path().string()});
    git({"push", "-q", "origin", "main"});
}

std::string GitRepo::publish_main_maint_and_other(const GitRepo& bare) const {
    write("a.txt", "1\n");
    commit_all("first");
    push_to_origin(bare);
    git({"checkout", "-q", "-b", "maint"});
    write("a.txt", "maint\n");
    std::string maint = commit_all("maint");
    // main:other publishes main's commit under the branch name other.
    git({"push", "-q", "origin", "maint", "main:other"});
    return maint;
}

std::string chomp(std::string text) {
    // Removes one final line feed only; "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void GitRepo::conflict(const fs::path& file) const {
    git({"checkout", "-q", "-b", "side"});
    write(file, "side\n");
    commit_all("side");
    git({"checkout", "-q", "main"});
    write(file, "main\n");
    commit_all("main");
    // git_result is used because a merge that stops in conflict exits non-zero, and git() would
    // throw.
    if (git_result({"merge", "-q", "side"}).status == 0)
        throw std::runtime_error("the merge did not stop at a conflict");
}

} // namespace fixture
