/*
 * Reads and writes the view settings and the recent-repository list in the toolkit document.
 * settings_map finds the "settings" map under the root or creates it, so load_settings and
 * apply_action may change the document, while load_settings_readonly only reads. read turns the
 * map's values into a ViewSettings and keeps each field's default when a key is absent or holds
 * another type. save_settings and remember_repository do all their puts inside one doc.transact.
 * Recent repositories sit in a map keyed "0", "1", … and are read back until the first gap.
 */
#include "app/settings.h"

namespace gc {
namespace {

constexpr std::string_view k_map = "settings";

// A missing key or a value of another type gives the fallback, so show_whitespace stored as the
// string "true" reads as false.
ViewSettings read(const tk::Document& doc, const tk::Document::MapRef& map) {
    auto flag = [&](std::string_view key, bool fallback) {
        auto v = doc.get(map, key);
        if (v && std::holds_alternative<bool>(*v))
            return std::get<bool>(*v);
        return fallback;
    };
    ViewSettings s;
    auto layout = doc.get(map, "diff_layout");
    // Only the exact string "split" selects split; an absent key, a non-string or "Split" all give
    // unified.
    s.split = layout && std::holds_alternative<std::string>(*layout) && std::get<std::string>(*layout) == "split";
    s.show_whitespace = flag("show_whitespace", false);
    s.syntax_highlight = flag("syntax_highlight", true);
    s.wrap_lines = flag("wrap_lines", false);
    return s;
}

} // namespace

std::string_view layout_name(bool split) { return split ? "split" : "unified"; }

// When the root key holds something other than a map, put_map is called on it; nullopt comes back
// only when put_map fails.
std::optional<tk::Document::MapRef> settings_map(tk::Document& doc) {
    auto existing = doc.get(tk::Document::root(), k_map);
    if (existing && std::holds_alternative<tk::Document::MapRef>(*existing))
        return std::get<tk::Document::MapRef>(*existing);
    auto created = doc.put_map(tk::Document::root(), k_map);
    if (!created)
        return std::nullopt;
    return *created;
}

ViewSettings load_settings(tk::Document& doc) {
    auto map = settings_map(doc);
    // If the map cannot be created, the defaults are returned.
    return map ? read(doc, *map) : ViewSettings{};
}

void save_settings(const ViewSettings& s, tk::Document& doc) {
    // One transaction, so the file is written once.
    (void)doc.transact([&](tk::Document& d) -> base::Result<void> {
        // TRY returns at the first failing put, so the later keys are not written; the
        // transaction's result is discarded.
        auto map = settings_map(d);
        if (!map)
            return base::fail("the document has no settings map");
        TRY(d.put(*map, "diff_layout", std::string(layout_name(s.split))));
        TRY(d.put(*map, "show_whitespace", s.show_whitespace));
        TRY(d.put(*map, "syntax_highlight", s.syntax_highlight));
        return d.put(*map, "wrap_lines", s.wrap_lines);
    });
}

ViewSettings load_settings_readonly(const tk::Document& doc) {
    auto existing = doc.get(tk::Document::root(), k_map);
    if (!existing || !std::holds_alternative<tk::Document::MapRef>(*existing))
        return ViewSettings{};
    return read(doc, std::get<tk::Document::MapRef>(*existing));
}

base::Result<void> apply_action(const GitClientAction& a, tk::Document& doc) {
    auto map = settings_map(doc);
    if (!map)
        return base::fail("the document has no settings map");
    // The first three branches match their action types; the final else takes every other
    // alternative and writes its `on` to wrap_lines.
    return std::visit(
        [&](const auto& x) -> base::Result<void> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, action::SetDiffLayout>)
                return doc.put(*map, "diff_layout", std::string(layout_name(x.layout == "split")));
            else if constexpr (std::is_same_v<T, action::SetShowWhitespace>)
                return doc.put(*map, "show_whitespace", x.on);
            else if constexpr (std::is_same_v<T, action::SetSyntaxHighlight>)
                return doc.put(*map, "syntax_highlight", x.on);
            else
                return doc.put(*map, "wrap_lines", x.on);
        },
        a);
}

std::vector<std::string> load_recent(const tk::Document& doc) {
    std::vector<std::string> out;
    auto map = doc.get(tk::Document::root(), "recent_repositories");
    if (!map || !std::holds_alternative<tk::Document::MapRef>(*map))
        return out;
    // Keys are read in order from "0" to "9"; the first missing, non-string or empty entry ends
    // the list, so entries after a gap are not returned.
    for (size_t i = 0; i < k_recent_limit; ++i) {
        auto v = doc.get(std::get<tk::Document::MapRef>(*map), std::to_string(i));
        if (!v || !std::holds_alternative<std::string>(*v) || std::get<std::string>(*v).empty())
            break;
        out.push_back(std::get<std::string>(*v));
    }
    return out;
}

void remember_repository(tk::Document& doc, const std::string& path) {
    std::vector<std::string> list = load_recent(doc);
    // Every copy of path is removed before it goes in front, e.g. [a, b, c] with b gives [b, a,
    // c]; an eleventh entry is then cut off.
    std::erase(list, path);
    list.insert(list.begin(), path);
    if (list.size() > k_recent_limit)
        list.resize(k_recent_limit);
    (void)doc.transact([&](tk::Document& d) -> base::Result<void> {
        auto map = TRY(d.put_map(tk::Document::root(), "recent_repositories"));
        // Entries are written as keys "0", "1", …, newest first, which is the layout load_recent
        // reads back.
        for (size_t i = 0; i < list.size(); ++i)
            TRY(d.put(map, std::to_string(i), list[i]));
        return {};
    });
}

void register_view_actions(tk::actions::ActionRegistry& registry) {
    registry.register_typed("git_client.action", [](std::string_view value, tk::Document& doc) -> base::Result<void> {
        // A value that fails to decode returns its error before anything is put.
        return apply_action(TRY(decode_action(value)), doc);
    });
}

} // namespace gc
