#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Converts bytes to UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

// Splits valid UTF-8 text at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Another program's text fit for one line of the window: every control character becomes "?", as git
// shows a server's messages.
std::string mask_controls(std::string_view text);

} // namespace base
