#pragma once

// A blocking HTTP(S) client on libcurl. Requests never follow redirects, always verify certificates
// (against the default roots plus any extra roots given), connect within a bounded time and end when the
// peer stays silent for longer than the request's timeout (a long transfer that keeps moving goes on). A
// response's body is read pull-style into the caller's buffer, as it arrives. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy) unless the client names one.

#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace tk::net {

using base::Result;

// How a request fails, by the code of its error:
// - Untrusted: the server's certificate did not verify; DeadlineExceeded: the peer stayed silent too long;
//   Cancelled: the thread's cancel check said stop (the message is "cancelled");
// - a proxy that failed: Unauthenticated when it asked for credentials (status 407), PermissionDenied when
//   it refused the tunnel with another status, Unavailable when it could not be reached; the message is the
//   proxy as shown (proxy_shown) over "status N" or the system's reason;
// - anything else Unknown: libcurl's message over its detail.

// One certificate of a PEM bundle (held by reference count).
class Certificate {
public:
    Certificate(const Certificate&);
    Certificate& operator=(const Certificate&);
    ~Certificate();
    void* x509() const { return m_x509; }

private:
    friend Result<std::vector<Certificate>> parse_pem_bundle(std::string_view);
    explicit Certificate(void* x509) : m_x509(x509) {}
    void* m_x509;
};

// Every certificate block of a PEM text, in order; an error when a block does not decode. Other kinds of
// blocks and text around them are skipped.
Result<std::vector<Certificate>> parse_pem_bundle(std::string_view pem);

// A proxy as it may be shown: without the user name and password it may carry.
std::string proxy_shown(std::string_view proxy);

class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // Values of the header `name` (any case), in the order received.
    std::vector<std::string> headers(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
    // Up to `size` body bytes into `buffer`; 0 at the end of the body.
    Result<size_t> read(char* buffer, size_t size);

private:
    friend class HttpRequest;
    struct Transfer;
    explicit HttpResponse(std::unique_ptr<Transfer> t);
    std::unique_ptr<Transfer> m_transfer;
};

class HttpClient;

// While one lives, the blocking requests of its thread consult `check` as they wait (at least every 100 ms)
// and end with the error "cancelled" when it answers true. Nested ones restore the outer check.
class ThreadCancelCheck {
public:
    explicit ThreadCancelCheck(std::function<bool()> check);
    ~ThreadCancelCheck();
    ThreadCancelCheck(const ThreadCancelCheck&) = delete;
    ThreadCancelCheck& operator=(const ThreadCancelCheck&) = delete;

private:
    std::function<bool()> m_previous;
};

class HttpRequest {
public:
    // How long the peer may stay silent: no byte sent or received for this long ends the request.
    HttpRequest& timeout(std::chrono::milliseconds t) {
        m_timeout = t;
        return *this;
    }
    HttpRequest& header(std::string name, std::string value) {
        m_headers.emplace_back(std::move(name) + ": " + std::move(value));
        return *this;
    }
    HttpRequest& body(std::string bytes) {
        m_body = std::make_shared<const std::string>(std::move(bytes));
        return *this;
    }
    // A body shared with the caller, never copied (it may be sent again after a challenge).
    HttpRequest& body(std::shared_ptr<const std::string> bytes) {
        m_body = std::move(bytes);
        return *this;
    }
    HttpRequest& basic_auth(std::string user, base::WipedString password) {
        m_user = std::move(user);
        m_password = std::move(password);
        return *this;
    }
    // Sends the request and waits for the response's status and headers.
    Result<HttpResponse> send();

private:
    friend class HttpClient;
    HttpRequest(std::shared_ptr<const HttpClient> client, std::string method, std::string url)
        : m_client(std::move(client)), m_method(std::move(method)), m_url(std::move(url)) {}
    std::shared_ptr<const HttpClient> m_client;
    std::string m_method, m_url;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::vector<std::string> m_headers;
    std::shared_ptr<const std::string> m_body;
    std::optional<std::string> m_user;
    base::WipedString m_password;
};

struct HttpClientConfig {
    std::string user_agent;
    std::chrono::milliseconds timeout{60000};         // silence allowed, unless the request sets its own
    std::chrono::milliseconds connect_timeout{10000}; // to establish a connection
    std::vector<Certificate> extra_roots;
    std::optional<std::string> proxy;                 // instead of the environment's; "" for none
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    static Result<std::shared_ptr<HttpClient>> build(HttpClientConfig config);
    ~HttpClient();

    HttpRequest request(std::string method, std::string url) const {
        return HttpRequest(shared_from_this(), std::move(method), std::move(url));
    }
    // The proxy a request to `url` goes through, as libcurl chooses it: the configured one, else the
    // environment's (<scheme>_proxy, all_proxy), none for a host that no_proxy names.
    std::optional<std::string> proxy_for(std::string_view url) const;
    const HttpClientConfig& config() const { return m_config; }

private:
    friend class HttpRequest;
    explicit HttpClient(HttpClientConfig config);
    HttpClientConfig m_config;
    void* m_share = nullptr; // connections kept between requests of this client
};

} // namespace tk::net
