#pragma once

// The text of a document file, read without Qt (so that it can be fuzzed alone).

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tk {

// The document a file's text holds: a JSON object nested at most 64 levels deep. Anything else is damage.
std::optional<nlohmann::json> parse_document_text(std::string_view text);

} // namespace tk
