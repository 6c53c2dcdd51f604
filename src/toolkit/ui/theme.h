#pragma once

// Colours by role and spacing metrics, in a light and a dark variant.

#include <array>
#include <string_view>

#include "toolkit/sys/geometry.h"

namespace tk {

enum class ThemeMode { Light, Dark };

struct Theme {
    ThemeMode mode = ThemeMode::Light;
    Color background, surface, accent, accent_soft;
    Color text, text_muted, text_faint, divider;
    Color success, warning, danger, info;
    // Further palette colours: body text (12), lane colours (21, 23), syntax keywords (22).
    Color palette_12, palette_21, palette_22, palette_23;
    std::array<Color, 6> categories;
    // Row gaps and insets, gaps beside inline labels, panel padding, section padding, minimum label width.
    std::array<float, 5> spacing{4, 8, 12, 16, 24};

    static Theme light();
    static Theme dark();
    static Theme for_mode(ThemeMode mode) { return mode == ThemeMode::Dark ? dark() : light(); }

    // A raised tone of the surface: 0.72 gives fills of selected rows and small controls, 0.35 separators.
    Color lift(double amount) const;
    // One of six distinct colours (index taken modulo 6), for authors.
    Color categorical(size_t index) const { return categories[index % categories.size()]; }
    // The colour of edge lines drawn on a fill of `fill`.
    Color edge_on(Color fill) const;
};

// "light" or "dark"; anything else is nothing.
bool parse_theme_mode(std::string_view text, ThemeMode& out);

} // namespace tk
