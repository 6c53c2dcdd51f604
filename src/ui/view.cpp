// The top of the user interface: every frame paints the empty state or the repository frame (toolbar,
// flap, screens), and every pointer press and key goes through the routing here.

#include "ui/view.h"

#include <charconv>
#include <cmath>

#include "app/catalog.h"
#include "base/text.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/ui/widgets.h"
#include "ui/accessibility.h"
#include "ui/branches_view.h"
#include "ui/changes_panel.h"
#include "ui/diff_view.h"
#include "ui/focus.h"
#include "ui/history_view.h"
#include "ui/paint_util.h"
#include "ui/output_sheet.h"
#include "ui/undo_log_view.h"

namespace gc::ui {
namespace {

constexpr double k_wide = 760;
// Toolbar width below which each tab gets 16 units of padding instead of 28.
constexpr double k_compact = 420;
// Full width of the changes panel and of a narrow window's sliding flap. press and wheel also test
// the pointer's x against it.
constexpr double k_flap_width = 320;
constexpr double k_side_margin = 20;

// A toolbar tab: the screen it switches to, the label drawn on it and the id its item is recorded
// under.
struct TabSpec {
    Screen screen;
    const char* label;
    const char* id;
};
// The tabs in left-to-right order; tab_track reads the widths from paint_toolbar in this same
// order.
constexpr TabSpec k_tabs[] = {{Screen::Changes, "Changes", "git.screen.changes"},
                              {Screen::History, "History", "git.screen.history"},
                              {Screen::Branches, "Branches & Remotes", "git.screen.branches"}};

// Row and line heights of the toolbar, all derived from the text renderer so they grow with the
// font.
struct ToolbarMetrics {
    double title_h, status_h, body_h, button_h, row_h, row2_h;
};

ToolbarMetrics toolbar_metrics(tk::TextRenderer& t) {
    ToolbarMetrics m;
    m.title_h = line_h(t, 15, 3);
    m.status_h = line_h(t, 11.5, 0);
    m.body_h = line_h(t, 13, 1);
    // A button is its text line plus 14, and at least 32. The second row fits a button with 6
    // above and below, and is at least 44.
    m.button_h = std::max(m.body_h + 14, 32.0);
    // A first row fits the title, the status line and their padding, or a button with 6 above and
    // below, and is never under 56. A title of 20 and a status line of 15 give exactly 56.
    m.row_h = std::max({m.title_h + 9 + 3 + m.status_h + 9, m.button_h + 12, 56.0});
    m.row2_h = std::max(m.button_h + 12, 44.0);
    return m;
}

// Paints each frame and routes its input. Every paint rebuilds m_items and m_layout from scratch,
// and the event handling below reads them back, so a press acts on what the last frame showed.
class View : public AppView {
public:
    void paint(GitClientApp& app, tk::PaintContext& ctx) override {
        // The items and the two recorded rectangles start empty, so nothing from the previous
        // frame stays pressable.
        m_items.clear();
        m_layout.bounds = app.bounds;
        m_layout.title_block_rect = m_layout.head_pill_rect = {};
        if (app.showing_open_view()) {
            // The open view has no commit or branch editor, so both are put out of sight.
            hide(app, ctx, {&app.commit_input, &app.branch_input});
            paint_empty(app, ctx);
        } else {
            // Only the open view shows the path input.
            app.path_input.set_layout({});
            app.path_input.draw(ctx);
            paint_repository(app, ctx);
            if (m_undo_log_open) {
                // The editors are windows of their own, over anything painted: they step aside for the sheet.
                hide(app, ctx, {&app.commit_input, &app.branch_input});
                tk::Rect b = m_layout.bounds;
                // The sheet starts below the toolbar, which stays reachable. The close callback
                // clears the flag for the next frame.
                paint_undo_log(app, ctx, {b.x0, b.y0 + m_layout.toolbar_height, b.x1, b.y1}, m_items,
                               [this] { m_undo_log_open = false; });
            }
            // The whole output of the failure the status line shows; it closes when the line changes.
            const GitClientApp::FailureDetails* details = app.shown_failure_details();
            if (!details)
                m_output_open = false;
            if (m_output_open) {
                // The editors are windows of their own, over anything painted: they step aside for the sheet.
                hide(app, ctx, {&app.commit_input, &app.branch_input});
                tk::Rect b = m_layout.bounds;
                // `details` is non-null here, because the flag was cleared above whenever there is
                // nothing to show.
                m_output = paint_output_sheet(ctx, {b.x0, b.y0 + m_layout.toolbar_height, b.x1, b.y1}, m_items,
                                              details->status, details->text, m_output_scroll,
                                              [this] { m_output_open = false; });
            }
            // The layout keeps the output text's rectangle, height and scroll only while the sheet
            // is open; otherwise they read as empty and zero.
            m_layout.output_text = m_output_open ? m_output.text : tk::Rect{};
            m_layout.output_content_h = m_output_open ? m_output.content_h : 0;
            m_layout.output_scroll = m_output_open ? m_output_scroll : 0;
        }
        // Painted last, so the focus ring lies above every sheet and screen.
        paint_focus_ring(app, ctx);
    }

    bool handle_event(GitClientApp& app, const tk::Event& event, tk::EventContext& ctx) override;

    tk::AccessNode accessibility_tree(GitClientApp& app) override { return ui::accessibility_tree(app); }
    std::optional<tk::Rect> accessibility_node_bounds(GitClientApp& app, std::span<const size_t> path) override {
        return ui::accessibility_node_bounds(app, path);
    }
    bool perform_accessibility_action(GitClientApp& app, std::string_view id, const tk::AccessAction& action) override {
        return ui::perform_accessibility_action(app, id, action);
    }

    const FrameItems& items() const { return m_items; }
    bool undo_log_open() const { return m_undo_log_open; }
    void set_undo_log_open(bool open) { m_undo_log_open = open; }
    bool output_open() const { return m_output_open; }
    // Every call resets the scroll, so a sheet opened through here starts at the top of the
    // output.
    void set_output_open(bool open) {
        m_output_open = open;
        m_output_scroll = 0;
    }
    // The output sheet's scroll, and where the last frame laid it out.
    double& output_scroll() { return m_output_scroll; }
    const OutputSheetLayout& output_layout() const { return m_output; }
    FrameLayout& layout() { return m_layout; }
    const FrameLayout& layout() const { return m_layout; }

private:
    FrameItems m_items;   // the controls of the last painted frame
    FrameLayout m_layout; // and where it laid things out
    bool m_undo_log_open = false; // the undo log's sheet is over the window
    bool m_output_open = false;   // the sheet with a failure's whole output is over the window
    // How far the output sheet's text is scrolled.
    double m_output_scroll = 0;
    // Where the output sheet's text and content height fell in the last frame. The wheel handler
    // reads this to bound the scroll.
    OutputSheetLayout m_output;

    // Lays each input out at an empty rectangle and draws it, which keeps that editor out of sight
    // for this frame.
    static void hide(GitClientApp&, tk::PaintContext& ctx, std::initializer_list<tk::TextInput*> inputs) {
        for (auto* input : inputs) {
            input->set_layout({});
            input->draw(ctx);
        }
    }

