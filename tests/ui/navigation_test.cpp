// Moving through long content with the keyboard and the wheel: a notch moves three lines of the diff,
// PageUp, PageDown, Home and End move the diff and the commit list, and the selected commit stays in view.

#include <QImage>
#include <QWidget>

#include "app/catalog.h"
#include "ui/history_view.h"
#include "ui/paint_util.h"
#include "ui_support.h"

using namespace uitest;
using fixture::GitRepo;

namespace {

void key(Frame& f, tk::NamedKey k) {
    f.harness.deliver(tk::KeyEvent{k, "", {}});
    f.render();
}

bool child_of(const tk::AccessNode& root, std::string_view id) {
    for (const auto& c : root.children)
        if (c.identifier == id)
            return true;
    return false;
}

} // namespace

TEST(Navigation, TheDiffMovesByLinesAndPages) {
    GitRepo repo;
    std::string before, after;
    for (int i = 0; i < 2000; ++i) {
        before += "line " + std::to_string(i) + "\n";
        after += "changed " + std::to_string(i) + "\n";
    }
    repo.write("long.txt", before);
    repo.commit_all("base");
    repo.write("long.txt", after);
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.selected_entry()->path, "long.txt");
    double row = f.g().diff_row_h;

    // The pointer over the diff, one notch down: three rows.
    f.move(900, 400);
    f.harness.deliver(tk::WheelEvent{0, -1, 0, 0, false});
    EXPECT_DOUBLE_EQ(f.app.diff_scroll, 3 * row);

    key(f, tk::NamedKey::Home);
    EXPECT_EQ(f.app.diff_scroll, 0.0);
    key(f, tk::NamedKey::PageDown);
    double page = f.app.diff_scroll;
    EXPECT_GT(page, 20 * row);
    EXPECT_LT(page, f.g().bounds.height());
    key(f, tk::NamedKey::PageDown);
    EXPECT_DOUBLE_EQ(f.app.diff_scroll, 2 * page);
    key(f, tk::NamedKey::PageUp);
    EXPECT_DOUBLE_EQ(f.app.diff_scroll, page);
    key(f, tk::NamedKey::End);
    // The last row is on screen and nothing lies past it.
    double end = f.app.diff_scroll;
    EXPECT_GT(end, 3000 * row);
    key(f, tk::NamedKey::PageDown);
    EXPECT_EQ(f.app.diff_scroll, end);
}

TEST(Navigation, TheSelectedCommitStaysInView) {
    GitRepo repo;
    std::string stream;
    for (int c = 0; c < 60; ++c)
        stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1600000000 + c) +
                  " +0000\ndata 8\ncommit " + std::to_string(c % 10) + "\n\n";
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(gc::Screen::History);
    f.render();
    double view = f.g().bounds.height() - f.g().toolbar_height;
    double pitch = f.g().history_row_h + f.g().history_gap;
    auto in_view = [&] {
        double top = static_cast<double>(f.app.selected_commit) * pitch;
        return top >= f.app.history_scroll && top + f.g().history_row_h <= f.app.history_scroll + view;
    };

    key(f, tk::NamedKey::End);
    EXPECT_EQ(f.app.selected_commit, 59u);
    EXPECT_TRUE(in_view());
    key(f, tk::NamedKey::Home);
    EXPECT_EQ(f.app.selected_commit, 0u);
    EXPECT_EQ(f.app.history_scroll, 0.0);
    for (int i = 0; i < 20; ++i) {
        key(f, tk::NamedKey::Down);
        EXPECT_TRUE(in_view()) << "after Down to " << f.app.selected_commit;
    }
    key(f, tk::NamedKey::PageDown);
    EXPECT_GT(f.app.selected_commit, 20u);
    EXPECT_TRUE(in_view());
    key(f, tk::NamedKey::PageUp);
    EXPECT_EQ(f.app.selected_commit, 20u);
    EXPECT_TRUE(in_view());
}

TEST(Navigation, TheSplitLayoutUsesTheFilesSyntaxColours) {
    // The same C++ diff painted split with syntax on, once under its own language and once as plain text:
    // the pictures differ only when the split layout colours by the file's language.
    auto render = [](const char* token) {
        Frame f(demo_app(), 1280, 800);
        f.app.set_split(true);
        f.app.set_syntax_highlight(true);
        const gc::ChangeEntry* entry = f.app.selected_entry();
        gc::FileDiff& diff = f.app.diff_map.at(gc::DiffKey{entry->path, true});
        EXPECT_EQ(diff.syntax, "cpp");
        diff.syntax = token;
        f.settle();
        EXPECT_TRUE(f.app.view_settings.split);
        return f.harness.image().copy();
    };
    QImage cpp = render("cpp"), plain = render("text");
    ASSERT_EQ(cpp.size(), plain.size());
    int differing = 0;
    for (int y = 0; y < cpp.height(); ++y)
        for (int x = 0; x < cpp.width(); ++x)
            differing += cpp.pixel(x, y) != plain.pixel(x, y);
    EXPECT_GT(differing, 200);
}

