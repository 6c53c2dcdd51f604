#pragma once

// The parts of reading a smart-HTTP answer that are plain text work: the Basic challenge, the content
// type, and the size accounting. Kept apart from the transport so that they can be fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gc {

inline constexpr uint64_t k_http_body_limit = 268435456;       // 256 MiB
inline constexpr uint64_t k_http_response_limit = 2147483648u; // 2 GiB

// Whether any WWW-Authenticate value offers HTTP Basic.
bool offers_basic(const std::vector<std::string>& challenges);

// Whether a Content-Type header (absent: nothing) names `expected`, parameters and case aside.
bool content_type_matches(const std::optional<std::string>& header, std::string_view expected);

// Adds `count` to the bytes received; an error once the response is larger than allowed.
std::optional<std::string> account_received(uint64_t& received, uint64_t count);

} // namespace gc
