/*
 * Paints the diff pane for the selected file: a header with the path, the added and removed counts
 * and a discard-file button, and below it a body that shows the diff either unified or split into
 * two sides. A private Painter holds the app, the paint context and the frame's items for one
 * paint call. Its paint method lays out header and body, paints the body rows first and the header
 * last. Only rows inside the scrolled body are painted, and each painted changed line and each
 * hunk header's buttons are added to the items with commands that act on the app. Layout values
 * such as row height, row count, longest line and text room are written into frame_layout so
 * scrolling can use them.
 */
#include "ui/diff_view.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "toolkit/ui/syntax.h"
#include "toolkit/ui/widgets.h"
#include "ui/paint_util.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// Code text size, used for line numbers and markers too. k_text_gap is the space between the
// gutter edge and the code text in the unified layout, and it is also subtracted from the recorded
// text room.
constexpr float k_code_size = 12.5f;
constexpr double k_text_gap = 14;

// Draws code text, plain or coloured by the highlighter for `token`.
void paint_line(tk::PaintContext& ctx, std::string_view text, double x, double y, std::string_view token, bool syntax) {
    tk::TextStyle style = tk::mono(k_code_size);
    if (!syntax) {
        ctx.text.draw(ctx.painter, text, x, y, style, ctx.theme.text);
        return;
    }
    // Each call highlights from a fresh start state, so no highlighter state carries from one line
    // to the next.
    auto state = tk::SyntaxHighlighter::for_token_or_plain(token).start();
    for (const tk::Span& span : state.highlight_line(text)) {
        if (span.kind == tk::SpanKind::End)
            break;
        // A position is a boundary at the end of the text or at a byte that is not a UTF-8
        // continuation byte (10xxxxxx). Spans that run past the text, are reversed, or begin or
        // end inside a multi-byte character are skipped, so substr never gets an out-of-range
        // start and no character is cut in two.
        auto on_boundary = [&](size_t at) {
            return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
        };
        if (span.end > text.size() || span.start > span.end || !on_boundary(span.start) || !on_boundary(span.end))
            continue;
        std::string_view piece = text.substr(span.start, span.end - span.start);
        // draw returns the width it drew, so each piece starts where the previous one ended.
        x += ctx.text.draw(ctx.painter, piece, x, y, style, ctx.theme.code(span.kind));
    }
}

// Yields an empty string for a missing number, which lets cell test emptiness instead of the
// optional.
std::string number(std::optional<uint32_t> n) { return n ? std::to_string(*n) : std::string(); }

// A line whose bytes are not UTF-8 shows them as U+FFFD; a quiet mark at the row's right end says so (its
// exact bytes are what staging uses).
constexpr std::string_view k_not_utf8 = "not UTF-8";

// The tag hugs the row's right edge, inset 2 vertically. It is the text width plus 8 wide, and the
// text sits 4 in from the tag's left edge.
void not_utf8_mark(tk::PaintContext& ctx, const tk::Rect& row) {
    tk::TextStyle style = tk::style(10);
    double w = text_w(ctx.text, k_not_utf8, style);
    tk::Rect tag{row.x1 - w - 12, row.y0 + 2, row.x1 - 4, row.y1 - 2};
    ctx.painter.fill_round(tag, 4, ctx.theme.surface);
    draw_vcentered(ctx.text, ctx.painter, k_not_utf8, tag.x0 + 4, row.y0, row.height(), style, ctx.theme.text_muted);
}

// True only with a repository open, a selected area other than Staged (so unstaged or untracked)
// and a selected entry.
bool file_is_discardable(const GitClientApp& app) {
    return app.repo_path && app.selected_area && *app.selected_area != ChangeArea::Staged && app.selected_entry();
}

class Painter {
public:
    // Built fresh by paint_diff_view for each paint. It holds references to the app and the
    // context, not copies.
    Painter(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items)
        : app(app), ctx(ctx), t(ctx.text), p(ctx.painter), theme(ctx.theme), A(area), items(items) {}

