#pragma once

// The interface through which the window drives an application, frame by frame, on the UI thread.
// Every operation has a default; an application overrides what it needs.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/sys/geometry.h"
#include "toolkit/ui/access.h"
#include "toolkit/ui/actions.h"
#include "toolkit/ui/events.h"

namespace tk {

class Document;
namespace actions {
class ActionHost;
}
class Painter;
class TextRenderer;
class InputHost;
struct Theme;

// The layout tree: the window sizes the application's root node to its content area every frame.
class LayoutTree {
public:
    using Node = size_t;
    Node add_node() {
        m_rects.emplace_back();
        return m_rects.size() - 1;
    }
    void set_rect(Node node, Rect rect) { m_rects.at(node) = rect; }
    Rect rect(Node node) const { return m_rects.at(node); }
    size_t size() const { return m_rects.size(); }

private:
    std::vector<Rect> m_rects;
};

// What a paint call gets: where to draw, how to draw text, the colours, and the host that places text
// inputs.
struct PaintContext {
    Painter& painter;
    TextRenderer& text;
    const Theme& theme;
    InputHost& inputs;
};

class Application {
public:
    virtual ~Application() = default;

    // Called at the start of every frame with the application's document.
    virtual void sync_state(Document&) {}
    virtual LayoutTree::Node create_root_layout(LayoutTree& tree) { return tree.add_node(); }
    virtual void apply_layout(const LayoutTree&, LayoutTree::Node, Point /*origin*/) {}
    virtual void paint(PaintContext&) {}
    // Answers whether the event was consumed.
    virtual bool handle_event(const Event&, EventContext&) { return false; }

    virtual std::vector<std::string> operation_types() const { return {}; }
    virtual std::string app_name() const { return "Application"; }
    virtual Rect content_bounds() const { return {}; }

    virtual AccessNode accessibility_tree() {
        AccessNode root;
        root.role = AccessRole::Window;
        return root;
    }
    virtual std::optional<Rect> accessibility_node_bounds(std::span<const size_t> /*path*/) { return std::nullopt; }
    virtual bool perform_accessibility_action(std::string_view /*id*/, const AccessAction&) { return false; }

    // The resource tree an automation host sees, built anew on each call; the document holds what the
    // application keeps there (settings).
    virtual std::vector<actions::Resource> resources(const Document&) { return {}; }
    virtual std::optional<actions::ActionRecord> take_host_record() { return std::nullopt; }
    virtual actions::DispatchOutcome dispatch_operation(int /*kind*/, std::string_view /*type*/,
                                                        std::string_view /*payload*/) {
        return actions::DispatchOutcome::not_handled();
    }
    virtual actions::TrackedOutcome dispatch_operation_tracked(const actions::OperationId&, int kind,
                                                               std::string_view type, std::string_view payload) {
        auto outcome = dispatch_operation(kind, type, payload);
        switch (outcome.kind) {
        case actions::DispatchOutcome::Kind::Done: return actions::TrackedOutcome::completed();
        case actions::DispatchOutcome::Kind::Failure: return actions::TrackedOutcome::failure(outcome.text);
        default: return actions::TrackedOutcome::not_handled();
        }
    }
    virtual actions::PollOutcome poll_operation(const actions::OperationId&) { return actions::PollOutcome::nothing(); }

    // While true the window keeps drawing frames; otherwise it draws only when something happens.
    virtual bool wants_frame() const { return false; }

    // The window's title as the application wants it now; empty leaves the title the host set.
    virtual std::string window_title() const { return {}; }

    // The host through which the application records typed UI actions; the window binds it to its
    // document and action registry.
    virtual actions::ActionHost* action_host_for_binding() { return nullptr; }
};

} // namespace tk
