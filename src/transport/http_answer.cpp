/*
 * Text-only helpers for smart-HTTP responses: spotting a Basic scheme among WWW-Authenticate
 * values, matching a Content-Type, and summing received bytes against the response limit. None
 * keeps state of its own; account_received updates the caller's counter in place.
 */
#include "transport/http_answer.h"

#include "base/text.h"

namespace gc {
namespace {

// The segments of one header value, cut at commas outside double quotes; the flag tells whether the
// segment's quotes are balanced.
std::vector<std::pair<std::string_view, bool>> challenge_segments(std::string_view value) {
    std::vector<std::pair<std::string_view, bool>> out;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A backslash inside quotes skips the next character, so an escaped quote does not end the
        // quoted part. Example: `Basic realm="a,b", Bearer` splits into `Basic realm="a,b"` and `
        // Bearer`.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back({value.substr(start, i - start), true});
            start = i + 1;
        }
    }
    // Only the last segment can end inside quotes; its flag is false then.
    out.push_back({value.substr(start), !quoted});
    return out;
}

} // namespace

bool offers_basic(const std::vector<std::string>& challenges) {
    for (const auto& raw : challenges) {
        std::string_view value = raw;
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        for (const auto& [segment, balanced] : challenge_segments(value)) {
            if (!balanced)
                continue;
            auto words = base::split_whitespace(segment);
            // The first word must be "basic" in any case: "Basic" and "BASIC" pass, "Basically"
            // fails on its length.
            if (words.empty() || words[0].size() != 5 || base::ascii_lower(words[0]) != "basic")
                continue;
            // "basic =x" reads as a parameter name followed by its value, not as the Basic scheme.
            if (words.size() > 1 && words[1].starts_with('='))
                continue;
            return true;
        }
    }
    return false;
}

std::optional<std::string> account_received(uint64_t& received, uint64_t count) {
    uint64_t sum;
    // A wrapped sum would pass under the limit; on overflow received is left unchanged.
    if (__builtin_add_overflow(received, count, &sum))
        return "Git HTTP response too large";
    received = sum;
    // The limit itself is allowed: 2147483648 bytes pass, one more byte fails.
    if (received > k_http_response_limit)
        return "Git HTTP response exceeds 2 GiB";
    return std::nullopt;
}

bool content_type_matches(const std::optional<std::string>& header, std::string_view expected) {
    if (!header || !base::is_valid_utf8(*header))
        return false;
    std::string_view t = base::trim(*header);
    // Parameters after ';' are dropped before comparing: "Application/X-Foo; charset=x" matches
    // "application/x-foo".
    t = base::trim(t.substr(0, t.find(';')));
    return base::ascii_lower(t) == base::ascii_lower(expected);
}

} // namespace gc
