/*
 * Turns one hunk into a HunkIdentity. The header's four ranges and the diff options are stored as
 * given, and each file line's origin, length and bytes are appended to one buffer that is hashed
 * as a git blob into a hex digest. identify_hunk feeds a patch's hunk through the builder line by
 * line. apply_diff_options sets libgit2's context and whitespace options from the same DiffOptions
 * the identity records.
 */
#include "repo/hunk_identity.h"

namespace gc {

// libgit2 gives the ranges as signed ints; they are stored as uint32_t.
HunkIdentityBuilder::HunkIdentityBuilder(const git_diff_hunk& header, const DiffOptions& options) {
    m_identity.options = options;
    m_identity.old_start = static_cast<uint32_t>(header.old_start);
    m_identity.old_lines = static_cast<uint32_t>(header.old_lines);
    m_identity.new_start = static_cast<uint32_t>(header.new_start);
    m_identity.new_lines = static_cast<uint32_t>(header.new_lines);
}

void HunkIdentityBuilder::add(const git_diff_line& line) {
    switch (line.origin) {
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
        break;
    default:
        return;
    }
    // Origin, length and bytes: no two different line lists give the same byte string.
    m_bytes += line.origin;
    // For example, a context line "ab\n" appends ' ', "3", ':' and then "ab\n".
    m_bytes += std::to_string(line.content_len);
    m_bytes += ':';
    m_bytes.append(line.content, line.content_len);
}

// Rvalue-qualified: the identity and buffer are moved out, so the builder is spent afterwards.
HunkIdentity HunkIdentityBuilder::finish() && {
    git_oid digest;
    // Hashing cannot fail for a buffer in memory; a failure leaves the digest empty, which matches nothing
    // a diff made.
    if (git_odb_hash(&digest, m_bytes.data(), m_bytes.size(), GIT_OBJECT_BLOB) == 0)
        m_identity.digest = oid_hex(digest);
    else
        git_error_clear();
    return std::move(m_identity);
}

void apply_diff_options(git_diff_options& opts, const DiffOptions& options) {
    opts.context_lines = options.context_lines;
    // The flag is also cleared, so options reused from an earlier ignoring diff do not keep it.
    if (options.whitespace == Whitespace::Ignore)
        opts.flags |= GIT_DIFF_IGNORE_WHITESPACE;
    else
        opts.flags &= ~static_cast<uint32_t>(GIT_DIFF_IGNORE_WHITESPACE);
}

Result<HunkIdentity> identify_hunk(git_patch* patch, size_t hunk, const DiffOptions& options) {
    const git_diff_hunk* header = nullptr;
    size_t lines = 0;
    // An out-of-range hunk index or a failed line lookup returns libgit2's error and no partial
    // identity.
    if (git_patch_get_hunk(&header, &lines, patch, hunk) < 0)
        return std::unexpected(git_error());
    HunkIdentityBuilder builder(*header, options);
    for (size_t l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (git_patch_get_line_in_hunk(&line, patch, hunk, l) < 0)
            return std::unexpected(git_error());
        builder.add(*line);
    }
    return std::move(builder).finish();
}

} // namespace gc
