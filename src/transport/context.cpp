/*
 * Implements what the transports share: a once-per-process registration of the HTTP and SSH-family
 * schemes with libgit2, and a thread-local stack of bound configurations that guards push and
 * remove and that transports snapshot. The stack holds raw pointers whose configurations are owned
 * by their TransportContextGuard, so each entry is only usable while its guard still holds it.
 */
#include "transport/context.h"

#include <git2/sys/transport.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git/git_util.h"

namespace gc {

int http_transport_factory(git_transport** out, git_remote* owner, void* param);
int ssh_transport_factory(git_transport** out, git_remote* owner, void* param);

namespace {

struct Scheme {
    const char* prefix;
    git_transport_cb factory;
};

// Registered in this order. libgit2 also hands scp-like addresses (host:path) to the "ssh" entry, so no
// address reaches libgit2's own SSH code.
const Scheme k_schemes[] = {
    {"http", http_transport_factory},
    {"https", http_transport_factory},
    {"ssh", ssh_transport_factory},
    {"git+ssh", ssh_transport_factory},
    {"ssh+git", ssh_transport_factory},
};

std::once_flag g_registration_once;
// Written only inside the call_once body, so every thread that reads it after call_once sees the
// stored outcome; empty means all schemes registered.
std::optional<std::string> g_registration_failure;

// The thread's bindings, latest last (owned by their guards), and whether a snapshot currently borrows one.
thread_local std::vector<git_config*> t_bindings;
thread_local bool t_borrowed = false;

} // namespace

std::string_view service_program(Service service) {
    return service == Service::ListUpload || service == Service::Upload ? "git-upload-pack" : "git-receive-pack";
}

std::optional<Service> service_from_libgit2(int code) {
    switch (code) {
    case GIT_SERVICE_UPLOADPACK_LS: return Service::ListUpload;
    case GIT_SERVICE_UPLOADPACK: return Service::Upload;
    case GIT_SERVICE_RECEIVEPACK_LS: return Service::ListReceive;
    case GIT_SERVICE_RECEIVEPACK: return Service::Receive;
    default: return std::nullopt;
    }
}

bool is_list_service(Service service) { return service == Service::ListUpload || service == Service::ListReceive; }

Result<void> ensure_transports_registered() {
    std::call_once(g_registration_once, [] {
        ensure_libgit2();
        for (const auto& scheme : k_schemes) {
            // Registration stops at the first scheme libgit2 rejects, and that text becomes the
            // answer to every later call.
            if (git_transport_register(scheme.prefix, scheme.factory, nullptr) < 0) {
                g_registration_failure = last_git_message();
                return;
            }
        }
    });
    if (g_registration_failure)
        return base::fail(*g_registration_failure);
    return {};
}

TransportContextGuard bind_transport_context(GitPtr<git_config> config) {
    t_bindings.push_back(config.get());
    return TransportContextGuard(std::move(config));
}

void TransportContextGuard::release() {
    if (!m_config)
        return;
    // Only this guard's own binding leaves, wherever it stands.
    auto own = std::find(t_bindings.rbegin(), t_bindings.rend(), m_config.get());
    if (own != t_bindings.rend())
        t_bindings.erase(std::next(own).base());
    // A null m_config makes a second release, the destructor after release, and a moved-from guard
    // do nothing.
    m_config.reset();
}

TransportContextGuard::~TransportContextGuard() { release(); }

Result<GitPtr<git_config>> context_config_snapshot() {
    if (t_borrowed)
        return base::fail("transport context is already in use");
    if (t_bindings.empty())
        return base::fail("network operation has no repository context");
    // While the snapshot is taken, a nested call on this thread fails with "already in use".
    t_borrowed = true;
    git_config* snapshot = nullptr;
    int rc = git_config_snapshot(&snapshot, t_bindings.back());
    t_borrowed = false;
    if (rc < 0)
        return std::unexpected(git_error());
    return GitPtr<git_config>(snapshot);
}

int report_transport_error(std::string_view message, int klass, int code) {
    // Copied into a std::string because a string_view need not end in a NUL.
    git_error_set_str(klass, std::string(message).c_str());
    return code;
}

int report_transport_error(const base::Error& error, int klass) {
    switch (error.code()) {
    case base::ErrorCode::Unauthenticated: return report_transport_error(error.chain(), klass, GIT_EAUTH);
    case base::ErrorCode::Untrusted: return report_transport_error(error.chain(), klass, GIT_ECERTIFICATE);
    default: return report_transport_error(error.chain(), klass, GIT_ERROR);
    }
}

} // namespace gc
