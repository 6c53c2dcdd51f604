#pragma once

// GitClientApp: the one application object. It holds the repository snapshot on show, the selection, the
// view settings, the one remote operation that may be running, the three text inputs, and the geometry
// that the last painted frame left for input handling. The toolkit drives it on the UI thread.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/loader.h"
#include "app/remote_worker.h"
#include "app/settings.h"
#include "repo/load_tuning.h"
#include "repo/ops/commit_ops.h"
#include "repo/ops/signing.h"
#include "repo/snapshot.h"
#include "repo/undo/undo.h"
#include "toolkit/ui/action_host.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/text_input.h"
#include "toolkit/ui/watcher.h"
#include "toolkit/ui/widgets.h"

namespace gc {

// The changed files the commit detail lists at most.
inline constexpr size_t k_commit_files_shown = 500;

enum class Screen : uint8_t { Changes = 0, History = 1, Branches = 2 };

// Which text input has keyboard focus.
namespace focus {
inline constexpr uint8_t commit = 0;
inline constexpr uint8_t branch = 1;
inline constexpr uint8_t path = 2;
inline constexpr uint8_t none = 255;
} // namespace focus

struct DiscardConfirm {
    enum class Kind : uint8_t { FileArmed = 0, HunkArmed = 1, Idle = 2 } kind = Kind::Idle;
    size_t hunk = 0;

    static DiscardConfirm idle() { return {}; }
    static DiscardConfirm file() { return {Kind::FileArmed, 0}; }
    static DiscardConfirm hunk_armed(size_t h) { return {Kind::HunkArmed, h}; }
    bool file_armed() const { return kind == Kind::FileArmed; }
    bool hunk_armed_for(size_t h) const { return kind == Kind::HunkArmed && hunk == h; }
    bool operator==(const DiscardConfirm&) const = default;
};

// What the last frame drew where, for input handling and accessibility.
// A checkout that asks before it runs, and the answers it offers.
struct CheckoutQuestion {
    enum class Kind : uint8_t {
        LeavesCommits,    // HEAD is detached on commits that nothing else holds
        LocalTracksOther, // a remote-tracking branch whose local namesake tracks something else
    } kind = Kind::LeavesCommits;
    enum class Answer : uint8_t {
        CreateBranch, // LeavesCommits: a branch (named in the branch input) keeps them, then the checkout runs
        Anyway,       // LeavesCommits: check out and leave them
        Local,        // LocalTracksOther: check out the local branch
        Detach,       // LocalTracksOther: a detached HEAD at the remote-tracking branch
        Cancel,
    };
    enum class How : uint8_t { Follow, Detach } how = How::Follow;
    std::string target;                  // what the checkout is of
    std::vector<LostCommit> left_behind; // LeavesCommits, newest first
    TrackingBranch tracking;             // LocalTracksOther
};

class GitClientApp;

// The confirmations a second press completes: "Discard file?" and "Discard?" of a hunk, "Delete?" of a
// branch, and marking a file that still looks conflicted resolved.
enum class Confirmation : uint8_t { None, Discard, Delete, Resolve, Undo, Drop };

// The painting and input half of the application, supplied by the user-interface layer.
class AppView {
public:
    virtual ~AppView() = default;
    virtual void paint(GitClientApp& app, tk::PaintContext& ctx) = 0;
    virtual bool handle_event(GitClientApp& app, const tk::Event& event, tk::EventContext& ctx) = 0;
    virtual tk::AccessNode accessibility_tree(GitClientApp& app);
    virtual std::optional<tk::Rect> accessibility_node_bounds(GitClientApp& app, std::span<const size_t> path);
    virtual bool perform_accessibility_action(GitClientApp& app, std::string_view id, const tk::AccessAction& action);
};

class GitClientApp : public tk::Application {
public:
    static constexpr std::chrono::milliseconds k_close_wait{5000};
    ~GitClientApp() override;
    // The application for a loaded snapshot of the repository at `repo_path`. Reads
    // GIT_CLIENT_SCREEN, GIT_CLIENT_SPLIT and GIT_CLIENT_FLAP_OPEN.
    GitClientApp(LoadedSnapshot loaded, std::optional<std::filesystem::path> repo_path);
    // The empty state: no repository open.
    static std::unique_ptr<GitClientApp> without_repository();

    void set_view(std::unique_ptr<AppView> view) { m_view = std::move(view); }
    const AppView* view() const { return m_view.get(); }
    AppView* view() { return m_view.get(); }

