/*
 * Checks tk::format_relative against ages in seconds, placed at each unit's boundaries.
 */
#include <gtest/gtest.h>

#include "toolkit/sys/format.h"

TEST(FormatRelative, Table) {
    struct Case {
        int64_t age;
        const char* text;
    };
    constexpr int64_t min = 60, hr = 3600, day = 86400;
    // Negative ages read "just now"; INT64_MAX divided by 365 days of seconds gives the
    // 292471208677 years expected.
    const Case cases[] = {
        {-500, "just now"},         {0, "just now"},           {59, "just now"},
        {60, "1 min ago"},          {59 * min, "59 min ago"},  {hr, "1 hr ago"},
        {2 * hr, "2 hr ago"},       {5 * hr, "5 hr ago"},      {23 * hr + 59 * min, "23 hr ago"},
        {day, "yesterday"},         {47 * hr, "yesterday"},    {2 * day, "2 days ago"},
        {6 * day, "6 days ago"},    {7 * day, "1 week ago"},   {13 * day, "1 week ago"},
        {14 * day, "2 weeks ago"},  {30 * day, "1 month ago"}, {200 * day, "6 months ago"},
        {365 * day, "1 year ago"},  {800 * day, "2 years ago"}, {INT64_MAX, "292471208677 years ago"},
    };
    for (const auto& c : cases) {
        // The trace shows which age failed.
        SCOPED_TRACE(c.age);
        EXPECT_EQ(tk::format_relative(c.age), c.text);
    }
}