    void paint_empty(GitClientApp& app, tk::PaintContext& ctx) {
        tk::TextRenderer& t = ctx.text;
        tk::Painter& p = ctx.painter;
        const tk::Theme& theme = ctx.theme;
        const tk::Rect& b = frame_layout(app).bounds;
        double w = b.width(), h = b.height();
        p.fill_rect(b, theme.background);
        // The column is at most 520 wide, with at least 24 units on each side. Its top sits at 30%
        // of the height, but never less than 80 units down.
        double W = std::min(w - 48, 520.0);
        double cx0 = b.x0 + (w - W) / 2;
        double cx = cx0 + W / 2;
        double top = b.y0 + std::max(0.3 * h, 80.0);
        // A 44-unit rounded square, with the glyph centred across it by its measured width.
        p.fill_round({cx - 22, top, cx + 22, top + 44}, 12, theme.accent_soft);
        double gw = text_w(t, "\u2442", tk::style(24, 3));
        t.draw(p, "\u2442", cx - 22 + (44 - gw) / 2, top + 8, tk::style(24, 3), theme.accent);
        top += 64;
        std::string title = app.choosing_repository ? "Open a repository" : "No repository open";
        t.draw(p, title, cx0 + (W - text_w(t, title, tk::style(20, 3))) / 2, top, tk::style(20, 3), theme.text);
        top += 30;
        std::string hint = "Open a git repository to view its changes, history and branches.";
        double hint_w = text_w(t, hint, tk::style(13));
        // A hint shorter than the column is centred; a longer one starts at the column's left edge
        // and wraps within it.
        t.draw_wrapped(p, hint, cx0 + std::max(W - hint_w, 0.0) / 2, top, W, tk::style(13), theme.text_muted);
        double r = top + 40;
        // The path input leaves 102 units on its right: a 10-unit gap and the 92-wide Open button.
        tk::Rect input{cx0, r, cx0 + W - 102, r + 40};
        app.path_input.set_layout(input);
        app.path_input.draw(ctx);
        m_items.add({.id = std::string(k_open_path_id),
                     .rect = input,
                     .role = tk::AccessRole::TextInput,
                     .label = "Repository path",
                     .input = &app.path_input,
                     .command = [](GitClientApp& a) { a.set_focus(focus::path); }},
                    b);
        tk::Rect open{cx0 + W - 92, r, cx0 + W, r + 40};
        // Drawn disabled while the trimmed path is empty.
        tk::Button{.label = "Open", .rect = open, .radius = 8, .label_size = 14,
                   .disabled = base::trim(app.path_input.text()).empty(), .emphasis = tk::Emphasis::Filled,
                   .tone = tk::Tone::Accent}
            .paint(p, t, theme);
        m_items.add({.id = "git.open-repository",
                     .rect = open,
                     .label = "Open repository",
                     .command = [](GitClientApp& a) { a.app_open_repository(); }},
                    b);
        // The space below the input row: 40 for the row itself and 16 of gap.
        double below = r + 56;
        if (app.status_message) {
            double mw = text_w(t, *app.status_message, tk::style(12.5));
            // The return of draw_wrapped is used as the height the message took, so the recent
            // list starts 12 below it.
            below += t.draw_wrapped(p, *app.status_message, cx0 + std::max(W - mw, 0.0) / 2, below, W,
                                    tk::style(12.5), theme.danger) +
                     12;
        }
        // The repositories opened last, each a row that opens it.
        if (!app.recent_repositories.empty() && below + 60 < b.y1) {
            // The list starts only when there is room for the heading and at least one row. Rows
            // are 28 tall on a 30-unit pitch and stop at the window's bottom.
            t.draw(p, "Recent", cx0, below, tk::style(12, 2), theme.text_muted);
            below += 22;
            for (const std::string& path : app.recent_repositories) {
                if (below + 28 > b.y1)
                    break;
                tk::Rect row{cx0, below, cx0 + W, below + 28};
                // Hover uses the pointer position recorded by the last pointer move.
                if (row.contains(frame_layout(app).pointer))
                    p.fill_round(row, 6, theme.lift(0.72));
                draw_vcentered(t, p, t.elide(path, W - 20, tk::style(13)), cx0 + 10, row.y0, 28, tk::style(13),
                               theme.text);
                m_items.add({.id = "git.open-recent:" + path,
                             .rect = row,
                             .label = "Open " + path,
                             .command =
                                 [path](GitClientApp& a) {
                                     // The row puts its path into the input and then opens, as the
                                     // Open button does.
                                     a.path_input.set_text(path);
                                     a.app_open_repository();
                                 }},
                            b);
                below += 30;
            }
        }
        if (app.choosing_repository) {
            // Shown only while choosing another repository over an open one; it names the
            // repository that Escape returns to.
            std::string back = "Esc returns to " + app.snapshot.name;
            // Placed under the list, but kept 24 units above the window's bottom.
            t.draw(p, t.elide(back, W, tk::style(12)), cx0, std::min(below + 8, b.y1 - 24), tk::style(12),
                   theme.text_muted);
        }
    }

    // Paints the toolbar and then the current screen below it. The narrow rule and the flap
    // animation run first, because `narrow`, `reveal` and `slide` are read from them. The toolbar
    // must come before the screen, since it sets the toolbar height that the content rectangle
    // starts from.
    void paint_repository(GitClientApp& app, tk::PaintContext& ctx) {
        FrameLayout& g = frame_layout(app);
        const tk::Rect& b = g.bounds;
        app.apply_narrow_rule();
        app.animate_flap(std::chrono::steady_clock::now());
        ctx.painter.fill_rect(b, ctx.theme.background);
        ToolbarMetrics m = toolbar_metrics(ctx.text);
        paint_toolbar(app, ctx, m);

        // C: everything under the toolbar.
        tk::Rect C{b.x0, b.y0 + g.toolbar_height, b.x1, b.y1};
        bool narrow = app.narrow_flap();
        double reveal = app.flap.reveal(), slide = app.flap.slide();
        double w = b.width();
        // The scrim under a narrow window's flap: what lies under it takes no press and is not listed.
        auto scrim = [&] {
            // The scrim darkens by up to 86% of full opacity as the flap is revealed; a fully open
            // flap gives alpha 219. It is called after the screen's content and before the flap,
            // so it lies between the two.
            if (narrow && reveal > 0.001) {
                ctx.painter.fill_rect(b, tk::Color::black().with_alpha(static_cast<uint8_t>(std::lround(255 * 0.86 * reveal))));
                m_items.cover(b);
            }
        };
        // At slide 0 the flap's left edge sits a full flap width left of the window, out of view;
        // at slide 1 it sits at the window's edge.
        auto overlay_x = [&] { return b.x0 - (1 - slide) * k_flap_width; };

        // Editors that belong to other screens are hidden, so none lingers from a previous screen.
        if (app.screen != Screen::Changes)
            hide(app, ctx, {&app.commit_input});
        if (app.screen != Screen::Branches)
            hide(app, ctx, {&app.branch_input});

        switch (app.screen) {
        case Screen::Changes: {
            tk::Rect panel;
            bool shown;
            double diff_left = b.x0;
            if (!narrow) {
                // In a wide window the panel pushes the diff aside by its revealed width. It
                // counts as shown once wider than half a unit.
                double pw = reveal * k_flap_width;
                panel = {b.x0, C.y0, b.x0 + pw, b.y1};
                shown = pw > 0.5;
                diff_left = b.x0 + pw;
            } else {
                // In a narrow window the diff keeps the full width and the flap slides over it.
                panel = {overlay_x(), C.y0, overlay_x() + k_flap_width, b.y1};
                shown = reveal > 0.001;
            }
            // The diff is painted before the scrim and the panel, so both lie over it.
            paint_diff_view(app, ctx, {diff_left, C.y0, b.x1, b.y1}, m_items);
            scrim();
            // A hidden panel also hides the commit editor that lives inside it.
            if (shown)
                paint_changes_panel(app, ctx, panel, m_items);
            else
                hide(app, ctx, {&app.commit_input});
            break;
        }
        case Screen::History: {
            // An out-of-range index means no commit is selected, and no detail is painted.
            bool has_detail = app.selected_commit < app.snapshot.commits.size();
            if (!narrow) {
                // The list takes 56% of the width, at least 420, but always leaves the detail 320.
                // A width of 1000 gives 560; a width of 700 gives 380.
                double L = std::min(std::max(0.56 * w, 420.0), w - k_flap_width);
                // The detail begins where the revealed list ends, so it widens as the list slides
                // shut.
                if (has_detail)
                    paint_commit_detail(app, ctx, {b.x0 + reveal * L, C.y0, b.x1, b.y1},
                                        app.snapshot.commits[app.selected_commit]);
                // The list is painted only while some part of it is revealed.
                if (reveal > 0.001)
                    paint_history_list(app, ctx, {b.x0, C.y0, b.x0 + reveal * L, b.y1}, m_items);
            } else {
                // In a narrow window the detail takes the whole content area and the list slides
                // over it, above the scrim.
                if (has_detail)
                    paint_commit_detail(app, ctx, C, app.snapshot.commits[app.selected_commit]);
                scrim();
                if (reveal > 0.001)
                    paint_history_list(app, ctx, {overlay_x(), C.y0, overlay_x() + k_flap_width, b.y1}, m_items);
            }
            break;
        }
        case Screen::Branches:
            // Both paint into the whole content rectangle.
            paint_branches(app, ctx, C, m_items);
            paint_new_branch_row(app, ctx, C, m_items);
            break;
        }
        // Above the scrim the toggle stays in reach, also while the flap slides shut.
        if (narrow && (app.flap_open() || reveal > 0.001))
            paint_nav_toggle(app, ctx, m);
    }

