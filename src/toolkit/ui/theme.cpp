/*
 * Defines the light and dark palettes and the rules that derive other colours from them. light()
 * and dark() each fill every colour field of a fresh Theme. The lane arrays reuse the state
 * colours, so those colours must be assigned first. code, tone, lift and edge_on read the fields
 * at call time, so a theme whose fields are changed later changes what they return.
 */
#include "toolkit/ui/theme.h"

namespace tk {

Theme Theme::light() {
    Theme t;
    t.mode = ThemeMode::Light;
    t.background = Color::rgb(0xF4F5F7);
    t.surface = Color::rgb(0xFFFFFF);
    t.accent = Color::rgb(0x3366D6);
    t.accent_soft = Color::rgb(0xDCE5FA);
    t.text = Color::rgb(0x1C2230);
    t.text_muted = Color::rgb(0x5E6676);
    t.text_faint = Color::rgb(0x979EAA);
    t.divider = Color::rgb(0xD8DCE2);
    t.success = Color::rgb(0x23955A);
    t.warning = Color::rgb(0xC4820C);
    t.danger = Color::rgb(0xD23F37);
    t.info = Color::rgb(0x2C7DBF);
    t.body_text = Color::rgb(0x394150);
    t.code_keyword = Color::rgb(0x8A3FB0);
    // These lanes copy t.success, t.warning, t.info and t.danger by value, which must already be
    // assigned above. Moving this line earlier would copy default colours.
    t.lanes = {Color::rgb(0x5A5FD8), t.success, t.warning, t.info, Color::rgb(0xC2508E), t.danger};
    t.categories = {Color::rgb(0x3366D6), Color::rgb(0x23955A), Color::rgb(0xC4820C),
                    Color::rgb(0xD23F37), Color::rgb(0x8A3FB0), Color::rgb(0x17919E)};
    return t;
}

Theme Theme::dark() {
    Theme t;
    t.mode = ThemeMode::Dark;
    t.background = Color::rgb(0x15171C);
    t.surface = Color::rgb(0x1E2128);
    t.accent = Color::rgb(0x5A8CF0);
    t.accent_soft = Color::rgb(0x25355A);
    t.text = Color::rgb(0xE5E7EB);
    t.text_muted = Color::rgb(0x9EA5B2);
    t.text_faint = Color::rgb(0x6A717E);
    t.divider = Color::rgb(0x31353D);
    t.success = Color::rgb(0x4CC38A);
    t.warning = Color::rgb(0xE2AA3E);
    t.danger = Color::rgb(0xEF625A);
    t.info = Color::rgb(0x5CAEE6);
    t.body_text = Color::rgb(0xC6CBD4);
    t.code_keyword = Color::rgb(0xC78BF6);
    t.lanes = {Color::rgb(0x8590FF), t.success, t.warning, t.info, Color::rgb(0xEE80BA), t.danger};
    t.categories = {Color::rgb(0x5A8CF0), Color::rgb(0x4CC38A), Color::rgb(0xE2AA3E),
                    Color::rgb(0xEF625A), Color::rgb(0xC78BF6), Color::rgb(0x3FC1CC)};
    return t;
}

// Plain, End and any value outside the listed kinds fall through to the text colour.
Color Theme::code(SpanKind kind) const {
    switch (kind) {
    case SpanKind::Keyword: return code_keyword;
    case SpanKind::Function:
    case SpanKind::Type: return info;
    case SpanKind::Number:
    case SpanKind::Constant: return warning;
    case SpanKind::String:
    case SpanKind::OtherString: return success;
    case SpanKind::Comment: return text_muted;
    case SpanKind::Preprocessor:
    case SpanKind::Attribute: return body_text;
    case SpanKind::Error:
    case SpanKind::Warning: return danger;
    case SpanKind::Plain:
    case SpanKind::End: break;
    }
    return text;
}

Color Theme::tone(Tone tone) const {
    switch (tone) {
    case Tone::Accent: return accent;
    case Tone::Danger:
    case Tone::DangerText: return danger;
    // Neutral breaks out of the switch and gets text_muted.
    case Tone::Neutral: break;
    }
    return text_muted;
}

// The weight given to mix is 0.3 × (1 − amount): 0.72 gives 0.084, 0.35 gives 0.195, 1 gives 0,
// and 0 gives the full 0.3.
Color Theme::lift(double amount) const { return surface.mix(text, 0.3 * (1.0 - amount)); }

// The edge leans toward the text colour with weight 0.16 in dark mode and 0.12 in light mode.
Color Theme::edge_on(Color fill) const { return fill.mix(text, mode == ThemeMode::Dark ? 0.16 : 0.12); }

// Only the exact lowercase words match. On failure the function returns false and leaves out
// unchanged.
bool parse_theme_mode(std::string_view text, ThemeMode& out) {
    if (text == "light")
        out = ThemeMode::Light;
    else if (text == "dark")
        out = ThemeMode::Dark;
    else
        return false;
    return true;
}

} // namespace tk
