/*
 * Wraps a libcurl URL handle: parse() reads the text as written, then rewrites a non-ASCII host
 * into its ASCII form through libidn2 before any part is read. Every getter goes through part(),
 * which copies the string libcurl allocates and frees it. A missing part reads as an empty string,
 * "/", nullopt or false. Copying duplicates the handle, and moving hands it over.
 */
#include "net/url.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>

namespace tk::net {
namespace {

// The ASCII form of a host name given in UTF-8, whatever the process's locale (libcurl's own conversion
// reads the host in the locale's character set, which fails under the C locale).
base::Result<std::string> ascii_host(const std::string& host) {
    // A host made only of ASCII bytes skips libidn2 and comes back unchanged.
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return host;
    char* out = nullptr;
    // The flags have libidn2 normalise the input to NFC and use non-transitional processing.
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        // `out` is freed on the failure path too.
        idn2_free(out);
        return base::fail(base::ErrorCode::Unimplemented,
                          "cannot use the host name " + host + ": " + idn2_strerror(rc));
    }
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

} // namespace

base::Result<Url> Url::parse(std::string_view text) {
    CURLU* u = curl_url();
    if (!u)
        return base::fail("out of memory");
    // Url owns `u` from here, so each early return below frees the handle through its destructor.
    Url url(u);
    std::string copy(text);
    // NON_SUPPORT_SCHEME accepts schemes libcurl does not know, and PATH_AS_IS keeps "." and ".."
    // segments in the path.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK)
        return base::fail(base::ErrorCode::InvalidArgument, curl_url_strerror(rc));
    // An international host name is held in its ASCII form from here on, for every later use.
    if (auto host = url.part(CURLUPART_HOST)) {
        std::string ascii = TRY(ascii_host(*host));
        // Only a host that the conversion changed is written back into the handle.
        if (ascii != *host && curl_url_set(u, CURLUPART_HOST, ascii.c_str(), 0) != CURLUE_OK)
            return base::fail(base::ErrorCode::Unimplemented, "cannot use the host name " + *host);
    }
    return url;
}

Url::Url(const Url& o) : m_handle(curl_url_dup(static_cast<CURLU*>(o.m_handle))) {}
Url& Url::operator=(const Url& o) {
    if (this != &o) {
        curl_url_cleanup(static_cast<CURLU*>(m_handle));
        m_handle = curl_url_dup(static_cast<CURLU*>(o.m_handle));
    }
    return *this;
}
Url::Url(Url&& o) noexcept : m_handle(o.m_handle) { o.m_handle = nullptr; }
Url& Url::operator=(Url&& o) noexcept {
    // Swapping rather than releasing moves the old handle into `o`, whose destructor frees it.
    std::swap(m_handle, o.m_handle);
    return *this;
}
Url::~Url() { curl_url_cleanup(static_cast<CURLU*>(m_handle)); }

std::optional<std::string> Url::part(int which, unsigned flags) const {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(static_cast<CURLU*>(m_handle), static_cast<CURLUPart>(which), &value, flags);
    // libcurl may hand over a value even when it reports a failure; it is freed either way.
    std::optional<std::string> out;
    if (rc == CURLUE_OK && value)
        out = std::string(value);
    curl_free(value);
    return out;
}

std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string Url::user() const { return part(CURLUPART_USER).value_or(""); }
bool Url::has_password() const {
    auto password = part(CURLUPART_PASSWORD);
    return password && !password->empty();
}
std::string Url::host() const { return part(CURLUPART_HOST).value_or(""); }
std::optional<uint16_t> Url::port() const {
    auto p = part(CURLUPART_PORT);
    if (!p)
        return std::nullopt;
    // The port text libcurl returns is converted to a number, e.g. "8080" becomes 8080.
    return static_cast<uint16_t>(std::stoul(*p));
}
uint16_t Url::default_port() const {
    std::string s = scheme();
    if (s == "http")
        return 80;
    if (s == "https")
        return 443;
    // Only http and https are known, so "ftp", for example, gives 0.
    return 0;
}
std::string Url::path() const { return part(CURLUPART_PATH).value_or("/"); }
bool Url::has_query() const { return part(CURLUPART_QUERY).has_value(); }
bool Url::has_fragment() const { return part(CURLUPART_FRAGMENT).has_value(); }

bool Url::set_user(const std::optional<std::string>& user) {
    // nullopt passes null, which removes the user from the URL.
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_USER, user ? user->c_str() : nullptr, 0) == CURLUE_OK;
}
bool Url::set_path(const std::string& path) {
    // The new path is stored as given, with no dot segments removed.
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_PATH, path.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
}
bool Url::set_query(const std::optional<std::string>& query) {
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0) ==
           CURLUE_OK;
}
std::string Url::to_string() const { return part(CURLUPART_URL).value_or(""); }

} // namespace tk::net