    // A square button as tall as a toolbar button, centred in the first row, 12 units from the
    // left edge.
    void paint_nav_toggle(GitClientApp& app, tk::PaintContext& ctx, const ToolbarMetrics& m) {
        const tk::Rect& b = frame_layout(app).bounds;
        const tk::Theme& theme = ctx.theme;
        double side = m.button_h;
        tk::Rect sq{b.x0 + 12, b.y0 + (m.row_h - side) / 2, b.x0 + 12 + side, b.y0 + (m.row_h + side) / 2};
        bool open = app.flap_open();
        // Painted again over the scrim of an open flap; recorded once.
        if (!m_items.find("git.navigation-toggle"))
            m_items.add({.id = "git.navigation-toggle",
                     .rect = sq,
                     .label = open ? "Hide repository navigation" : "Show repository navigation",
                     .region = Region::Toolbar,
                     .command = [open](GitClientApp& a) { a.set_flap_open(!open); }},
                    b);
        // Open: a filled accent square with white bars. Closed: a card with muted bars.
        if (open)
            ctx.painter.fill_round(sq, 8, theme.accent);
        else
            ctx.painter.card(sq, 8, theme.background, theme);
        tk::Color bar = open ? tk::Color::white() : theme.text_muted;
        // Three bars 2 units tall at offsets 0, 6 and 12 span 14 units, centred vertically in the
        // square.
        for (double dy : {0.0, 6.0, 12.0}) {
            double y = sq.y0 + (side - 14) / 2 + dy;
            ctx.painter.fill_round({sq.x0 + 8, y, sq.x1 - 8, y + 2}, 1, bar);
        }
    }

    // Lays the toolbar out on one, two or three rows from measured widths: the title block on the
    // left, the tabs, and the diff controls against the right margin. It sets the frame's toolbar
    // height, from which everything below is placed.
    void paint_toolbar(GitClientApp& app, tk::PaintContext& ctx, const ToolbarMetrics& m) {
        tk::TextRenderer& t = ctx.text;
        tk::Painter& p = ctx.painter;
        const tk::Theme& theme = ctx.theme;
        FrameLayout& g = frame_layout(app);
        const tk::Rect& b = g.bounds;
        double w = b.width();
        bool compact = w < k_compact;
        bool narrow = app.narrow_flap();

        std::vector<double> tab_w;
        double S = 0;
        for (const auto& tab : k_tabs) {
            // Each tab width includes its padding. S is the sum of the widths, without the 6-unit
            // gaps between tabs.
            tab_w.push_back(text_w(t, tab.label, tk::style(13, 1)) + (compact ? 16 : 28));
            S += tab_w.back();
        }
        double wu = text_w(t, "Unified", tk::style(12, 1)), ws = text_w(t, "Split", tk::style(12, 1));
        double wy = text_w(t, "Syntax", tk::style(12, 1));
        // The segmented control has two equal halves, each the wider of its two labels plus 24,
        // and 6 more.
        double seg = (std::max(wu, ws) + 24) * 2 + 6;
        double syn = wy + 24;
        double right = b.x1 - k_side_margin;
        // The diff controls end at the right margin. tabs_x leaves room for the tabs, plus 24 for
        // their gaps and margins, 12 short of the diff controls.
        double ctrl_x = right - (seg + 12 + syn);
        // A narrow window keeps 44 units at the left for the navigation toggle.
        double nav_w = narrow ? 44 : 0;
        double title_left = b.x0 + k_side_margin + nav_w;
        double tabs_x = ctrl_x - 12 - (S + 24);
        // room1 is the title's room when everything shares one row; room2 is its room when only
        // the diff controls share its row.
        double room1 = (tabs_x - 8) - title_left;
        double room2 = (ctrl_x - 12) - title_left;
        // The head label's pill and the reload button after it take a row of their own sooner than the
        // name: a detached HEAD with its commit must stay readable.
        double pill_h = std::max(line_h(t, 14, 1) + 2.5, 14.0 + 6);
        // What the head label needs: the pill text with 12 of padding, 8 after the name, then a
        // 6-unit gap and the square reload button.
        double head_need = text_w(t, app.snapshot.head_label, tk::style(14, 1)) + 12 + 8 + 6 + pill_h;
        // Three rows when even the diff controls crowd the title, two when only the tabs do. A NaN
        // width compares false everywhere, so without the explicit check it would fall through to
        // one row.
        int rows = (room2 < std::max(40.0, head_need) || std::isnan(room2)) ? 3
                   : room1 < std::max(96.0, head_need)                      ? 2
                                                                            : 1;
        // One row is row_h. Two rows add a row2_h for the tabs. Three rows add a further row_h for
        // the diff controls.
        g.toolbar_height = rows == 3 ? 2 * m.row_h + m.row2_h : rows == 2 ? m.row_h + m.row2_h : m.row_h;

        // The band and its bottom edge line cover the computed height before any row is painted.
        p.fill_rect({b.x0, b.y0, b.x1, b.y0 + g.toolbar_height}, theme.surface);
        p.line({b.x0, b.y0 + g.toolbar_height}, {b.x1, b.y0 + g.toolbar_height}, 1, edge(theme));
        // The toggle is painted here and again after the screen, so it stays above the scrim; its
        // item is recorded only once.
        if (narrow)
            paint_nav_toggle(app, ctx, m);

        double row1 = b.y0;
        if (rows == 1) {
            // One row: the title block runs up to 8 units before the tabs, followed by the tabs
            // and then the diff controls.
            title_block(app, ctx, m, title_left, tabs_x - 8, row1, m.row_h);
            tab_track(app, ctx, m, tab_w, S, tabs_x, row1, m.row_h);
            diff_controls(app, ctx, m, seg, syn, ctrl_x, row1, m.row_h);
        } else if (rows == 2) {
            // Two rows: the title and the diff controls share the first; the tabs go on the
            // second, from the left margin.
            title_block(app, ctx, m, title_left, ctrl_x - 12, row1, m.row_h);
            diff_controls(app, ctx, m, seg, syn, ctrl_x, row1, m.row_h);
            tab_track(app, ctx, m, tab_w, S, b.x0 + k_side_margin, row1 + m.row_h, m.row2_h);
        } else {
            // Three rows: the title block spans the whole width, the tabs sit below it, and the
            // diff controls take the last row, still right-aligned.
            title_block(app, ctx, m, title_left, b.x1 - k_side_margin, row1, m.row_h);
            tab_track(app, ctx, m, tab_w, S, b.x0 + k_side_margin, row1 + m.row_h, m.row2_h);
            diff_controls(app, ctx, m, seg, syn, ctrl_x, row1 + m.row_h + m.row2_h, m.row_h);
        }
    }

