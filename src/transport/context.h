#pragma once

// What the transports share: the one-time registration of their URL schemes with libgit2, and the
// per-thread transport context through which a fetch or push tells the transports whose configuration to
// read.

#include <git2.h>
#include <git2/sys/transport.h>

#include <optional>
#include <string_view>

#include "base/error.h"
#include "git/git_util.h"

namespace gc {

using base::Error;
using base::Result;

// libgit2's four services, in libgit2's order.
enum class Service { ListUpload = 0, Upload = 1, ListReceive = 2, Receive = 3 };

// The service libgit2 names with its own code; nothing for a code it does not define.
std::optional<Service> service_from_libgit2(int code);

// "git-upload-pack" or "git-receive-pack".
std::string_view service_program(Service service);
bool is_list_service(Service service);

// Registers the system's schemes once per process; every call answers with the stored outcome.
Result<void> ensure_transports_registered();

// Owns one binding of the thread's transport context. Bindings nest; each guard takes out its own binding
// when released, in any order, and the latest binding still held is the one the transports see.
class [[nodiscard]] TransportContextGuard {
public:
    TransportContextGuard(TransportContextGuard&& other) noexcept = default;
    TransportContextGuard& operator=(TransportContextGuard&&) = delete;
    ~TransportContextGuard();
    void release();

private:
    friend TransportContextGuard bind_transport_context(GitPtr<git_config> config);
    explicit TransportContextGuard(GitPtr<git_config> config) : m_config(std::move(config)) {}
    GitPtr<git_config> m_config;
};

// Binds `config` to the calling thread until the guard is released.
TransportContextGuard bind_transport_context(GitPtr<git_config> config);

// A read-only snapshot of the calling thread's bound configuration; fails with "network operation has no
// repository context" when nothing is bound.
Result<GitPtr<git_config>> context_config_snapshot();

// Sets libgit2's error for a failure inside a transport callback and answers the code to return.
int report_transport_error(std::string_view message, int klass = GIT_ERROR_NET, int code = GIT_ERROR);
// The same for an error: its chain, with the code libgit2 knows for its cause (GIT_EAUTH for credentials
// the server rejected, GIT_ECERTIFICATE for a certificate that did not verify).
int report_transport_error(const base::Error& error, int klass = GIT_ERROR_NET);

// libgit2's stream structure with the C++ stream behind it (the libgit2 part first), and the read and write
// entries libgit2 calls. `Stream` has read and write answering a byte count or an error text, and names
// the text of an unexpected failure in `k_failure`; nothing unwinds into libgit2.
template <typename Stream>
struct SmartStream {
    git_smart_subtransport_stream parent;
    Stream* self;

    // A new libgit2 stream of `transport` that takes `owned` over (only once nothing more can fail) and is
    // freed through `free`.
    template <typename Owned>
    static SmartStream* wrap(git_smart_subtransport* transport, Owned& owned,
                             void (*free)(git_smart_subtransport_stream*)) {
        auto* c = new SmartStream{};
        c->parent.subtransport = transport;
        c->parent.read = read;
        c->parent.write = write;
        c->parent.free = free;
        c->self = owned.release();
        return c;
    }

    static int read(git_smart_subtransport_stream* stream, char* buffer, size_t size, size_t* bytes_read) try {
        auto n = reinterpret_cast<SmartStream*>(stream)->self->read(buffer, size);
        if (!n)
            return report_transport_error(n.error(), GIT_ERROR_NET);
        *bytes_read = *n;
        return 0;
    } catch (...) {
        return report_transport_error(Stream::k_failure);
    }

    static int write(git_smart_subtransport_stream* stream, const char* buffer, size_t size) try {
        auto n = reinterpret_cast<SmartStream*>(stream)->self->write(buffer, size);
        if (!n)
            return report_transport_error(n.error(), GIT_ERROR_NET);
        return 0;
    } catch (...) {
        return report_transport_error(Stream::k_failure);
    }
};

} // namespace gc
