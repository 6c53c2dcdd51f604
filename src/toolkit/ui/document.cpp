/*
 * Keeps the settings as a JSON object tree in memory and rewrites the file after every committed
 * transaction that changed something, when the document has a file. open checks the file on disk
 * and decides whether the document gets a file, a fresh start after setting a damaged file aside,
 * or memory only. get reads the tree, while put and put_map each run through transact. transact
 * snapshots the data only at the outermost level, and only that level rolls back or commits, so
 * nested changes produce a single write.
 */
#include "toolkit/ui/document.h"

#include <QSaveFile>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "toolkit/ui/document_text.h"

namespace tk {
namespace fs = std::filesystem;
using json = nlohmann::json;

// before holds a snapshot only while depth is above zero. changed records whether the open
// outermost transaction altered data.
struct Document::State {
    json data = json::object();
    json before; // the data when the open transaction began
    int depth = 0;
    bool changed = false;
    // Grows before commit is attempted, so it advances even when the write to the file then fails.
    uint64_t heads = 0;
    // Left empty for in-memory documents and for files that could not be read, which is what stops
    // commit from writing.
    std::optional<fs::path> file;
    std::optional<fs::path> set_aside;
    std::optional<std::string> write_error;
    std::optional<std::string> read_error;
};

Document::Document() : m_state(std::make_unique<State>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::in_memory() { return Document(); }

fs::path Document::default_path(std::string_view app_id) {
    fs::path base;
    // An unset or empty variable falls through to the next choice, and with neither
    // XDG_CONFIG_HOME nor HOME the temporary folder is used.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".config";
    else
        base = fs::temp_directory_path();
    return base / "git-client" / (std::string(app_id) + ".json");
}

Document Document::open(const fs::path& file) {
    Document doc;
    std::error_code ec;
    // A missing file is no error: the document starts empty but keeps the path, so the first
    // committed change creates the file.
    if (!fs::exists(file, ec)) {
        doc.m_state->file = file;
        return doc;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    // A directory or other non-regular path counts as unreadable, as does a stream that failed to
    // open or to read.
    if (!in || in.bad() || !fs::is_regular_file(file, ec)) {
        // Unreadable is not damaged: the file stays as it is, and this run keeps its settings in memory
        // rather than write over it.
        doc.m_state->read_error = "cannot read " + file.string();
        return doc;
    }
    doc.m_state->file = file;
    // Text that is not a JSON object, or that nests too deep, yields nothing and falls through to
    // the damaged case; the path is already set, so the fresh document writes there.
    if (auto parsed = parse_document_text(text.str())) {
        doc.m_state->data = std::move(*parsed);
        return doc;
    }
    // Keep the damaged file for inspection and start afresh.
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    fs::path aside = file;
    aside += ".damaged-" + std::to_string(stamp);
    fs::rename(file, aside, ec);
    if (!ec)
        doc.m_state->set_aside = aside;
    return doc;
}

namespace {

json::json_pointer child_pointer(const std::string& map, std::string_view key) {
    return json::json_pointer(map) / std::string(key);
}

// A pointer that leads nowhere, or that ends at a scalar, gives null, which put and put_map turn
// into a failure.
json* find_map(json& data, const Document::MapRef& map) {
    json::json_pointer ptr(map.pointer);
    if (!data.contains(ptr))
        return nullptr;
    json& node = data[ptr];
    return node.is_object() ? &node : nullptr;
}

} // namespace

std::optional<Document::Value> Document::get(const MapRef& map, std::string_view key) const {
    json* node = find_map(m_state->data, map);
    if (!node)
        return std::nullopt;
    auto it = node->find(std::string(key));
    if (it == node->end())
        return std::nullopt;
    switch (it->type()) {
    // A nested map comes back as a reference whose pointer is the child's path, with the key
    // escaped as JSON pointers require, so key "a/b" under the root becomes "/a~1b".
    case json::value_t::object: return MapRef{child_pointer(map.pointer, key).to_string()};
    case json::value_t::string: return it->get<std::string>();
    case json::value_t::boolean: return it->get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return it->get<int64_t>();
    case json::value_t::number_float: return it->get<double>();
    // Null and arrays have no Value kind and read as absent.
    default: return std::nullopt;
    }
}

base::Result<void> Document::put(const MapRef& map, std::string_view key, Scalar value) {
    return transact([&](Document& doc) -> base::Result<void> {
        json* node = find_map(doc.m_state->data, map);
        if (!node)
            return base::fail("document has no map at \"" + map.pointer + "\"");
        json v = std::visit([](auto&& x) { return json(x); }, value);
        json& slot = (*node)[std::string(key)];
        // Writing the value already present leaves changed alone, so nothing is written and heads
        // does not move.
        if (slot != v) {
            slot = std::move(v);
            doc.m_state->changed = true;
        }
        return {};
    });
}

base::Result<Document::MapRef> Document::put_map(const MapRef& map, std::string_view key) {
    // Computed before the transaction but returned only when it succeeds.
    MapRef out{child_pointer(map.pointer, key).to_string()};
    TRY(transact([&](Document& doc) -> base::Result<void> {
        json* node = find_map(doc.m_state->data, map);
        if (!node)
            return base::fail("document has no map at \"" + map.pointer + "\"");
        (*node)[std::string(key)] = json::object();
        // Set even when an empty map already sat at key, so an outermost put_map that succeeds
        // always commits.
        doc.m_state->changed = true;
        return {};
    }));
    return out;
}

base::Result<void> Document::transact(const std::function<base::Result<void>(Document&)>& change) {
    State& s = *m_state;
    if (s.depth == 0) {
        s.before = s.data;
        s.changed = false;
    }
    ++s.depth;
    base::Result<void> result = change(*this);
    --s.depth;
    // A nested call returns its result without rolling back or committing, and the outer change
    // decides. A put inside transact takes depth from 1 to 2 and back, and the single write
    // happens when the outer call returns depth to 0.
    if (s.depth > 0)
        return result;
    if (!result) {
        // Undoes everything since the outermost call began, including nested calls that succeeded.
        s.data = std::move(s.before);
        s.changed = false;
        return result;
    }
    // Drops the snapshot so the document is not held twice between transactions.
    s.before = json();
    if (!s.changed)
        return {};
    ++s.heads;
    return commit();
}

base::Result<void> Document::commit() {
    State& s = *m_state;
    if (!s.file)
        return {};
    std::error_code ec;
    fs::create_directories(s.file->parent_path(), ec);
    // Narrows the folder to its owner. Failures here and in create_directories are ignored and
    // show up as the write failing below.
    fs::permissions(s.file->parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    // QSaveFile writes a temporary file and renames it over the target on commit, so a reader sees
    // either the old text or the new text.
    QSaveFile out(QString::fromStdString(s.file->string()));
    std::string text = s.data.dump(2) + "\n";
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
        !out.commit()) {
        // Recorded, not returned: the transaction still succeeds.
        s.write_error = out.errorString().toStdString();
        // The change stays in memory; the next committed transaction writes the file again.
        return {};
    }
    // A later successful write clears the error left by an earlier one.
    s.write_error.reset();
    return {};
}

uint64_t Document::heads() const { return m_state->heads; }
std::optional<fs::path> Document::file() const { return m_state->file; }
std::optional<fs::path> Document::set_aside() const { return m_state->set_aside; }
std::optional<std::string> Document::last_write_error() const { return m_state->write_error; }
std::optional<std::string> Document::read_error() const { return m_state->read_error; }
std::string Document::dump() const { return m_state->data.dump(); }

} // namespace tk