    // Paints the repository name, the head pill with its reload and Open… buttons, and below them
    // the status line with its links, all between left and right on one toolbar row. It records
    // their items and the block's rectangle in the frame layout.
    void title_block(GitClientApp& app, tk::PaintContext& ctx, const ToolbarMetrics& m, double left, double right,
                     double row_y, double row_height) {
        tk::TextRenderer& t = ctx.text;
        tk::Painter& p = ctx.painter;
        const tk::Theme& theme = ctx.theme;
        // The title line and the status line, with 3 units between them, are centred in the row.
        double ty = row_y + (row_height - (m.title_h + 3 + m.status_h)) / 2;
        double max_w = std::max(right - left, 40.0);
        const std::string& branch = app.snapshot.head_label;
        double pill_w = text_w(t, branch, tk::style(14, 1)) + 12;
        double pill_h = std::max(line_h(t, 14, 1) + 2.5, 14.0 + 6);
        // The branch, or a detached HEAD with its commit, stays in sight on every screen: a long repository
        // name gives way to it and to the reload button after it.
        double reserve = pill_w + 8 + (app.repo_path ? 6 + pill_h : 0);
        // The name keeps at least 40 units, or the whole width if that is narrower, and takes
        // everything when there is no head label. With width 300, a pill 90 wide, pill height 20
        // and a repository path, the reserve is 90 + 8 + 26 = 124, leaving the name 176.
        double name_room = branch.empty() ? max_w : std::max(max_w - reserve, std::min(max_w, 40.0));
        std::string name = t.elide(app.snapshot.name, name_room, tk::style(15, 3));
        double name_end = left + t.draw(p, name, left, ty, tk::style(15, 3), theme.text);
        double block_end = name_end;

        // The status line first: it leads the toolbar in the reading order.
        double sy = ty + m.title_h + 3;
        std::string status;
        tk::Color color = theme.text_muted;
        // The first match sets the status line: the progress of a running remote operation, then
        // the bare-repository line, then the count of pending changes. Otherwise it shows the
        // status message, in the danger colour for a failure.
        if (app.pending_remote && !app.pending_remote->received()) {
            auto progress = app.pending_remote->channel->latest_progress();
            // Without a progress report, the running line is a fixed message.
            status = progress ? remote_progress_text(*progress) : tk::I18n::lookup(k_remote_running);
        } else if (!app.status_message && app.snapshot.bare) {
            status = tk::I18n::lookup(k_state_bare_line);
        } else if (!app.status_message) {
            size_t n = app.snapshot.staged.size() + app.snapshot.unstaged.size() + app.snapshot.untracked.size();
            // Staged, unstaged and untracked entries are added together, giving for example "3
            // pending changes".
            status = counted(n, "pending change");
        } else {
            status = *app.status_message;
            color = app.status_tone == GitClientApp::StatusTone::Failure ? theme.danger : theme.text;
        }
        // While a remote operation runs, a Cancel control ends the status line; otherwise the last operation
        // that can be undone is named there, with its undo a press away.
        double text_room = max_w;
        // Cancel needs a repository path. While an operation runs, no undo is offered.
        bool running = app.pending_remote && !app.pending_remote->received() && app.repo_path;
        const undo::Entry* undoable = running ? nullptr : app.next_undo();
        std::string undo_text =
            undoable ? tk::I18n::format(k_undo_label, {{"what", undoable->description}}) : std::string();
        // The undo link takes at most half the width.
        double undo_w = undoable ? std::min(text_w(t, undo_text, tk::style(11.5, 1)) + 12, max_w * 0.5) : 0;
        bool log_link = !running && !app.undo_log.empty();
        double log_w = log_link ? text_w(t, "Log", tk::style(11.5, 1)) + 12 : 0;
        // A failure whose first line is all the status line shows offers the rest first.
        bool details_link = !running && app.shown_failure_details();
        double details_w = details_link ? text_w(t, "Details", tk::style(11.5, 1)) + 12 : 0;
        if (!undoable)
            undo_w = 0;
        // Each link must leave the status text at least 60 units. Details narrows the room first;
        // undo and Log then go in together or not at all; Cancel comes last.
        if (details_link && max_w <= details_w + 8 + 60)
            details_link = false;
        if (details_link) {
            max_w -= details_w + 8;
            text_room = max_w;
        }
        double links = (undoable ? undo_w + 8 : 0) + (log_link ? log_w + 8 : 0);
        if (links > 0 && max_w > links + 60) {
            text_room = max_w - links;
        } else {
            undoable = nullptr;
            log_link = false;
        }
        std::string cancel = running ? tk::I18n::lookup(k_remote_cancel) : std::string();
        double cancel_w = running ? text_w(t, cancel, tk::style(11.5, 1)) + 12 : 0;
        // When there is too little room, Cancel is left out by clearing `running`, which the links
        // below read.
        if (running && max_w > cancel_w + 60)
            text_room = max_w - cancel_w - 8;
        else
            running = false;
        // The status text is elided to whatever room the links left.
        std::string shown = t.elide(status, text_room, tk::style(11.5));
        double status_w = t.draw(p, shown, left, sy, tk::style(11.5), color);
        // The status item ends where the text does, at least one unit past its start. This is
        // measured before the links extend status_w.
        double text_end = left + std::max(status_w, 1.0);
        // The links after the status text: each lit while the pointer is over it or what it stands for is on.
        auto link = [&](const std::string& text, double width, tk::Color color, bool lit, Item item) {
            // Each link starts 8 units after the text or the previous link, because status_w grows
            // by each link's width and gap. The order is Cancel, Details, undo, Log.
            double x = left + status_w + 8;
            tk::Rect rect{x, sy - 2, x + width, sy + m.status_h + 2};
            if (rect.contains(frame_layout(app).pointer) || lit)
                p.fill_round(rect, 4, theme.lift(0.72));
            // The link text is elided to the link's width less its 12 units of padding.
            draw_centered(t, p, t.elide(text, width - 12, tk::style(11.5, 1)), rect, tk::style(11.5, 1), color);
            item.rect = rect;
            item.region = Region::Toolbar;
            m_items.add(std::move(item), frame_layout(app).bounds);
            status_w += 8 + width;
        };
        if (running)
            link(cancel, cancel_w, theme.danger, false,
                 {.id = "git.cancel-remote",
                  .label = "Cancel remote operation",
                  .command = [](GitClientApp& a) { a.cancel_remote(); }});
        if (details_link)
            link("Details", details_w, theme.accent, m_output_open,
                 {.id = "git.status.details",
                  .label = m_output_open ? "Close the whole output" : "Show the whole output",
                  .command = [this](GitClientApp&) { set_output_open(!m_output_open); }});
        if (undoable) {
            // The link turns to the danger colour and stays lit only when the armed undo is this
            // same entry.
            bool armed = app.undo_armed && app.undo_armed->id == undoable->id;
            link(undo_text, undo_w, armed ? theme.danger : theme.accent, armed,
                 {.id = "git.undo",
                  .label = undo_text,
                  .confirms = Confirmation::Undo,
                  .command = [](GitClientApp& a) { a.perform(op::Undo{}); }});
        }
        if (log_link)
            link("Log", log_w, theme.accent, m_undo_log_open,
                 {.id = "git.undo-log",
                  .label = m_undo_log_open ? "Close the undo log" : "Show the undo log",
                  .command = [this](GitClientApp&) { m_undo_log_open = !m_undo_log_open; }});
        // The status line is no control: it is listed, and a press on it reaches nothing. It ends where its
        // text does, so that the controls after it take their presses.
        m_items.add({.id = "git.status",
                     .rect = {left, sy, text_end, sy + m.status_h},
                     .role = tk::AccessRole::Status,
                     .label = status,
                     .region = Region::Toolbar},
                    frame_layout(app).bounds);
        // The pill starts 8 units after the drawn name, not after the reserved room.
        double px = name_end + 8;
        // Short of room the pill's text is elided rather than the pill left out.
        std::string pill_text = branch;
        // The pill text is elided only when at least 40 units remain past the name. With less than
        // that, the pill is left out.
        if (px + pill_w > right && right - px >= 40) {
            pill_text = t.elide(branch, right - px - 12, tk::style(14, 1));
            pill_w = text_w(t, pill_text, tk::style(14, 1)) + 12;
        }
        if (!branch.empty() && px + pill_w <= right) {
            tk::Rect pill{px, ty + (m.title_h - pill_h) / 2, px + pill_w, ty + (m.title_h + pill_h) / 2};
            frame_layout(app).head_pill_rect = pill;
            // A radius of half the height gives a capsule.
            p.fill_round(pill, pill_h / 2, theme.accent);
            draw_vcentered(t, p, pill_text, px + 6, pill.y0, pill_h, tk::style(14, 1), tk::Color::white());
            block_end = pill.x1;
            // Reload from disk; it turns to the accent colour while a load runs.
            double rx = pill.x1 + 6;
            // The reload button, a square the pill's height, needs a repository path and room
            // before the right edge. The Open… button after it appears only when the reload button
            // does.
            if (app.repo_path && rx + pill_h <= right) {
                tk::Rect refresh{rx, pill.y0, rx + pill_h, pill.y1};
                if (refresh.contains(frame_layout(app).pointer))
                    p.fill_round(refresh, pill_h / 2, theme.lift(0.72));
                draw_centered(t, p, "\u21bb", refresh, tk::style(14, 1), app.loading() ? theme.accent : theme.text_muted);
                m_items.add({.id = "git.refresh",
                             .rect = refresh,
                             .label = "Reload repository",
                             .region = Region::Toolbar,
                             .command = [](GitClientApp& a) { a.refresh(GitClientApp::Reload::Outside); }},
                            frame_layout(app).bounds);
                block_end = refresh.x1;
                // Another repository: back to the open view (Ctrl+O).
                double ow = text_w(t, "Open\u2026", tk::style(12, 1)) + 16;
                double ox = refresh.x1 + 6;
                if (ox + ow <= right) {
                    tk::Rect open{ox, pill.y0, ox + ow, pill.y1};
                    tk::Button{.label = "Open\u2026", .rect = open, .radius = pill_h / 2, .label_size = 12,
                               .hovered = open.contains(frame_layout(app).pointer),
                               .emphasis = tk::Emphasis::Quiet}
                        .paint(p, t, theme);
                    m_items.add({.id = "git.open-other",
                                 .rect = open,
                                 .label = "Open another repository",
                                 .region = Region::Toolbar,
                                 .command = [](GitClientApp& a) { a.app_show_open(); }},
                                frame_layout(app).bounds);
                    block_end = open.x1;
                }
            }
        }

        // The block's rectangle reaches whichever ends farther: the pill row or the status line
        // with its links.
        frame_layout(app).title_block_rect = {left, row_y, std::max(block_end, left + status_w), row_y + row_height};
    }