    void paint() {
        // Reset each paint, so an empty, binary or too-large diff, or no diff at all, leaves zero
        // rows recorded.
        frame_layout(app).diff_rows = 0;
        // One 13-point line plus 18 of padding, but never less than 36.
        double hh = std::max(line_h(t, 13, 1) + 18, 36.0);
        frame_layout(app).diff_header_height = hh;
        tk::Rect header{A.x0, A.y0, A.x1, A.y0 + hh};
        tk::Rect body{A.x0, A.y0 + hh, A.x1, A.y1};
        p.fill_rect(header, theme.surface);
        p.line({A.x0, header.y1}, {A.x1, header.y1}, 1, edge(theme));
        const FileDiff* diff = app.selected_diff();
        if (!diff) {
            draw_vcentered(t, p, "Select a file to view its diff", A.x0 + 16, A.y0, hh, tk::style(13), theme.text_muted);
            p.fill_rect(body, theme.background);
            return;
        }
        // The rows first: the header's button comes after the hunks' in the reading order.
        paint_body(*diff, body);
        paint_header(*diff, header);
    }

private:
    GitClientApp& app;
    tk::PaintContext& ctx;
    tk::TextRenderer& t;
    tk::Painter& p;
    const tk::Theme& theme;
    tk::Rect A;
    FrameItems& items;
    tk::Rect body_rect; // where the rows are: a hunk's buttons take presses only there

    // Laid out right to left. The counts sit 16 from the right edge, the discard button 12 left of
    // the counts, and the path gets whatever room is left.
    void paint_header(const FileDiff& diff, const tk::Rect& h) {
        std::string counts = "+" + std::to_string(diff.count(DiffLineKind::Added)) + "  \u2212" +
                             std::to_string(diff.count(DiffLineKind::Removed));
        double cw = text_w(t, counts, tk::mono(12));
        double cx = h.x1 - 16 - cw;
        draw_vcentered(t, p, counts, cx, h.y0, h.height(), tk::mono(12), theme.text_muted);

        std::optional<tk::Rect> button;
        if (file_is_discardable(app)) {
            // While armed, the label asks for confirmation and the tone turns to Danger.
            bool armed = app.discard_confirm.file_armed();
            std::string label = armed ? "Discard file?" : "Discard file";
            double width = text_w(t, label, tk::style(11.5, 1)) + 20;
            button = tk::Rect{cx - 12 - width, h.y0 + 6, cx - 12, h.y1 - 6};
            tk::Button{.label = label, .rect = *button, .radius = 6, .label_size = 11.5f,
                       .emphasis = tk::Emphasis::Quiet,
                       .tone = armed ? tk::Tone::Danger : tk::Tone::DangerText}
                .paint(p, t, theme);
            // The header rect is passed as the region where this item takes presses, as body_rect
            // is for the row items.
            items.add({.id = "git.discard-file",
                       .rect = *button,
                       .label = "Discard file changes",
                       .confirms = Confirmation::Discard,
                       .command = [](GitClientApp& a) { a.app_press_discard_file(); }},
                      h);
        }
        // A renamed file shows its old path, an arrow, then the new path.
        std::string path = diff.old_path ? *diff.old_path + "  \u2192  " + diff.path : diff.path;
        // With a button, the path stops 24 before it. Otherwise it leaves room for the counts plus
        // 44. Either way it is never narrower than 40. Example: header 600 wide, counts 60 wide,
        // no button gives 600 − 60 − 44 = 496.
        double room = button ? std::max(button->x0 - h.x0 - 24, 40.0) : std::max(h.x1 - h.x0 - cw - 44, 40.0);
        draw_vcentered(t, p, t.elide(path, room, tk::style(13, 1)), h.x0 + 16, h.y0, h.height(), tk::style(13, 1),
                       theme.text);
    }

