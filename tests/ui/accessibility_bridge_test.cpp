// The bridge from the element list to Qt's accessibility, offscreen: the window's accessible object, its
// children with their roles, names, states, rectangles and actions, the real editors as the inputs'
// children, and what a frame announces. (Qt delivers announcements only to a live accessibility service;
// the real-window test listens to them through AT-SPI.)

#include <QAccessible>
#include <QPlainTextEdit>
#include <QWidget>

#include "toolkit/ui/access_bridge_p.h"
#include "ui/accessibility.h"
#include "ui_support.h"

using namespace uitest;
using gc::Screen;

namespace {

QAccessibleInterface* window_of(Frame& f) {
    return QAccessible::queryAccessibleInterface(&f.harness.window().widget());
}

QAccessibleInterface* child_named(QAccessibleInterface* root, const QString& name) {
    for (int i = 0; i < root->childCount(); ++i)
        if (QAccessibleInterface* c = root->child(i); c && c->text(QAccessible::Name) == name)
            return c;
    return nullptr;
}

} // namespace

// Every role is the toolkit's role number and reaches the platform as the same Qt role (and so the same
// AT-SPI role); tabs and rows alone can be selected.
TEST(AccessBridge, EveryRoleKeepsItsNumberAndItsPlatformRole) {
    struct Case {
        tk::AccessRole role;
        int number;
        QAccessible::Role platform;
        bool selectable;
    };
    const Case cases[] = {
        {tk::AccessRole::Unknown, 0, QAccessible::Client, false},
        {tk::AccessRole::Window, 2, QAccessible::Window, false},
        {tk::AccessRole::Tab, 6, QAccessible::PageTab, true},
        {tk::AccessRole::Row, 9, QAccessible::ListItem, true},
        {tk::AccessRole::Button, 17, QAccessible::Button, false},
        {tk::AccessRole::TextInput, 25, QAccessible::EditableText, false},
        {tk::AccessRole::Status, 33, QAccessible::StatusBar, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(static_cast<int>(c.role), c.number);
        EXPECT_EQ(tk::platform_role(c.role), c.platform);
        EXPECT_EQ(tk::is_selectable(c.role), c.selectable);
    }
    // A number that is no role is shown as a plain client area.
    EXPECT_EQ(tk::platform_role(static_cast<tk::AccessRole>(1)), QAccessible::Client);
}

TEST(AccessBridge, TheWindowsChildrenAreTheElementsWithTheirRolesStatesAndRectangles) {
    Frame f(demo_app(), 1280, 800);
    QAccessibleInterface* root = window_of(f);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Window);
    EXPECT_EQ(root->text(QAccessible::Name), "Git Client");
    EXPECT_EQ(root->text(QAccessible::Description), "Repository changes, history, branches and remotes");

    tk::AccessNode tree = f.app.accessibility_tree();
    ASSERT_EQ(root->childCount(), static_cast<int>(tree.children.size()));
    const std::pair<tk::AccessRole, QAccessible::Role> roles[] = {
        {tk::AccessRole::Tab, QAccessible::PageTab},       {tk::AccessRole::Row, QAccessible::ListItem},
        {tk::AccessRole::Button, QAccessible::Button},     {tk::AccessRole::Status, QAccessible::StatusBar},
        {tk::AccessRole::TextInput, QAccessible::EditableText}};
    QWidget& surface = f.harness.window().widget();
    for (int i = 0; i < root->childCount(); ++i) {
        const tk::AccessNode& node = tree.children[static_cast<size_t>(i)];
        SCOPED_TRACE(node.identifier);
        QAccessibleInterface* c = root->child(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(root->indexOfChild(c), i);
        EXPECT_EQ(c->parent(), root);
        for (const auto& [ours, qt] : roles)
            if (node.role == ours) {
                EXPECT_EQ(c->role(), qt);
            }
        if (node.role == tk::AccessRole::TextInput) {
            // The real editor, with its own accessibility.
            auto* editor = qobject_cast<QPlainTextEdit*>(c->object());
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->objectName(), "git.commit-message");
            EXPECT_NE(c->editableTextInterface(), nullptr);
            continue;
        }
        EXPECT_EQ(c->text(QAccessible::Name).toStdString(), node.label);
        EXPECT_EQ(c->text(QAccessible::Value).toStdString(), node.value);
        QPoint origin = surface.mapToGlobal(QPoint(int(node.bounds.x0), int(node.bounds.y0)));
        EXPECT_EQ(c->rect().topLeft(), origin);
        EXPECT_EQ(c->rect().width(), int(node.bounds.width() + 0.5));
        QAccessible::State s = c->state();
        EXPECT_EQ(bool(s.focusable), node.role != tk::AccessRole::Status);
        EXPECT_EQ(bool(s.selectable), node.role == tk::AccessRole::Tab || node.role == tk::AccessRole::Row);
        EXPECT_EQ(bool(s.selected), node.selected);
        EXPECT_FALSE(s.focused);
        QAccessibleActionInterface* actions = c->actionInterface();
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(actions->actionNames().contains(QAccessibleActionInterface::pressAction()), node.actionable);
    }
    // The same object for the same element, frame after frame.
    QAccessibleInterface* history = child_named(root, "History");
    f.render();
    EXPECT_EQ(child_named(root, "History"), history);
}