    // Draws the tabs left to right from x inside a track card that extends 6 units on each side
    // plus 12 for the two gaps. Each tab is recorded as a tab item, selected when it is the
    // current screen.
    void tab_track(GitClientApp& app, tk::PaintContext& ctx, const ToolbarMetrics& m, const std::vector<double>& widths,
                   double S, double x, double row_y, double row_height) {
        tk::Painter& p = ctx.painter;
        const tk::Theme& theme = ctx.theme;
        double y = row_y + (row_height - m.button_h) / 2;
        p.card({x - 6, y, x + S + 12 + 6, y + m.button_h}, 9, theme.background, theme);
        for (size_t i = 0; i < std::size(k_tabs); ++i) {
            tk::Rect r{x, y, x + widths[i], y + m.button_h};
            bool current = app.screen == k_tabs[i].screen;
            if (current)
                p.fill_round(r, 7, theme.accent);
            draw_centered(ctx.text, p, k_tabs[i].label, r, tk::style(13, 1),
                          current ? tk::Color::white() : theme.text_muted);
            Screen screen = k_tabs[i].screen;
            m_items.add({.id = std::string(k_tabs[i].id),
                         .rect = r,
                         .role = tk::AccessRole::Tab,
                         .label = k_tabs[i].label,
                         .state = {.selected = current},
                         .region = Region::Toolbar,
                         .command = [screen](GitClientApp& a) { a.switch_screen(screen); }},
                        frame_layout(app).bounds);
            // 6 units between tabs, matching the 12 the track adds for the two gaps.
            x += widths[i] + 6;
        }
    }

