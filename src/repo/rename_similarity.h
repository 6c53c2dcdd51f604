#pragma once

// Rename pairing scored as git scores it: git's own similarity estimate (diffcore-rename and
// diffcore-delta) as a libgit2 similarity metric, so that the pairs and the "similarity index" we show are
// the ones git shows.

#include <git2.h>

#include <cstdint>
#include <vector>
#include <string_view>

namespace gc {

// git's scale of similarity scores; a percentage is score * 100 / k_max_score, rounded down.
inline constexpr uint64_t k_max_score = 60000;

// What git's similarity estimate keeps of one side of a candidate pair: the byte count of each span (a
// line, or 64 bytes at most) by its hash, sorted by hash.
struct SpanCounts {
    struct Span {
        uint32_t hash;
        uint32_t count;
    };
    std::vector<Span> spans;
    uint64_t size = 0;    // the bytes git compares: the content as stored, after any clean filter
    uint64_t counted = 0; // the bytes of all spans together
    git_oid id{};      // the blob id of that content, which decides exact renames
};

// Counts the spans of `content` as git's hash_chars does; a text file's CR before LF is not counted.
SpanCounts count_spans(std::string_view content, bool is_text);

// Whether git takes `content` for text when nothing in the attributes decides: no NUL in the first 8000
// bytes.
bool looks_like_text(std::string_view content);

// git's score (0..k_max_score) for renaming `src` into `dst`, given the least score that pairs them:
// 0 when the score falls below `minimum_score` (git pairs nothing there), found early where it can be.
uint64_t similarity_score(const SpanCounts& src, const SpanCounts& dst, uint64_t minimum_score);

// A libgit2 similarity metric that computes git's estimate for the files of `repo`. Hand metric() to
// git_diff_find_options or git_merge_options; this object must outlive the call that uses it.
class GitRenameMetric {
public:
    // `threshold` is the percentage under which git pairs nothing (-M50% by default).
    explicit GitRenameMetric(git_repository* repo, uint16_t threshold = 50);
    GitRenameMetric(const GitRenameMetric&) = delete;
    GitRenameMetric& operator=(const GitRenameMetric&) = delete;

    git_diff_similarity_metric* metric() { return &m_metric; }
    git_repository* repo() const { return m_repo; }
    uint16_t threshold() const { return m_threshold; }

private:
    git_diff_similarity_metric m_metric{};
    git_repository* m_repo;
    uint16_t m_threshold;
};

// Which setting decides whether renames are paired: `git status` reads status.renames, then diff.renames;
// `git diff` and `git show` read diff.renames.
enum class RenameSetting : uint8_t { Status, Diff };
// Whether git pairs renames under that setting: yes unless it is false. "copies" pairs renames too (the
// change lists have no copies to show).
bool renames_enabled(git_repository* repo, RenameSetting setting);

// git_diff_find_similar with `flags` and git's metric and threshold; libgit2's return code.
int find_similar_as_git(git_diff* diff, git_repository* repo, uint32_t flags);

} // namespace gc