    void paint_body(const FileDiff& diff, const tk::Rect& b) {
        // Stored before any rows are painted, because line_item and hunk_header pass it as the
        // press region of their items.
        body_rect = b;
        p.fill_rect(b, theme.background);
        if (diff.too_large) {
            char size[32];
            // too_large is divided by 1024² and labelled MB with one decimal. Example: 3,145,728
            // shows as "3.0".
            std::snprintf(size, sizeof size, "%.1f", static_cast<double>(*diff.too_large) / (1024.0 * 1024.0));
            t.draw(p, "File too large to show (" + std::string(size) + " MB)", b.x0 + 24, b.y0 + 24, tk::style(14),
                   theme.text_muted);
            return;
        }
        if (diff.binary || diff.lines.empty()) {
            t.draw(p, diff.binary ? "Binary file \u2014 no textual diff" : "No changes to display", b.x0 + 24,
                   b.y0 + 24, tk::style(14), theme.text_muted);
            return;
        }
        Gutter g = gutter_metrics(t, theme, diff);
        frame_layout(app).diff_row_h = g.row_h;
        // Another file starts at its left edge.
        std::string shown = std::to_string(static_cast<int>(app.selected_area.value_or(ChangeArea::Staged))) + diff.path;
        if (shown != frame_layout(app).diff_shown) {
            frame_layout(app).diff_shown = shown;
            app.diff_scroll_x = 0;
        }
        // Recomputed as rows are painted, so it holds the widest line among the rows in view this
        // frame.
        frame_layout(app).diff_longest_line = 0;
        // Clips to the body so rows that are only partly in view do not draw over the header.
        p.push_clip(b);
        if (app.view_settings.split)
            paint_split(diff, b, g);
        else
            paint_unified(diff, b, g);
        p.pop_clip();
        // The content height is rows × row height plus an 8-pixel bottom margin.
        paint_scrollbar(ctx, b, static_cast<double>(frame_layout(app).diff_rows) * g.row_h + 8, app.diff_scroll);
    }

    // The rows from `first` up to the last one that still shows in the body.
    std::pair<size_t, size_t> visible_rows(size_t count, const tk::Rect& b, const Gutter& g) const {
        // An empty body gives an empty range.
        if (!b.has_area())
            return {0, 0};
        double top = b.y0 - app.diff_scroll;
        // Worked example: row_h 18, scroll 40, body height 100. first = floor(40/18) = 2, last =
        // ceil((100+40)/18) = 8, so rows 2 through 7 are painted. Both ends are clamped to count,
        // and a scroll of zero or less starts at row 0.
        size_t first = app.diff_scroll > 0 ? static_cast<size_t>(std::floor(app.diff_scroll / g.row_h)) : 0;
        size_t last = static_cast<size_t>(std::ceil((b.y1 - top) / g.row_h));
        return {std::min(first, count), std::min(last, count)};
    }