TEST(Navigation, ManyBranchesLeaveTheTextHalfTheList) {
    // Thirty branches off one root, their commits interleaved in time: thirty lanes open at once.
    GitRepo repo;
    std::string stream = "commit refs/heads/main\nmark :1\ncommitter T <t@example.com> 1600000000 +0000\ndata 5\nroot\n\n";
    int mark = 1, time = 1600000000;
    std::vector<int> tips(30, 1);
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 30; ++b) {
            stream += "commit refs/heads/b" + std::to_string(b) + "\nmark :" + std::to_string(++mark) +
                      "\ncommitter T <t@example.com> " + std::to_string(++time) + " +0000\ndata 4\nwork\nfrom :" +
                      std::to_string(tips[b]) + "\n\n";
            tips[b] = mark;
        }
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
    for (double width : {1280.0, 760.0}) {
        SCOPED_TRACE(width);
        Frame f(repo_app(repo.path()), width, 800);
        f.app.switch_screen(gc::Screen::History);
        f.settle();
        ASSERT_GE(f.app.history_graph.width, 20u);
        ASSERT_FALSE(f.items("git.commit:").empty());
        const tk::Rect& list = f.items("git.commit:").front().rect;
        EXPECT_GT(f.g().history_text_x, list.x0);
        EXPECT_LE(f.g().history_text_x - list.x0, list.width() / 2);
        EXPECT_LE(f.g().history_text_x - list.x0, 8 * 18 + 30);
    }
}

TEST(Navigation, TheWindowTitleNamesTheRepository) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    Frame f(repo_app(repo.path()), 1280, 800);
    EXPECT_EQ(f.harness.window().widget().windowTitle().toStdString(),
              repo.path().filename().string() + " \u2014 Git Client");
    Frame empty(with_view(GitClientApp::without_repository()), 1280, 800);
    EXPECT_EQ(empty.harness.window().widget().windowTitle().toStdString(), "Git Client");
}

TEST(Navigation, PillTextsAreReadableInBothThemes) {
    for (const tk::Theme& theme : {tk::Theme::light(), tk::Theme::dark()}) {
        for (auto kind : {gc::RefLabelKind::Head, gc::RefLabelKind::LocalBranch, gc::RefLabelKind::RemoteBranch,
                          gc::RefLabelKind::Tag}) {
            auto [fill, preferred] = gc::ui::pill_colors(theme, kind);
            // On a row and on the selected row of the commit list.
            for (tk::Color under : {theme.background, theme.lift(0.72)}) {
                tk::Color text = gc::ui::readable_on(preferred, fill, under);
                EXPECT_GE(gc::ui::contrast(text, gc::ui::over(fill, under)), 4.5)
                    << "pill kind " << static_cast<int>(kind);
            }
        }
        // The tag pills of the Branches screen sit on a card.
        tk::Color tag_fill = theme.warning.with_alpha(220);
        EXPECT_GE(gc::ui::contrast(gc::ui::readable_on(theme.background, tag_fill, theme.surface),
                                   gc::ui::over(tag_fill, theme.surface)),
                  4.5);
    }
    // The pale remote pill's white text was 1.4:1; the rule picks a readable colour instead.
    tk::Theme light = tk::Theme::light();
    auto [fill, preferred] = gc::ui::pill_colors(light, gc::RefLabelKind::RemoteBranch);
    EXPECT_LT(gc::ui::contrast(preferred, gc::ui::over(fill, light.background)), 4.5);
}

namespace {

// 450 commits on main, one file of three changed by each: more than one history window holds.
void make_long_history(GitRepo& repo) {
    std::string stream;
    for (int c = 0; c < 450; ++c)
        stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1600000000 + 60 * c) +
                  " +0000\ndata 2\nc\nM 644 inline f" + std::to_string(c % 3) + ".txt\ndata " +
                  std::to_string(std::to_string(c).size() + 1) + "\n" + std::to_string(c) + "\n\n";
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
}

} // namespace

