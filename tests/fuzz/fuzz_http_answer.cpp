// A smart-HTTP answer: the first line is a WWW-Authenticate value and the second a Content-Type, the rest
// is the body, fed to the pkt-line scanner in pieces whose sizes the input chooses too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http_answer.h"
#include "transport/pkt_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto take_line = [&] {
        size_t nl = input.find('\n');
        std::string line(input.substr(0, nl));
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        return line;
    };
    std::string challenge = take_line();
    (void)gc::offers_basic({challenge});
    std::string type = take_line();
    (void)gc::content_type_matches(type, "application/x-git-upload-pack-advertisement");

    // Scanned whole and in pieces: the same verdict either way.
    gc::PktScanner whole;
    auto verdict = whole.feed(input);
    gc::PktScanner pieces;
    std::optional<std::string> piecewise;
    size_t step = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 7;
    for (size_t at = 0; at < input.size(); at += step)
        piecewise = pieces.feed(input.substr(at, step));
    if (input.empty())
        piecewise = pieces.feed(input);
    if (verdict != piecewise)
        std::abort();
    // A server's text is shown without control characters.
    if (verdict)
        for (char c : *verdict)
            if (static_cast<unsigned char>(c) < 0x20)
                std::abort();
    uint64_t received = 0;
    (void)gc::account_received(received, input.size());
    return 0;
}
