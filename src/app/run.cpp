// The one way an operation runs, whoever asks for it: the window's controls and keys, accessibility and
// automation all hand a GitClientOperation to GitClientApp::run. An operation validates against the
// current snapshot, refuses while a remote operation is pending, is recorded for undo, calls the repository
// service, reloads, and leaves the text of a success on the status line. A failure is returned, never written there: the caller's edge shows it once.

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <thread>
#include <chrono>
#include <cstdio>

#include "app/app.h"
#include "app/catalog.h"
#include "base/text.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/worktree_ops.h"
#include "toolkit/sys/i18n.h"
#include "toolkit/sys/wake.h"

namespace gc {
namespace {

using base::ErrorCode;
using base::Result;

std::optional<size_t> find_path(const std::vector<ChangeEntry>& list, const std::string& path) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].path == path)
            return i;
    return std::nullopt;
}

std::unexpected<base::Error> refuse(std::string text) {
    return base::fail(ErrorCode::FailedPrecondition, std::move(text));
}

template <class Hunk>
HunkIdentity identity_of(const Hunk& h) {
    return {static_cast<uint32_t>(h.old_start), static_cast<uint32_t>(h.old_lines),
            static_cast<uint32_t>(h.new_start), static_cast<uint32_t>(h.new_lines), h.digest};
}

// A failed commit over automation: the failure, then a hook's own words (its output, a line after line)
// on one line.
std::string commit_failure_text(const base::Error& error) {
    std::string text = error.chain();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out += text[i];
            continue;
        }
        while (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        if (i + 1 < text.size())
            out += " \u23ce ";
    }
    return std::string(base::trim(out));
}

// A failed commit on the status line: its first line, the failure with the first line of a hook's (or a
// signing program's) own words, and the whole text when that line does not hold it all.
struct CommitFailure {
    std::string line;
    std::optional<std::string> whole;
};
CommitFailure commit_failure(const base::Error& error) {
    std::string text = error.chain();
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        if (std::string_view line = base::trim(std::string_view(text).substr(start, end - start)); !line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    CommitFailure out;
    size_t used = 0;
    if (!lines.empty())
        out.line = std::string(lines[used++]);
    // "pre-commit hook failed (exit 1):" followed by the output on lines of its own.
    if (out.line.ends_with(':') && used < lines.size())
        out.line += " " + std::string(lines[used++]);
    if (used < lines.size()) {
        // The failure on a line of its own, then what the program wrote, as it wrote it.
        const auto& messages = error.messages();
        std::string head;
        for (size_t i = 0; i + 1 < messages.size(); ++i)
            head += (head.empty() ? "" : ": ") + messages[i];
        out.whole = messages.size() > 1 ? head + "\n\n" + messages.back() : text;
    }
    return out;
}

// A message as git's strip cleanup leaves it, for comparing it with the template: lines starting with '#'
// gone, trailing blanks dropped, runs of blank lines made one, none at either end.
std::string stripped(std::string_view text) {
    std::string out;
    bool blank_pending = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with('#'))
            continue;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending)
            out += '\n';
        blank_pending = false;
        out.append(line).push_back('\n');
    }
    return out;
}

// A checkout question as a refusal: the question and what answers it outside the window.
std::string question_refusal(const CheckoutQuestion& q, const std::string& question) {
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits) {
        std::string commits;
        for (const LostCommit& c : q.left_behind)
            commits += (commits.empty() ? "" : ", ") + c.short_id + " " + c.summary;
        return question + " (" + commits + "); create a branch for them, or check out with force to leave them";
    }
    return question + "; check out " + q.tracking.local + ", or " + q.target + " with detach";
}

} // namespace

// A commit on its worker, from the window: its result and its undo record wait here for the UI thread.
struct GitClientApp::PendingCommit {
    std::thread worker;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::optional<Result<CommitMade>> made; // written by the worker before `done`
    op::Commit request;
    std::optional<undo::Recording> recording;
};

// What an operation records for undo before it runs: what it is, in words, and the places it may change.
struct UndoPlan {
    undo::Kind kind;
    std::string description;
    undo::Scope scope;
};

// One overload per operation of the table.
struct OperationRunner {
    GitClientApp& app;
    std::optional<tk::actions::OperationId> tracking;
    GitClientApp::Origin origin = GitClientApp::Origin::Automation;

