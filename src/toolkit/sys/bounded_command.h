#pragma once

// Running a child program with bounded time and output: no shell is involved, the input goes to the
// child's standard input, its standard output is collected up to a limit, its standard error is
// discarded, and at the deadline the child and its whole process group are killed. (A child that ends in
// time may leave background processes of its own, as a credential cache daemon does.)

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tk::bounded_command {

struct Output {
    int exit_status = 0; // the exit code, or 128 + the signal number when a signal ended the child
    std::string stdout_bytes;
    bool truncated = false; // more output came than the limit kept
};

// `program` is looked up on PATH unless it contains a slash. The child starts in `working_dir`, or in the
// current folder when it is empty. A program that is not there fails with NotFound ("PROGRAM: not found"),
// one that outlives the deadline with DeadlineExceeded ("PROGRAM: timed out").
base::Result<Output> run(std::string_view program, const std::vector<std::string>& args, std::string_view input,
                         size_t output_limit, std::chrono::milliseconds timeout, const std::string& working_dir = {});

} // namespace tk::bounded_command
