/*
 * Paints the undo log sheet and records its controls in the frame's items. It dims and covers the
 * area, then draws a centred card with a title and a Close button, one row per entry until the
 * list runs out of height, and a footer. Each row's button captures the entry's id and whether it
 * is done, so a press performs the matching undo or redo on the application. The row texts come
 * from time_ago and touched_text.
 */
#include "ui/undo_log_view.h"

#include <chrono>

#include "toolkit/ui/widgets.h"
#include "ui/paint_util.h"

namespace gc::ui {
namespace {

// Maximum sheet width. Narrower areas get their own width less a 16-unit margin on each side.
constexpr double k_sheet_width = 640;
constexpr double k_row_h = 52;
constexpr double k_header_h = 52;
// Number of touched names a row spells out before the remaining ones are only counted.
constexpr size_t k_touched_named = 3;

// Joins the first three names with commas and counts the rest. Five names a to e give "a, b, c and
// 2 more"; an empty list gives an empty string.
std::string touched_text(const std::vector<std::string>& touched) {
    std::string out;
    for (size_t i = 0; i < touched.size() && i < k_touched_named; ++i)
        out += (i ? ", " : "") + touched[i];
    if (touched.size() > k_touched_named)
        out += " and " + std::to_string(touched.size() - k_touched_named) + " more";
    return out;
}

} // namespace

// Whole units, rounded down: 59 gives "just now", 3599 gives "59 min ago", 86400 gives "1 day
// ago". A negative span also reads "just now".
std::string time_ago(int64_t s) {
    if (s < 60)
        return "just now";
    if (s < 3600)
        return std::to_string(s / 60) + " min ago";
    if (s < 86400)
        return std::to_string(s / 3600) + " hr ago";
    int64_t days = s / 86400;
    return days == 1 ? "1 day ago" : std::to_string(days) + " days ago";
}

void paint_undo_log(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items,
                    std::function<void()> close) {
    tk::Painter& p = ctx.painter;
    tk::TextRenderer& t = ctx.text;
    const tk::Theme& theme = ctx.theme;
    p.fill_rect(area, tk::Color::black().with_alpha(110));
    // The whole area is covered in the frame's items before the sheet adds any controls of its
    // own.
    items.cover(area);

    // An area 500 wide gives a sheet 468 wide, running from x0 + 16 to x0 + 484.
    double w = std::min(k_sheet_width, area.width() - 32);
    tk::Rect sheet{area.x0 + (area.width() - w) / 2, area.y0 + 16, area.x0 + (area.width() + w) / 2, area.y1 - 16};
    p.card(sheet, 10, theme.surface, theme);
    draw_vcentered(t, p, "Undo log", sheet.x0 + 20, sheet.y0, k_header_h, tk::style(15, 3), theme.text);
    std::string close_label = "Close";
    double cw = text_w(t, close_label, tk::style(12, 1)) + 24;
    tk::Rect close_rect{sheet.x1 - 16 - cw, sheet.y0 + 12, sheet.x1 - 16, sheet.y0 + k_header_h - 12};
    tk::Button{.label = close_label, .rect = close_rect, .radius = 6, .label_size = 12, .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Neutral}
        .paint(p, t, theme);
    items.add({.id = "git.undo-log.close",
               .rect = close_rect,
               .label = "Close the undo log",
               .command = [close](GitClientApp&) { close(); }},
              sheet);

    tk::Rect list{sheet.x0, sheet.y0 + k_header_h, sheet.x1, sheet.y1 - 32};
    p.line({list.x0 + 12, list.y0}, {list.x1 - 12, list.y0}, 1, theme.lift(0.35));
    // Seconds since the system clock's epoch. Each entry's time is subtracted from this value, so
    // it must be counted in the same units.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    double y = list.y0 + 4;
    size_t shown = 0;
    // The empty notice takes the first row's place, and the loop below then draws nothing.
    if (app.undo_log.empty())
        draw_vcentered(t, p, "Nothing recorded yet: the operations you run here can be undone from this list.",
                       list.x0 + 20, y, k_row_h, tk::style(12.5), theme.text_muted);
    for (const undo::Entry& entry : app.undo_log) {
        // Rows stop at the first one that would cross the list's bottom. `shown` counts the rows
        // drawn, for the footer.
        if (y + k_row_h > list.y1)
            break;
        bool done = entry.state == undo::Entry::State::Done;
        std::string action = done ? "Undo" : "Redo";
        double bw = text_w(t, action, tk::style(12, 1)) + 24;
        tk::Rect button{list.x1 - 20 - bw, y + 12, list.x1 - 20, y + k_row_h - 12};
        // Room for both text lines: from the text's left edge to 12 units before the button.
        double text_room = button.x0 - 12 - (list.x0 + 20);
        std::string what = entry.description + (done ? "" : " (undone)");
        t.draw(p, t.elide(what, text_room, tk::style(13, 1)), list.x0 + 20, y + 8, tk::style(13, 1),
               done ? theme.text : theme.text_muted);
        std::string detail = time_ago(now - entry.time) + " \u00b7 " + touched_text(entry.touched);
        t.draw(p, t.elide(detail, text_room, tk::style(11.5)), list.x0 + 20, y + 28, tk::style(11.5),
               theme.text_muted);
        tk::Button{.label = action, .rect = button, .radius = 6, .label_size = 12, .emphasis = tk::Emphasis::Quiet,
                   .tone = done ? tk::Tone::Accent : tk::Tone::Neutral}
            .paint(p, t, theme);
        // The id and the done flag are copied into the command, so a press acts on the state this
        // frame showed.
        uint64_t id = entry.id;
        items.add({.id = "git.undo-log." + std::string(done ? "undo:" : "redo:") + std::to_string(id),
                   .rect = button,
                   .label = action + " " + entry.description,
                   .command =
                       [id, done](GitClientApp& a) {
                           if (done)
                               a.perform(op::Undo{id});
                           else
                               a.perform(op::Redo{id});
                       }},
                  list);
        y += k_row_h;
        ++shown;
    }
    // Fetch and push are never listed: what a remote has received cannot be taken back from here.
    std::string foot = "Fetch and push are not listed: a remote cannot be made to forget what it received.";
    // With 12 entries and 7 shown, the footer begins "5 older operations are not shown."
    if (shown < app.undo_log.size())
        foot = std::to_string(app.undo_log.size() - shown) + " older operations are not shown. " + foot;
    // The footer sits in the sheet's bottom 32 units and is elided to the sheet width less 20 on
    // each side.
    draw_vcentered(t, p, t.elide(foot, sheet.width() - 40, tk::style(11.5)), sheet.x0 + 20, sheet.y1 - 32, 28,
                   tk::style(11.5), theme.text_muted);
}

} // namespace gc::ui
