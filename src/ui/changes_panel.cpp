/*
 * Paints the changes panel: a scrolling list of staged, unstaged and untracked sections above a
 * fixed footer with the identity, a sign-off toggle, the commit message input, the commit button
 * and the amend and skip-hooks toggles. paint_changes_panel builds a Painter for a single call.
 * Its paint() draws the list clipped to the area above the footer, records the list's content and
 * view heights in the frame layout for scrolling, and only then paints the footer. Sizes come from
 * Metrics, which derives them from text line heights with fixed floors. List controls are recorded
 * through in_list with the Column region; footer controls are recorded directly with the panel as
 * their bound.
 */
#include "ui/changes_panel.h"

#include <functional>

#include "base/text.h"
#include "app/catalog.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/ui/widgets.h"
#include "ui/accessibility.h"
#include "ui/history_view.h"
#include "ui/paint_util.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// Left insets of the section titles, the status letters and the file names, measured from the
// list's left edge.
constexpr double k_title_x = 14;
constexpr double k_letter_x = 14;
constexpr double k_name_x = 32;
// Extra space after a section's last row, before the next section's header.
constexpr double k_section_end_gap = 8;
// The commit button never gets narrower than this, whatever its label.
constexpr double k_commit_min_width = 138;

// Pixel sizes for one paint: header, row and empty-line heights, avatar size, input and button
// heights, padding and the footer's total height.
struct Metrics {
    double header_h, row_h, empty_h, avatar, input_h, button_h, pad, footer_h;
};

// Each size is a line height plus padding, with a floor, so the layout grows with larger text but
// never shrinks below the floors.
Metrics metrics(tk::TextRenderer& t, const tk::Theme& theme) {
    Metrics m;
    m.header_h = std::max(line_h(t, 12, 2) + 12, 30.0);
    m.row_h = std::max(line_h(t, 12.5, 1) + 12, 30.0);
    m.empty_h = std::max(line_h(t, 12, 0) + 6, 22.0);
    m.avatar = std::max(line_h(t, 11.5, 0), 22.0);
    m.input_h = std::max(2 * line_h(t, 13, 0) + 21, 54.0);
    m.button_h = std::max(line_h(t, 12, 2) + 12, 30.0);
    m.pad = theme.spacing[2];
    // The footer stacks padding, the identity row, a 10 gap, the input, a 10 gap, the button and
    // padding, with a floor of 150. For example, with pad 8, avatar 22, input 54 and button 30 the
    // sum is 142, so the footer is 150.
    m.footer_h = std::max(m.pad + m.avatar + 10 + m.input_h + 10 + m.button_h + m.pad, 150.0);
    return m;
}

// Holds references to the app, the paint context and the item list for one paint; it is built and
// used once per call, and paint() must run before the other members because it sets list.
class Painter {
public:
    Painter(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& panel, FrameItems& items)
        : app(app), ctx(ctx), t(ctx.text), p(ctx.painter), theme(ctx.theme), m(metrics(ctx.text, ctx.theme)),
          P(panel), items(items) {}

    void paint() {
        p.fill_rect(P, theme.surface);
        p.line({P.x1, P.y0}, {P.x1, P.y1}, 1, edge(theme));
        // The list area is the panel less the footer at its bottom.
        list = {P.x0, P.y0, P.x1, P.y1 - m.footer_h};
        p.push_clip(list);
        // Content is offset upward by the panel's scroll; sections return the y below themselves.
        double y = P.y0 - app.panel_scroll;
        if (app.snapshot.bare) {
            // No work tree: nothing to list, and the reason in place of the lists.
            std::string text = tk::I18n::format(k_state_bare, {{"name", app.snapshot.name}});
            double room = std::max(list.width() - 2 * m.pad, 40.0);
            // The wrapped text's height plus padding above and below advances y, so the scroll
            // extent covers the message.
            y += 2 * m.pad +
                 t.draw_wrapped(p, text, list.x0 + m.pad, y + m.pad, room, tk::style(12.5), theme.text_muted);
        } else {
            y = section("Staged Changes", ChangeArea::Staged, app.snapshot.staged, y);
            y = section("Unstaged Changes", ChangeArea::Unstaged, app.snapshot.unstaged, y);
            y = section("Untracked Files", ChangeArea::Untracked, app.snapshot.untracked, y);
        }
        p.pop_clip();
        // Adding the scroll back gives the content height independent of the current offset.
        frame_layout(app).panel_content_h = y + app.panel_scroll - P.y0;
        frame_layout(app).panel_view_h = list.height();
        paint_scrollbar(ctx, list, frame_layout(app).panel_content_h, app.panel_scroll);
        // The footer is painted after the clip is popped, so it is not cut to the list and covers
        // the area below it.
        footer();
    }

private:
    GitClientApp& app;
    tk::PaintContext& ctx;
    tk::TextRenderer& t;
    tk::Painter& p;
    const tk::Theme& theme;
    Metrics m;
    tk::Rect P;
    FrameItems& items;
    // Set at the start of paint() and read by in_list, section and row.
    tk::Rect list;

