// An operation or a view action as JSON text: decoded, or refused with a message; what decodes encodes
// back to text that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto operation = gc::decode_operation(text);
    if (!operation && operation.error().message().empty())
        std::abort();
    if (operation) {
        auto again = gc::decode_operation(gc::encode(*operation));
        if (!again || !(*again == *operation))
            std::abort();
    }
    auto action = gc::decode_action(text);
    if (!action && action.error().message().empty())
        std::abort();
    return 0;
}
