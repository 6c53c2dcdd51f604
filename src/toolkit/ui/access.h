#pragma once

// Accessibility nodes: what assistive technology and automation see of the window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/sys/geometry.h"

namespace tk {

// What a node is to assistive technology. The values are the toolkit's role numbers; the window's bridge
// maps each onto the platform's accessibility role (access_bridge_p.h).
enum class AccessRole : uint8_t {
    Unknown = 0,    // a node that says nothing of what it is
    Window = 2,     // the window's root
    Tab = 6,        // a tab that shows a screen; selectable
    Row = 9,        // a row of a list; selectable
    Button = 17,    // a control that acts when pressed
    TextInput = 25, // a text field
    Status = 33,    // the status line: read, never focused or pressed
};

// What assistive technology asks of a node. The values are the toolkit's action numbers.
enum class AccessActionKind : uint8_t {
    Activate = 0, // the default action: press a control, focus an input
    Focus = 1,
    Press = 2,
    ScrollIntoView = 3,
    Increment = 4,
    Decrement = 5,
    ShowMenu = 6,
    SetValue = 7, // carries a text
};

struct AccessAction {
    AccessActionKind kind = AccessActionKind::Activate;
    std::optional<std::string> text;
};

// FNV-1a over the id's bytes followed by one 0xFF byte: a number that stays with the id.
uint64_t access_node_number(std::string_view id);

struct AccessNode {
    AccessRole role = AccessRole::Unknown;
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
