/*
 * Turns a remote address into an SshTarget and judges a server's host key against the known-hosts
 * file. parse_ssh_target sends addresses holding "://" to parse_url_form and all others to
 * parse_scp_form. Both fill a Parts; a missing user is then filled in, and the final checks on
 * host, user and path run the same way for both forms. ssh_home_directory supplies the directory
 * whose .ssh/known_hosts a HostTrust names. check_server_key reads that file and refuses revoked
 * keys before it asks the SSH library whether the key is known for the host and port.
 */
#include "transport/ssh_target.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/text.h"

namespace gc {
namespace {

// Each "%" must be followed by two hex digits, which become one byte: "git%2Dbot" decodes to
// "git-bot". The decoded bytes must form valid UTF-8, so "%C3%A9" passes while a lone "%FF" fails.
Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Positions past the end read as -1, so a trailing "%" or "%4" fails instead of reading
        // beyond the text.
        int high = i + 1 < text.size() ? base::hex_digit_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? base::hex_digit_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return base::fail("invalid percent escape in SSH URL");
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!base::is_valid_utf8(out))
        return base::fail("SSH URL is not UTF-8");
    return out;
}

// Whether valid UTF-8 text holds a C0 control, DEL or a C1 control.
bool has_control(std::string_view text) {
    // Callers pass valid UTF-8, so the byte after a C2 lead is a continuation byte from 80 to BF,
    // and the test against 9F below picks out exactly the C1 range.
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Drops one leading "[" and one trailing "]" independently. "[::1]" becomes "::1" and a plain name
// is unchanged, while "[]" becomes empty, which parse_ssh_target then refuses.
std::string strip_brackets(std::string host) {
    if (host.starts_with('['))
        host.erase(0, 1);
    if (host.ends_with(']'))
        host.pop_back();
    return host;
}

struct Parts {
    std::string host;
    uint16_t port = 22;
    std::string user;
    std::string path;
};

// The URL form: scheme "://" [user "@"] host [":" port] path, without password, query or fragment.
Result<Parts> parse_url_form(std::string_view url) {
    if (!base::is_valid_utf8(url))
        return base::fail("invalid SSH URL");
    // Called only when url holds "://", so sep is never npos here.
    size_t sep = url.find("://");
    std::string_view scheme = url.substr(0, sep);
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
        return base::fail("invalid SSH URL");
    for (char c : scheme)
        if (!is_scheme_char(c))
            return base::fail("invalid SSH URL");
    std::string_view rest = url.substr(sep + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string_view userinfo, hostport = authority;
    // The last "@" splits, so in "a@b@host" the user part is "a@b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string_view host = hostport, port_text;
    // A bracketed literal keeps its brackets until strip_brackets. Only text after "]" may hold a
    // port, and the inside may hold only hex digits, ":" and ".".
    if (hostport.starts_with('[')) {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos)
            return base::fail("invalid SSH URL");
        host = hostport.substr(0, close + 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return base::fail("invalid SSH URL");
        if (!after.empty())
            port_text = after.substr(1);
        for (char c : host.substr(1, host.size() - 2))
            if (base::hex_digit_value(c) < 0 && c != ':' && c != '.')
                return base::fail("invalid SSH URL");
    } else if (size_t colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port_text = hostport.substr(colon + 1);
    }
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || std::string_view("#/<>?@\\^|").find(c) != std::string_view::npos ||
            (c == '[' && !host.starts_with('[')))
            return base::fail("invalid SSH URL");
    std::optional<uint16_t> port;
    if (!port_text.empty()) {
        uint32_t value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9')
                return base::fail("invalid SSH URL");
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535)
                return base::fail("invalid SSH URL");
        }
        port = static_cast<uint16_t>(value);
    }
    std::string_view password;
    // The password is split off only so that its presence can be refused below; an empty one, as
    // in "user:@host", passes.
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        password = userinfo.substr(colon + 1);
        userinfo = userinfo.substr(0, colon);
    }
    // query stays npos only when the tail has neither "?" nor "#"; any other value means a query
    // or fragment, which is refused.
    size_t query = tail.find_first_of("?#");
    std::string_view path = tail.substr(0, query);

    std::string lower_scheme = base::ascii_lower(scheme);
    if ((lower_scheme != "ssh" && lower_scheme != "git+ssh" && lower_scheme != "ssh+git") || !password.empty() ||
        query != std::string_view::npos)
        return base::fail("unsupported SSH URL components");
    if (host.empty())
        return base::fail("SSH URL has no host");

    Parts parts;
    parts.host = strip_brackets(std::string(host));
    parts.port = port.value_or(22);
    parts.user = TRY(percent_decode(userinfo));
    // "/~" keeps the path relative to the home directory.
    if (path.starts_with("/~"))
        path.remove_prefix(1);
    parts.path = TRY(percent_decode(path));
    return parts;
}

