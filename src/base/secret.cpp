/*
 * Zeroes the string's whole allocation, including bytes past its length, before clearing it.
 */
#include "base/secret.h"

#include <string.h>

namespace base {

void wipe(std::string& s) {
    explicit_bzero(s.data(), s.capacity());
    s.clear();
}

} // namespace base
