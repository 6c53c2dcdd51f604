#include "repo/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "base/text.h"
#include "repo/change_scan.h"
#include "repo/discover.h"
#include "repo/history/history_walk.h"
#include "repo/index/index_refresh.h"
#include "repo/load_tuning.h"
#include "toolkit/sys/format.h"

namespace gc {
namespace fs = std::filesystem;

std::string_view status_letter(ChangeKind kind) {
    static constexpr std::string_view letters[] = {"A", "M", "D", "R", "?", "!", "T"};
    return letters[static_cast<size_t>(kind)];
}

std::string short_id(std::string_view hex) { return std::string(hex.substr(0, 7)); }

namespace {


std::optional<std::string> utf8_or_none(const char* raw) {
    if (!raw || !base::is_valid_utf8(raw))
        return std::nullopt;
    return std::string(raw);
}

void read_identity(git_repository* repo, RepoSnapshot& s) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0)
        return;
    GitPtr<git_config> config(raw);
    auto read = [&](const char* key) {
        const char* value = nullptr;
        if (git_config_get_string(&value, config.get(), key) < 0)
            return std::string();
        return utf8_or_none(value).value_or(std::string());
    };
    s.user_name = read("user.name");
    s.user_email = read("user.email");
}

// The branch an unborn HEAD names ("main" for refs/heads/main); nothing when HEAD is no such reference.
std::optional<std::string> unborn_branch(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_reference> head(raw);
    std::string_view target = view(git_reference_symbolic_target(head.get()));
    constexpr std::string_view k_heads = "refs/heads/";
    if (!target.starts_with(k_heads) || !base::is_valid_utf8(target))
        return std::nullopt;
    return std::string(target.substr(k_heads.size()));
}

std::string read_head_label(git_repository* repo, bool& unborn) {
    git_reference* raw = nullptr;
    if (int rc = git_repository_head(&raw, repo); rc < 0) {
        git_error_clear();
        auto branch = rc == GIT_EUNBORNBRANCH ? unborn_branch(repo) : std::nullopt;
        unborn = branch.has_value();
        return branch.value_or("(no commits yet)");
    }
    GitPtr<git_reference> head(raw);
    if (git_reference_is_branch(head.get()))
        return utf8_or_none(git_reference_shorthand(head.get())).value_or("HEAD");
    const git_oid* target = git_reference_target(head.get());
    return target ? "detached @ " + short_id(oid_hex(*target)) : "HEAD";
}

using LabelMap = std::unordered_map<std::string, std::vector<RefLabel>>;

std::string tag_headline(std::string_view message);

// A tag as the reference pass found it, for the tag list.
struct TagRef {
    std::string name;
    git_oid target{};                   // the reference's own target: a tag object, or what it names
    std::optional<git_oid> commit;      // the commit it comes down to, when it is one
    bool annotated = false;
    std::optional<std::string> message; // an annotated tag's message, when the pass read it
};

struct RefScan {
    LabelMap labels;
    std::vector<TagRef> tags;
};

// The type of an object, from its header alone; GIT_OBJECT_INVALID when it cannot be read.
git_object_t object_type(git_odb* odb, const git_oid& id) {
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (!odb || git_odb_read_header(&size, &type, odb, &id) < 0) {
        git_error_clear();
        return GIT_OBJECT_INVALID;
    }
    return type;
}

