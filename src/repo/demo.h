#pragma once

#include "repo/snapshot.h"

namespace gc {

// The fixed demonstration repository: a small rendering project, built afresh in memory on every
// call. Reads nothing and cannot fail.
LoadedSnapshot demo_snapshot();

namespace demo {
// Names chosen once for the sample project, used wherever the data repeats them.
inline constexpr const char* feature_branch = "feature/pipeline";
inline constexpr const char* user_name = "Ada Moreau";
inline constexpr const char* user_email = "ada.moreau@example.com";
} // namespace demo

} // namespace gc
