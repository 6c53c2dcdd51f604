#include "ui/branches_view.h"

#include "app/catalog.h"
#include "base/text.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/ui/widgets.h"
#include "ui/paint_util.h"

namespace gc::ui {
namespace {

constexpr double k_header_h = 56;
constexpr double k_card_title_band = 40;
constexpr double k_branch_row = 26;
constexpr const char* k_delete_armed = "Delete?";

// Draws a card with its title and count pill; returns the content rectangle.
tk::Rect card(tk::PaintContext& ctx, const tk::Rect& R, std::string_view title, size_t count) {
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    p.card(R, 10, theme.surface, theme);
    double title_w = draw_vcentered(t, p, title, R.x0 + 16, R.y0, k_card_title_band, tk::style(13, 2), theme.text);
    std::string n = std::to_string(count);
    double ph = std::max(line_h(t, 12, 1) + 2.5, 18.0);
    double pw = text_w(t, n, tk::style(12, 1)) + 12;
    tk::Rect pill{R.x0 + 16 + title_w + 8, R.y0 + (k_card_title_band - ph) / 2, 0, 0};
    pill.x1 = pill.x0 + pw;
    pill.y1 = pill.y0 + ph;
    p.card(pill, ph / 2, theme.lift(0.72), theme);
    draw_centered(t, p, n, pill, tk::style(12, 1), theme.text_muted);
    p.line({R.x0 + 12, R.y0 + k_card_title_band}, {R.x1 - 12, R.y0 + k_card_title_band}, 1, theme.lift(0.35));
    return {R.x0, R.y0 + 48, R.x1, R.y1 - 12};
}

void add_target(GitClientApp& app, BranchTarget target) { app.frame.branch_targets.push_back(std::move(target)); }

} // namespace

void paint_branches(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& C) {
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    const RepoSnapshot& s = app.snapshot;
    app.frame.branch_targets.clear();
    p.fill_rect(C, theme.background);
    p.fill_rect({C.x0, C.y0, C.x1, C.y0 + k_header_h}, theme.surface);
    p.line({C.x0, C.y0 + k_header_h}, {C.x1, C.y0 + k_header_h}, 1, edge(theme));
    t.draw(p, s.head_label, C.x0 + 16, C.y0 + 12, tk::style(14), theme.text);
    const BranchRow* head = nullptr;
    for (const auto& b : s.branches)
        if (b.is_head) {
            head = &b;
            break;
        }
    std::string upstream = !head ? "detached"
                           : head->upstream ? *head->upstream + "  \u2191" + std::to_string(head->ahead) + " \u2193" +
                                                  std::to_string(head->behind)
                                            : "no upstream";
    t.draw(p, upstream, C.x0 + 16, C.y0 + 32, tk::style(11.5), theme.text_muted);

    // Remote buttons, right to left.
    double r = C.x1 - 16;
    const std::pair<RemoteKind, const char*> remotes[] = {
        {RemoteKind::Push, "Push"}, {RemoteKind::Pull, "Pull"}, {RemoteKind::Fetch, "Fetch"}};
    // While one runs, the three are disabled (no targets).
    bool running = app.pending_remote && !app.pending_remote->received();
    for (const auto& [kind, label] : remotes) {
        double width = std::max(text_w(t, label, tk::style(12, 1)) + 32, 72.0);
        tk::Rect rect{r - width, C.y0 + 13, r, C.y0 + 43};
        tk::Button{.label = label, .rect = rect, .radius = 6, .label_size = 12, .disabled = running,
                   .hovered = !running && app.frame.hovered_remote == kind, .emphasis = 1,
                   .tone = kind == RemoteKind::Push ? 1 : 0}
            .paint(p, t, theme);
        if (!running)
            add_target(app, {BranchTarget::Kind::Remote, kind, {}, 0, rect});
        r = rect.x0 - 8;
    }
    // (Cancel stands on the status line, on every screen.)

    double w2 = (C.x1 - C.x0 - 48) / 2;
    double top = C.y0 + 72;
    double h2 = (C.y1 - 16 - top - 16) / 2;
    tk::Rect branches_card{C.x0 + 16, top, C.x0 + 16 + w2, top + h2};
    tk::Rect tags_card{C.x0 + 32 + w2, top, C.x1 - 16, top + h2};
    tk::Rect stashes_card{C.x0 + 16, top + h2 + 16, C.x0 + 16 + w2, C.y1 - 16};
    tk::Rect remotes_card{C.x0 + 32 + w2, top + h2 + 16, C.x1 - 16, C.y1 - 16};

    // Branches.
    {
        tk::Rect c = card(ctx, branches_card, "Branches", s.branches.size());
        double cw = c.width();
        p.push_clip(c);
        double y = c.y0 + 4;
        for (const auto& b : s.branches) {
            if (y > c.y1 - 18)
                break;
            tk::Color dot = b.is_head ? theme.accent : b.is_remote ? theme.success : theme.text_muted;
            p.fill_round({c.x0 + 16, y + 6, c.x0 + 22, y + 12}, 3, dot);
            tk::TextStyle name_style = b.is_head ? tk::style(12.5, 2) : tk::style(12.5, 0);
            t.draw(p, t.elide(b.name, std::max(cw - 170, 0.0), name_style), c.x0 + 30, y, name_style,
                   b.is_head ? theme.accent : theme.text);
            bool deletable = !b.is_remote && !b.is_head;
            double id_right = deletable ? c.x1 - 40 : c.x1 - 16;
            if (deletable && app.delete_armed == b.name) {
                // Armed: the branch holds commits no other branch has; the next press deletes it.
                double bw = text_w(t, k_delete_armed, tk::style(11, 1)) + 16;
                tk::Rect rect{c.x1 - 16 - bw, y - 1, c.x1 - 16, y + 19};
                tk::Button{.label = k_delete_armed, .rect = rect, .radius = 5, .label_size = 11, .emphasis = 1, .tone = 2}
                    .paint(p, t, theme);
                add_target(app, {BranchTarget::Kind::Delete, RemoteKind::Fetch, b.name, 0, rect});
                id_right = rect.x0 - 8;
            } else if (deletable) {
                t.draw(p, "\u2715", c.x1 - 30, y, tk::style(12, 1), theme.danger);
                add_target(app, {BranchTarget::Kind::Delete, RemoteKind::Fetch, b.name, 0,
                                 {c.x1 - 32, y, c.x1 - 16, y + 16}});
            }
            std::string id = b.short_id.value_or("");
            double id_w = text_w(t, id, tk::mono(11));
            t.draw(p, id, id_right - id_w, y + 1, tk::mono(11), theme.text_faint);
            if (b.ahead || b.behind) {
                std::string arrows = "\u2191" + std::to_string(b.ahead) + " \u2193" + std::to_string(b.behind);
                double aw = text_w(t, arrows, tk::style(10.5));
                t.draw(p, arrows, id_right - id_w - 10 - aw, y + 1, tk::style(10.5), theme.text_muted);
            }
            if (!b.is_head) {
                double e = deletable ? c.x1 - 32 - theme.spacing[1] : c.x1 - 16;
                add_target(app, {BranchTarget::Kind::Checkout, RemoteKind::Fetch, b.name, 0, {c.x0, y - 2, e, y + 20}});
            }
            y += k_branch_row;
        }
        p.pop_clip();
    }
    // Tags.
    {
        tk::Rect c = card(ctx, tags_card, "Tags", s.tags.size());
        double cw = c.width();
        double ph = std::max(line_h(t, 12, 1) + 2.5, 18.0);
        p.push_clip(c);
        double y = c.y0 + 4;
        for (const auto& tag : s.tags) {
            if (y > c.y1 - ph)
                break;
            tk::Color fill = theme.warning.with_alpha(220);
            tk::Pill pill{tag.name, 12, fill, readable_on(theme.background, fill, theme.surface)};
            tk::Rect pr = pill.paint(p, t, c.x0 + 16, y);
            std::string id = tag.short_id.value_or("");
            draw_vcentered(t, p, id, c.x1 - 16 - text_w(t, id, tk::mono(11)), pr.y0, pr.height(), tk::mono(11),
                           theme.text_faint);
            if (tag.message)
                draw_vcentered(t, p, t.elide(*tag.message, std::max(cw - pr.width() - 98, 0.0), tk::style(11)),
                               pr.x1 + 16, pr.y0, pr.height(), tk::style(11), theme.text_muted);
            y += std::max(ph + 10, 28.0);
        }
        p.pop_clip();
    }
    // Stashes.
    {
        tk::Rect c = card(ctx, stashes_card, "Stashes", s.stashes.size());
        double cw = c.width();
        p.push_clip(c);
        if (s.stashes.empty())
            t.draw(p, "No stashed changes", c.x0 + 16, c.y0 + 6, tk::style(12), theme.text_faint);
        double y = c.y0 + 4;
        for (const auto& stash : s.stashes) {
            if (y > c.y1 - 18)
                break;
            std::string label = "stash@{" + std::to_string(stash.index) + "}";
            double lw = t.draw(p, label, c.x0 + 16, y + 1, tk::mono(11), theme.accent);
            t.draw(p, t.elide(stash.message, std::max(cw - lw - 90, 0.0), tk::style(12)), c.x0 + 24 + lw, y,
                   tk::style(12), theme.text);
            double apply_w = text_w(t, "Apply", tk::style(11, 1));
            double ax = c.x1 - apply_w - 14;
            t.draw(p, "Apply", ax, y + 1, tk::style(11, 1), theme.accent);
            add_target(app, {BranchTarget::Kind::ApplyStash, RemoteKind::Fetch, {}, stash.index, {ax - 6, y - 2, c.x1, y + 18}});
            y += k_branch_row;
        }
        p.pop_clip();
    }
    // Remotes.
    {
        tk::Rect c = card(ctx, remotes_card, "Remotes", s.remotes.size());
        double cw = c.width();
        p.push_clip(c);
        double y = c.y0 + 4;
        for (const auto& remote : s.remotes) {
            if (y > c.y1 - 28)
                break;
            t.draw(p, remote.name, c.x0 + 16, y, tk::style(12.5, 1), theme.text);
            t.draw(p, t.elide(remote.url, std::max(cw - 32, 0.0), tk::style(11)), c.x0 + 16, y + 16, tk::style(11),
                   theme.text_muted);
            y += 40;
        }
        p.pop_clip();
    }
}

void paint_new_branch_row(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& C) {
    app.frame.branch_input_rect = {};
    app.frame.branch_button_rect = {};
    double ir = C.x1 - 378;
    double il = std::max(C.x1 - 558, C.x0 + 180);
    if (!app.repo_path || ir - il < 60) {
        app.branch_input.set_layout({});
        app.branch_input.draw(ctx);
        return;
    }
    tk::Rect input{il, C.y0 + 14, ir, C.y0 + 42};
    app.branch_input.set_layout(input);
    app.branch_input.draw(ctx);
    app.frame.branch_input_rect = input;
    tk::Rect button{C.x1 - 370, C.y0 + 14, C.x1 - 300, C.y0 + 42};
    tk::Button{.label = "Branch", .rect = button, .radius = 6, .label_size = 12,
               .disabled = base::trim(app.branch_input.text()).empty() || (app.pending_remote && !app.pending_remote->received()),
               .emphasis = 1, .tone = 1}
        .paint(ctx.painter, ctx.text, ctx.theme);
    app.frame.branch_button_rect = button;
}

std::optional<RemoteKind> hovered_remote(const GitClientApp& app, tk::Point at) {
    for (const auto& target : app.frame.branch_targets)
        if (target.kind == BranchTarget::Kind::Remote && target.rect.contains(at))
            return target.remote;
    return std::nullopt;
}

bool press_branches(GitClientApp& app, tk::Point at) {
    // Any press but the armed delete button itself disarms it.
    bool on_armed = false;
    for (const auto& target : app.frame.branch_targets)
        if (target.kind == BranchTarget::Kind::Delete && target.rect.contains(at))
            on_armed = app.delete_armed == target.name;
    if (!on_armed)
        app.delete_armed.reset();
    if (app.frame.branch_button_rect.contains(at)) {
        app.app_create_branch();
        return true;
    }
    for (const auto& target : app.frame.branch_targets) {
        if (!target.rect.contains(at))
            continue;
        switch (target.kind) {
        case BranchTarget::Kind::Remote:
            if (app.repo_path) {
                if (auto failure = app.start_remote(target.remote, std::nullopt, std::nullopt))
                    app.show_failure(*failure);
            } else {
                // The demonstration repository: the head branch catches up in memory.
                for (auto& b : app.snapshot.branches) {
                    if (!b.is_head)
                        continue;
                    if (target.remote == RemoteKind::Pull)
                        b.behind = 0;
                    else if (target.remote == RemoteKind::Push)
                        b.ahead = 0;
                    break;
                }
            }
            break;
        case BranchTarget::Kind::Checkout:
            app.app_branch_command({GitClientApp::BranchCommand::Kind::Checkout, target.name});
            break;
        case BranchTarget::Kind::Delete:
            app.app_press_delete_branch(target.name);
            break;
        case BranchTarget::Kind::ApplyStash:
            app.app_branch_command({GitClientApp::BranchCommand::Kind::ApplyStash, {}, target.stash});
            break;
        }
        return true;
    }
    return false;
}

} // namespace gc::ui
