#pragma once

// One window per application. Each frame calls the application's sync_state, layout and paint, then
// places the text inputs that the paint drew. Input events become tk events for handle_event. Frames are
// drawn when something happens, and continuously only while the application wants frames, so an idle
// window costs nothing.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "toolkit/ui/access_bridge.h"
#include "toolkit/ui/action_host.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/text_input.h"
#include "toolkit/ui/theme.h"

class QPainter;
class QWidget;

namespace tk {

class Document;
namespace automation {
class Endpoint;
class Server;
} // namespace automation

// A window's size in logical units.
struct WindowSize {
    int width = 1280;
    int height = 800;
};

class Host {
public:
    virtual ~Host() = default;
    virtual void set_window_title(const std::string& title) = 0;
    virtual actions::ActionRegistry& action_registry() = 0;
};

class Window : public InputHost, public Host, public AccessHost {
public:
    Window(std::unique_ptr<Application> app, Document& document, const Theme& theme);
    ~Window() override;

    Application& app() { return *m_app; }
    void set_window_title(const std::string& title) override;
    actions::ActionRegistry& action_registry() override { return m_registry; }
    void resize(int width, int height);
    void show();
    // Shows the window where it was when last closed (size, maximised state and screen, from the document's
    // "window" map), else at `fallback` on the primary screen; never larger than its screen's available
    // area, and never held to a minimum larger than that area.
    void show_restored(WindowSize fallback, WindowSize minimum);
    // Writes the window's size, maximised state and screen to the document's "window" map.
    void save_geometry();
    // Asks for a frame soon.
    void request_frame();

    // Opens the window's automation endpoint (a socket in $XDG_RUNTIME_DIR/git-client/); `app_id` names
    // the application in the typed actions automation dispatches. Answers the socket's path.
    base::Result<std::filesystem::path> start_automation(const std::string& app_id);
    // The endpoint's requests, also without a socket; nothing before start_automation.
    automation::Endpoint* automation() { return m_endpoint.get(); }
    // Closes the socket (and removes it).
    void stop_automation();

    // Runs one frame onto `painter` for a window of `size` logical units (used by the harness too).
    void frame(QPainter& painter, Size size);
    // Renders the text inputs placed by the last frame onto `painter` (the harness draws offscreen).
    void render_inputs(QPainter& painter);

    // Delivers an event as if the window had received it; answers whether it was consumed.
    bool deliver(const Event& event);
    double scale() const;

    uint64_t frames() const { return m_frames; }
    const Theme& theme() const { return m_theme; }
    QWidget& widget();

    void place(TextInput& input, const Rect& rect) override;

    Application& access_app() override { return *m_app; }
    QWidget& access_widget() override { return widget(); }
    QWidget* access_editor(const Rect& bounds) override;
    void access_changed() override { request_frame(); }

private:
    class Surface;
    class EditorFilter;
    struct Editor;

    Editor& editor_for(TextInput& input);
    void apply_placements();
    void bind_action_host();
    void schedule_next_frame();

    std::unique_ptr<Application> m_app;
    Document& m_document;
    Theme m_theme;
    TextRenderer m_text;
    LayoutTree m_tree;
    actions::ActionRegistry m_registry;
    std::optional<LayoutTree::Node> m_root;
    uint64_t m_frames = 0;
    std::unique_ptr<Surface> m_surface;
    std::unique_ptr<EditorFilter> m_filter;
    std::unordered_map<TextInput*, std::unique_ptr<Editor>> m_editors;
    bool m_frame_pending = false;
    uint64_t m_wake_token = 0;
    std::string m_title;
    double m_last_scale = 0;
    std::unique_ptr<automation::Endpoint> m_endpoint;
    std::unique_ptr<automation::Server> m_server;
    // Last, so that it goes first: it answers screen readers from the application and the surface.
    std::unique_ptr<AccessBridge> m_access;
};

} // namespace tk
