#pragma once

// Small drawn controls: buttons, pills, avatars, and the state of a sliding navigation flap.

#include <optional>
#include <string>
#include <utility>

#include "toolkit/sys/geometry.h"
#include "toolkit/ui/theme.h"

namespace tk {

class Painter;
class TextRenderer;

// How much a button stands out: a quiet one on a card, its label in its tone; or filled with its tone,
// its label white (the main action of a screen).
enum class Emphasis : uint8_t { Quiet, Filled };

// A push button drawn from its record. A button of tone Danger is filled whatever its emphasis. Hovering
// strengthens the tone; a disabled button is faded.
struct Button {
    std::string label;
    Rect rect;
    double radius = 6;
    float label_size = 12;
    bool disabled = false;
    bool hovered = false;
    Emphasis emphasis = Emphasis::Quiet;
    Tone tone = Tone::Neutral;

    void paint(Painter& painter, TextRenderer& text, const Theme& theme) const;
    // The button's fill and label colours in `theme`.
    std::pair<Color, Color> colors(const Theme& theme) const;
    bool is_filled() const { return emphasis == Emphasis::Filled || tone == Tone::Danger; }
};

// A rounded label: height max(line height at weight 1 + 2.5, size + 6), width text width + 12, text at x + 6.
struct Pill {
    std::string text;
    float size = 12;
    Color fill;
    Color text_color;

    Size measure(TextRenderer& text) const;
    // Draws at (x, y) and returns the rectangle drawn.
    Rect paint(Painter& painter, TextRenderer& renderer, double x, double y) const;
};

struct Avatar {
    // Up to two upper-case initials: the first letters of the first and last words of the name.
    static std::string initials_for_name(std::string_view name);
    // A disc of `color` with the initials in white, its top-left at (x, y).
    static void draw_at(Painter& painter, TextRenderer& text, double x, double y, double diameter,
                        std::string_view name, Color color);
};

// The openness of a navigation flap. `position` runs from 0 (closed) to 1 (open); `reveal` eases it for
// widths and fades, `slide` for the offset of an overlay sliding in.
struct FlapState {
    double position = 1.0;
    std::optional<bool> user_open;
    std::optional<bool> last_narrow;
    bool default_open = true;

    double reveal() const;
    double slide() const;
};

} // namespace tk
