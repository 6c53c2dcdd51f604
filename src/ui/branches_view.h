#pragma once

// The branches screen: the current branch and its upstream, the remote buttons, the new-branch row, and
// cards of branches, tags, stashes and remotes.

#include "app/app.h"

namespace gc::ui {

void paint_branches(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& content);
// The new-branch input and Branch button in the header band (only with a repository path).
void paint_new_branch_row(GitClientApp& app, tk::PaintContext& ctx, const tk::Rect& content);
// The words of an answer to a checkout question.
std::string answer_label(const CheckoutQuestion& q, CheckoutQuestion::Answer answer);
bool press_branches(GitClientApp& app, tk::Point at);
std::optional<RemoteKind> hovered_remote(const GitClientApp& app, tk::Point at);

} // namespace gc::ui
