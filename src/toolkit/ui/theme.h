#pragma once

// Colours by role and spacing metrics, in a light and a dark variant. Painters name what they paint (a
// span of code, a control's tone, a lane of the graph) and the theme gives its colour.

#include <array>
#include <cstdint>
#include <string_view>

#include "toolkit/sys/geometry.h"

namespace tk {

enum class ThemeMode { Light, Dark };

// What a span of highlighted code is, for its colour. The highlighter folds the styles of the syntax
// definitions into these (see syntax.cpp).
enum class SpanKind : uint8_t {
    Keyword,      // keywords and control flow
    Function,     // function names
    Type,         // data types and built-ins
    Number,       // decimal, base-N and floating-point numbers
    String,       // string literals
    OtherString,  // verbatim and special strings, characters
    Comment,      // comments, documentation, region markers
    Preprocessor, // preprocessor lines and imports
    Attribute,    // attributes, annotations, extensions
    Error,        // errors and alerts
    Warning,      // warnings
    Constant,     // constants
    Plain,        // everything else: plain text, variables, operators
    End = 0xff,   // ends a span list early; highlighters never produce it
};

// The colour family of a control: neutral; the accent (the main action of its place); danger, filled (an
// armed destructive action, one press from happening); danger in text only (a destructive action at rest).
enum class Tone : uint8_t { Neutral, Accent, Danger, DangerText };

struct Theme {
    ThemeMode mode = ThemeMode::Light;
    Color background, surface, accent, accent_soft;
    Color text, text_muted, text_faint, divider;
    Color success, warning, danger, info;
    // Commit bodies; in code, preprocessor lines and attributes (palette colour 12).
    Color body_text;
    // Keywords in code (palette colour 22).
    Color code_keyword;
    // The commit graph's lane colours, in lane order (palette colours 21 and 23 among the state colours).
    std::array<Color, 6> lanes;
    std::array<Color, 6> categories;
    // Row gaps and insets, gaps beside inline labels, panel padding, section padding, minimum label width.
    std::array<float, 5> spacing{4, 8, 12, 16, 24};

    static Theme light();
    static Theme dark();
    static Theme for_mode(ThemeMode mode) { return mode == ThemeMode::Dark ? dark() : light(); }

    // The colour of a span of code of `kind`.
    Color code(SpanKind kind) const;
    // The colour of `tone`: the fill of a filled control, the label of a quiet one (but for a neutral one,
    // whose label is in the text colour).
    Color tone(Tone tone) const;
    // The colour of lane `index` of the commit graph (index taken modulo 6).
    Color lane(size_t index) const { return lanes[index % lanes.size()]; }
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
