/*
 * Turns an age in seconds into short relative English text. It tests fixed bands from smallest to
 * largest and divides by the band's unit, rounding down; months and years are fixed at 30 and 365
 * days.
 */
#include "toolkit/sys/format.h"

namespace tk {
namespace {

constexpr int64_t k_minute = 60;
constexpr int64_t k_hour = 60 * k_minute;
constexpr int64_t k_day = 24 * k_hour;
constexpr int64_t k_week = 7 * k_day;
constexpr int64_t k_month = 30 * k_day;
constexpr int64_t k_year = 365 * k_day;

std::string counted(int64_t n, const char* one, const char* many) {
    return n == 1 ? std::string("1 ") + one + " ago" : std::to_string(n) + " " + many + " ago";
}

} // namespace

std::string format_relative(int64_t age) {
    if (age < k_minute)
        return "just now";
    if (age < k_hour)
        return std::to_string(age / k_minute) + " min ago";
    if (age < k_day)
        return std::to_string(age / k_hour) + " hr ago";
    // E.g. 200000 s is past 2 days (172800) but under a week, so it gives 200000 / 86400 = 2, "2
    // days ago".
    if (age < 2 * k_day)
        return "yesterday";
    if (age < k_week)
        return std::to_string(age / k_day) + " days ago";
    if (age < k_month)
        return counted(age / k_week, "week", "weeks");
    if (age < k_year)
        return counted(age / k_month, "month", "months");
    return counted(age / k_year, "year", "years");
}

} // namespace tk
