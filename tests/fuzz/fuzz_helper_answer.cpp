// A credential helper's answer: a user name and a password, or a refusal; never a value that could break a
// request line or a header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/helper_answer.h"

namespace {
bool breaks_lines(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> username;
    std::optional<base::WipedString> password;
    auto read = gc::read_helper_answer(answer, username, password);
    if (read && ((username && breaks_lines(*username)) || (password && breaks_lines(password->str()))))
        std::abort();
    return 0;
}