    // After a change, or a failure that can follow one (a branch made before its checkout failed, a hunk
    // refused because the file changed since it was shown): the reload shows what is there now.
    Result<void> settle(Result<void> outcome) {
        if (outcome)
            app.status_message.reset();
        app.refresh();
        return outcome;
    }
    template <class T>
    Result<void> settle(const Result<T>& outcome) {
        return settle(outcome ? Result<void>{} : Result<void>(std::unexpected(outcome.error())));
    }

    const std::filesystem::path& repo() const { return *app.repo_path; }

    // --- What each operation records for undo: only what it may change, so that recording stays cheap ---
    using Plan = std::optional<UndoPlan>;
    using Scope = undo::Scope;
    static constexpr auto k_index_only = Scope::Worktree::Untouched;
    static constexpr auto k_broad = Scope::Breadth::AllChanges;
    template <class T>
    Plan plan(const T&) {
        return std::nullopt; // navigation, remote operations, undo and redo themselves
    }
    // A path and the path it was renamed from, wherever the snapshot lists it.
    std::vector<std::string> paths_of(const std::string& path) {
        std::vector<std::string> out{path};
        for (const auto* list : {&app.snapshot.staged, &app.snapshot.unstaged, &app.snapshot.untracked})
            for (const ChangeEntry& e : *list)
                if (e.path == path && !e.old_path.empty() &&
                    std::find(out.begin(), out.end(), e.old_path) == out.end())
                    out.push_back(e.old_path);
        return out;
    }
    Plan plan(const op::StageAll&) { return UndoPlan{undo::Kind::Stage, "staging of all changes", {{}, {}, k_index_only, k_broad}}; }
    Plan plan(const op::UnstageAll&) {
        return UndoPlan{undo::Kind::Unstage, "unstaging of all changes", {{}, {}, k_index_only, k_broad}};
    }
    Plan plan(const op::StageFile& o) {
        return UndoPlan{undo::Kind::Stage, "staging of " + o.path, {{}, paths_of(o.path), k_index_only}};
    }
    Plan plan(const op::UnstageFile& o) {
        return UndoPlan{undo::Kind::Unstage, "unstaging of " + o.path, {{}, paths_of(o.path), k_index_only}};
    }
    Plan plan(const op::DiscardFile& o) { return UndoPlan{undo::Kind::Discard, "discard of " + o.path, {{}, paths_of(o.path)}}; }
    Plan plan(const op::StageLines& o) {
        return UndoPlan{undo::Kind::Stage, "staging of lines of " + o.path, {{}, {o.path}, k_index_only}};
    }
    Plan plan(const op::UnstageLines& o) {
        return UndoPlan{undo::Kind::Unstage, "unstaging of lines of " + o.path, {{}, {o.path}, k_index_only}};
    }
    Plan plan(const op::DiscardLines& o) {
        return UndoPlan{undo::Kind::Discard, "discard of lines of " + o.path, {{}, {o.path}}};
    }
    Plan plan(const op::PopStash& o) {
        return UndoPlan{undo::Kind::StashPop, "pop of stash@{" + std::to_string(o.index) + "}",
                        {{"refs/stash"}, {}, Scope::Worktree::Touched, k_broad}};
    }
    Plan plan(const op::DropStash& o) {
        return UndoPlan{undo::Kind::StashDrop, "drop of stash@{" + std::to_string(o.index) + "}",
                        {{"refs/stash"}, {}, k_index_only}};
    }
    Plan plan(const op::StageHunk& o) {
        return UndoPlan{undo::Kind::Stage, "staging of a hunk of " + o.path, {{}, {o.path}, k_index_only}};
    }
    Plan plan(const op::UnstageHunk& o) {
        return UndoPlan{undo::Kind::Unstage, "unstaging of a hunk of " + o.path, {{}, {o.path}, k_index_only}};
    }
    Plan plan(const op::DiscardHunk& o) {
        return UndoPlan{undo::Kind::Discard, "discard of a hunk of " + o.path, {{}, {o.path}}};
    }
    Plan plan(const op::Commit& o) {
        std::string summary(base::trim(std::string_view(o.message).substr(0, o.message.find('\n'))));
        // A commit moves HEAD's branch and nothing else: the index and the work tree stay as they are.
        if (o.amend)
            return UndoPlan{undo::Kind::Amend, "amend of the last commit", {{"HEAD"}, {}, k_index_only}};
        return UndoPlan{undo::Kind::Commit, "commit \u201c" + summary + "\u201d", {{"HEAD"}, {}, k_index_only}};
    }
    Plan plan(const op::CreateBranch& o) {
        std::string name(base::trim(o.name));
        if (o.no_checkout)
            return UndoPlan{undo::Kind::CreateBranch, "creation of branch " + name, {{"refs/heads/" + name}, {}, k_index_only}};
        return UndoPlan{undo::Kind::CreateBranch, "creation of branch " + name,
                        {{"HEAD", "refs/heads/" + name}, {}, k_index_only}};
    }
    Plan plan(const op::CheckoutBranch& o) {
        std::vector<std::string> refs{"HEAD"};
        // Checking out a remote-tracking branch may make its local branch.
        if (auto slash = o.name.find('/'); slash != std::string::npos)
            refs.push_back("refs/heads/" + o.name.substr(slash + 1));
        return UndoPlan{undo::Kind::Checkout, "checkout of " + o.name, {std::move(refs), {}, Scope::Worktree::Touched, k_broad}};
    }
    Plan plan(const op::DeleteBranch& o) {
        return UndoPlan{undo::Kind::DeleteBranch, "deletion of branch " + o.name, {{"refs/heads/" + o.name}, {}, k_index_only}};
    }
    Plan plan(const op::SaveStash&) {
        return UndoPlan{undo::Kind::StashSave, "stash of the local changes", {{"refs/stash"}, {}, Scope::Worktree::Touched, k_broad}};
    }
    Plan plan(const op::ApplyStash& o) {
        return UndoPlan{undo::Kind::StashApply, "apply of stash@{" + std::to_string(o.index) + "}",
                        {{}, {}, Scope::Worktree::Touched, k_broad}};
    }