// One pass over the references: the labels of the commits they lead to, and the tags. An annotated tag
// labels the commit it tags: packed references carry that commit's id; a loose one is read, and its message
// kept for the tag list, so that no tag object is read twice.
RefScan read_refs(git_repository* repo) {
    RefScan out;
    LabelMap& labels = out.labels;
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) == 0) {
        GitPtr<git_reference> head(raw_head);
        if (const git_oid* target = git_reference_target(head.get()))
            labels[oid_hex(*target)].push_back({"HEAD", RefLabelKind::Head});
    }
    git_error_clear();
    git_reference_iterator* raw_it = nullptr;
    if (git_reference_iterator_new(&raw_it, repo) < 0)
        return out;
    GitPtr<git_reference_iterator> it(raw_it);
    std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(nullptr, git_odb_free);
    if (git_odb* raw_odb = nullptr; git_repository_odb(&raw_odb, repo) == 0)
        odb.reset(raw_odb);
    git_error_clear();
    git_reference* raw = nullptr;
    while (git_reference_next(&raw, it.get()) == 0) {
        GitPtr<git_reference> ref(raw);
        const git_oid* target = git_reference_target(ref.get());
        bool symbolic = !target;
        GitPtr<git_reference> resolved;
        if (symbolic && git_reference_is_tag(ref.get())) {
            // A symbolic tag is listed by what it leads to, but labels nothing.
            git_reference* raw_resolved = nullptr;
            if (git_reference_resolve(&raw_resolved, ref.get()) == 0) {
                resolved.reset(raw_resolved);
                target = git_reference_target(resolved.get());
            }
            git_error_clear();
        }
        if (!target)
            continue;
        auto name = utf8_or_none(git_reference_shorthand(ref.get()));
        bool is_tag = git_reference_is_tag(ref.get());
        git_oid labelled = *target;
        if (is_tag) {
            TagRef tag;
            tag.target = *target;
            if (const git_oid* packed = git_reference_target_peel(resolved ? resolved.get() : ref.get())) {
                tag.annotated = true;
                tag.commit = *packed; // checked to be a commit by the tag list
            } else if (git_object_t type = object_type(odb.get(), *target); type == GIT_OBJECT_TAG) {
                tag.annotated = true;
                git_object* raw_tag = nullptr;
                if (git_object_lookup(&raw_tag, repo, target, GIT_OBJECT_TAG) == 0) {
                    GitPtr<git_object> object(raw_tag);
                    auto* annotated = reinterpret_cast<git_tag*>(object.get());
                    tag.message = tag_headline(view(git_tag_message(annotated)));
                    if (git_tag_target_type(annotated) == GIT_OBJECT_COMMIT) {
                        tag.commit = *git_tag_target_id(annotated);
                    } else if (git_object* peeled = nullptr; git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) == 0) {
                        tag.commit = *git_object_id(peeled);
                        git_object_free(peeled);
                    }
                }
                git_error_clear();
            } else if (type == GIT_OBJECT_COMMIT) {
                tag.commit = *target;
            }
            if (tag.commit)
                labelled = *tag.commit;
            else if (tag.annotated)
                labelled = *target;
            if (name) {
                tag.name = *name;
                out.tags.push_back(std::move(tag));
            }
        }
        if (symbolic || !name || name->empty() || *name == "HEAD")
            continue;
        RefLabelKind kind = is_tag                                 ? RefLabelKind::Tag
                            : git_reference_is_remote(ref.get()) ? RefLabelKind::RemoteBranch
                                                                 : RefLabelKind::LocalBranch;
        labels[oid_hex(labelled)].push_back({std::move(*name), kind});
    }
    return out;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

CommitRow commit_row(const git_commit* commit, const LabelMap& labels, int64_t now) {
    CommitRow row;
    row.id = oid_hex(*git_commit_id(commit));
    row.summary = utf8_or_none(git_commit_summary(const_cast<git_commit*>(commit))).value_or("");
    if (auto message = utf8_or_none(git_commit_message(commit))) {
        size_t nl = message->find('\n');
        if (nl != std::string::npos)
            row.body = std::string(base::trim(std::string_view(*message).substr(nl + 1)));
    }
    if (const git_signature* author = git_commit_author(commit)) {
        row.author_name = utf8_or_none(author->name).value_or("?");
        row.author_email = utf8_or_none(author->email).value_or("");
    } else {
        row.author_name = "?";
    }
    row.time = git_commit_time(commit);
    row.relative_time = tk::format_relative(saturating_sub(now, row.time));
    for (unsigned k = 0, n = git_commit_parentcount(commit); k < n; ++k)
        if (const git_oid* parent = git_commit_parent_id(commit, k))
            row.parents.push_back(oid_hex(*parent));
    if (auto found = labels.find(row.id); found != labels.end())
        row.labels = found->second;
    return row;
}

