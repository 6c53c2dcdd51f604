// The changes panel and the diff view, driven by presses on real repositories with the git CLI as the
// judge of what the presses did.

#include "toolkit/ui/text.h"
#include "ui/diff_view.h"
#include "ui_support.h"

using namespace uitest;
using gc::ChangeArea;
using gc::DiscardConfirm;

namespace {

std::string numbered_lines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// A work tree with a committed 40-line a.cpp changed at lines 2 and 35 (two hunks), an unstaged change
// to notes/readme.md, a staged s.txt and an untracked new.txt.
struct Tree {
    fixture::GitRepo repo;
    std::string original = numbered_lines(40);
    Tree() {
        repo.write("a.cpp", original);
        repo.write("notes/readme.md", "notes\n");
        repo.write("s.txt", "s\n");
        repo.commit_all("first");
        std::string changed = original;
        changed.replace(changed.find("line 2\n"), 7, "line two\n");
        changed.replace(changed.find("line 35\n"), 8, "line thirty-five\n");
        repo.write("a.cpp", changed);
        repo.write("notes/readme.md", "notes, edited\n");
        repo.write("s.txt", "s, staged\n");
        repo.git({"add", "s.txt"});
        repo.write("new.txt", "new\n");
    }
    std::string unstaged_names() const { return repo.git({"diff", "--name-only"}); }
    std::string staged_names() const { return repo.git({"diff", "--cached", "--name-only"}); }
};

size_t index_of(const GitClientApp& app, ChangeArea area, std::string_view path) {
    const auto& list = app.entries(area);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].path == path)
            return i;
    ADD_FAILURE() << path << " not listed";
    return 0;
}

gc::DiffLine line(gc::DiffLineKind kind, std::optional<uint32_t> old_no = {}, std::optional<uint32_t> new_no = {}) {
    return gc::DiffLine{"x", old_no, new_no, 0, kind};
}

} // namespace

TEST(ChangesPanel, SectionsRowsAndTheirActions) {
    Tree t;
    Frame f(repo_app(t.repo.path()), 1280, 800);
    // Staged first: the initial selection is the staged s.txt.
    ASSERT_EQ(f.app.selected_area, ChangeArea::Staged);
    const auto& g = f.g();
    // Every row has a select target and a row action; every non-empty section an action in its header.
    for (ChangeArea area : {ChangeArea::Staged, ChangeArea::Unstaged, ChangeArea::Untracked})
        for (size_t i = 0; i < f.app.entries(area).size(); ++i) {
            const auto* select = open_row(f, area, i);
            const auto* action = row_action(f, area, i);
            ASSERT_TRUE(select && action);
            EXPECT_LE(select->rect.x1, action->rect.x0) << "select and row action overlap";
            EXPECT_GT(action->rect.y0, select->rect.y0);
            EXPECT_LT(action->rect.y1, select->rect.y1);
        }

    // The row action of an unstaged file stages it; the press does not select that row, and the refresh
    // that follows keeps the selected file selected where it now stands.
    size_t readme = index_of(f.app, ChangeArea::Unstaged, "notes/readme.md");
    f.click(row_action(f, ChangeArea::Unstaged, readme)->rect);
    EXPECT_EQ(t.staged_names(), "notes/readme.md\ns.txt\n");
    EXPECT_EQ(f.app.selected_area, ChangeArea::Staged);
    EXPECT_EQ(f.app.selected_entry()->path, "s.txt");

    // A row selects its file and resets the diff scroll.
    f.app.diff_scroll = 30;
    size_t a = index_of(f.app, ChangeArea::Unstaged, "a.cpp");
    f.click(open_row(f, ChangeArea::Unstaged, a)->rect);
    EXPECT_EQ(f.app.selected_entry()->path, "a.cpp");
    EXPECT_EQ(f.app.diff_scroll, 0.0);

    // The staged row action unstages.
    size_t s = index_of(f.app, ChangeArea::Staged, "s.txt");
    f.click(row_action(f, ChangeArea::Staged, s)->rect);
    EXPECT_EQ(t.staged_names(), "notes/readme.md\n");

    // Section actions: stage all (unstaged and untracked), then unstage all.
    const auto* stage_all = f.item("git.changes.stage-all:Unstaged");
    ASSERT_NE(stage_all, nullptr);
    f.click(stage_all->rect);
    EXPECT_EQ(t.unstaged_names(), "");
    EXPECT_EQ(t.staged_names(), "a.cpp\nnew.txt\nnotes/readme.md\ns.txt\n");
    EXPECT_TRUE(f.app.snapshot.untracked.empty());
    // Empty sections have no action.
    EXPECT_EQ(f.item("git.changes.stage-all:Unstaged"), nullptr);
    EXPECT_EQ(f.item("git.changes.stage-all:Untracked"), nullptr);
    const auto* unstage_all = f.item("git.changes.unstage-all:Staged");
    ASSERT_NE(unstage_all, nullptr);
    f.click(unstage_all->rect);
    EXPECT_EQ(t.staged_names(), "");
}