    Result<void> operator()(const op::ShowChanges&) {
        app.switch_screen(Screen::Changes);
        return {};
    }
    Result<void> operator()(const op::ShowHistory&) {
        app.switch_screen(Screen::History);
        return {};
    }
    Result<void> operator()(const op::ShowBranches&) {
        app.switch_screen(Screen::Branches);
        return {};
    }
    Result<void> operator()(const op::OpenChange& o) {
        std::optional<ChangeArea> area;
        for (ChangeArea a : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked})
            if (o.area == area_name(a))
                area = a;
        if (!area)
            return base::fail(ErrorCode::InvalidArgument, "unknown change area");
        auto index = find_path(app.entries(*area), o.path);
        if (!index)
            return base::fail(ErrorCode::NotFound, "changed file no longer exists");
        app.switch_screen(Screen::Changes);
        app.open_change(*area, *index);
        return {};
    }
    Result<void> operator()(const op::OpenCommit& o) {
        for (size_t i = 0; i < app.snapshot.commits.size(); ++i)
            if (app.snapshot.commits[i].id == o.id) {
                app.switch_screen(Screen::History);
                app.select_commit(i);
                return {};
            }
        return base::fail(ErrorCode::NotFound, "commit is outside the current history window");
    }
    Result<void> operator()(const op::LoadMoreHistory&) {
        if (!app.repo_path || app.snapshot.commits.size() < app.history_window)
            return {};
        app.history_window += k_history_window;
        app.refresh();
        return {};
    }

    Result<void> operator()(const op::StageAll&) { return settle(stage_all(repo())); }
    Result<void> operator()(const op::UnstageAll&) { return settle(unstage_all(repo())); }
    Result<void> operator()(const op::StageFile& o) {
        RepoSnapshot& s = app.snapshot;
        // A conflicted file is staged by marking it resolved, as `git add` does; taking HEAD's side would drop
        // the other side silently. Content that still looks like it has conflict markers is refused without
        // `force`, and the window asks (the second press forces).
        if (auto c = find_path(s.staged, o.path); c && s.staged[*c].kind == ChangeKind::Conflicted) {
            if (!o.force) {
                auto marked = has_conflict_markers(repo(), o.path);
                if (!marked)
                    return std::unexpected(marked.error());
                if (*marked) {
                    app.resolve_armed = o.path;
                    app.m_asked = GitClientApp::Asked::Resolve;
                    return refuse(o.path + " still has conflict markers; resolve them, or stage it with force to mark "
                                           "it resolved as it is");
                }
            }
            app.resolve_armed.reset();
            return settle(resolve_conflict(repo(), o.path, Markers::Accept));
        }
        if (!find_path(s.unstaged, o.path) && !find_path(s.untracked, o.path))
            return base::fail(ErrorCode::NotFound, "file is no longer unstaged");
        return settle(stage_file(repo(), o.path));
    }
    Result<void> operator()(const op::UnstageFile& o) {
        RepoSnapshot& s = app.snapshot;
        auto i = find_path(s.staged, o.path);
        if (!i)
            return base::fail(ErrorCode::NotFound, "file is no longer staged");
        // Unstaging cannot undo a conflict: resetting the path to HEAD would drop the other side.
        if (s.staged[*i].kind == ChangeKind::Conflicted)
            return refuse(o.path + " is in conflict; stage it to mark it resolved");
        return settle(unstage_file(repo(), o.path));
    }
    Result<void> operator()(const op::DiscardFile& o) {
        app.discard_confirm = DiscardConfirm::idle();
        if (!find_path(app.snapshot.unstaged, o.path) && !find_path(app.snapshot.untracked, o.path))
            return base::fail(ErrorCode::NotFound, "file has no worktree changes");
        TRY(settle(discard_file(repo(), o.path)));
        app.show_result(tk::I18n::format(k_result_discarded, {{"path", o.path}}));
        return {};
    }

    // The file a hunk operation acts on: listed where the operation takes it from, and not in conflict.
    Result<void> hunk_file(const std::string& path, HunkDirection direction) {
        const RepoSnapshot& s = app.snapshot;
        const std::vector<ChangeEntry>& list = direction == HunkDirection::Unstage ? s.staged : s.unstaged;
        auto i = find_path(list, path);
        if (!i && direction == HunkDirection::Stage)
            i = find_path(s.untracked, path);
        if (!i)
            return base::fail(ErrorCode::NotFound, direction == HunkDirection::Unstage ? "file is no longer staged"
                                                                                       : "file is no longer unstaged");
        if (find_path(s.staged, path) && s.staged[*find_path(s.staged, path)].kind == ChangeKind::Conflicted)
            return refuse(path + " is in conflict; stage it to mark it resolved");
        return {};
    }
    template <class Lines>
    static std::vector<size_t> lines_of(const Lines& o) {
        return std::vector<size_t>(o.lines.begin(), o.lines.end());
    }
    Result<void> operator()(const op::StageLines& o) {
        TRY(hunk_file(o.path, HunkDirection::Stage));
        return settle(stage_lines(repo(), o.path, identity_of(o), lines_of(o)));
    }
    Result<void> operator()(const op::UnstageLines& o) {
        TRY(hunk_file(o.path, HunkDirection::Unstage));
        return settle(unstage_lines(repo(), o.path, identity_of(o), lines_of(o)));
    }
    Result<void> operator()(const op::DiscardLines& o) {
        app.discard_confirm = DiscardConfirm::idle();
        if (!find_path(app.snapshot.unstaged, o.path))
            return base::fail(ErrorCode::NotFound, "file has no worktree changes");
        TRY(settle(discard_lines(repo(), o.path, identity_of(o), lines_of(o))));
        app.show_result(tk::I18n::format(k_result_discarded_lines, {{"path", o.path}}));
        return {};
    }
    Result<void> operator()(const op::StageHunk& o) {
        TRY(hunk_file(o.path, HunkDirection::Stage));
        return settle(stage_hunk(repo(), o.path, identity_of(o)));
    }
    Result<void> operator()(const op::UnstageHunk& o) {
        TRY(hunk_file(o.path, HunkDirection::Unstage));
        return settle(unstage_hunk(repo(), o.path, identity_of(o)));
    }
    Result<void> operator()(const op::DiscardHunk& o) {
        app.discard_confirm = DiscardConfirm::idle();
        if (!find_path(app.snapshot.unstaged, o.path))
            return base::fail(ErrorCode::NotFound, "file has no worktree changes");
        TRY(settle(discard_hunk(repo(), o.path, identity_of(o))));
        app.show_result(tk::I18n::format(k_result_discarded_hunk, {{"path", o.path}}));
        return {};
    }

    static CommitRequest request_of(const op::Commit& o) {
        return CommitRequest{o.message, o.amend ? Amend::Yes : Amend::No,
                             o.no_verify ? Verify::NoVerify : Verify::RunHooks, o.signoff ? Signoff::Yes : Signoff::No,
                             o.edited ? MessageSource::Edited : MessageSource::Given};
    }
    Result<void> operator()(const op::Commit& o) {
        if (app.snapshot.staged.empty() && !o.amend)
            return refuse("there are no staged changes to commit");
        if (base::trim(o.message).empty() && !o.amend)
            return base::fail(ErrorCode::InvalidArgument, "commit message cannot be empty");
        // As git: an edited message that is still the template, apart from its comments and blank lines,
        // was not written.
        if (o.edited && !o.amend && !app.commit_template.empty() &&
            template_untouched(o.message, app.commit_template))
            return refuse("Aborting commit; you did not edit the message");
        if (origin == GitClientApp::Origin::Window) {
            app.start_commit(repo(), o);
            return {};
        }
        auto made = commit_staged(repo(), request_of(o));
        if (!made) {
            app.refresh();
            return base::fail(made.error().code(), commit_failure_text(made.error()));
        }
        app.take_commit(std::move(made), o);
        return {};
    }
    Result<void> operator()(const op::CreateBranch& o) {
        std::string name(base::trim(o.name));
        if (name.empty())
            return base::fail(ErrorCode::InvalidArgument, "branch name cannot be empty");
        if (o.no_checkout) {
            TRY(settle(create_branch_at_head(repo(), name)));
        } else {
            TRY(settle(create_branch(repo(), name)));
            app.show_result(tk::I18n::format(k_result_created_branch, {{"name", name}}));
        }
        if (std::string(base::trim(app.branch_input.text())) == name) {
            app.branch_input.set_text("");
            app.set_focus(focus::none);
        }
        // The new branch holds whatever a detached HEAD held: a question about leaving it is answered.
        if (!o.no_checkout)
            app.checkout_question.reset();
        return {};
    }

    Result<void> operator()(const op::CheckoutBranch& o) {
        using How = CheckoutQuestion::How;
        const std::filesystem::path& repo = this->repo();
        How how = o.detach ? How::Detach : How::Follow;
        app.delete_armed.reset();
        app.checkout_question.reset();
        auto ask = [&](CheckoutQuestion q) -> Result<void> {
            app.checkout_question = std::move(q);
            app.m_asked = GitClientApp::Asked::Checkout;
            return refuse(question_refusal(*app.checkout_question, app.checkout_question_text()));
        };
        std::optional<TrackingBranch> tracking;
        if (how == How::Follow)
            tracking = TRY(tracking_branch(repo, o.name));
        if (tracking && tracking->state == TrackingBranch::State::TracksOther)
            return ask(CheckoutQuestion{CheckoutQuestion::Kind::LocalTracksOther, how, o.name, {}, *tracking});
        // Where HEAD would go: the local branch, or the remote-tracking branch a new local branch starts at.
        std::string target = o.name;
        if (tracking)
            target = tracking->state == TrackingBranch::State::Tracks ? "refs/heads/" + tracking->local
                                                                       : "refs/remotes/" + tracking->remote_branch;
        if (!o.force) {
            auto lost = TRY(commits_left_behind(repo, target));
            if (!lost.empty())
                return ask(CheckoutQuestion{CheckoutQuestion::Kind::LeavesCommits, how, o.name, std::move(lost), {}});
        }
        if (tracking) {
            TRY(settle(checkout_tracking(repo, *tracking)));
            if (tracking->state == TrackingBranch::State::Absent)
                app.show_result(tk::I18n::format(k_result_tracking,
                                                 {{"name", tracking->local}, {"remote", tracking->remote_branch}}));
            else
                app.show_result(tk::I18n::format(k_result_checked_out, {{"name", tracking->local}}));
            return {};
        }
        CheckedOut done = CheckedOut::Detached;
        if (how == How::Detach)
            TRY(settle(checkout_detached(repo, o.name)));
        else
            done = TRY(settle_value(checkout_revision(repo, o.name)));
        // A detached HEAD is said in git's words, so that a commit made there is not made unawares.
        app.show_result(tk::I18n::format(done == CheckedOut::Detached ? k_result_detached : k_result_checked_out,
                                         {{"name", o.name}}));
        return {};
    }
    template <class T>
    Result<T> settle_value(Result<T> outcome) {
        settle(outcome);
        return outcome;
    }

    Result<void> operator()(const op::DeleteBranch& o) {
        app.delete_armed.reset();
        // A branch another work tree has checked out is refused first, with where, as git refuses it.
        auto where = TRY(checked_out_elsewhere(repo(), o.name));
        if (where)
            return refuse("branch " + o.name + " is checked out in the work tree at " + *where);
        // A branch whose commits are on no other branch nor its upstream goes only with `force`: the window
        // asks ("Delete?") and its second press forces.
        if (!o.force && !TRY(branch_is_contained(repo(), o.name))) {
            app.delete_armed = o.name;
            app.m_asked = GitClientApp::Asked::Delete;
            return refuse("branch " + o.name + " is not fully merged: its commits are on no other branch and not on "
                                               "its upstream; delete it with force to lose them");
        }
        auto id = TRY(settle_value(delete_branch(repo(), o.name)));
        // The id lets the user bring the branch back (git branch NAME ID).
        app.show_result(tk::I18n::format(k_result_deleted_branch, {{"name", o.name}, {"id", id}}));
        return {};
    }

    Result<void> operator()(const op::SaveStash& o) {
        StashOptions options{o.message, o.untracked ? StashUntracked::Include : StashUntracked::Leave,
                             o.keep_index ? StashIndex::Keep : StashIndex::Reset, {}};
        auto id = TRY(settle_value(save_stash(repo(), options)));
        app.show_result(tk::I18n::format(k_result_stash_saved, {{"id", id}}));
        return {};
    }
    Result<void> operator()(const op::ApplyStash& o) {
        auto applied = TRY(settle_value(apply_stash(repo(), static_cast<size_t>(o.index))));
        if (size_t n = applied.conflicts)
            app.show_result(n == 1 ? tk::I18n::lookup(k_result_stash_conflicts_one)
                                   : tk::I18n::format(k_result_stash_conflicts, {{"count", std::to_string(n)}}));
        else
            app.show_result(tk::I18n::format(k_result_stash_applied, {{"index", std::to_string(o.index)}}));
        return {};
    }

    Result<void> operator()(const op::PopStash& o) {
        auto popped = TRY(settle_value(pop_stash(repo(), static_cast<size_t>(o.index))));
        std::string index = std::to_string(o.index);
        if (popped.conflicts)
            app.show_result(tk::I18n::format(k_result_stash_kept,
                                             {{"index", index}, {"count", std::to_string(popped.conflicts)}}));
        else
            app.show_result(tk::I18n::format(k_result_stash_popped, {{"index", index}}));
        return {};
    }
    Result<void> operator()(const op::DropStash& o) {
        auto id = TRY(settle_value(drop_stash(repo(), static_cast<size_t>(o.index))));
        app.show_result(tk::I18n::format(k_result_stash_dropped,
                                         {{"index", std::to_string(o.index)}, {"id", id.substr(0, 7)}}));
        return {};
    }

    // The entry an undo or redo acts on: the one named, or the one Ctrl+Z (Ctrl+Shift+Z) takes.
    Result<undo::Entry> undo_entry(uint64_t id, GitClientApp::UndoArmed::Way way) {
        bool undoing = way == GitClientApp::UndoArmed::Way::Undo;
        if (id == 0) {
            auto next = TRY(undoing ? undo::next_undo(repo()) : undo::next_redo(repo()));
            if (!next)
                return base::fail(ErrorCode::NotFound, tk::I18n::lookup(undoing ? k_nothing_to_undo : k_nothing_to_redo));
            return *next;
        }
        for (const undo::Entry& e : app.undo_log)
            if (e.id == id)
                return e;
        return base::fail(ErrorCode::NotFound, "no operation " + std::to_string(id) + " in the undo log");
    }
    Result<void> restore(uint64_t id, bool force, GitClientApp::UndoArmed::Way way) {
        using Way = GitClientApp::UndoArmed::Way;
        bool undoing = way == Way::Undo;
        undo::Entry entry = TRY(undo_entry(id, way));
        // Whatever changed those places since is overwritten only when asked again (or with `force`).
        bool armed = app.undo_armed == GitClientApp::UndoArmed{entry.id, way};
        app.undo_armed.reset();
        if (!force && !armed) {
            auto changes = TRY(undoing ? undo::undo_conflicts(repo(), entry.id)
                                       : undo::redo_conflicts(repo(), entry.id));
            if (!changes.empty()) {
                std::string text;
                for (const std::string& line : changes)
                    text += (text.empty() ? "" : "; ") + line;
                app.undo_armed = GitClientApp::UndoArmed{entry.id, way};
                app.m_asked = GitClientApp::Asked::Undo;
                m_question = tk::I18n::format(undoing ? k_ask_undo_overwrite : k_ask_redo_overwrite, {{"changes", text}});
                return refuse(std::string(undoing ? "undo" : "redo") + " " + entry.description + ": " + text +
                              "; " + (undoing ? "undo" : "redo") + " with force to overwrite");
            }
        }
        auto overwrite = undo::Overwrite::Allow;
        auto done = undoing ? undo::undo(repo(), entry.id, overwrite) : undo::redo(repo(), entry.id, overwrite);
        app.read_undo_log();
        TRY(settle(std::move(done)));
        app.show_result(tk::I18n::format(undoing ? k_result_undid : k_result_redid, {{"what", entry.description}}));
        return {};
    }
    std::string m_question;
    Result<void> operator()(const op::Undo& o) { return restore(o.id, o.force, GitClientApp::UndoArmed::Way::Undo); }
    Result<void> operator()(const op::Redo& o) { return restore(o.id, o.force, GitClientApp::UndoArmed::Way::Redo); }

    Result<void> remote(RemoteKind kind, const std::optional<std::string>& name) {
        return app.start_remote(kind, name, tracking);
    }
    Result<void> operator()(const op::Fetch& o) { return remote(RemoteKind::Fetch, o.remote); }
    Result<void> operator()(const op::Pull& o) { return remote(RemoteKind::Pull, o.remote); }
    Result<void> operator()(const op::Push& o) { return remote(RemoteKind::Push, o.remote); }
};

