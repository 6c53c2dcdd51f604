#pragma once

// Measuring programs as whole processes: wall time, processor time (user + system) and peak memory from
// wait4, with the programs started from a small process forked early (see Runner).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct Measure {
    double wall_ms = 0; // negative when the program did not start or did not exit with status 0
    double cpu_ms = 0;
    double peak_mb = 0;
};

// Runs argv with its output thrown away and measures it as a whole process.
inline Measure run_direct(const std::vector<std::string>& argv) {
    using Clock = std::chrono::steady_clock;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = Clock::now();
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return Measure{-1, 0, 0};
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        m.wall_ms = -1;
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    m.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    m.peak_mb = usage.ru_maxrss / 1024.0;
    return m;
}

// A process that starts the measured programs. Linux counts the peak memory of the process a program was
// started from into the program's own peak, so they are started from this small process, forked before
// the benchmark builds its repositories, never from the benchmark itself. The programs inherit the
// environment as it was at the fork.
class Runner {
public:
    Runner() {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::close(to[1]);
            ::close(from[0]);
            serve(to[0], from[1]);
            // No destructors: the benchmark's temporary folders belong to the benchmark.
            _exit(0);
        }
        ::close(to[0]);
        ::close(from[1]);
        m_to = fdopen(to[1], "w");
        m_from = fdopen(from[0], "r");
    }
    ~Runner() {
        std::fclose(m_to);
        std::fclose(m_from);
        waitpid(m_pid, nullptr, 0);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Throws when the program does not start or fails.
    Measure run(const std::vector<std::string>& argv) {
        for (const auto& a : argv)
            std::fprintf(m_to, "%s%c", a.c_str(), 0);
        std::fputc('\n', m_to);
        std::fflush(m_to);
        Measure m;
        if (std::fscanf(m_from, "%lf %lf %lf", &m.wall_ms, &m.cpu_ms, &m.peak_mb) != 3 || m.wall_ms < 0)
            throw std::runtime_error(argv[0] + " failed");
        return m;
    }

private:
    // Reads NUL-separated arguments ended by a line feed, runs them, answers with the measures.
    static void serve(int in_fd, int out_fd) {
        FILE* in = fdopen(in_fd, "r");
        FILE* out = fdopen(out_fd, "w");
        std::vector<std::string> argv;
        std::string word;
        for (int c; (c = std::fgetc(in)) != EOF;) {
            if (c == 0) {
                argv.push_back(word);
                word.clear();
            } else if (c == '\n' && word.empty()) {
                Measure m = argv.empty() ? Measure{-1, 0, 0} : run_direct(argv);
                std::fprintf(out, "%f %f %f\n", m.wall_ms, m.cpu_ms, m.peak_mb);
                std::fflush(out);
                argv.clear();
            } else {
                word += static_cast<char>(c);
            }
        }
    }

    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// The median; the mean of the middle two for an even count.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace bench