TEST(ChangesPanel, CommitButtonIsATargetOnlyWhenItCanCommit) {
    Tree t;
    Frame f(repo_app(t.repo.path()), 1280, 800);
    auto commit_button = [&] { return f.item("git.changes.commit"); };
    struct Case {
        const char* message;
        bool enabled;
    };
    for (const Case& c : {Case{"", false}, Case{"   \n ", false}, Case{"Edit s", true}}) {
        f.app.commit_input.set_text(c.message);
        f.render();
        EXPECT_EQ(commit_button() != nullptr, c.enabled) << '"' << c.message << '"';
    }
    // The message area focuses the input.
    const gc::ui::Item* area = f.item("git.commit-message");
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->rect, f.app.commit_input.layout());

    f.click(commit_button()->rect);
    f.finish_commit();
    EXPECT_EQ(fixture::chomp(t.repo.git({"log", "-1", "--format=%s"})), "Edit s");
    EXPECT_EQ(t.staged_names(), "");
    EXPECT_EQ(f.app.screen, gc::Screen::History);
    EXPECT_EQ(f.app.commit_input.text(), "");

    // Nothing staged: no commit target even with a message.
    f.app.switch_screen(gc::Screen::Changes);
    f.app.commit_input.set_text("More");
    f.render();
    EXPECT_EQ(commit_button(), nullptr);
}

TEST(ChangesPanel, RowsScrolledAwayAreNotTargets) {
    Frame f(demo_app(), 1280, 800);
    size_t all = f.items("git.change").size();
    double list_top = f.g().toolbar_height;
    f.app.panel_scroll = 200;
    f.render();
    EXPECT_LT(f.items("git.change").size(), all);
    EXPECT_EQ(open_row(f, ChangeArea::Staged, 0), nullptr);
    // Rows still take their place: the last untracked row moved up by exactly the scroll.
    Frame unscrolled(demo_app(), 1280, 800);
    const auto* before = open_row(unscrolled, ChangeArea::Untracked, 1);
    const auto* after = open_row(f, ChangeArea::Untracked, 1);
    ASSERT_TRUE(before && after);
    EXPECT_DOUBLE_EQ(before->rect.y0 - after->rect.y0, 200);
    for (const auto& target : f.items("git.change"))
        EXPECT_GE(target.rect.y0, list_top);
}