// Calls `fn` with every branch reference of the given type: local ones first, each kind in name order, as
// git lists them. Each kind is read through an iterator over its own folder; libgit2's branch iterator reads
// every reference, a thousand loose tags included, to pick the branches out.
template <typename Fn>
void for_each_branch(git_repository* repo, git_branch_t type, Fn&& fn) {
    static constexpr std::pair<git_branch_t, const char*> k_kinds[] = {{GIT_BRANCH_LOCAL, "refs/heads/*"},
                                                                       {GIT_BRANCH_REMOTE, "refs/remotes/*"}};
    for (auto [kind, glob] : k_kinds) {
        if (!(type & kind))
            continue;
        git_reference_iterator* raw_it = nullptr;
        if (git_reference_iterator_glob_new(&raw_it, repo, glob) < 0) {
            git_error_clear();
            continue;
        }
        GitPtr<git_reference_iterator> it(raw_it);
        std::vector<GitPtr<git_reference>> refs;
        git_reference* raw = nullptr;
        while (git_reference_next(&raw, it.get()) == 0)
            refs.emplace_back(raw);
        git_error_clear();
        std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
            return std::strcmp(git_reference_name(a.get()), git_reference_name(b.get())) < 0;
        });
        for (const auto& ref : refs)
            fn(ref.get(), kind);
    }
}

// The commit a reference leads to, if any.
std::optional<git_oid> peeled_commit(git_reference* ref) {
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitPtr<git_object> object(raw);
    return *git_object_id(object.get());
}

std::vector<CommitRow> read_history(git_repository* repo, const LabelMap& labels, size_t window) {
    // HEAD, or the local branches when HEAD leads nowhere; then every branch, local and remote.
    std::vector<git_oid> tips;
    auto push_tips = [&](git_branch_t type) {
        for_each_branch(repo, type, [&](git_reference* ref, git_branch_t) {
            if (auto id = peeled_commit(ref))
                tips.push_back(*id);
        });
    };
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) == 0) {
        GitPtr<git_reference> head(raw_head);
        if (auto id = peeled_commit(head.get()))
            tips.push_back(*id);
        else
            push_tips(GIT_BRANCH_LOCAL);
    } else {
        git_error_clear();
        push_tips(GIT_BRANCH_LOCAL);
    }
    push_tips(GIT_BRANCH_ALL);
    git_error_clear();

    std::vector<CommitRow> rows;
    int64_t now = now_seconds();
    for (const git_oid& id : date_order_walk(repo, tips, window)) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) < 0) {
            git_error_clear();
            continue;
        }
        GitPtr<git_commit> commit(raw);
        rows.push_back(commit_row(commit.get(), labels, now));
    }
    return rows;
}

std::vector<BranchRow> read_branches(git_repository* repo, const std::string& head_label) {
    std::vector<BranchRow> rows;
    for_each_branch(repo, GIT_BRANCH_ALL, [&](git_reference* ref, git_branch_t type) {
        const char* raw_name = nullptr;
        if (git_branch_name(&raw_name, ref) < 0)
            return;
        auto name = utf8_or_none(raw_name);
        if (!name)
            return;
        BranchRow row;
        row.name = std::move(*name);
        row.is_remote = type == GIT_BRANCH_REMOTE;
        const git_oid* target = git_reference_target(ref);
        if (target)
            row.short_id = short_id(oid_hex(*target));
        if (!row.is_remote) {
            git_reference* raw_up = nullptr;
            if (git_branch_upstream(&raw_up, ref) == 0) {
                GitPtr<git_reference> up(raw_up);
                const char* up_name = nullptr;
                if (git_branch_name(&up_name, up.get()) == 0)
                    row.upstream = utf8_or_none(up_name);
                const git_oid* up_target = git_reference_target(up.get());
                size_t ahead = 0, behind = 0;
                if (target && up_target && git_graph_ahead_behind(&ahead, &behind, repo, target, up_target) == 0) {
                    row.ahead = static_cast<uint32_t>(ahead);
                    row.behind = static_cast<uint32_t>(behind);
                }
            }
        }
        row.is_head = !row.is_remote && row.name == head_label;
        rows.push_back(std::move(row));
    });
    git_error_clear();
    return rows;
}

