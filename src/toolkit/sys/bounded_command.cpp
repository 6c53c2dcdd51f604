/*
 * Runs a child program through posix_spawnp with piped standard input and output and standard
 * error discarded, merged or piped apart. One poll loop pumps all the pipes until both output
 * pipes close, then the code polls for the exit. Cancel and deadline are checked after every
 * wake-up in both phases, and either one kills the child's whole process group and reaps it.
 * Descriptors live in Fd owners, so every early return closes them. keep_output trims output as it
 * arrives, so memory stays near the limit however much the child writes.
 */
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

// The process environment, handed to the child unchanged unless the request sets or removes names.
extern char** environ;

namespace tk::bounded_command {
namespace {

using Clock = std::chrono::steady_clock;

// Writing to a pipe whose reader is gone must fail with EPIPE, not end the process. SIGPIPE is held back
// for this thread only during the write, and the one the write raised is taken off again, so the
// process's own handling of the signal is left as the program set it.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    // was_pending records a SIGPIPE already waiting before the write. Only a signal raised by this
    // write is consumed, and an earlier one is still delivered once the mask is restored.
    sigset_t pipe_only, pending, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    // errno is saved because the signal calls that follow may change it, and callers test errno
    // for EAGAIN and EPIPE.
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        // A zero timeout takes the pending SIGPIPE without blocking; the loop only retries
        // interruptions.
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Owns one descriptor and closes it on destruction or reset; -1 means none, and copying is
// forbidden so each descriptor is closed once.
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
    // Clamped to 0..2^30 so the count fits the int that poll takes; a passed deadline gives 0,
    // which makes poll return at once.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Kills the process group (negative pid) and the child itself, then reaps the child so no zombie
// is left; other members of the group are not waited for.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

// Fills a Request with defaults for everything else: standard error discarded, the head of the
// output kept, no environment changes and no cancel check.
base::Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::string_view input,
                         size_t output_limit, std::chrono::milliseconds timeout, const std::string& working_dir) {
    Request request;
    request.program = std::string(program);
    request.args = args;
    request.input = input;
    request.output_limit = output_limit;
    request.timeout = timeout;
    request.working_dir = working_dir;
    return run(request);
}

namespace {

// The child's environment: ours, without the names the request sets or takes out, then the request's.
std::vector<std::string> child_environment(const Request& request) {
    std::vector<std::string> out;
    // An entry's name is the text before its first '='; an entry with no '=' is compared whole.
    auto named = [&](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& [key, value] : request.environment)
            if (key == name)
                return true;
        for (const auto& key : request.unset_environment)
            if (key == name)
                return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!named(*e))
            out.emplace_back(*e);
    // Appended after the inherited entries, so a name the request sets appears once, with the
    // request's value.
    for (const auto& [key, value] : request.environment)
        out.push_back(key + "=" + value);
    return out;
}

// Adds `data` to `kept` within `limit`: the first bytes for Keep::Head, the last for Keep::Tail.
void keep_output(std::string& kept, const char* data, size_t size, size_t limit, Keep keep, bool& truncated) {
    if (keep == Keep::Head) {
        // Head mode copies only what still fits. E.g. with limit 10, 8 bytes kept and 5 arriving,
        // 2 are appended and truncated is set.
        size_t n = std::min(size, limit - std::min(limit, kept.size()));
        kept.append(data, n);
        truncated |= n < size;
        return;
    }
    // Tail mode appends everything, then drops the oldest bytes; with the same numbers the 13
    // bytes lose their first 3.
    kept.append(data, size);
    if (kept.size() > limit) {
        kept.erase(0, kept.size() - limit);
        truncated = true;
    }
}

} // namespace

