/*
 * GitClientApp holds the loaded repository snapshot together with the window's view state: the
 * selected change, armed confirmations, the line selection, the flap and the settings.
 * set_snapshot replaces the data and then re-places the selection on the same file wherever it
 * can. Every other selection change goes through select_change, which drops the armed discard and
 * any selected lines. sync_state is called with the document to collect background results and to
 * load or save the recent list and view settings. Events, painting and accessibility are forwarded
 * to m_view when one is set.
 */
#include "app/app.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace gc {

// A value that is not valid UTF-8 is treated the same as an unset variable.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !base::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// The AppView defaults expose a bare window node, report no bounds, and handle no actions.
tk::AccessNode AppView::accessibility_tree(GitClientApp&) {
    tk::AccessNode root;
    root.role = tk::AccessRole::Window;
    root.label = "Git Client";
    return root;
}

std::optional<tk::Rect> AppView::accessibility_node_bounds(GitClientApp&, std::span<const size_t>) {
    return std::nullopt;
}

bool AppView::perform_accessibility_action(GitClientApp&, std::string_view, const tk::AccessAction&) { return false; }

// last_frame starts at construction time, so the first animate_flap step gets a small dt.
GitClientApp::GitClientApp()
    : commit_input(tk::TextInput::local()
                       .with_id("git.commit-message")
                       .with_label("Commit message")
                       .with_placeholder("Summary of changes\u2026")
                       .with_text_size(13)
                       // git's conventions: a summary of at most 50 characters, body lines of at most 72.
                       .with_line_guides({50, 72})),
      branch_input(tk::TextInput::local()
                       .with_id("git.branch-name")
                       .with_label("New branch name")
                       .with_kind(tk::InputKind::SingleLine)
                       .with_placeholder("new branch name\u2026")
                       .with_text_size(12.5f)),
      path_input(tk::TextInput::local()
                     .with_id("git.repository-path")
                     .with_label("Repository path")
                     .with_kind(tk::InputKind::Path)
                     .with_placeholder("/path/to/repository")
                     .with_text_size(14)
                     .with_completion(tk::Completion::Directories)
                     .with_hints(tk::InputHint::NoAutoCapitals | tk::InputHint::NoPredictiveText | tk::InputHint::LatinOnly)),
      last_frame(std::chrono::steady_clock::now()) {}

GitClientApp::GitClientApp(LoadedSnapshot loaded, std::optional<std::filesystem::path> path) : GitClientApp() {
    set_snapshot(std::move(loaded));
    repo_path = std::move(path);
    read_environment();
    read_undo_log();
    fill_template();
}

// The remote operation is waited on for at most k_close_wait before the commit and signature work
// are stopped and waited for.
GitClientApp::~GitClientApp() {
    stop_remote_and_wait(k_close_wait);
    stop_commit_and_wait();
    stop_signature_and_wait();
}

// This app never gets a snapshot, an undo log or a template; only the environment is read.
std::unique_ptr<GitClientApp> GitClientApp::without_repository() {
    std::unique_ptr<GitClientApp> app(new GitClientApp());
    app->no_repository = true;
    app->read_environment();
    return app;
}

void GitClientApp::read_environment() {
    auto screen_env = env_text("GIT_CLIENT_SCREEN");
    // "history" selects History and "panels" selects Branches; any other value, or an unset
    // variable, selects Changes.
    if (screen_env == "history")
        screen = Screen::History;
    else if (screen_env == "panels")
        screen = Screen::Branches;
    else
        screen = Screen::Changes;
    // Set at all, to any value, turns the split layout on.
    view_settings.split = env_text("GIT_CLIENT_SPLIT").has_value();
    // This records whether the split came from the environment, so that the first sync_state keeps
    // it instead of loading the saved settings.
    settings_from_env = view_settings.split;
    auto flap_env = env_text("GIT_CLIENT_FLAP_OPEN");
    // Any non-empty value other than "0" forces the flap open. "0" or an empty value leaves the
    // choice unset rather than forcing it closed.
    if (flap_env && !flap_env->empty() && *flap_env != "0")
        flap.user_open = true;
}

