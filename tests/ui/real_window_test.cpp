// The program in a real window under Xvfb: open the demonstration data, click a file row and the Split
// control with the X pointer, and compare the screenshot with the same presses made offscreen.

#include <QImage>

#include <thread>

#include "ui_support.h"

using namespace uitest;
using namespace std::chrono_literals;

namespace {

QImage load(const std::filesystem::path& path) { return QImage(QString::fromStdString(path.string())); }

tk::Color at(const QImage& image, int x, int y) {
    QRgb p = image.pixel(x, y);
    return {static_cast<uint8_t>(qRed(p)), static_cast<uint8_t>(qGreen(p)), static_cast<uint8_t>(qBlue(p))};
}

// Share of pixels that differ visibly between the window and the offscreen frame.
double differing_share(const QImage& window, const tk::FrameHarness& offscreen) {
    long differing = 0;
    for (int y = 0; y < window.height(); ++y)
        for (int x = 0; x < window.width(); ++x)
            if (distance(at(window, x, y), offscreen.pixel(x, y)) > 48)
                ++differing;
    return double(differing) / (double(window.width()) * window.height());
}

} // namespace

TEST(RealWindow, ClickARowAndSplitInTheDemonstration) {
    fixture::TempDir dir;
    fixture::XServer x(dir.path() / "xvfb.log");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string home = (dir.path() / "home").string();
    std::filesystem::create_directories(home);
    fixture::Process client({GIT_CLIENT_BINARY, "--theme", "light"},
                            {{"DISPLAY", x.display()},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"GIT_CLIENT_SAMPLE", "1"},
                             {"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"},
                             {"XDG_DATA_HOME", home + "/.local/share"},
                             {"XDG_STATE_HOME", home + "/.local/state"}},
                            dir.path() / "client.log");
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "DISPLAY=" + x.display(), "xdotool"});
        return fixture::run(args, dir.path());
    };
    const auto shot = dir.path() / "window.png";
    const tk::Color background = tk::Theme::light().background;
    // Wait for the window and its first frame.
    std::string window;
    QImage image;
    for (int i = 0; i < 100 && image.isNull(); ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.running()) << "the client ended early";
        if (window.empty()) {
            auto found = xdotool({"search", "--name", "^Git Client$"});
            if (found.status != 0 || found.out.empty())
                continue;
            window = found.out.substr(0, found.out.find('\n'));
        }
        auto r = fixture::run({"env", "DISPLAY=" + x.display(), "import", "-window", window, shot.string()},
                              dir.path());
        QImage captured = r.status == 0 ? load(shot) : QImage();
        // The bottom right corner is the diff body's background once the first frame is shown.
        if (!captured.isNull() && at(captured, captured.width() - 5, captured.height() - 5) == background)
            image = captured;
    }
    ASSERT_FALSE(image.isNull()) << "no painted window to capture";

    // The same frame offscreen tells where the row and the control are.
    Frame offscreen(demo_app(), image.width(), image.height());
    const auto* row = find_target(offscreen.g(), 0, gc::ChangeArea::Unstaged, 0);
    ASSERT_NE(row, nullptr);
    const tk::Rect toggle = offscreen.g().layout_toggle_rect;
    const tk::Point split{toggle.x0 + toggle.width() * 0.75, (toggle.y0 + toggle.y1) / 2};
    tk::Point row_at = centre(row->rect);
    for (tk::Point p : {row_at, split}) {
        auto r = xdotool({"mousemove", "--window", window, std::to_string(int(p.x)), std::to_string(int(p.y)),
                          "click", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        offscreen.click(p.x, p.y);
    }
    // Hover follows the pointer; leave it where the offscreen frame has it.
    ASSERT_TRUE(offscreen.app.view_settings.split);
    ASSERT_EQ(offscreen.app.selected_area, gc::ChangeArea::Unstaged);

    // Capture until the window shows the split layout, then compare.
    const tk::Color accent = tk::Theme::light().accent;
    QImage after;
    for (int i = 0; i < 50 && after.isNull(); ++i) {
        std::this_thread::sleep_for(100ms);
        auto r = fixture::run({"env", "DISPLAY=" + x.display(), "import", "-window", window, shot.string()},
                              dir.path());
        QImage captured = r.status == 0 ? load(shot) : QImage();
        if (!captured.isNull() && distance(at(captured, int(toggle.x1) - 8, int(split.y)), accent) < 12)
            after = captured;
    }
    ASSERT_FALSE(after.isNull()) << "the Split control did not turn on";
    after.save(QString::fromStdString((std::filesystem::current_path() / "real_window_split.png").string()));
    // The clicked row carries the selection bar.
    EXPECT_LT(distance(at(after, 1, int(centre(row->rect).y)), accent), 12);
    EXPECT_LT(differing_share(after, offscreen.harness), 0.01);
}
