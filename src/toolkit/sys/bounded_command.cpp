#include "toolkit/sys/bounded_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tk::bounded_command {
namespace {

using Clock = std::chrono::steady_clock;

// Writing to a pipe whose reader is gone must fail with EPIPE, not end the process. SIGPIPE is held back
// for this thread only during the write, and the one the write raised is taken off again, so the
// process's own handling of the signal is left as the program set it.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, pending, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

using base::ErrorCode;
using base::fail;

int milliseconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

base::Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::string_view input,
                         size_t output_limit, std::chrono::milliseconds timeout, const std::string& working_dir) {
    Clock::time_point deadline = Clock::now() + timeout;

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) < 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    // The child leads a process group of its own, so that everything it starts can be killed with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program_text(program);
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies(args);
    for (auto& a : arg_copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == ENOENT)
        return fail(ErrorCode::NotFound, program_text + ": not found");
    if (rc != 0)
        return fail(program_text + ": " + std::strerror(rc));
    in_read.reset();
    out_write.reset();
    fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
    fcntl(out_read.fd, F_SETFL, O_NONBLOCK);

    Output output;
    size_t written = 0;
    if (input.empty())
        in_write.reset();
    char buffer[16384];
    while (out_read.fd >= 0) {
        pollfd fds[2];
        int count = 0;
        fds[count++] = {out_read.fd, POLLIN, 0};
        if (in_write.fd >= 0)
            fds[count++] = {in_write.fd, POLLOUT, 0};
        int ready = ::poll(fds, count, milliseconds_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 || Clock::now() >= deadline) {
            kill_group(pid);
            return fail(ErrorCode::DeadlineExceeded, program_text + ": timed out");
        }
        if (count > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write_without_sigpipe(in_write.fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A child that stops reading early just gets no more input.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                in_write.reset();
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
            if (n > 0) {
                size_t keep = std::min(static_cast<size_t>(n), output_limit - output.stdout_bytes.size());
                output.stdout_bytes.append(buffer, keep);
                output.truncated |= keep < static_cast<size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                out_read.reset();
            }
        }
    }
    in_write.reset();

    // Standard output is closed; wait for the exit within what is left of the time.
    int status = 0;
    for (auto pause = std::chrono::microseconds(200);;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            kill_group(pid);
            return fail(program_text + ": " + std::strerror(errno));
        }
        if (Clock::now() >= deadline) {
            kill_group(pid);
            return fail(ErrorCode::DeadlineExceeded, program_text + ": timed out");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

} // namespace tk::bounded_command
