#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace base {

// The few causes a caller tells apart, named as abseil's status codes. Most errors are Unknown: they are
// shown, not inspected.
enum class ErrorCode : uint8_t {
    Unknown,
    Cancelled,          // stopped on request
    DeadlineExceeded,   // timed out
    NotFound,           // what was asked for is not there (no repository, no such program)
    InvalidArgument,    // the input itself is malformed, whatever the state
    Unimplemented,      // well-formed but not supported (a host name IDNA does not allow)
    FailedPrecondition, // not possible in the present state (no repository opens at the path)
    Aborted,            // another process holds what is needed (a lock file)
    Unauthenticated,    // credentials missing or rejected
    PermissionDenied,   // refused by the other side although it was reached
    Unavailable,        // the other side (a proxy, a server) could not be reached
    Untrusted,          // the other side's identity could not be verified (a certificate)
    Internal,           // a step broke down unexpectedly (what it threw, caught at a boundary)
};

// An error value carrying a chain of messages, outermost context first, and the code of its cause.
class [[nodiscard]] Error {
public:
    static Error msg(std::string text);
    static Error with_code(ErrorCode code, std::string text);

    // Prepends a context: `outer` becomes the first (outermost) message. The code stays the cause's.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;
    // Prepends a context that knows the cause better than the code it carries: `code` replaces it.
    Error context(std::string outer, ErrorCode code) &&;

    // The outermost message only.
    const std::string& message() const { return m_messages.front(); }
    // Every message, outermost first, joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return m_messages; }
    ErrorCode code() const { return m_code; }

    bool operator==(const Error&) const = default;

private:
    Error(ErrorCode code, std::string text) : m_messages{std::move(text)}, m_code(code) {}
    std::vector<std::string> m_messages;
    ErrorCode m_code = ErrorCode::Unknown;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }
inline std::unexpected<Error> fail(ErrorCode code, std::string text) {
    return std::unexpected(Error::with_code(code, std::move(text)));
}

namespace detail {
template <typename T, typename E>
T unwrap(std::expected<T, E>&& r) {
    return std::move(*r);
}
template <typename E>
void unwrap(std::expected<void, E>&&) {}
} // namespace detail

} // namespace base

// Evaluates a std::expected (a Result, most often); on error returns the error from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                                                            \
    ({                                                                                                       \
        auto try_result_ = (expr);                                                                           \
        if (!try_result_)                                                                                    \
            return std::unexpected(std::move(try_result_).error());                                          \
        ::base::detail::unwrap(std::move(try_result_));                                                      \
    })
