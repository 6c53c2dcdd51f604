// The edges where operations come in (the window's presses, automation) and where their outcomes are
// shown, the status line and its reloads, and the remote operation's life on the worker.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/catalog.h"
#include "base/text.h"
#include "repo/load_tuning.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/worktree_ops.h"
#include "toolkit/sys/i18n.h"

namespace gc {
namespace {

// The status-line text of a failed local operation: its outer message, except that a repository that
// cannot be opened names the reason (an index extension libgit2 cannot read, the ownership check).
std::string failure_text(const base::Error& error) {
    if (error.code() == base::ErrorCode::FailedPrecondition)
        return error.chain();
    return error.message();
}

} // namespace

std::string cancelled_text(RemoteKind kind) {
    switch (kind) {
    case RemoteKind::Fetch: return tk::I18n::lookup(k_remote_fetch_cancelled);
    case RemoteKind::Pull: return tk::I18n::lookup(k_remote_pull_cancelled);
    case RemoteKind::Push: return tk::I18n::lookup(k_remote_push_cancelled);
    }
    return {};
}

std::string remote_result_text(RemoteKind kind, const RemoteOutcome& o) {
    using tk::I18n;
    if (o.up_to_date)
        return I18n::lookup(k_remote_up_to_date);
    switch (kind) {
    case RemoteKind::Fetch:
        if (o.new_branch)
            return I18n::format(k_remote_fetched_new, {{"remote", o.remote}, {"branch", o.branch}});
        if (o.new_commits == 0)
            return I18n::format(k_remote_fetched_branch, {{"remote", o.remote}, {"branch", o.branch}});
        if (o.new_commits == 1)
            return I18n::format(k_remote_fetched_one, {{"remote", o.remote}, {"branch", o.branch}});
        return I18n::format(k_remote_fetched,
                            {{"remote", o.remote}, {"count", I18n::count(o.new_commits)}, {"branch", o.branch}});
    case RemoteKind::Pull:
        if (o.new_commits == 1)
            return I18n::format(k_remote_pulled_one, {{"branch", o.branch}});
        return I18n::format(k_remote_pulled, {{"count", I18n::count(o.new_commits)}, {"branch", o.branch}});
    case RemoteKind::Push: return I18n::format(k_remote_pushed, {{"branch", o.branch}, {"remote", o.remote}});
    }
    return {};
}

std::string remote_progress_text(const RemoteProgress& p) {
    using tk::I18n;
    std::string percent = std::to_string(p.total ? p.done * 100 / p.total : 0);
    std::string done = I18n::count(p.done), total = I18n::count(p.total);
    switch (p.stage) {
    case RemoteProgress::Stage::Receiving:
        return I18n::format(k_remote_receiving,
                            {{"percent", percent}, {"done", done}, {"total", total}, {"size", I18n::mebibytes(p.bytes)}});
    case RemoteProgress::Stage::Resolving:
        return I18n::format(k_remote_resolving, {{"percent", percent}, {"done", done}, {"total", total}});
    case RemoteProgress::Stage::Writing:
        return I18n::format(k_remote_writing,
                            {{"percent", percent}, {"done", done}, {"total", total}, {"size", I18n::mebibytes(p.bytes)}});
    }
    return {};
}

void GitClientApp::cancel_remote() {
    if (pending_remote && !pending_remote->received())
        pending_remote->channel->cancel();
}

void GitClientApp::stop_remote_and_wait(std::chrono::milliseconds limit) {
    if (!pending_remote || pending_remote->received())
        return;
    pending_remote->channel->cancel();
    // The worker checks the flag at every progress step and every 100 ms while it waits on the network.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pending_remote->channel->sender_gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool GitClientApp::is_busy() {
    if (!pending_remote)
        return false;
    show_failure(tk::I18n::lookup(k_remote_busy));
    return true;
}

void GitClientApp::show_failure(std::string text) {
    status_message = std::move(text);
    status_tone = StatusTone::Failure;
    m_status_load = loading() ? StatusLoad::Pending : StatusLoad::Seen;
}

void GitClientApp::show_load_failure(std::string text) {
    // The failure of the operation that asked for this load stays: it names the same cause, with the step
    // the user took.
    bool operation_failed = m_status_load == StatusLoad::Pending && status_message &&
                            status_tone == StatusTone::Failure && status_message != m_load_failure;
    m_status_load = StatusLoad::Seen;
    if (operation_failed)
        return;
    m_load_failure = text;
    show_failure(std::move(text));
}

void GitClientApp::show_result(std::string text) {
    status_message = std::move(text);
    status_tone = StatusTone::Result;
    m_status_load = loading() ? StatusLoad::Pending : StatusLoad::Seen;
}

bool same_repository_state(const RepoSnapshot& a, const RepoSnapshot& b) {
    // The history's relative times age by themselves; what the repository holds is the ids and labels.
    auto same_commits = [](const std::vector<CommitRow>& x, const std::vector<CommitRow>& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const CommitRow& p, const CommitRow& q) {
            return p.id == q.id && p.labels == q.labels;
        });
    };
    return a.head_label == b.head_label && a.staged == b.staged && a.unstaged == b.unstaged &&
           a.untracked == b.untracked && a.branches == b.branches && a.tags == b.tags && a.stashes == b.stashes &&
           a.remotes == b.remotes && same_commits(a.commits, b.commits);
}

