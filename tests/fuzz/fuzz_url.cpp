// A remote URL: parsed or refused, and what parses prints back to a URL that parses again with the same
// scheme.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = tk::net::Url::parse(text);
    if (!url)
        return 0;
    (void)url->host();
    (void)url->user();
    (void)url->port();
    auto again = tk::net::Url::parse(url->to_string());
    if (!again || again->scheme() != url->scheme()) {
        std::string back = again ? again->to_string() : again.error().chain();
        std::fprintf(stderr, "%s -> %s\n", url->to_string().c_str(), back.c_str());
        std::abort();
    }
    return 0;
}
