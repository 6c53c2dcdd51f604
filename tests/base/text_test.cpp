/*
 * Checks the text helpers: is_valid_utf8 rejects truncated, overlong, surrogate and out-of-range
 * sequences but accepts an embedded NUL; lossy_utf8 puts one replacement character, EF BF BD, for
 * each maximal bad run; trim and split_whitespace also treat non-ASCII white space as white space.
 */
#include <gtest/gtest.h>

#include "base/text.h"

using namespace std::string_literals;

TEST(Text, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"gr\xC3\xBC\xC3\x9F", true},        // two-byte sequences
        {"\xE2\x80\x94", true},              // em dash
        {"\xF0\x9F\x98\x80", true},          // four bytes
        {"\xC3", false},                     // truncated
        {"\xC0\xAF", false},                 // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"latin1 \xE9t\xE9", false},
        {"nul\0inside"s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(Text, LossyReplacesEachMaximalBadSubsequence) {
    EXPECT_EQ(base::lossy_utf8("ok"), "ok");
    // A lone E9 byte is not valid UTF-8, so it becomes one replacement character.
    EXPECT_EQ(base::lossy_utf8("caf\xE9"), "caf\xEF\xBF\xBD");
    // A truncated three-byte sequence counts once; each stray continuation byte counts on its own.
    EXPECT_EQ(base::lossy_utf8("a\xE2\x80z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(base::lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
    EXPECT_EQ(base::trim("  \t body \n\n"), "body");
    // Multi-byte white space at either end is trimmed like ASCII white space.
    EXPECT_EQ(base::trim("\xC2\xA0nbsp\xE3\x80\x80"), "nbsp");
    EXPECT_EQ(base::trim(" \n "), "");
    // A two-byte letter is not white space and stays as it is.
    EXPECT_EQ(base::trim("\xC3\xA9"), "\xC3\xA9");
    // The three-byte white space between "@@" and "x" splits them, which gives four words.
    auto words = base::split_whitespace("  -12,9 \t+12,11  @@\xE2\x80\x83x ");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "-12,9");
    EXPECT_EQ(words[1], "+12,11");
    EXPECT_EQ(words[2], "@@");
    EXPECT_EQ(words[3], "x");
}
