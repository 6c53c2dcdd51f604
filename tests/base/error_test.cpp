#include <gtest/gtest.h>

#include "base/error.h"

using base::Error;
using base::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0)
        return base::fail("not positive");
    return v;
}

Result<int> doubled(int v) {
    int x = TRY(parse_positive(v));
    return x * 2;
}

Result<void> check(int v) {
    TRY(parse_positive(v));
    return {};
}

} // namespace

TEST(Error, ContextPrependsAndChainJoinsOutermostFirst) {
    Error e = Error::msg("connection refused").context("git fetch origin").context("pull");
    EXPECT_EQ(e.message(), "pull");
    EXPECT_EQ(e.chain(), "pull: git fetch origin: connection refused");
    EXPECT_EQ(e.messages().size(), 3u);
}

TEST(Error, TryReturnsEarlyWithTheSameErrorAndYieldsValues) {
    EXPECT_EQ(*doubled(4), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "not positive");
    EXPECT_TRUE(check(1));
    EXPECT_EQ(check(0).error().message(), "not positive");
}
