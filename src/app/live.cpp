// Live updates: snapshot loads on the loader thread, and reloads when the repository changes on disk.

#include <algorithm>

#include "app/app.h"
#include "repo/ops/worktree_ops.h"

namespace gc {
namespace {

bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0;
}

// The git folder's files that are the repository's state; its other churn (locks, logs, objects, the
// messages git leaves for editors) is not.
bool git_state_file(std::string_view rel) {
    // The undo log's own records change nothing the window shows of the repository.
    if (rel.ends_with(".lock") || rel == "refs/git-client" || rel.starts_with("refs/git-client/") ||
        rel.starts_with("logs/refs/git-client/"))
        return false;
    return rel == "HEAD" || rel == "index" || rel == "packed-refs" || rel == "MERGE_HEAD" ||
           rel == "CHERRY_PICK_HEAD" || rel == "REVERT_HEAD" || rel == "config" || rel == "info/exclude" ||
           rel == "refs" || rel.starts_with("refs/");
}

} // namespace

void GitClientApp::enable_live_updates() {
    if (m_loader)
        return;
    m_loader = std::make_unique<SnapshotLoader>();
    m_watcher = std::make_unique<tk::DirectoryWatcher>([this](std::vector<std::string> paths) { on_paths_changed(paths); });
    // The first load lists what to watch.
    refresh();
}

void GitClientApp::take_finished_load() {
    if (!m_loader)
        return;
    auto finished = m_loader->take();
    if (!finished || !repo_path || finished->path != *repo_path)
        return;
    bool outside = m_outside_load;
    m_outside_load = false;
    // A load that fails leaves the snapshot on show as it is, and says why until a load succeeds again.
    if (!finished->loaded) {
        show_load_failure(finished->loaded.error().message());
        return;
    }
    if (m_load_failure && status_message == m_load_failure)
        status_message.reset();
    m_load_failure.reset();
    bool changed = !same_repository_state(snapshot, finished->loaded->snapshot);
    set_snapshot(std::move(*finished->loaded), Selection::Keep);
    ++m_loads_applied;
    if (selected_commit >= snapshot.commits.size())
        selected_commit = 0;
    after_load(changed, outside);
}

void GitClientApp::watch(const WatchList& list) {
    m_watch = list;
    // Past the system's limit of watches the rest goes unwatched; coming back to the window still reloads.
    if (m_watcher)
        m_watcher->watch(list.dirs);
}

void GitClientApp::on_paths_changed(const std::vector<std::string>& paths) {
    if (!repo_path || !m_watch)
        return;
    enum class Kind { GitState, GitChurn, WorkTree };
    auto kind_of = [&](const std::string& path) {
        for (const std::string* dir : {&m_watch->git_dir, &m_watch->common_dir})
            if (under(path, *dir))
                return git_state_file(std::string_view(path).substr(dir->size())) ? Kind::GitState : Kind::GitChurn;
        return Kind::WorkTree;
    };
    std::vector<std::string> work_tree;
    for (const auto& path : paths) {
        switch (kind_of(path)) {
        case Kind::GitState: return refresh(Reload::Outside);
        case Kind::GitChurn: break;
        case Kind::WorkTree: work_tree.push_back(path); break;
        }
    }
    if (work_tree.empty())
        return;
    // Files that .gitignore ignores (build output, editor swap files) change nothing on show.
    if (!all_ignored(*repo_path, work_tree))
        refresh(Reload::Outside);
}

} // namespace gc
