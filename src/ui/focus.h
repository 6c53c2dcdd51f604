#pragma once

// The keyboard's way through the window: Tab and Shift+Tab visit the elements of the accessibility list
// (ui/accessibility.h) that can take focus, in reading order, and Enter or Space activates the focused
// control. Built from the same list, the two cannot drift apart: whatever a screen reader lists, the
// keyboard reaches, and nothing else.

#include <vector>

#include "toolkit/ui/application.h"
#include "ui/accessibility.h"

namespace gc::ui {

// The focusable elements in reading order: the toolbar, then the flap's column, then the content; within
// each, line by line from the top and left to right along a line. An element belongs to the line of the
// first element above it whose vertical span holds its centre.
std::vector<Element> focus_order(const GitClientApp& app);

enum class Direction { Forward, Backward };
// Moves the focus to the next (or previous) element, around the end; from nothing or from an element that
// is gone, to the first (or last). An input takes the focus as a press into it would; a control keeps it
// in `focused_control`. A commit row out of view scrolls into view.
void move_focus(GitClientApp& app, Direction direction);

// Enter or Space: presses the focused control, which keeps the focus; answers false when no control of the
// current list has it.
bool activate_focus(GitClientApp& app);

// A ring around the element with the focus, drawn over the frame just painted.
void paint_focus_ring(const GitClientApp& app, tk::PaintContext& ctx);

} // namespace gc::ui