TEST(DiffView, HunkButtonsStageAndDiscardWithConfirmation) {
    Tree t;
    Frame f(repo_app(t.repo.path()), 1280, 800);
    f.click(open_row(f, ChangeArea::Unstaged, index_of(f.app, ChangeArea::Unstaged, "a.cpp"))->rect);
    ASSERT_EQ(f.app.selected_entry()->path, "a.cpp");
    ASSERT_EQ(f.items("git.hunk:").size(), 4u);
    const std::string before = t.repo.read("a.cpp");

    // First press arms, a press elsewhere disarms, and nothing is discarded meanwhile.
    f.click(f.item("git.hunk:0:Discard")->rect);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::hunk_armed(0));
    EXPECT_EQ(t.repo.read("a.cpp"), before);
    f.click(700, 700);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    // Armed for hunk 0, a press on hunk 1's discard only arms hunk 1.
    f.click(f.item("git.hunk:0:Discard")->rect);
    f.click(f.item("git.hunk:1:Discard")->rect);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::hunk_armed(1));
    EXPECT_EQ(t.repo.read("a.cpp"), before);
    // The confirmed press discards that hunk only.
    f.click(f.item("git.hunk:1:Discard")->rect);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    std::string expected = t.original;
    expected.replace(expected.find("line 2\n"), 7, "line two\n");
    EXPECT_EQ(t.repo.read("a.cpp"), expected);

    // Stage the remaining hunk; the staged diff then offers Unstage and no Discard.
    f.click(open_row(f, ChangeArea::Unstaged, index_of(f.app, ChangeArea::Unstaged, "a.cpp"))->rect);
    ASSERT_EQ(f.items("git.hunk:").size(), 2u);
    f.click(f.item("git.hunk:0:Toggle")->rect);
    EXPECT_EQ(t.repo.git({"diff", "--cached", "--numstat", "--", "a.cpp"}), "1\t1\ta.cpp\n");
    EXPECT_EQ(t.repo.git({"diff", "--", "a.cpp"}), "");
    f.click(open_row(f, ChangeArea::Staged, index_of(f.app, ChangeArea::Staged, "a.cpp"))->rect);
    ASSERT_EQ(f.items("git.hunk:").size(), 1u);
    EXPECT_EQ(f.items("git.hunk:")[0].id, "git.hunk:0:Toggle");
    EXPECT_FALSE((f.item("git.discard-file") != nullptr)) << "no discard for a staged file";
    f.click(f.items("git.hunk:")[0].rect);
    EXPECT_EQ(t.repo.git({"diff", "--cached", "--", "a.cpp"}), "");
    EXPECT_EQ(t.repo.git({"diff", "--numstat", "--", "a.cpp"}), "1\t1\ta.cpp\n");
}

TEST(DiffView, DiscardFileAsksFirst) {
    Tree t;
    Frame f(repo_app(t.repo.path()), 1280, 800);
    // An untracked file shows its content; its hunk is staged whole, and the file is discarded whole from
    // the header.
    f.click(open_row(f, ChangeArea::Untracked, 0)->rect);
    ASSERT_EQ(f.app.selected_entry()->path, "new.txt");
    EXPECT_TRUE((f.item("git.discard-file") != nullptr));
    EXPECT_TRUE(f.item("git.hunk:0:Toggle"));
    EXPECT_FALSE(f.item("git.hunk:0:Discard"));

    f.click(open_row(f, ChangeArea::Unstaged, index_of(f.app, ChangeArea::Unstaged, "notes/readme.md"))->rect);
    const tk::Rect unarmed = f.item("git.discard-file")->rect;
    f.click(unarmed);
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::file());
    EXPECT_EQ(t.repo.read("notes/readme.md"), "notes, edited\n");
    // The armed label is longer and keeps its right edge.
    EXPECT_GT(f.item("git.discard-file")->rect.width(), unarmed.width());
    EXPECT_DOUBLE_EQ(f.item("git.discard-file")->rect.x1, unarmed.x1);
    // Any other press disarms it.
    f.click(f.rect("git.status"));
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    f.click(unarmed);
    f.click(f.item("git.discard-file")->rect);
    EXPECT_EQ(t.repo.read("notes/readme.md"), "notes\n");
    EXPECT_EQ(f.app.discard_confirm, DiscardConfirm::idle());
    EXPECT_EQ(t.unstaged_names(), "a.cpp\n");

    // The untracked file goes after the same two presses.
    f.click(open_row(f, ChangeArea::Untracked, 0)->rect);
    f.click(f.item("git.discard-file")->rect);
    EXPECT_TRUE(t.repo.exists("new.txt"));
    f.click(f.item("git.discard-file")->rect);
    EXPECT_FALSE(t.repo.exists("new.txt"));

    // The demonstration repository offers it as any repository does, and git sees the file restored.
    Frame demo(demo_app(), 1280, 800);
    const auto held = std::static_pointer_cast<gc::DemoRepository>(demo.app.keep_alive);
    demo.click(open_row(demo, ChangeArea::Unstaged, 0)->rect);
    ASSERT_NE(demo.item("git.discard-file"), nullptr);
    demo.click(demo.item("git.discard-file")->rect);
    demo.click(demo.item("git.discard-file")->rect);
    auto unstaged = fixture::run({"git", "diff", "--name-only"}, held->workdir());
    EXPECT_EQ(unstaged.out, "src/legacy/blit.cpp\nvcpkg.json\n");
}

