#pragma once

// What changed inside a line: for a removed line and the added line it pairs with, the byte ranges that
// differ on each side, for the diff view's stronger tint. Pure functions over the lines' bytes; no
// repository is involved, so the view may run them on any thread, for the lines on screen.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "repo/diff.h"

namespace gc {

// A half-open range of bytes [begin, end) of one line's text.
struct ByteSpan {
    size_t begin = 0, end = 0;
    bool operator==(const ByteSpan&) const = default;
};

enum class WordHighlight {
    Words,     // the spans below say what differs
    WholeLine, // the lines are too long or too different for word spans to help: tint each line whole
};

struct WordDiff {
    WordHighlight highlight = WordHighlight::Words;
    std::vector<ByteSpan> removed; // ranges of the removed line, in order, not touching each other
    std::vector<ByteSpan> added;   // ranges of the added line
    bool operator==(const WordDiff&) const = default;
};

// Lines longer than this (either side, in bytes) are compared as whole lines.
inline constexpr size_t k_word_diff_max_line = 1000;
// A pair whose common words (whitespace aside) make less than this share of the longer line's is
// compared as whole lines: highlighting most of both lines says less than the line colours do.
inline constexpr double k_word_diff_min_common = 0.35;

// The differing byte ranges of `removed` and `added`. The lines are cut into tokens (runs of letters, digits,
// '_' and non-ASCII bytes, so a UTF-8 character is never split; runs of spaces and tabs; any other byte on
// its own), the longest common subsequence of the tokens is kept, and the rest is highlighted. Ranges that
// only whitespace separates are joined. Equal lines give no ranges.
WordDiff word_diff(std::string_view removed, std::string_view added);

// A removed line and the added line it is compared with, as indexes into the lines given.
struct LinePair {
    size_t removed = 0, added = 0;
    bool operator==(const LinePair&) const = default;
};

// Which removed line pairs with which added line among the lines of one hunk (or any run of diff lines): in
// each block of removed lines followed directly by added lines, the n-th removed line pairs with the n-th
// added line, as far as the shorter run goes. git's "\ No newline at end of file" markers do not break a
// block. Lines of other kinds and unpaired lines have no pair.
std::vector<LinePair> pair_changed_lines(std::span<const DiffLine> lines);

} // namespace gc
