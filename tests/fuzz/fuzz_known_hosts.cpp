// The text of a known_hosts file, looked up for one host and key: known, unknown or changed; never a crash.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "net/ssh_client.h"

namespace {
// An ed25519 host key (the third field of a known_hosts line).
constexpr std::string_view k_key = "AAAAC3NzaC1lZDI1NTE5AAAAIH+CkmeQNAMvY6Vxq0e/LeQsjndAG5ZU+Zqh8Ga06wZI";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::optional<tk::ssh::PublicKey> key = [] {
        auto parsed = tk::ssh::PublicKey::parse_base64(k_key);
        if (!parsed)
            std::abort();
        return std::optional<tk::ssh::PublicKey>(*parsed);
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tk::ssh::check_known_hosts("127.0.0.1", 22, *key, text);
    (void)tk::ssh::check_known_hosts("git.example.org", 2222, *key, text);
    return 0;
}
