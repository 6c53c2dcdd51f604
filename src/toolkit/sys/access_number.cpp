/*
 * Hashes an id to a 64-bit number, mixing each byte by xor then multiply, and ends with one extra
 * 0xFF byte.
 */
#include <cstdint>
#include <string_view>

namespace tk {

uint64_t access_node_number(std::string_view id) {
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    for (char c : id)
        mix(static_cast<unsigned char>(c));
    mix(0xFF);
    return hash;
}

} // namespace tk