    // --- State (Part of the application's contract with its views and tests) ---
    // Whatever must live as long as the application, such as the demonstration repository's folder. Declared
    // first, so that it goes last, after every member that may still touch the repository.
    std::shared_ptr<void> keep_alive;
    tk::TextInput commit_input;
    tk::TextInput branch_input;
    tk::TextInput path_input;

    RepoSnapshot snapshot;
    DiffMap diff_map;
    HistoryGraph history_graph;
    std::optional<std::filesystem::path> repo_path;
    bool no_repository = false;
    // The open view over an open repository (Ctrl+O, "Open…"); Escape goes back to the repository.
    bool choosing_repository = false;
    // The last repositories opened, newest first (from the settings document).
    std::vector<std::string> recent_repositories;
    bool showing_open_view() const { return no_repository || choosing_repository; }

    Screen screen = Screen::Changes;
    std::optional<ChangeArea> selected_area;
    size_t selected_change = 0;
    size_t selected_commit = 0;
    // Commits the history window holds; "Load 400 more" makes it longer.
    size_t history_window = k_history_window;
    double panel_scroll = 0, diff_scroll = 0, history_scroll = 0, detail_scroll = 0;
    double diff_scroll_x = 0; // sideways, for lines longer than the diff is wide
    std::array<double, 4> card_scroll{}; // the Branches screen's cards, in card order
    uint8_t focus = focus::none;
    // The control (an accessibility element id) that has keyboard focus while no text input has it; any
    // set_focus takes it away.
    std::optional<std::string> focused_control;
    DiscardConfirm discard_confirm;
    // The local branch whose delete button asks "Delete?": its commits are on no other branch.
    std::optional<std::string> delete_armed;
    // The conflicted file whose content still looks like it has conflict markers: the next press of its
    // action marks it resolved as it is.
    std::optional<std::string> resolve_armed;
    // The stash entry whose drop button asks "Drop?": the next press drops it.
    std::optional<uint64_t> drop_armed;
    // A stash row's Drop: the first press asks, the second drops.
    void app_press_drop_stash(uint64_t index);
    // Lines of one hunk selected in the diff, by their position in the hunk (0 the line after its header):
    // the hunk's buttons then act on them alone.
    struct LineSelection {
        std::string path;
        bool staged = false;
        size_t hunk = 0;
        HunkIdentity identity;
        std::vector<size_t> lines; // ascending
        size_t anchor = 0;         // where Shift extends from
    };
    std::optional<LineSelection> line_selection;
    // Selects a changed line of the shown diff: alone, extended from the last one (Shift) or toggled (Ctrl).
    enum class LineSelect : uint8_t { Only, Extend, Toggle };
    void select_line(size_t hunk, size_t position, LineSelect how);
    // The undo log of this work tree, newest first: read when the repository opens and after every
    // operation, so that the window can name what Ctrl+Z undoes.
    std::vector<undo::Entry> undo_log;
    // The entry whose undo or redo asked before overwriting what changed since: the next press overwrites.
    struct UndoArmed {
        uint64_t id = 0;
        enum class Way : uint8_t { Undo, Redo } way = Way::Undo;
        bool operator==(const UndoArmed&) const = default;
    };
    std::optional<UndoArmed> undo_armed;
    // What Ctrl+Z and Ctrl+Shift+Z would act on now, from the log.
    const undo::Entry* next_undo() const;
    const undo::Entry* next_redo() const;
    // Rereads the undo log; a log that cannot be read reads as empty.
    void read_undo_log();
    // The checkout that waits for an answer (Branches screen).
    std::optional<CheckoutQuestion> checkout_question;
    tk::FlapState flap;
    std::chrono::steady_clock::time_point last_frame;

    ViewSettings view_settings;
    bool settings_synced = false;
    bool settings_from_env = false;
    std::optional<PendingRemote> pending_remote;
    std::optional<std::string> status_message;
    // Whether the status message reports a failure (painted as an error) or the result of an operation.
    enum class StatusTone : uint8_t { Failure, Result } status_tone = StatusTone::Failure;
    tk::actions::ActionHost action_host;

    // The window's content area, from the last layout.
    tk::Rect bounds;