    // Paints the Unified/Split segmented control and the Syntax toggle from x on the given row.
    // Each is recorded as one item whose command flips the setting as it was painted.
    void diff_controls(GitClientApp& app, tk::PaintContext& ctx, const ToolbarMetrics& m, double seg, double syn,
                       double x, double row_y, double row_height) {
        tk::Painter& p = ctx.painter;
        const tk::Theme& theme = ctx.theme;
        // Both controls are as tall as a toolbar button and centred in the row.
        double y = row_y + (row_height - m.button_h) / 2;
        double bh = m.button_h;
        tk::Rect control{x, y, x + seg, y + bh};
        p.card(control, 9, theme.background, theme);
        double half = seg / 2;
        bool split = app.view_settings.split;
        // The highlight fills the chosen half, inset by 3 units; which half depends only on
        // `split`.
        p.fill_round(split ? tk::Rect{x + half, y + 3, x + seg - 3, y + bh - 3} : tk::Rect{x + 3, y + 3, x + half, y + bh - 3},
                     7, theme.accent);
        draw_centered(ctx.text, p, "Unified", {x, y, x + half, y + bh}, tk::style(12, 1),
                      split ? theme.text_muted : tk::Color::white());
        draw_centered(ctx.text, p, "Split", {x + half, y, x + seg, y + bh}, tk::style(12, 1),
                      split ? tk::Color::white() : theme.text_muted);
        // One item spans both halves, so a press anywhere on the control flips the layout, not
        // only a press on the other half.
        m_items.add({.id = "git.diff-layout",
                     .rect = control,
                     .label = "Diff layout",
                     .region = Region::Toolbar,
                     .command = [split](GitClientApp& a) { a.set_split(!split); }},
                    frame_layout(app).bounds);
        // The Syntax toggle sits 12 units after the segmented control.
        double sx = x + seg + 12;
        tk::Rect toggle{sx, y, sx + syn, y + bh};
        bool on = app.view_settings.syntax_highlight;
        if (on)
            p.fill_round(toggle, 9, theme.accent);
        else
            p.card(toggle, 9, theme.background, theme);
        draw_centered(ctx.text, p, "Syntax", toggle, tk::style(12, 1), on ? tk::Color::white() : theme.text_muted);
        m_items.add({.id = "git.syntax-highlight",
                     .rect = toggle,
                     .label = "Syntax highlighting",
                     .region = Region::Toolbar,
                     .command = [on](GitClientApp& a) { a.set_syntax_highlight(!on); }},
                    frame_layout(app).bounds);
    }
};

} // namespace

// --- Input routing ---

void press(GitClientApp& app, tk::Point at) {
    // Items come from the last painted frame, so a press is judged against what was on screen.
    const Item* item = frame_items(app).topmost_at(at);
    // Any press but on a control of an armed confirmation takes it back.
    app.disarm(item ? item->confirms : Confirmation::None);
    // The topmost control of the last frame under the pointer takes the press.
    if (item) {
        // The command is copied before it is called. An item without a command still takes the
        // press, which ends here.
        if (auto command = item->command)
            command(app);
        return;
    }
    // Elsewhere on the scrim beside a narrow window's open flap, a press closes the flap; over the toolbar
    // it does nothing.
    const FrameLayout& g = frame_layout(app);
    // Closing needs the repository view, a narrow window with the flap open, and a press below the
    // toolbar and right of the flap's width. A press inside the flap that hits no item does
    // nothing.
    if (!app.showing_open_view() && app.narrow_flap() && app.flap_open() && at.y >= g.bounds.y0 + g.toolbar_height &&
        at.x >= g.bounds.x0 + k_flap_width)
        app.set_flap_open(false);
}

namespace {

// The diff's scroll range: how far its body can move.
double diff_scroll_limit(const GitClientApp& app) {
    const FrameLayout& g = frame_layout(app);
    double rows = app.selected_diff() ? static_cast<double>(g.diff_rows) : 0;
    // The content is the diff's rows plus 8, less the room under the toolbar and the diff header.
    // 100 rows of 18 in a 600-unit view give 1808 − 600 = 1208. Without a diff only the 8 remain,
    // so the limit is 0 once the view is taller than that.
    return std::max(rows * g.diff_row_h + 8 - (g.bounds.height() - g.toolbar_height - g.diff_header_height), 0.0);
}

// Scrolls the history list so that the selected commit is in view.
void reveal_selected_commit(GitClientApp& app) {
    const FrameLayout& g = frame_layout(app);
    // Rows sit on a pitch of row height plus gap, measured from the list's top.
    double pitch = g.history_row_h + g.history_gap;
    double view = g.bounds.height() - g.toolbar_height;
    double top = static_cast<double>(app.selected_commit) * pitch;
    // Scrolls up to the row's top when it is above the view, or down until the row's bottom is 8
    // inside the view. With pitch 40, row 36, index 20 and a 500-unit view, top is 800 and the
    // scroll becomes 344.
    if (top < app.history_scroll)
        app.history_scroll = top;
    else if (top + g.history_row_h > app.history_scroll + view)
        app.history_scroll = std::max(top + g.history_row_h - view + 8, 0.0);
}

// PageUp, PageDown, Home and End: the diff on the Changes screen, the commit list on History.
void page_key(GitClientApp& app, tk::NamedKey key) {
    const FrameLayout& g = frame_layout(app);
    if (app.screen == Screen::Changes) {
        // A page is the visible diff less one row, but never less than one row. End takes the
        // scroll to its limit.
        double page = std::max(g.bounds.height() - g.toolbar_height - g.diff_header_height - g.diff_row_h, g.diff_row_h);
        double limit = diff_scroll_limit(app);
        switch (key) {
        case tk::NamedKey::PageDown: app.diff_scroll = std::min(app.diff_scroll + page, limit); break;
        case tk::NamedKey::PageUp: app.diff_scroll = std::max(app.diff_scroll - page, 0.0); break;
        case tk::NamedKey::Home: app.diff_scroll = 0; break;
        default: app.diff_scroll = limit; break;
        }
        return;
    }
    // Other screens, and an empty history, ignore these keys.
    if (app.screen != Screen::History || app.snapshot.commits.empty())
        return;
    size_t last = app.snapshot.commits.size() - 1;
    double pitch = g.history_row_h + g.history_gap;
    // A page is the rows that fit less one, and at least one: a 600-unit view on a pitch of 40
    // pages 14 commits.
    size_t page = static_cast<size_t>(std::max((g.bounds.height() - g.toolbar_height) / pitch - 1, 1.0));
    switch (key) {
    case tk::NamedKey::PageDown: app.select_commit(std::min(app.selected_commit + page, last)); break;
    // PageUp stops at the first commit instead of wrapping the unsigned index.
    case tk::NamedKey::PageUp: app.select_commit(app.selected_commit > page ? app.selected_commit - page : 0); break;
    case tk::NamedKey::Home: app.select_commit(0); break;
    // End, and any other key that reaches here, selects the last commit.
    default: app.select_commit(last); break;
    }
    reveal_selected_commit(app);
}

// The width of one character of code, near enough (the code font is fixed-width, about 0.6 of its size).
double text_w_mono_char(const FrameLayout& g) { return 0.6 * (g.diff_row_h - 4); }

// Scrolls whatever the pointer is over on the current screen by the wheel's delta. Pixel deltas
// are divided by the scale into layout units; line deltas count 36 units each, unless a case below
// sets its own rule.
void wheel(GitClientApp& app, const tk::WheelEvent& e, double scale) {
    const FrameLayout& g = frame_layout(app);
    double delta = e.has_pixels ? e.pixel_dy / scale : e.line_dy * 36;
    double w = g.bounds.width(), h = g.bounds.height();
    double x = g.pointer.x;
    bool narrow = app.narrow_flap();
    switch (app.screen) {
    case Screen::History: {
        // The list's right edge: the flap width in a narrow window, otherwise 56% of the width but
        // at least 420.
        double list_edge = g.bounds.x0 + (narrow ? k_flap_width : std::max(0.56 * w, 420.0));
        if (app.flap_open() && x < list_edge) {
            // The row offering a longer window counts as one more row.
            bool more = app.repo_path && app.snapshot.commits.size() >= app.history_window;
            size_t rows = app.snapshot.commits.size() + (more ? 1 : 0);
            double content = static_cast<double>(rows) * (g.history_row_h + g.history_gap) + 8;
            // The list scrolls until its last row meets the bottom of the view. When the content
            // is shorter than the room, it stays at 0.
            double top = std::max(content - (h - g.toolbar_height), 0.0);
            app.history_scroll = std::clamp(app.history_scroll - delta, 0.0, top);
        } else {
            // The detail's scroll is bounded only at its top here.
            app.detail_scroll = std::max(app.detail_scroll - delta, 0.0);
        }
        break;
    }
    case Screen::Changes:
        // In the Changes flap, the panel's measured content height bounds the scroll.
        if (app.flap_open() && x < g.bounds.x0 + k_flap_width) {
            // Not past the end of the list.
            double room = std::max(g.panel_content_h - g.panel_view_h, 0.0);
            app.panel_scroll = std::clamp(app.panel_scroll - delta, 0.0, std::max(room, 0.0));
        } else if (e.modifiers.shift || std::abs(e.has_pixels ? e.pixel_dx : e.line_dx) >
                                             std::abs(e.has_pixels ? e.pixel_dy : e.line_dy)) {
            // Sideways: Shift with the wheel, or a sideways gesture; a notch moves six characters.
            double along = e.has_pixels ? (e.modifiers.shift && e.pixel_dx == 0 ? e.pixel_dy : e.pixel_dx) / scale
                                        : (e.modifiers.shift && e.line_dx == 0 ? e.line_dy : e.line_dx) * 6 *
                                              text_w_mono_char(g);
            // The limit lets the longest line end 24 units inside the text area.
            double limit = std::max(g.diff_longest_line - g.diff_text_room + 24, 0.0);
            // The upper bound is never below the current scroll. A scroll already past a shorter
            // diff's limit is therefore not snapped back; the wheel can only move it left.
            app.diff_scroll_x = std::clamp(app.diff_scroll_x - along, 0.0, std::max(limit, app.diff_scroll_x));
        } else {
            // A notch moves three lines of the diff.
            if (!e.has_pixels)
                delta = e.line_dy * 3 * g.diff_row_h;
            // Pixel deltas keep their size; a line delta becomes three rows of the diff.
            app.diff_scroll = std::clamp(app.diff_scroll - delta, 0.0, diff_scroll_limit(app));
        }
        break;
    case Screen::Branches:
        // The card under the pointer scrolls its rows.
        for (size_t k = 0; k < g.card_rects.size(); ++k)
            if (g.card_rects[k].contains(g.pointer)) {
                // card_scroll is indexed like card_rects, so it must hold at least as many
                // entries. Each card scrolls until the end of its content meets its bottom.
                double room = std::max(g.card_content_h[k] - g.card_rects[k].height(), 0.0);
                app.card_scroll[k] = std::clamp(app.card_scroll[k] - delta, 0.0, room);
            }
        break;
    }
}

// Next (+1) or previous (-1) in the list of the current screen.
void step_selection(GitClientApp& app, int d) {
    // The three areas form one list in this order, and a step moves across their boundaries. With
    // sizes 2, 3 and 1 and Unstaged index 2 selected, the position is 4, and Down opens Untracked
    // index 0.
    if (app.screen == Screen::Changes) {
        const ChangeArea areas[] = {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked};
        size_t n = 0;
        for (ChangeArea a : areas)
            n += app.entries(a).size();
        if (n == 0)
            return;
        size_t base = 0;
        // Without a selected area, the count starts from the first entry, at index 0.
        if (app.selected_area) {
            for (ChangeArea a : areas) {
                if (a == *app.selected_area)
                    break;
                base += app.entries(a).size();
            }
            base += app.selected_change;
        }
        // The target is clamped to the list, so a step past either end stays on the first or last
        // entry.
        long target = std::clamp(static_cast<long>(base) + d, 0L, static_cast<long>(n) - 1);
        for (ChangeArea a : areas) {
            long size = static_cast<long>(app.entries(a).size());
            if (target < size) {
                app.open_change(a, static_cast<size_t>(target));
                break;
            }
            target -= size;
        }
    } else if (app.screen == Screen::History) {
        if (d > 0) {
            if (app.selected_commit + 1 < app.snapshot.commits.size())
                app.select_commit(app.selected_commit + 1);
        } else {
            // Up stops at the first commit. Either way, the list then scrolls to show the
            // selection.
            app.select_commit(app.selected_commit > 0 ? app.selected_commit - 1 : 0);
        }
        reveal_selected_commit(app);
    }
}

// Only the three editors take keys; any other focus gives null.
tk::TextInput* focused_input(GitClientApp& app) {
    switch (app.focus) {
    case focus::commit: return &app.commit_input;
    case focus::branch: return &app.branch_input;
    case focus::path: return &app.path_input;
    default: return nullptr;
    }
}

// The diff line that has the keyboard's focus: its index in the shown diff.
std::optional<size_t> focused_line(const GitClientApp& app) {
    constexpr std::string_view prefix = "git.diff.line:";
    if (!app.focused_control || !app.focused_control->starts_with(prefix))
        return std::nullopt;
    size_t k = 0;
    auto text = std::string_view(*app.focused_control).substr(prefix.size());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), k);
    // A prefix not followed by digits gives no line.
    if (ec != std::errc())
        return std::nullopt;
    return k;
}