bool template_untouched(std::string_view message, std::string_view commit_template) {
    return stripped(message) == stripped(commit_template);
}

const char* area_name(ChangeArea area) {
    switch (area) {
    case ChangeArea::Staged: return "staged";
    case ChangeArea::Unstaged: return "unstaged";
    default: return "untracked";
    }
}

Result<void> GitClientApp::run(const GitClientOperation& operation, std::optional<tk::actions::OperationId> tracking,
                               Origin origin) {
    m_asked = Asked::Nothing;
    const op::Info& row = info(operation);
    if (row.kind != op::Kind::Navigation && !repo_path)
        return base::fail(ErrorCode::FailedPrecondition, "no repository is open");
    if (row.kind != op::Kind::Navigation && pending_remote)
        return base::fail(ErrorCode::Unavailable, tk::I18n::lookup(k_remote_busy));
    if (row.kind != op::Kind::Navigation && m_commit)
        return base::fail(ErrorCode::Unavailable, tk::I18n::lookup(k_commit_busy));
    OperationRunner runner{*this, std::move(tracking), origin, {}};
    // Every change to the repository is recorded first, so that it can be undone. An operation that
    // throws work away does not run when its record cannot be made; any other runs without one.
    std::optional<undo::Recording> recording;
    if (auto plan = std::visit([&](const auto& o) { return runner.plan(o); }, operation); plan && repo_path) {
        auto begun = undo::begin(*repo_path, plan->kind, std::move(plan->description), std::move(plan->scope));
        if (begun)
            recording = std::move(*begun);
        else if (row.destructive == op::Destructive::Yes)
            return std::unexpected(std::move(begun).error().context("could not keep a copy for undo"));
    }
    if (std::holds_alternative<op::Pull>(operation) && repo_path) {
        // A pull changes the branch when its worker is done: the record is finished when its result comes in.
        auto begun = undo::begin(*repo_path, undo::Kind::Pull, "pull", {{"HEAD"}, {}, undo::Scope::Worktree::Touched,
                                                                      undo::Scope::Breadth::AllChanges});
        if (begun)
            m_pull_recording = std::move(*begun);
    }
    auto done = std::visit(runner, operation);
    // A commit on its worker keeps its record until its result is in.
    if (recording && m_commit && !m_commit->recording) {
        m_commit->recording = std::move(recording);
        recording.reset();
    }
    if (recording)
        finish_recording(recording);
    if (!done && m_asked == Asked::Undo)
        m_undo_question = runner.m_question;
    if (!done && std::holds_alternative<op::Pull>(operation))
        m_pull_recording.reset();
    return done;
}