    // --- Operations on the state ---
    // Takes a new snapshot. With Selection::Keep the selected file stays selected (same path, whichever list
    // it is in now), or its nearest neighbour when it left every list; Selection::First selects the first.
    enum class Selection { Keep, First };
    void set_snapshot(LoadedSnapshot loaded, Selection rule = Selection::First);
    // The first non-empty area (staged, unstaged, untracked) and its first entry, or no selection.
    void select_first_area();
    // Selects entry `index` of `area` (or nothing); a change of the selected file disarms a discard.
    void select_change(std::optional<ChangeArea> area, size_t index);
    const std::vector<ChangeEntry>& entries(ChangeArea area) const;
    const ChangeEntry* selected_entry() const;
    const FileDiff* selected_diff() const;

    void switch_screen(Screen screen);
    void set_focus(uint8_t value);
    // The flap's narrow rule: the arrangement for the current width and screen.
    bool narrow_flap() const;
    bool flap_open() const;
    double flap_target() const;
    void apply_narrow_rule();
    // Opens or closes the flap as the user asks (the navigation toggle, Escape, a press beside it).
    void set_flap_open(bool open) { flap.user_open = open; }
    // Moves the flap towards its target for the time since the last frame.
    void animate_flap(std::chrono::steady_clock::time_point now);

    // Reloads the snapshot: synchronously, or with live updates on the loader thread. A reload for outside
    // changes (the watcher, the refresh button, coming back to the window) that finds the repository changed
    // clears a result text that no longer describes it.
    enum class Reload : uint8_t { Own, Outside };
    void refresh(Reload why = Reload::Own);
    // Takes back every armed confirmation but `keep`'s.
    void disarm(Confirmation keep = Confirmation::None);
    // Answers whether any confirmation is armed.
    bool armed() const {
        return discard_confirm != DiscardConfirm::idle() || delete_armed || resolve_armed || undo_armed || drop_armed;
    }
    // The diff's "Discard file" button: the first press arms it, the second discards the selected file.
    void app_press_discard_file();
    // A hunk's "Discard" button: the first press arms it, the second discards that hunk.
    void app_press_discard_hunk(size_t hunk, const HunkIdentity& identity);
    // Selects a file of the changes panel and shows its diff from the top.
    void open_change(ChangeArea area, size_t index);
    // Selects commit `index` of the history (the last one past the end) and shows its detail from the top.
    void select_commit(size_t index);
    // Fills the changed files of the selected commit, once per commit and snapshot (loads leave them out).
    void ensure_commit_files();
    // Live updates, for a real window: loads on the loader thread, reloads when the repository changes on
    // disk (watched with inotify) or the window becomes active again.
    void enable_live_updates();
    bool live_updates() const { return m_loader != nullptr; }
    // A load is requested or running on the loader thread.
    bool loading() const { return m_loader && m_loader->busy(); }
    // Applies a finished background load, if one is waiting.
    void take_finished_load();
    // Background loads applied so far (tests).
    size_t loads_applied() const { return m_loads_applied; }
    // Paths that changed on disk: reloads when one of them is part of the repository's state.
    void on_paths_changed(const std::vector<std::string>& paths);
    void show_failure(std::string text);
    // A load that failed: its reason on the status line, unless the operation that asked for the load
    // failed and says so there already.
    void show_load_failure(std::string text);
    void show_result(std::string text);
    // Whether a remote operation is pending; says so on the status line when one is.
    bool is_busy();