TEST(DiffView, HoverHighlightsBothButtonsOfAHunk) {
    Tree t;
    Frame f(repo_app(t.repo.path()), 1280, 800);
    f.click(open_row(f, ChangeArea::Unstaged, index_of(f.app, ChangeArea::Unstaged, "a.cpp"))->rect);
    // The pixels of a button's rectangle.
    auto pixels = [&](const gc::ui::Item& b) {
        std::vector<tk::Color> out;
        for (int y = int(b.rect.y0); y < int(b.rect.y1); ++y)
            for (int x = int(b.rect.x0); x < int(b.rect.x1); ++x)
                out.push_back(f.harness.pixel(x, y));
        return out;
    };
    auto stage1 = *f.item("git.hunk:1:Toggle"), discard1 = *f.item("git.hunk:1:Discard"), discard0 = *f.item("git.hunk:0:Discard");
    auto plain_stage = pixels(stage1), plain_discard = pixels(discard1), other = pixels(discard0);
    tk::Point over = centre(stage1.rect);
    f.move(over.x, over.y);
    EXPECT_NE(pixels(stage1), plain_stage);
    EXPECT_NE(pixels(discard1), plain_discard);
    EXPECT_EQ(pixels(discard0), other);
    f.move(5, 5);
    EXPECT_EQ(pixels(stage1), plain_stage);
    EXPECT_EQ(pixels(discard1), plain_discard);
}

TEST(DiffView, OnlyVisibleRowsArePainted) {
    fixture::GitRepo repo;
    repo.write("long.txt", numbered_lines(600));
    repo.commit_all("first");
    // Lines 3 to 300 change (a long first hunk); line 500 changes too.
    std::string changed;
    for (int i = 1; i <= 600; ++i)
        changed += (i >= 3 && i <= 300) || i == 500 ? "changed " + std::to_string(i) + "\n"
                                                    : "line " + std::to_string(i) + "\n";
    repo.write("long.txt", changed);
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.selected_entry()->path, "long.txt");
    // The second hunk's header lies far below the window: only the first hunk has buttons.
    ASSERT_EQ(f.items("git.hunk:").size(), 2u);
    EXPECT_EQ(f.items("git.hunk:")[0].id, "git.hunk:0:Toggle");
    // Scrolled to the end the first hunk is gone and the second appears.
    f.harness.deliver(tk::PointerMoveEvent{{800, 400}});
    f.harness.deliver(tk::WheelEvent{.line_dy = -1000});
    f.render();
    EXPECT_GT(f.app.diff_scroll, 0);
    ASSERT_EQ(f.items("git.hunk:").size(), 2u);
    EXPECT_EQ(f.items("git.hunk:")[0].id, "git.hunk:1:Toggle");
    // The wheel stops at the last row: rows × row height + 8 below the header.
    double visible = 800 - f.g().toolbar_height - f.g().diff_header_height;
    EXPECT_DOUBLE_EQ(f.app.diff_scroll, double(f.g().diff_rows) * f.g().diff_row_h + 8 - visible);
}

