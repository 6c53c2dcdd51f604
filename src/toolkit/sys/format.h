#pragma once

#include <cstdint>
#include <string>

namespace tk {

// Formats an age in seconds as a short English relative time:
//   age < 60 s (also any negative age)  "just now"
//   < 1 hour                            "N min ago"
//   < 1 day                             "N hr ago"
//   < 2 days                            "yesterday"
//   < 7 days                            "N days ago"
//   < 30 days                           "1 week ago", "N weeks ago"
//   < 365 days                          "1 month ago", "N months ago" (30-day months)
//   otherwise                           "1 year ago", "N years ago" (365-day years)
// N is always rounded down.
std::string format_relative(int64_t age_seconds);

} // namespace tk