    // Runs an operation, whoever asks for it: the window, the keys, accessibility or automation. The text
    // of a success goes to the status line; a failure is returned, for the caller to show once. A refusal
    // that the window turns into a question (a checkout that would leave commits, a file that still looks
    // conflicted, a branch whose commits would be lost) leaves that question armed. `tracking` is the
    // automation id of a remote operation that reports its end.
    // From the window a commit runs on a worker of its own (hooks and signing may take long); elsewhere it
    // runs before run returns.
    enum class Origin : uint8_t { Automation, Window };
    base::Result<void> run(const GitClientOperation& operation,
                           std::optional<tk::actions::OperationId> tracking = std::nullopt,
                           Origin origin = Origin::Automation);
    // A commit started from the window is running its hooks or its signing.
    bool committing() const { return m_commit != nullptr; }
    // Takes a finished commit's result, if one is waiting: its outcome goes to the status line.
    void poll_commit();
    // Asks a running commit's hook or signing program to stop; nothing is committed then.
    void cancel_commit();
    // Whether the next commit from the window amends HEAD's commit (the "Amend" toggle), and whether it skips
    // the pre-commit and commit-msg hooks (the "Skip hooks" toggle, for one commit).
    bool amend = false;
    bool skip_hooks = false;
    // Whether the window's commits carry the committer's Signed-off-by trailer (the "Sign off" toggle, which
    // stays as set, as a team's habit does).
    bool signoff = false;
    // The whole text of a failed commit whose status line shows only its first line (a hook's or a signing
    // program's output), with that line: the window offers it while the status line still shows the line.
    struct FailureDetails {
        std::string status;
        std::string text;
    };
    std::optional<FailureDetails> failure_details;
    const FailureDetails* shown_failure_details() const;
    // The text of commit.template ("" when none is configured): it fills an empty message editor when the
    // repository opens and after each commit, and a message left as it is does not commit (as under git).
    std::string commit_template;
    // Reads commit.template again; the editor takes it when it is empty or still holds the last template.
    // A template that cannot be read is said on the status line.
    void fill_template();
    // Turns the amend toggle on or off; on, an empty editor (or one holding just the template) takes HEAD's
    // message, and a HEAD already on its upstream is named, as amending it will need a force push; off, an
    // editor still holding HEAD's message goes back to the template.
    void set_amend(bool on);
    // --- The signature of the commit the history shows, verified on a worker of its own ---
    // What is known of a commit's signature: the verdict of its verification, or why it could not run.
    struct SignatureVerdict {
        std::optional<CommitSignature> signature;
        std::string failure; // when there is no signature: the verification's error
    };
    // The verdict for commit `id` (a full id); none while it is not known yet. Verdicts are kept per commit
    // for as long as the window is open.
    const SignatureVerdict* signature_of(const std::string& id) const;
    // Starts verifying the selected commit's signature when its verdict is not known yet and no
    // verification runs; a verification runs at a time, the next one starts when it is done.
    void ensure_signature();
    // A verification is running on its worker.
    bool checking_signature() const { return m_signature != nullptr; }
    // Takes a finished verification's verdict, if one is waiting.
    void poll_signature();
    // The window's edge: runs the operation and shows its failure, or the question it asks, on the status
    // line.
    void perform(const GitClientOperation& operation);
    // A file row's action: stages an unstaged or untracked file, unstages a staged one, marks a conflicted
    // one resolved (asking first while it still looks conflicted).
    void app_toggle_stage(ChangeArea area, size_t index);
    // Answers the open checkout question.
    void app_answer_checkout(CheckoutQuestion::Answer answer);
    // The question's words, for the window and over automation.
    std::string checkout_question_text() const;
    // The delete button of a branch row: a branch whose commits are reachable from HEAD or its upstream
    // goes at once; any other asks first, and goes on the second press.
    void app_press_delete_branch(const std::string& name);
    void app_open_repository();
    // The open view with the current repository's path filled in.
    void app_show_open();
    // Back from the open view to the open repository.
    void app_cancel_open();
    // Starts a remote operation on the worker; fails when it cannot start.
    base::Result<void> start_remote(RemoteKind kind, std::optional<std::string> remote,
                                    std::optional<tk::actions::OperationId> id);
    void poll_remote();
    // Asks a running remote operation to stop; it reports "Fetch cancelled" (or Pull, Push) when it has.
    void cancel_remote();
    // Closing the window: stops a running remote operation and waits for it, at most `limit`.
    void stop_remote_and_wait(std::chrono::milliseconds limit);
    // The view-setting changes a click makes, recorded as typed actions.
    void set_split(bool split);
    void set_syntax_highlight(bool on);

