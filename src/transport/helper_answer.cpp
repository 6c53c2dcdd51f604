/*
 * Parses a credential helper's reply line by line, filling only outputs that are still empty, so
 * the first value of each key wins and values set before the call are kept.
 */
#include "transport/helper_answer.h"

#include "base/text.h"

namespace gc {

base::Result<void> read_helper_answer(std::string_view answer, std::optional<std::string>& username,
                                      std::optional<base::WipedString>& password) {
    if (!base::is_valid_utf8(answer))
        return base::fail("Git credential helper returned invalid text");
    for (size_t pos = 0; pos < answer.size();) {
        size_t nl = answer.find('\n', pos);
        // A last line without LF runs to the end of the answer, and pos then moves past the end so
        // the loop stops.
        std::string_view line = answer.substr(pos, (nl == std::string_view::npos ? answer.size() : nl) - pos);
        pos = nl == std::string_view::npos ? answer.size() : nl + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        bool is_user = line.starts_with("username=");
        bool is_password = line.starts_with("password=");
        // A key that is repeated, or whose output was filled before the call, is skipped:
        // "username=a\nusername=b" keeps "a".
        if ((!is_user && !is_password) || (is_user ? username.has_value() : password.has_value()))
            continue;
        // Both prefixes are nine characters long, so one cut serves either key.
        std::string_view value = line.substr(9);
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return base::fail("Git credential helper returned invalid text");
        if (is_user)
            username = std::string(value);
        else
            password = base::WipedString(std::string(value));
    }
    return {};
}

} // namespace gc