void GitClientApp::set_snapshot(LoadedSnapshot loaded, Selection rule) {
    const ChangeEntry* before = selected_entry();
    std::optional<std::pair<ChangeArea, std::string>> was;
    // Area, path and index are captured before the lists are replaced, because selected_entry
    // points into the old snapshot.
    if (before)
        was.emplace(*selected_area, before->path);
    size_t was_index = selected_change;
    // An armed discard stands for the changes the user saw; if they changed, it must be armed anew.
    std::optional<FileDiff> armed_on;
    if (discard_confirm != DiscardConfirm::idle())
        if (const FileDiff* diff = selected_diff())
            armed_on = *diff;
    snapshot = std::move(loaded.snapshot);
    diff_map = std::move(loaded.diffs);
    m_files_known.clear();
    history_graph = layout_history(snapshot.commits);
    if (loaded.watch)
        watch(*loaded.watch);

    bool kept = false;
    // selected_area and selected_change are assigned directly rather than through select_change,
    // so the line selection survives for the checks further down.
    if (rule == Selection::Keep && was) {
        // The same file, in its old list first, then wherever it is now.
        std::vector<ChangeArea> order{was->first};
        for (ChangeArea a : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked})
            if (a != was->first)
                order.push_back(a);
        for (ChangeArea a : order) {
            const auto& list = entries(a);
            for (size_t i = 0; i < list.size() && !kept; ++i)
                if (list[i].path == was->second) {
                    selected_area = a;
                    selected_change = i;
                    kept = true;
                }
            if (kept)
                break;
        }
        // Gone from every list: its neighbour in the old list, if that list still has entries.
        if (!kept && !entries(was->first).empty()) {
            selected_area = was->first;
            // The index is clamped to the shortened list. For example, an old index of 5 with 3
            // entries left selects index 2.
            selected_change = std::min(was_index, entries(was->first).size() - 1);
            kept = true;
        }
    }
    if (!kept)
        select_first_area();
    const ChangeEntry* after = selected_entry();
    // A different file, or the same path in a different area, drops the armed discard and scrolls
    // the diff back to the top.
    bool same_file = was && after && was->first == *selected_area && was->second == after->path;
    if (!same_file) {
        discard_confirm = DiscardConfirm::idle();
        diff_scroll = 0;
    }
    const FileDiff* now = selected_diff();
    // The discard stays armed only when the new diff is equal to the one it was armed on.
    if (!armed_on || !now || *now != *armed_on)
        discard_confirm = DiscardConfirm::idle();
    // Selected lines stand for the hunk the user saw: they stay while the file still has it, wherever it is.
    if (line_selection) {
        std::optional<size_t> hunk;
        // The selection survives only for the same path on the same staged side. Its hunk index is
        // updated because hunks may have shifted. The loop has no break, so if several hunks
        // match, the last one wins.
        if (now && after && after->path == line_selection->path &&
            (*selected_area == ChangeArea::Staged) == line_selection->staged)
            for (size_t h = 0; h < now->hunks.size(); ++h)
                if (now->hunks[h].identity == line_selection->identity)
                    hunk = h;
        if (hunk)
            line_selection->hunk = *hunk;
        else
            line_selection.reset();
    }
}

const std::vector<ChangeEntry>& GitClientApp::entries(ChangeArea area) const {
    switch (area) {
    case ChangeArea::Staged: return snapshot.staged;
    case ChangeArea::Unstaged: return snapshot.unstaged;
    // Untracked and any other value both fall to the untracked list.
    default: return snapshot.untracked;
    }
}

void GitClientApp::select_first_area() {
    for (ChangeArea area : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked})
        if (!entries(area).empty())
            return select_change(area, 0);
    select_change(std::nullopt, 0);
}

// Choosing the same area and index again keeps the armed discard and the selected lines.
void GitClientApp::select_change(std::optional<ChangeArea> area, size_t index) {
    if (area != selected_area || index != selected_change) {
        discard_confirm = DiscardConfirm::idle();
        line_selection.reset();
    }
    selected_area = area;
    selected_change = index;
}

const ChangeEntry* GitClientApp::selected_entry() const {
    if (!selected_area)
        return nullptr;
    const auto& list = entries(*selected_area);
    return selected_change < list.size() ? &list[selected_change] : nullptr;
}

const FileDiff* GitClientApp::selected_diff() const {
    const ChangeEntry* entry = selected_entry();
    if (!entry)
        return nullptr;
    // The key's flag is true only for staged entries, so unstaged and untracked files are looked
    // up the same way.
    auto found = diff_map.find(DiffKey{entry->path, *selected_area == ChangeArea::Staged});
    return found == diff_map.end() ? nullptr : &found->second;
}

void GitClientApp::switch_screen(Screen to) {
    screen = to;
    set_focus(focus::none);
    discard_confirm = DiscardConfirm::idle();
    // The narrow rule is applied again because narrow_flap depends on the screen.
    delete_armed.reset();
    apply_narrow_rule();
}

void GitClientApp::set_focus(uint8_t value) {
    focus = value;
    focused_control.reset();
    commit_input.set_focused(value == focus::commit);
    branch_input.set_focused(value == focus::branch);
    path_input.set_focused(value == focus::path);
}