void GitClientApp::after_load(bool changed, bool outside) {
    // The load an operation asked for shows what the operation did: its text stays.
    if (m_status_load == StatusLoad::Pending && !outside) {
        m_status_load = StatusLoad::Seen;
        return;
    }
    if (!outside || !changed)
        return;
    // Another program changed the repository: the last result no longer describes it, and a question
    // asked about the old state is asked again at the next press.
    status_message.reset();
    checkout_question.reset();
    resolve_armed.reset();
    // It may have been another client of ours, whose operations join the same undo log.
    undo_armed.reset();
    read_undo_log();
}

void GitClientApp::refresh(Reload why) {
    if (!repo_path)
        return;
    if (why == Reload::Own)
        m_status_load = StatusLoad::Pending;
    if (m_loader) {
        // Whatever changed on disk up to now is covered by this load, the client's own writes included.
        if (m_watcher)
            m_watcher->discard_pending();
        m_outside_load = why == Reload::Outside;
        m_loader->request(*repo_path, history_window);
        return;
    }
    LoadTuning tuning;
    tuning.history_window = history_window;
    auto loaded = load_snapshot(*repo_path, tuning);
    if (!loaded) {
        show_load_failure(loaded.error().message());
        return;
    }
    bool changed = !same_repository_state(snapshot, loaded->snapshot);
    set_snapshot(std::move(*loaded), Selection::Keep);
    if (selected_commit >= snapshot.commits.size())
        selected_commit = 0;
    after_load(changed, why == Reload::Outside);
}

void GitClientApp::ensure_commit_files() {
    if (!repo_path || selected_commit >= snapshot.commits.size())
        return;
    CommitRow& row = snapshot.commits[selected_commit];
    if (std::find(m_files_known.begin(), m_files_known.end(), row.id) != m_files_known.end())
        return;
    m_files_known.push_back(row.id);
    // A failure leaves the list empty: the detail then shows no files, as for a commit that changed none.
    if (auto files = commit_files(*repo_path, row.id, k_commit_files_shown))
        row.files = std::move(*files);
}

std::string GitClientApp::checkout_question_text() const {
    using tk::I18n;
    if (!checkout_question)
        return {};
    const CheckoutQuestion& q = *checkout_question;
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits) {
        size_t n = q.left_behind.size();
        return n == 1 ? I18n::lookup(k_ask_left_behind_one)
                      : I18n::format(k_ask_left_behind, {{"count", I18n::count(n)}});
    }
    if (q.tracking.local_upstream.empty())
        return I18n::format(k_ask_tracks_nothing,
                            {{"local", q.tracking.local}, {"remote", q.tracking.remote_branch}});
    return I18n::format(k_ask_tracks_other, {{"local", q.tracking.local},
                                             {"upstream", q.tracking.local_upstream},
                                             {"remote", q.tracking.remote_branch}});
}

void GitClientApp::app_open_repository() {
    if (is_busy())
        return;
    std::string path(base::trim(path_input.text()));
    if (path.empty())
        return;
    auto loaded = load_snapshot(path);
    if (!loaded) {
        // A repository that is there but cannot be read says why.
        const base::Error& error = loaded.error();
        switch (error.code()) {
        case base::ErrorCode::NotFound: show_failure("No git repository at " + path); break;
        case base::ErrorCode::FailedPrecondition:
            show_failure("No git repository at " + path + ": " + error.message());
            break;
        default: show_failure(error.message()); break;
        }
        return;
    }
    repo_path = repository_root(path);
    set_snapshot(std::move(*loaded));
    undo_armed.reset();
    read_undo_log();
    fill_template();
    // Verdicts hold for the repository they were read in (its allowed signers, its gpg.program).
    stop_signature_and_wait();
    m_signatures.clear();
    history_window = k_history_window;
    choosing_repository = false;
    m_opened = base::lossy_utf8(repo_path->native());
    // Newest first at once; the settings document follows at the next sync.
    std::erase(recent_repositories, *m_opened);
    recent_repositories.insert(recent_repositories.begin(), *m_opened);
    // A window that follows the repository needs the new one's list of what to watch.
    if (live_updates())
        refresh();
    no_repository = false;
    status_message.reset();
    set_focus(focus::none);
    screen = Screen::Changes;
    apply_narrow_rule();
}