    void paint_unified(const FileDiff& diff, const tk::Rect& b, const Gutter& g) {
        // Unified shows one row per diff line, so the scroll extent counts all lines.
        frame_layout(app).diff_rows = diff.lines.size();
        double x0 = b.x0;
        bool staged = app.selected_area == ChangeArea::Staged;
        bool syntax = app.view_settings.syntax_highlight;
        auto [first, last] = visible_rows(diff.lines.size(), b, g);
        for (size_t k = first; k < last; ++k) {
            const DiffLine& line = diff.lines[k];
            double y = b.y0 - app.diff_scroll + static_cast<double>(k) * g.row_h;
            tk::Rect row{b.x0, y, b.x1, y + g.row_h};
            // Rows wholly above or below the body are skipped.
            if (row.y1 <= b.y0 || row.y0 >= b.y1)
                continue;
            // A selected changed line keeps its green or red tint but drawn at alpha 200, and gets
            // a 4-pixel accent bar at the left.
            bool selected = is_selected(diff, line, k);
            switch (line.kind) {
            case DiffLineKind::Added: p.fill_rect(row, selected ? tint(theme.success).with_alpha(200) : tint(theme.success)); break;
            case DiffLineKind::Removed: p.fill_rect(row, selected ? tint(theme.danger).with_alpha(200) : tint(theme.danger)); break;
            case DiffLineKind::HunkHeader: header_band(p, row, theme); break;
            case DiffLineKind::FileHeader: p.fill_rect(row, theme.surface); break;
            default: break;
            }
            double ty = y + g.text_dy;
            tk::TextStyle numbers = tk::mono(k_code_size);
            // The old number is right-aligned to gutter column D and the new number to C. The +/−
            // marker and the code begin at E, with a divider drawn v before it.
            if (line.old_lineno) {
                std::string n = number(line.old_lineno);
                t.draw(p, n, x0 + g.D - text_w(t, n, numbers), ty, numbers, theme.text_muted);
            }
            if (line.new_lineno) {
                std::string n = number(line.new_lineno);
                t.draw(p, n, x0 + g.C - text_w(t, n, numbers), ty, numbers, theme.text_muted);
            }
            p.line({x0 + g.E - g.v, y}, {x0 + g.E - g.v, y + g.row_h}, 1, theme.divider);
            if (selected)
                p.fill_rect({x0, row.y0, x0 + 4, row.y1}, theme.accent);
            // Added as a row item before the text is painted, so the row precedes any hunk buttons
            // on later rows in item order.
            line_item(diff, line, k, row, selected);
            if (line.kind == DiffLineKind::Added)
                t.draw(p, "+", x0 + g.E, ty, numbers, theme.success);
            else if (line.kind == DiffLineKind::Removed)
                t.draw(p, "-", x0 + g.E, ty, numbers, theme.danger);

            switch (line.kind) {
            case DiffLineKind::FileHeader: t.draw(p, line.text, x0 + g.E, ty, numbers, theme.text_muted); break;
            case DiffLineKind::HunkHeader: hunk_header(diff, k, row, g, staged); break;
            default: {
                // The code column scrolls sideways under its own clip; the gutter stays.
                tk::Rect code{x0 + g.E + 1, row.y0, b.x1, row.y1};
                // Every code row writes the same width here, so the value is the code column's
                // width less the gap.
                frame_layout(app).diff_text_room = code.width() - k_text_gap;
                frame_layout(app).diff_longest_line = std::max(frame_layout(app).diff_longest_line, text_w(t, line.text, numbers));
                p.push_clip(code);
                // The text moves left by the horizontal scroll, and the code clip hides whatever
                // passes under the gutter.
                paint_line(ctx, line.text, x0 + g.E + k_text_gap - app.diff_scroll_x, ty, diff.syntax, syntax);
                p.pop_clip();
                // bytes is only present for a line that is not UTF-8, which is when the mark is
                // drawn.
                if (line.bytes)
                    not_utf8_mark(ctx, row);
                break;
            }
            }
        }
        // Hunk buttons only sit on rows that were painted; a hunk scrolled out of sight has none.
    }

    // A changed line's place in its hunk, when it has one that buttons act on.
    std::optional<size_t> position(const FileDiff& diff, const DiffLine& line, size_t k) const {
        // Only added or removed lines in a hunk whose identity has a digest have a position.
        // Context and header rows, and lines of hunks without a digest, get none and so take no
        // selection.
        if ((line.kind != DiffLineKind::Added && line.kind != DiffLineKind::Removed) || line.hunk >= diff.hunks.size())
            return std::nullopt;
        const DiffHunk& h = diff.hunks[line.hunk];
        if (k <= h.start || k >= h.end || h.identity.digest.empty())
            return std::nullopt;
        // Counted from the hunk's header row, context lines included. Example: header at row 10,
        // context at 11, added at 12 gives position 1.
        return k - h.start - 1;
    }
    // sel->lines must be sorted for binary_search to find a position.
    bool is_selected(const FileDiff& diff, const DiffLine& line, size_t k) const {
        const auto& sel = app.line_selection;
        auto pos = position(diff, line, k);
        return pos && sel && sel->hunk == line.hunk &&
               std::binary_search(sel->lines.begin(), sel->lines.end(), *pos);
    }
    // A press on a changed line selects it (Shift extends, Ctrl toggles); the hunk's buttons then act on the
    // selected lines.
    void line_item(const FileDiff& diff, const DiffLine& line, size_t k, const tk::Rect& row, bool selected) {
        // Conflicted entries and untracked files get no line items, so their lines cannot be
        // selected.
        const ChangeEntry* entry = app.selected_entry();
        if (!entry || entry->kind == ChangeKind::Conflicted || app.selected_area == ChangeArea::Untracked)
            return;
        auto pos = position(diff, line, k);
        if (!pos)
            return;
        size_t hunk = line.hunk;
        // The label uses the new line number when there is one, else the old one, else 0.
        std::string number = std::to_string(line.new_lineno ? *line.new_lineno : line.old_lineno.value_or(0));
        items.add({.id = "git.diff.line:" + std::to_string(k),
                   .rect = row,
                   .role = tk::AccessRole::Row,
                   .label = std::string(line.kind == DiffLineKind::Added ? "Added" : "Removed") + " line " + number +
                            ": " + line.text,
                   .state = {.selected = selected},
                   .command =
                       [hunk, p = *pos](GitClientApp& a) {
                           // The modifiers are read when the command runs, from the press that
                           // triggered it. Shift wins over Control.
                           const tk::Modifiers& m = frame_layout(a).press_modifiers;
                           a.select_line(hunk, p,
                                         m.shift     ? GitClientApp::LineSelect::Extend
                                         : m.control ? GitClientApp::LineSelect::Toggle
                                                     : GitClientApp::LineSelect::Only);
                       }},
                  body_rect);
    }

