/*
 * Handles UTF-8 in byte strings. utf8_sequence checks one sequence by its lead byte and a narrowed
 * range for the second byte, which rejects overlong forms, surrogates and values above U+10FFFF.
 * Validation, lossy repair with U+FFFD, whitespace trimming and splitting are all built on it. A
 * few ASCII-only helpers sit alongside.
 */
#include "base/text.h"

#include <cstdint>

namespace base {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `max_good` receives the
// length of the maximal prefix that could still start a valid sequence (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& max_good, char32_t* cp = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // Starting at 1 means a bad lead byte still advances callers by one byte.
    max_good = 1;
    if (c < 0x80) {
        if (cp)
            *cp = c;
        return 1;
    }
    size_t len;
    // Only the second byte gets the narrowed range: E0 needs A0 or more (no overlong), ED stops at
    // 9F (no surrogates), F0 needs 90 or more, and F4 stops at 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and stray continuation bytes 80 to BF all end here as ill-formed.
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        // A sequence cut short by the end of input is ill-formed; max_good keeps the prefix
        // accepted so far.
        if (i + k >= s.size())
            return 0;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h)
            return 0;
        value = (value << 6) | (t & 0x3F);
        // For example, E2 82 followed by 'A' returns 0 with max_good 2, so lossy_utf8 writes one
        // U+FFFD for both bytes and resumes at 'A'.
        max_good = k + 1;
    }
    if (cp)
        *cp = value;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point that ends just before `end` (valid UTF-8 assumed).
char32_t decode_before(std::string_view s, size_t end, size_t& start) {
    start = end - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte; U+FFFD results unless
    // exactly one sequence spans start to end.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    size_t good;
    char32_t cp = 0xFFFD;
    if (utf8_sequence(s, start, good, &cp) != end - start)
        cp = 0xFFFD;
    return cp;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes skip the sequence check.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t good;
        size_t n = utf8_sequence(bytes, i, good);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // Each replacement writes 3 bytes, so the reserve is only a starting size.
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        size_t good;
        size_t n = utf8_sequence(bytes, i, good);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += good;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t good;
        char32_t cp = 0;
        size_t n = utf8_sequence(text, begin, good, &cp);
        // An ill-formed byte counts as non-space and ends the leading trim.
        if (n == 0 || !is_space(cp))
            break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start;
        char32_t cp = decode_before(text, end, start);
        // Stopping when the sequence would start before begin keeps the two trimmed ends from
        // crossing.
        if (!is_space(cp) || start < begin)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0, word = std::string_view::npos;
    while (i < text.size()) {
        size_t good;
        char32_t cp = 0;
        size_t n = utf8_sequence(text, i, good, &cp);
        // Ill-formed bytes act as one non-space character of length good, so they stay inside
        // words.
        if (n == 0)
            n = good, cp = 0xFFFD;
        // Runs of spaces give no empty entries, and the views point into text, which must outlive
        // the result.
        if (is_space(cp)) {
            if (word != std::string_view::npos)
                out.push_back(text.substr(word, i - word));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = i;
        }
        i += n;
    }
    // The last word has no space after it to close it.
    if (word != std::string_view::npos)
        out.push_back(text.substr(word));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of 0x80 and above are left alone, so UTF-8 text stays intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any non-hex character gives -1, while for example 'B' gives 11.
    return -1;
}

std::string mask_controls(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

} // namespace base
