// The window frame: toolbar arrangements, the navigation flap, the scrim, toolbar controls and the empty
// state, rendered offscreen and driven by presses at the centres of what the frames recorded.

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

#include <cmath>

#include "ui_support.h"

using namespace uitest;
using gc::Screen;

namespace {

// The row heights of the toolbar, read from a wide one-row frame.
struct Rows {
    double row_h, row2_h;
};
Rows toolbar_rows() {
    Frame wide(demo_app(), 1280, 800);
    double button_h = wide.items("git.screen.").at(0).rect.height();
    return {wide.g().toolbar_height, std::max(button_h + 12, 44.0)};
}

// The darkest that the scrim can leave a light pixel.
bool darkened(tk::Color c, const tk::Theme& theme) { return distance(c, theme.background) > 300; }

} // namespace

TEST(Frame, ArrangementFollowsTheWindowWidth) {
    const Rows rows = toolbar_rows();
    struct Case {
        double width;
        Screen screen;
        bool narrow;
        int toolbar_rows;
    };
    const Case cases[] = {
        {1280, Screen::Changes, false, 1}, {760, Screen::Changes, false, 1}, {759.9, Screen::Changes, true, 2},
        {680, Screen::History, true, 2},   {680, Screen::Branches, false, 2}, {300, Screen::Changes, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " screen " << int(c.screen));
        auto app = demo_app();
        app->screen = c.screen;
        Frame f(std::move(app), c.width, 800);
        const auto& g = f.g();
        EXPECT_EQ(f.app.narrow_flap(), c.narrow);
        EXPECT_EQ(f.rect("git.navigation-toggle").has_area(), c.narrow);
        // The flap starts at its target: closed when narrow, open when wide.
        EXPECT_EQ(f.app.flap.position, c.narrow ? 0.0 : 1.0);
        double expected_h = c.toolbar_rows == 1   ? rows.row_h
                            : c.toolbar_rows == 2 ? rows.row_h + rows.row2_h
                                                  : 2 * rows.row_h + rows.row2_h;
        EXPECT_DOUBLE_EQ(g.toolbar_height, expected_h);
        ASSERT_EQ(f.items("git.screen.").size(), 3u);
        // Tabs share the first row only in the one-row arrangement; the diff controls sit on the last row.
        EXPECT_EQ(f.items("git.screen.")[0].rect.y0 < rows.row_h, c.toolbar_rows == 1);
        EXPECT_EQ(f.rect("git.diff-layout").y0 > rows.row_h + rows.row2_h, c.toolbar_rows == 3);
        EXPECT_LE(f.rect("git.syntax-highlight").x1, c.width - 20 + 1e-9);
        // The title block starts after the navigation toggle when there is one.
        EXPECT_DOUBLE_EQ(g.title_block_rect.x0, c.narrow ? 64 : 20);
    }
}

TEST(Frame, TabPaddingIsCompactBelow420) {
    Frame at_420(demo_app(), 420, 600);
    Frame below(demo_app(), 419.9, 600);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(at_420.items("git.screen.")[i].rect.width() - below.items("git.screen.")[i].rect.width(), 12, 1e-9);
}

