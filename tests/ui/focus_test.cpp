// The keyboard's focus order over offscreen frames: Tab and Shift+Tab visit exactly the focusable
// elements of the accessibility list, in reading order, on every screen; Enter and Space press the
// focused control; the ring shows where the focus is; the screen keys and typing into inputs still work.

#include <set>

#include "ui/accessibility.h"
#include "ui/focus.h"
#include "ui_support.h"

using namespace uitest;
using gc::Screen;

namespace {

void tab(Frame& f, bool shift = false) {
    f.harness.deliver(tk::KeyEvent{tk::NamedKey::Tab, "", {shift, false, false}});
    f.render();
}

void key(Frame& f, std::optional<tk::NamedKey> named, std::string text = {}) {
    f.harness.deliver(tk::KeyEvent{named, std::move(text), {}});
    f.render();
}

std::string focused(const Frame& f) { return gc::ui::focused_element_id(f.app).value_or(""); }

std::vector<std::string> ids(const std::vector<gc::ui::Element>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.id);
    return out;
}

// Tabs focus into the control with this id; fails the test when a whole round does not reach it.
void tab_to(Frame& f, std::string_view id) {
    size_t n = gc::ui::focus_order(f.app).size();
    for (size_t i = 0; i <= n && focused(f) != id; ++i)
        tab(f);
    ASSERT_EQ(focused(f), id);
}

// Where one id comes before another in a list.
bool before(const std::vector<std::string>& list, std::string_view a, std::string_view b) {
    auto ia = std::find(list.begin(), list.end(), a), ib = std::find(list.begin(), list.end(), b);
    return ia != list.end() && ib != list.end() && ia < ib;
}

std::shared_ptr<fixture::GitRepo> repository_with_branches() {
    auto repo = std::make_shared<fixture::GitRepo>();
    repo->write("a.txt", "a\n");
    repo->write("b.txt", "b\n");
    repo->commit_all("first");
    repo->git({"branch", "topic"});
    repo->git({"branch", "work"});
    repo->write("a.txt", "a2\n");
    repo->write("new.txt", "n\n");
    return repo;
}

} // namespace

// On every screen one round of Tab visits every focusable element once, in reading order, and comes back
// to the first; Shift+Tab walks the same round backwards.
TEST(Focus, TabVisitsEveryListedControlInReadingOrderOnEachScreen) {
    auto repo = repository_with_branches();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Frame>()> make;
        // Pairs that reading order puts one before the other.
        std::vector<std::pair<std::string, std::string>> order;
    };
    const Case cases[] = {
        {"Changes",
         [repo] { return std::make_unique<Frame>(repo_app(repo->path()), 1280, 800); },
         {{"git.screen.branches", "git.diff-layout"},
          {"git.diff-layout", "git.syntax-highlight"},
          {"git.syntax-highlight", "git.changes.stage-all:Unstaged"},
          {"git.change.open:Unstaged:a.txt", "git.change.Stage:Unstaged:a.txt"},
          {"git.change.Stage:Unstaged:a.txt", "git.change.open:Untracked:new.txt"},
          {"git.change.open:Untracked:new.txt", "git.commit-message"},
          {"git.commit-message", "git.discard-file"},
          {"git.discard-file", "git.hunk:0:Toggle"}}},
        {"History",
         [repo] {
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.switch_screen(Screen::History);
             f->render();
             return f;
         },
         {{"git.screen.changes", "git.screen.history"},
          {"git.syntax-highlight", "git.commit:" + repo->head()}}},
        {"Branches",
         [repo] {
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 1280, 800);
             f->app.switch_screen(Screen::Branches);
             f->render();
             return f;
         },
         {{"git.syntax-highlight", "git.new-branch-name"},
          {"git.new-branch-name", "git.create-branch"},
          {"git.create-branch", "git.remote.fetch"},
          {"git.remote.fetch", "git.remote.pull"},
          {"git.remote.pull", "git.remote.push"},
          {"git.remote.push", "git.branch.checkout:topic"},
          {"git.branch.checkout:topic", "git.branch.delete:topic"},
          {"git.branch.delete:topic", "git.branch.checkout:work"}}},
        {"narrow, flap open",
         [repo] {
             auto f = std::make_unique<Frame>(repo_app(repo->path()), 700, 800);
             f->app.flap.user_open = true;
             f->settle();
             return f;
         },
         {{"git.navigation-toggle", "git.changes.stage-all:Unstaged"}}},
        {"no repository",
         [] { return std::make_unique<Frame>(with_view(GitClientApp::without_repository()), 900, 700); },
         {{"git.open-path", "git.open-repository"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.make();
        std::vector<std::string> order = ids(gc::ui::focus_order(f->app));
        ASSERT_FALSE(order.empty());

        // The same elements as the accessibility list, less the status line.
        std::set<std::string> listed;
        for (const auto& node : f->app.accessibility_tree().children)
            if (node.role != tk::AccessRole::Status)
                listed.insert(node.identifier);
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), listed);
        EXPECT_EQ(listed.size(), order.size()) << "an element is visited twice";
        for (const auto& [a, b] : c.order)
            EXPECT_TRUE(before(order, a, b)) << a << " should come before " << b;

        std::vector<std::string> visited;
        for (size_t i = 0; i < order.size(); ++i) {
            tab(*f);
            visited.push_back(focused(*f));
        }
        EXPECT_EQ(visited, order);
        tab(*f);
        EXPECT_EQ(focused(*f), order.front()) << "Tab wraps around";
        tab(*f, true);
        EXPECT_EQ(focused(*f), order.back()) << "Shift+Tab wraps around";
        tab(*f, true);
        EXPECT_EQ(focused(*f), order[order.size() - 2]);
        // Exactly one node of the tree says it has the focus, the one the ring is drawn around.
        size_t flagged = 0;
        for (const auto& node : f->app.accessibility_tree().children)
            flagged += node.focused ? 1 : 0;
        EXPECT_EQ(flagged, 1u);
    }
}