// Up and Down move the focused diff line to the next changed line of a hunk, keeping it in view; with Shift
// they extend the selection to it.
bool move_line_focus(GitClientApp& app, const tk::KeyEvent& k) {
    auto at = focused_line(app);
    const FileDiff* diff = app.selected_diff();
    if (!at || !diff || (k.named != tk::NamedKey::Up && k.named != tk::NamedKey::Down))
        return false;
    // A line is a target only when it is added or removed, lies inside its hunk after the hunk's
    // first line, and its hunk has a digest. Its place is the hunk and the offset after that first
    // line.
    auto place = [&](size_t n) -> std::optional<std::pair<size_t, size_t>> {
        const DiffLine& l = diff->lines[n];
        if ((l.kind != DiffLineKind::Added && l.kind != DiffLineKind::Removed) || l.hunk >= diff->hunks.size())
            return std::nullopt;
        const DiffHunk& h = diff->hunks[l.hunk];
        if (n <= h.start || n >= h.end || h.identity.digest.empty())
            return std::nullopt;
        return std::pair{l.hunk, n - h.start - 1};
    };
    bool down = k.named == tk::NamedKey::Down;
    // Walks one line at a time in the key's direction, skipping lines that are not targets.
    for (size_t n = *at; down ? n + 1 < diff->lines.size() : n > 0;) {
        n = down ? n + 1 : n - 1;
        auto target = place(n);
        if (!target)
            continue;
        if (k.modifiers.shift) {
            auto from = place(*at);
            const auto& sel = app.line_selection;
            // With Shift, the selection is first anchored on the current line when there is no
            // selection or it lies in another hunk, then extended to the target.
            if (from && (!sel || sel->hunk != from->first))
                app.select_line(from->first, from->second, GitClientApp::LineSelect::Only);
            app.select_line(target->first, target->second, GitClientApp::LineSelect::Extend);
        }
        // Focus moves by rewriting the control id that focused_line parses.
        app.focused_control = "git.diff.line:" + std::to_string(n);
        const FrameLayout& g = frame_layout(app);
        double top = static_cast<double>(n) * g.diff_row_h;
        double view = g.bounds.height() - g.toolbar_height - g.diff_header_height;
        // Scrolls just enough to show the row: up to its top, or down to its bottom.
        if (top < app.diff_scroll)
            app.diff_scroll = top;
        else if (top + g.diff_row_h > app.diff_scroll + view)
            app.diff_scroll = top + g.diff_row_h - view;
        return true;
    }
    // When there is no target in that direction, the key is still consumed, so nothing scrolls.
    return true;
}

