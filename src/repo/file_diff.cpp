/*
 * Diffs one file on request: after checking the path, it builds a diff limited to that path on the
 * chosen side, prints it with the user's options so each hunk's identity records them, and returns
 * the printed file whose path matches exactly.
 */
#include "repo/file_diff.h"

#include "repo/diff_collect.h"
#include "repo/discover.h"
#include "repo/hunk_identity.h"
#include "repo/ops/worktree_ops_p.h"

namespace gc {

Result<std::optional<FileDiff>> diff_file(const std::filesystem::path& repo_path, std::string_view path_view,
                                          DiffSide side, const DiffOptions& options) {
    auto repo = TRY(discover_repository(repo_path));
    TRY(detail::check_path(repo.get(), path_view));
    std::string path(path_view);
    char* spec[] = {path.data()};
    git_diff_options opts = detail::one_path_options(spec);
    apply_diff_options(opts, options);
    git_diff* raw = nullptr;
    if (side == DiffSide::Index) {
        git_object* tree = nullptr;
        // Before the first commit HEAD does not resolve, so the tree stays null and the index is
        // diffed against an empty tree.
        if (git_revparse_single(&tree, repo.get(), "HEAD^{tree}") < 0)
            git_error_clear();
        GitPtr<git_object> head_tree(tree);
        if (git_diff_tree_to_index(&raw, repo.get(), reinterpret_cast<git_tree*>(tree), nullptr, &opts) < 0)
            return std::unexpected(git_error("diff HEAD..index of " + path));
    } else {
        // These flags let an untracked file show as an all-added diff.
        opts.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
        if (git_diff_index_to_workdir(&raw, repo.get(), nullptr, &opts) < 0)
            return std::unexpected(git_error("diff index..workdir of " + path));
    }
    GitPtr<git_diff> diff(raw);
    // An exact match is required; if nothing printed has this path, the result is an empty
    // optional rather than an error.
    for (auto& file : print_file_diffs(diff.get(), options))
        if (file.path == path)
            return std::optional<FileDiff>(std::move(file));
    return std::optional<FileDiff>();
}

} // namespace gc