TEST(Navigation, ALongHistoryOffersFourHundredMoreAndTheDetailListsFiles) {
    GitRepo repo;
    make_long_history(repo);
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(gc::Screen::History);
    f.render();
    ASSERT_EQ(f.app.snapshot.commits.size(), 400u);

    // The detail of the newest commit names the file it changed, with git's counts, and the date in full.
    const auto& files = f.app.snapshot.commits[0].files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "f2.txt");
    EXPECT_EQ(std::to_string(files[0].additions) + "\t" + std::to_string(files[0].deletions) + "\tf2.txt\n",
              repo.git({"show", "--numstat", "--format=", "HEAD"}));

    // The button below the last row is reached by the wheel and loads the rest.
    EXPECT_EQ(f.item("git.history.load-more"), nullptr);
    f.move(100, 400);
    for (int i = 0; i < 400 && !f.item("git.history.load-more"); ++i) {
        f.harness.deliver(tk::WheelEvent{.line_dy = -10});
        f.render();
    }
    ASSERT_NE(f.item("git.history.load-more"), nullptr);
    EXPECT_LT(f.item("git.history.load-more")->rect.y1, f.g().bounds.y1);
    f.click(f.item("git.history.load-more"));
    EXPECT_EQ(f.app.history_window, 800u);
    EXPECT_EQ(f.app.snapshot.commits.size(), 450u);
    EXPECT_EQ(f.item("git.history.load-more"), nullptr);
}

// A control painted in one frame and not in the next cannot be pressed: at 680 px the commit list is a
// flap over the detail, and the "Load 400 more" button below its last row goes with it when it closes.
TEST(Navigation, AHiddenLoadMoreButtonCannotBePressed) {
    GitRepo repo;
    make_long_history(repo);
    enum class Way { Click, Accessibility };
    for (Way way : {Way::Click, Way::Accessibility}) {
        SCOPED_TRACE(way == Way::Click ? "click" : "accessibility");
        Frame f(repo_app(repo.path()), 680, 800);
        f.app.switch_screen(gc::Screen::History);
        f.render();
        ASSERT_TRUE(f.app.narrow_flap());
        f.click(f.rect("git.navigation-toggle"));
        f.settle();
        ASSERT_TRUE(f.app.flap_open());
        f.move(100, 400);
        for (int i = 0; i < 400 && !f.item("git.history.load-more"); ++i) {
            f.harness.deliver(tk::WheelEvent{.line_dy = -10});
            f.render();
        }
        ASSERT_NE(f.item("git.history.load-more"), nullptr);
        const tk::Rect button = f.item("git.history.load-more")->hit;
        ASSERT_TRUE(child_of(f.app.accessibility_tree(), "git.history.load-more"));

        key(f, tk::NamedKey::Escape);
        f.settle();
        ASSERT_FALSE(f.app.flap_open());
        EXPECT_EQ(f.item("git.history.load-more"), nullptr);
        EXPECT_FALSE(child_of(f.app.accessibility_tree(), "git.history.load-more"));
        if (way == Way::Click) {
            // The detail lies where the button was.
            f.click(button);
        } else {
            EXPECT_FALSE(f.app.perform_accessibility_action("git.history.load-more",
                                                            {tk::AccessActionKind::Press, std::nullopt}));
            f.render();
        }
        EXPECT_EQ(f.app.history_window, 400u);
        EXPECT_EQ(f.app.snapshot.commits.size(), 400u);
    }
}

TEST(Navigation, ShiftWheelReachesTheEndOfALongLineInBothLayouts) {
    GitRepo repo;
    repo.write("wide.txt", "short\n");
    repo.commit_all("base");
    repo.write("wide.txt", "short\n" + std::string(400, 'x') + "END\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.selected_entry()->path, "wide.txt");
    f.move(900, 300);
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "unified");
        f.app.set_split(split);
        f.render();
        EXPECT_EQ(f.app.diff_scroll_x, 0.0);
        // A plain notch moves nothing sideways; with Shift it moves right, up to the line's end and no further.
        f.harness.deliver(tk::WheelEvent{.line_dy = -1});
        f.render();
        EXPECT_EQ(f.app.diff_scroll_x, 0.0);
        for (int i = 0; i < 200; ++i) {
            f.harness.deliver(tk::WheelEvent{.line_dy = -1, .modifiers = {.shift = true}});
            f.render();
        }
        double end = f.app.diff_scroll_x;
        EXPECT_GT(end, 0.0);
        EXPECT_NEAR(end, f.g().diff_longest_line - f.g().diff_text_room + 24, 1.0);
        f.harness.deliver(tk::WheelEvent{.line_dy = 1, .modifiers = {.shift = true}});
        f.render();
        EXPECT_LT(f.app.diff_scroll_x, end);
        // Back to the start for the other layout.
        for (int i = 0; i < 200; ++i)
            f.harness.deliver(tk::WheelEvent{.line_dy = 1, .modifiers = {.shift = true}});
        f.render();
        EXPECT_EQ(f.app.diff_scroll_x, 0.0);
    }
}

