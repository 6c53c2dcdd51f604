#include "repo/change_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "repo/diff_collect.h"
#include "repo/discover.h"
#include "repo/file_text_p.h"
#include "repo/index/cache_tree.h"
#include "repo/rename_similarity.h"

#include <git2/sys/diff.h>
#include <git2/sys/repository.h>

namespace gc {
namespace {

enum Side { Staged = 0, Workdir = 1 };

// The options of libgit2's status list; the snapshot's diffs use the same ones so that the work tree is
// examined once for both. A non-empty path list restricts the diff to exactly those paths.
git_diff_options diff_options(const std::vector<std::string>& paths, std::vector<char*>& pathspec) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    opts.context_lines = 3;
    if (!paths.empty()) {
        pathspec.clear();
        for (const auto& p : paths)
            pathspec.push_back(const_cast<char*>(p.c_str()));
        opts.pathspec.strings = pathspec.data();
        opts.pathspec.count = pathspec.size();
        opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    }
    return opts;
}

// Pairs renames as git does, scored by git's similarity estimate; untracked files are candidates too.
bool find_renames(git_diff* diff, git_repository* repo) {
    return find_similar_as_git(diff, repo, GIT_DIFF_FIND_FOR_UNTRACKED) == 0;
}

// HEAD peeled to a tree; the libgit2 code of the failure otherwise (GIT_EUNBORNBRANCH when unborn).
int head_tree(git_repository* repo, GitPtr<git_tree>& out) {
    git_reference* raw_head = nullptr;
    if (int rc = git_repository_head(&raw_head, repo); rc < 0)
        return rc;
    GitPtr<git_reference> head(raw_head);
    git_object* raw = nullptr;
    if (int rc = git_reference_peel(&raw, head.get(), GIT_OBJECT_TREE); rc < 0)
        return rc == GIT_ENOTFOUND ? GIT_ERROR : rc;
    out.reset(reinterpret_cast<git_tree*>(raw));
    return 0;
}

// Copies of the index entries of some paths, from which a thread that has not read the index itself builds
// a small index of its own. Their stat data is cleared, so that every file is compared by content.
struct IndexCopy {
    std::vector<git_index_entry> entries;
    std::vector<std::unique_ptr<std::string>> paths;

    void add_all(git_index* index, const std::string& path) {
        for (int stage = 0; stage <= 3; ++stage) {
            const git_index_entry* found = git_index_get_bypath(index, path.c_str(), stage);
            if (!found)
                continue;
            git_index_entry copy = *found;
            copy.ctime = copy.mtime = git_index_time{};
            copy.dev = copy.ino = copy.uid = copy.gid = 0;
            paths.push_back(std::make_unique<std::string>(found->path));
            copy.path = paths.back()->c_str();
            entries.push_back(copy);
        }
    }

    // Every entry of `from`.
    void append(const IndexCopy& from) {
        for (const git_index_entry& e : from.entries) {
            paths.push_back(std::make_unique<std::string>(e.path));
            entries.push_back(e);
            entries.back().path = paths.back()->c_str();
        }
    }

    // The entries of `path` that `from` holds; `from` must be sorted.
    void add_all(const IndexCopy& from, const std::string& path) {
        auto [first, last] = std::equal_range(from.entries.begin(), from.entries.end(), path, ByPath{});
        for (auto it = first; it != last; ++it) {
            paths.push_back(std::make_unique<std::string>(it->path));
            entries.push_back(*it);
            entries.back().path = paths.back()->c_str();
        }
    }

    // Orders the entries by path, keeping each path's stages in order, for the lookups above.
    void sort() { std::stable_sort(entries.begin(), entries.end(), ByPath{}); }

    struct ByPath {
        bool operator()(const git_index_entry& a, const git_index_entry& b) const { return std::strcmp(a.path, b.path) < 0; }
        bool operator()(const git_index_entry& a, const std::string& b) const { return std::strcmp(a.path, b.c_str()) < 0; }
        bool operator()(const std::string& a, const git_index_entry& b) const { return std::strcmp(a.c_str(), b.path) < 0; }
    };

    // An in-memory index holding these entries; null when libgit2 fails.
    GitPtr<git_index> build() const {
        git_index* raw = nullptr;
        if (git_index_new(&raw) < 0)
            return nullptr;
        GitPtr<git_index> index(raw);
        const git_index_entry* stages[4] = {};
        auto flush = [&] {
            if (stages[1] || stages[2] || stages[3])
                git_index_conflict_add(index.get(), stages[1], stages[2], stages[3]);
            std::fill(std::begin(stages), std::end(stages), nullptr);
        };
        for (size_t i = 0; i < entries.size(); ++i) {
            const git_index_entry& e = entries[i];
            if (i > 0 && std::strcmp(entries[i - 1].path, e.path) != 0)
                flush();
            int stage = git_index_entry_stage(&e);
            if (stage == 0)
                git_index_add(index.get(), &e);
            else
                stages[stage] = &e;
        }
        flush();
        git_error_clear();
        return index;
    }
};

// One repository handle and what it has resolved, used by one thread only.
struct Lane {
    git_repository* repo = nullptr;
    std::optional<int> head_rc;
    GitPtr<git_tree> head;
    bool prints_with[2] = {false, false}; // the handle's index holds the entries of that side's files

