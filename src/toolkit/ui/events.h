#pragma once

// Input events as the window delivers them to the application. Positions are in device pixels; the
// window's scale factor turns them into logical units.

#include <optional>
#include <string>
#include <variant>

#include "toolkit/sys/geometry.h"

namespace tk {

// Enter without Shift is the named key Enter; Shift+Enter reaches a multi-line input as a line break.
enum class NamedKey { Enter, Escape, Up, Down, Left, Right, Tab, Backspace, Delete, Home, End, PageUp, PageDown, F5, Other };

struct Modifiers {
    bool shift = false, control = false, alt = false;
};

struct KeyEvent {
    std::optional<NamedKey> named; // a named key, or
    std::string text;              // the characters the key produces
    Modifiers modifiers;
    bool released = false; // key releases are delivered with this flag; applications ignore them
};

struct PointerMoveEvent {
    Point position;
};

enum class PointerButton { Primary, Secondary, Middle, Other };

struct PointerButtonEvent {
    PointerButton button = PointerButton::Primary;
    bool pressed = true;
    Point position;
    Modifiers modifiers; // Shift and Ctrl extend or toggle a selection
};

// Positive deltas scroll towards the top (content moves down), as a wheel turned away from the user.
struct WheelEvent {
    double line_dx = 0, line_dy = 0;
    double pixel_dx = 0, pixel_dy = 0;
    bool has_pixels = false;
    Modifiers modifiers; // Shift turns the wheel sideways
};

struct ScaleFactorEvent {
    double scale = 1;
};

// The window became the active one again (the user came back to it).
struct ActivationEvent {};

// The user asks to close the window; the application may hold work that must stop first.
struct CloseEvent {};

using Event =
    std::variant<KeyEvent, PointerMoveEvent, PointerButtonEvent, WheelEvent, ScaleFactorEvent, ActivationEvent, CloseEvent>;

// Passed along with events; inputs and press handling receive it unchanged.
struct EventContext {
    double scale = 1;
};

} // namespace tk