TEST(Navigation, BranchCardsScrollAndStackWhenNarrow) {
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    for (int i = 0; i < 30; ++i)
        repo.git({"branch", "topic-" + std::to_string(i)});
    for (int i = 0; i < 60; ++i)
        repo.git({"tag", "v1." + std::to_string(i)});
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(gc::Screen::Branches);
    f.render();
    const tk::Rect tags = f.g().card_rects[1];
    ASSERT_TRUE(tags.has_area());
    EXPECT_GT(f.g().card_content_h[1], tags.height());

    // The wheel over the Tags card scrolls it to its end and no further; the other cards stay.
    f.move((tags.x0 + tags.x1) / 2, (tags.y0 + tags.y1) / 2);
    for (int i = 0; i < 100; ++i) {
        f.harness.deliver(tk::WheelEvent{.line_dy = -1});
        f.render();
    }
    EXPECT_DOUBLE_EQ(f.app.card_scroll[1], f.g().card_content_h[1] - tags.height());
    EXPECT_EQ(f.app.card_scroll[0], 0.0);

    // The last branch can be reached and checked out from where it now shows.
    const tk::Rect branches = f.g().card_rects[0];
    f.move((branches.x0 + branches.x1) / 2, (branches.y0 + branches.y1) / 2);
    for (int i = 0; i < 100; ++i) {
        f.harness.deliver(tk::WheelEvent{.line_dy = -1});
        f.render();
    }
    const gc::ui::Item* last = f.item("git.branch.checkout:topic-9");
    ASSERT_NE(last, nullptr);
    EXPECT_GE(last->rect.y0, branches.y0);
    EXPECT_LE(last->rect.y1, branches.y1);
    for (std::string_view prefix : {"git.branch.", "git.stash."})
        for (const auto& target : f.items(prefix))
            EXPECT_TRUE(target.rect.y0 >= branches.y0 - 0.5 || target.rect.x0 >= tags.x0);

    // Narrow: one column of four cards, none overlapping.
    f.harness.resize(560, 800);
    f.render();
    const auto& cards = f.g().card_rects;
    for (size_t k = 1; k < cards.size(); ++k) {
        EXPECT_DOUBLE_EQ(cards[k].x0, cards[0].x0);
        EXPECT_GE(cards[k].y0, cards[k - 1].y1);
    }
}

TEST(Navigation, AuthorColoursComeFromSipHashOneThree) {
    // Values of an independent SipHash-1-3 with both keys 0 over the same bytes and the closing 0xFF (the
    // hash the Rust standard library's DefaultHasher::new() gives a string, computed with rustc 1.95).
    struct Case {
        const char* text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0x30406ea523c53defull},
        {"a", 0x719b50b9a4f0e9f3ull},
        {"ada@example.org", 0x4b1db06e18c8602full},
        {"octocat@github.com", 0xa2eb3506eab4d85dull},
        {"\u00e9l\u00e8ve@\u00e9cole.fr", 0xa36a979da6c185fdull},
        {"a somewhat longer address that spans several blocks@example.com", 0x1d4425a3968adb5bull},
    };
    const tk::Theme theme = tk::Theme::light();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gc::ui::siphash13(c.text), c.hash);
        EXPECT_EQ(gc::ui::author_color(theme, c.text), theme.categorical(c.hash % 6));
    }
}

TEST(Navigation, ButtonLabelsAreReadableInBothThemes) {
    // Every enabled button's label against its fill, over the surfaces buttons stand on (a disabled label
    // is faint on purpose).
    for (const tk::Theme& theme : {tk::Theme::light(), tk::Theme::dark()}) {
        for (tk::Emphasis emphasis : {tk::Emphasis::Quiet, tk::Emphasis::Filled})
            for (tk::Tone tone : {tk::Tone::Neutral, tk::Tone::Accent, tk::Tone::Danger, tk::Tone::DangerText})
                for (bool hovered : {false, true})
                    for (tk::Color under : {theme.background, theme.surface}) {
                        tk::Button b{.label = "x", .hovered = hovered, .emphasis = emphasis, .tone = tone};
                        auto [fill, label] = b.colors(theme);
                        double ratio = gc::ui::contrast(label, gc::ui::over(fill, under));
                        EXPECT_GE(ratio, 4.5)
                            << "emphasis " << int(emphasis) << " tone " << int(tone) << " hovered " << hovered
                            << (theme.background == tk::Theme::light().background ? " light" : " dark");
                    }
    }
}

