/*
 * Wraps a libcurl URL handle to parse text, read single parts and change some of them. parse owns
 * the handle from the start and frees it if parsing fails. Copies duplicate the handle, moves
 * transfer it, and the destructor frees whatever handle remains. Every getter goes through part,
 * which turns libcurl's allocated string into a std::string.
 */
#include "toolkit/sys/url.h"

#include <curl/curl.h>

namespace tk::net {

std::expected<Url, std::string> Url::parse(std::string_view text) {
    CURLU* u = curl_url();
    if (!u)
        return std::unexpected("out of memory");
    std::string copy(text);
    // The URL is set with the flags that accept schemes libcurl does not support and keep the path
    // as written, without collapsing dot segments.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return std::unexpected(curl_url_strerror(rc));
    }
    return Url(u);
}

Url::Url(const Url& o) : m_handle(curl_url_dup(static_cast<CURLU*>(o.m_handle))) {}
// Assigning a URL to itself keeps the current handle instead of freeing it before duplicating it.
Url& Url::operator=(const Url& o) {
    if (this != &o) {
        curl_url_cleanup(static_cast<CURLU*>(m_handle));
        m_handle = curl_url_dup(static_cast<CURLU*>(o.m_handle));
    }
    return *this;
}
Url::Url(Url&& o) noexcept : m_handle(o.m_handle) { o.m_handle = nullptr; }
// The moved-from object takes the old handle, so its destructor frees it.
Url& Url::operator=(Url&& o) noexcept {
    std::swap(m_handle, o.m_handle);
    return *this;
}
Url::~Url() { curl_url_cleanup(static_cast<CURLU*>(m_handle)); }

// Any libcurl error, including a part that is absent, becomes nullopt; the returned string is
// copied before libcurl's buffer is released.
std::optional<std::string> Url::part(int which, unsigned flags) const {
    char* value = nullptr;
    if (curl_url_get(static_cast<CURLU*>(m_handle), static_cast<CURLUPart>(which), &value, flags) != CURLUE_OK)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::string Url::user() const { return part(CURLUPART_USER).value_or(""); }
bool Url::has_password() const { return part(CURLUPART_PASSWORD).has_value(); }
// Asking for Punycode makes an internationalised host come back in its ASCII form.
std::string Url::host() const { return part(CURLUPART_HOST, CURLU_PUNYCODE).value_or(""); }
std::optional<uint16_t> Url::port() const {
    auto p = part(CURLUPART_PORT);
    if (!p)
        return std::nullopt;
    return static_cast<uint16_t>(std::stoul(*p));
}
// Only http (80) and https (443) are known; any other scheme gives 0.
uint16_t Url::default_port() const {
    std::string s = scheme();
    if (s == "http")
        return 80;
    if (s == "https")
        return 443;
    return 0;
}
// A URL with no path part reads as "/".
std::string Url::path() const { return part(CURLUPART_PATH).value_or("/"); }
bool Url::has_query() const { return part(CURLUPART_QUERY).has_value(); }
bool Url::has_fragment() const { return part(CURLUPART_FRAGMENT).has_value(); }

bool Url::set_user(const std::optional<std::string>& user) {
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_USER, user ? user->c_str() : nullptr, 0) == CURLUE_OK;
}
bool Url::set_path(const std::string& path) {
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_PATH, path.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
}
bool Url::set_query(const std::optional<std::string>& query) {
    return curl_url_set(static_cast<CURLU*>(m_handle), CURLUPART_QUERY, query ? query->c_str() : nullptr, 0) ==
           CURLUE_OK;
}
std::string Url::to_string() const { return part(CURLUPART_URL).value_or(""); }

} // namespace tk::net
