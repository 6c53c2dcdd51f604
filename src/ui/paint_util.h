#pragma once

// Small drawing helpers shared by the views.

#include <string_view>

#include "toolkit/sys/geometry.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/painter.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"

namespace gc::ui {

// Height of "Ag" at a size and weight: the line metric everything is laid out with.
inline double line_h(tk::TextRenderer& text, float size, int weight = 0) {
    return text.line_height(tk::style(size, weight));
}
inline double text_w(tk::TextRenderer& text, std::string_view s, const tk::TextStyle& style) {
    return text.measure(s, style).width;
}

// A token's colour at alpha 28/255, for line tints.
inline tk::Color tint(tk::Color c) { return c.with_alpha(28); }

inline tk::Color edge(const tk::Theme& theme) { return theme.edge_on(theme.surface); }

// A band in the surface colour with hairlines half a unit inside its top and bottom.
void header_band(tk::Painter& p, const tk::Rect& r, const tk::Theme& theme);

// Draws the text centred in the rectangle.
void draw_centered(tk::TextRenderer& text, tk::Painter& p, std::string_view s, const tk::Rect& r,
                   const tk::TextStyle& style, tk::Color color);

// Draws the text vertically centred in [top, top + height) at x; returns its width.
double draw_vcentered(tk::TextRenderer& text, tk::Painter& p, std::string_view s, double x, double top, double height,
                      const tk::TextStyle& style, tk::Color color);

// A thin bar at the right edge of `box` when `content` is taller than it, placed for `scroll`.
void paint_scrollbar(tk::PaintContext& ctx, const tk::Rect& box, double content, double scroll);

using tk::contrast;
using tk::over;
// A text colour readable on `fill` laid over `under`: `preferred` when it reaches 4.5:1, else black or
// white, whichever contrasts more.
tk::Color readable_on(tk::Color preferred, tk::Color fill, tk::Color under);

// SipHash-1-3 with both keys 0 over the bytes followed by 0xFF.
uint64_t siphash13(std::string_view bytes);

// The colour that stands for an author, from their e-mail address.
tk::Color author_color(const tk::Theme& theme, std::string_view email);

// Plural helper: "N thing" or "N things".
std::string counted(size_t n, std::string_view one);

} // namespace gc::ui
