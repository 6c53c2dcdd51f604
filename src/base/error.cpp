/*
 * Builds Error values and their message chains. Each context is inserted in front of m_messages,
 * so for example Error::msg("no file").context("open").chain() gives "open: no file".
 */
#include "base/error.h"

namespace base {

Error Error::msg(std::string text) { return Error(ErrorCode::Unknown, std::move(text)); }

Error Error::with_code(ErrorCode code, std::string text) { return Error(code, std::move(text)); }

Error Error::context(std::string outer) && {
    m_messages.insert(m_messages.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    // The lvalue overload copies first, so the original error keeps its messages.
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer, ErrorCode code) && {
    m_code = code;
    return std::move(*this).context(std::move(outer));
}

std::string Error::chain() const {
    std::string out;
    for (const auto& m : m_messages) {
        if (!out.empty())
            out += ": ";
        out += m;
    }
    return out;
}

} // namespace base