void GitClientApp::app_show_open() {
    if (no_repository || is_busy())
        return;
    choosing_repository = true;
    if (repo_path)
        path_input.set_text(base::lossy_utf8(repo_path->native()));
    status_message.reset();
    set_focus(focus::path);
}

void GitClientApp::app_cancel_open() {
    if (!choosing_repository)
        return;
    choosing_repository = false;
    status_message.reset();
    set_focus(focus::none);
}

base::Result<void> GitClientApp::start_remote(RemoteKind kind, std::optional<std::string> remote,
                                              std::optional<tk::actions::OperationId> id) {
    if (pending_remote)
        return base::fail(base::ErrorCode::Unavailable, tk::I18n::lookup(k_remote_busy));
    if (!repo_path)
        return base::fail(base::ErrorCode::FailedPrecondition, "remote operation requires a repository");
    auto channel = TRY(spawn_remote_worker(kind, *repo_path, std::move(remote)));
    status_message.reset();
    pending_remote = PendingRemote{std::move(channel), PendingRemote::State::Waiting, {}, id, false, kind};
    return {};
}

void GitClientApp::poll_remote() {
    if (!pending_remote || pending_remote->received())
        return;
    bool closed = false;
    auto message = pending_remote->channel->try_receive(closed);
    if (!message && !closed)
        return;
    if (message && !message->failure) {
        pending_remote->state = PendingRemote::State::Succeeded;
        show_result(remote_result_text(pending_remote->kind, message->outcome));
    } else if (pending_remote->channel->cancelled()) {
        // Stopped on the user's word: no failure, and nothing was changed.
        pending_remote->state = PendingRemote::State::Failed;
        pending_remote->failure = cancelled_text(pending_remote->kind);
        show_result(pending_remote->failure);
    } else {
        pending_remote->state = PendingRemote::State::Failed;
        pending_remote->failure = message ? *message->failure : tk::I18n::lookup(k_remote_worker_stopped);
        show_failure(pending_remote->failure);
    }
    if (!pending_remote->id)
        pending_remote.reset();
    // A pull that moved the branch, even one that failed half-way, can be undone from here on.
    if (m_pull_recording)
        finish_recording(m_pull_recording);
    refresh();
}

tk::actions::PollOutcome GitClientApp::poll_operation(const tk::actions::OperationId& id) {
    if (!pending_remote || pending_remote->id != id)
        return tk::actions::PollOutcome::nothing();
    poll_remote();
    if (pending_remote->received()) {
        PendingRemote done = std::move(*pending_remote);
        pending_remote.reset();
        if (done.state == PendingRemote::State::Succeeded)
            return tk::actions::PollOutcome::completed();
        return tk::actions::PollOutcome::failed("git.remote_failed", done.failure);
    }
    if (!pending_remote->reported) {
        pending_remote->reported = true;
        return tk::actions::PollOutcome::running("git.remote", tk::I18n::lookup(k_remote_running));
    }
    return tk::actions::PollOutcome::nothing();
}

void GitClientApp::perform(const GitClientOperation& operation) {
    auto done = run(operation, std::nullopt, Origin::Window);
    if (done)
        return;
    switch (m_asked) {
    case Asked::Checkout: show_result(checkout_question_text()); return;
    case Asked::Resolve: show_result(tk::I18n::format(k_ask_markers, {{"path", *resolve_armed}})); return;
    case Asked::Delete: return; // the button itself asks, "Delete?"
    case Asked::Undo: show_result(m_undo_question); return;
    case Asked::Nothing: break;
    }
    show_failure(failure_text(done.error()));
}

void GitClientApp::app_toggle_stage(ChangeArea area, size_t index) {
    const auto& list = entries(area);
    if (index >= list.size())
        return;
    const ChangeEntry& entry = list[index];
    if (entry.kind == ChangeKind::Conflicted)
        return perform(op::StageFile{entry.path, resolve_armed == entry.path});
    if (area == ChangeArea::Staged)
        return perform(op::UnstageFile{entry.path});
    perform(op::StageFile{entry.path});
}

void GitClientApp::app_press_drop_stash(uint64_t index) {
    if (drop_armed != index) {
        drop_armed = index;
        return;
    }
    drop_armed.reset();
    perform(op::DropStash{index});
}

