// The program in a real window under Xvfb, driven with the X pointer and keyboard: open the demonstration
// repository, click a file row and the Split control and compare the screenshot with the same presses made
// offscreen; on a real repository, stage a file, type a message and commit, with git as the judge.

#include <QImage>

#include <sstream>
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

// The client in its own X server, with a private home, and the tools that drive it.
class RealClient {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    explicit RealClient(Env env)
        : m_x(m_dir.path() / "xvfb.log") {
        if (m_x.display().empty())
            throw std::runtime_error("Xvfb did not start");
        const std::string home = (m_dir.path() / "home").string();
        std::filesystem::create_directories(home);
        env.insert(env.end(), {{"DISPLAY", m_x.display()},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"XDG_STATE_HOME", home + "/.local/state"}});
        m_client.emplace(std::vector<std::string>{GIT_CLIENT_BINARY, "--theme", "light"}, env,
                         m_dir.path() / "client.log");
    }

    // Waits for the window's first frame (its bottom right corner in the background colour).
    QImage first_frame() {
        const tk::Color background = tk::Theme::light().background;
        return capture_until([&](const QImage& image) {
            return at(image, image.width() - 5, image.height() - 5) == background;
        });
    }

    // Screenshots until one satisfies `ready`; a null image after five seconds.
    template <typename Ready>
    QImage capture_until(Ready ready) {
        const auto shot = m_dir.path() / "window.png";
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!m_client->running())
                return {};
            if (m_window.empty()) {
                // The title names the repository once the first frame is drawn: "NAME — Git Client".
                auto found = xdotool({"search", "--name", "Git Client$"});
                if (found.status != 0 || found.out.empty())
                    continue;
                m_window = found.out.substr(0, found.out.find('\n'));
            }
            // import waits for a click when it cannot find the window; a time limit keeps that from hanging.
            auto r = fixture::run(
                {"timeout", "10", "env", "DISPLAY=" + m_x.display(), "import", "-window", m_window, shot.string()},
                m_dir.path());
            QImage image = r.status == 0 ? load(shot) : QImage();
            if (!image.isNull() && ready(image))
                return image;
        }
        return {};
    }

    // The window's size on the X screen, in device pixels, as the X server has it.
    std::optional<std::pair<int, int>> size() {
        auto r = xdotool({"getwindowgeometry", "--shell", m_window});
        int width = -1, height = -1;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("WIDTH="))
                width = std::stoi(line.substr(6));
            if (line.starts_with("HEIGHT="))
                height = std::stoi(line.substr(7));
        }
        if (r.status != 0 || width < 0 || height < 0)
            return std::nullopt;
        return std::pair{width, height};
    }

    void click(tk::Point p) {
        auto r = xdotool({"mousemove", "--window", m_window, std::to_string(int(p.x)), std::to_string(int(p.y)),
                          "click", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void key(const std::string& name) {
        auto r = xdotool({"key", "--window", m_window, name});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void type(const std::string& text) {
        auto r = xdotool({"type", "--delay", "20", text});
        ASSERT_EQ(r.status, 0) << r.err;
    }

private:
    fixture::CommandResult xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "DISPLAY=" + m_x.display(), "xdotool"});
        return fixture::run(args, m_dir.path());
    }

    fixture::TempDir m_dir;
    fixture::XServer m_x;
    std::optional<fixture::Process> m_client;
    std::string m_window;
};

} // namespace

TEST(RealWindow, ClickARowAndSplitInTheDemonstration) {
    RealClient client(RealClient::Env{{"GIT_CLIENT_SAMPLE", "1"}});
    QImage image = client.first_frame();
    ASSERT_FALSE(image.isNull()) << "no painted window to capture";

    // The same frame offscreen tells where the row and the control are.
    Frame offscreen(demo_app(), image.width(), image.height());
    const auto* row = open_row(offscreen, gc::ChangeArea::Unstaged, 0);
    ASSERT_NE(row, nullptr);
    const tk::Rect toggle = offscreen.rect("git.diff-layout");
    const tk::Point split{toggle.x0 + toggle.width() * 0.75, (toggle.y0 + toggle.y1) / 2};
    const tk::Point row_at = centre(row->rect);
    for (tk::Point p : {row_at, split}) {
        client.click(p);
        offscreen.click(p.x, p.y);
    }
    ASSERT_TRUE(offscreen.app.view_settings.split);
    ASSERT_EQ(offscreen.app.selected_area, gc::ChangeArea::Unstaged);

    // Capture until the window shows the split layout, then compare.
    const tk::Color accent = tk::Theme::light().accent;
    QImage after = client.capture_until(
        [&](const QImage& shot) { return distance(at(shot, int(toggle.x1) - 8, int(split.y)), accent) < 12; });
    ASSERT_FALSE(after.isNull()) << "the Split control did not turn on";
    after.save(QString::fromStdString((std::filesystem::current_path() / "real_window_split.png").string()));
    // The clicked row carries the selection bar.
    EXPECT_LT(distance(at(after, 1, int(row_at.y)), accent), 12);
    EXPECT_LT(differing_share(after, offscreen.harness), 0.01);
}

