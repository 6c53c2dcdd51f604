// Identities and messages as `git commit` makes them.

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "base/text.h"
#include "repo/ops/commit_p.h"

namespace gc::detail {
namespace {

std::optional<std::string> config_string(git_config* config, const char* key) {
    GitValue<git_buf> value;
    // A missing key or any read error both give nullopt.
    if (git_config_get_string_buf(&value, config, key) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return std::string(value->ptr, value->size);
}

bool config_bool(git_config* config, const char* key, bool fallback) {
    int value = 0;
    if (git_config_get_bool(&value, config, key) < 0) {
        git_error_clear();
        return fallback;
    }
    return value != 0;
}

std::optional<std::string> environment(const std::string& name) {
    // A variable set to an empty string gives "", which is not the same as unset.
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// The account's full name from its password entry (the GECOS field up to the first comma, "&" standing for
// the login name with a capital), as git guesses a name.
std::optional<std::string> account_name() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // The fixed buffer bounds the entry; a lookup that fails for any reason, including an entry
    // too large for it, gives nullopt.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    // GECOS "& Smith,Room 4" with login "jane" yields "Jane Smith".
    gecos = gecos.substr(0, gecos.find(','));
    std::string login = found->pw_name ? found->pw_name : "";
    std::string name;
    for (char c : gecos) {
        if (c != '&') {
            name.push_back(c);
            continue;
        }
        std::string capital = login;
        if (!capital.empty())
            capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
        name += capital;
    }
    if (base::trim(name).empty())
        return std::nullopt;
    return std::string(base::trim(name));
}

// Minutes east of UTC from "+HHMM" or "-HHMM".
std::optional<int> zone_minutes(std::string_view zone) {
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
        return std::nullopt;
    int hhmm = 0;
    auto [end, ec] = std::from_chars(zone.data() + 1, zone.data() + 5, hhmm);
    if (ec != std::errc() || end != zone.data() + 5)
        return std::nullopt;
    // "+0530" parses to 530, then 5 * 60 + 30 = 330; "-0800" gives -480.
    int minutes = (hhmm / 100) * 60 + hhmm % 100;
    return zone[0] == '-' ? -minutes : minutes;
}

struct When {
    git_time_t time;
    int offset;
};

// The dates git reads in GIT_*_DATE that programs write: its own "SECONDS +HHMM" (with or without "@")
// and ISO 8601 "YYYY-MM-DD[T ]HH:MM:SS +HHMM".
std::optional<When> parse_date(std::string_view text) {
    text = base::trim(text);
    // The zone is the text after the last space.
    size_t space = text.rfind(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto zone = zone_minutes(text.substr(space + 1));
    if (!zone)
        return std::nullopt;
    std::string_view stamp = base::trim(text.substr(0, space));
    if (stamp.starts_with('@'))
        stamp.remove_prefix(1);
    long long seconds = 0;
    // An all-digit stamp is taken as seconds, e.g. "@12345 +0000".
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds);
    if (ec == std::errc() && end == stamp.data() + stamp.size())
        return When{seconds, *zone};
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    std::string copy(stamp);
    // All seven fields must scan, with "T" or a space between date and time.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year, &month, &day, &separator, &hour, &minute,
                    &second) != 7 ||
        (separator != 'T' && separator != ' '))
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the zone is subtracted: 12:00:00 at +0200 is 7200 seconds
    // earlier.
    return When{static_cast<git_time_t>(timegm(&tm)) - *zone * 60, *zone};
}

When now() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds east of UTC; dividing by 60 gives the minutes a signature takes.
    return When{static_cast<git_time_t>(t), static_cast<int>(local.tm_gmtoff / 60)};
}

} // namespace

Result<GitPtr<git_signature>> git_identity(git_config* config, Role role, const char* failure) {
    std::string who = role == Role::Author ? "author" : "committer";
    std::string upper = role == Role::Author ? "AUTHOR" : "COMMITTER";
    // user.useConfigOnly turns off the guesses from the password entry and from EMAIL.
    bool config_only = config_bool(config, "user.useConfigOnly", false);
    // The name comes from the environment, then author.name or committer.name, then user.name,
    // then the account.
    auto name = environment("GIT_" + upper + "_NAME");
    if (!name)
        name = config_string(config, (who + ".name").c_str());
    if (!name)
        name = config_string(config, "user.name");
    if (!name && !config_only)
        name = account_name();
    auto email = environment("GIT_" + upper + "_EMAIL");
    if (!email)
        email = config_string(config, (who + ".email").c_str());
    if (!email)
        email = config_string(config, "user.email");
    if (!email && !config_only)
        if (auto from_env = environment("EMAIL"); from_env && !from_env->empty())
            email = from_env;
    // The name must have non-blank text; the email only has to be found.
    if (!name || !email || base::trim(*name).empty())
        return base::fail(failure);
    When when = now();
    // An empty GIT_*_DATE counts as unset, while an unparsable one fails instead of falling back
    // to now.
    if (auto date = environment("GIT_" + upper + "_DATE"); date && !date->empty()) {
        auto parsed = parse_date(*date);
        if (!parsed)
            return base::fail("invalid date format: " + *date);
        when = *parsed;
    }
    git_signature* raw = nullptr;
    if (git_signature_new(&raw, std::string(base::trim(*name)).c_str(), std::string(base::trim(*email)).c_str(),
                          when.time, when.offset) < 0)
        return std::unexpected(git_error(failure));
    return GitPtr<git_signature>(raw);
}

