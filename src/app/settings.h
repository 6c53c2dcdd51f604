#pragma once

// The four view settings and their place in the application's document: the map "settings" with
// diff_layout ("split" or "unified"), show_whitespace, syntax_highlight and wrap_lines.

#include <optional>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "base/error.h"
#include "toolkit/ui/action_host.h"
#include "toolkit/ui/document.h"

namespace gc {

struct ViewSettings {
    bool split = false;
    bool show_whitespace = false;
    bool syntax_highlight = true;
    bool wrap_lines = false;
    bool operator==(const ViewSettings&) const = default;
};

// The map at "settings"; one is created when there is none (or something else is there).
std::optional<tk::Document::MapRef> settings_map(tk::Document& doc);
ViewSettings load_settings(tk::Document& doc);
// Writes all four; a failed put is ignored.
void save_settings(const ViewSettings& settings, tk::Document& doc);
// As load_settings, but a document without the map gives the defaults and is left unchanged.
ViewSettings load_settings_readonly(const tk::Document& doc);
// The apply step of the typed action: one put.
base::Result<void> apply_action(const GitClientAction& action, tk::Document& doc);
std::string_view layout_name(bool split);
// Registers the typed action "git_client.action" with its apply step.
void register_view_actions(tk::actions::ActionRegistry& registry);

// The repositories opened last, newest first, at most ten.
inline constexpr size_t k_recent_limit = 10;
std::vector<std::string> load_recent(const tk::Document& doc);
// Puts `path` first in the recent list (once), dropping the oldest beyond the limit; one transaction.
void remember_repository(tk::Document& doc, const std::string& path);

} // namespace gc
