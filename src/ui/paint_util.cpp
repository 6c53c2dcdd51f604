/*
 * Drawing and text helpers shared by the views: a surface band with hairlines, text centred by its
 * measured size or by line height, a proportional scrollbar, and a text colour chosen by contrast.
 * A 64-bit hash of a string, seeded with fixed constants, picks an author's colour from the
 * theme's six categorical colours, so one address gives the same colour on every run. A small
 * helper builds a count with a plural noun.
 */
#include "ui/paint_util.h"

#include <algorithm>
#include <cmath>

#include <cstring>

namespace gc::ui {

void header_band(tk::Painter& p, const tk::Rect& r, const tk::Theme& theme) {
    p.fill_rect(r, theme.surface);
    // Both hairlines use the edge colour derived from the surface, and the half-unit offsets keep
    // each one-unit line inside the band.
    p.line({r.x0, r.y0 + 0.5}, {r.x1, r.y0 + 0.5}, 1, edge(theme));
    p.line({r.x0, r.y1 - 0.5}, {r.x1, r.y1 - 0.5}, 1, edge(theme));
}

void draw_centered(tk::TextRenderer& text, tk::Painter& p, std::string_view s, const tk::Rect& r,
                   const tk::TextStyle& style, tk::Color color) {
    tk::Size size = text.measure(s, style);
    text.draw(p, s, r.x0 + (r.width() - size.width) / 2, r.y0 + (r.height() - size.height) / 2, style, color);
}

double draw_vcentered(tk::TextRenderer& text, tk::Painter& p, std::string_view s, double x, double top, double height,
                      const tk::TextStyle& style, tk::Color color) {
    // Centring on the style's line height rather than the measured text keeps strings of one style
    // on one baseline, whatever letters they contain.
    double h = text.line_height(style);
    return text.draw(p, s, x, top + (height - h) / 2, style, color);
}

void paint_scrollbar(tk::PaintContext& ctx, const tk::Rect& box, double content, double scroll) {
    if (content <= box.height() + 0.5)
        return;
    // The thumb is the visible fraction of the box, at least 16 tall. Box 200 and content 800 give
    // 50. A scroll of 300 out of the 600 range puts the thumb at y0 + 150 × 0.5 = y0 + 75.
    double h = std::max(box.height() * box.height() / content, 16.0);
    double y = box.y0 + (box.height() - h) * std::clamp(scroll / (content - box.height()), 0.0, 1.0);
    ctx.painter.fill_round({box.x1 - 6, y, box.x1 - 2, y + h}, 2, ctx.theme.text_faint.with_alpha(140));
}

tk::Color readable_on(tk::Color preferred, tk::Color fill, tk::Color under) {
    constexpr double k_readable = 4.5;
    // Contrast is measured against the fill composited over what lies under it, because a
    // translucent fill on its own does not give the colour the text ends up on.
    tk::Color back = over(fill, under);
    if (contrast(preferred, back) >= k_readable)
        return preferred;
    tk::Color black = tk::Color::black(), white = tk::Color::white();
    return contrast(black, back) >= contrast(white, back) ? black : white;
}

uint64_t siphash13(std::string_view input) {
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    // The input is copied so the marker byte can be appended. The loop takes whole 8-byte words in
    // the machine's byte order and runs one round per word.
    std::string data(input);
    data += '\xFF';
    size_t n = data.size();
    size_t whole = n & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, data.data() + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last word holds the leftover bytes, lowest first, and the total length with the marker
    // included, modulo 256, in its top byte.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = 0; i < n - whole; ++i)
        last |= static_cast<uint64_t>(static_cast<unsigned char>(data[whole + i])) << (8 * i);
    v3 ^= last;
    round();
    v0 ^= last;
    // Finalisation xors 0xff into v2 and runs three rounds. The result folds all four state words
    // together.
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

tk::Color author_color(const tk::Theme& theme, std::string_view email) {
    // Two equal addresses always give the same colour; different ones may share a colour.
    return theme.categorical(siphash13(email) % 6);
}

std::string counted(size_t n, std::string_view one) {
    // A plain "s" is appended for every count except 1, so 0 gives "0 files".
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

} // namespace gc::ui