TEST(DiffView, SplitPairsRemovedAndAddedRuns) {
    using K = gc::DiffLineKind;
    using Pair = std::pair<std::optional<size_t>, std::optional<size_t>>;
    struct Case {
        std::vector<K> kinds;
        std::vector<Pair> pairs;
    };
    const std::optional<size_t> none;
    const Case cases[] = {
        {{K::Removed, K::Removed, K::Removed, K::Added}, {{0, 3}, {1, none}, {2, none}}},
        {{K::Added, K::Added}, {{none, 0}, {none, 1}}},
        {{K::HunkHeader, K::Context, K::Removed, K::Added, K::Added, K::Context},
         {{0, 0}, {1, 1}, {2, 3}, {none, 4}, {5, 5}}},
        {{K::FileHeader, K::Removed, K::Context, K::Added}, {{0, 0}, {1, none}, {2, 2}, {none, 3}}},
    };
    for (const auto& c : cases) {
        gc::FileDiff diff;
        for (K k : c.kinds)
            diff.lines.push_back(line(k));
        EXPECT_EQ(gc::ui::split_pairs(diff), c.pairs);
    }
}

TEST(DiffView, GutterReservesAtLeastTwoDigits) {
    tk::TextRenderer text;
    const tk::Theme theme = tk::Theme::light();
    auto gutter_d = [&](std::vector<gc::DiffLine> lines) {
        gc::FileDiff diff;
        diff.lines = std::move(lines);
        return gc::ui::gutter_metrics(text, theme, diff).D;
    };
    using K = gc::DiffLineKind;
    double none = gutter_d({line(K::HunkHeader)});
    EXPECT_EQ(gutter_d({line(K::Context, 7, 7)}), none);
    EXPECT_EQ(gutter_d({line(K::Context, 42, 7)}), none);
    EXPECT_GE(none, 40);
    // Five digits need more room than the minimum.
    EXPECT_GT(gutter_d({line(K::Added, std::nullopt, 12345)}), none);
    gc::FileDiff diff;
    auto g = gc::ui::gutter_metrics(text, theme, diff);
    EXPECT_GE(g.row_h, 18);
    EXPECT_GE(g.E, 96);
    EXPECT_GE(g.C, g.D + 44);
}

TEST(DiffView, BinaryFileShowsOnlyItsNoticeAndKeepsTheDiscardButton) {
    fixture::GitRepo repo;
    repo.write("blob.bin", std::string("\0\1\2\3binary", 10));
    repo.commit_all("first");
    repo.write("blob.bin", std::string("\0\1\2\4changed", 11));
    Frame f(repo_app(repo.path()), 1280, 800);
    ASSERT_EQ(f.app.selected_entry()->path, "blob.bin");
    ASSERT_TRUE(f.app.selected_diff() && f.app.selected_diff()->binary);
    EXPECT_TRUE(f.items("git.hunk:").empty());
    EXPECT_TRUE((f.item("git.discard-file") != nullptr));
    f.click(f.rect("git.diff-layout"));
    EXPECT_TRUE(f.items("git.hunk:").empty());
}

