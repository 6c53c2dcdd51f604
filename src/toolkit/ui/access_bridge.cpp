/*
 * Publishes the application's accessibility tree through Qt. Each Impl registers its window widget
 * in a shared map and, once per process, installs a factory that gives registered widgets a
 * RootAccessible. The root's children are read from the tree on each query, and every child id
 * gets one cached ElementAccessible that holds only the id and reads its answers from the tree.
 * after_frame keeps one tree for the length of an announcement, compares it with the previous
 * frame's tree, posts Qt events and retires elements whose nodes went. Destroying the Impl removes
 * it from the map, detaches the root and retires every element.
 */
#include "toolkit/ui/access_bridge.h"
#include "toolkit/ui/access_bridge_p.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/ui/application.h"

namespace tk {

// Unknown, and any value not named here, becomes Qt's Client role.
QAccessible::Role platform_role(AccessRole role) {
    switch (role) {
    case AccessRole::Window: return QAccessible::Window;
    case AccessRole::Tab: return QAccessible::PageTab;
    case AccessRole::Row: return QAccessible::ListItem;
    case AccessRole::Button: return QAccessible::Button;
    case AccessRole::TextInput: return QAccessible::EditableText;
    case AccessRole::Status: return QAccessible::StatusBar;
    case AccessRole::Unknown: break;
    }
    return QAccessible::Client;
}

// Only tabs and rows report the selectable state.
bool is_selectable(AccessRole role) { return role == AccessRole::Tab || role == AccessRole::Row; }

namespace {

// The explicit length converts exactly the string's bytes.
QString qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Searches only the root's direct children; with duplicate ids the first one wins, and no match
// gives null.
const AccessNode* child_by_id(const AccessNode& root, const std::string& id) {
    for (const AccessNode& child : root.children)
        if (child.identifier == id)
            return &child;
    return nullptr;
}

class RootAccessible;
class ElementAccessible;

// Which surfaces have a bridge: Qt's factory hands them our root instead of a plain widget's.
std::unordered_map<QObject*, AccessBridge::Impl*>& bridges() {
    // Keyed by the window widget, so the factory can find the bridge for the object Qt asks about;
    // the Impl destructor removes its entry.
    static std::unordered_map<QObject*, AccessBridge::Impl*> map;
    return map;
}

QAccessibleInterface* factory(const QString&, QObject* object);
// The interface as our root, or null when it is another kind.
RootAccessible* root_of(QAccessibleInterface* iface);

} // namespace

class AccessBridge::Impl {
public:
    explicit Impl(AccessHost& host) : host(host) {
        // A function-local static runs its initializer once, so the factory is installed once
        // however many bridges are made.
        static bool installed = [] {
            QAccessible::installFactory(factory);
            return true;
        }();
        (void)installed;
        QWidget* widget = &host.access_widget();
        // The widget is registered before any stale interface is deleted, so the next query
        // through the factory finds this bridge.
        bridges()[widget] = this;
        // Qt keeps the first accessible object made for a widget; one made before the bridge existed is a
        // plain widget's, and goes, so that the next request reaches the factory.
        QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
        if (existing && !root_of(existing))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
    ~Impl();

    // The tree now: built by the application on every call, except inside one announcement, which asks
    // for it many times over while nothing can change.
    AccessNode tree() {
        // m_memo is set only while after_frame runs.
        if (m_memo)
            return *m_memo;
        return host.access_app().accessibility_tree();
    }

    std::optional<AccessNode> node(const std::string& id) {
        // The node is returned by value because `root` is a local copy that ends with this call.
        AccessNode root = tree();
        if (const AccessNode* found = child_by_id(root, id))
            return *found;
        return std::nullopt;
    }

    // The accessible object of a child node: the editor's own for an input that has one, ours otherwise.
    QAccessibleInterface* child(const AccessNode& node);

    QRect screen_rect(const Rect& r) {
        QWidget& w = host.access_widget();
        QPoint origin = w.mapToGlobal(QPoint(static_cast<int>(r.x0), static_cast<int>(r.y0)));
        // The origin is truncated, and width and height are rounded to nearest by adding 0.5: x0
        // 3.7 gives 3, and a width of 10.6 gives 11.
        return QRect(origin, QSize(static_cast<int>(r.width() + 0.5), static_cast<int>(r.height() + 0.5)));
    }

    bool act(const std::string& id, AccessActionKind kind) {
        // The action carries no text; only a handled action asks the window for a new frame.
        bool handled = host.access_app().perform_accessibility_action(id, {kind, std::nullopt});
        if (handled)
            host.access_changed();
        return handled;
    }

    void after_frame();
    void editor_focused(QWidget* editor);
    void retire(const std::string& id);

    AccessHost& host;
    RootAccessible* root = nullptr;
    std::unordered_map<std::string, ElementAccessible*> elements;

private:
    // m_memo is the tree shared by one announcement; m_last is the previous frame's tree, cleared
    // while no assistive technology listens.
    std::optional<AccessNode> m_memo;
    std::optional<AccessNode> m_last;
};

namespace {

// One node of the tree. It holds only its id; everything it answers is read from the tree at that moment.
class ElementAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // The bridge pointer is cleared by retire, after which every query answers as if the node were
    // gone.
    ElementAccessible(AccessBridge::Impl* bridge, std::string id) : m_bridge(bridge), m_id(std::move(id)) {}

