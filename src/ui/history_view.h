#pragma once

// The history screen: the commit list with its lane graph and label pills, and the commit detail.

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// The fill of a reference pill and the text colour the palette gives it (drawn through readable_on).
std::pair<tk::Color, tk::Color> pill_colors(const tk::Theme& theme, RefLabelKind kind);

struct HistoryMetrics {
    double pill_h, row_h, gap;
};
HistoryMetrics history_metrics(tk::TextRenderer& text, const tk::Theme& theme);

// Paints the commit list and records its rows and the "Load 400 more" button.
void paint_history_list(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& list, FrameItems& items);
void paint_commit_detail(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& detail, const CommitRow& commit);

// What the detail says of a commit's signature: being checked (no verdict yet), not signed, good, bad or
// from an unknown key, with who signed; the commit list's accessibility label says the same.
std::string signature_words(const GitClientApp::SignatureVerdict* verdict);

// The status letter colours, shared with the changes panel.
tk::Color change_kind_color(const tk::Theme& theme, ChangeKind kind);

} // namespace gc::ui
