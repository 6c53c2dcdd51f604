#pragma once

#include <memory>

#include "app/app.h"

namespace gc::ui {

// The view that paints the application's frames and routes its input.
std::unique_ptr<AppView> make_view();

} // namespace gc::ui
