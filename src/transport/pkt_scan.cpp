/*
 * Follows a response stream cut at arbitrary points: four hex length digits, then a payload,
 * repeated. Length digits are gathered across calls in m_length, and payloads are counted down
 * without copying, except the first bytes needed to spot an ERR line. A non-hex length switches to
 * Passthrough for good, and the first error found is kept and returned by every later call.
 */
#include "transport/pkt_scan.h"

#include <algorithm>

#include "base/text.h"

namespace gc {
namespace {

// At most 1000 bytes of an ERR payload are kept for the message.
constexpr size_t k_err_text_limit = 1000;

} // namespace

std::optional<std::string> PktScanner::feed(std::string_view bytes) {
    while (!bytes.empty() && !m_error && m_state != State::Passthrough) {
        if (m_state == State::Length) {
            // Digits may arrive split across calls: "00" and then "0a" complete the length 10.
            size_t take = std::min(bytes.size(), 4 - m_length_filled);
            std::copy_n(bytes.data(), take, m_length + m_length_filled);
            m_length_filled += take;
            bytes.remove_prefix(take);
            if (m_length_filled < 4)
                break;
            m_length_filled = 0;
            size_t length = 0;
            for (char c : m_length) {
                int v = base::hex_digit_value(c);
                if (v < 0) {
                    // Not a length: raw pack data (no side-band) or something libgit2 will judge itself.
                    m_state = State::Passthrough;
                    return std::nullopt;
                }
                length = length * 16 + static_cast<size_t>(v);
            }
            // "0000" is a flush-pkt and carries no payload.
            if (length == 0)
                continue; // flush
            if (length < 4 || length > k_pkt_line_max) {
                m_error = "protocol error: bad line length " + std::to_string(length);
                break;
            }
            m_payload_left = length - 4;
            m_at_payload_start = true;
            m_in_err = false;
            m_err.clear();
            // "0004" is an empty line and goes straight back to reading a length.
            m_state = m_payload_left ? State::Payload : State::Length;
            continue;
        }
        // Payload: only the start of an ERR line is kept.
        size_t take = std::min(bytes.size(), m_payload_left);
        std::string_view part = bytes.substr(0, take);
        if (m_at_payload_start || m_in_err) {
            // room is zero once 1000 bytes are kept, so further ERR text is dropped while the
            // payload is still counted down.
            size_t room = k_err_text_limit - std::min(k_err_text_limit, m_err.size());
            m_err.append(part.substr(0, room));
            // The "ERR " test waits for four bytes, since even those may be split across calls:
            // "ER" and then "R x".
            if (m_at_payload_start && m_err.size() >= 4) {
                m_at_payload_start = false;
                m_in_err = m_err.starts_with("ERR ");
                if (!m_in_err)
                    m_err.clear();
            }
        }
        m_payload_left -= take;
        bytes.remove_prefix(take);
        if (m_payload_left == 0) {
            if (m_in_err || (m_at_payload_start && m_err.starts_with("ERR "))) {
                // Trailing line feeds are cut and control characters masked: payload "ERR access
                // denied\n" gives "remote error: access denied".
                std::string_view text = std::string_view(m_err).substr(4);
                while (!text.empty() && text.back() == '\n')
                    text.remove_suffix(1);
                m_error = "remote error: " + base::mask_controls(text);
            }
            // Resets the per-line state so the next line starts clean.
            m_at_payload_start = m_in_err = false;
            m_err.clear();
            m_state = State::Length;
        }
    }
    return m_error;
}

} // namespace gc