TEST(Focus, EnterAndSpacePressTheFocusedControlWhichKeepsTheFocus) {
    Frame f(demo_app(), 1280, 800);
    tab_to(f, "git.screen.history");
    key(f, std::nullopt, " ");
    EXPECT_EQ(f.app.screen, Screen::History);
    EXPECT_EQ(focused(f), "git.screen.history");

    tab_to(f, "git.diff-layout");
    key(f, tk::NamedKey::Enter);
    EXPECT_TRUE(f.app.view_settings.split);
    EXPECT_EQ(focused(f), "git.diff-layout");

    // A commit row: Enter selects it.
    const auto& commits = f.app.snapshot.commits;
    ASSERT_GE(commits.size(), 3u);
    tab_to(f, "git.commit:" + commits[2].id);
    EXPECT_EQ(f.app.selected_commit, 0u) << "focus alone does not select";
    key(f, tk::NamedKey::Enter);
    EXPECT_EQ(f.app.selected_commit, 2u);

    // The screen keys still switch screens while a control has the focus.
    key(f, std::nullopt, "3");
    EXPECT_EQ(f.app.screen, Screen::Branches);
    // Switching screens clears the focus; Tab starts again from the first.
    EXPECT_FALSE(gc::ui::activate_focus(f.app));
    tab(f);
    EXPECT_EQ(focused(f), gc::ui::focus_order(f.app).front().id);
}

TEST(Focus, TabEntersAndLeavesTheInputsAndTypingStillReachesThem) {
    Frame f(demo_app(), 1280, 800);
    tab_to(f, "git.commit-message");
    EXPECT_EQ(f.app.focus, gc::focus::commit);
    EXPECT_TRUE(f.app.commit_input.focused());
    // Typing "1" into the focused input does not switch screens, and the input takes the key.
    f.harness.deliver(tk::KeyEvent{std::nullopt, "1", {}});
    f.render();
    EXPECT_EQ(f.app.screen, Screen::Changes);
    EXPECT_EQ(f.app.focus, gc::focus::commit);
    // Space goes to the input as well, it presses nothing.
    key(f, std::nullopt, " ");
    EXPECT_EQ(f.app.focus, gc::focus::commit);

    // Tab leaves the input for the next control; Shift+Tab comes back.
    std::vector<std::string> order = ids(gc::ui::focus_order(f.app));
    auto at = std::find(order.begin(), order.end(), "git.commit-message");
    ASSERT_NE(at, order.end());
    tab(f);
    EXPECT_EQ(f.app.focus, gc::focus::none);
    EXPECT_FALSE(f.app.commit_input.focused());
    EXPECT_EQ(focused(f), *(at + 1 == order.end() ? order.begin() : at + 1));
    tab(f, true);
    EXPECT_EQ(f.app.focus, gc::focus::commit);

    // A press anywhere else clears every focus, as it always did.
    f.click(f.rect("git.status"));
    EXPECT_EQ(f.app.focus, gc::focus::none);
    EXPECT_FALSE(gc::ui::focused_element_id(f.app).has_value());
}

TEST(Focus, TheRingIsDrawnAroundTheFocusedControlOnly) {
    Frame f(demo_app(), 1280, 800);
    const tk::Color accent = tk::Theme::light().accent;
    const tk::Rect r = f.rect("git.syntax-highlight");
    // Left of the control, inside the ring's band (3 to 5 units out).
    auto ring = [&] { return f.harness.pixel(int(r.x0) - 4, int((r.y0 + r.y1) / 2)); };
    EXPECT_GT(distance(ring(), accent), 60);
    tab_to(f, "git.syntax-highlight");
    EXPECT_LT(distance(ring(), accent), 12);
    tab(f);
    EXPECT_GT(distance(ring(), accent), 60);
}

TEST(Focus, ACommitRowOutOfViewScrollsIntoViewWhenFocused) {
    fixture::GitRepo repo;
    std::string stream;
    for (int c = 0; c < 40; ++c)
        stream += "commit refs/heads/main\ncommitter T <t@example.com> " + std::to_string(1600000000 + c) +
                  " +0000\ndata 8\ncommit " + std::to_string(c % 10) + "\n\n";
    ASSERT_EQ(repo.git_result({"fast-import", "--quiet"}, stream).status, 0);
    repo.git({"reset", "-q", "--hard", "main"});
    Frame f(repo_app(repo.path()), 1280, 800);
    f.app.switch_screen(Screen::History);
    f.render();
    const auto& commits = f.app.snapshot.commits;
    ASSERT_EQ(commits.size(), 40u);
    // Shift+Tab from nothing reaches the last element: the last commit, far below the window.
    tab(f, true);
    ASSERT_EQ(focused(f), "git.commit:" + commits.back().id);
    EXPECT_GT(f.app.history_scroll, 0.0);
    const tk::Rect row = f.items("git.commit:").back().rect;
    EXPECT_LE(row.y1, f.g().bounds.y1);
    EXPECT_GE(row.y0, f.g().toolbar_height);
    // Back to the first row: the list scrolls up again.
    tab_to(f, "git.commit:" + commits.front().id);
    EXPECT_EQ(f.app.history_scroll, 0.0);
}
