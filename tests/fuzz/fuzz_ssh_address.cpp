// An SSH remote address, URL or scp form: a target whose path cannot pass for an option of the server's
// command and whose parts hold no control characters, or a refusal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/ssh_target.h"

namespace {
bool has_control(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto target = gc::parse_ssh_target(text, std::string("fuzz"));
    if (!target)
        return 0;
    // The path goes into the server's command line; host and user only to libssh, never to a command line.
    if (target->host.empty() || target->user.empty() || target->path.empty() || target->path.starts_with('-') ||
        has_control(target->host) || has_control(target->user) || has_control(target->path))
        std::abort();
    return 0;
}