void GitClientApp::start_commit(const std::filesystem::path& repo, const op::Commit& request) {
    auto pending = std::make_shared<PendingCommit>();
    pending->request = request;
    PendingCommit* p = pending.get();
    pending->worker = std::thread([p, repo, commit = OperationRunner::request_of(request)] {
        pthread_setname_np(pthread_self(), "git-commit");
        p->made = commit_staged(repo, commit, HookControl{k_default_hook_timeout, &p->cancel});
        p->done = true;
        tk::wake_ui();
    });
    m_commit = std::move(pending);
    show_result(tk::I18n::lookup(k_committing));
}

void GitClientApp::poll_commit() {
    if (!m_commit || !m_commit->done)
        return;
    std::shared_ptr<PendingCommit> finished = std::move(m_commit);
    finished->worker.join();
    if (finished->recording)
        finish_recording(finished->recording);
    auto made = std::move(*finished->made);
    if (!made && made.error().code() == ErrorCode::Cancelled) {
        refresh();
        show_result(tk::I18n::lookup(k_commit_cancelled));
        return;
    }
    if (!made) {
        refresh();
        show_commit_failure(made.error());
        return;
    }
    take_commit(std::move(made), finished->request);
}

void GitClientApp::stop_commit_and_wait() {
    // Closing the window: a hook is stopped rather than waited for, and nothing is committed.
    if (!m_commit)
        return;
    m_commit->cancel = true;
    m_commit->worker.join();
    if (m_commit->recording)
        finish_recording(m_commit->recording);
    m_commit.reset();
}

