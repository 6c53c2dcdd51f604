#pragma once

// The patterns of a sparse checkout, read as git reads them, to tell which files belong in the work tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct git_repository;
struct git_object;

namespace gc {

using base::Result;

class SparsePatterns {
public:
    // The repository's patterns (info/sparse-checkout) when core.sparseCheckout is on; nothing when it is
    // off. Cone mode (core.sparseCheckoutCone, git's default) is used when every line is a cone pattern;
    // otherwise the lines are read as gitignore-style patterns where the last match decides.
    static Result<std::optional<SparsePatterns>> load(git_repository* repo);
    // From the file's text, for tests.
    static SparsePatterns parse(std::string_view text, bool cone);

    // Whether the file at `path` (repository-relative) belongs in the work tree.
    bool includes(std::string_view path) const;

private:
    struct Pattern {
        std::string glob;
        bool negative = false;
        bool dir_only = false;
        bool anchored = false; // holds a slash: matched against the whole path from the root
    };
    bool m_cone = false;
    bool m_root_files = false;
    std::vector<std::string> m_recursive, m_parents; // cone mode: folders without their slashes
    std::vector<Pattern> m_patterns;                 // otherwise
};

// Checks out `target` (a commit or tree) in a sparse checkout as `git switch` does: files the patterns
// leave out are neither written nor taken for deleted. Their index entries follow the target with the
// skip-worktree bit, including new ones; files left out by the index but present on disk count as
// ordinary files (git clears their bit), so their local changes are kept or refuse the checkout. Writes
// the repository's index; fails like a safe checkout when local changes are in the way.
Result<void> checkout_sparse(git_repository* repo, git_object* target, const SparsePatterns& patterns);

} // namespace gc
