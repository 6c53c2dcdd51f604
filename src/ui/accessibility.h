#pragma once

// The window as assistive technology sees it: one list of elements (id, rectangle, node) built from the
// item list of the last painted frame (ui/items.h), the tree and bounds made from it, and the actions that press a
// control or focus an input. The keyboard's focus order is drawn from the same list (ui/focus.h).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "toolkit/ui/access.h"
#include "ui/items.h"

namespace gc::ui {


struct Element {
    std::string id;
    tk::Rect rect;
    tk::AccessNode node;
    Region region = Region::Content;
};

// The element ids of the three text inputs.
inline constexpr std::string_view k_commit_message_id = "git.commit-message";
inline constexpr std::string_view k_new_branch_name_id = "git.new-branch-name";
inline constexpr std::string_view k_open_path_id = "git.open-path";

// Every element of the last frame, in the accessibility order. Built afresh on every call; nothing is kept.
std::vector<Element> build_elements(const GitClientApp& app);

// The element id of what has keyboard focus: the focused input's, else the focused control's, else none.
std::optional<std::string> focused_element_id(const GitClientApp& app);

// The root node (the window) with one child per element.
tk::AccessNode accessibility_tree(const GitClientApp& app);
// The rectangle of element i for the path {i}; none for every other path.
std::optional<tk::Rect> accessibility_node_bounds(const GitClientApp& app, std::span<const size_t> path);
// Focuses an input, passes an action on to it, or runs the command of the control with that id;
// answers whether the action was handled. Unknown ids, ids not listed now and kinds an element does not
// take are not handled and change nothing.
bool perform_accessibility_action(GitClientApp& app, std::string_view id, const tk::AccessAction& action);

} // namespace gc::ui
