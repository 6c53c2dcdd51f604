/*
 * Implements libgit2's smart subtransport on top of an HTTP client. http_transport_factory
 * snapshots the configuration, builds the client and one credential scope per http(s) remote URL,
 * and passes make_subtransport to libgit2. Each action then creates or reuses one shared
 * HttpOperation, whose mutex serializes requests and whose deadline bounds the whole connection.
 * List services get their GET response at once; other services get an HttpStream that buffers
 * writes and sends them as one POST on its first read. Every response chunk passes through size
 * accounting and a PktScanner before libgit2 sees it.
 */
#include "transport/http_transport.h"

#include <git2/sys/transport.h>

#include <atomic>

#include "base/text.h"
#include "git/git_util.h"
#include "transport/https_settings.h"

namespace gc {
namespace {

using Clock = std::chrono::steady_clock;

// Stored in milliseconds and atomic, so tests can change them while other threads read them
// through http_limits.
std::atomic<int64_t> g_operation_ms{180000};
std::atomic<int64_t> g_request_ms{60000};

using base::ErrorCode;
using base::fail;

// What went wrong at the proxy, in the user's words; nullopt when the error is not the proxy's. The
// client's error names the proxy over its status or the system's reason.
std::optional<std::string> proxy_failure(const base::Error& error) {
    // The last of the error's messages becomes the cause: an Unavailable error yields "cannot
    // connect to Git HTTP proxy <message>: <cause>".
    std::string proxy = "Git HTTP proxy " + error.message();
    const std::string& cause = error.messages().back();
    switch (error.code()) {
    case ErrorCode::Unauthenticated: return proxy + " requires authentication (" + cause + ")";
    case ErrorCode::PermissionDenied: return proxy + " refused the connection (" + cause + ")";
    case ErrorCode::Unavailable: return "cannot connect to " + proxy + ": " + cause;
    default: return std::nullopt;
    }
}

} // namespace

HttpLimits http_limits() {
    return {std::chrono::milliseconds(g_operation_ms.load()), std::chrono::milliseconds(g_request_ms.load())};
}

void set_http_limits_for_testing(HttpLimits limits) {
    g_operation_ms = limits.operation.count();
    g_request_ms = limits.request.count();
}

// Fails once the deadline fixed in action has passed; otherwise the time left bounds both each
// request's timeout and the credential helper.
Result<std::chrono::nanoseconds> operation_remaining_time(const HttpOperation& op) {
    auto left = op.deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return fail("Git HTTP operation timed out");
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Result<tk::net::HttpResponse> http_exchange(HttpOperation& op, std::string_view service, bool list,
                                            std::shared_ptr<const std::string> body) {
    // Trailing slashes are dropped before the suffix, so ".../repo.git/" and ".../repo.git" with
    // service "git-upload-pack" both give ".../repo.git/info/refs?service=git-upload-pack" for a
    // list and ".../repo.git/git-upload-pack" for a POST.
    tk::net::Url url = op.url;
    std::string path = url.path();
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    path += list ? "/info/refs" : "/" + std::string(service);
    if (!url.set_path(path) || !url.set_query(list ? std::optional<std::string>("service=" + std::string(service))
                                                   : std::nullopt))
        return fail("invalid Git HTTP URL");
    std::string request_url = url.to_string();
    // The same text is sent as Accept and required back in Content-Type, for example
    // "application/x-git-upload-pack-advertisement" for a list and "...-result" for a POST.
    std::string expected_type =
        "application/x-" + std::string(service) + "-" + (list ? "advertisement" : "result");

    // The loop repeats only after a 401 answered with fresh credentials; every other outcome
    // returns.
    for (;;) {
        auto remaining = TRY(operation_remaining_time(op));
        // Each try gets the shorter of the time left and the per-request limit: with 45 s left and
        // a 60 s limit, 45 s.
        auto timeout = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining), http_limits().request);
        auto request = op.client->request(list ? "GET" : "POST", request_url);
        // A limit on silence, not on the whole transfer: a large pack over a slow link keeps going.
        request.timeout(std::max(timeout, std::chrono::milliseconds(1)));
        request.header("Accept", expected_type);
        if (!list) {
            request.header("Content-Type", "application/x-" + std::string(service) + "-request");
            request.body(body); // shared, not copied: a push body is held once
        }
        // Once filled, credentials stay on the operation and go with every later request of the
        // connection.
        if (op.credentials)
            request.basic_auth(op.credentials->username, op.credentials->password);
        auto response = request.send();
        // Only a certificate failure keeps a code for libgit2; the other failures become fixed
        // texts, except a proxy failure, which proxy_failure describes.
        if (!response) {
            if (response.error().code() == ErrorCode::Untrusted)
                return fail(ErrorCode::Untrusted, "Git HTTPS certificate verification failed");
            if (response.error().code() == ErrorCode::DeadlineExceeded)
                return fail("Git HTTP request timed out");
            if (auto proxy = proxy_failure(response.error()))
                return fail(*proxy);
            return fail("Git HTTP request failed");
        }
        int status = response->status();
        if (status == 407) {
            // Only a proxy answers so: the request went through one in plain HTTP.
            std::string proxy = op.client->proxy_for(request_url).value_or("");
            return fail("Git HTTP proxy " + tk::net::proxy_shown(proxy) + " requires authentication (status 407)");
        }
        // A status from 100 to 599 other than 2xx, 401 and 407 ends in the generic status failure
        // below, so a 3xx redirect is never followed.
        if (status < 100 || status > 599)
            return fail("Git HTTP server sent an invalid status line");
        if (status == 401) {
            // A second 401 anywhere in the same operation means the supplied credentials were
            // rejected; helpers are asked at most once per operation.
            if (op.auth_attempted)
                return fail(ErrorCode::Unauthenticated,
                            "authentication failed: Git server rejected the supplied credentials");
            // Marked before asking, so a later 401 in this operation fails as rejected instead of
            // asking again.
            op.auth_attempted = true;
            if (!offers_basic(response->headers("WWW-Authenticate")))
                return fail("Git server did not offer supported HTTP Basic authentication");
            // The helper may use only the time left in the operation.
            auto left = TRY(operation_remaining_time(op));
            auto credentials = fill_credentials(op.scope, left);
            if (!credentials)
                return fail(credentials.error().message());
            op.credentials = std::move(*credentials);
            continue;
        }
        if (status >= 200 && status <= 299) {
            // Only a 2xx answer carrying the expected type, case and parameters aside, reaches
            // libgit2.
            if (!content_type_matches(response->header("Content-Type"), expected_type))
                return fail("Git server did not return the expected smart HTTP content type");
            return std::move(*response);
        }
        return fail("Git HTTP server returned status " + std::to_string(status));
    }
}

