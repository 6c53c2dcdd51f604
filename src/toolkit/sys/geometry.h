#pragma once

#include <algorithm>
#include <cstdint>

namespace tk {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle in logical units; it contains a point when x0 <= x < x1 and y0 <= y < y1. A zero (or
// inverted) rectangle is an element that is not shown and is never hit.
struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    bool has_area() const { return x1 > x0 && y1 > y0; }
    bool contains(Point p) const { return has_area() && p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
    Point center() const { return {x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2}; }
    bool overlaps_rows(double top, double bottom) const { return y1 > top && y0 < bottom; }
    Rect intersected(const Rect& o) const {
        Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
        return r.has_area() ? r : Rect{};
    }
    bool operator==(const Rect&) const = default;
};

// An RGBA colour with 8-bit channels.
struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;

    constexpr Color with_alpha(uint8_t alpha) const { return {r, g, b, alpha}; }
    bool operator==(const Color&) const = default;

    static constexpr Color rgb(uint32_t hex) {
        return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 255};
    }
    static constexpr Color white() { return {255, 255, 255, 255}; }
    static constexpr Color black() { return {0, 0, 0, 255}; }

    // The colour `t` of the way from this one to `other` (0 keeps this one).
    Color mix(Color other, double t) const {
        auto lerp = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (b - a) * t + 0.5); };
        return {lerp(r, other.r), lerp(g, other.g), lerp(b, other.b), lerp(a, other.a)};
    }
};

// `fill` laid over the opaque `under`, as the painter blends it.
Color over(Color fill, Color under);
// The contrast ratio of two opaque colours (1 to 21), as accessibility guidelines define it.
double contrast(Color a, Color b);

} // namespace tk
