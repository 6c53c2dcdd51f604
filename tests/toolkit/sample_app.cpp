/*
 * Draws one fixed frame of toolkit parts at the rectangles in its Layout and answers pointer and
 * key events. paint fills a 1280 by 800 area, then draws three buttons, the two text inputs,
 * elided and wrapped text, a pill, a clipped curve and an avatar. It stores the measured elided
 * width, wrapped height and pill rectangle in members so they can be read after a frame.
 * handle_event hit-tests against the input rectangles that paint last gave the inputs, so focus by
 * pointer relies on a paint having run first.
 */
#include "sample_app.h"

#include "toolkit/ui/painter.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/widgets.h"

namespace sample {

constexpr const char* k_long_text = "A line of text that is far too long for the narrow column it is given";
constexpr const char* k_wrapped_text = "Wrapped text breaks at word boundaries into several lines";

// Both inputs are single-line; only the first gets a placeholder and a 14-point text size, and the
// hidden one keeps whatever the builder leaves unset.
SampleApp::SampleApp()
    : input(tk::TextInput::local()
                .with_id("sample.input")
                .with_label("Sample input")
                .with_kind(tk::InputKind::SingleLine)
                .with_placeholder("type here…")
                .with_text_size(14)),
      hidden(tk::TextInput::local().with_id("sample.hidden").with_label("Hidden").with_kind(tk::InputKind::SingleLine)) {}

void SampleApp::paint(tk::PaintContext& ctx) {
    const tk::Theme& theme = ctx.theme;
    tk::Painter& p = ctx.painter;
    p.fill_rect({0, 0, 1280, 800}, theme.background);
    tk::Button{.label = "Open", .rect = layout.accent_button, .radius = 8, .label_size = 14,
               .emphasis = tk::Emphasis::Filled, .tone = tk::Tone::Accent}
        .paint(p, ctx.text, theme);
    tk::Button{.label = "Discard?", .rect = layout.danger_button, .radius = 6, .label_size = 12,
               .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Danger}
        .paint(p, ctx.text, theme);
    // The disabled button sets no radius or label size, so it takes the struct's default values
    // for them.
    tk::Button{.label = "Commit", .rect = layout.disabled_button, .disabled = true,
               .emphasis = tk::Emphasis::Filled, .tone = tk::Tone::Accent}
        .paint(p, ctx.text, theme);

    input.set_layout(layout.input);
    input.draw(ctx);
    // The hidden input gets a default-constructed rectangle, so it is still drawn and still
    // hit-tested but is given no area of its own.
    hidden.set_layout({});
    hidden.draw(ctx);

    std::string elided = ctx.text.elide(k_long_text, layout.elide_width, tk::style(13));
    // The width is measured from the elided string with the same style used to draw it, so
    // elided_width reports what was actually drawn and can be compared against elide_width, 120 by
    // default.
    elided_width = ctx.text.measure(elided, tk::style(13)).width;
    ctx.text.draw(p, elided, layout.elide_x, layout.elide_y, tk::style(13), theme.text);

    // draw_wrapped returns the height it used; it is kept so the extent of the wrapped block at
    // width 160 can be checked after painting.
    wrapped_height = ctx.text.draw_wrapped(p, k_wrapped_text, layout.wrap_x, layout.wrap_y, layout.wrap_width,
                                           tk::style(13), theme.text);

    tk::Pill pill{"main", 14, theme.accent, tk::Color::white()};
    pill_rect = pill.paint(p, ctx.text, 40, 230);

    const tk::Rect& c = layout.curve_box;
    // The curve is clipped to curve_box, and push and pop must pair so the clip does not carry
    // over to the avatar drawn next.
    p.push_clip(c);
    // The curve runs from (x0, y1) to (x1, y0) with both middle control points at the vertical
    // midpoint; for the default box (40,300)-(240,400) the points are (40,400), (40,350),
    // (240,350) and (240,300).
    p.cubic({c.x0, c.y1}, {c.x0, (c.y0 + c.y1) / 2}, {c.x1, (c.y0 + c.y1) / 2}, {c.x1, c.y0}, 2, 4, theme.success);
    p.pop_clip();
    tk::Avatar::draw_at(p, ctx.text, 300, 300, 32, "Ada Moreau", theme.categorical(1));
}

bool SampleApp::handle_event(const tk::Event& event, tk::EventContext& ctx) {
    if (const auto* button = std::get_if<tk::PointerButtonEvent>(&event)) {
        // Pointer positions are divided by the scale to get layout coordinates: at scale 2 a press
        // at (100, 260) maps to (50, 130), inside the default input (40,120)-(400,156).
        tk::Point at{button->position.x / ctx.scale, button->position.y / ctx.scale};
        // Releases and non-primary buttons are not consumed, so they return false.
        if (!button->pressed || button->button != tk::PointerButton::Primary)
            return false;
        // Each input's focus comes from its own hit test, so a press outside both clears focus on
        // both.
        input.set_focused(input.layout().contains(at));
        hidden.set_focused(hidden.layout().contains(at));
        // Only the accent button counts presses, and a primary press is consumed even when it hits
        // nothing.
        if (layout.accent_button.contains(at))
            ++presses;
        return true;
    }
    if (const auto* key = std::get_if<tk::KeyEvent>(&event)) {
        if (key->released)
            return false;
        // Escape unfocuses only the visible input; the hidden input's focus is left as it is.
        if (key->named == tk::NamedKey::Escape) {
            input.set_focused(false);
            return true;
        }
        // Every other key press goes to the visible input alone, whichever input holds focus, and
        // its answer decides whether the event is consumed.
        return input.handle_event(event, ctx);
    }
    return false;
}

} // namespace sample