void GitClientApp::disarm(Confirmation keep) {
    if (keep != Confirmation::Discard)
        discard_confirm = DiscardConfirm::idle();
    if (keep != Confirmation::Delete)
        delete_armed.reset();
    if (keep != Confirmation::Undo)
        undo_armed.reset();
    if (keep != Confirmation::Drop)
        drop_armed.reset();
    if (keep != Confirmation::Resolve)
        resolve_armed.reset();
}

void GitClientApp::app_press_discard_file() {
    // The first press only arms the discard. The second press discards whatever entry is selected
    // at that moment.
    if (!discard_confirm.file_armed()) {
        discard_confirm = DiscardConfirm::file();
        return;
    }
    discard_confirm = DiscardConfirm::idle();
    if (const ChangeEntry* entry = selected_entry())
        perform(op::DiscardFile{entry->path});
}

void GitClientApp::app_press_discard_hunk(size_t hunk, const HunkIdentity& identity) {
    // Arming is per hunk index: pressing a different hunk re-arms for that hunk instead of
    // discarding.
    if (!discard_confirm.hunk_armed_for(hunk)) {
        discard_confirm = DiscardConfirm::hunk_armed(hunk);
        return;
    }
    discard_confirm = DiscardConfirm::idle();
    const ChangeEntry* entry = selected_entry();
    if (!entry)
        return;
    // Lines of this hunk selected: only they go.
    if (line_selection && line_selection->hunk == hunk && line_selection->path == entry->path)
        return perform(lines_operation<op::DiscardLines>(entry->path, identity, line_selection->lines));
    perform(hunk_operation<op::DiscardHunk>(entry->path, identity));
}

void GitClientApp::select_line(size_t hunk, size_t position, LineSelect how) {
    const FileDiff* diff = selected_diff();
    const ChangeEntry* entry = selected_entry();
    if (!diff || !entry || hunk >= diff->hunks.size())
        return;
    const DiffHunk& h = diff->hunks[hunk];
    auto changed = [&](size_t pos) {
        // Positions count from the line after the hunk header. Only added or removed lines inside
        // the hunk can be selected.
        size_t k = h.start + 1 + pos;
        return k < h.end && (diff->lines[k].kind == DiffLineKind::Added || diff->lines[k].kind == DiffLineKind::Removed);
    };
    if (!changed(position))
        return;
    bool staged = selected_area == ChangeArea::Staged;
    bool same = line_selection && line_selection->path == entry->path && line_selection->staged == staged &&
                line_selection->hunk == hunk;
    // A new selection starts with this one line, and that line becomes the anchor.
    if (!same || how == LineSelect::Only) {
        line_selection = LineSelection{entry->path, staged, hunk, h.identity, {position}, position};
        return;
    }
    std::vector<size_t>& lines = line_selection->lines;
    if (how == LineSelect::Toggle) {
        if (auto it = std::find(lines.begin(), lines.end(), position); it != lines.end())
            lines.erase(it);
        else
            lines.insert(std::upper_bound(lines.begin(), lines.end(), position), position);
        line_selection->anchor = position;
        if (lines.empty())
            line_selection.reset();
        return;
    }
    // Shift: every changed line from the anchor to here.
    lines.clear();
    // The anchor stays where it is, so repeated shift clicks extend from the same line. For
    // example, anchor 3 and position 7 select the changed lines among 3 to 7.
    size_t from = std::min(line_selection->anchor, position), to = std::max(line_selection->anchor, position);
    for (size_t pos = from; pos <= to; ++pos)
        if (changed(pos))
            lines.push_back(pos);
}

void GitClientApp::open_change(ChangeArea area, size_t index) {
    select_change(area, index);
    diff_scroll = 0;
}

void GitClientApp::select_commit(size_t index) {
    if (snapshot.commits.empty())
        return;
    // The index is clamped. For example, 50 with 10 commits selects 9.
    selected_commit = std::min(index, snapshot.commits.size() - 1);
    detail_scroll = 0;
}

// The Branches screen never counts as narrow, whatever the window width.
bool GitClientApp::narrow_flap() const { return screen != Screen::Branches && bounds.width() < 760; }

bool GitClientApp::flap_open() const {
    if (flap.user_open)
        return *flap.user_open;
    // Unless the user chose, the flap is closed in a narrow window and otherwise follows
    // default_open.
    return (bounds.width() >= 760 || screen == Screen::Branches) ? flap.default_open : false;
}

double GitClientApp::flap_target() const {
    if (flap.user_open)
        return *flap.user_open ? 1.0 : 0.0;
    if (narrow_flap())
        return 0.0;
    return flap.default_open ? 1.0 : 0.0;
}

void GitClientApp::apply_narrow_rule() {
    // Before the first layout the window has no width yet; the first frame decides.
    if (bounds.width() <= 0)
        return;
    bool narrow = narrow_flap();
    if (!flap.last_narrow) {
        flap.last_narrow = narrow;
        flap.position = flap_target();
    } else if (*flap.last_narrow != narrow) {
        // A change of arrangement forgets the user's choice.
        flap.user_open.reset();
        flap.last_narrow = narrow;
    }
}

