#pragma once

// The changes panel: staged, unstaged and untracked sections with their rows and actions, and the commit
// footer with the identity, the commit-message input and the Commit button.

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// Paints the panel into `panel`, records its controls and lays out the commit-message input (which it
// draws).
void paint_changes_panel(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& panel, FrameItems& items);

} // namespace gc::ui