    git_tree* tree() {
        if (!head_rc)
            head_rc = head_tree(repo, head);
        return *head_rc == 0 ? head.get() : nullptr;
    }

    // A side's whole diff on this lane's handle against `whole`, an index read once for both sides (never
    // read again behind the other lane's back); null when libgit2 fails. The staged side is limited to the
    // paths the index's cache of tree ids leaves open, when it has one (`staged_paths` gets their number).
    GitPtr<git_diff> diff(Side side, git_index* whole, bool use_cache_tree, size_t* staged_paths) {
        std::optional<std::vector<std::string>> only;
        if (side == Staged && use_cache_tree && whole && tree())
            only = staged_candidates(repo, tree(), whole);
        if (staged_paths && side == Staged)
            *staged_paths = only ? only->size() : std::numeric_limits<size_t>::max();
        const bool limited = only.has_value();
        const std::vector<std::string> paths = limited ? std::move(*only) : std::vector<std::string>{};
        std::vector<char*> pathspec; // points into `paths`
        git_diff_options opts = diff_options(paths, pathspec);
        if (limited && paths.empty()) {
            // Nothing staged: an empty diff, since an empty path list would mean every path.
            git_diff* raw = nullptr;
            return GitPtr<git_diff>(git_diff_tree_to_tree(&raw, repo, nullptr, nullptr, &opts) == 0 ? raw : nullptr);
        }
        return diff(side, whole, opts);
    }

