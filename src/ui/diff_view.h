#pragma once

// The diff view of the selected change: a header with the path, the line counts and the discard-file
// button, and the diff, unified (with hunk buttons) or side by side.

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

struct Gutter {
    double row_h, text_dy, D, C, E, v;
};

// The gutter metrics of a diff (line numbers of at least two digits).
Gutter gutter_metrics(tk::TextRenderer& text, const tk::Theme& theme, const FileDiff& diff);

// Rows of the split layout: pairs of line indexes, either side possibly absent.
std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> split_pairs(const FileDiff& diff);

// Paints header and body into `area` and records the hunk buttons and the discard-file button.
void paint_diff_view(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items);

} // namespace gc::ui
