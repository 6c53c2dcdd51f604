#pragma once

// The application's accessibility tree on the desktop's accessibility service: through Qt's accessibility
// (and so AT-SPI on Linux) the window reports the root node, and its children are the tree's nodes with
// their roles, names, states and screen rectangles. Pressing a node or focusing it becomes the
// application's accessibility action; a text input with a real editor is that editor's own accessible
// object, so screen readers read and edit it as any text field. After every frame the changes since the
// last one are announced: focus, selection, names (the status line's text among them), nodes that came
// and went.

#include <memory>

class QWidget;

namespace tk {

class Application;
struct Rect;

// What the bridge needs of its window.
class AccessHost {
public:
    virtual ~AccessHost() = default;
    virtual Application& access_app() = 0;
    // The widget that stands for the whole window.
    virtual QWidget& access_widget() = 0;
    // The editor shown for a text input at `bounds` in the last frame, or null.
    virtual QWidget* access_editor(const Rect& bounds) = 0;
    // An action changed the application: the window draws the next frame.
    virtual void access_changed() = 0;
};

class AccessBridge {
public:
    explicit AccessBridge(AccessHost& host);
    ~AccessBridge();
    AccessBridge(const AccessBridge&) = delete;
    AccessBridge& operator=(const AccessBridge&) = delete;

    // After each frame: announces what changed since the previous one (only while an assistive
    // technology listens).
    void after_frame();
    // An editor took Qt's focus without the application asking (a screen reader moved it there): the
    // application focuses that input too, so the next frame keeps it.
    void editor_focused(QWidget* editor);

    class Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace tk
