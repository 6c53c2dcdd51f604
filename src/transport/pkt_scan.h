#pragma once

// Follows the pkt-line framing of a smart-protocol response as its bytes pass on to libgit2, to catch
// what libgit2 would misreport: the server's own ERR text (libgit2 says "early EOF" after a negotiation),
// a length of 1 to 3, and a line longer than the protocol allows (libgit2 takes it and fetches nothing).
// Payloads are skipped, not copied, except the start of an ERR line. A pack sent without side-band
// framing ends the scan.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gc {

class PktScanner {
public:
    // The error the bytes reveal, if any; once one is found, every later call returns it too.
    std::optional<std::string> feed(std::string_view bytes);

private:
    enum class State { Length, Payload, Passthrough };
    State m_state = State::Length;
    char m_length[4] = {};
    size_t m_length_filled = 0;
    size_t m_payload_left = 0;
    bool m_at_payload_start = false;
    bool m_in_err = false;
    std::string m_err; // the start of an ERR line's payload
    std::optional<std::string> m_error;
};

// The largest pkt-line, its four length digits included.
inline constexpr size_t k_pkt_line_max = 65520;

} // namespace gc