TEST(RealWindow, ScreenKeysWorkAsSoonAsTheWindowOpens) {
    // Nothing but the window may hold the keyboard at first: "2" shows History, it does not type into the
    // commit message.
    RealClient client(RealClient::Env{{"GIT_CLIENT_SAMPLE", "1"}});
    QImage image = client.first_frame();
    ASSERT_FALSE(image.isNull()) << "no painted window to capture";
    Frame offscreen(demo_app(), image.width(), image.height());
    offscreen.app.switch_screen(gc::Screen::History);
    offscreen.render();
    client.key("2");
    const tk::Rect detail_probe{offscreen.g().bounds.x1 - 40, offscreen.g().bounds.y1 - 40, 0, 0};
    QImage after = client.capture_until([&](const QImage& shot) {
        return distance(at(shot, int(detail_probe.x0), int(detail_probe.y0)),
                        offscreen.harness.pixel(int(detail_probe.x0), int(detail_probe.y0))) < 12 &&
               differing_share(shot, offscreen.harness) < 0.01;
    });
    EXPECT_FALSE(after.isNull()) << "the window did not switch to History";
}

TEST(RealWindow, AScaledWindowOpensNoLargerThanTheScreen) {
    // At twice the scale the default 1280x800 would need 2560x1600 device pixels on a 1280x800 screen.
    RealClient client(RealClient::Env{{"GIT_CLIENT_SAMPLE", "1"}, {"QT_SCALE_FACTOR", "2"}});
    QImage image = client.first_frame();
    ASSERT_FALSE(image.isNull()) << "no painted window to capture";
    auto size = client.size();
    ASSERT_TRUE(size);
    EXPECT_LE(size->first, 1280);
    EXPECT_LE(size->second, 800);
}

TEST(RealWindow, StageTypeAMessageAndCommit) {
    // Two identical work trees: the window acts on one, an offscreen frame of the other shows where to click.
    auto make = [] {
        auto repo = std::make_unique<fixture::GitRepo>();
        repo->write("a.txt", "one\n");
        repo->commit_all("first");
        repo->write("a.txt", "two\n");
        return repo;
    };
    auto real = make(), mirror = make();
    RealClient client(RealClient::Env{{"GIT_CLIENT_REPO", real->path().string()}});
    QImage image = client.first_frame();
    ASSERT_FALSE(image.isNull()) << "no painted window to capture";

    Frame offscreen(repo_app(mirror->path()), image.width(), image.height());
    const tk::Point stage = centre(row_action(offscreen, gc::ChangeArea::Unstaged, 0)->rect);
    client.click(stage);
    offscreen.click(stage.x, stage.y);
    const tk::Point message = centre(offscreen.app.commit_input.layout());
    client.click(message);
    const std::string text = "Typed in a real window";
    client.type(text);
    offscreen.app.commit_input.set_text(text);
    offscreen.render();
    const gc::ui::Item* commit = offscreen.item("git.changes.commit");
    ASSERT_NE(commit, nullptr);
    // The typed text has to reach the application before the press.
    std::this_thread::sleep_for(300ms);
    client.click(centre(commit->rect));

    std::string subject;
    for (int i = 0; i < 50 && subject != text; ++i) {
        std::this_thread::sleep_for(100ms);
        subject = fixture::chomp(real->git({"log", "-1", "--format=%s"}));
    }
    EXPECT_EQ(subject, text);
    EXPECT_EQ(real->git({"status", "--porcelain"}), "");
    EXPECT_EQ(fixture::chomp(real->git({"show", "HEAD:a.txt"})), "two");
}