    // A control of the list only where the list shows it: one clipped away entirely is not recorded.
    void in_list(Item item) {
        item.rect = item.rect.intersected(list);
        if (!item.rect.has_area())
            return;
        // List controls are marked as belonging to the column region.
        item.region = Region::Column;
        items.add(std::move(item), list);
    }

    // The words used inside element ids, so each area's controls get distinct ids.
    static std::string_view area_word(ChangeArea area) {
        switch (area) {
        case ChangeArea::Staged: return "Staged";
        case ChangeArea::Unstaged: return "Unstaged";
        case ChangeArea::Untracked: return "Untracked";
        }
        // A value outside the enumerators gives the untracked word.
        return "Untracked";
    }

    double section(std::string_view title, ChangeArea area, const std::vector<ChangeEntry>& entries, double y) {
        const double L = list.x0, R = list.x1;
        bool staged = area == ChangeArea::Staged;
        bool has = !entries.empty();
        std::string action = staged ? "Unstage all" : "Stage all";
        tk::TextStyle action_style = tk::style(11, 1);
        // The header action is right-aligned 14 px from the list's right edge.
        double ax = R - text_w(t, action, action_style) - 14;

        tk::Pill pill{std::to_string(entries.size()), 10, theme.lift(0.72), theme.text};
        tk::Size pill_size = pill.measure(t);
        // The pill's height is overridden to a 10 pt line plus 2.5, at least 16, and it is centred
        // in the header.
        pill_size.height = std::max(line_h(t, 10, 1) + 2.5, 16.0);
        // The title may run up to the action (less two spacing steps) when there are entries, or
        // to the right padding otherwise, minus the pill and the left inset; it never elides below
        // spacing[4].
        double title_room = (has ? ax - 2 * theme.spacing[1] : R - 14 - theme.spacing[1]) - pill_size.width - (L + k_title_x);
        tk::TextStyle title_style = tk::style(12, 2);
        std::string shown = t.elide(title, std::max(title_room, static_cast<double>(theme.spacing[4])), title_style);
        double title_w = draw_vcentered(t, p, shown, L + k_title_x, y, m.header_h, title_style, theme.text_muted);
        double pill_x = L + k_title_x + title_w + theme.spacing[1];
        tk::Rect pill_rect{pill_x, y + (m.header_h - pill_size.height) / 2, pill_x + pill_size.width,
                           y + (m.header_h + pill_size.height) / 2};
        p.card(pill_rect, pill_size.height / 2, theme.lift(0.72), theme);
        draw_centered(t, p, pill.text, pill_rect, tk::style(10, 1), theme.text);
        if (has) {
            draw_vcentered(t, p, action, ax, y, m.header_h, action_style, theme.accent);
            // The action target covers the header's full height from 4 px before the text to the
            // right edge.
            tk::Rect rect{ax - 4, y, R, y + m.header_h};
            // Staged gets unstage-all. Unstaged and untracked both run StageAll, but their ids
            // differ by area word, so the two headers stay distinct.
            if (staged)
                in_list({.id = "git.changes.unstage-all:Staged",
                         .rect = rect,
                         .label = "Unstage all changes",
                         .command = [](GitClientApp& a) { a.perform(op::UnstageAll{}); }});
            else
                in_list({.id = "git.changes.stage-all:" + std::string(area_word(area)),
                         .rect = rect,
                         .label = "Stage all changes",
                         .command = [](GitClientApp& a) { a.perform(op::StageAll{}); }});
        }
        // Rows and the empty line start a spacing step below the header.
        y += m.header_h + theme.spacing[0];
        if (!has) {
            draw_vcentered(t, p, "\u2014 nothing here \u2014", L + 20, y, m.empty_h, tk::style(12), theme.text_muted);
            // An empty section is the header plus one placeholder line, with no section end gap.
            return y + m.empty_h;
        }
        double last_bottom = y;
        for (size_t i = 0; i < entries.size(); ++i) {
            // Only rows overlapping the list are painted and recorded, but every row advances y,
            // so the content height counts all of them.
            if (y + m.row_h > list.y0 && y < list.y1)
                row(area, i, entries[i], y);
            last_bottom = y + m.row_h;
            y += m.row_h + theme.spacing[0];
        }
        // The section ends at the last row's bottom (without its trailing spacing) plus the end
        // gap.
        return last_bottom + k_section_end_gap;
    }

