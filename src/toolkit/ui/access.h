#pragma once

// Accessibility nodes: what assistive technology and automation see of the window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/sys/geometry.h"

namespace tk {

// Roles used by applications; the window maps them onto the platform's accessibility roles.
namespace role {
inline constexpr int window = 2;
inline constexpr int tab = 6;
inline constexpr int row = 9;
inline constexpr int button = 17;
inline constexpr int text_input = 25;
inline constexpr int status = 33;
} // namespace role

// Accessibility actions by number: 0 default (activate, or focus an input), 1 focus, 2 press,
// 3 scroll into view, 4 increment, 5 decrement, 6 show menu, 7 set value (carries a text).
namespace access_action {
inline constexpr int activate = 0;
inline constexpr int focus = 1;
inline constexpr int press = 2;
inline constexpr int set_value = 7;
} // namespace access_action

struct AccessAction {
    int kind = access_action::activate;
    std::optional<std::string> text;
};

// FNV-1a over the id's bytes followed by one 0xFF byte: a number that stays with the id.
uint64_t access_node_number(std::string_view id);

struct AccessNode {
    int role = 0;
    std::string label;
    std::string description;
    std::string value;
    bool actionable = false;
    bool selected = false;
    // In the keyboard's focus order, and the one element that has the keyboard focus now.
    bool focusable = false;
    bool focused = false;
    Rect bounds;
    std::string identifier;
    uint64_t number = 0;
    std::vector<AccessNode> children;

    // The node with `children`, each of which takes its identifier's number.
    AccessNode with_children(std::vector<AccessNode> list) &&;
};

// What changed from one tree to the next, as a screen reader is told: the focus moved to a node, a node's
// selection or name changed, the root's description changed, a node went or came.
struct AccessChange {
    enum class Kind { Focus, Selection, Name, Description, Gone, Came };
    Kind kind;
    std::string id; // the node's identifier; empty for the root
    bool operator==(const AccessChange&) const = default;
};

// The changes between two trees, in the order of `now` (gone nodes first).
std::vector<AccessChange> access_changes(const AccessNode& before, const AccessNode& now);

} // namespace tk
