/*
 * Paints the history screen's commit list and the detail of one commit. paint_history_list places
 * rows by index at a fixed pitch, shifted by history_scroll. It draws the selected row's fill,
 * then the graph edges, then each row's node, short id, reference pills, summary and author. It
 * records every row in FrameItems and writes the row height, the gap and the text column's x into
 * frame_layout, so that key and wheel handling use the painted geometry. paint_commit_detail draws
 * the commit's fields from the top down, scrolled by detail_scroll. signature_words, pill_colors
 * and change_kind_color supply text and colours that other views share.
 */
#include "ui/history_view.h"

#include <ctime>

#include "app/catalog.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/ui/widgets.h"
#include "ui/paint_util.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// Horizontal distance between the centres of neighbouring lanes.
constexpr double k_lane_step = 18;
// At most this many lanes are drawn, and never more than leave half the list to the text; lanes beyond
// are drawn at the last one's place.
constexpr size_t k_max_lanes = 8;
// Offset of lane 0 from the list's left edge; k_id_right is the short id's margin from the right
// edge.
constexpr double k_lane_left = 16;
constexpr double k_id_right = 14;

} // namespace

// A null verdict means the check is still pending; a verdict without a signature carries its
// failure text; otherwise the state decides the words, with the signer when one is known.
std::string signature_words(const GitClientApp::SignatureVerdict* verdict) {
    if (!verdict)
        return "checking the signature\u2026";
    if (!verdict->signature)
        return "signature not checked: " + verdict->failure;
    const CommitSignature& s = *verdict->signature;
    std::string by = s.signer.empty() ? "" : " from " + s.signer;
    switch (s.state) {
    case SignatureState::Unsigned: return "not signed";
    case SignatureState::Good: return "good signature" + by;
    case SignatureState::Bad: return "bad signature" + by;
    case SignatureState::UnknownKey: return "signed with an unknown key" + (s.signer.empty() ? "" : " (" + s.signer + ")");
    }
    // Reached only for a state outside the enumerators listed above.
    return {};
}

std::pair<tk::Color, tk::Color> pill_colors(const tk::Theme& theme, RefLabelKind kind) {
    switch (kind) {
    case RefLabelKind::Head: return {theme.accent, tk::Color::white()};
    case RefLabelKind::LocalBranch: return {theme.accent_soft, theme.text};
    case RefLabelKind::RemoteBranch: return {theme.success.with_alpha(60), tk::Color::white()};
    // Every label kind not named above gets the warning fill.
    default: return {theme.warning.with_alpha(220), theme.background};
    }
}

tk::Color change_kind_color(const tk::Theme& theme, ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Added:
    case ChangeKind::Untracked: return theme.success;
    case ChangeKind::Modified:
    case ChangeKind::TypeChanged: return theme.warning;
    case ChangeKind::Renamed: return theme.info;
    // Every change kind not named above falls to the danger colour.
    default: return theme.danger;
    }
}

HistoryMetrics history_metrics(tk::TextRenderer& t, const tk::Theme& theme) {
    HistoryMetrics m;
    // A pill is a bold 12-point line plus 2.5, and never less than 18 high.
    m.pill_h = std::max(line_h(t, 12, 1) + 2.5, 18.0);
    m.gap = theme.spacing[0];
    // A row stacks a 9 margin, the pill, 3, the summary line, 2, the author line and the gap, and
    // is never less than 68 high.
    m.row_h = std::max(9 + m.pill_h + 3 + line_h(t, 13, 1) + 2 + line_h(t, 12, 0) + m.gap, 68.0);
    return m;
}

