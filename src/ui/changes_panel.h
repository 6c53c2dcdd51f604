#pragma once

// The changes panel: staged, unstaged and untracked sections with their rows and actions, and the commit
// footer with the identity, the commit-message input and the Commit button.

#include "app/app.h"

namespace gc::ui {

// Paints the panel into `panel`, records its targets in the application's frame and lays out the
// commit-message input (which it draws).
void paint_changes_panel(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& panel);

// A press inside the panel: the first target that contains the point acts. Answers whether one did.
bool press_changes_panel(GitClientApp& app, tk::Point at);

} // namespace gc::ui
