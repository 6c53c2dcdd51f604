#pragma once

// Splitting a command line into words by the POSIX shell's quoting rules: blanks separate words; single
// quotes keep everything literally; double quotes keep everything but a backslash before $ ` " \ or a
// line feed; a backslash outside quotes keeps the next character (and removes a backslash-newline).
// No expansion of any kind takes place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gc {

// The words, or nothing when a quote is not closed or the text ends in a lone backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// Whether running `command` needs a shell: outside single quotes a $ or a backquote, or outside any quotes
// one of & ( ) * ; < > ? [ ~ |.
bool needs_shell(std::string_view command);

} // namespace gc