TEST(Frame, NarrowFlapIsAnOverlayUnderWhichNothingElseIsHit) {
    Frame f(demo_app(), 680, 800);
    const tk::Theme theme = tk::Theme::light();
    EXPECT_FALSE(f.app.flap_open());
    EXPECT_TRUE(f.items("git.change").empty());
    EXPECT_FALSE(f.app.commit_input.layout().has_area());
    EXPECT_FALSE(darkened(f.harness.pixel(500, 600), theme));
    const tk::Rect history_tab = f.rect("git.screen.history");

    f.click(f.rect("git.navigation-toggle"));
    f.settle();
    ASSERT_TRUE(f.app.flap_open());
    ASSERT_FALSE(f.items("git.change").empty());
    for (const auto& t : f.items("git.change"))
        EXPECT_LE(t.rect.x1, 320 + 1e-9);
    EXPECT_TRUE(f.app.commit_input.layout().has_area());
    EXPECT_TRUE(darkened(f.harness.pixel(500, 600), theme)) << "no scrim right of the flap";
    // The toggle is painted again above the scrim, in the accent colour.
    tk::Point toggle = centre(f.rect("git.navigation-toggle"));
    EXPECT_LT(distance(f.harness.pixel(int(toggle.x) - 10, int(toggle.y) - 10), theme.accent), 12);

    // A tab lies under the scrim: it is no control now, and pressing it does nothing.
    EXPECT_EQ(f.item("git.screen.history"), nullptr);
    f.click(history_tab);
    EXPECT_EQ(f.app.screen, Screen::Changes);
    EXPECT_TRUE(f.app.flap_open());
    // A press inside the flap reaches the panel.
    const auto* row = open_row(f, gc::ChangeArea::Unstaged, 1);
    ASSERT_NE(row, nullptr);
    f.click(row->rect);
    EXPECT_EQ(f.app.selected_area, gc::ChangeArea::Unstaged);
    EXPECT_EQ(f.app.selected_change, 1u);
    // The scrim right of the flap closes it.
    f.click(500, 600);
    EXPECT_EQ(f.app.flap.user_open, false);
    f.settle();
    EXPECT_TRUE(f.items("git.change").empty());

    // The toggle opens it again and closes it.
    f.click(f.rect("git.navigation-toggle"));
    EXPECT_TRUE(f.app.flap_open());
    f.click(f.rect("git.navigation-toggle"));
    EXPECT_FALSE(f.app.flap_open());
}

TEST(Frame, ScreenKeysWorkWhileTheNarrowFlapIsOpen) {
    Frame f(demo_app(), 680, 800);
    f.click(f.rect("git.navigation-toggle"));
    f.settle();
    ASSERT_TRUE(f.app.flap_open());
    struct Case {
        std::string_view key;
        Screen screen;
    };
    for (const Case& c : {Case{"2", Screen::History}, Case{"3", Screen::Branches}, Case{"1", Screen::Changes}}) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(f.harness.deliver(tk::KeyEvent{std::nullopt, std::string(c.key), {}}));
        f.render();
        EXPECT_EQ(f.app.screen, c.screen);
    }
    bool split = f.app.view_settings.split;
    f.harness.deliver(tk::KeyEvent{std::nullopt, "d", {}});
    EXPECT_NE(f.app.view_settings.split, split);
}

TEST(Frame, ChangingArrangementForgetsTheUserChoice) {
    Frame f(demo_app(), 1280, 800);
    f.app.flap.user_open = true;
    f.harness.resize(680, 800);
    f.render();
    EXPECT_FALSE(f.app.flap.user_open.has_value());
    EXPECT_FALSE(f.app.flap_open());
    f.settle();
    EXPECT_EQ(f.app.flap.position, 0.0);

    // Going into Branches is a change of arrangement too: the flap is open there.
    f.click(f.rect("git.navigation-toggle"));
    ASSERT_EQ(f.app.flap.user_open, true);
    f.app.flap.user_open = false;
    f.app.switch_screen(Screen::Branches);
    f.render();
    EXPECT_FALSE(f.app.flap.user_open.has_value());
    EXPECT_TRUE(f.app.flap_open());
    EXPECT_FALSE(f.rect("git.navigation-toggle").has_area());
    EXPECT_FALSE(darkened(f.harness.pixel(600, 790), tk::Theme::light()));
}

TEST(Frame, FlapMovesByTheSameFractionAfterALongPause) {
    Frame f(demo_app(), 680, 800);
    ASSERT_EQ(f.app.flap.position, 0.0);
    f.app.flap.user_open = true;
    f.app.last_frame = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    f.render();
    EXPECT_NEAR(f.app.flap.position, 1 - std::exp(-1.4), 1e-9);
    // It ends exactly at the target.
    f.settle();
    EXPECT_EQ(f.app.flap.position, 1.0);
}