    void hunk_header(const FileDiff& diff, size_t k, const tk::Rect& row, const Gutter& g, bool staged) {
        const DiffLine& line = diff.lines[k];
        // A conflicted file is resolved as a whole (stage it once its markers are gone): its hunks have no buttons.
        const ChangeEntry* entry = app.selected_entry();
        bool conflicted = entry && entry->kind == ChangeKind::Conflicted;
        // Buttons go only on the row that opens its hunk, and only when the hunk index is in
        // range.
        bool first_header = !conflicted && line.hunk < diff.hunks.size() && diff.hunks[line.hunk].start == k;
        double left_of_buttons = row.x1;
        if (first_header) {
            size_t hunk = line.hunk;
            const HunkIdentity& identity = diff.hunks[hunk].identity;
            // An untracked file is discarded whole, with the header's button.
            bool discardable = !staged && app.selected_area != ChangeArea::Untracked;
            bool armed = app.discard_confirm.hunk_armed_for(hunk);
            // With lines of this hunk selected, its buttons act on those lines alone.
            const auto& sel = app.line_selection;
            std::optional<std::vector<size_t>> lines;
            // The selection applies only when both its hunk and its path match, so a selection in
            // another file never turns these into line buttons.
            if (sel && sel->hunk == hunk && sel->path == diff.path)
                lines = sel->lines;
            std::string toggle_label = lines ? (staged ? "Unstage lines" : "Stage lines")
                                             : (staged ? "Unstage hunk" : "Stage hunk");
            std::string discard_label = armed ? "Discard?" : lines ? "Discard lines" : "Discard";
            // Laid out right to left before painting: the pointer over either button lights both.
            double r = row.x1 - theme.spacing[1];
            auto place = [&](const std::string& label) {
                double width = text_w(t, label, tk::style(11, 1)) + 20;
                tk::Rect rect{r - width, row.y0 + 2, r, row.y1 - 2};
                r = rect.x0 - theme.spacing[1];
                return rect;
            };
            tk::Rect toggle = place(toggle_label);
            tk::Rect discard = discardable ? place(discard_label) : tk::Rect{};
            bool hovered = toggle.contains(frame_layout(app).pointer) || discard.contains(frame_layout(app).pointer);
            tk::Button{.label = toggle_label, .rect = toggle, .radius = 5, .label_size = 11,
                       .emphasis = tk::Emphasis::Quiet,
                       .tone = hovered ? tk::Tone::Accent : tk::Tone::Neutral}
                .paint(p, t, theme);
            // The command captures staged, the path, the identity and the selected lines by value.
            // It therefore acts on what this frame showed, even if the selection changes before
            // the press.
            items.add({.id = "git.hunk:" + std::to_string(hunk) + ":Toggle",
                       .rect = toggle,
                       .label = toggle_label,
                       .command =
                           [staged, path = diff.path, identity, lines](GitClientApp& a) {
                               if (lines && staged)
                                   a.perform(lines_operation<op::UnstageLines>(path, identity, *lines));
                               else if (lines)
                                   a.perform(lines_operation<op::StageLines>(path, identity, *lines));
                               else if (staged)
                                   a.perform(hunk_operation<op::UnstageHunk>(path, identity));
                               else
                                   a.perform(hunk_operation<op::StageHunk>(path, identity));
                           }},
                      body_rect);
            left_of_buttons = toggle.x0;
            if (discardable) {
                tk::Button{.label = discard_label, .rect = discard, .radius = 5, .label_size = 11,
                           .emphasis = tk::Emphasis::Quiet,
                           .tone = hovered || armed ? tk::Tone::Danger : tk::Tone::DangerText}
                    .paint(p, t, theme);
                items.add({.id = "git.hunk:" + std::to_string(hunk) + ":Discard",
                           .rect = discard,
                           .label = "Discard hunk",
                           .confirms = Confirmation::Discard,
                           .command = [hunk, identity](GitClientApp& a) { a.app_press_discard_hunk(hunk, identity); }},
                          body_rect);
                left_of_buttons = discard.x0;
            }
        }
        // The header text is elided to fit between the code column and the leftmost button, less
        // spacing. Without buttons it runs to the row's end, and its room is clamped at zero.
        double room = (left_of_buttons - theme.spacing[1]) - (row.x0 + g.E);
        t.draw(p, t.elide(line.text, std::max(room, 0.0), tk::mono(k_code_size)), row.x0 + g.E, row.y0 + g.text_dy,
               tk::mono(k_code_size), theme.info);
    }

