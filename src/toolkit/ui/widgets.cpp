/*
 * Paints the small controls from their records. A button's colours are adjusted until its label is
 * readable. An avatar's initials come from the first and last words of a name, and the flap's
 * position is mapped onto two easing curves.
 */
#include "toolkit/ui/widgets.h"

#include <algorithm>

#include "base/text.h"
#include "toolkit/ui/painter.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"

namespace tk {

std::pair<Color, Color> Button::colors(const Theme& theme) const {
    Color toned = theme.tone(tone);
    Color fill, label_color;
    bool filled = is_filled();
    if (filled) {
        // Hovering moves a filled button 12% of the way towards the text colour.
        fill = toned.mix(theme.text, hovered ? 0.12 : 0.0);
        label_color = Color::white();
    } else {
        fill = hovered ? theme.lift(0.55) : theme.lift(0.85);
        label_color = tone == Tone::Neutral ? theme.text : toned;
    }
    // The early return skips the contrast loop, so a disabled label stays faint even when it is
    // below 4.5:1.
    if (disabled) {
        // Faint on purpose: nothing to read until it can be pressed.
        return {theme.lift(0.8), theme.text_faint};
    }
    // Every label reads at 4.5:1 on the button, on either surface a button stands on: a tinted label moves
    // towards the text colour, a white one darkens its fill, until it does.
    constexpr double k_readable = 4.5;
    // The fill is composited over both the background and the surface, and the lower of the two
    // contrasts counts.
    auto weakest = [&](Color label, Color on) {
        return std::min(contrast(label, over(on, theme.background)), contrast(label, over(on, theme.surface)));
    };
    // The loop runs at most ten steps, so it can end below 4.5:1. A filled button darkens its fill
    // 10% towards black per step, keeping its alpha; a quiet one moves its label 20% towards the
    // text colour.
    for (int step = 0; step < 10 && weakest(label_color, fill) < k_readable; ++step) {
        if (filled)
            fill = fill.mix(Color::black().with_alpha(fill.a), 0.1);
        else
            label_color = label_color.mix(theme.text, 0.2);
    }
    return {fill, label_color};
}

void Button::paint(Painter& painter, TextRenderer& text, const Theme& theme) const {
    if (!rect.has_area())
        return;
    auto [fill, label_color] = colors(theme);
    // Only an enabled filled button is a plain rounded fill; every other button is drawn as a
    // card.
    if (is_filled() && !disabled)
        painter.fill_round(rect, radius, fill);
    else
        painter.card(rect, radius, fill, theme);
    TextStyle s = style(label_size, 1);
    Size size = text.measure(label, s);
    // The label is centred but starts at least 4 in. A 100-wide button with a 120-wide label draws
    // at x0 + 4, elided to 92.
    double x = rect.x0 + std::max((rect.width() - size.width) / 2, 4.0);
    double y = rect.y0 + (rect.height() - size.height) / 2;
    text.draw_elided(painter, label, x, y, rect.width() - 8, s, label_color);
}

Size Pill::measure(TextRenderer& renderer) const {
    Size t = renderer.measure(text, style(size, 1));
    // With size 12 and a text height of 14: max(16.5, 18) = 18 high, and the text width plus 12
    // wide.
    return {t.width + 12, std::max(t.height + 2.5, static_cast<double>(size) + 6)};
}

Rect Pill::paint(Painter& painter, TextRenderer& renderer, double x, double y) const {
    Size m = measure(renderer);
    Rect r{x, y, x + m.width, y + m.height};
    // A radius of half the height gives fully round ends.
    painter.fill_round(r, m.height / 2, fill);
    double line = renderer.line_height(style(size, 1));
    renderer.draw(painter, text, x + 6, y + (m.height - line) / 2, style(size, 1), text_color);
    return r;
}

std::string Avatar::initials_for_name(std::string_view name) {
    std::vector<std::string_view> words = base::split_whitespace(name);
    auto first_letter = [](std::string_view word) -> std::string {
        // One whole UTF-8 character; ASCII letters upper-cased.
        size_t len = 1;
        // The lead byte gives the length of the UTF-8 sequence; any other byte counts as one. The
        // min below keeps a truncated sequence inside the word. Only a single ASCII letter is
        // upper-cased, so "ada lovelace" gives "AL" and "Ada" gives "A".
        unsigned char lead = static_cast<unsigned char>(word[0]);
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        std::string out(word.substr(0, std::min(len, word.size())));
        if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z')
            out[0] = static_cast<char>(out[0] - 'a' + 'A');
        return out;
    };
    if (words.empty())
        return "?";
    std::string out = first_letter(words.front());
    if (words.size() > 1)
        out += first_letter(words.back());
    return out;
}

void Avatar::draw_at(Painter& painter, TextRenderer& text, double x, double y, double diameter,
                     std::string_view name, Color color) {
    painter.disc({x + diameter / 2, y + diameter / 2}, diameter / 2, color);
    std::string initials = initials_for_name(name);
    // The initials are 40% of the diameter, but no smaller than 7: a 24-wide avatar uses 9.6.
    TextStyle s = style(static_cast<float>(std::max(diameter * 0.4, 7.0)), 2);
    Size size = text.measure(initials, s);
    text.draw(painter, initials, x + (diameter - size.width) / 2, y + (diameter - size.height) / 2, s,
              Color::white());
}

double FlapState::reveal() const {
    double p = std::clamp(position, 0.0, 1.0);
    // A smoothstep curve, flat at both ends: 0.25 gives 0.15625, and 0.5 gives 0.5.
    return p * p * (3 - 2 * p);
}

double FlapState::slide() const {
    double p = 1 - std::clamp(position, 0.0, 1.0);
    // A cubic ease-out, fast at first and slowing as it arrives: a position of 0.5 gives 1 − 0.125
    // = 0.875.
    return 1 - p * p * p;
}

} // namespace tk
