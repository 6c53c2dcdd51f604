#pragma once

// Reading a credential helper's answer: "username=" and "password=" lines, the first of each counting.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace gc {

// Fills whichever of `username` and `password` is still empty from the answer's lines. Fails with "Git
// credential helper returned invalid text" for an answer that is not UTF-8 or a value with a CR, LF or NUL
// in it (which could break the next request text or a header).
base::Result<void> read_helper_answer(std::string_view answer, std::optional<std::string>& username,
                                      std::optional<base::WipedString>& password);

} // namespace gc