    // --- The toolkit's application interface ---
    void sync_state(tk::Document& document) override;
    tk::LayoutTree::Node create_root_layout(tk::LayoutTree& tree) override;
    void apply_layout(const tk::LayoutTree& tree, tk::LayoutTree::Node node, tk::Point origin) override;
    void paint(tk::PaintContext& ctx) override;
    bool handle_event(const tk::Event& event, tk::EventContext& ctx) override;
    std::vector<std::string> operation_types() const override { return {"git_client.operation"}; }
    std::string app_name() const override { return "GitClientApp"; }
    tk::Rect content_bounds() const override { return bounds; }
    tk::AccessNode accessibility_tree() override;
    std::optional<tk::Rect> accessibility_node_bounds(std::span<const size_t> path) override;
    bool perform_accessibility_action(std::string_view id, const tk::AccessAction& action) override;
    // No resources without a repository; otherwise the repository's tree, its view-setting actions labelled
    // for the settings in the document.
    std::vector<tk::actions::Resource> resources(const tk::Document& document) override;
    std::optional<tk::actions::ActionRecord> take_host_record() override { return action_host.take_record(); }
    tk::actions::DispatchOutcome dispatch_operation(int kind, std::string_view type, std::string_view payload) override;
    tk::actions::TrackedOutcome dispatch_operation_tracked(const tk::actions::OperationId& id, int kind,
                                                           std::string_view type, std::string_view payload) override;
    tk::actions::PollOutcome poll_operation(const tk::actions::OperationId& id) override;
    bool wants_frame() const override;
    // "NAME — Git Client" for an open repository, "Git Client" otherwise.
    std::string window_title() const override;
    tk::actions::ActionHost* action_host_for_binding() override { return &action_host; }

private:
    std::optional<std::string> m_opened; // a repository opened since the last sync, for the recent list
    std::vector<std::string> m_files_known; // commits whose changed files were read
    GitClientApp();
    void read_environment();
    friend struct OperationRunner;
    // The question the last run asked instead of acting, for the edge that shows it.
    enum class Asked : uint8_t { Nothing, Checkout, Resolve, Delete, Undo } m_asked = Asked::Nothing;
    struct PendingCommit;
    std::shared_ptr<PendingCommit> m_commit;
    void take_commit(base::Result<CommitMade> made, const op::Commit& request);
    void show_commit_failure(const base::Error& error);
    void start_commit(const std::filesystem::path& repo, const op::Commit& request);
    void stop_commit_and_wait();
    struct PendingSignature;
    std::shared_ptr<PendingSignature> m_signature;
    std::map<std::string, SignatureVerdict> m_signatures;
    void stop_signature_and_wait();
    // A pull's undo record, kept from its start on the worker until its result comes in.
    std::optional<undo::Recording> m_pull_recording;
    void finish_recording(std::optional<undo::Recording>& recording);
    std::string m_undo_question; // the window's words for the last undo that asked
    void watch(const WatchList& list);
    std::unique_ptr<AppView> m_view;
    // Whether the status text was set before the reload its operation asked for came in (Pending), and
    // whether the load that is running was asked for by outside changes.
    enum class StatusLoad : uint8_t { Pending, Seen } m_status_load = StatusLoad::Seen;
    bool m_outside_load = false;
    void after_load(bool changed, bool outside);
    std::unique_ptr<SnapshotLoader> m_loader;
    std::unique_ptr<tk::DirectoryWatcher> m_watcher;
    std::optional<WatchList> m_watch;
    size_t m_loads_applied = 0;
    std::optional<std::string> m_load_failure; // the status line's text of the last load that failed
};

// The status texts of remote operations, in the active locale.
std::string remote_result_text(RemoteKind kind, const RemoteOutcome& outcome);
std::string remote_progress_text(const RemoteProgress& progress);
std::string cancelled_text(RemoteKind kind);

// A line operation on lines of the hunk of `path` the diff showed as `identity`.
template <class LinesOperation>
LinesOperation lines_operation(std::string path, const HunkIdentity& identity, const std::vector<size_t>& lines) {
    return {std::move(path), identity.old_start, identity.old_lines, identity.new_start, identity.new_lines,
            identity.digest, std::vector<uint64_t>(lines.begin(), lines.end())};
}

// A hunk operation on the hunk of `path` the diff showed as `identity`.
template <class HunkOperation>
HunkOperation hunk_operation(std::string path, const HunkIdentity& identity) {
    return {std::move(path), identity.old_start, identity.old_lines, identity.new_start, identity.new_lines,
            identity.digest};
}

// The commit the window's editor and toggles ask for.
inline op::Commit commit_operation(const GitClientApp& app) {
    return op::Commit{app.commit_input.text(), app.amend, app.skip_hooks, app.signoff, true};
}

// The word an operation uses for a list of the changes panel: "staged", "unstaged" or "untracked".
const char* area_name(ChangeArea area);

// Whether two loads show the same repository state (the history's relative times aside).
bool same_repository_state(const RepoSnapshot& a, const RepoSnapshot& b);

// Whether an edited commit message is the template with nothing written: the same once comment lines and
// blank lines are stripped, as git compares them before it aborts such a commit (one with nothing left is
// an empty message, which the commit itself refuses).
bool template_untouched(std::string_view message, std::string_view commit_template);

// The text of an environment variable; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

} // namespace gc
