/*
 * Keeps text catalogs per locale in one process-wide store behind a mutex. install_system parses
 * every catalog, chooses the active locale from the environment and swaps the whole set in at
 * once. lookup tries the active locale, then the default, then falls back to the key itself, and
 * format fills "{ $name }" placeholders in the result. count and mebibytes format numbers with
 * marks chosen by the active locale.
 */
#include "toolkit/sys/i18n.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/text.h"

namespace tk {
namespace {

// texts maps each locale to its key-value pairs; the transparent std::less<> lets lookup search
// with a string_view without building a string.
struct Catalogs {
    std::mutex mutex;
    std::string default_locale = "en-US";
    std::string active = "en-US";
    std::map<std::string, std::map<std::string, std::string, std::less<>>> texts;
};

Catalogs& catalogs() {
    static Catalogs instance;
    return instance;
}

// Reads "key = value" lines and skips blank and '#' lines. Only the first '=' splits a line, and
// line_no counts every line so errors name the real one.
base::Result<std::map<std::string, std::string, std::less<>>> parse(std::string_view locale, std::string_view text) {
    std::map<std::string, std::string, std::less<>> out;
    size_t line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        std::string_view trimmed = base::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#'))
            continue;
        size_t eq = trimmed.find('=');
        std::string_view key = eq == std::string_view::npos ? trimmed : base::trim(trimmed.substr(0, eq));
        if (eq == std::string_view::npos || key.empty())
            return base::fail("catalog " + std::string(locale) + " line " + std::to_string(line_no) +
                              ": expected \"key = value\"");
        // The whole raw line is checked, so bad bytes even in the surrounding spaces fail the
        // catalog.
        if (!base::is_valid_utf8(line))
            return base::fail("catalog " + std::string(locale) + " line " + std::to_string(line_no) +
                              ": not valid UTF-8");
        // A repeated key fails rather than overwriting the first one.
        if (!out.emplace(std::string(key), std::string(base::trim(trimmed.substr(eq + 1)))).second)
            return base::fail("catalog " + std::string(locale) + " line " + std::to_string(line_no) +
                              ": duplicate key " + std::string(key));
    }
    return out;
}

} // namespace

std::string I18n::locale_from_env_value(std::string_view value, const std::vector<std::string>& available) {
    // "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" name no catalog.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX")
        return {};
    std::string tag(value);
    for (char& c : tag)
        if (c == '_')
            c = '-';
    // An exact match, ignoring case, wins. Failing that, the first listed catalog with the same
    // language is used, so "de-AT" picks "de-DE" when that is available.
    for (const auto& locale : available)
        if (base::ascii_lower(locale) == base::ascii_lower(tag))
            return locale;
    std::string language = base::ascii_lower(tag.substr(0, tag.find('-')));
    for (const auto& locale : available)
        if (base::ascii_lower(locale.substr(0, locale.find('-'))) == language)
            return locale;
    return {};
}

base::Result<void> I18n::install_system(std::string default_locale,
                                        const std::vector<std::pair<std::string, std::string>>& list) {
    std::map<std::string, std::map<std::string, std::string, std::less<>>> parsed;
    std::vector<std::string> available;
    for (const auto& [locale, text] : list) {
        // Any catalog that fails to parse aborts the install before the shared store is touched.
        parsed[locale] = TRY(parse(locale, text));
        available.push_back(locale);
    }
    if (!parsed.contains(default_locale))
        return base::fail("no catalog for the default locale " + default_locale);

    std::string active = default_locale;
    // The first variable that is set and non-empty decides. If it names no available catalog the
    // default stays, and later variables are not consulted.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (!value || !*value)
            continue;
        std::string found = locale_from_env_value(value, available);
        if (!found.empty())
            active = found;
        break;
    }
    Catalogs& c = catalogs();
    std::lock_guard lock(c.mutex);
    c.texts = std::move(parsed);
    c.default_locale = std::move(default_locale);
    c.active = std::move(active);
    return {};
}

std::string I18n::lookup(std::string_view key) {
    Catalogs& c = catalogs();
    std::lock_guard lock(c.mutex);
    // Missing catalogs are skipped, so an active locale without a catalog falls through to the
    // default.
    for (const auto& locale : {c.active, c.default_locale}) {
        auto catalog = c.texts.find(locale);
        if (catalog == c.texts.end())
            continue;
        if (auto text = catalog->second.find(key); text != catalog->second.end())
            return text->second;
    }
    return std::string(key);
}

std::string I18n::format(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string>> args) {
    std::string text = lookup(key);
    for (const auto& [name, value] : args) {
        std::string placeholder = "{ $" + std::string(name) + " }";
        // The search resumes after the inserted value, so a value that itself contains the
        // placeholder is not expanded again.
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

namespace {

// The marks of the active locale: thousands separator, decimal mark.
std::pair<char, char> number_marks() {
    std::string locale = I18n::active_locale();
    // Only locales starting with "de" use '.' for thousands and ',' for decimals; all others use
    // ',' and '.'.
    return locale.starts_with("de") ? std::pair{'.', ','} : std::pair{',', '.'};
}

} // namespace

std::string I18n::count(uint64_t n) {
    std::string digits = std::to_string(n);
    char separator = number_marks().first;
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before each digit that has a multiple of three digits after it: 1234567
        // becomes "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return out;
}

std::string I18n::mebibytes(uint64_t bytes) {
    // Adding 2^19, half of 2^20, rounds to the nearest tenth of a MiB: 1572864 bytes gives
    // (15728640 + 524288) >> 20 = 15, shown as "1.5 MiB".
    uint64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
    return count(tenths / 10) + number_marks().second + std::to_string(tenths % 10) + " MiB";
}

std::string I18n::active_locale() {
    Catalogs& c = catalogs();
    std::lock_guard lock(c.mutex);
    return c.active;
}

} // namespace tk
