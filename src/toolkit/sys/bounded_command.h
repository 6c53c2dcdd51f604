#pragma once

// Running a child program with bounded time and output: no shell is involved, the input goes to the
// child's standard input, its standard output is collected up to a limit, its standard error is
// discarded, and at the deadline the child and its whole process group are killed. (A child that ends in
// time may leave background processes of its own, as a credential cache daemon does.)

#include <functional>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tk::bounded_command {

struct Output {
    int exit_status = 0; // the exit code, or 128 + the signal number when a signal ended the child
    std::string stdout_bytes;
    std::string stderr_bytes; // Stderr::Collect only
    bool truncated = false; // more output came than the limit kept
};

// `program` is looked up on PATH unless it contains a slash. The child starts in `working_dir`, or in the
// current folder when it is empty. A program that is not there fails with NotFound ("PROGRAM: not found"),
// one that outlives the deadline with DeadlineExceeded ("PROGRAM: timed out").
base::Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::string_view input,
                         size_t output_limit, std::chrono::milliseconds timeout, const std::string& working_dir = {});

// Where the child's standard error goes.
enum class Stderr : uint8_t {
    Discard, // to /dev/null
    Merge,   // into the same pipe as standard output, interleaved as written
    Collect, // collected apart, in Output::stderr_bytes (up to the same limit)
};
// Which part of output beyond the limit is kept.
enum class Keep : uint8_t { Head, Tail };

struct Request {
    std::string program; // looked up on PATH unless it contains a slash
    std::vector<std::string> args;
    std::string_view input;
    size_t output_limit = 1 << 20;
    std::chrono::milliseconds timeout{60000};
    std::string working_dir;                                  // empty: the current folder
    std::vector<std::pair<std::string, std::string>> environment; // set in the child's, over the inherited
    std::vector<std::string> unset_environment;               // taken out of the child's
    Stderr stderr_mode = Stderr::Discard;
    Keep keep = Keep::Head;
    // Asked while the child runs, on the calling thread; once it answers true the child's process group is
    // killed and the run fails with Cancelled ("PROGRAM: cancelled").
    std::function<bool()> cancelled;
};

// Runs `request` as run() above does, with its environment, standard error and cancel choices.
base::Result<Output> run(const Request& request);

} // namespace tk::bounded_command