// The order of the checks decides which handler a key reaches: global keys first, then Escape's
// chain, the focused editor, diff-line and control focus, the flap, and the screen keys last. It
// returns whether the key was used.
bool key(GitClientApp& app, const tk::KeyEvent& k, const tk::Event& event, tk::EventContext& ctx) {
    if (k.released)
        return false;
    // Tab and Shift+Tab move the keyboard focus through the controls and inputs, from inputs too.
    if (k.named == tk::NamedKey::Tab && !k.modifiers.control && !k.modifiers.alt) {
        move_focus(app, k.modifiers.shift ? Direction::Backward : Direction::Forward);
        return true;
    }
    if (k.named == tk::NamedKey::F5 && app.repo_path && !app.choosing_repository) {
        app.refresh(GitClientApp::Reload::Outside);
        return true;
    }
    // Ctrl+O: open another repository; Escape in that view goes back to the one that is open.
    if (k.modifiers.control && !k.modifiers.alt && (k.text == "o" || k.text == "O" || k.text == "\x0f")) {
        // With no repository, Ctrl+O focuses the path input instead of switching views.
        if (app.no_repository)
            app.set_focus(focus::path);
        else
            app.app_show_open();
        return true;
    }
    // Ctrl+Z undoes the last recorded operation, Ctrl+Shift+Z and Ctrl+Y redo; a text input keeps the keys.
    if (k.modifiers.control && !k.modifiers.alt && !focused_input(app) && !app.showing_open_view()) {
        // The key's text may be the letter in either case, or the control character that comes
        // with Ctrl.
        bool z = k.text == "z" || k.text == "Z" || k.text == "\x1a";
        bool y = k.text == "y" || k.text == "Y" || k.text == "\x19";
        if (z && !k.modifiers.shift) {
            app.perform(op::Undo{});
            return true;
        }
        if ((z && k.modifiers.shift) || y) {
            app.perform(op::Redo{});
            return true;
        }
    }
    if (k.named == tk::NamedKey::Escape && app.choosing_repository) {
        app.app_cancel_open();
        return true;
    }
    // Escape stops a running remote operation, unless it leaves an input or closes the flap first.
    bool remote_running = app.pending_remote && !app.pending_remote->received();
    // Skipped while an editor has focus or a narrow window's flap is open; those Escapes are
    // handled further down.
    if (k.named == tk::NamedKey::Escape && !focused_input(app) && !(app.narrow_flap() && app.flap_open())) {
        // Escape first takes back an armed confirmation, closes the output sheet or the undo log, then stops
        // a running remote operation.
        if (app.armed()) {
            app.disarm();
            return true;
        }
        // The dynamic_cast gives null when the application's view is not this View, and then this
        // step is skipped.
        if (auto* view = dynamic_cast<View*>(app.view()); view && view->output_open()) {
            view->set_output_open(false);
            return true;
        }
        if (auto* view = dynamic_cast<View*>(app.view()); view && view->undo_log_open()) {
            view->set_undo_log_open(false);
            return true;
        }
        // A pending checkout question is answered with Cancel.
        if (app.checkout_question) {
            app.app_answer_checkout(CheckoutQuestion::Answer::Cancel);
            return true;
        }
        if (remote_running) {
            app.cancel_remote();
            return true;
        }
        if (app.committing()) {
            app.cancel_commit();
            return true;
        }
    }
    if (tk::TextInput* input = focused_input(app)) {
        if (k.named == tk::NamedKey::Enter) {
            switch (app.focus) {
            // Enter submits what the focused editor holds: a commit, a new branch, or the path to
            // open.
            case focus::commit: app.perform(commit_operation(app)); break;
            case focus::branch: app.perform(op::CreateBranch{app.branch_input.text()}); break;
            default: app.app_open_repository(); break;
            }
            return true;
        }
        if (k.named == tk::NamedKey::Escape) {
            app.set_focus(focus::none);
            return true;
        }
        // Any other key goes to the editor, and the editor's answer is returned.
        return input->handle_event(event, ctx);
    }
    if (!focused_input(app) && move_line_focus(app, k))
        return true;
    // Space on a focused diff line toggles it in the selection, as Ctrl+click does.
    if (!k.named && k.text == " " && focused_line(app)) {
        // Control is set for the activation so that it acts as Ctrl+click would. The modifiers are
        // reset straight after, so later presses are plain.
        frame_layout(app).press_modifiers = {.control = true};
        bool pressed = activate_focus(app);
        frame_layout(app).press_modifiers = {};
        // When the activation takes nothing, Space goes on to the checks below.
        if (pressed)
            return true;
    }
    // Enter or Space on a focused control presses it.
    if ((k.named == tk::NamedKey::Enter || (!k.named && k.text == " ")) && activate_focus(app))
        return true;
    if (app.showing_open_view())
        return false;
    // `covered`: a narrow window with its flap open over the screen.
    bool covered = app.narrow_flap() && app.flap_open();
    if (k.named == tk::NamedKey::Escape && covered) {
        app.set_flap_open(false);
        return true;
    }
    bool lists = app.screen == Screen::Changes || app.screen == Screen::History;
    // Under the open flap the arrows move through its list and nothing behind it scrolls; the screen keys
    // work as always.
    if (covered && k.named) {
        // Any other named key is swallowed while the flap covers the screen.
        if (lists && (k.named == tk::NamedKey::Down || k.named == tk::NamedKey::Up))
            step_selection(app, k.named == tk::NamedKey::Down ? 1 : -1);
        return true;
    }
    if (!k.named) {
        // Plain text keys: 1, 2 and 3 switch screens, and d flips the diff layout. Any other text
        // is not used.
        if (k.text == "1")
            app.switch_screen(Screen::Changes);
        else if (k.text == "2")
            app.switch_screen(Screen::History);
        else if (k.text == "3")
            app.switch_screen(Screen::Branches);
        else if (k.text == "d")
            app.set_split(!app.view_settings.split);
        else
            return false;
        return true;
    }
    if (lists && (k.named == tk::NamedKey::Down || k.named == tk::NamedKey::Up)) {
        step_selection(app, k.named == tk::NamedKey::Down ? 1 : -1);
        return true;
    }
    if (lists && (k.named == tk::NamedKey::PageUp || k.named == tk::NamedKey::PageDown ||
                  k.named == tk::NamedKey::Home || k.named == tk::NamedKey::End)) {
        page_key(app, *k.named);
        return true;
    }
    return false;
}

} // namespace

// Keys go to `key`. Pointer moves, wheel turns and presses are handled here against the last
// frame's items and layout.
bool View::handle_event(GitClientApp& app, const tk::Event& event, tk::EventContext& ctx) {
    FrameLayout& g = frame_layout(app);
    if (const auto* k = std::get_if<tk::KeyEvent>(&event))
        return key(app, *k, event, ctx);
    auto pass_to_inputs = [&] {
        for (tk::TextInput* input : {&app.commit_input, &app.branch_input, &app.path_input})
            input->handle_event(event, ctx);
    };
    if (const auto* move = std::get_if<tk::PointerMoveEvent>(&event)) {
        // The pointer is kept in layout units: the event's position divided by the scale.
        g.pointer = {move->position.x / ctx.scale, move->position.y / ctx.scale};
        // Every editor sees each move, focused or not, and moves are never consumed.
        pass_to_inputs();
        return false;
    }
    if (const auto* w = std::get_if<tk::WheelEvent>(&event)) {
        // Over the output sheet the wheel scrolls its text, and nothing under it.
        if (auto* view = dynamic_cast<View*>(app.view()); view && view->output_open()) {
            // The same delta rule as the screens' wheel. The scroll ends when the last of the
            // output meets the bottom of the text area.
            double delta = w->has_pixels ? w->pixel_dy / ctx.scale : w->line_dy * 36;
            const OutputSheetLayout& sheet = view->output_layout();
            double end = std::max(sheet.content_h - sheet.text.height(), 0.0);
            view->output_scroll() = std::clamp(view->output_scroll() - delta, 0.0, end);
            return true;
        }
        wheel(app, *w, ctx.scale);
        return true;
    }
    if (const auto* button = std::get_if<tk::PointerButtonEvent>(&event)) {
        // Releases reach every editor and are not consumed.
        if (!button->pressed) {
            pass_to_inputs();
            return false;
        }
        // Only the primary button presses anything.
        if (button->button != tk::PointerButton::Primary)
            return false;
        tk::Point at = g.pointer;
        // A press into a text input focuses it and places its caret.
        if (const Item* item = m_items.topmost_at(at); item && item->input) {
            // The item's command focuses the input before the input sees the press, so the caret
            // is placed in an input that already has focus.
            item->command(app);
            item->input->handle_event(event, ctx);
            return true;
        }
        // Any other press drops editor focus first. The press modifiers are set only for the
        // duration of the press, for commands that read them.
        app.set_focus(focus::none);
        g.press_modifiers = button->modifiers;
        press(app, at);
        g.press_modifiers = {};
        return true;
    }
    return false;
}

// Each call creates a new View, with both sheets closed and no items until its first paint.
std::unique_ptr<AppView> make_view() { return std::make_unique<View>(); }

const FrameItems& frame_items(const GitClientApp& app) {
    // A shared empty set for an application whose view is not this View.
    static const FrameItems none;
    const auto* view = dynamic_cast<const View*>(app.view());
    return view ? view->items() : none;
}

FrameLayout& frame_layout(GitClientApp& app) {
    // An application without this view paints nothing; its layout is a scratch one.
    static FrameLayout none;
    auto* view = dynamic_cast<View*>(app.view());
    return view ? view->layout() : none;
}

const FrameLayout& frame_layout(const GitClientApp& app) {
    // The same fallback for read-only callers, with its own empty layout.
    static const FrameLayout none;
    const auto* view = dynamic_cast<const View*>(app.view());
    return view ? view->layout() : none;
}

} // namespace gc::ui