    void retire() { m_bridge = nullptr; }
    const std::string& id() const { return m_id; }

    // After retire, Qt sees the object as invalid.
    bool isValid() const override { return m_bridge != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_bridge ? m_bridge->host.access_widget().windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return m_bridge ? QAccessible::queryAccessibleInterface(&m_bridge->host.access_widget()) : nullptr;
    }
    // A leaf: child nodes of a child are not exposed.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        auto n = node();
        if (!n)
            return {};
        switch (t) {
        case QAccessible::Name: return qstring(n->label);
        case QAccessible::Description: return qstring(n->description);
        case QAccessible::Value: return qstring(n->value);
        default: return {};
        }
    }
    // Text comes only from the tree, so writes are ignored.
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        auto n = node();
        return n ? m_bridge->screen_rect(n->bounds) : QRect();
    }
    QAccessible::Role role() const override {
        auto n = node();
        return n ? platform_role(n->role) : QAccessible::Client;
    }
    // A node missing from the current tree reports only the invalid state.
    QAccessible::State state() const override {
        QAccessible::State s;
        auto n = node();
        if (!n) {
            s.invalid = true;
            return s;
        }
        s.focusable = n->focusable;
        s.focused = n->focused;
        s.selectable = is_selectable(n->role);
        s.selected = n->selected;
        // Rows of a long list are listed while scrolled out of the window.
        QRect visible = m_bridge->screen_rect({0, 0, static_cast<double>(m_bridge->host.access_widget().width()),
                                               static_cast<double>(m_bridge->host.access_widget().height())});
        if (!rect().intersects(visible))
            s.offscreen = true;
        return s;
    }
    // Only the action interface is offered; any other interface type gives null.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        auto n = node();
        if (!n)
            return {};
        // An actionable node offers press only, even if it is also a text input.
        if (n->actionable)
            return {pressAction()};
        // An input without an editor of its own can still be focused.
        if (n->role == AccessRole::TextInput)
            return {setFocusAction()};
        return {};
    }
    // Press maps to the Press action, not Activate; names not offered here are ignored.
    void doAction(const QString& name) override {
        if (!m_bridge)
            return;
        if (name == pressAction())
            m_bridge->act(m_id, AccessActionKind::Press);
        else if (name == setFocusAction())
            m_bridge->act(m_id, AccessActionKind::Focus);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    std::optional<AccessNode> node() const { return m_bridge ? m_bridge->node(m_id) : std::nullopt; }

    AccessBridge::Impl* m_bridge;
    std::string m_id;
};