    void paint_split(const FileDiff& diff, const tk::Rect& b, const Gutter& g) {
        double mid = b.x0 + (b.x1 - b.x0) / 2;
        // Each pair holds indexes into diff.lines for the left (old) and right (new) side. An
        // empty side leaves that half blank.
        auto pairs = split_pairs(diff);
        // The split layout's row count is the number of pairs, which is what the scrollbar and
        // visible_rows use.
        frame_layout(app).diff_rows = pairs.size();
        auto [first, last] = visible_rows(pairs.size(), b, g);
        bool syntax = app.view_settings.syntax_highlight;
        for (size_t k = first; k < last; ++k) {
            double y = b.y0 - app.diff_scroll + static_cast<double>(k) * g.row_h;
            if (y + g.row_h <= b.y0 || y >= b.y1)
                continue;
            auto [left, right] = pairs[k];
            if (left)
                cell(diff, *left, {b.x0, y, mid, y + g.row_h}, g, true, syntax);
            if (right)
                cell(diff, *right, {mid, y, b.x1, y + g.row_h}, g, false, syntax);
        }
        p.line({mid, b.y0}, {mid, b.y1}, 1, theme.divider);
    }

    // A removed line is tinted only on the left and an added line only on the right. A context or
    // header line appears on both sides, with the old number on the left and the new number on the
    // right.
    void cell(const FileDiff& diff, size_t index, const tk::Rect& r, const Gutter& g, bool left, bool syntax) {
        const DiffLine& line = diff.lines[index];
        switch (line.kind) {
        case DiffLineKind::Removed:
            if (left)
                p.fill_rect(r, tint(theme.danger));
            break;
        case DiffLineKind::Added:
            if (!left)
                p.fill_rect(r, tint(theme.success));
            break;
        case DiffLineKind::HunkHeader: header_band(p, r, theme); break;
        case DiffLineKind::FileHeader: p.fill_rect(r, theme.surface); break;
        default: break;
        }
        tk::TextStyle numbers = tk::mono(k_code_size);
        double ty = r.y0 + g.text_dy;
        std::string n = number(left ? line.old_lineno : line.new_lineno);
        if (!n.empty())
            t.draw(p, n, r.x0 + g.D + g.v - text_w(t, n, numbers), ty, numbers, theme.text_muted);
        // Code starts 10 past the numbers column. The clip begins 4 before that so the first glyph
        // is not cut off.
        double tx = r.x0 + g.D + g.v + 10;
        // Each side's code column scrolls sideways under its own clip; the line numbers stay.
        tk::Rect code{tx - 4, r.y0, r.x1, r.y1};
        // Each half writes its own width here. Both halves have nearly the same width, so the last
        // value written stands for both.
        frame_layout(app).diff_text_room = code.width() - 4;
        frame_layout(app).diff_longest_line = std::max(frame_layout(app).diff_longest_line, text_w(t, line.text, numbers));
        double sx = tx - app.diff_scroll_x;
        p.push_clip(code);
        if (line.kind == DiffLineKind::HunkHeader)
            t.draw(p, line.text, sx, ty, numbers, theme.info);
        else if (line.kind == DiffLineKind::FileHeader)
            t.draw(p, line.text, sx, ty, numbers, theme.text_muted);
        else
            paint_line(ctx, line.text, sx, ty, diff.syntax, syntax); // the same colours as the unified layout
        p.pop_clip();
        if (line.bytes)
            not_utf8_mark(ctx, r);
    }
};

} // namespace