TEST(Frame, ToolbarControlsAndTabs) {
    Frame f(demo_app(), 1280, 800);
    ASSERT_FALSE(f.app.view_settings.split);
    ASSERT_FALSE(f.items("git.hunk:").empty());
    f.app.diff_scroll = 40;

    f.click(f.rect("git.diff-layout"));
    EXPECT_TRUE(f.app.view_settings.split);
    EXPECT_EQ(f.app.diff_scroll, 0.0);
    EXPECT_TRUE(f.items("git.hunk:").empty()) << "the split layout has no hunk buttons";
    f.click(f.rect("git.diff-layout"));
    EXPECT_FALSE(f.app.view_settings.split);
    EXPECT_FALSE(f.items("git.hunk:").empty());

    bool syntax = f.app.view_settings.syntax_highlight;
    f.click(f.rect("git.syntax-highlight"));
    EXPECT_EQ(f.app.view_settings.syntax_highlight, !syntax);

    f.click(f.items("git.screen.")[1].rect);
    EXPECT_EQ(f.app.screen, Screen::History);
    EXPECT_FALSE(f.items("git.commit:").empty());
    EXPECT_TRUE(f.items("git.change").empty());
    EXPECT_TRUE(f.items("git.hunk:").empty());
    EXPECT_FALSE(f.app.commit_input.layout().has_area());
    // The current tab is filled with the accent colour.
    tk::Point tab = centre(f.items("git.screen.")[1].rect);
    EXPECT_LT(distance(f.harness.pixel(int(f.items("git.screen.")[1].rect.x0) + 3, int(tab.y)), tk::Theme::light().accent),
              12);
    f.click(f.items("git.screen.")[2].rect);
    EXPECT_EQ(f.app.screen, Screen::Branches);
    EXPECT_TRUE(f.items("git.commit:").empty());
    f.click(f.items("git.screen.")[0].rect);
    EXPECT_EQ(f.app.screen, Screen::Changes);
}