void GitClientApp::app_press_delete_branch(const std::string& name) {
    // The second press of an armed "Delete?" deletes; a first press deletes at once what loses no commit.
    perform(op::DeleteBranch{name, delete_armed == name});
}

void GitClientApp::app_answer_checkout(CheckoutQuestion::Answer answer) {
    using Answer = CheckoutQuestion::Answer;
    using Kind = CheckoutQuestion::Kind;
    if (!checkout_question || is_busy())
        return;
    CheckoutQuestion q = *checkout_question;
    bool leaves = q.kind == Kind::LeavesCommits;
    bool detach = q.how == CheckoutQuestion::How::Detach;
    switch (answer) {
    case Answer::Cancel:
        checkout_question.reset();
        status_message.reset();
        return;
    case Answer::Anyway:
        if (leaves)
            perform(op::CheckoutBranch{q.target, true, detach});
        return;
    case Answer::Local:
        if (!leaves)
            perform(op::CheckoutBranch{q.tracking.local});
        return;
    case Answer::Detach:
        if (!leaves)
            perform(op::CheckoutBranch{q.target, false, true});
        return;
    case Answer::CreateBranch: {
        if (!leaves)
            return;
        std::string branch(base::trim(branch_input.text()));
        if (branch.empty()) {
            set_focus(focus::branch);
            show_result(tk::I18n::lookup(k_ask_name_branch));
            return;
        }
        // The branch holds the commits where they are; then the checkout that was asked for runs.
        if (auto created = run(op::CreateBranch{branch, true}); !created) {
            show_failure(failure_text(created.error()));
            return;
        }
        auto moved = run(op::CheckoutBranch{q.target, false, detach});
        std::string result = moved                       ? status_message.value_or("")
                             : m_asked == Asked::Checkout ? checkout_question_text()
                                                          : failure_text(moved.error());
        // Either way the branch now holds the commits, and the text says so.
        std::string text = tk::I18n::format(k_result_kept_commits, {{"branch", branch}, {"result", result}});
        if (moved)
            show_result(std::move(text));
        else
            show_failure(std::move(text));
        return;
    }
    }
}

tk::actions::DispatchOutcome GitClientApp::dispatch_operation(int kind, std::string_view type,
                                                              std::string_view payload) {
    using tk::actions::DispatchOutcome;
    if (type != "git_client.operation")
        return DispatchOutcome::not_handled();
    if (kind == 1 && pending_remote)
        return DispatchOutcome::failure(tk::I18n::lookup(k_remote_busy));
    auto decoded = decode_operation(payload);
    if (!decoded)
        return DispatchOutcome::failure(decoded.error().message());
    const op::Info& row = info(*decoded);
    if (kind == 0 || (kind == 1) == (row.kind == op::Kind::Navigation))
        return DispatchOutcome::failure("operation kind does not match Git operation");
    if (row.kind == op::Kind::Remote)
        return DispatchOutcome::failure("remote operations require lifecycle-aware action dispatch");
    auto done = run(*decoded);
    if (done)
        return DispatchOutcome::done();
    // A question the window would ask is a refusal here, with the words that answer it; nothing stays
    // armed.
    switch (m_asked) {
    case Asked::Checkout: checkout_question.reset(); break;
    case Asked::Resolve: resolve_armed.reset(); break;
    case Asked::Delete: delete_armed.reset(); break;
    case Asked::Undo: undo_armed.reset(); break;
    case Asked::Nothing: show_failure(failure_text(done.error())); break;
    }
    return DispatchOutcome::failure(failure_text(done.error()));
}
tk::actions::TrackedOutcome GitClientApp::dispatch_operation_tracked(const tk::actions::OperationId& id, int kind,
                                                                     std::string_view type, std::string_view payload) {
    using tk::actions::TrackedOutcome;
    if (type != "git_client.operation")
        return TrackedOutcome::not_handled();
    auto decoded = decode_operation(payload);
    if (!decoded)
        return TrackedOutcome::failure(decoded.error().message());
    if (kind == 1 && info(*decoded).kind == op::Kind::Remote) {
        if (auto started = run(*decoded, id); !started)
            return TrackedOutcome::failure(started.error().message());
        return TrackedOutcome::accepted();
    }
    auto outcome = dispatch_operation(kind, type, payload);
    switch (outcome.kind) {
    case tk::actions::DispatchOutcome::Kind::Done: return TrackedOutcome::completed();
    case tk::actions::DispatchOutcome::Kind::Failure: return TrackedOutcome::failure(outcome.text);
    default: return TrackedOutcome::not_handled();
    }
}

} // namespace gc
