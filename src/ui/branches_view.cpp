/*
 * Paints the branches screen for one frame and, while painting, records each pressable control
 * into the frame's item list, so pointer, keyboard and accessibility all act on the rectangles
 * that were drawn. paint_branches draws the header band (head label, upstream line, remote
 * buttons), an optional checkout question card, and then four scrolling cards, laid out two by two
 * or in one column. Each card's content rectangle and height go into the frame layout through
 * settle_scroll, which clamps the card's scroll before any row is placed. Row controls pass
 * through add_in_card, so only their visible part is recorded. Commands are lambdas that capture a
 * name, index or kind by value and act on the app only when pressed.
 */
#include "ui/branches_view.h"

#include <functional>

#include <algorithm>

#include "app/catalog.h"
#include "base/text.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/ui/widgets.h"
#include "ui/accessibility.h"
#include "ui/paint_util.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// Height of the header band that holds the head label, the upstream line and the remote buttons;
// its bottom rule is drawn at this offset.
constexpr double k_header_h = 56;
// Height of a card's title band; card() centres the title and count pill in it and draws the
// divider at its bottom.
constexpr double k_card_title_band = 40;
// Row pitch shared by the branch and stash lists, used both to place rows and to compute each
// card's content height.
constexpr double k_branch_row = 26;
// Label of a branch's delete button once it is armed; it replaces the plain cross and is wider, so
// the id and checkout area move left of it.
constexpr const char* k_delete_armed = "Delete?";
// Below the wide arrangement's width the four cards stand in one column, when the window is tall enough for
// each to show a few rows.
constexpr double k_one_column_below = 760;
// Minimum card height in the one-column arrangement; if four stacked cards would be shorter than
// this, the two-by-two arrangement is kept even in a narrow window.
constexpr double k_one_column_card_h = 140;

// Draws a card with its title and count pill; returns the content rectangle.
tk::Rect card(tk::PaintContext& ctx, const tk::Rect& R, std::string_view title, size_t count) {
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    p.card(R, 10, theme.surface, theme);
    double title_w = draw_vcentered(t, p, title, R.x0 + 16, R.y0, k_card_title_band, tk::style(13, 2), theme.text);
    std::string n = std::to_string(count);
    // The pill is as tall as a 12 pt line plus 2.5, but never under 18, so it fits inside the 40
    // px title band with room above and below.
    double ph = std::max(line_h(t, 12, 1) + 2.5, 18.0);
    double pw = text_w(t, n, tk::style(12, 1)) + 12;
    // The pill starts 8 px after the drawn title and is centred vertically in the title band; its
    // right and bottom edges are filled in from its width and height on the next lines.
    tk::Rect pill{R.x0 + 16 + title_w + 8, R.y0 + (k_card_title_band - ph) / 2, 0, 0};
    pill.x1 = pill.x0 + pw;
    pill.y1 = pill.y0 + ph;
    p.card(pill, ph / 2, theme.lift(0.72), theme);
    draw_centered(t, p, n, pill, tk::style(12, 1), theme.text_muted);
    p.line({R.x0 + 12, R.y0 + k_card_title_band}, {R.x1 - 12, R.y0 + k_card_title_band}, 1, theme.lift(0.35));
    // Content begins 48 px below the card top (the 40 px band plus an 8 px gap) and stops 12 px
    // above the bottom; it keeps the card's full width, and rows indent themselves.
    return {R.x0, R.y0 + 48, R.x1, R.y1 - 12};
}

// Maps a remote kind to its element id; the ids must be stable because accessibility actions find
// controls by id.
std::string_view remote_id(RemoteKind kind) {
    switch (kind) {
    case RemoteKind::Push: return "git.remote.push";
    case RemoteKind::Pull: return "git.remote.pull";
    case RemoteKind::Fetch: return "git.remote.fetch";
    }
    // A value outside the three enumerators falls through the switch and gets fetch's id, so the
    // function always returns.
    return "git.remote.fetch";
}