// A stream built with a response, as for a list service, counts as sent, so write refuses it at
// once.
HttpStream::HttpStream(std::shared_ptr<HttpOperation> op, std::string service,
                       std::optional<tk::net::HttpResponse> response)
    : m_response(std::move(response)), m_operation(std::move(op)), m_service(std::move(service)),
      m_sent(m_response.has_value()) {}

Result<size_t> HttpStream::write(const char* data, size_t size) {
    if (m_sent || m_response)
        return fail("Git HTTP request already sent");
    // Checked before appending: with 256 MiB already buffered, any further non-empty write fails
    // and the buffer stays as it was.
    if (m_body.size() + size > k_http_body_limit)
        return fail("Git HTTP upload exceeds 256 MiB");
    m_body.append(data, size);
    return size;
}

Result<size_t> HttpStream::read(char* buffer, size_t size) {
    if (size == 0)
        return 0;
    // The first read sends the buffered body as the POST; later reads only drain that response.
    if (!m_response) {
        // The operation lock is held for the whole exchange, credential retry included, so
        // requests of one connection never overlap.
        std::lock_guard lock(m_operation->mutex);
        auto body = std::make_shared<const std::string>(std::move(m_body));
        // The moved-from buffer is reset to a known empty string.
        m_body = std::string();
        auto response = http_exchange(*m_operation, m_service, false, std::move(body));
        // A stream reports its failure by text alone, with libgit2's generic code.
        if (!response)
            return fail(response.error().chain());
        m_response = std::move(*response);
        m_sent = true;
    }
    // Each chunk is counted and scanned before it is handed on, so an oversized response or a
    // server ERR line stops the read with its own message.
    auto n = m_response->read(buffer, size);
    if (!n)
        return fail("Git HTTP response read failed");
    if (auto too_large = account_received(m_received, *n))
        return fail(*too_large);
    if (auto server_error = m_scanner.feed(std::string_view(buffer, *n)))
        return fail(*server_error);
    return *n;
}

// One operation per subtransport: the first action parses and checks the URL, finds its scope and
// fixes the deadline; later actions reuse it and must name the same URL text.
Result<std::unique_ptr<HttpStream>> HttpSubtransport::action(const std::string& url_text, Service service) {
    std::lock_guard lock(m_mutex);
    if (!m_operation) {
        auto parsed = tk::net::Url::parse(url_text);
        if (!parsed)
            // A host name with no ASCII form is named; any other fault is the URL's.
            return fail(parsed.error().code() == ErrorCode::Unimplemented ? parsed.error().message()
                                                                          : "invalid Git HTTP URL");
        std::string scheme = parsed->scheme();
        if ((scheme != "http" && scheme != "https") || parsed->host().empty() || parsed->has_query() ||
            parsed->has_fragment() || parsed->has_password())
            return fail("Git HTTP requires an HTTP(S) URL without query, fragment, or embedded password");
        const CredentialScope* scope = nullptr;
        // Scopes match on the exact URL text, as the factory built them from the remote's URL and
        // push URL.
        for (const auto& s : m_scopes)
            if (s.url == url_text) {
                scope = &s;
                break;
            }
        if (!scope)
            return fail("Git HTTP remote has no matching credential scope");
        // The user name is removed from the request URL; credentials reach requests only through
        // fill_credentials.
        if (!parsed->set_user(std::nullopt))
            return fail("invalid Git HTTP username");
        auto op = std::make_shared<HttpOperation>(std::move(*parsed));
        op->client = m_client;
        op->scope = *scope;
        // The deadline starts at the first action and covers every later request of the
        // connection.
        op->deadline = Clock::now() + http_limits().operation;
        op->url_text = url_text;
        m_operation = std::move(op);
    }
    // Taken while m_mutex is still held; HttpStream::read takes only this lock, so the two locks
    // are never taken in the reverse order.
    std::lock_guard op_lock(m_operation->mutex);
    if (m_operation->url_text != url_text)
        return fail("Git HTTP remote changed during an operation");
    std::string name(service_program(service));
    // Nothing is sent yet: the stream collects the request body and posts it on its first read.
    if (!is_list_service(service))
        return std::make_unique<HttpStream>(m_operation, name, std::nullopt);
    // A list service sends its GET now, so the stream starts with the response in hand.
    auto response = TRY(http_exchange(*m_operation, name, true, nullptr));
    return std::make_unique<HttpStream>(m_operation, name, std::move(response));
}