// The window: its children are the tree's nodes instead of the child widgets.
class RootAccessible : public QAccessibleWidget {
public:
    // The root makes itself known to the bridge so after_frame can post events on it; the
    // destructor clears that link unless the bridge went first.
    RootAccessible(QWidget* widget, AccessBridge::Impl* bridge)
        : QAccessibleWidget(widget, QAccessible::Window), m_bridge(bridge) {
        m_bridge->root = this;
    }
    ~RootAccessible() override {
        if (m_bridge)
            m_bridge->root = nullptr;
    }
    // Called when the bridge is destroyed; from then on the root answers as a plain widget's
    // interface.
    void detach() { m_bridge = nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!m_bridge)
            return QAccessibleWidget::text(t);
        AccessNode root = m_bridge->tree();
        switch (t) {
        case QAccessible::Name: return qstring(root.label);
        case QAccessible::Description: return qstring(root.description);
        default: return QAccessibleWidget::text(t);
        }
    }
    QAccessible::Role role() const override { return QAccessible::Window; }
    // Each call asks for the whole tree, so counts stay current without any stored state.
    int childCount() const override { return m_bridge ? static_cast<int>(m_bridge->tree().children.size()) : 0; }
    QAccessibleInterface* child(int index) const override {
        if (!m_bridge || index < 0)
            return nullptr;
        AccessNode root = m_bridge->tree();
        if (static_cast<size_t>(index) >= root.children.size())
            return nullptr;
        return m_bridge->child(root.children[static_cast<size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* iface) const override {
        if (!m_bridge || !iface)
            return -1;
        AccessNode root = m_bridge->tree();
        // Comparing through child() creates and registers an element for every earlier node that
        // has none yet.
        for (size_t i = 0; i < root.children.size(); ++i)
            if (m_bridge->child(root.children[i]) == iface)
                return static_cast<int>(i);
        return -1;
    }
    // Coordinates are screen coordinates; the first child in tree order whose rectangle contains
    // the point wins.
    QAccessibleInterface* childAt(int x, int y) const override {
        if (!m_bridge)
            return nullptr;
        AccessNode root = m_bridge->tree();
        for (const AccessNode& n : root.children)
            if (m_bridge->screen_rect(n.bounds).contains(x, y))
                return m_bridge->child(n);
        return nullptr;
    }
    // The first focused child in tree order, or the widget's own answer when no node has focus.
    QAccessibleInterface* focusChild() const override {
        if (!m_bridge)
            return QAccessibleWidget::focusChild();
        AccessNode root = m_bridge->tree();
        for (const AccessNode& n : root.children)
            if (n.focused)
                return m_bridge->child(n);
        return QAccessibleWidget::focusChild();
    }

private:
    AccessBridge::Impl* m_bridge;
};

// dynamic_cast gives null for any interface that is not this root.
RootAccessible* root_of(QAccessibleInterface* iface) { return dynamic_cast<RootAccessible*>(iface); }

// Unregistered objects get null, which leaves them to Qt's other factories.
QAccessibleInterface* factory(const QString&, QObject* object) {
    auto found = bridges().find(object);
    if (found == bridges().end())
        return nullptr;
    return new RootAccessible(static_cast<QWidget*>(object), found->second);
}

} // namespace

// The entry is erased first so the factory makes no new root for this bridge; ids are copied
// because retire erases from `elements`.
AccessBridge::Impl::~Impl() {
    bridges().erase(&host.access_widget());
    if (root)
        root->detach();
    std::vector<std::string> ids;
    for (const auto& [id, iface] : elements)
        ids.push_back(id);
    for (const std::string& id : ids)
        retire(id);
}

// An input whose editor is shown answers with the editor's own interface and is not cached; other
// nodes get one element per identifier.
QAccessibleInterface* AccessBridge::Impl::child(const AccessNode& node) {
    if (node.role == AccessRole::TextInput)
        if (QWidget* editor = host.access_editor(node.bounds))
            return QAccessible::queryAccessibleInterface(editor);
    auto found = elements.find(node.identifier);
    if (found != elements.end())
        return found->second;
    auto* iface = new ElementAccessible(this, node.identifier);
    // Registering gives the element a Qt id, which retire uses to delete it.
    QAccessible::registerAccessibleInterface(iface);
    elements.emplace(node.identifier, iface);
    return iface;
}

