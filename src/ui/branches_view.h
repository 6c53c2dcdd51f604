#pragma once

// The branches screen: the current branch and its upstream, the remote buttons, the new-branch row, and
// cards of branches, tags, stashes and remotes.

#include "app/app.h"
#include "ui/items.h"

namespace gc::ui {

// Paints the screen and records its controls: the remote buttons, a checkout question's answers, and the
// rows' checkout, delete and apply buttons.
void paint_branches(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& content, FrameItems& items);
// The new-branch input and Branch button in the header band (only with a repository path).
void paint_new_branch_row(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& content, FrameItems& items);
// The words of an answer to a checkout question.
std::string answer_label(const CheckoutQuestion& q, CheckoutQuestion::Answer answer);

} // namespace gc::ui
