// Times offscreen frames of the Changes screen at 1280x800 showing a 20,000-line diff and a 20-line diff,
// unified and split, at the top and (for the long diff) scrolled to its middle. Painting only the rows in
// view keeps the cost of a frame independent of the diff's length.

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "frame_timing.h"
#include "launch/launch.h"
#include "toolkit/ui/frame_harness.h"
#include "toolkit/ui/text.h"
#include "ui/diff_view.h"
#include "ui/view.h"

namespace {

// A C++ file diff of `lines` rows after the headers: runs of context, removed and added lines.
gc::FileDiff make_diff(int lines) {
    std::string text = "diff --git a/src/render/scene.cpp b/src/render/scene.cpp\n"
                       "index 4f2a1b0..9c3d2e1 100644\n--- a/src/render/scene.cpp\n+++ b/src/render/scene.cpp\n";
    int old_count = 0, new_count = 0;
    std::string body;
    for (int i = 0; i < lines; ++i) {
        std::string code = "    auto& group = bind_groups_.get(mesh.material(), " + std::to_string(i) + "); // pass";
        switch (i % 10) {
        case 3:
        case 4: body += "-" + code + "\n", ++old_count; break;
        case 5:
        case 6:
        case 7: body += "+" + code + "\n", ++new_count; break;
        default: body += " " + code + "\n", ++old_count, ++new_count; break;
        }
    }
    text += "@@ -1," + std::to_string(old_count) + " +1," + std::to_string(new_count) + " @@ class Scene {\n" + body;
    return gc::parse_file_diff("src/render/scene.cpp", "cpp", text);
}

// One case of the benchmark: an application showing the generated diff in its own harness.
struct Case {
    std::unique_ptr<tk::FrameHarness> harness;
    std::vector<double> ms;
};

Case make_case(int lines, bool split, bool middle) {
    // The demonstration repository, as the window opens it.
    auto app = gc::build_demo_app();
    // The demonstration selects its first staged file; show the generated diff in its place.
    const gc::ChangeEntry* entry = app->selected_entry();
    app->diff_map.insert_or_assign(gc::DiffKey{entry->path, true}, make_diff(lines));
    app->view_settings.split = split;
    gc::GitClientApp& state = *app;
    Case c{std::make_unique<tk::FrameHarness>(std::move(app), 1280, 800, tk::ThemeMode::Light), {}};
    c.harness->render();
    if (middle)
        state.diff_scroll = gc::ui::frame_layout(state).diff_row_h * lines / 2;
    for (int i = 0; i < 20; ++i)
        c.harness->render();
    return c;
}

// Times the cases frame by frame in turn, so that the machine's drift over the run falls on every case
// alike instead of on whichever case ran last.
void time_rotating(std::vector<Case>& cases, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (auto& c : cases) {
            auto start = std::chrono::steady_clock::now();
            c.harness->render();
            c.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
}

bench::FrameTimes summary(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// The passes over every line record that a frame makes: the gutter's widest number, the counts and the
// split pairing.
double linear_passes_ms(const gc::FileDiff& diff) {
    tk::TextRenderer text;
    const tk::Theme theme = tk::Theme::light();
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto g = gc::ui::gutter_metrics(text, theme, diff);
        auto counts = diff.count(gc::DiffLineKind::Added) + diff.count(gc::DiffLineKind::Removed);
        auto pairs = gc::ui::split_pairs(diff);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (g.row_h < 0 || counts + pairs.size() == 0)
            std::abort();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_FONT_DPI", "96", 1);
    QApplication qt(argc, argv);
    std::printf("%-36s %10s %10s\n", "frame of the Changes screen", "median ms", "p90 ms");
    double worst_ratio = 0;
    for (bool split : {false, true}) {
        std::vector<Case> cases;
        cases.push_back(make_case(20, split, false));
        cases.push_back(make_case(20000, split, false));
        cases.push_back(make_case(20000, split, true));
        time_rotating(cases, 200);
        bench::FrameTimes small = summary(cases[0].ms), top = summary(cases[1].ms), middle = summary(cases[2].ms);
        const char* layout = split ? "split" : "unified";
        std::printf("%-36s %10.2f %10.2f\n", (std::string(layout) + ", 20 lines").c_str(), small.median_ms, small.p90_ms);
        std::printf("%-36s %10.2f %10.2f\n", (std::string(layout) + ", 20,000 lines, top").c_str(), top.median_ms,
                    top.p90_ms);
        std::printf("%-36s %10.2f %10.2f\n", (std::string(layout) + ", 20,000 lines, middle").c_str(), middle.median_ms,
                    middle.p90_ms);
        worst_ratio = std::max({worst_ratio, top.median_ms / small.median_ms, middle.median_ms / small.median_ms});
    }
    std::printf("linear passes over 20,000 line records: median %.3f ms\n", linear_passes_ms(make_diff(20000)));
    std::printf("largest ratio of a 20,000-line frame to a 20-line frame: %.2f (target below 1.5)\n", worst_ratio);
    return worst_ratio < 1.5 ? 0 : 1;
}