base::Result<Output> run(const Request& request) {
    // One deadline covers both the I/O loop and the wait for the exit.
    Clock::time_point deadline = Clock::now() + request.timeout;
    const std::string& program_text = request.program;
    std::string_view input = request.input;

    int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps these pipes out of any other program this process starts; the dup2 copies on
    // 0, 1 and 2 in the child do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) < 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    bool collect_err = request.stderr_mode == Stderr::Collect;
    if (collect_err && pipe2(err_pipe, O_CLOEXEC) < 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    // Without Collect both err descriptors stay -1, which Fd never closes and the loop never
    // polls.
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    switch (request.stderr_mode) {
    case Stderr::Discard: posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); break;
    case Stderr::Merge: posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2); break;
    case Stderr::Collect: posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2); break;
    }
    if (!request.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());

    // The child leads a process group of its own, so that everything it starts can be killed with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    // The child starts with no blocked signals and with SIGPIPE at its default action, whatever
    // this process has set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 makes the child's group id equal to its pid, which kill_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawnp takes non-const char arrays, so the program and arguments are copied into
    // strings that outlive the call.
    std::string program_copy = program_text;
    std::vector<char*> argv;
    argv.push_back(program_copy.data());
    std::vector<std::string> arg_copies(request.args);
    for (auto& a : arg_copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without environment changes the child is given environ as is.
    bool own_environment = !request.environment.empty() || !request.unset_environment.empty();
    std::vector<std::string> env_copies = own_environment ? child_environment(request) : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : env_copies)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program_copy.c_str(), &actions, &attr, argv.data(),
                          own_environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp reports a missing program through its return value, not through errno.
    if (rc == ENOENT)
        return fail(ErrorCode::NotFound, program_text + ": not found");
    if (rc != 0)
        return fail(program_text + ": " + std::strerror(rc));
    // The parent's copies of the child's ends are closed here. While this process still held a
    // writer, the output pipes would never reach end-of-file.
    in_read.reset();
    out_write.reset();
    err_write.reset();
    // Non-blocking ends let one poll loop serve all the pipes without a read or write stalling it.
    fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
    fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
    if (collect_err)
        fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

    auto cancelled = [&] { return request.cancelled && request.cancelled(); };
    // With a cancel flag the wait wakes now and then to look at it.
    auto wait_slice = [&] {
        int left = milliseconds_left(deadline);
        return request.cancelled ? std::min(left, 50) : left;
    };

    Output output;
    size_t written = 0;
    // Empty input closes standard input at once, so the child sees end-of-file.
    if (input.empty())
        in_write.reset();
    char buffer[16384];
    // A read of 0 or a real error closes the descriptor, which removes it from the next poll;
    // EAGAIN and EINTR just wait for the next round.
    auto drain = [&](Fd& fd, std::string& kept) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n > 0)
            keep_output(kept, buffer, static_cast<size_t>(n), request.output_limit, request.keep, output.truncated);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            fd.reset();
    };
    // Runs until both output pipes reach end-of-file; input not yet written does not keep the loop
    // going.
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        pollfd fds[3];
        int count = 0, out_at = -1, err_at = -1, in_at = -1;
        if (out_read.fd >= 0) {
            out_at = count;
            fds[count++] = {out_read.fd, POLLIN, 0};
        }
        if (err_read.fd >= 0) {
            err_at = count;
            fds[count++] = {err_read.fd, POLLIN, 0};
        }
        if (in_write.fd >= 0) {
            in_at = count;
            fds[count++] = {in_write.fd, POLLOUT, 0};
        }
        int ready = ::poll(fds, count, wait_slice());
        if (ready < 0 && errno == EINTR)
            continue;
        // Cancel and deadline are checked after every wake-up, so a child that writes without
        // pause still cannot outrun them.
        if (cancelled()) {
            kill_group(pid);
            return fail(ErrorCode::Cancelled, program_text + ": cancelled");
        }
        if (Clock::now() >= deadline) {
            kill_group(pid);
            return fail(ErrorCode::DeadlineExceeded, program_text + ": timed out");
        }
        if (ready == 0)
            continue;
        // POLLERR or POLLHUP also lead to a write, and its EPIPE failure then closes the input
        // end.
        if (in_at >= 0 && (fds[in_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write_without_sigpipe(in_write.fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A child that stops reading early just gets no more input.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                in_write.reset();
        }
        if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLERR | POLLHUP)))
            drain(out_read, output.stdout_bytes);
        if (err_at >= 0 && (fds[err_at].revents & (POLLIN | POLLERR | POLLHUP)))
            drain(err_read, output.stderr_bytes);
    }
    // Input not yet taken is dropped, so a child still reading it sees end-of-file.
    in_write.reset();

    // Standard output is closed; wait for the exit within what is left of the time.
    int status = 0;
    // The child may close its output and keep running, so the exit is polled with WNOHANG. The
    // pause doubles from 200 µs to a 20 ms cap, and cancel and deadline are checked each time.
    for (auto pause = std::chrono::microseconds(200);;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            kill_group(pid);
            return fail(program_text + ": " + std::strerror(errno));
        }
        if (cancelled()) {
            kill_group(pid);
            return fail(ErrorCode::Cancelled, program_text + ": cancelled");
        }
        if (Clock::now() >= deadline) {
            kill_group(pid);
            return fail(ErrorCode::DeadlineExceeded, program_text + ": timed out");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    // E.g. a child killed by SIGKILL (9) reports 137.
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

} // namespace tk::bounded_command
