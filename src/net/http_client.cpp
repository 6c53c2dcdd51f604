/*
 * Carries out blocking HTTP(S) requests on libcurl's multi interface, with one multi handle and
 * one easy handle per request. HttpRequest::send configures the easy handle, chooses the proxy
 * itself through proxy_for, and pumps until the response headers are in. The returned HttpResponse
 * owns the Transfer and pulls body bytes through read, which pauses and resumes libcurl around the
 * caller's buffer. Each Transfer holds a shared_ptr to its HttpClient, whose share handle keeps
 * connections between requests and whose extra roots the TLS setup callback reads. Cancellation
 * comes from a thread_local check, installed by ThreadCancelCheck and consulted on every pump
 * round.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string.h>
#include <mutex>

#include <arpa/inet.h>

#include <cstdlib>

#include "base/text.h"
#include "net/url.h"

namespace tk::net {

// The cancel check of the thread's innermost ThreadCancelCheck, if any.
static thread_local std::function<bool()> t_cancel_check;
namespace {

// libcurl's global setup runs once per process, whichever thread first builds a client or sends a
// request.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps the libcurl results that callers tell apart onto error codes: certificate and pinning
// failures become Untrusted, and a timeout becomes DeadlineExceeded; every other result is
// Unknown.
base::ErrorCode curl_error_code(CURLcode code) {
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return base::ErrorCode::Untrusted;
    case CURLE_OPERATION_TIMEDOUT: return base::ErrorCode::DeadlineExceeded;
    default: return base::ErrorCode::Unknown;
    }
}

// libcurl's message for `code` over the transfer's detail, if any.
base::Error curl_error(CURLcode code, const char* detail) {
    // With no detail (a null or empty error buffer) the message is libcurl's text alone; otherwise
    // the detail leads and libcurl's text is added as its context.
    if (!detail || !*detail)
        return base::Error::with_code(curl_error_code(code), curl_easy_strerror(code));
    return base::Error::with_code(curl_error_code(code), detail).context(curl_easy_strerror(code));
}

// An environment variable, when set (possibly empty).
std::optional<std::string> environment(const char* name) {
    // Unset and set-but-empty differ: an empty value still counts as set, so proxy_for stops
    // looking at later variables and then treats the empty proxy as none.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Whether a no_proxy list names `host`, as libcurl reads it: "*" for every host; else names separated by
// commas or spaces, each matching the host itself or, as a domain, any name under it; IP addresses match
// exactly or, with "/bits", as a network.
bool no_proxy_names(std::string_view host, std::string_view list) {
    list = base::trim(list);
    if (list.empty())
        return false;
    if (list == "*")
        return true;
    // The brackets of an IPv6 literal such as "[::1]" are dropped so that it parses as an address,
    // and a trailing dot of a fully qualified name is dropped too.
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    std::string name = base::ascii_lower(host);
    if (name.ends_with('.'))
        name.pop_back();
    in_addr v4{};
    in6_addr v6{};
    // An address host is matched only against address tokens below; a token that does not parse in
    // the host's family is skipped. A name host compares every token as a domain.
    bool is_v4 = ::inet_pton(AF_INET, name.c_str(), &v4) == 1;
    bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
    size_t at = 0;
    // Tokens are runs between commas, spaces or tabs; runs of separators are skipped, and an empty
    // token at the end is ignored.
    while (at < list.size()) {
        while (at < list.size() && (list[at] == ',' || list[at] == ' ' || list[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t')
            ++end;
        std::string token = base::ascii_lower(list.substr(at, end - at));
        at = end;
        if (token.empty())
            continue;
        if (is_v4 || is_v6) {
            std::string address = token;
            int bits = is_v4 ? 32 : 128;
            if (size_t slash = token.find('/'); slash != std::string::npos) {
                address = token.substr(0, slash);
                bits = std::atoi(token.c_str() + slash + 1);
            }
            unsigned char want[16] = {}, have[16] = {};
            size_t size = is_v4 ? 4 : 16;
            if (::inet_pton(is_v4 ? AF_INET : AF_INET6, address.c_str(), want) != 1 || bits < 0 ||
                bits > static_cast<int>(size * 8))
                continue;
            std::memcpy(have, is_v4 ? static_cast<const void*>(&v4) : static_cast<const void*>(&v6), size);
            bool same = true;
            // Compares the leading `bits` bits, most significant first: bit 9 lies in byte 1 under
            // the mask 0x80 >> 1.
            for (int bit = 0; bit < bits && same; ++bit)
                same = ((want[bit / 8] ^ have[bit / 8]) & (0x80 >> (bit % 8))) == 0;
            if (same)
                return true;
            continue;
        }
        // A leading dot is optional, so ".example.com" and "example.com" both match example.com
        // and git.example.com. Neither matches notexample.com, because the character before the
        // suffix must be a dot.
        if (token.starts_with('.'))
            token.erase(0, 1);
        if (token.ends_with('.'))
            token.pop_back();
        if (token.empty())
            continue;
        if (name == token || (name.size() > token.size() && name.ends_with(token) &&
                              name[name.size() - token.size() - 1] == '.'))
            return true;
    }
    return false;
}

} // namespace

std::string proxy_shown(std::string_view proxy) {
    size_t start = proxy.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t at = proxy.find('@', start);
    size_t slash = proxy.find('/', start);
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
        return std::string(proxy);
    return std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
}

std::optional<std::string> HttpClient::proxy_for(std::string_view url_text) const {
    // An address that does not parse here is still sent through the proxy; only no_proxy cannot judge it.
    auto url = Url::parse(url_text);
    // When the URL does not parse, the scheme is whatever precedes "://", lowercased; with no
    // "://" at all, the whole text becomes the scheme.
    std::string scheme = url ? url->scheme() : base::ascii_lower(url_text.substr(0, url_text.find("://")));
    // A configured proxy, even "", wins over every environment variable; "" then means no proxy.
    std::optional<std::string> proxy = m_config.proxy;
    if (!proxy) {
        // libcurl reads only the lowercase http_proxy (a CGI program may be handed HTTP_PROXY by a client).
        std::string variable = scheme + "_proxy";
        proxy = environment(variable.c_str());
        // For schemes other than http, the uppercase name (HTTPS_PROXY, for one) is tried after
        // the lowercase one.
        if (!proxy && scheme != "http") {
            std::string upper = variable;
            for (char& c : upper)
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            proxy = environment(upper.c_str());
        }
        if (!proxy)
            proxy = environment("all_proxy");
        if (!proxy)
            proxy = environment("ALL_PROXY");
    }
    // An empty proxy from any source means a direct connection.
    if (!proxy || proxy->empty())
        return std::nullopt;
    auto no_proxy = environment("no_proxy");
    if (!no_proxy)
        no_proxy = environment("NO_PROXY");
    // no_proxy applies to configured and environment proxies alike, but only when the URL parsed,
    // since the check needs a host.
    if (url && no_proxy && no_proxy_names(url->host(), *no_proxy))
        return std::nullopt;
    return proxy;
}

// Copies share one X509 object and raise its reference count; assignment and the destructor lower
// it, so the object is freed with its last holder.
Certificate::Certificate(const Certificate& o) : m_x509(o.m_x509) { X509_up_ref(static_cast<X509*>(m_x509)); }
Certificate& Certificate::operator=(const Certificate& o) {
    if (this != &o) {
        // Taking the new reference before releasing the old one keeps the object alive when both
        // Certificates hold the same X509.
        X509_up_ref(static_cast<X509*>(o.m_x509));
        X509_free(static_cast<X509*>(m_x509));
        m_x509 = o.m_x509;
    }
    return *this;
}
Certificate::~Certificate() { X509_free(static_cast<X509*>(m_x509)); }

// Reads PEM blocks one after another from a memory BIO until OpenSSL reports no further start
// line, which is the normal end. Any other read error, or a certificate block whose DER does not
// decode, fails the whole bundle. Empty input yields an empty vector.
Result<std::vector<Certificate>> parse_pem_bundle(std::string_view pem) {
    std::vector<Certificate> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return base::fail("cannot read PEM data");
    // Without this, stale errors queued on this thread could be mistaken for the cause of the
    // loop's last read failure.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
            unsigned long err = ERR_peek_last_error();
            // Only "no start line" ends the bundle quietly; PEM_read_bio reports it once no block
            // remains.
            bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            BIO_free(bio);
            if (!at_end)
                return base::fail("malformed PEM block");
            return out;
        }
        std::string_view kind(name);
        bool certificate = kind == "CERTIFICATE" || kind == "X509 CERTIFICATE" || kind == "TRUSTED CERTIFICATE";
        std::string failure;
        if (certificate) {
            const unsigned char* p = data;
            // TRUSTED CERTIFICATE blocks carry OpenSSL's auxiliary trust data after the
            // certificate, which only the _AUX reader accepts.
            X509* x509 = kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, length) : d2i_X509(nullptr, &p, length);
            if (x509)
                out.push_back(Certificate(x509));
            else
                failure = "malformed certificate";
        }
        // The block's name, header and data are freed on every path, whether the block was kept,
        // skipped or failed, before the next block is read.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!failure.empty()) {
            BIO_free(bio);
            return base::fail(failure);
        }
    }
}

// One transfer: the easy handle, the response as it arrives, and the caller's buffer while a read waits.
struct HttpResponse::Transfer {
    // Keeps the HttpClient alive as long as the transfer, because the easy handle uses the
    // client's share handle and its extra roots.
    std::shared_ptr<const HttpClient> client;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // libcurl reads the POST body from this memory without copying it, so the body must live as
    // long as the handle.
    std::shared_ptr<const std::string> body;
    // libcurl fills this with the detail of a failure, and curl_error reads it.
    char error_buffer[CURL_ERROR_SIZE] = {};

    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool at_response_start = true; // the next header line is a status line
    // Set once the final response's headers are complete: by a blank line, by the first body
    // bytes, or by the end of the transfer.
    bool headers_done = false;
    // The multi handle reported the transfer finished; `result` then holds its outcome.
    bool done = false;
    CURLcode result = CURLE_OK;

    std::string proxy; // the one the request goes through; empty for none

    // Silence: the request ends when no byte moves either way for `idle_limit`.
    std::chrono::milliseconds idle_limit{60000};
    std::chrono::steady_clock::time_point last_activity;
    // -1 matches no byte count, so the first pump round always counts as activity.
    curl_off_t last_progress = -1;

    // The caller's buffer during read: dest is null outside a read, and dest_filled counts the
    // bytes placed so far.
    char* dest = nullptr;
    size_t dest_size = 0;
    size_t dest_filled = 0;
    // on_body asked libcurl to pause; libcurl delivers the refused chunk again after
    // curl_easy_pause resumes the transfer.
    bool paused = false;
    // Bytes of a chunk beyond the caller's buffer, served by later reads from overflow_pos onward
    // before libcurl is pumped again.
    std::string overflow;
    size_t overflow_pos = 0;

    // The easy handle leaves the multi handle before either one is cleaned up.
    ~Transfer() {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        if (header_list) {
            // One of them may carry the credentials.
            for (curl_slist* item = header_list; item; item = item->next)
                explicit_bzero(item->data, std::strlen(item->data));
            curl_slist_free_all(header_list);
        }
    }

    // libcurl's own reading of the status line, which accepts forms a strict split would not.
    int response_code() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    // libcurl calls this once per header line, including status lines and the blank line after
    // each header block. The headers of an interim response are dropped when the next response
    // starts, so `headers` ends up holding only the final one.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t len = size * count;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (self->at_response_start) {
            // A new response begins (after 100 Continue, for one); only here is a line a status line.
            self->at_response_start = false;
            self->headers.clear();
        } else if (line.empty()) {
            // Only an interim answer (100 Continue, 103 Early Hints) is followed by another response; 101
            // ends HTTP on the connection, and a status line libcurl could not read (code 0) is final too.
            self->status = self->response_code();
            // A block ending with status 100 means the next line starts a new response; a 200, a
            // 101 or a 0 ends the headers.
            if (self->status >= 100 && self->status <= 199 && self->status != 101)
                self->at_response_start = true;
            else
                self->headers_done = true;
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Names are lowercased so lookups ignore case; a line without a colon is ignored.
            self->headers.emplace_back(base::ascii_lower(line.substr(0, colon)),
                                       std::string(base::trim(line.substr(colon + 1))));
        }
        return len;
    }

    // libcurl calls this for each chunk of body. With no buffer waiting, or a full one, it pauses
    // the transfer; otherwise it copies what fits, keeps the rest in overflow and accepts the
    // whole chunk. Overflow grows only when the buffer fills, and a full buffer pauses any further
    // chunk, so overflow holds at most one chunk's tail.
    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t len = size * count;
        // Body bytes mean the headers are over, whatever their last line looked like.
        self->finish_headers();
        if (!self->dest || self->dest_filled == self->dest_size) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        size_t n = std::min(len, self->dest_size - self->dest_filled);
        std::memcpy(self->dest + self->dest_filled, data, n);
        self->dest_filled += n;
        // The rest of this chunk waits for the next read.
        self->overflow.append(data + n, len - n);
        return len;
    }

    // Takes the status from libcurl when no blank line ended the headers; once set, headers_done
    // is never cleared.
    void finish_headers() {
        if (headers_done)
            return;
        status = response_code();
        headers_done = true;
    }

    // Bytes moved so far, both ways, headers included.
    curl_off_t progress() const {
        // The uploaded, downloaded and header byte counts are summed, so sending a large body
        // counts as activity even while nothing comes back.
        curl_off_t up = 0, down = 0;
        long header_bytes = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
        return up + down + header_bytes;
    }

    // Drives the transfer until `until` holds or it ends, or the thread's cancel check says stop. The
    // silence clock starts afresh: time the caller spent away is not the peer's.
    std::optional<base::Error> pump(const auto& until) {
        // Otherwise, with a 60 s idle limit, a caller who waited 90 s between reads would fail at
        // once.
        last_activity = std::chrono::steady_clock::now();
        // Each round checks cancellation, then silence, then lets libcurl work, then waits at most
        // 100 ms for socket activity, so the cancel check runs at least that often.
        while (!until() && !done) {
            if (t_cancel_check && t_cancel_check())
                return base::Error::with_code(base::ErrorCode::Cancelled, "cancelled");
            auto now = std::chrono::steady_clock::now();
            // Any change in the byte count resets the silence clock; only an unchanged count
            // lasting longer than idle_limit ends the transfer.
            if (curl_off_t moved = progress(); moved != last_progress) {
                last_progress = moved;
                last_activity = now;
            } else if (now - last_activity > idle_limit) {
                return curl_error(CURLE_OPERATION_TIMEDOUT, "no data for a while");
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK)
                return base::Error::msg(curl_multi_strerror(mc));
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            // Checked again before polling, so a condition met by this round's callbacks returns
            // without a 100 ms wait.
            if (until() || done)
                break;
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        // A transfer that completed cleanly has its headers even when no line ended them; a failed
        // one reports through failure().
        if (done && result == CURLE_OK)
            finish_headers();
        if (done && result != CURLE_OK)
            return failure();
        return std::nullopt;
    }

    // The error of a transfer that ended with `result`; one that failed at the proxy says so.
    base::Error failure() const {
        // CONNECTCODE is the proxy's answer to CONNECT, and 0 when no tunnel was asked for.
        long connect_status = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
        // Two proxy cases are told apart, and only when a proxy is in use: a CONNECT answered with
        // 300 or more, and a proxy that could not be reached or resolved. Anything else gets the
        // generic libcurl error.
        bool refused_tunnel = connect_status >= 300 && !proxy.empty();
        bool unreachable = !proxy.empty() && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY);
        if (!refused_tunnel && !unreachable)
            return curl_error(result, error_buffer);
        std::string shown = tk::net::proxy_shown(proxy);
        if (refused_tunnel) {
            // A proxy answering 407, for example, gives Unauthenticated with "status 407", in the
            // context of the proxy with its credentials removed.
            auto code = connect_status == 407 ? base::ErrorCode::Unauthenticated : base::ErrorCode::PermissionDenied;
            return base::Error::with_code(code, "status " + std::to_string(connect_status)).context(shown);
        }
        long os_error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        // A resolution failure has its own wording; otherwise the system's errno text is preferred
        // whenever libcurl recorded one.
        std::string reason = result == CURLE_COULDNT_RESOLVE_PROXY ? "cannot resolve its host name"
                             : os_error != 0                       ? std::strerror(static_cast<int>(os_error))
                                                                   : curl_easy_strerror(result);
        return base::Error::with_code(base::ErrorCode::Unavailable, reason).context(shown);
    }
};

// Moves the thread's current check into m_previous and installs the new one; the destructor moves
// it back. Checks therefore nest like a stack and must end in reverse order on the same thread.
ThreadCancelCheck::ThreadCancelCheck(std::function<bool()> check) : m_previous(std::move(t_cancel_check)) {
    t_cancel_check = std::move(check);
}

ThreadCancelCheck::~ThreadCancelCheck() { t_cancel_check = std::move(m_previous); }

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : m_transfer(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// The final response's status, settled before send returned.
int HttpResponse::status() const { return m_transfer->status; }

// A linear search over the final response's header lines: repeated headers come back in arrival
// order, and an absent one gives an empty vector.
std::vector<std::string> HttpResponse::headers(std::string_view name) const {
    std::string key = base::ascii_lower(name);
    std::vector<std::string> out;
    for (const auto& [k, v] : m_transfer->headers)
        if (k == key)
            out.push_back(v);
    return out;
}

// The first value of `name` when several lines carry it.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto all = headers(name);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

// Order matters. Leftover bytes of the previous chunk are served first, without touching libcurl.
// Next, a finished transfer that is not paused reports its end or its error. Only then is the
// buffer lent to on_body and the transfer resumed and pumped until bytes arrive or it pauses
// again.
Result<size_t> HttpResponse::read(char* buffer, size_t size) {
    Transfer& t = *m_transfer;
    // A zero-size read returns 0 at once, which looks the same as the end of the body.
    if (size == 0)
        return 0;
    if (t.overflow_pos < t.overflow.size()) {
        size_t n = std::min(size, t.overflow.size() - t.overflow_pos);
        std::memcpy(buffer, t.overflow.data() + t.overflow_pos, n);
        t.overflow_pos += n;
        if (t.overflow_pos == t.overflow.size()) {
            t.overflow.clear();
            t.overflow_pos = 0;
        }
        return n;
    }
    if (t.done && !t.paused)
        return t.result == CURLE_OK ? Result<size_t>(0) : std::unexpected(t.failure());
    t.dest = buffer;
    t.dest_size = size;
    t.dest_filled = 0;
    if (t.paused) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    // Here `paused` means on_body found the buffer full, so it implies that bytes were filled.
    auto failed = t.pump([&] { return t.dest_filled > 0 || t.paused; });
    size_t filled = t.dest_filled;
    // The buffer belongs to the caller only for this call; clearing dest makes any chunk that
    // arrives later pause instead of writing there.
    t.dest = nullptr;
    t.dest_size = t.dest_filled = 0;
    // Bytes already copied are returned even if the pump then failed; a finished transfer's
    // failure comes from the next read.
    if (filled > 0)
        return filled;
    if (failed)
        return std::unexpected(*failed);
    return 0;
}

Result<HttpResponse> HttpRequest::send() {
    // Each request gets its own multi and easy handle; connections are reused through the client's
    // share handle, not through the multi handle.
    ensure_curl();
    auto t = std::make_unique<HttpResponse::Transfer>();
    t->client = m_client;
    const HttpClientConfig& config = m_client->m_config;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy)
        return base::fail("cannot start an HTTP transfer");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    // NOSIGNAL keeps libcurl from using signals for its timeouts. Redirects are never followed,
    // and peer and host verification are both on.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS sessions are not resumed between transfers, and only http and https URLs are accepted.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent.c_str());
    // Connecting has its own time bound; after that, only silence ends a request, never its total
    // length.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    t->idle_limit = m_timeout.value_or(config.timeout);
    // Chosen here, by libcurl's own rules, and handed to it explicitly: a failure can then say whether it
    // happened at the proxy.
    t->proxy = m_client->proxy_for(m_url).value_or("");
    // An empty string tells libcurl to use no proxy and to ignore the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    // An empty no-proxy list keeps libcurl from applying no_proxy a second time, since proxy_for
    // already did.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // A proxy's answer to CONNECT is not the server's.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, m_client->m_share);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!config.extra_roots.empty()) {
        // Added on top of the default roots when the TLS context is set up.
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ssl_ctx, void* client) -> CURLcode {
            X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
            for (const auto& cert : static_cast<const HttpClient*>(client)->config().extra_roots) {
                if (X509_STORE_add_cert(store, static_cast<X509*>(cert.x509())) != 1) {
                    // A root already among the defaults is fine; any other failure leaves a root out.
                    unsigned long err = ERR_peek_last_error();
                    bool duplicate = ERR_GET_LIB(err) == ERR_LIB_X509 &&
                                     ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
                    ERR_clear_error();
                    if (!duplicate)
                        return CURLE_SSL_CACERT_BADFILE;
                }
            }
            ERR_clear_error();
            return CURLE_OK;
        });
        // The client outlives the transfer, because the Transfer holds it by shared_ptr.
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, m_client.get());
    }
    // Caller headers are appended as "Name: value" lines, ahead of the authorization and Expect
    // lines.
    for (const auto& h : m_headers)
        t->header_list = curl_slist_append(t->header_list, h.c_str());
    if (m_user) {
        // Sent as a header of our own, so that every copy of the password we make is wiped afterwards.
        // Each buffer is sized once up front, so no reallocation leaves an unwiped copy behind.
        std::string pair_text;
        pair_text.reserve(m_user->size() + 1 + m_password.str().size());
        pair_text.append(*m_user).append(":").append(m_password.str());
        base::WipedString pair(std::move(pair_text));
        constexpr std::string_view prefix = "Authorization: Basic ";
        // Base64 needs 4 characters for each started group of 3 bytes, plus 1 for the NUL that
        // EVP_EncodeBlock writes. "user:pass" (9 bytes) needs 12 characters after the prefix, 13
        // with the NUL.
        std::string header_text(prefix.size() + 4 * ((pair.str().size() + 2) / 3) + 1, '\0');
        std::memcpy(header_text.data(), prefix.data(), prefix.size());
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(header_text.data() + prefix.size()),
                                reinterpret_cast<const unsigned char*>(pair.c_str()), static_cast<int>(pair.str().size()));
        // Cut to the encoded length, which drops the NUL; a negative result leaves only the
        // prefix.
        header_text.resize(prefix.size() + static_cast<size_t>(std::max(n, 0)));
        base::WipedString header(std::move(header_text));
        // The list item is libcurl's own copy of the text, and the Transfer's destructor zeroes it
        // before freeing the list.
        t->header_list = curl_slist_append(t->header_list, header.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    // GET sends no body. Every other method is sent as a POST carrying the body (empty if none was
    // set), relabelled through CUSTOMREQUEST unless it is POST itself.
    if (m_method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (m_method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_method.c_str());
        // The body is shared, not copied, and kept in the Transfer so libcurl can read from it.
        t->body = m_body ? m_body : std::make_shared<const std::string>();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    }
    curl_multi_add_handle(t->multi, e);
    HttpResponse::Transfer& transfer = *t;
    // Blocks until the final response's headers are complete or the transfer ends; body chunks
    // that arrive meanwhile pause the transfer until the first read.
    if (auto failed = transfer.pump([&] { return transfer.headers_done; }))
        return std::unexpected(*failed);
    if (!transfer.headers_done)
        return base::fail("connection closed before a response");
    return HttpResponse(std::move(t));
}

HttpClient::HttpClient(HttpClientConfig config) : m_config(std::move(config)) {}

HttpClient::~HttpClient() {
    if (m_share)
        curl_share_cleanup(static_cast<CURLSH*>(m_share));
}

// The constructor is private, so the object is made with new inside a shared_ptr, which is what
// lets request() call shared_from_this. Only connection data is shared between this client's
// handles.
Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientConfig config) {
    ensure_curl();
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(config)));
    CURLSH* share = curl_share_init();
    if (!share || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
        return base::fail("cannot set up shared HTTP connections");
    client->m_share = share;
    return client;
}

} // namespace tk::net
