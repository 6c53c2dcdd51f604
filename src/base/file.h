#pragma once

// Reading a whole file.

#include <string>

#include "base/error.h"

namespace base {

// The file's bytes; the error is the system's reason ("No such file or directory").
Result<std::string> read_file(const std::string& path);

} // namespace base