std::string hook_date(const git_signature* who) {
    int offset = who->when.offset;
    char zone[16];
    // An offset of -330 gives "-0530", producing "@<seconds> -0530", a form parse_date reads back.
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    return "@" + std::to_string(who->when.time) + " " + zone;
}

Result<Cleanup> cleanup_mode(git_config* config, bool edited) {
    auto mode = config_string(config, "commit.cleanup");
    // Unset, "default" and "scissors" depend on editing: an edited message loses comments (or the
    // scissors tail), a given one only whitespace.
    if (!mode || *mode == "default")
        return edited ? Cleanup::Strip : Cleanup::Whitespace;
    if (*mode == "strip")
        return Cleanup::Strip;
    if (*mode == "whitespace")
        return Cleanup::Whitespace;
    if (*mode == "verbatim")
        return Cleanup::Verbatim;
    if (*mode == "scissors")
        return edited ? Cleanup::Scissors : Cleanup::Whitespace;
    return base::fail("invalid cleanup mode " + *mode);
}

char comment_char(git_config* config) {
    auto value = config_string(config, "core.commentChar");
    // "auto" and an empty value both give '#'; otherwise only the value's first character is used.
    if (!value || value->empty() || *value == "auto")
        return '#';
    return (*value)[0];
}

std::string stripspace(std::string_view text, std::optional<char> comment) {
    std::string out;
    size_t blank_run = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // A comment line is recognised only by its first character.
        if (comment && !line.empty() && line.front() == *comment)
            continue;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        if (line.empty()) {
            ++blank_run;
            continue;
        }
        // Blank runs collapse to one blank line and leading and trailing ones go: "\na
        // \n\n\nb\n\n" becomes "a\n\nb\n".
        if (blank_run > 0 && !out.empty())
            out.push_back('\n');
        blank_run = 0;
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

std::string clean_message(std::string_view text, Cleanup mode, char comment) {
    switch (mode) {
    case Cleanup::Verbatim: {
        std::string out(text);
        if (!out.empty() && out.back() != '\n')
            out.push_back('\n');
        return out;
    }
    case Cleanup::Whitespace: return stripspace(text, std::nullopt);
    case Cleanup::Strip: return stripspace(text, comment);
    case Cleanup::Scissors: {
        // Everything from the scissors line on goes, then whitespace is cleaned.
        std::string scissors = std::string(1, comment) + " ------------------------ >8 ------------------------\n";
        std::string whole(text);
        // The scissors line counts only at the start of the text or right after a newline; the
        // text is cut just after that newline.
        size_t at = whole.starts_with(scissors) ? 0 : whole.find("\n" + scissors);
        if (at != std::string::npos)
            whole.resize(at == 0 ? 0 : at + 1);
        return stripspace(whole, std::nullopt);
    }
    }
    // Reached only with a value outside the enum; the text is then returned unchanged.
    return std::string(text);
}

namespace {

// A trailer line: "Token: value", the token of letters, digits and dashes.
bool is_trailer(std::string_view line) {
    size_t colon = line.find(':');
    // A colon at the start or none at all means no token.
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    for (char c : line.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

} // namespace

std::string append_signoff(std::string message, const git_signature* who) {
    std::string line = std::string("Signed-off-by: ") + who->name + " <" + who->email + ">";
    // Guarantees a final newline before the text is split into lines.
    if (!message.empty() && message.back() != '\n')
        message.push_back('\n');
    // The last paragraph, when it is not the first one, is a trailer block if every line is a trailer or
    // continues one.
    std::vector<std::string_view> lines;
    std::string_view rest(message);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        lines.push_back(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    }
    // Trailing blank lines are dropped, so the last paragraph ends at the last text line.
    while (!lines.empty() && base::trim(lines.back()).empty())
        lines.pop_back();
    size_t start = lines.size();
    while (start > 0 && !base::trim(lines[start - 1]).empty())
        --start;
    // start == 0 means one paragraph only, such as a lone subject, which is never a trailer block.
    bool trailers = start > 0 && start < lines.size();
    for (size_t i = start; trailers && i < lines.size(); ++i)
        trailers = is_trailer(lines[i]) || (i > start && (lines[i][0] == ' ' || lines[i][0] == '\t'));
    // Signing off twice in a row is avoided: the same line already last is not added again.
    if (trailers && lines.back() == line)
        return message;
    // What follows the last non-blank line stays out of the way.
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        kept.append(lines[i]);
        kept.push_back('\n');
    }
    // "Fix\n" becomes "Fix\n\nSigned-off-by: A <a>\n", while a message already ending in a trailer
    // block gets the line appended directly.
    if (!trailers && !kept.empty())
        kept.push_back('\n');
    kept += line + "\n";
    return kept;
}

} // namespace gc::detail