    // A side's diff of just `paths`, with the index entries of those paths taken from `copy` instead of the
    // index.
    GitPtr<git_diff> diff(Side side, const std::vector<std::string>& paths, const IndexCopy& copy) {
        std::vector<char*> pathspec;
        git_diff_options opts = diff_options(paths, pathspec);
        GitPtr<git_index> index = copy.build();
        return index ? diff(side, index.get(), opts) : nullptr;
    }

private:
    GitPtr<git_diff> diff(Side side, git_index* index, const git_diff_options& opts) {
        git_diff* raw = nullptr;
        int rc = side == Workdir
                     ? (git_repository_is_bare(repo) ? -1 : git_diff_index_to_workdir(&raw, repo, index, &opts))
                     : git_diff_tree_to_index(&raw, repo, tree(), index, &opts);
        return GitPtr<git_diff>(rc == 0 ? raw : nullptr);
    }
};

// A side's whole diff, and the batches in which its files are printed. The lane that made the diff prints
// batches from the front; the other lane takes shared batches from the back through a diff of just their
// paths, which prints the same text. Renames come first, in batches only the owner prints: a diff of some
// paths would not pair them.
struct SideScan {
    int owner = 0;
    GitPtr<git_diff> diff;
    bool status_ok = false;
    bool ready = false;
    bool shareable = false; // the other lane may print batches at all
    size_t shared_from = 0; // the first batch the other lane may print
    std::vector<std::vector<size_t>> batches;
    std::vector<std::vector<std::string>> batch_paths; // for the other lane, taken before printing starts
    std::vector<IndexCopy> batch_entries;              // the index entries of those paths
    std::vector<bool> skipped;                         // deltas of entries outside a sparse checkout
    IndexCopy entries;                                 // the index entries of the printed files, sorted
    size_t front = 0, back = 0;
    std::vector<FileDiff> files;
};

constexpr size_t k_batches = 16;
constexpr size_t k_min_batch = 8;

bool printable_status(git_delta_t status) {
    return status != GIT_DELTA_UNTRACKED && status != GIT_DELTA_IGNORED && status != GIT_DELTA_UNMODIFIED;
}

// Deltas whose printing produces text, cut into batches: renames and copies first, for the owner alone,
// then the rest, with the index entries of their paths (taken from `index`, a sorted copy) when the other
// lane may print them.
void plan_batches(SideScan& side, const IndexCopy& index) {
    std::vector<size_t> paired, single;
    for (size_t i = 0, n = git_diff_num_deltas(side.diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(side.diff.get(), i);
        if (side.skipped[i] || !printable_status(d->status))
            continue;
        bool pair = d->status == GIT_DELTA_RENAMED || d->status == GIT_DELTA_COPIED;
        (pair ? paired : single).push_back(i);
    }
    size_t size = std::max(k_min_batch, (paired.size() + single.size() + k_batches - 1) / k_batches);
    auto cut = [&](const std::vector<size_t>& printable, bool shared) {
        for (size_t i = 0; i < printable.size(); i += size) {
            std::vector<size_t> batch(printable.begin() + i, printable.begin() + std::min(printable.size(), i + size));
            std::vector<std::string> paths;
            IndexCopy entries;
            for (size_t d : batch) {
                paths.emplace_back(git_diff_get_delta(side.diff.get(), d)->new_file.path);
                if (shared)
                    entries.add_all(index, paths.back());
            }
            side.batches.push_back(std::move(batch));
            side.batch_paths.push_back(std::move(paths));
            side.batch_entries.push_back(std::move(entries));
        }
    };
    cut(paired, false);
    side.shared_from = side.shareable ? side.batches.size() : std::numeric_limits<size_t>::max();
    cut(single, side.shareable);
    side.back = side.batches.size();
}

// Clears, in this copy of the index, the skip-worktree bit of entries whose file is on disk: git (2.37 and
// later) does so when it reads the index, and shows such a file's changes, where libgit2 would take any
// entry with the bit for unchanged. A folder that is not there rules out every entry below it at once.
void clear_present_skip_worktree(git_index* index, const char* workdir) {
    if (!workdir)
        return;
    std::string root(workdir);
    std::unordered_map<std::string, bool> dir_exists;
    auto exists = [](const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    };
    std::vector<git_index_entry> present;
    for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (git_index_entry_stage(e) != 0 || !(e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
            continue;
        std::string_view path = e->path;
        size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) {
            std::string dir(path.substr(0, slash));
            auto [it, fresh] = dir_exists.try_emplace(dir, false);
            if (fresh)
                it->second = exists(root + dir);
            if (!it->second)
                continue;
        }
        if (exists(root + e->path))
            present.push_back(*e);
    }
    for (git_index_entry& entry : present) {
        entry.flags_extended &= static_cast<uint16_t>(~GIT_INDEX_ENTRY_SKIP_WORKTREE);
        if (git_index_add(index, &entry) < 0)
            git_error_clear();
    }
}

// Marks the work-tree deltas of index entries that git leaves out of the work tree (skip-worktree, as a
// sparse checkout sets it): their files are absent on purpose and are no change. libgit2 does not know
// the flag, so its diff shows them as deleted. A file that is there despite the flag is an ordinary file
// to git (2.37 and later clear the flag when they read the index), so its changes show. `index` is a
// sorted copy of the entries of the diff's paths.
std::vector<bool> skip_worktree_deltas(git_diff* diff, const IndexCopy& index) {
    size_t n = git_diff_num_deltas(diff);
    std::vector<bool> skipped(n, false);
    for (size_t i = 0; i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff, i);
        // A rename's new side is a real untracked file, whatever its source.
        if (!d->old_file.path || d->status != GIT_DELTA_DELETED)
            continue;
        auto [first, last] = std::equal_range(index.entries.begin(), index.entries.end(), std::string(d->old_file.path),
                                              IndexCopy::ByPath{});
        for (auto it = first; it != last; ++it)
            if (git_index_entry_stage(&*it) == 0 && (it->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
                skipped[i] = true;
    }
    return skipped;
}

// The blob id a work-tree file would get, or a zero id when it cannot be read.
git_oid workdir_file_id(git_repository* repo, const git_diff_file& file) {
    git_oid id{};
    const char* workdir = git_repository_workdir(repo);
    if (!workdir || !file.path)
        return id;
    std::string full = std::string(workdir) + file.path;
    if ((file.mode & 0170000) == GIT_FILEMODE_LINK) {
        char target[4096];
        ssize_t n = readlink(full.c_str(), target, sizeof target);
        if (n >= 0)
            git_odb_hash(&id, target, static_cast<size_t>(n), GIT_OBJECT_BLOB);
        return id;
    }
    if (git_repository_hashfile(&id, repo, full.c_str(), GIT_OBJECT_BLOB, file.path) < 0)
        return git_oid{};
    return id;
}

bool ids_differ(git_repository* repo, const git_diff_delta& d) {
    if (git_oid_equal(&d.old_file.id, &d.new_file.id))
        return false;
    git_oid new_id = d.new_file.id;
    if (git_oid_is_zero(&new_id))
        new_id = workdir_file_id(repo, d.new_file);
    return !git_oid_equal(&d.old_file.id, &new_id);
}

void add_entry(std::vector<ChangeEntry>& list, const char* raw_path, ChangeArea area, ChangeKind kind,
               const char* old_path = nullptr) {
    if (!raw_path || !*raw_path || !base::is_valid_utf8(raw_path))
        return;
    ChangeEntry entry{raw_path, 0, 0, area, kind, {}};
    if (old_path && base::is_valid_utf8(old_path) && std::strcmp(old_path, raw_path) != 0)
        entry.old_path = old_path;
    list.push_back(std::move(entry));
}

// Pairs the two sides by index path, as libgit2's status list does, and turns each pair into entries, named
// as git status names them. `intent_to_add` holds the paths that `git add -N` put in the index: nothing of
// them is staged, and their work-tree files are additions.
void build_change_lists(git_repository* repo, const std::vector<const git_diff_delta*>& hs,
                        std::vector<const git_diff_delta*> ws, const std::unordered_set<std::string>& intent_to_add,
                        RepoSnapshot& s, std::vector<Reprint>& reprints) {
    // libgit2 takes a type change for a rename source; git pairs a rename only with a path that is gone. Such a
    // rename is the new path's addition, and the path it names is a type change (its other half, the new
    // file there, came as an addition of that path).
    std::unordered_map<std::string_view, const git_diff_delta*> broken;
    const std::vector<const git_diff_delta*>& worktree_side = ws;
    for (const std::vector<const git_diff_delta*>* side : {&hs, &worktree_side}) {
        std::unordered_set<std::string_view> added;
        for (const git_diff_delta* d : *side)
            if (d->status == GIT_DELTA_ADDED || d->status == GIT_DELTA_UNTRACKED)
                added.insert(d->new_file.path);
        for (const git_diff_delta* d : *side)
            if (d->status == GIT_DELTA_RENAMED && added.contains(d->old_file.path))
                broken.emplace(d->old_file.path, d);
    }
    auto broken_source = [&](const git_diff_delta* d) -> const git_diff_delta* {
        if (d->status != GIT_DELTA_ADDED && d->status != GIT_DELTA_UNTRACKED)
            return nullptr;
        auto found = broken.find(d->new_file.path);
        return found == broken.end() ? nullptr : found->second;
    };
    auto is_broken = [&](const git_diff_delta* d) {
        auto found = d->status == GIT_DELTA_RENAMED ? broken.find(d->old_file.path) : broken.end();
        return found != broken.end() && found->second == d;
    };
    auto index_path = [](const git_diff_delta* d) { return d->old_file.path ? d->old_file.path : d->new_file.path; };
    std::stable_sort(ws.begin(), ws.end(), [&](auto* a, auto* b) {
        int c = std::strcmp(index_path(a), index_path(b));
        return c != 0 ? c < 0 : a->status < b->status;
    });

    struct Pair {
        const git_diff_delta* h;
        const git_diff_delta* w;
    };
    std::vector<Pair> pairs;
    size_t i = 0, j = 0;
    while (i < hs.size() || j < ws.size()) {
        const git_diff_delta* h = i < hs.size() ? hs[i] : nullptr;
        const git_diff_delta* w = j < ws.size() ? ws[j] : nullptr;
        int cmp = !w ? -1 : !h ? 1 : std::strcmp(h->new_file.path, index_path(w));
        if (cmp < 0) {
            ++i;
            w = nullptr;
        } else if (cmp > 0) {
            ++j;
            h = nullptr;
        } else {
            ++i;
            ++j;
        }
        pairs.push_back({h, w});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        const git_diff_delta* da = a.w ? a.w : a.h;
        const git_diff_delta* db = b.w ? b.w : b.h;
        return std::strcmp(da->new_file.path, db->new_file.path) < 0;
    });

    for (const Pair& p : pairs) {
        bool conflicted = (p.h && p.h->status == GIT_DELTA_CONFLICTED) || (p.w && p.w->status == GIT_DELTA_CONFLICTED);
        // The staged entry is named by its index path, the work-tree entry by its work-tree path.
        const char* staged_path = p.h ? p.h->new_file.path : p.w->new_file.path;
        bool intended = intent_to_add.contains(staged_path);
        if (conflicted) {
            add_entry(s.staged, staged_path, ChangeArea::Unstaged, ChangeKind::Conflicted);
        } else if (p.h && !intended) {
            switch (p.h->status) {
            case GIT_DELTA_ADDED:
            case GIT_DELTA_COPIED:
                if (const git_diff_delta* rename = broken_source(p.h)) {
                    add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::TypeChanged);
                    reprints.push_back({staged_path, true, rename->old_file.id, p.h->new_file.id});
                    break;
                }
                add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Added);
                break;
            case GIT_DELTA_MODIFIED:
                add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Modified);
                break;
            case GIT_DELTA_DELETED:
                add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Deleted);
                break;
            case GIT_DELTA_RENAMED:
                if (is_broken(p.h)) {
                    add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Added);
                    reprints.push_back({staged_path, true, git_oid{}, p.h->new_file.id});
                    break;
                }
                // With or without edits, as git status names it; the counts say what changed.
                add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::Renamed, p.h->old_file.path);
                break;
            case GIT_DELTA_TYPECHANGE:
                add_entry(s.staged, staged_path, ChangeArea::Staged, ChangeKind::TypeChanged);
                reprints.push_back({staged_path, true, p.h->old_file.id, p.h->new_file.id});
                break;
            default:
                break;
            }
        }
        if (!p.w)
            continue;
        if (const git_diff_delta* rename = broken_source(p.w)) {
            add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged, ChangeKind::TypeChanged);
            reprints.push_back({p.w->new_file.path, false, rename->old_file.id, git_oid{}});
            continue;
        }
        if (is_broken(p.w)) {
            add_entry(s.untracked, p.w->new_file.path, ChangeArea::Untracked, ChangeKind::Untracked);
            continue;
        }
        switch (p.w->status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_UNTRACKED:
            add_entry(s.untracked, p.w->new_file.path, ChangeArea::Untracked, ChangeKind::Untracked);
            break;
        case GIT_DELTA_MODIFIED:
            add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged,
                      intended ? ChangeKind::Added : ChangeKind::Modified);
            break;
        case GIT_DELTA_DELETED:
            add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged, ChangeKind::Deleted);
            break;
        case GIT_DELTA_RENAMED:
            if (ids_differ(repo, *p.w))
                add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged, ChangeKind::Modified);
            else
                add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged, ChangeKind::Renamed, p.w->old_file.path);
            break;
        case GIT_DELTA_TYPECHANGE:
            add_entry(s.unstaged, p.w->new_file.path, ChangeArea::Unstaged, ChangeKind::TypeChanged);
            reprints.push_back({p.w->new_file.path, false, p.w->old_file.id, git_oid{}});
            break;
        default:
            break;
        }
    }
}

