#pragma once

// A program's whole output as a sheet over the window (a hook that refused a commit, a signing program
// that failed): the status line shows its first line, this sheet all of it, scrolled with the wheel when it
// is longer than the sheet.

#include <functional>
#include <string_view>

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// Where the sheet's text lies and how far it reaches, for the wheel.
struct OutputSheetLayout {
    tk::Rect text;         // the part of the sheet the text scrolls in
    double content_h = 0;  // the text's whole height
};

// Paints the sheet titled `title` with `text` over `area` (what lies under it is covered), scrolled by
// `scroll` (clamped here to the text's end), and records its Close button, which runs `close`, and the text
// itself, which a screen reader reads.
OutputSheetLayout paint_output_sheet(tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items,
                                     std::string_view title, std::string_view text, double& scroll,
                                     std::function<void()> close);

} // namespace gc::ui
