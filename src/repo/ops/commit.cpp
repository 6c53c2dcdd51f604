#include "repo/ops/commit_ops.h"

#include <fstream>
#include <iterator>

#include "base/text.h"
#include "repo/discover.h"
#include "repo/rename_similarity.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {
namespace fs = std::filesystem;
using detail::IndexTransaction;
using detail::default_signature;
namespace {

using Repo = GitPtr<git_repository>;

// The path of the first conflicted index entry, if the index has any.
std::optional<std::string> first_conflict(git_index* index) {
    if (!git_index_has_conflicts(index))
        return std::nullopt;
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) < 0) {
        git_error_clear();
        return std::string("the index");
    }
    GitPtr<git_index_conflict_iterator> it(raw);
    const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
    if (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) < 0) {
        git_error_clear();
        return std::string("the index");
    }
    const git_index_entry* any = ours ? ours : theirs ? theirs : ancestor;
    return std::string(any && any->path ? any->path : "the index");
}

// The commits of MERGE_HEAD, in the order git wrote them; empty when no merge is in progress.
Result<std::vector<GitPtr<git_commit>>> merge_heads(git_repository* repo) {
    std::vector<git_oid> ids;
    auto collect = [](const git_oid* id, void* payload) -> int {
        return guarded_callback([&] {
            static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
            return 0;
        });
    };
    if (int rc = git_repository_mergehead_foreach(repo, collect, &ids); rc < 0) {
        if (rc == GIT_ENOTFOUND) {
            git_error_clear();
            return std::vector<GitPtr<git_commit>>{};
        }
        return std::unexpected(git_error("read MERGE_HEAD"));
    }
    std::vector<GitPtr<git_commit>> commits;
    for (const git_oid& id : ids) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, &id) < 0)
            return std::unexpected(git_error("read MERGE_HEAD"));
        commits.emplace_back(raw);
    }
    return commits;
}

// The picked commit while a cherry-pick is in progress (CHERRY_PICK_HEAD); nothing otherwise.
GitPtr<git_commit> cherry_pick_head(git_repository* repo) {
    git_oid id;
    git_commit* raw = nullptr;
    if (git_reference_name_to_id(&id, repo, "CHERRY_PICK_HEAD") < 0 ||
        git_commit_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return nullptr;
    }
    return GitPtr<git_commit>(raw);
}

// Whether a cherry-pick or revert series has no commit left after the one just committed: its todo list
// holds one line at most (git's rule for removing the sequencer's state after a commit).
bool finished_last_pick(const fs::path& gitdir) {
    std::ifstream in(gitdir / "sequencer" / "todo", std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t eol = text.find('\n');
    return eol == std::string::npos || eol + 1 == text.size();
}

// Ends what a commit ends, as `git commit` does: a merge's files, a single cherry-pick or revert (and the
// sequencer's state once its last pick is committed), a squash message. A rebase's state stays.
void end_commit_state(git_repository* repo) {
    fs::path gitdir = git_repository_path(repo);
    std::error_code ec;
    bool picking = fs::exists(gitdir / "CHERRY_PICK_HEAD", ec) || fs::exists(gitdir / "REVERT_HEAD", ec);
    for (const char* name : {"CHERRY_PICK_HEAD", "REVERT_HEAD", "AUTO_MERGE", "MERGE_HEAD", "MERGE_MODE",
                             "MERGE_MSG", "SQUASH_MSG"})
        fs::remove(gitdir / name, ec);
    if (picking && finished_last_pick(gitdir))
        fs::remove_all(gitdir / "sequencer", ec);
}
} // namespace

