/*
 * Renders the sample app offscreen through FrameHarness and probes pixels at the sample's Layout
 * rectangles against Theme colours. Further tests check that input hints reach the Qt editor, that
 * a Window paints only while the app asks for frames, that window geometry is held to the screen
 * and restored from a Document, that syntax spans tile a line, the launcher's options and errors,
 * and that a real window under Xvfb matches the offscreen frame. Colours are compared by summed
 * channel difference so antialiasing or platform drawing can shift a pixel slightly without
 * failing a probe.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <optional>
#include <thread>

#include "sample_app.h"
#include "toolkit/ui/widgets.h"
#include "support/fixture.h"
#include "toolkit/ui/document.h"
#include "toolkit/ui/frame_harness.h"
#include "toolkit/ui/syntax.h"
#include "toolkit/ui/theme.h"
#include "toolkit/ui/window.h"

using namespace std::chrono_literals;

namespace {

// Sums the absolute channel differences: (10,20,30) against (12,18,30) gives 4, and 0 means an
// exact match.
int distance(tk::Color a, tk::Color b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// Whether some pixel in the square of radius 2 around (x, y) has colour c (within antialiasing).
bool near(const tk::FrameHarness& h, int x, int y, tk::Color c) {
    // Scans the 5 by 5 block around the point, accepting a summed difference under 40.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (distance(h.pixel(x + dx, y + dy), c) < 40)
                return true;
    return false;
}

// Each harness or window takes ownership of the app it is given, so each gets a fresh one.
std::unique_ptr<sample::SampleApp> sample_app() { return std::make_unique<sample::SampleApp>(); }

// The sample launcher binary that the Launcher and RealWindow tests run.
std::string build_dir() { return std::string(TK_SAMPLE_BINARY); }

} // namespace

TEST(Render, SampleFrameLandsWhereItsRectanglesSayInBothThemes) {
    for (tk::ThemeMode mode : {tk::ThemeMode::Light, tk::ThemeMode::Dark}) {
        SCOPED_TRACE(mode == tk::ThemeMode::Light ? "light" : "dark");
        // The theme is built separately from the harness so the expected colours come from the
        // same mode.
        tk::Theme theme = tk::Theme::for_mode(mode);
        tk::FrameHarness h(sample_app(), 1280, 800, mode);
        h.render();
        auto& app = static_cast<sample::SampleApp&>(h.app());
        const sample::Layout& l = app.layout;

        // (5, 5) lies away from every widget and shows plain background.
        EXPECT_EQ(h.pixel(5, 5), theme.background);
        // Filled accent button, an armed danger button, a disabled one; probed beside their labels. Their fills
        // are the tone's colour, deepened where the theme's is too light for a white label.
        tk::Color accent_fill =
            tk::Button{.emphasis = tk::Emphasis::Filled, .tone = tk::Tone::Accent}.colors(theme).first;
        tk::Color danger_fill =
            tk::Button{.emphasis = tk::Emphasis::Quiet, .tone = tk::Tone::Danger}.colors(theme).first;
        // A probe 8 px inside the button's left edge, at y 60, lands on fill beside the label and
        // must match exactly.
        EXPECT_EQ(distance(h.pixel(static_cast<int>(l.accent_button.x0) + 8, 60), accent_fill), 0);
        EXPECT_EQ(distance(h.pixel(static_cast<int>(l.danger_button.x0) + 8, 60), danger_fill), 0);
        // A disabled button is only required to differ from both accent and background; its exact
        // colour is not pinned.
        EXPECT_NE(h.pixel(static_cast<int>(l.disabled_button.x0) + 8, 60), theme.accent);
        EXPECT_NE(h.pixel(static_cast<int>(l.disabled_button.x0) + 8, 60), theme.background);
        // The input's editor shows inside its rectangle, on the surface colour.
        EXPECT_TRUE(near(h, static_cast<int>(l.input.x1) - 10, static_cast<int>(l.input.y0) + 10, theme.surface));
        // Elided text fits; wrapped text takes several lines.
        EXPECT_LE(app.elided_width, l.elide_width);
        // Between half and all of the available width: the text was elided without overflowing and
        // without being cut too short.
        EXPECT_GT(app.elided_width, l.elide_width / 2);
        EXPECT_GT(app.wrapped_height, 40);
        // The pill and the curve.
        EXPECT_EQ(distance(h.pixel(static_cast<int>(app.pill_rect.x0) + 3, static_cast<int>(app.pill_rect.center().y)),
                           theme.accent),
                  0);
        const tk::Rect& c = l.curve_box;
        EXPECT_TRUE(near(h, static_cast<int>(c.center().x), static_cast<int>(c.center().y), theme.success));
        // 10 px into the curve box's corner is still background, so the curve does not fill its
        // box.
        EXPECT_EQ(h.pixel(static_cast<int>(c.x0) + 10, static_cast<int>(c.y0) + 10), theme.background);
    }
}

TEST(Render, AZeroRectangleInputIsNeitherShownNorHit) {
    tk::FrameHarness h(sample_app(), 1280, 800, tk::ThemeMode::Light);
    h.render();
    auto& app = static_cast<sample::SampleApp&>(h.app());
    EXPECT_FALSE(app.hidden.layout().has_area());
    // The hidden input's zero rectangle gets no share of a click at the origin.
    h.click(0, 0);
    EXPECT_FALSE(app.hidden.focused());
    h.click(app.layout.input.x0 + 5, app.layout.input.y0 + 5);
    EXPECT_TRUE(app.input.focused());
    // Clicking the button counts one press and also moves focus off the input.
    h.click(app.layout.accent_button.x0 + 3, app.layout.accent_button.y0 + 3);
    EXPECT_EQ(app.presses, 1);
    EXPECT_FALSE(app.input.focused());
}

// Each input hint reaches the input's editor as the input method hint Qt knows it by.
TEST(Render, InputHintsReachTheEditor) {
    using tk::InputHint;
    struct Case {
        const char* name;
        tk::InputHints hints;
        Qt::InputMethodHints qt;
    };
    const Case cases[] = {
        {"none", {}, Qt::ImhNone},
        {"no automatic capitals", InputHint::NoAutoCapitals, Qt::ImhNoAutoUppercase},
        {"no predictive text", InputHint::NoPredictiveText, Qt::ImhNoPredictiveText},
        {"Latin only", InputHint::LatinOnly, Qt::ImhLatinOnly},
        {"all three", InputHint::NoAutoCapitals | InputHint::NoPredictiveText | InputHint::LatinOnly,
         Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhLatinOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = sample_app();
        // The input is replaced before the harness takes the app, so the first render builds the
        // editor with these hints; the id becomes the object name findChild looks up.
        app->input =
            tk::TextInput::local().with_id("sample.input").with_kind(tk::InputKind::SingleLine).with_hints(c.hints);
        tk::FrameHarness h(std::move(app), 1280, 800, tk::ThemeMode::Light);
        h.render();
        auto* editor = h.window().widget().findChild<QWidget*>("sample.input");
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->inputMethodHints(), c.qt);
    }
}

// The toolkit's hint bits name the same hints; other bits are ignored.
TEST(Render, WindowDrawsOnlyWhileTheApplicationWantsFrames) {
    tk::Document doc = tk::Document::in_memory();
    auto owned = sample_app();
    sample::SampleApp* app = owned.get();
    tk::Window window(std::move(owned), doc, tk::Theme::light());
    window.resize(640, 480);
    window.show();
    // Runs Qt's events for a span of wall time, each processEvents call taking at most 10 ms.
    auto pump = [](std::chrono::milliseconds span) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < span.count())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    pump(300ms);
    // After 300 ms the window must have painted at least once, then stayed still for the next 300
    // ms.
    uint64_t settled = window.frames();
    EXPECT_GE(settled, 1u);
    pump(300ms);
    EXPECT_EQ(window.frames(), settled) << "an idle window repainted";

    app->animate = true;
    // The idle window is woken with request_frame; more than five frames in 300 ms then show it
    // keeps drawing while animate is set.
    window.request_frame();
    pump(300ms);
    EXPECT_GT(window.frames(), settled + 5);
    app->animate = false;
    // 100 ms lets frames already under way finish before the count is taken as the stopping point.
    pump(100ms);
    uint64_t stopped = window.frames();
    pump(200ms);
    EXPECT_EQ(window.frames(), stopped);
}

TEST(Render, WindowOpensWithinItsScreenAndComesBackWhereItWasClosed) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    fixture::TempDir dir;
    const auto file = dir.path() / "doc.json";
    {
        // Larger than the screen, with a minimum larger than the screen too: both are held to its area.
        tk::Document doc = tk::Document::open(file);
        tk::Window window(sample_app(), doc, tk::Theme::light());
        // The first size is the one asked for and the second the minimum, both larger than the
        // screen's area.
        window.show_restored({area.width() * 2, area.height() * 2}, {area.width() + 100, area.height() + 100});
        QApplication::processEvents();
        EXPECT_LE(window.widget().width(), area.width());
        EXPECT_LE(window.widget().height(), area.height());
        EXPECT_LE(window.widget().minimumWidth(), area.width());
        EXPECT_LE(window.widget().minimumHeight(), area.height());

        // The clamped minimum is cleared so that half the area can be set and saved.
        window.widget().setMinimumSize(0, 0);
        window.widget().setGeometry(area.x() + 10, area.y() + 20, area.width() / 2, area.height() / 2);
        // The document closes at the end of this scope, and each case below reopens the same file.
        window.save_geometry();
    }
    struct Case {
        const char* name;
        bool maximized;
    };
    // Order matters: the normal case maximises the window and saves, which the maximised case then
    // expects to restore.
    for (const Case& c : {Case{"normal", false}, Case{"maximised", true}}) {
        SCOPED_TRACE(c.name);
        tk::Document doc = tk::Document::open(file);
        tk::Window window(sample_app(), doc, tk::Theme::light());
        // With geometry saved, the requested 200 by 100 size gives way to what was stored.
        window.show_restored({200, 100}, {0, 0});
        QApplication::processEvents();
        EXPECT_EQ(window.widget().isMaximized(), c.maximized);
        // A maximised window reports the rectangle it will return to through normalGeometry.
        QRect normal = c.maximized ? window.widget().normalGeometry() : window.widget().geometry();
        EXPECT_EQ(normal, QRect(area.x() + 10, area.y() + 20, area.width() / 2, area.height() / 2));
        if (!c.maximized)
            window.widget().showMaximized();
        window.save_geometry();
    }
}

TEST(Syntax, SpansCoverTheLineWithStyleKinds) {
    tk::SyntaxHighlighter cpp = tk::SyntaxHighlighter::for_token_or_plain("cpp");
    ASSERT_FALSE(cpp.is_plain());
    std::string line = "int main() { return 42; } // done";
    auto spans = cpp.start().highlight_line(line);
    ASSERT_FALSE(spans.empty());
    // `at` tracks where the previous span ended, so spans must tile the line without gaps or
    // overlaps.
    size_t at = 0;
    // Finds the first occurrence of the word and returns the kind of the span holding its first
    // byte, or nullopt when no span holds it.
    auto kind_of = [&](std::string_view word) -> std::optional<tk::SpanKind> {
        size_t pos = line.find(word);
        for (const auto& s : spans)
            if (s.start <= pos && pos < s.end)
                return s.kind;
        return std::nullopt;
    };
    for (const auto& s : spans) {
        EXPECT_EQ(s.start, at);
        EXPECT_LT(s.start, s.end);
        at = s.end;
    }
    EXPECT_EQ(at, line.size());
    EXPECT_EQ(kind_of("int"), tk::SpanKind::Type);
    EXPECT_EQ(kind_of("return"), tk::SpanKind::Keyword);
    EXPECT_EQ(kind_of("42"), tk::SpanKind::Number);
    EXPECT_EQ(kind_of("// done"), tk::SpanKind::Comment);

    // Byte offsets stay on character boundaries in text that is not ASCII.
    std::string py = "s = \"h\xC3\xA9llo \xF0\x9F\x98\x80\"  # \xC3\xBC";
    auto py_spans = tk::SyntaxHighlighter::for_token_or_plain("py").start().highlight_line(py);
    std::string string_text;
    for (const auto& s : py_spans)
        if (s.kind == tk::SpanKind::String)
            string_text += py.substr(s.start, s.end - s.start);
    // The string spans together must give back exactly the quoted literal, so no span boundary
    // cuts through a sequence.
    EXPECT_EQ(string_text, "\"h\xC3\xA9llo \xF0\x9F\x98\x80\"");
    EXPECT_EQ(py_spans.back().end, py.size());

    // A whole file name is a token too; an unknown one gives plain text.
    EXPECT_FALSE(tk::SyntaxHighlighter::for_token_or_plain("Makefile").is_plain());
    auto plain = tk::SyntaxHighlighter::for_token_or_plain("no-such-language-token");
    ASSERT_TRUE(plain.is_plain());
    // Plain text is one Plain span over the whole line: "anything" is 8 bytes, 0 to 8.
    EXPECT_EQ(plain.start().highlight_line("anything"), (std::vector<tk::Span>{{0, 8, tk::SpanKind::Plain}}));
}

TEST(Launcher, OptionsAndErrors) {
    fixture::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Usage errors exit 2 and a refused greeting 1, each message prefixed with the program name;
    // "--greeting=fail" shows the value can follow an equals sign.
    const Case cases[] = {
        {{"--bogus"}, 2, "", "tk_sample_app: unknown option --bogus (see --help)\n"},
        {{"--shot"}, 2, "", "tk_sample_app: option --shot needs a value (see --help)\n"},
        {{"--scene", "nope"}, 2, "", "tk_sample_app: unknown scene nope (see --help)\n"},
        {{"--theme", "blue"}, 2, "", "tk_sample_app: --theme takes light or dark, not blue (see --help)\n"},
        {{"stray"}, 2, "", "tk_sample_app: unexpected argument stray (see --help)\n"},
        {{"--version"}, 0, "org.example.tk-sample 0.1.0\n", ""},
        {{"--greeting", "world"}, 0, "hello world\n", ""},
        {{"--greeting=fail"}, 1, "", "tk_sample_app: greeting refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{build_dir()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = fixture::run(argv, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    auto help = fixture::run({build_dir(), "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--greeting VALUE"), std::string::npos);
    EXPECT_NE(help.out.find("Scenes: plain"), std::string::npos);
}

TEST(Launcher, ShotWritesTheSceneAsPngWithoutADisplay) {
    fixture::TempDir dir;
    auto path = dir.path() / "shot.png";
    // env -u removes every display setting, so the shot must render with no display at all.
    auto r = fixture::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", build_dir(),
                           "--scene", "plain", "--shot", path.string(), "--theme", "dark"},
                          dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    QImage image(QString::fromStdString(path.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 1280);
    EXPECT_EQ(image.height(), 800);
    QRgb corner = image.pixel(5, 5);
    tk::Color dark = tk::Theme::dark().background;
    // With --theme dark the corner pixel is the dark theme's background.
    EXPECT_EQ(tk::Color(qRed(corner), qGreen(corner), qBlue(corner)), dark);
}

TEST(RealWindow, TheSampleShowsTheSameFrameUnderXvfb) {
    fixture::TempDir dir;
    fixture::XServer xvfb(dir.path() / "xvfb.log");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const std::string& display = xvfb.display();

    // QT_QPA_PLATFORM set to xcb overrides the offscreen platform the test main chose, putting the
    // sample on the Xvfb display.
    fixture::Process sample({build_dir(), "--theme", "light"},
                            {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}}, dir.path() / "sample.log");
    auto shot = dir.path() / "window.png";
    tk::Color background = tk::Theme::light().background;
    // Capture until the window exists and shows its first frame.
    bool captured = false;
    // Up to 100 attempts, 100 ms apart, each capture also bounded by timeout.
    for (int i = 0; i < 100 && !captured; ++i) {
        std::this_thread::sleep_for(100ms);
        // import waits for a click when it cannot find the window; a time limit keeps that from hanging.
        auto r = fixture::run(
            {"timeout", "10", "env", "DISPLAY=" + display, "import", "-window", "Toolkit Sample", shot.string()},
            dir.path());
        if (r.status != 0)
            continue;
        QImage image(QString::fromStdString(shot.string()));
        // An image that fails to load counts as pixel 0, and capture succeeds only once the corner
        // exactly matches the light background, meaning a frame was painted.
        QRgb p = image.isNull() ? 0 : image.pixel(5, 5);
        captured = distance(tk::Color(qRed(p), qGreen(p), qBlue(p)), background) == 0;
    }
    ASSERT_TRUE(captured) << "no painted window to capture";
    QImage window(QString::fromStdString(shot.string()));
    ASSERT_FALSE(window.isNull());

    // The offscreen frame takes the captured window's size so both lay out the same rectangles.
    tk::FrameHarness offscreen(sample_app(), window.width(), window.height(), tk::ThemeMode::Light);
    offscreen.render();
    const sample::Layout l;
    const std::pair<int, int> probes[] = {
        {5, 5}, {static_cast<int>(l.accent_button.x0) + 8, 60}, {static_cast<int>(l.danger_button.x0) + 8, 60},
        {static_cast<int>(l.input.x1) - 10, static_cast<int>(l.input.y0) + 10}, {700, 600}};
    for (auto [x, y] : probes) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        QRgb p = window.pixel(x, y);
        // A summed difference under 8 allows small drawing differences between the xcb and
        // offscreen platforms.
        EXPECT_LT(distance(tk::Color(qRed(p), qGreen(p), qBlue(p)), offscreen.pixel(x, y)), 8);
    }
}