    void row(ChangeArea area, size_t index, const ChangeEntry& e, double y) {
        const double L = list.x0, R = list.x1;
        // The stage button's left edge: it ends 8 px from the right and is two thirds of a row
        // height wide.
        double ab = R - 8 - m.row_h * 2 / 3;
        bool selected = app.selected_area == area && app.selected_change == index;
        if (selected) {
            p.fill_rect({L, y, R, y + m.row_h}, theme.lift(0.72));
            p.fill_rect({L, y, L + 3, y + m.row_h}, theme.accent);
        }
        draw_vcentered(t, p, status_letter(e.kind), L + k_letter_x, y, m.row_h, tk::mono(12), change_kind_color(theme, e.kind));

        // The name and folder may run up to 8 px before the button, or before the line counts when
        // they are shown.
        double limit = ab - 8;
        // The counts appear only when either is non-zero.
        if (e.additions || e.deletions) {
            std::string counts = "+" + std::to_string(e.additions) + " -" + std::to_string(e.deletions);
            double cw = text_w(t, counts, tk::mono(11));
            double cx = ab - 8 - cw;
            draw_vcentered(t, p, counts, cx, y, m.row_h, tk::mono(11), theme.text_muted);
            limit = cx - 8;
        }
        size_t slash = e.path.rfind('/');
        std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        // For example, "src/a.cpp" renamed to "src/b.cpp" shows "a.cpp → b.cpp", while "lib/a.cpp"
        // renamed to "src/a.cpp" shows "lib/a.cpp → a.cpp". At the root, both folders compare as
        // empty and the old path is shown whole.
        if (!e.old_path.empty()) {
            // A rename names both paths: the old name alone when the folder stayed the same.
            size_t old_slash = e.old_path.rfind('/');
            bool same_folder = std::string_view(e.old_path).substr(0, old_slash == std::string::npos ? 0 : old_slash) ==
                               std::string_view(e.path).substr(0, slash == std::string::npos ? 0 : slash);
            std::string old_name =
                same_folder && old_slash != std::string::npos ? e.old_path.substr(old_slash + 1) : e.old_path;
            name = old_name + " \u2192 " + name;
        }
        tk::TextStyle name_style = tk::style(12.5, 1);
        double name_room = std::max(limit - (L + k_name_x), 0.0);
        // Eliding to the smaller of the natural width and the room makes name_w the drawn width,
        // so the folder can follow it.
        std::string shown = t.elide(name, std::min(text_w(t, name, name_style), name_room), name_style);
        double name_w = draw_vcentered(t, p, shown, L + k_name_x, y, m.row_h, name_style, theme.text);
        // The dimmed parent folder follows the name only when at least spacing[4] remains before
        // the limit.
        if (slash != std::string::npos) {
            double dx = L + k_name_x + name_w + 6;
            double room = limit - dx;
            if (room >= theme.spacing[4])
                draw_vcentered(t, p, t.elide(e.path.substr(0, slash), room, tk::style(11)), dx, y, m.row_h,
                               tk::style(11), theme.text_muted);
        }
        // A conflicted file's action stages it (marks it resolved), so it shows the stage sign; armed (its
        // content still looks like it has markers) the sign turns to the warning colour.
        bool staged = area == ChangeArea::Staged && e.kind != ChangeKind::Conflicted;
        bool armed = e.kind == ChangeKind::Conflicted && app.resolve_armed == e.path;
        // The button is inset vertically by a spacing step inside the row.
        tk::Rect button{ab, y + theme.spacing[0], R - 8, y + m.row_h - theme.spacing[0]};
        p.card(button, 4, theme.lift(0.72), theme);
        draw_centered(t, p, staged ? "\u2212" : "+", button, tk::mono(14),
                      staged ? theme.danger : armed ? theme.warning : theme.success);
        std::string_view where = area_word(area);
        // Stage, unstage and resolve all run the same toggle with the area and index; the app
        // decides what it does for the entry.
        auto toggle = [area, index](GitClientApp& a) { a.app_toggle_stage(area, index); };
        // A conflicted entry's id uses Resolve and asks for confirmation; its label says "as it
        // is" while armed.
        if (e.kind == ChangeKind::Conflicted)
            // A conflicted file's action marks it resolved.
            in_list({.id = "git.change.Resolve:" + std::string(where) + ":" + e.path,
                     .rect = button,
                     .label = "Mark " + e.path + (armed ? " resolved as it is" : " resolved"),
                     .confirms = Confirmation::Resolve,
                     .command = toggle});
        else {
            std::string word = area == ChangeArea::Staged ? "Unstage" : "Stage";
            in_list({.id = "git.change." + word + ":" + std::string(where) + ":" + e.path,
                     .rect = button,
                     .label = word + " " + e.path,
                     .command = toggle});
        }
        std::string shown_path = e.old_path.empty() ? e.path : e.old_path + " \u2192 " + e.path;
        // The row's open target ends a spacing step before the stage button, so the two never
        // overlap; the row's selected state is exposed.
        in_list({.id = "git.change.open:" + std::string(where) + ":" + e.path,
                 .rect = {L, y, ab - theme.spacing[0], y + m.row_h},
                 .role = tk::AccessRole::Row,
                 .label = "Open " + shown_path + " diff, " + std::string(status_letter(e.kind)),
                 .state = {.selected = selected},
                 .command = [area, index](GitClientApp& a) { a.open_change(area, index); }});
    }