TEST(AccessBridge, PressingAndTypingThroughQtReachTheApplication) {
    Frame f(demo_app(), 1280, 800);
    QAccessibleInterface* root = window_of(f);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(child_named(root, "Commit staged changes"), nullptr) << "no message, no Commit";

    // Text through the editor's own editable-text interface reaches the input.
    int index = -1;
    tk::AccessNode tree = f.app.accessibility_tree();
    for (size_t i = 0; i < tree.children.size(); ++i)
        if (tree.children[i].identifier == "git.commit-message")
            index = static_cast<int>(i);
    ASSERT_GE(index, 0);
    QAccessibleInterface* message = root->child(index);
    ASSERT_NE(message, nullptr);
    ASSERT_NE(message->editableTextInterface(), nullptr);
    message->editableTextInterface()->insertText(0, "Written through the text interface");
    EXPECT_EQ(f.app.commit_input.text(), "Written through the text interface");
    f.render();
    EXPECT_NE(child_named(root, "Commit staged changes"), nullptr);

    // Press on a tab.
    QAccessibleInterface* history = child_named(root, "History");
    ASSERT_NE(history, nullptr);
    history->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(f.app.screen, Screen::History);
    f.render();
    EXPECT_TRUE(history->state().selected);
    // The commit rows are children now, and a row's press selects it.
    const auto& commits = f.app.snapshot.commits;
    const auto& c = commits[1];
    QAccessibleInterface* row = child_named(root, QString::fromStdString(c.summary + " by " + c.author_name + ", " + c.relative_time));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(f.app.selected_commit, 1u);
    f.render();
    EXPECT_TRUE(row->state().selected);
}

// What a frame announces: the changes between the tree before and after it.
TEST(AccessBridge, AFrameAnnouncesFocusSelectionNamesAndListChanges) {
    using Kind = tk::AccessChange::Kind;
    Frame f(demo_app(), 1280, 800);
    auto has = [](const std::vector<tk::AccessChange>& list, Kind kind, const std::string& id) {
        return std::find(list.begin(), list.end(), tk::AccessChange{kind, id}) != list.end();
    };
    struct Step {
        const char* name;
        std::function<void(Frame&)> act;
        std::vector<std::pair<Kind, std::string>> expected;
        size_t count; // how many changes in all
    };
    const std::string first_unstaged = f.app.snapshot.unstaged[0].path;
    const Step steps[] = {
        {"nothing happens", [](Frame&) {}, {}, 0},
        {"Tab", [](Frame& f) { f.harness.deliver(tk::KeyEvent{tk::NamedKey::Tab, "", {}}); },
         {{Kind::Focus, "git.refresh"}}, 1},
        {"a status message",
         [](Frame& f) { f.app.show_failure("could not reach the server"); },
         {{Kind::Name, "git.status"}}, 1},
        {"the History tab",
         [](Frame& f) {
             f.app.perform_accessibility_action("git.screen.history", {tk::AccessActionKind::Press, std::nullopt});
         },
         {{Kind::Selection, "git.screen.history"},
          {Kind::Selection, "git.screen.changes"},
          {Kind::Gone, "git.change.Stage:Unstaged:" + first_unstaged},
          {Kind::Gone, "git.commit-message"},
          {Kind::Came, "git.commit:" + f.app.snapshot.commits[0].id}},
         0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        tk::AccessNode before = f.app.accessibility_tree();
        step.act(f);
        f.render();
        std::vector<tk::AccessChange> changes = tk::access_changes(before, f.app.accessibility_tree());
        for (const auto& [kind, id] : step.expected)
            EXPECT_TRUE(has(changes, kind, id)) << id;
        if (step.count || step.expected.empty()) {
            EXPECT_EQ(changes.size(), step.count);
        }
    }
    // The root's description follows a running remote operation; here, opening nothing changes it.
    tk::AccessNode before = f.app.accessibility_tree();
    tk::AccessNode after = before;
    after.description = "Open a repository";
    EXPECT_EQ(tk::access_changes(before, after), (std::vector<tk::AccessChange>{{Kind::Description, ""}}));
}