// The spoken label of a remote button, which is longer than the word painted on it.
std::string_view remote_label(RemoteKind kind) {
    switch (kind) {
    case RemoteKind::Push: return "Push to remote";
    case RemoteKind::Pull: return "Pull from remote";
    case RemoteKind::Fetch: return "Fetch from remote";
    }
    return "Fetch from remote";
}

// The element id of a checkout question's answer.
std::string_view answer_id(CheckoutQuestion::Answer answer) {
    using Answer = CheckoutQuestion::Answer;
    // The ids are fixed per answer, so the answers of one question never clash.
    switch (answer) {
    case Answer::CreateBranch: return "git.checkout.create-branch";
    case Answer::Anyway: return "git.checkout.anyway";
    case Answer::Local: return "git.checkout.local";
    case Answer::Detach: return "git.checkout.detach";
    case Answer::Cancel: return "git.checkout.cancel";
    }
    // A value outside the enumerators falls back to Cancel's id.
    return "git.checkout.cancel";
}

// A remote button: starts the operation on the repository's worker.
void press_remote(GitClientApp& app, RemoteKind kind) {
    // A kind outside the three enumerators does nothing.
    switch (kind) {
    case RemoteKind::Fetch: app.perform(op::Fetch{}); break;
    case RemoteKind::Pull: app.perform(op::Pull{}); break;
    case RemoteKind::Push: app.perform(op::Push{}); break;
    }
}

// The commits a checkout question lists at most, as git lists them when it leaves commits behind.
constexpr size_t k_question_commits = 4;
// Height of each listed commit line, and of the "more" line, in the checkout question card.
constexpr double k_question_line = 18;
// Height of the answer buttons; question_height and paint_question must agree on it.
constexpr double k_question_button_h = 28;

// The height of the checkout question's card for its lines.
double question_height(const CheckoutQuestion& q) {
    // Only a question that leaves commits behind lists lines: up to k_question_commits commits,
    // plus one line for the rest when there are more.
    size_t lines = 0;
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits)
        lines = std::min(q.left_behind.size(), k_question_commits) + (q.left_behind.size() > k_question_commits);
    // Mirrors paint_question's vertical steps: 14 top padding, 20 for the question line, the
    // listed lines, a 10 gap, the buttons and 14 below. For example, 6 left-behind commits give 4
    // + 1 = 5 lines, so 14 + 20 + 90 + 10 + 28 + 14 = 176; a question with no lines is 86.
    return 14 + 20 + static_cast<double>(lines) * k_question_line + 10 + k_question_button_h + 14;
}