void paint_history_list(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& r, FrameItems& items) {
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    HistoryMetrics m = history_metrics(t, theme);
    // Stored so that the keys and the wheel step by the same pitch the rows are painted at.
    frame_layout(app).history_row_h = m.row_h;
    frame_layout(app).history_gap = m.gap;
    p.fill_rect(r, theme.background);
    p.push_clip(r);
    const auto& commits = app.snapshot.commits;
    const HistoryGraph& graph = app.history_graph;
    // The number of lanes that fit in half the width less 30, and at least one: a width of 400
    // gives (200 − 30) / 18 ≈ 9.4, so 9.
    size_t fit = static_cast<size_t>(std::max((r.width() / 2 - 30) / k_lane_step, 1.0));
    // Example: a graph 12 lanes wide in a 400-wide list draws min(12, 8, 9) = 8 lanes.
    size_t lanes = std::min({std::max<size_t>(graph.width, 1), k_max_lanes, fit});
    // Row i's top: i pitches of row_h + gap below the list's top, moved up by the scroll.
    auto row_top = [&](size_t i) { return r.y0 - app.history_scroll + static_cast<double>(i) * (m.row_h + m.gap); };
    auto lane_x = [&](size_t lane) {
        // Lanes beyond the last drawn one share its x: with 8 lanes drawn, lane 10 is drawn at
        // lane 7's place.
        return r.x0 + k_lane_left + k_lane_step * static_cast<double>(std::min(lane, lanes - 1)) + 9;
    };
    // The text column starts 30 past the space the drawn lanes take.
    double tx = r.x0 + k_lane_step * static_cast<double>(lanes) + 30;
    frame_layout(app).history_text_x = tx;

    // The selected row's fill goes under the graph, so that the lines through it stay visible.
    if (app.selected_commit < commits.size()) {
        double ys = row_top(app.selected_commit);
        if (ys + m.row_h > r.y0 && ys < r.y1) {
            p.fill_rect({r.x0, ys, r.x1, ys + m.row_h}, theme.lift(0.72));
            p.fill_rect({r.x0, ys, r.x0 + 3, ys + m.row_h}, theme.accent);
        }
    }

    for (const GraphEdge& e : graph.edges) {
        tk::Point a{lane_x(e.lane), row_top(e.row) + m.row_h / 2};
        tk::Point b{lane_x(e.parent_lane), row_top(e.parent_row) + m.row_h / 2};
        // An edge is skipped only when both of its ends lie more than a row past the same edge of
        // the list; an edge that crosses the whole list is still drawn.
        bool above = a.y < r.y0 - m.row_h && b.y < r.y0 - m.row_h;
        bool below = a.y > r.y1 + m.row_h && b.y > r.y1 + m.row_h;
        if (above || below)
            continue;
        // An edge takes the colour of the higher of its two lanes.
        tk::Color color = theme.lane(std::max(e.lane, e.parent_lane));
        // Ends in the same lane are joined by a straight line; otherwise an S-curve bends at the
        // vertical midpoint.
        if (std::abs(a.x - b.x) < 0.5) {
            p.line(a, b, 2, color);
        } else {
            double mid = (a.y + b.y) / 2;
            p.cubic(a, {a.x, mid}, {b.x, mid}, b, 2, 4, color);
        }
    }

    for (size_t i = 0; i < commits.size(); ++i) {
        const CommitRow& c = commits[i];
        double yi = row_top(i);
        tk::Rect row{r.x0, yi, r.x1, yi + m.row_h};
        // Every row is listed, also rows scrolled out of the list: the keyboard and a screen reader reach
        // them; only the part in sight takes a press.
        // A commit whose signature was checked says so to a screen reader as the detail shows it.
        std::string label = c.summary + " by " + c.author_name + ", " + c.relative_time;
        if (const GitClientApp::SignatureVerdict* verdict = app.signature_of(c.id))
            label += ", " + signature_words(verdict);
        // The row is recorded before the visibility check; clipping to `r` leaves a row out of
        // sight with an empty hit area.
        items.add({.id = "git.commit:" + c.id,
                   .rect = row,
                   .role = tk::AccessRole::Row,
                   .label = std::move(label),
                   .state = {.selected = i == app.selected_commit},
                   .region = Region::Column,
                   .command = [i](GitClientApp& a) { a.select_commit(i); }},
                  r);
        // Rows out of sight are listed but not painted.
        if (row.y1 <= r.y0 || row.y0 >= r.y1)
            continue;
        // A row without an entry in the graph's row lanes is drawn in lane 0.
        size_t lane = i < graph.row_lanes.size() ? graph.row_lanes[i] : 0;
        tk::Point node{lane_x(lane), yi + m.row_h / 2};
        // A merge (two or more parents) gets a larger disc with a hollow centre.
        bool merge = c.parents.size() >= 2;
        p.disc(node, merge ? 6.5 : 5, theme.lane(lane));
        if (merge)
            p.disc(node, 2, theme.background);

        // The first seven characters of the id; an id shorter than that is shown whole.
        std::string short_text = c.id.substr(0, 7);
        double id_w = text_w(t, short_text, tk::mono(12));
        double id_x = r.x1 - k_id_right - id_w;
        t.draw(p, short_text, id_x, yi + 10, tk::mono(12), theme.text_muted);

        double limit = id_x - theme.spacing[1];
        double x = tx;
        for (size_t k = 0; k < c.labels.size(); ++k) {
            const RefLabel& label = c.labels[k];
            auto [fill, preferred] = pill_colors(theme, label.kind);
            // The text colour is checked against the pill fill laid over the row's background,
            // which is the selected fill on the selected row.
            tk::Color color = readable_on(preferred, fill, i == app.selected_commit ? theme.lift(0.72) : theme.background);
            double w = text_w(t, label.name, tk::style(12, 1)) + 12;
            std::string name = label.name;
            // A pill that does not fit drops every pill after it; only the first pill is elided to
            // the room left, so at least part of one always shows.
            if (x + w > limit) {
                if (k > 0)
                    break;
                name = t.elide(label.name, std::max(limit - x - 12, 0.0), tk::style(12, 1));
                w = text_w(t, name, tk::style(12, 1)) + 12;
            }
            tk::Rect pill{x, yi + 9, x + w, yi + 9 + m.pill_h};
            p.fill_round(pill, m.pill_h / 2, fill);
            draw_vcentered(t, p, name, x + 6, pill.y0, m.pill_h, tk::style(12, 1), color);
            x = pill.x1 + 6;
        }
        double summary_top;
        double summary_room;
        // With pills, the summary goes under them and can reach the right margin; without pills,
        // it shares the short id's line and stops before the id.
        if (!c.labels.empty()) {
            summary_top = yi + 9 + m.pill_h + 3;
            summary_room = r.x1 - 14 - tx;
        } else {
            summary_top = yi + 10;
            summary_room = id_x - theme.spacing[1] - tx;
        }
        t.draw(p, t.elide(c.summary, std::max(summary_room, 12.0), tk::style(13, 1)), tx, summary_top,
               tk::style(13, 1), theme.text);
        double author_top = summary_top + line_h(t, 13, 1) + 2;
        double name_w = t.draw(p, c.author_name, tx, author_top, tk::style(12), theme.text);
        double ax = tx + name_w + theme.spacing[1];
        std::string when = "\u00b7  " + c.relative_time;
        // The relative time follows the author's name, elided to the room that is left, and is at
        // least 12 wide.
        draw_vcentered(t, p, t.elide(when, std::max(r.x1 - 14 - ax, 12.0), tk::style(11.5)), ax, author_top,
                       line_h(t, 12, 0), tk::style(11.5), theme.text_muted);
        // The separator runs through the middle of the gap below the row.
        double sep = row.y1 + m.gap / 2;
        p.line({r.x0 + 8, sep}, {r.x1 - 8, sep}, 1, theme.lift(0.35));
    }
    // A branch without commits says so, as git does.
    if (commits.empty() && app.snapshot.unborn) {
        std::string text = tk::I18n::format(k_state_unborn_history, {{"branch", app.snapshot.head_label}});
        draw_vcentered(t, p, t.elide(text, std::max(r.x1 - 16 - (r.x0 + 16), 12.0), tk::style(12.5)), r.x0 + 16,
                       r.y0 + 12, 28, tk::style(12.5), theme.text_muted);
    }
    // A full window may not be the whole history: the last row offers a longer one.
    if (app.repo_path && !commits.empty() && commits.size() >= app.history_window &&
        row_top(commits.size()) + 36 <= r.y1 && row_top(commits.size()) + 8 >= r.y0) {
        double yi = row_top(commits.size());
        std::string held = std::to_string(commits.size()) + " commits shown";
        draw_vcentered(t, p, held, tx, yi + 8, 28, tk::style(12), theme.text_muted);
        double bx = tx + text_w(t, held, tk::style(12)) + 16;
        tk::Rect button{bx, yi + 8, bx + text_w(t, "Load 400 more", tk::style(12, 1)) + 24, yi + 36};
        tk::Button{.label = "Load 400 more", .rect = button, .radius = 6, .label_size = 12,
                   .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Accent}
            .paint(p, t, theme);
        items.add({.id = "git.history.load-more",
                   .rect = button,
                   .label = "Load 400 more",
                   .region = Region::Column,
                   .command = [](GitClientApp& a) { a.perform(op::LoadMoreHistory{}); }},
                  r);
    }
    p.pop_clip();
    // The scrollable height counts the extra row when more history may exist, plus 8 at the end.
    bool more = app.repo_path && commits.size() >= app.history_window;
    double content = static_cast<double>(commits.size() + (more ? 1 : 0)) * (m.row_h + m.gap) + 8;
    paint_scrollbar(ctx, r, content, app.history_scroll);
}

