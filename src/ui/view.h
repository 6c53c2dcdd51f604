#pragma once

#include <memory>

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// The view that paints the application's frames and routes its input.
std::unique_ptr<AppView> make_view();

// The controls of the application's last painted frame; none before the first frame or without this view.
const FrameItems& frame_items(const GitClientApp& app);
// Where the application's last frame laid things out; painting records it.
const FrameLayout& frame_layout(const GitClientApp& app);
FrameLayout& frame_layout(GitClientApp& app);

// A pointer press at a point in logical units: the topmost control of the last frame there runs its command.
void press(GitClientApp& app, tk::Point at);

} // namespace gc::ui