// A checkout that waits for an answer: what it would do, the commits it would leave, and the answers.
void paint_question(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& R, FrameItems& items) {
    using Answer = CheckoutQuestion::Answer;
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    // Dereferences the question without a check; the caller paints this card only when
    // checkout_question holds one.
    const CheckoutQuestion& q = *app.checkout_question;
    p.card(R, 10, theme.surface, theme);
    // A warning-coloured strip on the card's left edge, inset 10 px top and bottom, marks the card
    // as waiting for an answer.
    p.fill_rect({R.x0, R.y0 + 10, R.x0 + 3, R.y1 - 10}, theme.warning);
    // Text room is the card's width less 16 px padding on each side, never negative.
    double x = R.x0 + 16, room = std::max(R.width() - 32, 0.0);
    double y = R.y0 + 14;
    t.draw(p, t.elide(app.checkout_question_text(), room, tk::style(13, 2)), x, y, tk::style(13, 2), theme.text);
    y += 20;
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits) {
        // At most k_question_commits commits are listed, in the order held in left_behind.
        for (size_t i = 0; i < q.left_behind.size() && i < k_question_commits; ++i) {
            const LostCommit& c = q.left_behind[i];
            // The summary starts 10 px after the drawn id's width and is elided to the room that
            // remains.
            double id_w = t.draw(p, c.short_id, x, y + 1, tk::mono(11), theme.accent);
            t.draw(p, t.elide(c.summary, std::max(room - id_w - 10, 0.0), tk::style(12)), x + id_w + 10, y,
                   tk::style(12), theme.text);
            y += k_question_line;
        }
        // Counts the commits not listed; for example, 7 left-behind commits list 4 and then "… 3
        // more".
        if (q.left_behind.size() > k_question_commits) {
            t.draw(p, "… " + std::to_string(q.left_behind.size() - k_question_commits) + " more", x, y,
                   tk::style(12), theme.text_muted);
            y += k_question_line;
        }
    }
    y += 10;
    using tk::Tone;
    // Answers are laid out left to right in this order. A question that leaves commits offers
    // create branch, anyway (danger tone) and cancel; any other kind offers the local branch,
    // detach and cancel.
    std::vector<std::pair<Answer, Tone>> answers;
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits)
        answers = {{Answer::CreateBranch, Tone::Accent}, {Answer::Anyway, Tone::Danger},
                   {Answer::Cancel, Tone::Neutral}};
    else
        answers = {{Answer::Local, Tone::Accent}, {Answer::Detach, Tone::Neutral},
                   {Answer::Cancel, Tone::Neutral}};
    for (const auto& [answer, tone] : answers) {
        std::string label = answer_label(q, answer);
        double w = text_w(t, label, tk::style(12, 1)) + 24;
        // A button that would pass the card's 16 px right padding is narrowed to the space that is
        // left.
        if (x + w > R.x1 - 16)
            w = std::max(R.x1 - 16 - x, 0.0);
        // When no space is left, this answer and every later one is neither painted nor recorded.
        if (w <= 0)
            break;
        tk::Rect rect{x, y, x + w, y + k_question_button_h};
        // The label is elided to the button width less 16 px, so text never spills past the
        // rounded edge.
        tk::Button{.label = t.elide(label, std::max(w - 16, 0.0), tk::style(12, 1)), .rect = rect,
                   .radius = 6, .label_size = 12, .hovered = rect.contains(frame_layout(app).pointer),
                   .emphasis = tk::Emphasis::Quiet, .tone = tone}
            .paint(p, t, theme);
        // The recorded label joins the full answer with the question text, so the answer makes
        // sense when heard on its own. The lambda captures the answer by value.
        items.add({.id = std::string(answer_id(answer)),
                   .rect = rect,
                   .label = label + ": " + app.checkout_question_text(),
                   .command = [answer](GitClientApp& a) { a.app_answer_checkout(answer); }},
                  R);
        // The next answer starts 8 px to the right of this one's right edge.
        x = rect.x1 + 8;
    }
}

// A control of a card only where the card shows it: rows scrolled out of a card are neither listed nor
// pressed, and a row cut by the card's edge is the part that shows.
void add_in_card(FrameItems& items, Item item, const tk::Rect& card) {
    // Clipping to the card keeps a half-scrolled row's target inside the visible card.
    item.rect = item.rect.intersected(card);
    // A row scrolled completely out of the card has no area after clipping and is dropped.
    if (!item.rect.has_area())
        return;
    items.add(std::move(item), card);
}


// A branch row's delete button: deletes at once, or arms and deletes on the second press.
Item delete_item(const std::string& name, const tk::Rect& rect) {
    // The id carries the branch name, so each row's delete control is distinct. The command goes
    // through app_press_delete_branch rather than deleting directly, which leaves the arming
    // decision to the app.
    return {.id = "git.branch.delete:" + name,
            .rect = rect,
            .label = "Delete " + name,
            .confirms = Confirmation::Delete,
            .command = [name](GitClientApp& a) { a.app_press_delete_branch(name); }};
}