void GitClientApp::cancel_commit() {
    if (m_commit)
        m_commit->cancel = true;
}

void GitClientApp::take_commit(Result<CommitMade> made, const op::Commit& request) {
    status_message.reset();
    refresh();
    if (!made) {
        show_commit_failure(made.error());
        return;
    }
    // The editor's text was this message (or an automation client committed the same words): the template
    // takes its place.
    if (commit_input.text() == request.message)
        commit_input.set_text("");
    fill_template();
    amend = false;
    skip_hooks = false;
    set_focus(focus::none);
    show_result(tk::I18n::format(k_result_committed, {{"id", made->short_id}, {"summary", made->summary}}));
    switch_screen(Screen::History);
    selected_commit = 0;
    history_scroll = 0;
}

void GitClientApp::show_commit_failure(const base::Error& error) {
    CommitFailure failure = commit_failure(error);
    show_failure(failure.line);
    failure_details.reset();
    if (failure.whole)
        failure_details = FailureDetails{failure.line, std::move(*failure.whole)};
}

const GitClientApp::FailureDetails* GitClientApp::shown_failure_details() const {
    if (!failure_details || !status_message || status_tone != StatusTone::Failure ||
        *status_message != failure_details->status)
        return nullptr;
    return &*failure_details;
}

void GitClientApp::fill_template() {
    if (!repo_path)
        return;
    std::string before = std::move(commit_template);
    commit_template.clear();
    auto text = message_template(*repo_path);
    if (!text) {
        show_failure(text.error().chain());
        return;
    }
    commit_template = std::move(*text);
    if (base::trim(commit_input.text()).empty() || commit_input.text() == before)
        commit_input.set_text(commit_template);
}