// The first line of a tag's message, without the signature block a signed tag carries (an empty message
// still counts as one).
std::string tag_headline(std::string_view message) {
    for (std::string_view marker : {"-----BEGIN PGP SIGNATURE-----", "-----BEGIN SSH SIGNATURE-----",
                                    "-----BEGIN SIGNED MESSAGE-----"})
        if (size_t at = message.find(marker); at != std::string_view::npos)
            message = message.substr(0, at);
    std::string text = base::lossy_utf8(message);
    std::string_view trimmed = base::trim(text);
    std::string_view first = trimmed.substr(0, trimmed.find('\n'));
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    return std::string(base::trim(first));
}

// Version-aware order of names: runs of digits compare as numbers ("v2.10" after "v2.9").
bool version_less(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ai = i, bj = j;
            while (ai < a.size() && a[ai] == '0')
                ++ai;
            while (bj < b.size() && b[bj] == '0')
                ++bj;
            size_t ae = ai, be = bj;
            while (ae < a.size() && digit(a[ae]))
                ++ae;
            while (be < b.size() && digit(b[be]))
                ++be;
            std::string_view na = a.substr(ai, ae - ai), nb = b.substr(bj, be - bj);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ae;
            j = be;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The tag list, newest first. The tagged commits' dates come from the commit-graph where it holds them, so
// that only the tags' own objects are read.
std::vector<TagRow> read_tags(git_repository* repo, std::vector<TagRef> tags, const CommitGraph* graph) {
    struct Read {
        TagRow row;
        int64_t time = 0; // of the tagged commit; 0 when it is not a commit
    };
    std::vector<Read> read;
    read.reserve(tags.size());
    for (TagRef& tag : tags) {
        Read r;
        r.row.name = std::move(tag.name);
        r.row.short_id = short_id(oid_hex(tag.target));
        if (tag.annotated && !tag.message) {
            git_object* raw = nullptr;
            if (git_object_lookup(&raw, repo, &tag.target, GIT_OBJECT_TAG) == 0) {
                GitPtr<git_object> object(raw);
                tag.message = tag_headline(view(git_tag_message(reinterpret_cast<git_tag*>(object.get()))));
            }
            git_error_clear();
        }
        r.row.message = std::move(tag.message);
        if (tag.commit) {
            std::optional<uint32_t> position;
            if (graph)
                position = graph->find(std::span<const unsigned char, CommitGraph::k_oid_size>(tag.commit->id, GIT_OID_RAWSZ));
            std::optional<CommitGraph::Commit> entry;
            if (position)
                entry = graph->commit(*position);
            if (entry) {
                r.time = static_cast<int64_t>(entry->time);
            } else if (git_commit* raw = nullptr; git_commit_lookup(&raw, repo, &*tag.commit) == 0) {
                r.time = git_commit_time(raw);
                git_commit_free(raw);
            }
            git_error_clear();
        }
        read.push_back(std::move(r));
    }
    // Newest first: by the tagged commit's date, then by version, highest first; names break what is left.
    std::sort(read.begin(), read.end(), [](const Read& a, const Read& b) {
        if (a.time != b.time)
            return a.time > b.time;
        if (version_less(b.row.name, a.row.name))
            return true;
        if (version_less(a.row.name, b.row.name))
            return false;
        return a.row.name < b.row.name;
    });
    std::vector<TagRow> rows;
    rows.reserve(read.size());
    for (auto& r : read)
        rows.push_back(std::move(r.row));
    return rows;
}

std::string stash_branch(std::string_view message) {
    constexpr std::string_view prefix = "WIP on ";
    if (!message.starts_with(prefix))
        return {};
    message.remove_prefix(prefix.size());
    return std::string(message.substr(0, message.find(':')));
}

std::vector<StashRow> read_stashes(git_repository* repo) {
    std::vector<StashRow> rows;
    auto on_stash = [](size_t index, const char* message, const git_oid*, void* payload) -> int {
        return guarded_callback([&] {
            auto* out = static_cast<std::vector<StashRow>*>(payload);
            std::string text = base::lossy_utf8(view(message));
            std::string branch = stash_branch(text);
            out->push_back(StashRow{std::move(text), std::move(branch), index});
            return 0;
        });
    };
    git_stash_foreach(repo, on_stash, &rows);
    return rows;
}

std::vector<RemoteRow> read_remotes(git_repository* repo) {
    std::vector<RemoteRow> rows;
    GitValue<git_strarray> names;
    if (git_remote_list(&names, repo) < 0)
        return rows;
    for (size_t i = 0; i < names->count; ++i) {
        auto name = utf8_or_none(names->strings[i]);
        if (!name)
            continue;
        git_remote* raw = nullptr;
        if (git_remote_lookup(&raw, repo, name->c_str()) < 0)
            continue;
        GitPtr<git_remote> remote(raw);
        rows.push_back(RemoteRow{std::move(*name), utf8_or_none(git_remote_url(remote.get())).value_or("")});
    }
    return rows;
}

std::string name_of_workdir(std::string_view workdir) {
    while (!workdir.empty() && workdir.back() == '/')
        workdir.remove_suffix(1);
    size_t slash = workdir.rfind('/');
    std::string_view last = slash == std::string_view::npos ? workdir : workdir.substr(slash + 1);
    return last.empty() ? "repository" : std::string(last);
}

// The directories whose entries make up the repository's state: the work tree's directories that hold a
// tracked or untracked file (ignored ones hold neither), the git folders and every folder of refs.
WatchList watch_list(git_repository* repo, const RepoSnapshot& s, const std::vector<std::string>& tracked_dirs) {
    WatchList out;
    out.git_dir = git_repository_path(repo);
    out.common_dir = git_repository_commondir(repo);
    std::vector<std::string> dirs{out.git_dir, out.common_dir, out.common_dir + "refs", out.common_dir + "info"};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(out.common_dir) / "refs", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_directory(ec))
            dirs.push_back(it->path().string());
    if (const char* workdir = git_repository_workdir(repo)) {
        std::string root(workdir);
        dirs.push_back(root);
        std::unordered_set<std::string_view> seen(tracked_dirs.begin(), tracked_dirs.end());
        for (const auto& e : s.untracked) {
            std::string_view path = e.path;
            for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
                 slash = path.rfind('/', slash - 1))
                if (!seen.insert(path.substr(0, slash)).second)
                    break; // its parents are in already
        }
        for (std::string_view dir : seen)
            dirs.push_back(root + std::string(dir));
    }
    for (auto& d : dirs)
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    out.dirs = std::move(dirs);
    return out;
}