// Records card `k`'s content rectangle and height, and keeps its scroll within them (the lists may have
// shrunk since the last frame).
double settle_scroll(GitClientApp& app, size_t k, const tk::Rect& c, double content) {
    // Index k is the card's slot: 0 branches, 1 tags, 2 stashes, 3 remotes. paint_scrollbar reads
    // the recorded content height back.
    frame_layout(app).card_rects[k] = c;
    frame_layout(app).card_content_h[k] = content;
    // The largest scroll is the content height less the visible height, floored at 0. For example,
    // content 300 in a 200 px card allows 0..100, and content shorter than the card forces 0.
    app.card_scroll[k] = std::clamp(app.card_scroll[k], 0.0, std::max(content - c.height(), 0.0));
    return app.card_scroll[k];
}


} // namespace

// Top to bottom: header band, optional checkout question, then the four cards. Layout is
// recomputed from C on every call.
void paint_branches(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& C, FrameItems& items) {
    tk::TextRenderer& t = ctx.text;
    tk::Painter& p = ctx.painter;
    const tk::Theme& theme = ctx.theme;
    const RepoSnapshot& s = app.snapshot;
    p.fill_rect(C, theme.background);
    p.fill_rect({C.x0, C.y0, C.x1, C.y0 + k_header_h}, theme.surface);
    p.line({C.x0, C.y0 + k_header_h}, {C.x1, C.y0 + k_header_h}, 1, edge(theme));
    t.draw(p, s.head_label, C.x0 + 16, C.y0 + 12, tk::style(14), theme.text);
    // The first branch marked as head is the current one; if none is marked, the upstream line
    // reads detached unless the repository is bare or unborn.
    const BranchRow* head = nullptr;
    for (const auto& b : s.branches)
        if (b.is_head) {
            head = &b;
            break;
        }
    // The first matching case wins: bare, unborn, detached, tracked, untracked. For example,
    // upstream "origin/main" with ahead 2 and behind 0 gives "origin/main  ↑2 ↓0".
    std::string upstream = s.bare     ? tk::I18n::lookup(k_state_bare_line)
                           : s.unborn ? tk::I18n::lookup(k_state_unborn)
                           : !head    ? "detached"
                           : head->upstream ? *head->upstream + "  \u2191" + std::to_string(head->ahead) + " \u2193" +
                                                  std::to_string(head->behind)
                                            : "no upstream";
    t.draw(p, upstream, C.x0 + 16, C.y0 + 32, tk::style(11.5), theme.text_muted);

    // Remote buttons, right to left.
    double r = C.x1 - 16;
    // Placed right to left from the right edge, so Push sits rightmost and the screen reads Fetch,
    // Pull, Push.
    const std::pair<RemoteKind, const char*> remotes[] = {
        {RemoteKind::Push, "Push"}, {RemoteKind::Pull, "Pull"}, {RemoteKind::Fetch, "Fetch"}};
    // While one runs, the three are disabled (no controls).
    bool running = app.pending_remote && !app.pending_remote->received();
    for (const auto& [kind, label] : remotes) {
        // Each button is its label width plus 32, but at least 72 px wide.
        double width = std::max(text_w(t, label, tk::style(12, 1)) + 32, 72.0);
        tk::Rect rect{r - width, C.y0 + 13, r, C.y0 + 43};
        tk::Button{.label = label, .rect = rect, .radius = 6, .label_size = 12, .disabled = running,
                   .hovered = !running && rect.contains(frame_layout(app).pointer),
                   .emphasis = tk::Emphasis::Quiet,
                   .tone = kind == RemoteKind::Push ? tk::Tone::Accent : tk::Tone::Neutral}
            .paint(p, t, theme);
        // While an operation runs the buttons are painted disabled and not recorded, so neither
        // the pointer nor accessibility can start a second one.
        if (!running)
            items.add({.id = std::string(remote_id(kind)),
                       .rect = rect,
                       .label = std::string(remote_label(kind)),
                       .command = [kind](GitClientApp& a) { press_remote(a, kind); }},
                      C);
        // The next button ends 8 px left of this one.
        r = rect.x0 - 8;
    }
    // (Cancel stands on the status line, on every screen.)

    double w2 = (C.x1 - C.x0 - 48) / 2;
    // Cards start 72 px below the content top: the 56 px header plus a 16 px gap.
    double top = C.y0 + 72;
    // A checkout that waits for an answer stands above the cards.
    if (app.checkout_question) {
        double qh = question_height(*app.checkout_question);
        paint_question(app, ctx, {C.x0 + 16, top, C.x1 - 16, top + qh}, items);
        // The question pushes the cards down by its height plus a 16 px gap.
        top += qh + 16;
    }
    // Two rows share the remaining height after a 16 px bottom margin and a 16 px gap between
    // rows.
    double h2 = (C.y1 - 16 - top - 16) / 2;
    tk::Rect branches_card{C.x0 + 16, top, C.x0 + 16 + w2, top + h2};
    tk::Rect tags_card{C.x0 + 32 + w2, top, C.x1 - 16, top + h2};
    tk::Rect stashes_card{C.x0 + 16, top + h2 + 16, C.x0 + 16 + w2, C.y1 - 16};
    tk::Rect remotes_card{C.x0 + 32 + w2, top + h2 + 16, C.x1 - 16, C.y1 - 16};
    // Each card's height if all four were stacked with three 12 px gaps. For example, with top at
    // 72 and C.y1 at 800, this is (800 − 16 − 72 − 36) / 4 = 169 ≥ 140, so a window narrower than
    // 760 would stack them.
    double h4 = (C.y1 - 16 - top - 3 * 12) / 4;
    if (C.width() < k_one_column_below && h4 >= k_one_column_card_h) {
        // Too narrow for two cards side by side: one column of four.
        auto row = [&](int k) {
            double y = top + k * (h4 + 12);
            return tk::Rect{C.x0 + 16, y, C.x1 - 16, y + h4};
        };
        branches_card = row(0);
        tags_card = row(1);
        stashes_card = row(2);
        remotes_card = row(3);
    }

    // Branches.
    {
        tk::Rect c = card(ctx, branches_card, "Branches", s.branches.size());
        double cw = c.width();
        p.push_clip(c);
        // Content height is a 4 px top inset plus one row per branch; the scroll is settled before
        // rows are placed, so y uses the clamped value.
        double scroll = settle_scroll(app, 0, c, 4 + static_cast<double>(s.branches.size()) * k_branch_row);
        double y = c.y0 + 4 - scroll;
        for (const auto& b : s.branches) {
            // Rows below the card end the loop. Rows completely above it are skipped but still
            // advance y; partly visible rows are drawn and cut by the clip.
            if (y > c.y1)
                break;
            if (y + k_branch_row < c.y0) {
                y += k_branch_row;
                continue;
            }
            // The dot is accent for the head, success for a remote branch and muted otherwise.
            tk::Color dot = b.is_head ? theme.accent : b.is_remote ? theme.success : theme.text_muted;
            p.fill_round({c.x0 + 16, y + 6, c.x0 + 22, y + 12}, 3, dot);
            tk::TextStyle name_style = b.is_head ? tk::style(12.5, 2) : tk::style(12.5, 0);
            // The name is elided so that 170 px remain on the right for the id, the ahead/behind
            // arrows and the delete control.
            t.draw(p, t.elide(b.name, std::max(cw - 170, 0.0), name_style), c.x0 + 30, y, name_style,
                   b.is_head ? theme.accent : theme.text);
            // Remote branches and the head branch get no delete control.
            bool deletable = !b.is_remote && !b.is_head;
            // The short id is right-aligned to this edge, which leaves room for the cross when the
            // row is deletable.
            double id_right = deletable ? c.x1 - 40 : c.x1 - 16;
            double delete_left = c.x1 - 32; // the row's checkout stops short of its delete button
            // When this branch is the one armed for deletion, the wider "Delete?" button replaces
            // the cross, and the id and checkout area move left of it.
            if (deletable && app.delete_armed == b.name) {
                // Armed: the branch holds commits no other branch has; the next press deletes it.
                double bw = text_w(t, k_delete_armed, tk::style(11, 1)) + 16;
                tk::Rect rect{c.x1 - 16 - bw, y - 1, c.x1 - 16, y + 19};
                tk::Button{.label = k_delete_armed, .rect = rect, .radius = 5, .label_size = 11,
                           .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Danger}
                    .paint(p, t, theme);
                add_in_card(items, delete_item(b.name, rect), c);
                id_right = rect.x0 - 8;
                delete_left = rect.x0;
            } else if (deletable) {
                t.draw(p, "\u2715", c.x1 - 30, y, tk::style(12, 1), theme.danger);
                // The cross's target is a 16 px square at the card's right padding.
                add_in_card(items, delete_item(b.name, {c.x1 - 32, y, c.x1 - 16, y + 16}), c);
            }
            // A branch without a short id draws an empty string of zero width, so the arrows sit
            // right against id_right.
            std::string id = b.short_id.value_or("");
            double id_w = text_w(t, id, tk::mono(11));
            t.draw(p, id, id_right - id_w, y + 1, tk::mono(11), theme.text_faint);
            // Ahead/behind arrows appear only when either count is non-zero, just left of the id
            // with a 10 px gap.
            if (b.ahead || b.behind) {
                std::string arrows = "\u2191" + std::to_string(b.ahead) + " \u2193" + std::to_string(b.behind);
                double aw = text_w(t, arrows, tk::style(10.5));
                t.draw(p, arrows, id_right - id_w - 10 - aw, y + 1, tk::style(10.5), theme.text_muted);
            }
            // The head row records no checkout, since it is already checked out.
            if (!b.is_head) {
                // The checkout target spans from the card's left edge to a spacing step before the
                // delete control, so the two targets never overlap; a row without delete reaches
                // the card's right padding.
                double e = deletable ? delete_left - theme.spacing[1] : c.x1 - 16;
                // The name is copied into the lambda, which outlives this loop's reference into
                // the snapshot.
                std::string name = b.name;
                add_in_card(items,
                            {.id = "git.branch.checkout:" + name,
                             .rect = {c.x0, y - 2, e, y + 20},
                             .label = "Check out " + name,
                             .command =
[name](GitClientApp& a) { a.perform(op::CheckoutBranch{name}); }},
                            c);
            }
            y += k_branch_row;
        }
        p.pop_clip();
        // Uses the content height recorded by settle_scroll for slot 0.
        paint_scrollbar(ctx, c, frame_layout(app).card_content_h[0], scroll);
    }
    // Tags.
    {
        tk::Rect c = card(ctx, tags_card, "Tags", s.tags.size());
        double cw = c.width();
        // The tag pitch follows the pill height. For example, if a 12 pt line measured 15, the
        // pill would be max(17.5, 18) = 18 and the pitch max(28, 28) = 28.
        double ph = std::max(line_h(t, 12, 1) + 2.5, 18.0);
        double pitch = std::max(ph + 10, 28.0);
        p.push_clip(c);
        // Tags use slot 1 and record no controls.
        double scroll = settle_scroll(app, 1, c, 4 + static_cast<double>(s.tags.size()) * pitch);
        double y = c.y0 + 4 - scroll;
        for (const auto& tag : s.tags) {
            if (y > c.y1)
                break;
            if (y + pitch < c.y0) {
                y += pitch;
                continue;
            }
            tk::Color fill = theme.warning.with_alpha(220);
            std::string id = tag.short_id.value_or("");
            // The tag's short id is right-aligned at the card's 16 px padding; the name and
            // message are fitted to its left.
            double id_x = c.x1 - 16 - text_w(t, id, tk::mono(11));
            // A long name gives way to the id; the message takes what is left between them.
            std::string name = t.elide(tag.name, std::max(id_x - 12 - (c.x0 + 16) - 12, 24.0), tk::style(12, 1));
            // The pill's text colour is picked to stay readable on the translucent warning fill
            // over the background.
            tk::Pill pill{name, 12, fill, readable_on(theme.background, fill, theme.surface)};
            tk::Rect pr = pill.paint(p, t, c.x0 + 16, y);
            draw_vcentered(t, p, id, id_x, pr.y0, pr.height(), tk::mono(11), theme.text_faint);
            // The message is drawn only when more than 12 px remain between the pill and the id.
            double room = id_x - 12 - (pr.x1 + 16);
            if (tag.message && room > 12)
                draw_vcentered(t, p, t.elide(*tag.message, room, tk::style(11)), pr.x1 + 16, pr.y0, pr.height(),
                               tk::style(11), theme.text_muted);
            y += pitch;
        }
        (void)cw;
        p.pop_clip();
        paint_scrollbar(ctx, c, frame_layout(app).card_content_h[1], scroll);
    }
    // Stashes.
    {
        tk::Rect c = card(ctx, stashes_card, "Stashes", s.stashes.size());
        double cw = c.width();
        p.push_clip(c);
        // The placeholder is drawn inside the clip; the loop below then has no rows.
        if (s.stashes.empty())
            t.draw(p, "No stashed changes", c.x0 + 16, c.y0 + 6, tk::style(12), theme.text_faint);
        // Stashes use slot 2 and the same row pitch as branches.
        double scroll = settle_scroll(app, 2, c, 4 + static_cast<double>(s.stashes.size()) * k_branch_row);
        double y = c.y0 + 4 - scroll;
        for (const auto& stash : s.stashes) {
            if (y > c.y1)
                break;
            if (y + k_branch_row < c.y0) {
                y += k_branch_row;
                continue;
            }
            // For example, index 2 shows as "stash@{2}".
            std::string label = "stash@{" + std::to_string(stash.index) + "}";
            double lw = t.draw(p, label, c.x0 + 16, y + 1, tk::mono(11), theme.accent);
            size_t n = stash.index;
            // Right to left: Drop (which asks first), Pop, Apply.
            bool armed = app.drop_armed == n;
            struct Action {
                std::string text, id, label;
                tk::Color color;
                Confirmation confirms;
                std::function<void(GitClientApp&)> command;
            };
            std::string k = std::to_string(n);
            // Listed in right-to-left placement order. Ids and labels carry the stash index, and
            // each lambda captures the index by value.
            const Action actions[] = {
                {armed ? "Drop?" : "Drop", "git.stash.drop:" + k, "Drop stash " + k, theme.danger,
                 Confirmation::Drop, [n](GitClientApp& a) { a.app_press_drop_stash(n); }},
                {"Pop", "git.stash.pop:" + k, "Pop stash " + k, theme.accent, Confirmation::None,
                 [n](GitClientApp& a) { a.perform(op::PopStash{n}); }},
                {"Apply", "git.stash.apply:" + k, "Apply stash " + k, theme.accent, Confirmation::None,
                 [n](GitClientApp& a) { a.perform(op::ApplyStash{n}); }},
            };
            // Each action is right-aligned: its target pads the text by 6 px on each side, and the
            // next action ends 14 px further left.
            double right = c.x1 - 14;
            for (const Action& action : actions) {
                double aw = text_w(t, action.text, tk::style(11, 1));
                double ax = right - aw;
                t.draw(p, action.text, ax, y + 1, tk::style(11, 1), action.color);
                add_in_card(items,
                            {.id = action.id,
                             .rect = {ax - 6, y - 2, right + 6, y + 18},
                             .label = action.label,
                             .confirms = action.confirms,
                             .command = action.command},
                            c);
                right = ax - 14;
            }
            // The message takes the space between the label and the leftmost action, less 8 px,
            // and is never negative.
            t.draw(p, t.elide(stash.message, std::max(right - (c.x0 + 24 + lw) - 8, 0.0), tk::style(12)),
                   c.x0 + 24 + lw, y, tk::style(12), theme.text);
            y += k_branch_row;
        }
        p.pop_clip();
        paint_scrollbar(ctx, c, frame_layout(app).card_content_h[2], scroll);
    }
    // Remotes.
    {
        tk::Rect c = card(ctx, remotes_card, "Remotes", s.remotes.size());
        double cw = c.width();
        p.push_clip(c);
        // Remote rows are 40 px tall: the name, then the URL 16 px lower. Remotes use slot 3 and
        // record no controls.
        double scroll = settle_scroll(app, 3, c, 4 + static_cast<double>(s.remotes.size()) * 40);
        double y = c.y0 + 4 - scroll;
        for (const auto& remote : s.remotes) {
            // Rows above the visible area are not skipped; they are drawn and left to the clip.
            if (y > c.y1)
                break;
            t.draw(p, remote.name, c.x0 + 16, y, tk::style(12.5, 1), theme.text);
            t.draw(p, t.elide(remote.url, std::max(cw - 32, 0.0), tk::style(11)), c.x0 + 16, y + 16, tk::style(11),
                   theme.text_muted);
            y += 40;
        }
        p.pop_clip();
        paint_scrollbar(ctx, c, frame_layout(app).card_content_h[3], scroll);
    }
}

