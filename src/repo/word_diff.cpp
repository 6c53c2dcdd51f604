/*
 * Finds which bytes differ between a removed line and the added line it pairs with, and pairs
 * removed with added lines in a run of diff lines. word_diff cuts both lines into tokens, sets
 * aside the equal leading and trailing tokens, and fills a longest-common-subsequence table over
 * the middle. It then marks the kept tokens and either falls back to a whole-line tint when too
 * little is shared, or turns each side's unkept tokens into joined byte ranges through spans_of.
 * pair_changed_lines looks only at line kinds and runs apart from word_diff.
 */
#include "repo/word_diff.h"

#include <algorithm>
#include <cstdint>

namespace gc {
namespace {

// A half-open byte range [begin, end) of the line; `space` marks a run of spaces and tabs, which
// spans_of may bridge.
struct Token {
    size_t begin = 0, end = 0;
    bool space = false;
};

enum class Class { Word, Space, Other };

// Bytes at or above 0x80 count as word bytes, so a multi-byte UTF-8 character stays inside one
// word token.
Class class_of(unsigned char c) {
    if (c == ' ' || c == '\t')
        return Class::Space;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80)
        return Class::Word;
    return Class::Other;
}

// Word and space runs grow while the class stays the same, and an Other byte is always a token of
// its own: "a+=b" gives "a", "+", "=", "b". The tokens cover the text without gaps, and an empty
// text gives none.
std::vector<Token> tokenise(std::string_view text) {
    std::vector<Token> out;
    size_t at = 0;
    while (at < text.size()) {
        Class c = class_of(static_cast<unsigned char>(text[at]));
        size_t end = at + 1;
        if (c != Class::Other)
            while (end < text.size() && class_of(static_cast<unsigned char>(text[end])) == c)
                ++end;
        out.push_back(Token{at, end, c == Class::Space});
        at = end;
    }
    return out;
}

// The denominator of word_diff's shared-share test: every byte except spaces and tabs.
size_t non_space_bytes(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' ' && c != '\t'; }));
}

// The ranges of the tokens of one side not in the common subsequence, neighbours joined, and ranges
// joined across a gap of kept whitespace.
std::vector<ByteSpan> spans_of(const std::vector<Token>& tokens, const std::vector<bool>& kept) {
    std::vector<ByteSpan> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (kept[i])
            continue;
        if (!out.empty()) {
            // Everything between the last range and this token is whitespace: one range.
            bool only_space = true;
            // Walks back from the token before i over the tokens that end after the last range,
            // which is the gap; one non-space token there keeps the ranges apart. Example: "x y"
            // with "x" and "y" unkept gives one range over all three tokens.
            for (size_t j = i; j-- > 0 && tokens[j].end > out.back().end;)
                only_space = only_space && tokens[j].space;
            if (out.back().end == tokens[i].begin || only_space) {
                out.back().end = tokens[i].end;
                continue;
            }
        }
        out.push_back(ByteSpan{tokens[i].begin, tokens[i].end});
    }
    return out;
}

} // namespace

WordDiff word_diff(std::string_view removed, std::string_view added) {
    WordDiff result;
    // Equal lines return Words with no spans.
    if (removed == added)
        return result;
    // This bound also keeps every LCS count within uint16_t, since a side has no more tokens than
    // bytes.
    if (removed.size() > k_word_diff_max_line || added.size() > k_word_diff_max_line) {
        result.highlight = WordHighlight::WholeLine;
        return result;
    }
    auto a = tokenise(removed), b = tokenise(added);
    auto text_a = [&](size_t i) { return removed.substr(a[i].begin, a[i].end - a[i].begin); };
    auto text_b = [&](size_t j) { return added.substr(b[j].begin, b[j].end - b[j].begin); };

    // The common prefix and suffix of tokens need no table.
    size_t head = 0;
    while (head < a.size() && head < b.size() && text_a(head) == text_b(head))
        ++head;
    size_t tail = 0;
    // tail only counts tokens left after head, so prefix and suffix never overlap: with removed "a
    // a" and added "a", head is 1, the tail loop stops at once, n is 2 and m is 0.
    while (tail < a.size() - head && tail < b.size() - head &&
           text_a(a.size() - 1 - tail) == text_b(b.size() - 1 - tail))
        ++tail;
    size_t n = a.size() - head - tail, m = b.size() - head - tail;

    // Longest common subsequence of the middle tokens; at most a thousand tokens a side.
    std::vector<uint16_t> table((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint16_t& { return table[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            at(i, j) = text_a(head + i) == text_b(head + j) ? static_cast<uint16_t>(at(i + 1, j + 1) + 1)
                                                           : std::max(at(i + 1, j), at(i, j + 1));
    // Prefix and suffix tokens stay kept; only the middle starts unkept and is marked back by the
    // walk.
    std::vector<bool> kept_a(a.size(), true), kept_b(b.size(), true);
    for (size_t i = 0; i < n; ++i)
        kept_a[head + i] = false;
    for (size_t j = 0; j < m; ++j)
        kept_b[head + j] = false;
    // Walks the table forward: equal tokens are kept on both sides, otherwise it steps the side
    // whose skip keeps the longer subsequence, the removed side on ties.
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (text_a(head + i) == text_b(head + j)) {
            kept_a[head + i] = kept_b[head + j] = true;
            ++i, ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }

    // Kept tokens are equal on both sides, so summing the removed line's kept non-space bytes
    // gives the shared amount.
    size_t common = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (kept_a[i] && !a[i].space)
            common += a[i].end - a[i].begin;
    size_t longer = std::max(non_space_bytes(removed), non_space_bytes(added));
    // Example: 10 shared bytes against 40 non-space bytes on the longer side; 10 < 0.35 × 40 = 14,
    // so WholeLine. When both lines are only whitespace, longer is 0 and the spans are returned.
    if (longer > 0 && static_cast<double>(common) < k_word_diff_min_common * static_cast<double>(longer)) {
        result.highlight = WordHighlight::WholeLine;
        return result;
    }
    result.removed = spans_of(a, kept_a);
    result.added = spans_of(b, kept_b);
    return result;
}

std::vector<LinePair> pair_changed_lines(std::span<const DiffLine> lines) {
    std::vector<LinePair> out;
    auto marker = [](const DiffLine& l) {
        return l.kind == DiffLineKind::Context && l.text == "\\ No newline at end of file";
    };
    size_t i = 0;
    while (i < lines.size()) {
        // A block starts only at a Removed line; Added lines with no removed run before them are
        // skipped here and get no pair.
        if (lines[i].kind != DiffLineKind::Removed) {
            ++i;
            continue;
        }
        std::vector<size_t> removed, added;
        // Collects the removed run and then the added run directly after it; a removed run
        // followed by a context line leaves `added` empty and pairs nothing.
        while (i < lines.size() && (lines[i].kind == DiffLineKind::Removed || marker(lines[i]))) {
            if (lines[i].kind == DiffLineKind::Removed)
                removed.push_back(i);
            ++i;
        }
        while (i < lines.size() && (lines[i].kind == DiffLineKind::Added || marker(lines[i]))) {
            if (lines[i].kind == DiffLineKind::Added)
                added.push_back(i);
            ++i;
        }
        // Pairs by position: 3 removed and 2 added lines give (r0, a0) and (r1, a1), and the third
        // removed line stays unpaired.
        for (size_t k = 0; k < removed.size() && k < added.size(); ++k)
            out.push_back(LinePair{removed[k], added[k]});
    }
    return out;
}

} // namespace gc