// The scp-like form [user "@"] host ":" path; nothing is decoded.
Result<Parts> parse_scp_form(std::string_view url) {
    // When there is a "[", the separator is the ":" of the first "]:" after it, so
    // "git@[::1]:repo" splits into "git@[::1]" and "repo". Otherwise it is the first ":", so
    // "host:a:b" has the path "a:b".
    size_t separator = std::string_view::npos;
    if (size_t open = url.find('['); open != std::string_view::npos) {
        if (size_t close = url.find("]:", open); close != std::string_view::npos)
            separator = close + 1;
    } else {
        separator = url.find(':');
    }
    if (separator == std::string_view::npos)
        return base::fail("SSH remote must have host:path or ssh:// form");
    std::string_view authority = url.substr(0, separator);
    std::string_view path = url.substr(separator + 1);
    if (!base::is_valid_utf8(authority))
        return base::fail("invalid SSH authority");
    if (!base::is_valid_utf8(path))
        return base::fail("invalid SSH path");
    Parts parts;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user = std::string(authority.substr(0, at));
        parts.host = strip_brackets(std::string(authority.substr(at + 1)));
    } else {
        parts.host = strip_brackets(std::string(authority));
    }
    parts.path = std::string(path);
    return parts;
}

// An unset variable, or one that is not UTF-8, counts as absent.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !base::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace

Result<SshTarget> parse_ssh_target(std::string_view url, const std::optional<std::string>& configured_user) {
    Parts parts = url.find("://") != std::string_view::npos ? TRY(parse_url_form(url)) : TRY(parse_scp_form(url));
    // The first source that is present wins even when it is empty. A USER set to "" stops the
    // search, and the empty user is then refused below.
    if (parts.user.empty()) {
        std::optional<std::string> fallback = configured_user;
        if (!fallback)
            fallback = environment_text("USER");
        if (!fallback)
            fallback = environment_text("USERNAME");
        if (!fallback)
            return base::fail("SSH remote needs a username");
        parts.user = std::move(*fallback);
    }
    // These checks cover both forms; the scp-like parser itself only checks for UTF-8.
    if (parts.host.empty() || parts.user.empty() || parts.path.empty() || parts.path.starts_with('-') ||
        has_control(parts.host) || has_control(parts.user) || has_control(parts.path))
        return base::fail("invalid SSH host, username, or repository path");
    return SshTarget{std::move(parts.host), parts.port, std::move(parts.user), std::move(parts.path)};
}

Result<std::string> ssh_home_directory() {
    // A HOME that is set but empty falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    // An entry larger than this buffer makes getpwuid_r fail, which ends in the failure below
    // without a retry.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return base::fail("no home directory for SSH host trust");
}

Result<void> check_server_key(const HostTrust& trust, const tk::ssh::PublicKey& server_key) {
    // Without a readable UTF-8 file, no key is accepted.
    auto text = base::read_file(trust.known_hosts);
    if (!text || !base::is_valid_utf8(*text))
        return base::fail("cannot read ~/.ssh/known_hosts; trust the server explicitly first");

    // A revoked key is refused whatever host its line names.
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is taken whole.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto words = base::split_whitespace(line);
        if (words.empty() || words[0] != "@revoked")
            continue;
        // The fields are "@revoked", the host patterns, the key type and the base64 key. A short
        // line, or a key that does not parse, fails the whole check instead of being skipped.
        if (words.size() < 4)
            return base::fail("malformed revoked SSH host key");
        tk::ssh::PublicKey revoked = TRY(tk::ssh::PublicKey::parse_base64(words[3]));
        if (revoked == server_key)
            return base::fail("SSH host key is explicitly revoked");
    }

    // The library lookup runs only after no revoked line has matched. Unknown and OtherTypes
    // become failures with advice, and any other result returns success.
    tk::ssh::KnownHost known = TRY(tk::ssh::check_known_hosts(trust.host, trust.port, server_key, *text));
    if (known == tk::ssh::KnownHost::Unknown)
        return base::fail("unknown SSH host key; verify and add it to ~/.ssh/known_hosts first");
    if (known == tk::ssh::KnownHost::OtherTypes)
        return base::fail("no " + server_key.type_name() + " host key is known for " +
                          tk::ssh::known_host_name(trust.host, trust.port) +
                          ", only keys of other types; verify and add it to ~/.ssh/known_hosts first");
    return {};
}

} // namespace gc
