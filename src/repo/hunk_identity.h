#pragma once

// The identity of a hunk (see HunkIdentity), computed the same way wherever a hunk is shown or acted on.

#include "git/git_util.h"
#include "repo/diff.h"

namespace gc {

// Collects the lines of one hunk, in the order libgit2 gives them, into its identity.
class HunkIdentityBuilder {
public:
    // `options` are those of the diff the hunk comes from; the identity records them.
    explicit HunkIdentityBuilder(const git_diff_hunk& header, const DiffOptions& options = {});
    // Takes a line of the hunk; header lines carry no file bytes and are left out.
    void add(const git_diff_line& line);
    HunkIdentity finish() &&;

private:
    HunkIdentity m_identity;
    std::string m_bytes;
};

// The identity of hunk `hunk` of `patch`, made with `options`.
Result<HunkIdentity> identify_hunk(git_patch* patch, size_t hunk, const DiffOptions& options = {});

// libgit2's diff options for `options`: context lines and GIT_DIFF_IGNORE_WHITESPACE (`git diff -w`).
void apply_diff_options(git_diff_options& opts, const DiffOptions& options);

} // namespace gc
