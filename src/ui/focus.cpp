/*
 * Builds the keyboard's focus path from the frame's accessibility elements, then moves along it,
 * activates it and draws it. focus_order keeps the focusable elements from build_elements, groups
 * them by region (toolbar, column, content) and puts each group in reading order. move_focus steps
 * from the currently focused id through that order and wraps at either end. activate_focus presses
 * the focused control, and paint_focus_ring frames it. Each call rebuilds the element list, so the
 * order always follows the app's current state.
 */
#include "ui/focus.h"

#include <algorithm>

#include "toolkit/ui/painter.h"
#include "toolkit/ui/theme.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// The ring lies this far outside the element's rectangle, so it never covers the element itself.
constexpr double k_ring_gap = 3;
constexpr double k_ring_width = 2;

// Linear search for the first element with this id; null when there is none.
const Element* find(const std::vector<Element>& list, std::string_view id) {
    for (const Element& e : list)
        if (e.id == id)
            return &e;
    return nullptr;
}

double centre_y(const Element& e) { return (e.rect.y0 + e.rect.y1) / 2; }

// Lines from the top, each left to right: a centre inside the span of a line's first element joins it.
void append_in_reading_order(std::vector<Element> part, std::vector<Element>& out) {
    // Sorting by top and then left puts each line's first element first; that element's bottom
    // alone fixes how far the line reaches.
    std::stable_sort(part.begin(), part.end(), [](const Element& a, const Element& b) {
        return a.rect.y0 != b.rect.y0 ? a.rect.y0 < b.rect.y0 : a.rect.x0 < b.rect.x0;
    });
    size_t i = 0;
    while (i < part.size()) {
        double bottom = part[i].rect.y1;
        size_t j = i + 1;
        // Example: the first element spans y 10 to 30, so an element spanning 20 to 28 (centre 24)
        // joins its line, while one spanning 32 to 50 starts the next line.
        while (j < part.size() && centre_y(part[j]) < bottom)
            ++j;
        // The elements of a line can start at different heights, so the line is sorted again by x
        // alone.
        std::stable_sort(part.begin() + static_cast<long>(i), part.begin() + static_cast<long>(j),
                         [](const Element& a, const Element& b) { return a.rect.x0 < b.rect.x0; });
        for (size_t k = i; k < j; ++k)
            out.push_back(std::move(part[k]));
        i = j;
    }
}

// A commit row is listed while scrolled out of the list; the focus brings it into view.
void reveal(GitClientApp& app, const Element& e) {
    // Only commit rows on the History screen scroll into view; every other element is left where
    // it is.
    if (app.screen != Screen::History || e.region != Region::Column)
        return;
    const FrameLayout& g = frame_layout(app);
    double top = g.bounds.y0 + g.toolbar_height;
    double bottom = g.bounds.y1;
    // An element above the list scrolls up by its overhang, clamped at zero; one below scrolls
    // down by its overhang.
    if (e.rect.y0 < top)
        app.history_scroll = std::max(app.history_scroll - (top - e.rect.y0), 0.0);
    else if (e.rect.y1 > bottom)
        app.history_scroll += e.rect.y1 - bottom;
}

} // namespace

std::vector<Element> focus_order(const GitClientApp& app) {
    std::vector<Element> all = build_elements(app);
    std::vector<Element> out;
    out.reserve(all.size());
    // This loop fixes the region order whatever order the elements were painted in; each element
    // is moved out of `all` at most once, because it belongs to one region.
    for (Region region : {Region::Toolbar, Region::Column, Region::Content}) {
        std::vector<Element> part;
        for (Element& e : all)
            if (e.region == region && e.node.focusable)
                part.push_back(std::move(e));
        append_in_reading_order(std::move(part), out);
    }
    return out;
}

void move_focus(GitClientApp& app, Direction direction) {
    std::vector<Element> order = focus_order(app);
    if (order.empty())
        return;
    size_t n = order.size();
    // This is the start when nothing has the focus or the focused id is not in the order: the
    // first element going forward, the last going backward.
    size_t next = direction == Direction::Forward ? 0 : n - 1;
    if (auto current = focused_element_id(app)) {
        for (size_t i = 0; i < n; ++i) {
            if (order[i].id != *current)
                continue;
            // Adding n before subtracting keeps the size_t from wrapping: with n = 4 and i = 0
            // going backward, (0 + 3) % 4 = 3.
            next = direction == Direction::Forward ? (i + 1) % n : (i + n - 1) % n;
            break;
        }
    }
    const Element& e = order[next];
    if (e.node.role == tk::AccessRole::TextInput) {
        perform_accessibility_action(app, e.id, {tk::AccessActionKind::Focus, std::nullopt});
    } else {
        app.set_focus(focus::none);
        app.focused_control = e.id;
    }
    reveal(app, e);
}

bool activate_focus(GitClientApp& app) {
    // Only applies when no input holds the focus and a control id is remembered.
    if (app.focus != focus::none || !app.focused_control)
        return false;
    std::string id = *app.focused_control;
    // A remembered id that is missing from the current frame's elements is not pressed.
    if (!find(build_elements(app), id))
        return false;
    perform_accessibility_action(app, id, {tk::AccessActionKind::Press, std::nullopt});
    // A press may clear the focus (a tab switches screens); the control that was pressed keeps it.
    if (app.focus == focus::none)
        app.focused_control = id;
    return true;
}

void paint_focus_ring(const GitClientApp& app, tk::PaintContext& ctx) {
    std::optional<std::string> id = focused_element_id(app);
    if (!id)
        return;
    std::vector<Element> list = build_elements(app);
    const Element* e = find(list, *id);
    if (!e)
        return;
    const double g = k_ring_gap, w = k_ring_width;
    // The outer rectangle is inset by gap plus width: an element whose x0 is 100 gives o.x0 = 95.
    tk::Rect o{e->rect.x0 - g - w, e->rect.y0 - g - w, e->rect.x1 + g + w, e->rect.y1 + g + w};
    tk::Color c = ctx.theme.accent;
    tk::Painter& p = ctx.painter;
    // Four strips: the top and bottom span the full width, and the sides fit between them, so no
    // corner is painted twice.
    p.fill_rect({o.x0, o.y0, o.x1, o.y0 + w}, c);
    p.fill_rect({o.x0, o.y1 - w, o.x1, o.y1}, c);
    p.fill_rect({o.x0, o.y0 + w, o.x0 + w, o.y1 - w}, c);
    p.fill_rect({o.x1 - w, o.y0 + w, o.x1, o.y1 - w}, c);
}

} // namespace gc::ui
