// The text of the settings file: a document, or damage; never a crash, however it nests.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toolkit/ui/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = tk::parse_document_text(text);
    if (document) {
        if (!document->is_object())
            std::abort();
        // What the document writes back reads as the same document.
        auto again = tk::parse_document_text(document->dump(2));
        if (!again || *again != *document)
            std::abort();
    }
    return 0;
}
