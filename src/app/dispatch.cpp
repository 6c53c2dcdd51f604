// The application operations: each refuses to run while a remote operation is pending, validates against
// the current snapshot, calls the repository service (or, in the demonstration repository, changes the
// snapshot in memory), leaves its outcome in the status message and reloads the snapshot.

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

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string demo_commit_id(size_t commits_before) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%07llx", static_cast<unsigned long long>(2576 + 503 * commits_before));
    return buf;
}

const char* area_word(ChangeArea area) {
    switch (area) {
    case ChangeArea::Staged: return "staged";
    case ChangeArea::Unstaged: return "unstaged";
    default: return "untracked";
    }
}

// The status-line text of a failed local operation: its outer message, except that a repository that
// cannot be opened names the reason (an index extension libgit2 cannot read, the ownership check).
std::string failure_text(const base::Error& error) {
    if (error.code() == base::ErrorCode::FailedPrecondition)
        return error.chain();
    return error.message();
}

// A checkout question as an automation refusal: the question and what answers it there.
std::string automation_question(const CheckoutQuestion& q, const std::string& question) {
    if (q.kind == CheckoutQuestion::Kind::LeavesCommits) {
        std::string commits;
        for (const LostCommit& c : q.left_behind)
            commits += (commits.empty() ? "" : ", ") + c.short_id + " " + c.summary;
        return question + " (" + commits + "); create a branch for them, or check out with force to leave them";
    }
    return question + "; check out " + q.tracking.local + ", or " + q.target + " with detach";
}

std::optional<size_t> find_path(const std::vector<ChangeEntry>& list, const std::string& path) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].path == path)
            return i;
    return std::nullopt;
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

