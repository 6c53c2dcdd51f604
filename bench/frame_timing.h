#pragma once

// Timing of offscreen frames: 20 frames of warm-up, then the median and 90th percentile of 200.

#include <algorithm>
#include <chrono>
#include <vector>

#include "toolkit/ui/frame_harness.h"

namespace bench {

struct FrameTimes {
    double median_ms, p90_ms;
};

inline FrameTimes time_frames(tk::FrameHarness& harness) {
    for (int i = 0; i < 20; ++i)
        harness.render();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        auto start = std::chrono::steady_clock::now();
        harness.render();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

} // namespace bench