namespace {

// libgit2's structures with the C++ objects behind them; the libgit2 part comes first.
using StreamC = SmartStream<HttpStream>;

// The callbacks cast libgit2's subtransport pointer back to this struct to reach self.
struct SubtransportC {
    git_smart_subtransport parent;
    HttpSubtransport* self;
};

// Carries the factory's scopes and client to make_subtransport through libgit2's param pointer.
struct Prepared {
    std::vector<CredentialScope> scopes;
    std::shared_ptr<tk::net::HttpClient> client;
};

// Deletes the HttpStream, then its wrapper, reached by the same kind of cast as the subtransport.
void stream_free(git_smart_subtransport_stream* stream) {
    auto* c = reinterpret_cast<StreamC*>(stream);
    delete c->self;
    delete c;
}

// A failed action is reported with the error's text as GIT_ERROR_NET; any exception becomes a
// generic failure instead of crossing into libgit2's C code.
int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* transport, const char* url,
                        git_smart_service_t action) try {
    auto service = service_from_libgit2(action);
    if (!service)
        return report_transport_error("unknown Git service requested");
    auto stream = reinterpret_cast<SubtransportC*>(transport)->self->action(url, *service);
    if (!stream)
        return report_transport_error(stream.error(), GIT_ERROR_NET);
    *out = &StreamC::wrap(transport, *stream, stream_free)->parent;
    return 0;
} catch (...) {
    return report_transport_error("Git HTTP transport failed");
}

// Nothing to release here; the operation and its client live until subtransport_free.
int subtransport_close(git_smart_subtransport*) { return 0; }

void subtransport_free(git_smart_subtransport* transport) {
    auto* c = reinterpret_cast<SubtransportC*>(transport);
    delete c->self;
    delete c;
}

// Called by git_transport_smart while the factory's Prepared is still alive; its scopes and client
// move into the new HttpSubtransport.
int make_subtransport(git_smart_subtransport** out, git_transport*, void* param) try {
    auto* prepared = static_cast<Prepared*>(param);
    auto* c = new SubtransportC{};
    c->parent.action = subtransport_action;
    c->parent.close = subtransport_close;
    c->parent.free = subtransport_free;
    c->self = new HttpSubtransport(std::move(prepared->scopes), std::move(prepared->client));
    *out = &c->parent;
    return 0;
} catch (...) {
    return report_transport_error("Git HTTP transport failed");
}

} // namespace

int http_transport_factory(git_transport** out, git_remote* owner, void*) try {
    auto config = context_config_snapshot();
    // A configuration snapshot that cannot be taken is reported with GIT_ERROR_NONE.
    if (!config)
        return report_transport_error(config.error().message(), GIT_ERROR_NONE);
    GitPtr<git_config> snapshot = std::move(*config);
    auto client = build_http_client(snapshot.get());
    if (!client)
        return report_transport_error(client.error().message());

    Prepared prepared;
    prepared.client = std::move(*client);
    // Both the fetch and the push URL get a scope when they parse as http or https; a null push
    // URL is skipped, while a URL that is not UTF-8 fails the whole transport.
    for (const char* raw : {git_remote_url(owner), git_remote_pushurl(owner)}) {
        if (!raw)
            continue;
        if (!base::is_valid_utf8(raw))
            return report_transport_error("Git remote URL is not valid text");
        auto url = tk::net::Url::parse(raw);
        if (!url || (url->scheme() != "http" && url->scheme() != "https"))
            continue;
        auto scope = build_credential_scope(snapshot.get(), raw, *url);
        if (!scope)
            return report_transport_error(scope.error().message());
        prepared.scopes.push_back(std::move(*scope));
    }
    // The 1 marks the subtransport as stateless RPC, the mode libgit2 uses for HTTP.
    git_smart_subtransport_definition definition{make_subtransport, 1, &prepared};
    return git_transport_smart(out, owner, &definition);
} catch (...) {
    return report_transport_error("Git HTTP transport failed");
}

} // namespace gc