constexpr size_t k_untracked_files_shown = 2000;     // past this many, untracked files get no diff
constexpr uint64_t k_untracked_bytes_shown = 16 << 20; // nor past this many bytes read for them

// Whether printing may convert line endings, which looks up the printed file's index entry: core.autocrlf is
// on, or attributes (which may set `text` or `eol`) come from a .gitattributes file in the index, the git
// folder's info/attributes, core.attributesFile or the user's git/attributes.
bool line_endings_may_convert(git_repository* repo, const IndexCopy& printing_entries) {
    for (const git_index_entry& e : printing_entries.entries)
        if (std::string_view(e.path).ends_with(".gitattributes"))
            return true;
    struct stat st;
    if (::stat((std::string(git_repository_commondir(repo)) + "info/attributes").c_str(), &st) == 0)
        return true;
    if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && *home) {
        if (::stat((std::string(home) + "/git/attributes").c_str(), &st) == 0)
            return true;
    } else if (const char* user = std::getenv("HOME"); user && *user) {
        if (::stat((std::string(user) + "/.config/git/attributes").c_str(), &st) == 0)
            return true;
    }
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) {
        git_error_clear();
        return true;
    }
    GitPtr<git_config> config(raw);
    bool convert = false;
    const char* value = nullptr;
    if (git_config_get_string(&value, config.get(), "core.autocrlf") == 0)
        convert = std::string_view(value) != "false";
    if (git_config_get_string(&value, config.get(), "core.attributesFile") == 0)
        convert = true;
    git_error_clear();
    return convert;
}

