/*
 * Colour arithmetic for painting: blending one colour over an opaque one, and the luminance-based
 * contrast ratio of two colours.
 */
#include "toolkit/sys/geometry.h"

#include <algorithm>
#include <cmath>

namespace tk {

Color over(Color fill, Color under) {
    double a = fill.a / 255.0;
    // Each channel is weighted by the fill's alpha and rounded to nearest; the result is always
    // opaque.
    auto mix = [a](uint8_t f, uint8_t u) { return static_cast<uint8_t>(f * a + u * (1 - a) + 0.5); };
    return {mix(fill.r, under.r), mix(fill.g, under.g), mix(fill.b, under.b), 255};
}

double contrast(Color a, Color b) {
    auto luminance = [](Color c) {
        auto channel = [](uint8_t v) {
            double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the ratio finite for black: white against black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace tk
