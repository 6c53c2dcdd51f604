#pragma once

// The smart-HTTP transport that libgit2 uses for "http" and "https" remotes: one GET of the reference
// advertisement per list service, one POST per negotiation or upload round, all of one connection held
// to a common deadline, HTTP Basic challenges answered from credential helpers, redirects never followed.

#include <git2.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "transport/http_answer.h"
#include "transport/pkt_scan.h"
#include "net/url.h"
#include "transport/context.h"
#include "transport/http_answer.h"
#include "transport/pkt_scan.h"
#include "transport/credentials.h"

namespace gc {

struct HttpLimits {
    std::chrono::milliseconds operation{180000}; // from the first action
    std::chrono::milliseconds request{60000};    // at most, per request
};
HttpLimits http_limits();
// For tests: shorter limits than the real ones.
void set_http_limits_for_testing(HttpLimits limits);


// State shared by all requests of one connection.
struct HttpOperation {
    explicit HttpOperation(tk::net::Url base) : url(std::move(base)) {}
    std::mutex mutex;
    tk::net::Url url; // without its user name
    std::shared_ptr<tk::net::HttpClient> client;
    CredentialScope scope;
    std::chrono::steady_clock::time_point deadline;
    std::string url_text;
    std::optional<Credentials> credentials;
    bool auth_attempted = false;
};

Result<std::chrono::nanoseconds> operation_remaining_time(const HttpOperation& op);

// Sends one request of the operation (answering one Basic challenge) and returns the response. The caller
// holds the operation's lock. Rejected credentials fail with Unauthenticated, a certificate that does not
// verify with Untrusted (libgit2's GIT_EAUTH and GIT_ECERTIFICATE).
Result<tk::net::HttpResponse> http_exchange(HttpOperation& op, std::string_view service, bool list,
                                            std::shared_ptr<const std::string> body);

class HttpStream {
public:
    static constexpr const char* k_failure = "Git HTTP stream failed";
    HttpStream(std::shared_ptr<HttpOperation> op, std::string service, std::optional<tk::net::HttpResponse> response);
    Result<size_t> write(const char* data, size_t size);
    Result<size_t> read(char* buffer, size_t size);

private:
    std::optional<tk::net::HttpResponse> m_response;
    std::string m_body;
    std::shared_ptr<HttpOperation> m_operation;
    std::string m_service;
    uint64_t m_received = 0;
    bool m_sent;
    PktScanner m_scanner;
};

class HttpSubtransport {
public:
    HttpSubtransport(std::vector<CredentialScope> scopes, std::shared_ptr<tk::net::HttpClient> client)
        : m_scopes(std::move(scopes)), m_client(std::move(client)) {}
    Result<std::unique_ptr<HttpStream>> action(const std::string& url, Service service);

private:
    std::vector<CredentialScope> m_scopes;
    std::shared_ptr<tk::net::HttpClient> m_client;
    std::mutex m_mutex;
    std::shared_ptr<HttpOperation> m_operation;
};

// libgit2's factory for "http" and "https".
int http_transport_factory(git_transport** out, git_remote* owner, void* param);

} // namespace gc
