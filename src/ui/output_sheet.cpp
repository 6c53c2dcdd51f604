/*
 * Paints a sheet over an area that shows a program's output. It dims the area, covers the controls
 * beneath, and draws a centred card with a title and a Close button. It then wraps the text in the
 * code font inside a clipped, scrolled region, and returns that region and the text's height for
 * the wheel.
 */
#include "ui/output_sheet.h"

#include <algorithm>

#include "toolkit/ui/widgets.h"
#include "ui/paint_util.h"

namespace gc::ui {
namespace {

constexpr double k_sheet_width = 760;
constexpr double k_header_h = 52;
constexpr double k_pad = 20;

} // namespace

OutputSheetLayout paint_output_sheet(tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items,
                                     std::string_view title, std::string_view text, double& scroll,
                                     std::function<void()> close) {
    tk::Painter& p = ctx.painter;
    tk::TextRenderer& t = ctx.text;
    const tk::Theme& theme = ctx.theme;
    p.fill_rect(area, tk::Color::black().with_alpha(110));
    // The covering happens before the sheet records its own controls, so only the sheet's controls
    // survive this frame.
    items.cover(area);

    // The width is capped at 760 and keeps a 16 margin on each side in narrow areas: a 600-wide
    // area gives 568.
    double w = std::min(k_sheet_width, area.width() - 32);
    tk::Rect sheet{area.x0 + (area.width() - w) / 2, area.y0 + 16, area.x0 + (area.width() + w) / 2, area.y1 - 16};
    p.card(sheet, 10, theme.surface, theme);
    std::string close_label = "Close";
    double cw = text_w(t, close_label, tk::style(12, 1)) + 24;
    // Inset 12 from the top and bottom of the 52 header, the button is 28 high.
    tk::Rect close_rect{sheet.x1 - 16 - cw, sheet.y0 + 12, sheet.x1 - 16, sheet.y0 + k_header_h - 12};
    // The title is elided to the room left before the Close button, and is at least 12 wide.
    draw_vcentered(t, p, t.elide(std::string(title), std::max(close_rect.x0 - 12 - (sheet.x0 + k_pad), 12.0),
                                 tk::style(15, 3)),
                   sheet.x0 + k_pad, sheet.y0, k_header_h, tk::style(15, 3), theme.text);
    tk::Button{.label = close_label, .rect = close_rect, .radius = 6, .label_size = 12,
               .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Neutral}
        .paint(p, t, theme);
    items.add({.id = "git.output.close",
               .rect = close_rect,
               .label = "Close the output",
               .command = [close](GitClientApp&) { close(); }},
              sheet);

    OutputSheetLayout out;
    out.text = {sheet.x0 + 1, sheet.y0 + k_header_h, sheet.x1 - 1, sheet.y1 - 10};
    p.line({out.text.x0 + 12, out.text.y0}, {out.text.x1 - 12, out.text.y0}, 1, theme.lift(0.35));
    // The output in the code font, its own lines kept and long ones wrapped.
    double room = std::max(out.text.width() - 2 * k_pad, 12.0);
    // The content height is the wrapped text's height plus a 12 padding above and below.
    out.content_h = t.wrapped_height(text, room, tk::mono(12)) + 2 * 12;
    // The scroll stays between 0 and content minus view: content 500 in a view 300 high allows 0
    // to 200, and text that fits forces 0.
    scroll = std::clamp(scroll, 0.0, std::max(out.content_h - out.text.height(), 0.0));
    p.push_clip(out.text);
    t.draw_wrapped(p, text, out.text.x0 + k_pad, out.text.y0 + 12 - scroll, room, tk::mono(12), theme.text);
    p.pop_clip();
    paint_scrollbar(ctx, out.text, out.content_h, scroll);
    // The whole text is recorded as a Status item, so that a screen reader can read it.
    items.add({.id = "git.output.text", .rect = out.text, .role = tk::AccessRole::Status, .label = std::string(text)},
              sheet);
    return out;
}

} // namespace gc::ui