// The element is removed from the cache and made invalid before Qt deletes it, so nothing can
// reach it during deletion.
void AccessBridge::Impl::retire(const std::string& id) {
    auto found = elements.find(id);
    if (found == elements.end())
        return;
    ElementAccessible* iface = found->second;
    elements.erase(found);
    iface->retire();
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

void AccessBridge::Impl::after_frame() {
    // Without a listener nothing is announced, and the first frame after one arrives is only recorded.
    if (!QAccessible::isActive()) {
        m_last.reset();
        return;
    }
    // Every tree() call during the announcements below sees this one tree instead of rebuilding
    // it.
    m_memo = host.access_app().accessibility_tree();
    // Without a root, Qt has not yet asked for the window's interface, so there is no object to
    // post events on.
    if (m_last && root) {
        bool came = false;
        for (const AccessChange& change : access_changes(*m_last, *m_memo)) {
            auto node = [&]() -> const AccessNode* { return child_by_id(*m_memo, change.id); };
            switch (change.kind) {
            case AccessChange::Kind::Gone:
                // Announced while still valid, then let go; a node nobody asked for needs no word.
                if (auto found = elements.find(change.id); found != elements.end()) {
                    QAccessibleEvent gone(found->second, QAccessible::ObjectDestroyed);
                    QAccessible::updateAccessibility(&gone);
                    retire(change.id);
                }
                break;
            // Arrivals are collected, and the loop ends with a single reorder event on the root.
            case AccessChange::Kind::Came: came = true; break;
            case AccessChange::Kind::Description: {
                QAccessibleEvent e(root, QAccessible::DescriptionChanged);
                QAccessible::updateAccessibility(&e);
                break;
            }
            case AccessChange::Kind::Name:
            case AccessChange::Kind::Selection:
            case AccessChange::Kind::Focus: {
                // The node is looked up in the new tree; a node that is gone gets no event.
                const AccessNode* n = node();
                // Inputs are their editors, which announce their own changes.
                if (!n || (n->role == AccessRole::TextInput && host.access_editor(n->bounds)))
                    break;
                // Name, Selection and Focus become Qt's NameChanged, Selection and Focus events.
                QAccessible::Event type = change.kind == AccessChange::Kind::Name        ? QAccessible::NameChanged
                                          : change.kind == AccessChange::Kind::Selection ? QAccessible::Selection
                                                                                         : QAccessible::Focus;
                // child() may create the element here if Qt never asked for it.
                QAccessibleEvent e(child(*n), type);
                QAccessible::updateAccessibility(&e);
                break;
            }
            }
        }
        if (came) {
            QAccessibleEvent e(root, QAccessible::ObjectReorder);
            QAccessible::updateAccessibility(&e);
        }
    } else if (m_last) {
        for (const AccessChange& change : access_changes(*m_last, *m_memo))
            if (change.kind == AccessChange::Kind::Gone)
                retire(change.id);
    }
    // The new tree becomes the baseline, and clearing the memo makes tree() ask the application
    // again.
    m_last = std::move(m_memo);
    m_memo.reset();
}

// Only a text input that is not already focused and whose shown editor is this widget is focused,
// and at most one such input.
void AccessBridge::Impl::editor_focused(QWidget* editor) {
    AccessNode now = tree();
    for (const AccessNode& n : now.children) {
        if (n.role != AccessRole::TextInput || n.focused || host.access_editor(n.bounds) != editor)
            continue;
        act(n.identifier, AccessActionKind::Focus);
        return;
    }
}

// The Impl is created with the bridge, so the factory and the widget's registration are in place
// from the start.
AccessBridge::AccessBridge(AccessHost& host) : m(std::make_unique<Impl>(host)) {}
AccessBridge::~AccessBridge() = default;
void AccessBridge::after_frame() { m->after_frame(); }
void AccessBridge::editor_focused(QWidget* editor) { m->editor_focused(editor); }

} // namespace tk
