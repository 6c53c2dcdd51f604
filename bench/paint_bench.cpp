// Times offscreen frames of 60 rows of text at 1280x800: a fill, a short id in the fixed-width style, a
// summary and a muted line per row, as a list view paints them.

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frame_timing.h"
#include "toolkit/ui/frame_harness.h"
#include "toolkit/ui/painter.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/theme.h"

namespace {

class Rows : public tk::Application {
public:
    void paint(tk::PaintContext& ctx) override {
        const tk::Theme& t = ctx.theme;
        ctx.painter.fill_rect({0, 0, 1280, 800}, t.background);
        for (int i = 0; i < 60; ++i) {
            double y = 4 + i * 13.2;
            if (i % 2)
                ctx.painter.fill_rect({0, y, 1280, y + 13}, t.lift(0.72));
            char id[16];
            std::snprintf(id, sizeof id, "%07x", 0x2a4f11 * (i + 1) & 0xfffffff);
            ctx.text.draw(ctx.painter, id, 16, y, tk::mono(11), t.text_muted);
            ctx.text.draw_elided(ctx.painter, "Refactor the scene encoder so bind groups are cached per material", 90,
                                 y, 600, tk::style(11, 1), t.text);
            ctx.text.draw(ctx.painter, "Ada Moreau  ·  2 hr ago", 720, y, tk::style(10.5), t.text_muted);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_FONT_DPI", "96", 1);
    QApplication qt(argc, argv);
    tk::FrameHarness harness(std::make_unique<Rows>(), 1280, 800, tk::ThemeMode::Light);
    bench::FrameTimes t = bench::time_frames(harness);
    std::printf("frame of 60 text rows at 1280x800: median %.2f ms (p90 %.2f ms) over 200 frames\n", t.median_ms,
                t.p90_ms);
    return 0;
}