namespace {

// The commit's date as a calendar date and time of day, in local time.
std::string absolute_date(int64_t seconds) {
    // An empty string is returned when the time cannot be converted to local time.
    time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return {};
    char text[32];
    // n is the length strftime wrote; it would be zero if the result did not fit in the buffer.
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, n);
}

} // namespace

void paint_commit_detail(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& r, const CommitRow& c) {
    // Both are called on every paint, before c.files and the signature verdict are read.
    app.ensure_commit_files();
    app.ensure_signature();
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    // The content width leaves a 20 margin on each side.
    double cw = r.x1 - r.x0 - 40;
    p.fill_rect(r, theme.surface);
    p.line({r.x0, r.y0}, {r.x0, r.y1}, 1, edge(theme));
    p.push_clip(r);
    double x = r.x0 + 20;
    // y moves down through the fields; each step adds the height just drawn.
    double y = r.y0 + 20 - app.detail_scroll;
    y += t.draw_wrapped(p, c.summary, x, y, cw, tk::style(16, 2), theme.text) + 14;
    tk::Avatar::draw_at(p, t, x, y, 32, c.author_name, author_color(theme, c.author_email));
    t.draw(p, c.author_name, x + 42, y, tk::style(13, 1), theme.text);
    t.draw(p, c.author_email, x + 42, y + 17, tk::style(12), theme.text_muted);
    y += 44;
    auto key_value = [&](std::string_view key, std::string_view value, bool mono) {
        t.draw(p, key, x, y, tk::style(12), theme.text_muted);
        t.draw(p, value, x + 70, y, mono ? tk::mono(12) : tk::style(12), theme.text);
        y += 22;
    };
    key_value("commit", c.id.substr(0, 12), true);
    std::string when = c.relative_time;
    // A time of zero or less gets no calendar date, only the relative time.
    if (c.time > 0)
        when += "  \u00b7  " + absolute_date(c.time);
    key_value("date", when, false);
    if (!c.parents.empty()) {
        std::string parents;
        for (const auto& id : c.parents)
            parents += (parents.empty() ? "" : ", ") + id.substr(0, 7);
        key_value("parents", parents, true);
    }
    if (!c.labels.empty()) {
        std::string refs;
        for (const auto& l : c.labels)
            refs += (refs.empty() ? "" : ", ") + l.name;
        key_value("refs", refs, false);
    }
    {
        // Whether the commit is signed and what its verification found: good in the success colour, bad
        // in the danger colour, an unknown key as a warning, the rest muted.
        const GitClientApp::SignatureVerdict* verdict = app.signature_of(c.id);
        tk::Color color = theme.text_muted;
        if (verdict && verdict->signature) {
            switch (verdict->signature->state) {
            case SignatureState::Good: color = theme.success; break;
            case SignatureState::Bad: color = theme.danger; break;
            case SignatureState::UnknownKey: color = theme.warning; break;
            case SignatureState::Unsigned: break;
            }
        }
        t.draw(p, "signature", x, y, tk::style(12), theme.text_muted);
        // The wrapped signature text can take several lines, and its height moves y down.
        y += t.draw_wrapped(p, signature_words(verdict), x + 70, y, std::max(cw - 70, 12.0), tk::style(12), color) + 8;
    }
    y += 8;
    p.line({x, y}, {r.x1 - 20, y}, 1, edge(theme));
    y += 14;
    if (!c.body.empty())
        y += t.draw_wrapped(p, c.body, x, y, cw, tk::style(13), theme.body_text) + 18;
    if (!c.files.empty()) {
        t.draw(p, "Changed files", x, y, tk::style(12, 2), theme.text_muted);
        for (size_t k = 0; k < c.files.size(); ++k) {
            const ChangeEntry& f = c.files[k];
            // File rows follow at a 24 pitch, starting one pitch below the heading.
            double fy = y + 24 * static_cast<double>(k + 1);
            t.draw(p, status_letter(f.kind), x, fy, tk::mono(12), change_kind_color(theme, f.kind));
            t.draw(p, t.elide(f.path, std::max(cw - 80, 0.0), tk::style(12)), x + 18, fy, tk::style(12), theme.text);
            std::string counts = "+" + std::to_string(f.additions) + " -" + std::to_string(f.deletions);
            // The counts are right-aligned to the 20 margin.
            t.draw(p, counts, r.x1 - 20 - text_w(t, counts, tk::mono(11.5)), fy + 1, tk::mono(11.5), theme.text_muted);
        }
    }
    p.pop_clip();
}

} // namespace gc::ui
