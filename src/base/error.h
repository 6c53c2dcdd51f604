#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace base {

// An error value carrying a chain of messages, outermost context first.
class [[nodiscard]] Error {
public:
    static Error msg(std::string text);

    // Prepends a context: `outer` becomes the first (outermost) message.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // The outermost message only.
    const std::string& message() const { return m_messages.front(); }
    // Every message, outermost first, joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return m_messages; }

    bool operator==(const Error&) const = default;

private:
    explicit Error(std::string text) : m_messages{std::move(text)} {}
    std::vector<std::string> m_messages;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }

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
