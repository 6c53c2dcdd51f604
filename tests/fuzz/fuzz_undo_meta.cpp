// The meta blob of an undo entry, as read from a ref: what decodes encodes to a text that decodes and encodes
// back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "repo/undo/undo_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace gc::undo::detail;
    auto record = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record)
        return 0;
    std::string text = encode(*record);
    auto again = decode(text);
    if (!again || encode(*again) != text)
        std::abort();
    return 0;
}