// Lines of a hunk: a click selects a changed line, Shift extends, Ctrl toggles; the hunk's buttons then
// stage or discard those lines alone, as `git apply --cached` of the edited hunk would.
TEST(DiffView, SelectedLinesAreStagedAndDiscardedAlone) {
    fixture::GitRepo repo;
    repo.write("f.txt", "1\n2\n3\n4\n5\n");
    repo.commit_all("base");
    repo.write("f.txt", "1\ntwo\n3\nfour\n5\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    f.click(open_row(f, ChangeArea::Unstaged, 0)->rect);
    // The hunk's rows: @@, " 1", "-2", "+two", " 3", "-4", "+four", " 5" (after four header lines).
    auto lines = f.items("git.diff.line:");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].label, "Removed line 2: 2");
    f.click(&lines[0]);
    tk::Rect plus_two = lines[1].hit;
    f.harness.click_with((plus_two.x0 + plus_two.x1) / 2, (plus_two.y0 + plus_two.y1) / 2, {.shift = true});
    f.render();
    ASSERT_TRUE(f.app.line_selection);
    EXPECT_EQ(f.app.line_selection->lines, (std::vector<size_t>{1, 2}));
    // Ctrl+click adds "-4" alone, and takes it back.
    tk::Rect minus_four = lines[2].hit;
    f.harness.click_with((minus_four.x0 + minus_four.x1) / 2, (minus_four.y0 + minus_four.y1) / 2, {.control = true});
    f.render();
    EXPECT_EQ(f.app.line_selection->lines, (std::vector<size_t>{1, 2, 4}));
    f.harness.click_with((minus_four.x0 + minus_four.x1) / 2, (minus_four.y0 + minus_four.y1) / 2, {.control = true});
    f.render();
    EXPECT_EQ(f.item("git.hunk:0:Toggle")->label, "Stage lines");
    f.click(f.item("git.hunk:0:Toggle"));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "1\ntwo\n3\n4\n5\n");
    EXPECT_FALSE(f.app.line_selection) << "the staged lines left the hunk";

    // The remaining change: select "+four" only and discard it (the first press asks).
    f.click(open_row(f, ChangeArea::Unstaged, 0));
    lines = f.items("git.diff.line:");
    ASSERT_EQ(lines.size(), 2u);
    f.click(&lines[1]);
    EXPECT_EQ(f.item("git.hunk:0:Discard")->label, "Discard hunk");
    f.click(f.item("git.hunk:0:Discard"));
    EXPECT_EQ(repo.read("f.txt"), "1\ntwo\n3\nfour\n5\n");
    f.click(f.item("git.hunk:0:Discard"));
    // Read backwards, the unselected "-4" would be an added line, and is left out: "four" goes, "4" does not
    // come back.
    EXPECT_EQ(repo.read("f.txt"), "1\ntwo\n3\n5\n");
}

// The keyboard selects lines too: with a diff line focused, Down and Up move the focus through the changed
// lines, Shift extends the selection, Space toggles the focused line.
TEST(DiffView, TheKeyboardMovesThroughChangedLinesAndSelectsThem) {
    fixture::GitRepo repo;
    repo.write("f.txt", "1\n2\n3\n4\n5\n");
    repo.commit_all("base");
    repo.write("f.txt", "1\ntwo\n3\nfour\n5\n");
    Frame f(repo_app(repo.path()), 1280, 800);
    f.click(open_row(f, ChangeArea::Unstaged, 0)->rect);
    auto lines = f.items("git.diff.line:");
    ASSERT_EQ(lines.size(), 4u);
    f.app.focused_control = lines[0].id;
    auto key = [&](tk::NamedKey named, tk::Modifiers modifiers = {}) {
        f.harness.deliver(tk::KeyEvent{named, "", modifiers});
        f.render();
    };
    key(tk::NamedKey::Down, {.shift = true});
    ASSERT_TRUE(f.app.line_selection);
    EXPECT_EQ(f.app.line_selection->lines, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(f.app.focused_control, lines[1].id);
    key(tk::NamedKey::Down);
    key(tk::NamedKey::Down);
    EXPECT_EQ(f.app.focused_control, lines[3].id) << "context lines are passed over";
    f.harness.deliver(tk::KeyEvent{std::nullopt, " ", {}});
    f.render();
    EXPECT_EQ(f.app.line_selection->lines, (std::vector<size_t>{1, 2, 5}));
    key(tk::NamedKey::Down);
    EXPECT_EQ(f.app.focused_control, lines[3].id) << "the last changed line keeps the focus";
}

// The "Sign off" toggle adds the committer's Signed-off-by trailer, as `git commit --signoff` does, and
// stays on for the next commit.
TEST(ChangesPanel, SignOffAddsTheCommittersTrailer) {
    fixture::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.write("a.txt", "b\n");
    repo.git({"add", "a.txt"});
    Frame f(repo_app(repo.path()), 1280, 800);
    f.click(f.item("git.changes.signoff"));
    EXPECT_TRUE(f.item("git.changes.signoff")->state.selected);
    f.app.commit_input.set_text("Signed");
    f.render();
    f.click(f.item("git.changes.commit"));
    f.finish_commit();
    std::string name = fixture::chomp(repo.git({"config", "user.name"}));
    std::string email = fixture::chomp(repo.git({"config", "user.email"}));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "Signed\n\nSigned-off-by: " + name + " <" + email + ">\n\n");
    EXPECT_TRUE(f.app.signoff);
}