Gutter gutter_metrics(tk::TextRenderer& text, const tk::Theme& theme, const FileDiff& diff) {
    uint32_t largest = 0;
    for (const auto& l : diff.lines)
        largest = std::max({largest, l.old_lineno.value_or(0), l.new_lineno.value_or(0)});
    // At least two digits wide. Example: largest number 1234 gives 4 digits. With v = 4 and "0000"
    // 30 wide, D = max(38, 40) = 40, C = 40 + max(38, 44) = 84, and E = max(12 + 84, 96) = 96.
    size_t digits = std::max<size_t>(std::to_string(largest).size(), 2);
    Gutter g;
    double m = text.measure("M", tk::mono(12)).height;
    double u = text.measure(std::string(digits, '0'), tk::mono(12)).width;
    g.v = theme.spacing[0];
    // The row is the M height plus 2, at least 18, and text_dy centres the text vertically in it.
    g.row_h = std::max(m + 2, 18.0);
    g.text_dy = (g.row_h - m) / 2;
    g.D = std::max(2 * g.v + u, 40.0);
    g.C = g.D + std::max(2 * g.v + u, 44.0);
    g.E = std::max(3 * g.v + g.C, 96.0);
    return g;
}

// Builds the rows for the split layout, one pair per row.
std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> split_pairs(const FileDiff& diff) {
    std::vector<std::pair<std::optional<size_t>, std::optional<size_t>>> out;
    const auto& lines = diff.lines;
    size_t i = 0;
    while (i < lines.size()) {
        DiffLineKind kind = lines[i].kind;
        // A run of removed lines and the run of added lines right after it are paired line by
        // line, and the shorter side is padded with empty slots. Example: removed 5, 6, 7 then
        // added 8, 9 gives (5,8), (6,9) and (7, empty).
        if (kind == DiffLineKind::Removed) {
            size_t removed_start = i;
            while (i < lines.size() && lines[i].kind == DiffLineKind::Removed)
                ++i;
            size_t added_start = i;
            while (i < lines.size() && lines[i].kind == DiffLineKind::Added)
                ++i;
            size_t removed = added_start - removed_start, added = i - added_start;
            for (size_t j = 0; j < std::max(removed, added); ++j)
                out.push_back({j < removed ? std::optional(removed_start + j) : std::nullopt,
                               j < added ? std::optional(added_start + j) : std::nullopt});
        } else if (kind == DiffLineKind::Added) {
            // An added line with no removed run just before it shows on the right only.
            out.push_back({std::nullopt, i});
            ++i;
        } else {
            // Context and header lines pair with themselves, so they appear on both sides.
            out.push_back({i, i});
            ++i;
        }
    }
    return out;
}

void paint_diff_view(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& area, FrameItems& items) {
    Painter(app, ctx, area, items).paint();
}

} // namespace gc::ui
