#pragma once

// Immediate-mode drawing on a frame: fills, cards, lines, curves, discs and clip layers.

#include "toolkit/sys/geometry.h"

class QPainter;

namespace tk {

struct Theme;

class Painter {
public:
    explicit Painter(QPainter& painter) : m_painter(painter) {}

    void fill_rect(const Rect& r, Color c);
    void fill_round(const Rect& r, double radius, Color c);
    // A raised rounded surface: the fill with a hairline edge in the theme's edge colour for that fill.
    void card(const Rect& r, double radius, Color fill, const Theme& theme);
    void line(Point a, Point b, double width, Color c);
    // A cubic Bezier stroke from `a` to `d` with control points `b` and `c`.
    void cubic(Point a, Point b, Point c, Point d, double width, double miter_limit, Color color);
    void disc(Point center, double radius, Color c);

    // Everything drawn until the matching pop is clipped to `r` (within any enclosing layer) and drawn with
    // `opacity` (multiplied with the enclosing layer's).
    void push_clip(const Rect& r, double opacity = 1.0);
    void pop_clip();

    QPainter& qt() { return m_painter; }

private:
    QPainter& m_painter;
    int m_depth = 0;
};

} // namespace tk
