#pragma once

// The undo log as a sheet over the window: the operations the client recorded, newest first, with when
// each ran, what it was and what it touched; each can be undone from here (or redone once undone).

#include <functional>

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// Paints the sheet over `area` (what lies under it is covered) and records its rows' buttons and its Close
// button, which runs `close`.
void paint_undo_log(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items,
                    std::function<void()> close);

// "just now", "5 min ago", "3 hr ago", "2 days ago" for a time `seconds_ago` in the past.
std::string time_ago(int64_t seconds_ago);

} // namespace gc::ui
