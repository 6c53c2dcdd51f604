#pragma once

// URLs parsed as written: parts keep their percent-encoding, paths are not normalised, the scheme is
// lower-cased and the host given in ASCII form.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tk::net {

class Url {
public:
    // Fails with InvalidArgument and libcurl's message for a malformed URL, with Unimplemented and "cannot
    // use the host name ..." for a host name that has no ASCII form.
    static base::Result<Url> parse(std::string_view text);
    Url(const Url&);
    Url& operator=(const Url&);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    std::string scheme() const;
    std::string user() const;  // empty when there is none
    // True for a password that is not empty: "user:@host" names a user and no password.
    bool has_password() const;
    std::string host() const;  // empty when there is none
    std::optional<uint16_t> port() const; // only when the URL names one
    uint16_t default_port() const;         // of the scheme (0 when unknown)
    std::string path() const;
    bool has_query() const;
    bool has_fragment() const;

    bool set_user(const std::optional<std::string>& user);
    bool set_path(const std::string& path);
    bool set_query(const std::optional<std::string>& query);

    std::string to_string() const;

private:
    explicit Url(void* handle) : m_handle(handle) {}
    std::optional<std::string> part(int which, unsigned flags = 0) const;
    void* m_handle;
};

} // namespace tk::net