bool GitClientApp::finish(const base::Result<void>& outcome) {
    if (!outcome) {
        // A failure can follow a change (a branch made before its checkout failed), and a refused hunk most
        // often means the file changed since it was shown: the client's own reload shows what is there now
        // and keeps the text, where a reload for the watcher's news would take the text for stale.
        show_failure(failure_text(outcome.error()));
        refresh();
        return false;
    }
    status_message.reset();
    refresh();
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

void GitClientApp::after_demo_change() { select_first_area(); }

void GitClientApp::app_load_more_history() {
    if (!repo_path || snapshot.commits.size() < history_window)
        return;
    history_window += k_history_window;
    refresh();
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

void GitClientApp::app_stage_all() {
    if (is_busy())
        return;
    if (repo_path) {
        finish(stage_all(*repo_path));
        return;
    }
    for (auto& e : snapshot.unstaged) {
        e.area = ChangeArea::Staged;
        snapshot.staged.push_back(e);
    }
    for (auto& e : snapshot.untracked) {
        e.area = ChangeArea::Staged;
        e.kind = ChangeKind::Added;
        snapshot.staged.push_back(e);
    }
    snapshot.unstaged.clear();
    snapshot.untracked.clear();
    after_demo_change();
}

void GitClientApp::app_unstage_all() {
    if (is_busy())
        return;
    if (repo_path) {
        finish(unstage_all(*repo_path));
        return;
    }
    for (auto& e : snapshot.staged) {
        e.area = ChangeArea::Unstaged;
        snapshot.unstaged.push_back(e);
    }
    snapshot.staged.clear();
    after_demo_change();
}

void GitClientApp::app_toggle_stage(ChangeArea area, size_t index) {
    if (is_busy())
        return;
    const auto& list = entries(area);
    if (index >= list.size())
        return;
    if (repo_path) {
        const std::string& path = list[index].path;
        // A conflicted file's action marks it resolved; taking HEAD's side would drop the other side silently.
        // Content that still looks like it has conflict markers asks first; the second press marks it.
        if (list[index].kind == ChangeKind::Conflicted) {
            if (resolve_armed != path) {
                auto marked = has_conflict_markers(*repo_path, path);
                if (!marked) {
                    show_failure(failure_text(marked.error()));
                    return;
                }
                if (*marked) {
                    resolve_armed = path;
                    show_result(tk::I18n::format(k_ask_markers, {{"path", path}}));
                    return;
                }
            }
            std::string resolved = path;
            resolve_armed.reset();
            finish(resolve_conflict(*repo_path, resolved, Markers::Accept));
            return;
        }
        finish(area == ChangeArea::Staged ? unstage_file(*repo_path, path) : stage_file(*repo_path, path));
        return;
    }
    auto& from = area == ChangeArea::Staged ? snapshot.staged
                 : area == ChangeArea::Unstaged ? snapshot.unstaged
                                                : snapshot.untracked;
    ChangeEntry entry = from[index];
    from.erase(from.begin() + static_cast<ptrdiff_t>(index));
    if (area == ChangeArea::Staged) {
        entry.area = ChangeArea::Unstaged;
        snapshot.unstaged.push_back(entry);
    } else {
        if (area == ChangeArea::Untracked)
            entry.kind = ChangeKind::Added;
        entry.area = ChangeArea::Staged;
        snapshot.staged.push_back(entry);
    }
    after_demo_change();
}

void GitClientApp::app_discard_file(ChangeArea area, size_t index) {
    if (is_busy())
        return;
    discard_confirm = DiscardConfirm::idle();
    if (!repo_path)
        return;
    const auto& list = entries(area);
    if (index >= list.size())
        return;
    std::string path = list[index].path;
    if (finish(discard_file(*repo_path, path)))
        show_result(tk::I18n::format(k_result_discarded, {{"path", path}}));
}

void GitClientApp::app_toggle_hunk(const HunkIdentity& hunk) {
    if (is_busy() || !selected_area)
        return;
    if (!repo_path)
        return app_toggle_stage(*selected_area, selected_change);
    const ChangeEntry* entry = selected_entry();
    if (!entry || entry->kind == ChangeKind::Conflicted)
        return;
    std::string path = entry->path;
    finish(*selected_area == ChangeArea::Staged ? unstage_hunk(*repo_path, path, hunk)
                                                     : stage_hunk(*repo_path, path, hunk));
}

void GitClientApp::app_discard_hunk(const HunkIdentity& hunk) {
    if (is_busy() || !selected_area || *selected_area == ChangeArea::Staged || !repo_path)
        return;
    const ChangeEntry* entry = selected_entry();
    if (!entry)
        return;
    std::string path = entry->path;
    if (finish(discard_hunk(*repo_path, path, hunk)))
        show_result(tk::I18n::format(k_result_discarded_hunk, {{"path", path}}));
}

void GitClientApp::app_commit() {
    if (is_busy())
        return;
    if (snapshot.staged.empty() || base::trim(commit_input.text()).empty())
        return;
    if (repo_path) {
        std::string message = commit_input.text();
        auto created = create_commit(*repo_path, message);
        finish(created ? base::Result<void>{} : base::Result<void>(std::unexpected(created.error())));
        if (!created)
            return;
        std::string summary(base::trim(std::string_view(message).substr(0, message.find('\n'))));
        show_result(tk::I18n::format(k_result_committed, {{"id", *created}, {"summary", summary}}));
        commit_input.set_text("");
        set_focus(focus::none);
        switch_screen(Screen::History);
        selected_commit = 0;
        history_scroll = 0;
        return;
    }
    // The demonstration commit goes on top of the in-memory history.
    const std::string& message = commit_input.text();
    CommitRow row;
    row.id = demo_commit_id(snapshot.commits.size());
    size_t nl = message.find('\n');
    row.summary = message.substr(0, nl);
    if (nl != std::string::npos)
        row.body = std::string(base::trim(std::string_view(message).substr(nl + 1)));
    row.author_name = snapshot.user_name;
    row.author_email = snapshot.user_email;
    row.relative_time = "just now";
    row.time = now_seconds();
    if (!snapshot.commits.empty()) {
        CommitRow& top = snapshot.commits.front();
        row.parents.push_back(top.id);
        std::erase_if(top.labels, [&](const RefLabel& l) {
            return l.kind == RefLabelKind::Head || l.name == snapshot.head_label;
        });
    }
    row.labels = {{"HEAD", RefLabelKind::Head}, {snapshot.head_label, RefLabelKind::LocalBranch}};
    row.files = std::move(snapshot.staged);
    snapshot.staged.clear();
    snapshot.commits.insert(snapshot.commits.begin(), std::move(row));
    history_graph = layout_history(snapshot.commits);
    snapshot.graph_width = history_graph.width;
    commit_input.set_text("");
    set_focus(focus::none);
    select_first_area();
}

void GitClientApp::app_create_branch() {
    if (is_busy())
        return;
    std::string name(base::trim(branch_input.text()));
    if (name.empty() || !repo_path)
        return;
    auto created = create_branch(*repo_path, name);
    if (finish(created))
        show_result(tk::I18n::format(k_result_created_branch, {{"name", name}}));
    if (created) {
        branch_input.set_text("");
        set_focus(focus::none);
        // The new branch holds whatever a detached HEAD held: a question about leaving it is answered.
        checkout_question.reset();
    }
}

void GitClientApp::app_branch_command(const BranchCommand& command) {
    if (is_busy() || !repo_path)
        return;
    delete_armed.reset();
    switch (command.kind) {
    case BranchCommand::Kind::Checkout: app_checkout(command.name); return;
    case BranchCommand::Kind::Delete: {
        auto deleted = delete_branch(*repo_path, command.name);
        if (!deleted) {
            finish(std::unexpected(deleted.error()));
            return;
        }
        finish({});
        // The id lets the user bring the branch back (git branch NAME ID).
        show_result(tk::I18n::format(k_result_deleted_branch, {{"name", command.name}, {"id", *deleted}}));
        return;
    }
    case BranchCommand::Kind::ApplyStash: {
        auto applied = apply_stash(*repo_path, command.stash);
        if (!applied) {
            finish(std::unexpected(applied.error()));
            return;
        }
        finish({});
        if (size_t n = applied->conflicts)
            show_result(n == 1 ? tk::I18n::lookup(k_result_stash_conflicts_one)
                               : tk::I18n::format(k_result_stash_conflicts, {{"count", std::to_string(n)}}));
        else
            show_result(tk::I18n::format(k_result_stash_applied, {{"index", std::to_string(command.stash)}}));
        return;
    }
    }
}

bool GitClientApp::app_checkout(const std::string& name, Leave leave, CheckoutQuestion::How how) {
    using How = CheckoutQuestion::How;
    if (is_busy() || !repo_path)
        return false;
    delete_armed.reset();
    checkout_question.reset();
    std::optional<TrackingBranch> tracking;
    if (how == How::Follow) {
        auto found = tracking_branch(*repo_path, name);
        if (!found) {
            show_failure(failure_text(found.error()));
            return false;
        }
        tracking = std::move(*found);
    }
    if (tracking && tracking->state == TrackingBranch::State::TracksOther) {
        checkout_question = CheckoutQuestion{CheckoutQuestion::Kind::LocalTracksOther, how, name, {}, *tracking};
        show_result(checkout_question_text());
        return false;
    }
    // Where HEAD would go: the local branch, or the remote-tracking branch a new local branch starts at.
    std::string target = name;
    if (tracking)
        target = tracking->state == TrackingBranch::State::Tracks ? "refs/heads/" + tracking->local
                                                                   : "refs/remotes/" + tracking->remote_branch;
    if (leave == Leave::Ask) {
        auto lost = commits_left_behind(*repo_path, target);
        if (!lost) {
            show_failure(failure_text(lost.error()));
            return false;
        }
        if (!lost->empty()) {
            checkout_question =
                CheckoutQuestion{CheckoutQuestion::Kind::LeavesCommits, how, name, std::move(*lost), {}};
            show_result(checkout_question_text());
            return false;
        }
    }
    if (tracking) {
        if (!finish(checkout_tracking(*repo_path, *tracking)))
            return false;
        if (tracking->state == TrackingBranch::State::Absent)
            show_result(tk::I18n::format(k_result_tracking,
                                         {{"name", tracking->local}, {"remote", tracking->remote_branch}}));
        else
            show_result(tk::I18n::format(k_result_checked_out, {{"name", tracking->local}}));
        return true;
    }
    base::Result<CheckedOut> done = CheckedOut::Detached;
    if (how == How::Detach) {
        if (auto detached = checkout_detached(*repo_path, name); !detached)
            done = std::unexpected(std::move(detached).error());
    } else {
        done = checkout_revision(*repo_path, name);
    }
    if (!finish(done ? base::Result<void>{} : base::Result<void>(std::unexpected(done.error()))))
        return false;
    // A detached HEAD is said in git's words, so that a commit made there is not made unawares.
    show_result(tk::I18n::format(*done == CheckedOut::Detached ? k_result_detached : k_result_checked_out,
                                 {{"name", name}}));
    return true;
}

void GitClientApp::app_answer_checkout(CheckoutQuestion::Answer answer) {
    using Answer = CheckoutQuestion::Answer;
    using Kind = CheckoutQuestion::Kind;
    if (!checkout_question || is_busy())
        return;
    CheckoutQuestion q = *checkout_question;
    bool leaves = q.kind == Kind::LeavesCommits;
    switch (answer) {
    case Answer::Cancel:
        checkout_question.reset();
        status_message.reset();
        return;
    case Answer::Anyway:
        if (leaves)
            app_checkout(q.target, Leave::Commits, q.how);
        return;
    case Answer::Local:
        if (!leaves)
            app_checkout(q.tracking.local);
        return;
    case Answer::Detach:
        if (!leaves)
            app_checkout(q.target, Leave::Ask, CheckoutQuestion::How::Detach);
        return;
    case Answer::CreateBranch: {
        if (!leaves || !repo_path)
            return;
        std::string branch(base::trim(branch_input.text()));
        if (branch.empty()) {
            set_focus(focus::branch);
            show_result(tk::I18n::lookup(k_ask_name_branch));
            return;
        }
        // The branch holds the commits where they are; then the checkout that was asked for runs.
        if (auto created = create_branch_at_head(*repo_path, branch); !created) {
            show_failure(failure_text(created.error()));
            return;
        }
        branch_input.set_text("");
        set_focus(focus::none);
        bool moved = app_checkout(q.target, Leave::Ask, q.how);
        std::string text = tk::I18n::format(k_result_kept_commits,
                                            {{"branch", branch}, {"result", status_message.value_or("")}});
        // Either way the branch now holds the commits, and the text says so.
        if (moved)
            show_result(std::move(text));
        else
            show_failure(std::move(text));
        return;
    }
    }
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

void GitClientApp::app_press_delete_branch(const std::string& name) {
    if (is_busy() || !repo_path)
        return;
    if (delete_armed == name)
        return app_branch_command({BranchCommand::Kind::Delete, name});
    // A branch another work tree has checked out cannot go: say where at once rather than ask first.
    if (auto where = checked_out_elsewhere(*repo_path, name); where && *where) {
        delete_armed.reset();
        show_failure("branch " + name + " is checked out in the work tree at " + **where);
        return;
    }
    auto contained = branch_is_contained(*repo_path, name);
    if (!contained) {
        delete_armed.reset();
        show_failure(failure_text(contained.error()));
        return;
    }
    if (*contained)
        return app_branch_command({BranchCommand::Kind::Delete, name});
    delete_armed = name;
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

std::optional<std::string> GitClientApp::start_remote(RemoteKind kind, std::optional<std::string> remote,
                                                      std::optional<tk::actions::OperationId> id) {
    if (pending_remote)
        return tk::I18n::lookup(k_remote_busy);
    if (!repo_path)
        return std::string("remote operation requires a repository");
    auto channel = spawn_remote_worker(kind, *repo_path, std::move(remote));
    if (!channel)
        return channel.error().message();
    status_message.reset();
    pending_remote = PendingRemote{std::move(*channel), PendingRemote::State::Waiting, {}, id, false, kind};
    return std::nullopt;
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

// Runs a decoded operation; a failure of the table's own validation comes back as its text.
std::optional<std::string> GitClientApp::run_operation(const GitClientOperation& operation) {
    return std::visit(
        [&](const auto& o) -> std::optional<std::string> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::ShowChanges>) {
                switch_screen(Screen::Changes);
            } else if constexpr (std::is_same_v<T, op::ShowHistory>) {
                switch_screen(Screen::History);
            } else if constexpr (std::is_same_v<T, op::ShowBranches>) {
                switch_screen(Screen::Branches);
            } else if constexpr (std::is_same_v<T, op::OpenChange>) {
                std::optional<ChangeArea> area;
                for (ChangeArea a : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked})
                    if (o.area == area_word(a))
                        area = a;
                if (!area)
                    return "unknown change area";
                auto index = find_path(entries(*area), o.path);
                if (!index)
                    return "changed file no longer exists";
                switch_screen(Screen::Changes);
                select_change(*area, *index);
                diff_scroll = 0;
            } else if constexpr (std::is_same_v<T, op::OpenCommit>) {
                for (size_t i = 0; i < snapshot.commits.size(); ++i)
                    if (snapshot.commits[i].id == o.id) {
                        switch_screen(Screen::History);
                        selected_commit = i;
                        detail_scroll = 0;
                        return std::nullopt;
                    }
                return "commit is outside the current history window";
            } else if constexpr (std::is_same_v<T, op::StageAll>) {
                app_stage_all();
            } else if constexpr (std::is_same_v<T, op::UnstageAll>) {
                app_unstage_all();
            } else if constexpr (std::is_same_v<T, op::StageFile>) {
                // A conflicted file is staged by marking it resolved, as `git add` does; content that looks
                // like it still has conflict markers takes `force`, as the window takes a second press.
                if (auto c = find_path(snapshot.staged, o.path);
                    c && snapshot.staged[*c].kind == ChangeKind::Conflicted && repo_path) {
                    if (!o.force) {
                        auto marked = has_conflict_markers(*repo_path, o.path);
                        if (!marked)
                            return failure_text(marked.error());
                        if (*marked)
                            return o.path + " still has conflict markers; resolve them, or stage it with force to "
                                            "mark it resolved as it is";
                    }
                    resolve_armed = o.path;
                    app_toggle_stage(ChangeArea::Staged, *c);
                } else if (auto i = find_path(snapshot.unstaged, o.path))
                    app_toggle_stage(ChangeArea::Unstaged, *i);
                else if (auto j = find_path(snapshot.untracked, o.path))
                    app_toggle_stage(ChangeArea::Untracked, *j);
                else
                    return "file is no longer unstaged";
            } else if constexpr (std::is_same_v<T, op::UnstageFile>) {
                auto i = find_path(snapshot.staged, o.path);
                if (!i)
                    return "file is no longer staged";
                // Unstaging cannot undo a conflict: resetting the path to HEAD would drop the other side.
                if (snapshot.staged[*i].kind == ChangeKind::Conflicted)
                    return o.path + " is in conflict; stage it to mark it resolved";
                app_toggle_stage(ChangeArea::Staged, *i);
            } else if constexpr (std::is_same_v<T, op::DiscardFile>) {
                ChangeArea area = ChangeArea::Unstaged;
                auto i = find_path(snapshot.unstaged, o.path);
                if (!i) {
                    area = ChangeArea::Untracked;
                    i = find_path(snapshot.untracked, o.path);
                }
                if (!i)
                    return "file has no worktree changes";
                if (!repo_path)
                    return "discard is unavailable in the demonstration repository";
                app_discard_file(area, *i);
            } else if constexpr (std::is_same_v<T, op::Commit>) {
                if (snapshot.staged.empty())
                    return "there are no staged changes to commit";
                if (base::trim(o.message).empty())
                    return "commit message cannot be empty";
                commit_input.set_text(o.message);
                app_commit();
            } else if constexpr (std::is_same_v<T, op::CreateBranch>) {
                if (base::trim(o.name).empty())
                    return "branch name cannot be empty";
                if (!repo_path)
                    return "branch creation requires a real repository";
                branch_input.set_text(o.name);
                app_create_branch();
            } else if constexpr (std::is_same_v<T, op::CheckoutBranch>) {
                app_checkout(o.name, o.force ? Leave::Commits : Leave::Ask,
                             o.detach ? CheckoutQuestion::How::Detach : CheckoutQuestion::How::Follow);
                // The window's question is a refusal here, with the words that answer it.
                if (checkout_question) {
                    std::string text = automation_question(*checkout_question, checkout_question_text());
                    checkout_question.reset();
                    status_message.reset();
                    return text;
                }
            } else if constexpr (std::is_same_v<T, op::DeleteBranch>) {
                // What the window asks about ("Delete?") takes `force` here; a branch another work tree has
                // checked out is refused first, with where, as git refuses it.
                if (repo_path) {
                    auto where = checked_out_elsewhere(*repo_path, o.name);
                    if (!where)
                        return failure_text(where.error());
                    if (*where)
                        return "branch " + o.name + " is checked out in the work tree at " + **where;
                }
                if (!o.force && repo_path) {
                    auto contained = branch_is_contained(*repo_path, o.name);
                    if (!contained)
                        return failure_text(contained.error());
                    if (!*contained)
                        return "branch " + o.name + " is not fully merged: its commits are on no other branch and "
                                                    "not on its upstream; delete it with force to lose them";
                }
                app_branch_command({BranchCommand::Kind::Delete, o.name});
            } else if constexpr (std::is_same_v<T, op::ApplyStash>) {
                app_branch_command({BranchCommand::Kind::ApplyStash, {}, static_cast<size_t>(o.index)});
            } else if constexpr (std::is_same_v<T, op::SaveStash>) {
                if (!repo_path)
                    return "stashing requires a real repository";
                auto saved = save_stash(*repo_path, o.message);
                if (!saved)
                    return saved.error().message();
                refresh();
                show_result(tk::I18n::format(k_result_stash_saved, {{"id", *saved}}));
            } else {
                return "remote operations require lifecycle-aware action dispatch";
            }
            return std::nullopt;
        },
        operation);
}

tk::actions::DispatchOutcome GitClientApp::dispatch_operation(int kind, std::string_view type,
                                                              std::string_view payload) {
    using tk::actions::DispatchOutcome;
    if (type != "git_client.operation")
        return DispatchOutcome::not_handled();
    if (kind == 1 && is_busy())
        return DispatchOutcome::failure(tk::I18n::lookup(k_remote_busy));
    auto decoded = decode_operation(payload);
    if (!decoded)
        return DispatchOutcome::failure(decoded.error().message());
    bool navigation = is_navigation(*decoded);
    if (kind == 0 || (kind == 1) == navigation)
        return DispatchOutcome::failure("operation kind does not match Git operation");
    if (std::holds_alternative<op::Fetch>(*decoded) || std::holds_alternative<op::Pull>(*decoded) ||
        std::holds_alternative<op::Push>(*decoded))
        return DispatchOutcome::failure("remote operations require lifecycle-aware action dispatch");
    if (auto failure = run_operation(*decoded))
        return DispatchOutcome::failure(*failure);
    if (kind == 1 && status_message && status_tone == StatusTone::Failure)
        return DispatchOutcome::failure(*status_message);
    return DispatchOutcome::done();
}

tk::actions::TrackedOutcome GitClientApp::dispatch_operation_tracked(const tk::actions::OperationId& id, int kind,
                                                                     std::string_view type, std::string_view payload) {
    using tk::actions::TrackedOutcome;
    if (type != "git_client.operation")
        return TrackedOutcome::not_handled();
    auto decoded = decode_operation(payload);
    if (!decoded)
        return TrackedOutcome::failure(decoded.error().message());
    if (kind == 1) {
        std::optional<std::pair<RemoteKind, std::string>> remote;
        if (auto* f = std::get_if<op::Fetch>(&*decoded))
            remote = {RemoteKind::Fetch, f->remote};
        else if (auto* p = std::get_if<op::Pull>(&*decoded))
            remote = {RemoteKind::Pull, p->remote};
        else if (auto* q = std::get_if<op::Push>(&*decoded))
            remote = {RemoteKind::Push, q->remote};
        if (remote) {
            if (auto failure = start_remote(remote->first, remote->second, id))
                return TrackedOutcome::failure(*failure);
            return TrackedOutcome::accepted();
        }
    }
    auto outcome = dispatch_operation(kind, type, payload);
    switch (outcome.kind) {
    case tk::actions::DispatchOutcome::Kind::Done: return TrackedOutcome::completed();
    case tk::actions::DispatchOutcome::Kind::Failure: return TrackedOutcome::failure(outcome.text);
    default: return TrackedOutcome::not_handled();
    }
}

} // namespace gc