Result<std::string> create_commit(const fs::path& repo_path, std::string_view message) {
    if (base::trim(message).empty())
        return base::fail("empty commit message");
    Repo repo = TRY(discover_repository(repo_path));
    auto held = TRY(IndexTransaction::begin(repo.get()));
    auto signature = TRY(default_signature(repo.get(), "no committer identity \u2014 set user.name and user.email"));
    // A cherry-pick keeps the picked commit's author, name, address and date, as `git commit` keeps it.
    GitPtr<git_commit> picked = cherry_pick_head(repo.get());
    GitPtr<git_signature> picked_author;
    if (picked) {
        git_signature* raw = nullptr;
        if (git_signature_dup(&raw, git_commit_author(picked.get())) < 0)
            return std::unexpected(git_error("read CHERRY_PICK_HEAD"));
        picked_author.reset(raw);
    }
    const git_signature* author = picked_author ? picked_author.get() : signature.get();

    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo.get()) < 0)
        return std::unexpected(git_error());
    GitPtr<git_index> index(raw_index);
    if (auto conflict = first_conflict(index.get()))
        return base::fail("resolve the conflict in " + *conflict + " before committing");
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) < 0)
        return std::unexpected(git_error("write index tree"));
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo.get(), &tree_id) < 0)
        return std::unexpected(git_error());
    GitPtr<git_tree> tree(raw_tree);

    // HEAD first, then every commit a merge in progress brings in.
    GitPtr<git_commit> head;
    git_object* raw_parent = nullptr;
    if (git_revparse_single(&raw_parent, repo.get(), "HEAD^{commit}") == 0)
        head.reset(reinterpret_cast<git_commit*>(raw_parent));
    else
        git_error_clear();
    auto merged = TRY(merge_heads(repo.get()));
    std::vector<const git_commit*> parents;
    if (head)
        parents.push_back(head.get());
    for (const auto& commit : merged)
        parents.push_back(commit.get());

    std::string text(message);
    git_oid id;
    if (git_commit_create(&id, repo.get(), "HEAD", author, signature.get(), nullptr, text.c_str(), tree.get(),
                          parents.size(), parents.data()) < 0)
        return std::unexpected(git_error("create commit"));
    end_commit_state(repo.get());
    return short_id(oid_hex(id));
}
Result<std::vector<ChangeEntry>> commit_files(const std::filesystem::path& path, std::string_view id, size_t limit) {
    auto repo = TRY(open_repository(path));
    git_oid oid;
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup_prefix(&raw_commit, repo.get(), &oid, id.size()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_commit> commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) < 0)
        return std::unexpected(git_error("read commit " + std::string(id)));
    GitPtr<git_tree> tree(raw_tree);
    GitPtr<git_tree> parent_tree;
    if (git_commit_parentcount(commit.get()) > 0) {
        git_commit* raw_parent = nullptr;
        git_tree* raw_parent_tree = nullptr;
        if (git_commit_parent(&raw_parent, commit.get(), 0) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        GitPtr<git_commit> parent(raw_parent);
        if (git_commit_tree(&raw_parent_tree, parent.get()) < 0)
            return std::unexpected(git_error("read the parent of " + std::string(id)));
        parent_tree.reset(raw_parent_tree);
    }
    git_diff* raw_diff = nullptr;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    if (git_diff_tree_to_tree(&raw_diff, repo.get(), parent_tree.get(), tree.get(), &opts) < 0)
        return std::unexpected(git_error("diff commit " + std::string(id)));
    GitPtr<git_diff> diff(raw_diff);
    // As `git show` lists them: renames paired unless diff.renames is false.
    if (renames_enabled(repo.get(), RenameSetting::Diff) &&
        find_similar_as_git(diff.get(), repo.get(), GIT_DIFF_FIND_RENAMES) < 0)
        git_error_clear();

    std::vector<ChangeEntry> out;
    size_t count = std::min(git_diff_num_deltas(diff.get()), limit);
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        ChangeEntry entry;
        entry.path = base::lossy_utf8(view(delta->new_file.path ? delta->new_file.path : delta->old_file.path));
        switch (delta->status) {
        case GIT_DELTA_ADDED: entry.kind = ChangeKind::Added; break;
        case GIT_DELTA_DELETED: entry.kind = ChangeKind::Deleted; break;
        case GIT_DELTA_RENAMED: entry.kind = ChangeKind::Renamed; break;
        default: entry.kind = ChangeKind::Modified; break;
        }
        if (delta->status == GIT_DELTA_RENAMED && delta->old_file.path)
            entry.old_path = base::lossy_utf8(view(delta->old_file.path));
        entry.area = ChangeArea::Staged;
        git_patch* raw_patch = nullptr;
        if (git_patch_from_diff(&raw_patch, diff.get(), i) == 0 && raw_patch) {
            GitPtr<git_patch> patch(raw_patch);
            size_t context = 0, added = 0, removed = 0;
            if (git_patch_line_stats(&context, &added, &removed, patch.get()) == 0) {
                entry.additions = static_cast<uint32_t>(added);
                entry.deletions = static_cast<uint32_t>(removed);
            }
        }
        git_error_clear();
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace gc