// The part of a load that needs no index: references and history. It runs beside the change scan.
struct HistorySide {
    std::vector<CommitRow> commits;
    std::vector<BranchRow> branches;
    std::vector<TagRow> tags;
    std::vector<StashRow> stashes;
    std::vector<RemoteRow> remotes;
};

HistorySide read_history_side(git_repository* repo, const std::string& head_label, size_t window) {
    HistorySide side;
    RefScan refs = read_refs(repo);
    side.commits = read_history(repo, refs.labels, window);
    side.branches = read_branches(repo, head_label);
    std::optional<CommitGraph> graph = open_commit_graph(repo);
    side.tags = read_tags(repo, std::move(refs.tags), graph ? &*graph : nullptr);
    side.stashes = read_stashes(repo);
    side.remotes = read_remotes(repo);
    return side;
}

} // namespace

namespace {

LoadResult read_snapshot(git_repository* repo, const LoadTuning& tuning) {
    LoadedSnapshot out;
    RepoSnapshot& s = out.snapshot;
    if (const char* workdir = git_repository_workdir(repo)) {
        s.workdir = base::lossy_utf8(workdir);
        s.name = name_of_workdir(s.workdir);
    } else {
        s.bare = true;
        s.name = name_of_workdir(base::lossy_utf8(git_repository_path(repo)));
    }
    read_identity(repo, s);
    s.head_label = read_head_label(repo, s.unborn);

    // After a tool touched most files, writing fresh stat data first spares the scan from hashing each of
    // them through libgit2, which is several times slower at it.
    if (index_stat_looks_stale(repo)) {
        if (auto refreshed = refresh_index_stat(repo); refreshed && tuning.stats)
            tuning.stats->stat_refreshed = *refreshed;
        git_error_clear();
    }
    // Opening only looked at the index's bytes; its one read happens here, after the refresh, and the scan
    // takes the handle's copy. An index libgit2 refuses all the same (a wrong checksum) fails the load with
    // the reason rather than show the tree as if nothing were tracked.
    if (!s.bare) {
        git_index* raw_index = nullptr;
        if (git_repository_index(&raw_index, repo) < 0) {
            Error cause = git_error("read the index");
            auto reason = unreadable_index_reason(std::string(git_repository_path(repo)) + "index");
            return std::unexpected(Error::with_code(base::ErrorCode::FailedPrecondition,
                                                    reason ? *reason : cause.chain()));
        }
        git_index_free(raw_index);
    }
    HistorySide history;
    ScanOutcome scan = scan_changes(
        repo, tuning, [&](git_repository* beside) { history = read_history_side(beside, s.head_label, tuning.history_window); }, s, out.diffs);
    // Write the fresh stat data back, so that the next load need not hash those files again. Any failure
    // only leaves the index as it was.
    if (scan.stale_stat) {
        auto refreshed = refresh_index_stat(repo);
        if (refreshed && tuning.stats)
            tuning.stats->stat_refreshed += *refreshed;
        git_error_clear();
    }
    s.commits = std::move(history.commits);
    s.branches = std::move(history.branches);
    s.tags = std::move(history.tags);
    s.stashes = std::move(history.stashes);
    s.remotes = std::move(history.remotes);
    s.graph_width = layout_history(s.commits).width;
    if (tuning.watch_dirs)
        out.watch = watch_list(repo, s, scan.tracked_dirs);
    return out;
}

// Why the repository at or above `path` did not open with `error`.
Error open_failure(const fs::path& path, const Error& error) {
    GitValue<git_buf> found;
    if (git_repository_discover(&found, path.c_str(), 1, nullptr) < 0) {
        git_error_clear();
        return Error::with_code(base::ErrorCode::NotFound,
                                "no git repository at or above " + base::lossy_utf8(path.native()));
    }
    return Error::with_code(base::ErrorCode::FailedPrecondition, error.chain());
}

} // namespace

LoadResult load_snapshot(const fs::path& path, const LoadTuning& tuning) {
    // The load's boundary: whatever a step throws becomes the load's failure, never the end of the process.
    auto failed = [&](std::string_view cause) {
        return base::fail(base::ErrorCode::Internal,
                          "load " + base::lossy_utf8(path.native()) + ": " + base::lossy_utf8(cause));
    };
    try {
        auto opened = open_repository(path);
        if (!opened)
            return std::unexpected(open_failure(path, opened.error()));
        return read_snapshot(opened->get(), tuning);
    } catch (const std::bad_alloc&) {
        return failed("out of memory");
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unexpected failure");
    }
}

LoadResult load_snapshot(const fs::path& path) { return load_snapshot(path, LoadTuning{}); }

} // namespace gc