TEST(Navigation, TheFileListStopsAtItsEnd) {
    GitRepo repo;
    for (int i = 0; i < 60; ++i)
        repo.write("f" + std::to_string(i) + ".txt", "x\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.snapshot.untracked.size(), 60u);
    f.move(100, 300);
    for (int i = 0; i < 200; ++i) {
        f.harness.deliver(tk::WheelEvent{.line_dy = -1});
        f.render();
    }
    double end = f.app.panel_scroll;
    EXPECT_GT(end, 0.0);
    EXPECT_DOUBLE_EQ(end, f.g().panel_content_h - f.g().panel_view_h);
    // The last row is in view, above the commit footer.
    const auto* last = open_row(f, gc::ChangeArea::Untracked, 59);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->rect.y1, f.g().bounds.y0 + f.g().toolbar_height + f.g().panel_view_h + 1);
}

// A detached HEAD reads as such, with its commit, in the title on every screen and at every width: a long
// repository name gives way to it.
TEST(Navigation, TheDetachedHeadShowsWithItsCommitOnEveryScreen) {
    fixture::TempDir dir;
    GitRepo repo(dir.path() / "a-repository-whose-name-is-long-enough-to-fill-any-title-row-by-itself",
                 GitRepo::Init::WithIdentity);
    repo.write("a.txt", "a\n");
    std::string id = repo.commit_all("base");
    repo.git({"checkout", "-q", "--detach"});
    for (double width : {1280.0, 720.0, 480.0}) {
        Frame f(repo_app(repo.path()), width, 800);
        EXPECT_EQ(f.app.snapshot.head_label, "detached @ " + id.substr(0, 7));
        for (gc::Screen screen : {gc::Screen::Changes, gc::Screen::History, gc::Screen::Branches}) {
            SCOPED_TRACE(std::to_string(width) + " " + std::to_string(static_cast<int>(screen)));
            f.app.switch_screen(screen);
            f.render();
            // The pill with the whole head label is painted in the title block.
            const tk::Rect& title = f.g().title_block_rect;
            const tk::Rect& pill = f.g().head_pill_rect;
            ASSERT_TRUE(pill.has_area());
            EXPECT_GE(pill.x0, title.x0);
            EXPECT_LE(pill.x1, title.x1);
            tk::TextRenderer text;
            EXPECT_GE(pill.width(), text.measure("detached @ " + id.substr(0, 7), tk::style(14, 1)).width + 12);
        }
    }
}

// Undo from the window: the status line names what Ctrl+Z would undo and undoes it on a click; the undo log
// lists each operation with its own Undo or Redo, and Escape closes it.
TEST(Navigation, UndoIsNamedOnTheStatusLineAndTheLogUndoesAnyEntry) {
    ASSERT_TRUE(gc::install_catalog());
    GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("base");
    repo.write("a.txt", "one, edited\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    EXPECT_FALSE(f.item("git.undo"));
    f.app.perform(gc::op::DiscardFile{"a.txt"});
    f.render();
    ASSERT_TRUE(f.item("git.undo"));
    EXPECT_EQ(f.item("git.undo")->label, "Undo discard of a.txt");
    f.click(f.item("git.undo"));
    EXPECT_EQ(repo.read("a.txt"), "one, edited\n");
    EXPECT_EQ(f.status(), "Undid discard of a.txt");

    // Ctrl+Shift+Z does it again; Ctrl+Z takes it back.
    f.harness.deliver(tk::KeyEvent{std::nullopt, "Z", {.shift = true, .control = true}});
    EXPECT_EQ(repo.read("a.txt"), "one\n");
    f.harness.deliver(tk::KeyEvent{std::nullopt, "z", {.control = true}});
    EXPECT_EQ(repo.read("a.txt"), "one, edited\n");
    f.render();

    f.click(f.item("git.undo-log"));
    auto redo = f.items("git.undo-log.redo:");
    ASSERT_EQ(redo.size(), 1u);
    EXPECT_EQ(redo[0].label, "Redo discard of a.txt");
    // What lies under the sheet takes no press, and the message editor steps aside for it.
    EXPECT_FALSE(f.item("git.discard-file"));
    EXPECT_FALSE(f.app.commit_input.layout().has_area());
    f.click(&redo[0]);
    EXPECT_EQ(repo.read("a.txt"), "one\n");
    EXPECT_EQ(f.items("git.undo-log.undo:").size(), 1u);
    key(f, tk::NamedKey::Escape);
    f.render();
    EXPECT_FALSE(f.item("git.undo-log.close"));
}
