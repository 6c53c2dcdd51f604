// A helper's command line split into words as a POSIX shell would, and the question whether it needs a shell.
#include <cstdint>
#include <string_view>

#include "transport/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)gc::split_shell_words(text);
    (void)gc::needs_shell(text);
    return 0;
}