void GitClientApp::set_amend(bool on) {
    amend = on;
    if (!repo_path)
        return;
    bool untouched = base::trim(commit_input.text()).empty() || commit_input.text() == commit_template;
    if (!on) {
        if (auto message = head_message(*repo_path); message && commit_input.text() == *message)
            commit_input.set_text(commit_template);
        return;
    }
    if (untouched)
        if (auto message = head_message(*repo_path))
            commit_input.set_text(*message);
    if (auto pushed = head_on_upstream(*repo_path); pushed && *pushed)
        show_result(tk::I18n::lookup(k_amend_pushed));
}

void GitClientApp::finish_recording(std::optional<undo::Recording>& recording) {
    // A record that cannot be stored loses nothing of the operation itself; the log just lacks it.
    (void)undo::finish(std::move(*recording));
    recording.reset();
    read_undo_log();
}

void GitClientApp::read_undo_log() {
    undo_log.clear();
    if (!repo_path)
        return;
    if (auto entries = undo::log(*repo_path))
        undo_log = std::move(*entries);
}

const undo::Entry* GitClientApp::next_undo() const {
    for (const undo::Entry& e : undo_log)
        if (e.state == undo::Entry::State::Done)
            return &e;
    return nullptr;
}

const undo::Entry* GitClientApp::next_redo() const {
    // Newest first: of the undone entries newer than the newest done one, the oldest, which undoing one
    // after the other undid last.
    const undo::Entry* found = nullptr;
    for (const undo::Entry& e : undo_log) {
        if (e.state == undo::Entry::State::Done)
            break;
        found = &e;
    }
    return found;
}

} // namespace gc