// Gives `repo` an object database whose packs no other handle shares, and lets go of the one it had.
// libgit2 keeps the packs it opened, with their caches of delta bases (up to 16 MiB each), once for the whole
// process under the pack's path, and frees them only with the last database that uses them: a database
// opened through its own spelling of the objects folder ("objects/./", "objects/././", ...) gets packs of its
// own, and replacing it frees their caches. Between the steps of a load, where nothing of the old database
// is in use, this keeps the caches' memory to what one step fills. On failure the handle keeps its database.
void renew_objects(git_repository* repo) {
    static std::atomic<unsigned> spellings{0};
    GitValue<git_buf> dir;
    if (git_repository_item_path(&dir, repo, GIT_REPOSITORY_ITEM_OBJECTS) < 0) {
        git_error_clear();
        return;
    }
    std::string path(dir->ptr);
    if (!path.ends_with('/'))
        path += '/';
    // At most 64 spellings: a spelling shared with a live handle only shares its packs, as before.
    for (unsigned i = 0, n = spellings++ % 64 + 1; i < n; ++i)
        path += "./";
    git_odb* raw = nullptr;
    if (git_odb_open(&raw, path.c_str()) < 0) {
        git_error_clear();
        return;
    }
    GitPtr<git_odb> odb(raw);
    git_repository_set_odb(repo, odb.get());
}