void paint_new_branch_row(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& C, FrameItems& items) {
    // The input ends 378 px from the right edge and starts 558 px from it, but never closer than
    // 180 px to the left edge. For example, with C.x0 = 0 and C.x1 = 700 it spans 180..322.
    double ir = C.x1 - 378;
    double il = std::max(C.x1 - 558, C.x0 + 180);
    // Without a repository path, or with under 60 px of width (as at C.x1 = 600: 222 − 180 = 42),
    // the input gets an empty layout, is still drawn, and no control is recorded.
    if (!app.repo_path || ir - il < 60) {
        app.branch_input.set_layout({});
        app.branch_input.draw(ctx);
        return;
    }
    tk::Rect input{il, C.y0 + 14, ir, C.y0 + 42};
    app.branch_input.set_layout(input);
    app.branch_input.draw(ctx);
    // Recorded as a text input that points at the widget; pressing it moves keyboard focus to the
    // branch input.
    items.add({.id = std::string(k_new_branch_name_id),
               .rect = input,
               .role = tk::AccessRole::TextInput,
               .label = "New branch name",
               .input = &app.branch_input,
               .command = [](GitClientApp& a) { a.set_focus(focus::branch); }},
              C);
    // The Branch button is 70 px wide and starts 8 px right of the input's end.
    tk::Rect button{C.x1 - 370, C.y0 + 14, C.x1 - 300, C.y0 + 42};
    tk::Button{.label = "Branch", .rect = button, .radius = 6, .label_size = 12,
               .disabled = base::trim(app.branch_input.text()).empty() || (app.pending_remote && !app.pending_remote->received()),
               .emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Accent}
        .paint(ctx.painter, ctx.text, ctx.theme);
    items.add({.id = "git.create-branch",
               .rect = button,
               .label = "Create branch",
               .command = [](GitClientApp& a) { a.perform(op::CreateBranch{a.branch_input.text()}); }},
              C);
}

// Local and Detach fill the question's local branch or target into their text; the others are
// fixed catalog lookups.
std::string answer_label(const CheckoutQuestion& q, CheckoutQuestion::Answer answer) {
    using Answer = CheckoutQuestion::Answer;
    switch (answer) {
    case Answer::CreateBranch: return tk::I18n::lookup(k_answer_create_branch);
    case Answer::Anyway: return tk::I18n::lookup(k_answer_anyway);
    case Answer::Local: return tk::I18n::format(k_answer_local, {{"local", q.tracking.local}});
    case Answer::Detach: return tk::I18n::format(k_answer_detach, {{"remote", q.target}});
    case Answer::Cancel: return tk::I18n::lookup(k_answer_cancel);
    }
    // A value outside the enumerators yields an empty label.
    return {};
}

} // namespace gc::ui
