/*
 * Exercises base::Error and Result: context() puts a message in front of an error, chain() joins
 * the messages outermost first with ": ", and TRY either returns the same error early or yields
 * the value. The helpers below build small chains for the tests: doubled runs parse_positive
 * through TRY, staged adds context to a failure from locked, and check uses TRY in a Result<void>.
 * The error code comes from the cause, unless a context passes its own code.
 */
#include <gtest/gtest.h>

#include "base/error.h"

using base::Error;
using base::ErrorCode;
using base::Result;

namespace {

// Zero and negatives fail with "not positive" and no context, so doubled(-1) reports exactly that
// chain.
Result<int> parse_positive(int v) {
    if (v <= 0)
        return base::fail("not positive");
    return v;
}

Result<int> doubled(int v) {
    // On failure TRY returns parse_positive's error from doubled unchanged; otherwise it yields
    // the int, so doubled(4) gives 4 * 2 = 8.
    int x = TRY(parse_positive(v));
    return x * 2;
}

Result<int> locked(bool held) {
    if (held)
        return base::fail(ErrorCode::Aborted, "another git process holds the index (index.lock)");
    return 1;
}

Result<int> staged(bool held) {
    // A failure gets "stage a.txt" in front and keeps ErrorCode::Aborted; on success locked runs
    // again through TRY, so staged(false) is 1 + 1 = 2.
    auto r = locked(held);
    if (!r)
        return std::unexpected(std::move(r).error().context("stage a.txt"));
    return TRY(locked(held)) + 1;
}

Result<void> check(int v) {
    // The value TRY yields is dropped here, so check(0) fails with "not positive" and check(1)
    // succeeds with nothing.
    TRY(parse_positive(v));
    return {};
}

} // namespace

TEST(Error, ContextPrependsAndChainJoinsOutermostFirst) {
    // Each context() becomes the outermost entry, so message() is the last one added, "pull", and
    // messages() holds all three.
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

TEST(Error, TheCodeIsTheCausesThroughContextAndTry) {
    struct Case {
        const char* name;
        Error error;
        ErrorCode code;
        const char* chain;
    };
    const Case cases[] = {
        {"plain message", Error::msg("x"), ErrorCode::Unknown, "x"},
        {"with a code", Error::with_code(ErrorCode::NotFound, "no git repository at or above /tmp"),
         ErrorCode::NotFound, "no git repository at or above /tmp"},
        {"context keeps it", Error::with_code(ErrorCode::DeadlineExceeded, "timed out").context("git fetch origin"),
         ErrorCode::DeadlineExceeded, "git fetch origin: timed out"},
        {"through TRY and context", staged(true).error(), ErrorCode::Aborted,
         "stage a.txt: another git process holds the index (index.lock)"},
        {"a context that knows better", Error::msg("bad index").context("no git repository at or above /r",
                                                                         ErrorCode::FailedPrecondition),
         ErrorCode::FailedPrecondition, "no git repository at or above /r: bad index"},
        {"fail with a code", base::fail(ErrorCode::Cancelled, "cancelled").error(), ErrorCode::Cancelled, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.chain(), c.chain);
    }
    EXPECT_EQ(*staged(false), 2);
    // Equal errors agree in code as in text.
    EXPECT_NE(Error::msg("x"), Error::with_code(ErrorCode::Cancelled, "x"));
}
