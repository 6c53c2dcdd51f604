#pragma once

// The message catalog: per locale, a block of "key = value" lines.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tk {

class I18n {
public:
    // Parses every catalog and activates the locale of the environment (LC_ALL, LC_MESSAGES, LANG, first
    // one set: "de_DE.UTF-8" is "de-DE"), else `default_locale`. A malformed catalog is an error naming
    // the locale and line.
    static base::Result<void> install_system(std::string default_locale,
                                             const std::vector<std::pair<std::string, std::string>>& catalogs);

    // The text of `key` in the active locale, else in the default locale, else the key itself.
    static std::string lookup(std::string_view key);
    // The text of `key` with each placeholder "{ $name }" replaced by the value given for that name.
    static std::string format(std::string_view key,
                              std::initializer_list<std::pair<std::string_view, std::string>> args);
    // A count with the active locale's thousands separator ("1,234" or "1.234").
    static std::string count(uint64_t n);
    // A size in mebibytes with one decimal and the locale's decimal mark ("12.3 MiB" or "12,3 MiB").
    static std::string mebibytes(uint64_t bytes);

    static std::string active_locale();

    // The catalog locale that an environment value names ("de_DE.UTF-8", "de_DE@euro", "de"), if any.
    static std::string locale_from_env_value(std::string_view value, const std::vector<std::string>& available);
};

} // namespace tk
