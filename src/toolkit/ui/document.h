#pragma once

// The application's durable document: nested maps of scalar values (text, bool, integer, float). Changes
// happen in transactions; each committed transaction advances the heads counter and, for a document that
// lives in a file, is written to it atomically. A file that is not a document (damaged, or nested past any
// sane depth) is moved aside and a fresh document is used instead; a file that cannot be read at all is left
// alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tk {

class Document {
public:
    struct MapRef {
        std::string pointer; // JSON pointer of the map; empty for the root
        bool operator==(const MapRef&) const = default;
    };
    using Scalar = std::variant<std::string, bool, int64_t, double>;
    using Value = std::variant<std::string, bool, int64_t, double, MapRef>;

    static Document in_memory();
    // Opens (or starts) the document stored in `file`.
    static Document open(const std::filesystem::path& file);
    // The file of an application's document: $XDG_CONFIG_HOME/git-client/<app id>.json (XDG_CONFIG_HOME
    // defaulting to ~/.config).
    static std::filesystem::path default_path(std::string_view app_id);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    static MapRef root() { return {}; }

    // The value at `key` of the map; nothing when absent or of a kind the document does not hold.
    std::optional<Value> get(const MapRef& map, std::string_view key) const;
    // Each of these is a transaction of its own when called outside `transact`.
    base::Result<void> put(const MapRef& map, std::string_view key, Scalar value);
    // Puts a new, empty map at `key` (replacing what was there) and returns it.
    base::Result<MapRef> put_map(const MapRef& map, std::string_view key);

    // Runs `change` as one transaction: all of its changes or, when it fails, none of them.
    base::Result<void> transact(const std::function<base::Result<void>(Document&)>& change);

    // Advances with every committed transaction that changed something.
    uint64_t heads() const;

    std::optional<std::filesystem::path> file() const;
    // Where a damaged file was moved when the document was opened.
    std::optional<std::filesystem::path> set_aside() const;
    // Why an existing file could not be read; such a document lives in memory only and never writes over
    // the file.
    std::optional<std::string> read_error() const;
    // The error of the last failed write to the file, if the last write failed.
    std::optional<std::string> last_write_error() const;

    // The whole document as JSON text (for diagnostics and tests).
    std::string dump() const;

private:
    struct State;
    Document();
    base::Result<void> commit();
    std::unique_ptr<State> m_state;
};

} // namespace tk