    void footer() {
        double lb = P.y1 - m.footer_h;
        p.fill_rect({P.x0, lb, P.x1, P.y1}, theme.background);
        p.line({P.x0, lb}, {P.x1, lb}, 1, edge(theme));

        // Identity row.
        double iy = lb + m.pad;
        const RepoSnapshot& s = app.snapshot;
        tk::Avatar::draw_at(p, t, P.x0 + m.pad, iy, m.avatar, s.user_name, author_color(theme, s.user_email));
        // With no user name the row invites setting an identity and does not show the email.
        std::string identity = s.user_name.empty() ? "Set git identity" : s.user_name + " <" + s.user_email + ">";
        double ix = P.x0 + m.pad + m.avatar + theme.spacing[1];
        // The Signed-off-by toggle ends the identity row: the trailer is that identity's.
        std::string sign = "Sign off";
        double sw = text_w(t, sign, tk::style(11.5, 1)) + 16;
        tk::Rect sign_rect{P.x1 - m.pad - sw, iy + 2, P.x1 - m.pad, iy + m.avatar - 2};
        tk::Button{.label = sign, .rect = sign_rect, .radius = 5, .label_size = 11.5f,
                   .emphasis = app.signoff ? tk::Emphasis::Filled : tk::Emphasis::Quiet,
                   .tone = app.signoff ? tk::Tone::Accent : tk::Tone::Neutral}
            .paint(p, t, theme);
        // The command captures the value at paint time and sets its negation, so one press flips
        // the toggle once.
        items.add({.id = "git.changes.signoff", .rect = sign_rect, .label = "Add a Signed-off-by trailer",
                   .state = {.selected = app.signoff}, .region = Region::Column,
                   .command = [on = app.signoff](GitClientApp& a) { a.signoff = !on; }},
                  P);
        // The identity is elided to the space before the sign-off toggle, but not below
        // spacing[4].
        double room = std::max(sign_rect.x0 - 8 - ix, static_cast<double>(theme.spacing[4]));
        draw_vcentered(t, p, t.elide(identity, room, tk::style(11.5)), ix, iy, m.avatar, tk::style(11.5), theme.text_muted);

        // Commit-message input.
        double by = P.y1 - m.pad - m.button_h;
        // The input fills the space between the identity row and the button row, each with a 10 px
        // gap.
        tk::Rect input{P.x0 + m.pad, lb + m.pad + m.avatar + 10, P.x1 - m.pad, by - 10};
        app.commit_input.set_layout(input);
        app.commit_input.draw(ctx);

        // Commit button.
        size_t n = s.staged.size();
        // Amending always reads "Amend commit"; otherwise the label counts the staged files, or is
        // plain "Commit" when none are staged.
        std::string label = app.amend ? "Amend commit" : n > 0 ? "Commit " + counted(n, "file") : "Commit";
        double width = std::max(2 * m.pad + text_w(t, label, tk::style(12, 2)), k_commit_min_width);
        tk::Rect button{P.x1 - m.pad - width, by, P.x1 - m.pad, P.y1 - m.pad};
        // Amending rewords when nothing is staged, and an empty message keeps the last commit's.
        bool enabled = !app.committing() &&
                       (app.amend || (n > 0 && !base::trim(app.commit_input.text()).empty()));
        tk::Button{.label = label, .rect = button, .radius = 6, .label_size = 12, .disabled = !enabled,
                   .emphasis = tk::Emphasis::Filled, .tone = tk::Tone::Accent}
            .paint(p, t, theme);
        // A disabled commit button is painted but not recorded, so it cannot be pressed or
        // announced as a control.
        if (enabled)
            items.add({.id = "git.changes.commit",
                       .rect = button,
                       .label = "Commit staged changes",
                       .region = Region::Column,
                       .command = [](GitClientApp& a) { a.perform(commit_operation(a)); }},
                      P);
        // The message input is recorded on every frame, so it can take focus whether or not commit
        // is possible.
        items.add({.id = std::string(k_commit_message_id),
                   .rect = input,
                   .role = tk::AccessRole::TextInput,
                   .label = "Commit message",
                   .region = Region::Column,
                   .input = &app.commit_input,
                   .command = [](GitClientApp& a) { a.set_focus(focus::commit); }},
                  P);

        // The toggles for the next commit: amend the last one, skip the hooks (git's --no-verify) once.
        double tx = P.x0 + m.pad;
        // Toggles are placed left to right from the padding. One that would come within 8 px of
        // the commit button is neither painted nor recorded, and later toggles are still tried
        // from the same position.
        auto toggle = [&](const std::string& text, const std::string& id, const std::string& name, bool on,
                          std::function<void(GitClientApp&)> command) {
            double tw = text_w(t, text, tk::style(11.5, 1)) + 16;
            if (tx + tw > button.x0 - 8)
                return;
            tk::Rect r{tx, by + 4, tx + tw, P.y1 - m.pad - 4};
            tk::Button{.label = text, .rect = r, .radius = 5, .label_size = 11.5f,
                       .emphasis = on ? tk::Emphasis::Filled : tk::Emphasis::Quiet,
                       .tone = on ? tk::Tone::Accent : tk::Tone::Neutral}
                .paint(p, t, theme);
            items.add({.id = id, .rect = r, .label = name, .state = {.selected = on}, .region = Region::Column,
                       .command = std::move(command)},
                      P);
            tx = r.x1 + 6;
        };
        // On a repository with no commits, and not amending, the branch name stands where the
        // Amend toggle would be.
        if (s.commits.empty() && !app.amend) {
            std::string branch = "on " + s.head_label;
            double broom = std::max(button.x0 - 10 - P.x0 - m.pad, static_cast<double>(theme.spacing[4]));
            draw_vcentered(t, p, t.elide(branch, broom, tk::style(11.5)), P.x0 + m.pad, by, m.button_h,
                           tk::style(11.5), theme.text_muted);
        } else {
            toggle("Amend", "git.changes.amend", "Amend last commit", app.amend,
                   [on = app.amend](GitClientApp& a) { a.set_amend(!on); });
        }
        // Skip hooks is offered on every frame; its command, like the others, captures the current
        // value and sets its negation.
        toggle("Skip hooks", "git.changes.skip-hooks", "Skip hooks for this commit", app.skip_hooks,
               [on = app.skip_hooks](GitClientApp& a) { a.skip_hooks = !on; });
    }
};

} // namespace

// A fresh Painter is built per call, so no layout state carries from one frame to the next except
// what paint() writes into the frame layout.
void paint_changes_panel(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& panel, FrameItems& items) {
    Painter(app, ctx, panel, items).paint();
}

} // namespace gc::ui
