#pragma once

// Measuring and drawing UTF-8 text. Sizes are in logical units; weights run from 0 (plain) to 3 (bold);
// the fixed-width style is for code and ids. Positions name the top-left corner of the line box.

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/sys/geometry.h"

namespace tk {

class Painter;

struct TextStyle {
    float size = 13;
    int weight = 0;
    bool mono = false;
};

inline TextStyle style(float size, int weight = 0) { return {size, weight, false}; }
inline TextStyle mono(float size) { return {size, 0, true}; }

class TextRenderer {
public:
    TextRenderer();
    ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    // Width of the text and height of its line.
    Size measure(std::string_view text, const TextStyle& style);
    double line_height(const TextStyle& style) { return measure("Ag", style).height; }

    // The text shortened with a trailing ellipsis to fit `width` (unchanged when it fits).
    std::string elide(std::string_view text, double width, const TextStyle& style);

    // Draws one line with its top-left at (x, y); returns its width.
    double draw(Painter& painter, std::string_view text, double x, double y, const TextStyle& style, Color color);
    // Draws the text elided to `width`; returns the drawn width.
    double draw_elided(Painter& painter, std::string_view text, double x, double y, double width,
                       const TextStyle& style, Color color);

    // Height of the text wrapped at word boundaries to `max_width`.
    double wrapped_height(std::string_view text, double max_width, const TextStyle& style);
    // Draws the text wrapped to `max_width`; returns its height.
    double draw_wrapped(Painter& painter, std::string_view text, double x, double y, double max_width,
                        const TextStyle& style, Color color);

private:
    struct Fonts;
    std::unique_ptr<Fonts> m_fonts;
};

} // namespace tk