void GitClientApp::animate_flap(std::chrono::steady_clock::time_point now) {
    // dt is clamped to between 0 and 0.1 s, and the flap closes a fraction 1 − e^(−14·dt) of the
    // remaining gap. At about 60 frames per second, dt ≈ 0.0167 gives k ≈ 0.79, so it moves about
    // 21% of the gap per frame.
    double dt = std::min(std::chrono::duration<double>(now - last_frame).count(), 0.1);
    if (dt < 0)
        dt = 0;
    double target = flap_target();
    double k = std::exp(-14.0 * dt);
    flap.position += (1 - k) * (target - flap.position);
    if (std::abs(flap.position - target) < 0.001)
        flap.position = target;
    last_frame = now;
}

void GitClientApp::sync_state(tk::Document& document) {
    take_finished_load();
    poll_remote();
    poll_commit();
    poll_signature();
    // The recent list: the repository open at start, then each one opened.
    if (!settings_synced && repo_path)
        m_opened = base::lossy_utf8(repo_path->native());
    if (m_opened) {
        remember_repository(document, *m_opened);
        m_opened.reset();
    }
    if (!settings_synced || recent_repositories.empty())
        recent_repositories = load_recent(document);
    // After the first sync the document's settings always win. On the first sync, settings from
    // the environment override the saved ones and are written back.
    if (settings_synced) {
        view_settings = load_settings(document);
        return;
    }
    if (!settings_from_env)
        view_settings = load_settings(document);
    save_settings(view_settings, document);
    settings_synced = true;
}

// The dispatch result is ignored, so the local setting changes even if the action is not
// delivered.
void GitClientApp::set_split(bool split) {
    view_settings.split = split;
    diff_scroll = 0;
    (void)action_host.dispatch("git_client.action", encode(GitClientAction(action::SetDiffLayout{std::string(layout_name(split))})),
                               {"org.kivo.Git", "Git"});
}

void GitClientApp::set_syntax_highlight(bool on) {
    view_settings.syntax_highlight = on;
    (void)action_host.dispatch("git_client.action", encode(GitClientAction(action::SetSyntaxHighlight{on})),
                               {"org.kivo.Git", "Git"});
}

tk::LayoutTree::Node GitClientApp::create_root_layout(tk::LayoutTree& tree) { return tree.add_node(); }

void GitClientApp::apply_layout(const tk::LayoutTree& tree, tk::LayoutTree::Node node, tk::Point origin) {
    tk::Rect r = tree.rect(node);
    // The node's rectangle is shifted by origin into window coordinates, and the narrow rule is
    // rechecked for the new width.
    bounds = {r.x0 + origin.x, r.y0 + origin.y, r.x1 + origin.x, r.y1 + origin.y};
    apply_narrow_rule();
}

void GitClientApp::paint(tk::PaintContext& ctx) {
    if (m_view)
        m_view->paint(*this, ctx);
}

bool GitClientApp::handle_event(const tk::Event& event, tk::EventContext& ctx) {
    // Coming back to the window is when the user expects to see what other programs did meanwhile.
    if (std::holds_alternative<tk::ActivationEvent>(event)) {
        if (live_updates() && repo_path)
            refresh(Reload::Outside);
        return false;
    }
    // Closing while a remote operation runs: it is told to stop and given a few seconds, so that the
    // process does not end inside libgit2 with a lock file left behind.
    if (std::holds_alternative<tk::CloseEvent>(event)) {
        stop_remote_and_wait(k_close_wait);
        return false;
    }
    return m_view ? m_view->handle_event(*this, event, ctx) : false;
}

tk::AccessNode GitClientApp::accessibility_tree() {
    if (m_view)
        return m_view->accessibility_tree(*this);
    tk::AccessNode root;
    root.role = tk::AccessRole::Window;
    root.label = "Git Client";
    return root;
}

std::optional<tk::Rect> GitClientApp::accessibility_node_bounds(std::span<const size_t> path) {
    return m_view ? m_view->accessibility_node_bounds(*this, path) : std::nullopt;
}

bool GitClientApp::perform_accessibility_action(std::string_view id, const tk::AccessAction& action) {
    return m_view ? m_view->perform_accessibility_action(*this, id, action) : false;
}

std::string GitClientApp::window_title() const {
    if (no_repository || snapshot.name.empty())
        return "Git Client";
    return snapshot.name + " \u2014 Git Client";
}

bool GitClientApp::wants_frame() const {
    // Only the flap animates; a remote operation or a load wakes the window when it has news.
    return std::abs(flap.position - flap_target()) >= 0.001;
}

} // namespace gc