// Runs `work(lane)` on the calling thread as lane 0 and, when there are two lanes, on a helper thread as
// lane 1 at the same time.
// Whatever lane 1 throws is thrown again here, after the join, rather than ending the program on its thread.
template <typename Fn>
void on_lanes(size_t lanes, Fn&& work) {
    std::thread helper;
    std::exception_ptr helper_failure;
    if (lanes > 1)
        helper = std::thread([&] {
            try {
                work(1);
            } catch (...) {
                helper_failure = std::current_exception();
            }
        });
    try {
        work(0);
    } catch (...) {
        if (helper.joinable())
            helper.join();
        throw;
    }
    if (helper.joinable())
        helper.join();
    if (helper_failure)
        std::rethrow_exception(helper_failure);
}

} // namespace

ScanOutcome scan_changes(git_repository* repo, const LoadTuning& tuning,
                         const std::function<void(git_repository*)>& beside, RepoSnapshot& s, DiffMap& diffs) {
    ScanOutcome outcome;
    bool& stale_stat = outcome.stale_stat;
    // The second handle reads its index on its own thread, when its first diff needs it.
    GitPtr<git_repository> second;
    if (tuning.second_thread && (git_libgit2_features() & GIT_FEATURE_THREADS)) {
        if (auto opened = reopen_repository(repo))
            second = std::move(*opened);
        else
            git_error_clear();
    }
    std::vector<Lane> lanes(second ? 2 : 1);
    lanes[0].repo = repo;
    if (second)
        lanes[1].repo = second.get();

    // Files hashed beyond those that really changed mean the index's stat data is stale.
    auto count_hashed = [&](git_diff* diff) {
        git_diff_perfdata perf = GIT_DIFF_PERFDATA_INIT;
        if (git_diff_get_perfdata(&perf, diff) < 0) {
            git_error_clear();
            return;
        }
        size_t changed = 0;
        for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
            git_delta_t status = git_diff_get_delta(diff, i)->status;
            changed += status == GIT_DELTA_MODIFIED || status == GIT_DELTA_TYPECHANGE;
        }
        stale_stat = perf.oid_calculations > changed;
        if (tuning.stats)
            tuning.stats->files_hashed = perf.oid_calculations;
    };

    // The index is read once, by the first lane. The first lane diffs the work tree against it; at the same
    // time the second diffs HEAD against it and then reads the history. Each prints its own side's files
    // from the front and the other side's from the back, through a small index of the batch's own entries.
    SideScan sides[2];
    sides[Workdir].owner = 0;
    sides[Staged].owner = lanes.size() > 1 ? 1 : 0;
    GitPtr<git_index> index;
    if (git_index* raw_index = nullptr; git_repository_index(&raw_index, repo) == 0) {
        index.reset(raw_index);
        // Read again when the file changed since the handle read it (a stat refresh just now, say); both
        // diffs then use this one copy and never read the file behind the other lane's back.
        if (git_index_read(index.get(), false) < 0)
            index.reset();
    }
    if (index)
        clear_present_skip_worktree(index.get(), git_repository_workdir(repo));
    git_error_clear();
    // Printing consults the index only for attributes and submodules, so a lane that prints gets an index of
    // just those entries rather than the whole one: the second lane from the start, the first once both
    // diffs are made. At 100,000 files the whole index is a fifth of the load's peak memory. What later
    // steps need of it (the conflicts, the folders of tracked files) is copied in the same pass.
    IndexCopy printing_entries;
    IndexCopy conflicts;
    std::unordered_set<std::string> intent_to_add;
    if (index) {
        std::unordered_set<std::string_view> dirs;
        for (size_t i = 0, n = git_index_entrycount(index.get()); i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index.get(), i);
            std::string_view path = e->path;
            bool first_of_path = i == 0 || std::strcmp(git_index_get_byindex(index.get(), i - 1)->path, e->path) != 0;
            if (first_of_path && (path == ".gitattributes" || path.ends_with("/.gitattributes") ||
                                  path == ".gitmodules" || e->mode == GIT_FILEMODE_COMMIT))
                printing_entries.add_all(index.get(), e->path);
            if (first_of_path && git_index_entry_stage(e) != 0)
                conflicts.add_all(index.get(), e->path);
            if (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD)
                intent_to_add.emplace(e->path);
            if (tuning.watch_dirs && !(e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
                for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
                     slash = path.rfind('/', slash - 1))
                    if (!dirs.insert(path.substr(0, slash)).second)
                        break; // its parents are in already
        }
        outcome.tracked_dirs.assign(dirs.begin(), dirs.end());
    }
    // Whether printing needs the index entries of the printed files as well (see print_with_entries_of).
    const bool endings_convert = line_endings_may_convert(repo, printing_entries);
    auto print_with_small_index = [&](git_repository* lane_repo) {
        if (GitPtr<git_index> small = printing_entries.build())
            git_repository_set_index(lane_repo, small.get());
        git_error_clear();
    };
    if (second && index)
        print_with_small_index(second.get());
    // Called once both diffs are made; the handle reads the whole index again if a later step asks for it.
    auto let_index_go = [&] {
        if (!index)
            return;
        print_with_small_index(repo);
        index.reset();
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool staged_index_done = false; // the staged side has taken from the index what it needs
    auto staged_done_with_index = [&] {
        std::lock_guard lock(mutex);
        staged_index_done = true;
        changed.notify_all();
    };

    // The work tree's side lets the whole index go before its rename detection, which reads many objects,
    // once the staged side is done with it: what each side needs of the index afterwards is copied first.
    // status.renames (or diff.renames) set false: git status pairs nothing, and neither side here does.
    const bool pair_renames = renames_enabled(repo, RenameSetting::Status);
    auto make_side = [&](Side which) {
        SideScan& side = sides[which];
        GitPtr<git_diff> diff = lanes[side.owner].diff(which, index.get(), tuning.cache_tree,
                                                         tuning.stats ? &tuning.stats->staged_paths : nullptr);
        if (diff && which == Workdir)
            count_hashed(diff.get());
        IndexCopy entries;
        if (diff && index) {
            for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
                const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
                if (printable_status(d->status) && d->old_file.path)
                    entries.add_all(index.get(), d->old_file.path);
            }
            entries.sort();
        }
        if (which == Staged) {
            staged_done_with_index();
        } else {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return staged_index_done; });
            lock.unlock();
            let_index_go();
        }
        bool found = diff && (!pair_renames || find_renames(diff.get(), lanes[side.owner].repo));
        std::vector<bool> skipped;
        if (diff && which == Workdir)
            skipped = skip_worktree_deltas(diff.get(), entries);
        std::lock_guard lock(mutex);
        side.diff = std::move(diff);
        side.status_ok = found;
        side.shareable = lanes.size() > 1 && tuning.split_print;
        side.skipped = std::move(skipped);
        if (side.diff)
            side.skipped.resize(git_diff_num_deltas(side.diff.get()), false);
        if (side.diff)
            plan_batches(side, entries);
        if (endings_convert)
            side.entries = std::move(entries);
        side.ready = true;
        changed.notify_all();
    };

    // Takes the next batch for `lane`: its own side's from the front, else the other side's from the back.
    // Returns false when nothing is left.
    struct Job {
        Side side;
        size_t batch;
        bool own;
    };
    bool abandoned = false; // a lane failed: the other one stops taking work rather than wait for it
    auto take = [&](int lane, Job& job) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (abandoned)
                return false;
            bool waiting = false;
            for (Side candidate : {Workdir, Staged}) {
                SideScan& side = sides[candidate];
                bool own_turn = tuning.owner_prints || side.front < side.shared_from;
                if (side.owner == lane && side.ready && own_turn && side.front < side.back) {
                    job = {candidate, side.front++, true};
                    return true;
                }
            }
            for (Side candidate : {Workdir, Staged}) {
                SideScan& side = sides[candidate];
                if (side.owner == lane)
                    continue;
                if (!side.ready) {
                    waiting = true;
                } else if (side.front < side.back && side.back > side.shared_from) {
                    job = {candidate, --side.back, false};
                    return true;
                }
            }
            if (!waiting)
                return false;
            changed.wait(lock);
        }
    };

    // Printing reads the index for more than attributes: line-ending conversion leaves a file alone whose
    // index entry holds a CR. Where conversion may apply, a lane's handle therefore prints with the entries of
    // the files it prints as well, added once their side is made.
    auto print_with_entries_of = [&](Lane& lane, Side wanted) {
        if (!endings_convert || lane.prints_with[wanted])
            return;
        IndexCopy all;
        all.append(printing_entries);
        for (Side which : {Staged, Workdir}) {
            std::lock_guard lock(mutex);
            if (sides[which].ready) {
                all.append(sides[which].entries);
                lane.prints_with[which] = true;
            }
        }
        all.sort();
        if (GitPtr<git_index> small = all.build())
            git_repository_set_index(lane.repo, small.get());
        git_error_clear();
    };

    auto print_batch = [&](Lane& lane, const Job& job) {
        renew_objects(lane.repo);
        print_with_entries_of(lane, job.side);
        SideScan& side = sides[job.side];
        std::vector<FileDiff> files;
        if (job.own) {
            files = print_file_diffs(side.diff.get(), side.batches[job.batch]);
        } else if (GitPtr<git_diff> part = lane.diff(job.side, side.batch_paths[job.batch], side.batch_entries[job.batch])) {
            files = print_file_diffs(part.get());
        }
        std::lock_guard lock(mutex);
        side.files.insert(side.files.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    };

    if (lanes.size() == 1) {
        make_side(Staged);
        renew_objects(repo);
        make_side(Workdir);
        renew_objects(repo);
        beside(repo);
        renew_objects(repo);
        print_with_entries_of(lanes[0], Staged);
        for (auto& side : sides)
            if (side.diff)
                side.files = print_file_diffs(side.diff.get());
    } else {
        on_lanes(2, [&](int lane_id) {
            Lane& lane = lanes[lane_id];
            try {
                if (lane_id == 0) {
                    make_side(Workdir);
                } else {
                    // Whatever happens here, the first lane must not wait for the index for ever.
                    struct Release {
                        std::function<void()> done;
                        ~Release() { done(); }
                    } release{staged_done_with_index};
                    make_side(Staged);
                    renew_objects(lane.repo);
                    beside(lane.repo);
                }
                Job job;
                while (take(lane_id, job))
                    print_batch(lane, job);
            } catch (...) {
                // The other lane may be waiting for this one's side: it must not wait for ever.
                std::lock_guard lock(mutex);
                abandoned = true;
                changed.notify_all();
                throw;
            }
        });
    }

    // Status needs a readable HEAD (or none at all) and a work tree.
    Lane& staged_lane = lanes[sides[Staged].owner];
    int head_rc = staged_lane.head_rc.value_or(0);
    bool head_ok = head_rc == 0 || head_rc == GIT_ENOTFOUND || head_rc == GIT_EUNBORNBRANCH;
    SideScan& staged = sides[Staged];
    SideScan& workdir = sides[Workdir];
    std::vector<Reprint> reprints;
    if (!git_repository_is_bare(repo) && head_ok && staged.status_ok && workdir.status_ok) {
        auto deltas = [](const SideScan& side) {
            std::vector<const git_diff_delta*> out;
            for (size_t i = 0, n = git_diff_num_deltas(side.diff.get()); i < n; ++i)
                if (!side.skipped[i])
                    out.push_back(git_diff_get_delta(side.diff.get(), i));
            return out;
        };
        build_change_lists(repo, deltas(staged), deltas(workdir), intent_to_add, s, reprints);
    }
    if (workdir.diff)
        store_file_diffs(std::move(workdir.files), false, s, diffs);
    if (staged.diff)
        store_file_diffs(std::move(staged.files), true, s, diffs);
    for (const Reprint& r : reprints) {
        auto& list = r.staged ? s.staged : s.unstaged;
        auto entry = std::find_if(list.begin(), list.end(), [&](const ChangeEntry& e) { return e.path == r.path; });
        auto diff = reprint_diff(repo, r);
        if (entry == list.end() || !diff)
            continue;
        diff->path = r.path;
        diff->syntax = syntax_for(r.path);
        entry->additions = diff->count(DiffLineKind::Added);
        entry->deletions = diff->count(DiffLineKind::Removed);
        diffs.insert_or_assign(DiffKey{r.path, r.staged}, std::move(*diff));
    }

    // An untracked file shows its content, as a file that would be added.
    if (const char* workdir = git_repository_workdir(repo)) {
        size_t shown = 0;
        uint64_t bytes = 0;
        for (ChangeEntry& entry : s.untracked) {
            if (shown++ >= k_untracked_files_shown || bytes >= k_untracked_bytes_shown)
                break;
            auto diff = untracked_diff(workdir, entry.path);
            if (!diff)
                continue;
            for (const DiffLine& line : diff->lines)
                bytes += line.text.size() + 1;
            entry.additions = diff->count(DiffLineKind::Added);
            diffs.insert_or_assign(DiffKey{entry.path, false}, std::move(*diff));
        }
    }

    // Later steps that ask the handle for its index get the whole one again.
    git_repository_set_index(repo, nullptr);

    // A conflicted file shows what is in its work-tree file, markers and all, not libgit2's empty patch.
    if (conflicts.entries.empty())
        return outcome;
    GitPtr<git_index> conflicted = conflicts.build();
    if (!conflicted)
        return outcome;
    for (ChangeEntry& entry : s.staged) {
        if (entry.kind != ChangeKind::Conflicted)
            continue;
        auto diff = conflict_diff(repo, conflicted.get(), entry.path);
        if (!diff)
            continue;
        entry.additions = diff->count(DiffLineKind::Added);
        entry.deletions = diff->count(DiffLineKind::Removed);
        diffs.insert_or_assign(DiffKey{entry.path, true}, std::move(*diff));
    }
    return outcome;
}

} // namespace gc
