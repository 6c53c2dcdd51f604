/*
 * Tests `word_diff` and `pair_changed_lines`. `word_diff` compares a removed line with an added
 * one and returns a highlight kind and, per side, the byte spans that changed; the `WholeLine`
 * cases expect no spans at all. `pair_changed_lines` takes a hunk's lines and returns index pairs
 * that match each removed line with an added line of the block right after it.
 */
#include "repo/word_diff.h"

#include <gtest/gtest.h>

#include <string>

using namespace gc;

namespace {

using Spans = std::vector<ByteSpan>;

} // namespace

TEST(WordDiff, SpansOfLinePairs) {
    // One byte over `k_word_diff_max_line`, so the "a line too long" case expects `WholeLine` and
    // no spans, although the two lines share all but their last byte.
    const std::string long_line(k_word_diff_max_line + 1, 'x');
    struct Case {
        const char* name;
        std::string removed, added;
        WordHighlight highlight;
        Spans removed_spans, added_spans;
    };
    // Spans are half-open byte ranges. For example, "int x = " is 8 bytes, so the changed '1' is
    // {8, 9}. In the UTF-8 case the two-byte é makes "café" run from 7 to 12, while "cafe" runs
    // from 7 to 11.
    const Case cases[] = {
        {"one number", "int x = 1;", "int x = 2;", WordHighlight::Words, {{8, 9}}, {{8, 9}}},
        {"equal lines", "same", "same", WordHighlight::Words, {}, {}},
        {"an inserted argument", "return foo(a, b);", "return foo(a, c, b);", WordHighlight::Words, {}, {{14, 17}}},
        {"a removed word", "keep the old text", "keep the text", WordHighlight::Words, {{9, 13}}, {}},
        {"two changes apart", "a = b + c", "a = x + y", WordHighlight::Words, {{4, 5}, {8, 9}}, {{4, 5}, {8, 9}}},
        {"words that only a space separates join", "call(one two)", "call(uno dos)", WordHighlight::Words,
         {{5, 12}}, {{5, 12}}},
        {"a UTF-8 word is never split", "na\xc3\xafve caf\xc3\xa9", "na\xc3\xafve cafe", WordHighlight::Words,
         {{7, 12}}, {{7, 11}}},
        {"whitespace only", "a  b", "a b", WordHighlight::Words, {{1, 3}}, {{1, 2}}},
        {"leading indentation", "\tx = 1;", "    x = 1;", WordHighlight::Words, {{0, 1}}, {{0, 4}}},
        {"punctuation alone", "f(a)", "f[a]", WordHighlight::Words, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
        {"very different lines", "alpha beta", "gamma delta", WordHighlight::WholeLine, {}, {}},
        {"an empty side", "", "something", WordHighlight::WholeLine, {}, {}},
        {"a line too long", long_line, long_line + "y", WordHighlight::WholeLine, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WordDiff d = word_diff(c.removed, c.added);
        EXPECT_EQ(d.highlight, c.highlight);
        EXPECT_EQ(d.removed, c.removed_spans);
        EXPECT_EQ(d.added, c.added_spans);
    }
}

TEST(WordDiff, PairsTheNthRemovedLineWithTheNthAddedLineOfTheBlockAfterIt) {
    using K = DiffLineKind;
    const std::string marker = "\\ No newline at end of file";
    struct Case {
        const char* name;
        std::vector<std::pair<K, std::string>> lines;
        std::vector<LinePair> pairs;
    };
    const Case cases[] = {
        {"a replaced block",
         {{K::Context, "c"}, {K::Removed, "a"}, {K::Removed, "b"}, {K::Added, "A"}, {K::Added, "B"}, {K::Context, "d"}},
         {{1, 3}, {2, 4}}},
        {"two blocks", {{K::Removed, "a"}, {K::Added, "A"}, {K::Removed, "b"}, {K::Added, "B"}}, {{0, 1}, {2, 3}}},
        {"more removed than added", {{K::Removed, "a"}, {K::Removed, "b"}, {K::Removed, "c"}, {K::Added, "A"}},
         {{0, 3}}},
        {"more added than removed", {{K::Removed, "a"}, {K::Added, "A"}, {K::Added, "B"}}, {{0, 1}}},
        {"added before removed", {{K::Added, "A"}, {K::Removed, "a"}}, {}},
        {"context between", {{K::Removed, "a"}, {K::Context, "c"}, {K::Added, "A"}}, {}},
        {"no final newline markers",
         {{K::Removed, "a"}, {K::Context, marker}, {K::Added, "A"}, {K::Context, marker}},
         {{0, 2}}},
        {"only additions", {{K::Context, "c"}, {K::Added, "A"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DiffLine> lines;
        for (const auto& [kind, text] : c.lines)
            lines.push_back(DiffLine{.text = text, .kind = kind});
        // Each pair is (removed index, added index) into `lines`. Lines left over on the longer
        // side get no pair: with three removed lines and one added, the only pair is {0, 3}.
        EXPECT_EQ(pair_changed_lines(lines), c.pairs);
    }
}