TEST(Frame, StatusLineCountsChangesOrShowsTheMessage) {
    fixture::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    {
        Frame f(repo_app(repo.path()), 1280, 800);
        EXPECT_EQ(f.status(), "0 pending changes");
    }
    repo.write("a.txt", "b\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    EXPECT_EQ(f.status(), "1 pending change");
    f.app.status_message = "something failed";
    f.render();
    EXPECT_EQ(f.status(), "something failed");
    // The message is drawn in the danger colour at the start of the status line.
    const tk::Rect& s = f.rect("git.status");
    bool red = false;
    for (int x = int(s.x0); x < int(s.x0) + 60 && !red; ++x)
        for (int y = int(s.y0); y < int(s.y1) && !red; ++y)
            red = distance(f.harness.pixel(x, y), tk::Theme::light().danger) < 60;
    EXPECT_TRUE(red);
}

TEST(Frame, EmptyStateOpensARepository) {
    fixture::GitRepo repo;
    repo.write("a.txt", "a\n");
    Frame f(with_view(GitClientApp::without_repository()), 900, 700);
    const auto& g = f.g();
    ASSERT_TRUE(f.rect("git.open-repository").has_area());
    EXPECT_TRUE(f.rect("git.open-path").has_area());
    EXPECT_TRUE(f.items("git.screen.").empty());
    EXPECT_FALSE(f.rect("git.diff-layout").has_area());

    f.app.path_input.set_text("   ");
    f.render();
    f.click(f.rect("git.open-repository"));
    EXPECT_TRUE(f.app.no_repository);
    EXPECT_FALSE(f.app.status_message.has_value());

    f.app.path_input.set_text((repo.path() / "missing").string());
    f.click(f.rect("git.open-repository"));
    EXPECT_TRUE(f.app.no_repository);
    ASSERT_TRUE(f.app.status_message.has_value());

    f.app.path_input.set_text(repo.path().string());
    f.click(f.rect("git.open-repository"));
    ASSERT_FALSE(f.app.no_repository);
    EXPECT_FALSE(f.app.status_message.has_value());
    EXPECT_EQ(f.items("git.screen.").size(), 3u);
    EXPECT_FALSE(f.rect("git.open-repository").has_area());
    EXPECT_FALSE(f.app.path_input.layout().has_area());
    EXPECT_EQ(f.status(), "1 pending change");
}

TEST(Frame, OneEnterInTheCompletionListOpensThePath) {
    // The only folder of its parent whose name starts so, so that the list holds it alone.
    fixture::TempDir dir;
    fixture::GitRepo repo(dir.path() / "project", fixture::GitRepo::Init::WithIdentity);
    repo.write("a.txt", "a\n");
    const std::string typed = (dir.path() / "proj").string();
    Frame f(with_view(GitClientApp::without_repository()), 900, 700);
    f.harness.window().widget().show();
    // As after a click into the field.
    f.app.set_focus(gc::focus::path);
    f.render();
    auto* edit = f.harness.window().widget().findChild<QLineEdit*>("git.repository-path");
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->setText(QString::fromStdString(typed));
    QCompleter* completer = edit->completer();
    ASSERT_NE(completer, nullptr);
    // The folder model reads folders on a thread of its own; the list has entries once it has read the
    // repository's parent.
    auto* model = qobject_cast<QFileSystemModel*>(completer->model());
    ASSERT_NE(model, nullptr);
    QModelIndex parent = model->index(QString::fromStdString(repo.path().parent_path().string()));
    model->fetchMore(parent);
    QElapsedTimer waited;
    waited.start();
    while (model->rowCount(parent) == 0 && waited.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    completer->setCompletionPrefix(QString::fromStdString(typed));
    ASSERT_GT(completer->completionCount(), 0) << "no completion for " << typed;
    completer->complete();
    ASSERT_TRUE(completer->popup()->isVisible());
    ASSERT_EQ(completer->completionCount(), 1);
    completer->popup()->setCurrentIndex(completer->completionModel()->index(0, 0));

    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(completer->popup(), &enter);
    QApplication::processEvents();
    f.render();
    EXPECT_FALSE(completer->popup()->isVisible());
    EXPECT_FALSE(f.app.no_repository) << "the Enter only closed the list; the field holds " << f.app.path_input.text();
    EXPECT_EQ(f.app.path_input.text(), repo.path().string());
}

TEST(Frame, KeysSwitchScreensToggleTheLayoutAndMoveTheSelection) {
    Frame f(demo_app(), 1280, 800);
    auto press = [&](tk::KeyEvent k) {
        f.harness.deliver(k);
        f.render();
    };
    auto text = [](const char* t) { return tk::KeyEvent{std::nullopt, t}; };
    auto named = [](tk::NamedKey k) { return tk::KeyEvent{k, ""}; };

    press(text("2"));
    EXPECT_EQ(f.app.screen, Screen::History);
    press(named(tk::NamedKey::Down));
    EXPECT_EQ(f.app.selected_commit, 1u);
    press(text("3"));
    EXPECT_EQ(f.app.screen, Screen::Branches);
    press(text("1"));
    EXPECT_EQ(f.app.screen, Screen::Changes);
    press(text("d"));
    EXPECT_TRUE(f.app.view_settings.split);

    // Down walks from the first staged file past the last into the unstaged ones; Up stops at the first.
    f.app.select_change(gc::ChangeArea::Staged, 0);
    size_t staged = f.app.snapshot.staged.size();
    for (size_t i = 0; i < staged; ++i)
        press(named(tk::NamedKey::Down));
    EXPECT_EQ(f.app.selected_area, gc::ChangeArea::Unstaged);
    EXPECT_EQ(f.app.selected_change, 0u);
    for (size_t i = 0; i < staged + 3; ++i)
        press(named(tk::NamedKey::Up));
    EXPECT_EQ(f.app.selected_area, gc::ChangeArea::Staged);
    EXPECT_EQ(f.app.selected_change, 0u);

    // Enter in the commit-message input commits; Escape leaves the input.
    size_t commits = f.app.snapshot.commits.size();
    f.app.commit_input.set_text("Typed message");
    f.app.set_focus(gc::focus::commit);
    press(text("2"));
    EXPECT_EQ(f.app.screen, Screen::Changes) << "digits typed into the input stay there";
    press(named(tk::NamedKey::Enter));
    f.finish_commit();
    EXPECT_EQ(f.app.snapshot.commits.size(), commits + 1);
    EXPECT_EQ(f.app.snapshot.commits.front().summary, "Typed message");
    f.app.switch_screen(Screen::Changes);
    f.app.set_focus(gc::focus::commit);
    press(named(tk::NamedKey::Escape));
    EXPECT_EQ(f.app.focus, gc::focus::none);

    // In a narrow window the open flap covers the screen: digits still switch screens, Escape closes it.
    f.harness.resize(680, 800);
    f.render();
    f.click(f.rect("git.navigation-toggle"));
    ASSERT_TRUE(f.app.flap_open());
    press(text("1"));
    EXPECT_EQ(f.app.screen, Screen::Changes);
    ASSERT_TRUE(f.app.flap_open());
    press(named(tk::NamedKey::Escape));
    EXPECT_FALSE(f.app.flap_open());
}

TEST(Frame, TinyWindowsPaintAndTakeInput) {
    for (Screen screen : {Screen::Changes, Screen::History, Screen::Branches})
        for (auto [w, h] : {std::pair{1.0, 1.0}, std::pair{60.0, 40.0}, std::pair{200.0, 90.0}}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " screen " << int(screen));
            auto app = demo_app();
            app->screen = screen;
            Frame f(std::move(app), w, h);
            f.harness.deliver(tk::PointerMoveEvent{{w / 2, h / 2}});
            f.harness.deliver(tk::WheelEvent{.line_dy = -3});
            f.click(w / 2, h / 2);
            EXPECT_GE(f.app.diff_scroll, 0);
            EXPECT_GE(f.app.panel_scroll, 0);
        }
    Frame empty(with_view(GitClientApp::without_repository()), 30, 30);
    empty.click(15, 15);
    EXPECT_TRUE(empty.app.no_repository);
}

TEST(Frame, AnotherRepositoryOpensByKeyOrControlAndRecentOnesAreOffered) {
    fixture::GitRepo first, second;
    first.write("a.txt", "a\n");
    second.write("b.txt", "b\n");
    Frame f(with_view(GitClientApp::without_repository()), 1280, 800);
    auto open = [&](const fixture::GitRepo& r) {
        f.app.path_input.set_text(r.path().string());
        f.click(f.rect("git.open-repository"));
        ASSERT_FALSE(f.app.showing_open_view());
    };
    open(first);
    ASSERT_TRUE(f.rect("git.open-other").has_area());

    // Ctrl+O shows the open view with this repository's path; Escape goes back to it.
    f.harness.deliver(tk::KeyEvent{std::nullopt, "\x0f", {.control = true}});
    f.render();
    EXPECT_TRUE(f.app.choosing_repository);
    EXPECT_TRUE(f.rect("git.open-path").has_area());
    EXPECT_TRUE(std::filesystem::equivalent(f.app.path_input.text(), first.path()));
    f.harness.deliver(tk::KeyEvent{tk::NamedKey::Escape, "", {}});
    f.render();
    EXPECT_FALSE(f.app.choosing_repository);
    EXPECT_TRUE(std::filesystem::equivalent(*f.app.repo_path, first.path()));

    // Also from inside the commit message.
    f.app.switch_screen(gc::Screen::Changes);
    f.app.set_focus(gc::focus::commit);
    f.render();
    f.harness.deliver(tk::KeyEvent{std::nullopt, "\x0f", {.control = true}});
    f.render();
    EXPECT_TRUE(f.app.choosing_repository);
    f.harness.deliver(tk::KeyEvent{tk::NamedKey::Escape, "", {}});
    f.render();
    EXPECT_FALSE(f.app.choosing_repository);

    // The control in the title block does the same; the second repository opens from there.
    f.click(f.rect("git.open-other"));
    ASSERT_TRUE(f.app.choosing_repository);
    open(second);
    EXPECT_TRUE(std::filesystem::equivalent(*f.app.repo_path, second.path()));

    // Both are offered, newest first, and kept in the settings document.
    f.click(f.rect("git.open-other"));
    ASSERT_EQ(f.items("git.open-recent:").size(), 2u);
    ASSERT_EQ(f.app.recent_repositories.size(), 2u);
    EXPECT_TRUE(std::filesystem::equivalent(f.app.recent_repositories[0], second.path()));
    EXPECT_TRUE(std::filesystem::equivalent(f.app.recent_repositories[1], first.path()));
    f.click(f.items("git.open-recent:")[1].rect);
    EXPECT_FALSE(f.app.choosing_repository);
    EXPECT_TRUE(std::filesystem::equivalent(*f.app.repo_path, first.path()));
    auto kept = gc::load_recent(f.harness.document());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(std::filesystem::equivalent(kept[0], first.path()));
}
