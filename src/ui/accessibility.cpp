#include "ui/accessibility.h"

#include "app/catalog.h"
#include "toolkit/sys/i18n.h"
#include "ui/branches_view.h"
#include "ui/history_view.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

std::string_view screen_id(Screen screen) {
    switch (screen) {
    case Screen::Changes: return "git.screen.changes";
    case Screen::History: return "git.screen.history";
    case Screen::Branches: return "git.screen.branches";
    }
    return "git.screen.changes";
}

std::string_view screen_label(Screen screen) {
    switch (screen) {
    case Screen::Changes: return "Changes";
    case Screen::History: return "History";
    case Screen::Branches: return "Branches & Remotes";
    }
    return "Changes";
}

constexpr std::string_view k_open_recent_prefix = "git.open-recent:";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts)
        out += p;
    return out;
}

bool positive(const tk::Rect& r) { return r.width() * r.height() > 0; }

// Collects the list; every element kind is made the same way wherever it appears.
class Builder {
public:
    explicit Builder(const GitClientApp& app) : m_app(app) {}

    void button(std::string id, std::string label, const tk::Rect& rect, Region region) {
        tk::AccessNode node;
        node.role = tk::role::button;
        node.label = std::move(label);
        node.actionable = true;
        add(std::move(id), rect, std::move(node), region);
    }

    void row(std::string id, std::string label, bool selected, const tk::Rect& rect, Region region) {
        tk::AccessNode node;
        node.role = tk::role::row;
        node.label = std::move(label);
        node.actionable = true;
        node.selected = selected;
        add(std::move(id), rect, std::move(node), region);
    }

    // A control of the frame's item list, as it was recorded.
    void item(const Item& item) {
        if (item.input) {
            input(item.id, *item.input, item.label, item.rect, item.region);
            return;
        }
        tk::AccessNode node;
        node.role = item.role;
        node.label = item.label;
        node.actionable = true;
        node.selected = item.state.selected;
        add(item.id, item.rect, std::move(node), item.region);
    }

    void tab(Screen screen, const tk::Rect& rect) {
        tk::AccessNode node;
        node.role = tk::role::tab;
        node.label = screen_label(screen);
        node.actionable = true;
        node.selected = screen == m_app.screen;
        add(std::string(screen_id(screen)), rect, std::move(node), Region::Toolbar);
    }

    void status(const tk::Rect& rect) {
        tk::AccessNode node;
        node.role = tk::role::status;
        node.label = m_app.frame.status_text;
        node.value = m_app.frame.status_text;
        add("git.status", rect, std::move(node), Region::Toolbar);
    }

    // An input's own node when it gives one, else a plain text-input node with the fallback label.
    void input(std::string_view id, const tk::TextInput& input, std::string_view fallback, const tk::Rect& rect,
               Region region) {
        tk::AccessNode node;
        if (auto own = input.accessibility()) {
            node = std::move(*own);
        } else {
            node.role = tk::role::text_input;
            node.label = fallback;
        }
        add(std::string(id), rect, std::move(node), region);
    }

    std::vector<Element> take() { return std::move(m_list); }

private:
    void add(std::string id, const tk::Rect& rect, tk::AccessNode node, Region region) {
        node.bounds = rect;
        node.identifier = id;
        m_list.push_back({std::move(id), rect, std::move(node), region});
    }

    const GitClientApp& m_app;
    std::vector<Element> m_list;
};

// The id of an input's element, by its focus value.
std::optional<std::string_view> input_element(uint8_t value) {
    switch (value) {
    case focus::commit: return k_commit_message_id;
    case focus::branch: return k_new_branch_name_id;
    case focus::path: return k_open_path_id;
    default: return std::nullopt;
    }
}

// The focus value and the input of an input's element id.
std::optional<std::pair<uint8_t, tk::TextInput*>> input_of(GitClientApp& app, std::string_view id) {
    if (id == k_commit_message_id)
        return std::pair{focus::commit, &app.commit_input};
    if (id == k_new_branch_name_id)
        return std::pair{focus::branch, &app.branch_input};
    if (id == k_open_path_id)
        return std::pair{focus::path, &app.path_input};
    return std::nullopt;
}

const Element* find(const std::vector<Element>& list, std::string_view id) {
    for (const Element& e : list)
        if (e.id == id)
            return &e;
    return nullptr;
}

} // namespace

std::optional<std::string> focused_element_id(const GitClientApp& app) {
    if (auto id = input_element(app.focus))
        return std::string(*id);
    return app.focused_control;
}

std::vector<Element> build_elements(const GitClientApp& app) {
    const FrameGeometry& g = app.frame;
    Builder b(app);
    // The open view: without a repository, or chosen over one (Ctrl+O, "Open…").
    if (app.showing_open_view()) {
        if (positive(g.path_input_rect))
            b.input(k_open_path_id, app.path_input, "Repository path", g.path_input_rect, Region::Content);
        if (positive(g.open_button_rect))
            b.button("git.open-repository", "Open repository", g.open_button_rect, Region::Content);
        // The recently opened repositories offered under it.
        for (size_t i = 0; i < g.recent_rects.size() && i < app.recent_repositories.size(); ++i)
            if (positive(g.recent_rects[i]))
                b.button(cat({k_open_recent_prefix, app.recent_repositories[i]}),
                         cat({"Open ", app.recent_repositories[i]}), g.recent_rects[i], Region::Content);
    } else {
        if (positive(g.nav_toggle_rect))
            b.button("git.navigation-toggle",
                     app.flap_open() ? "Hide repository navigation" : "Show repository navigation", g.nav_toggle_rect,
                     Region::Toolbar);
        // With the flap open over a narrow window, the toolbar and the diff lie under the scrim.
        bool covered = app.narrow_flap() && app.flap_open();
        if (!covered) {
            if (positive(g.status_rect))
                b.status(g.status_rect);
            for (const TabHit& tab : g.tab_hits)
                b.tab(tab.screen, tab.rect);
            if (positive(g.layout_toggle_rect))
                b.button("git.diff-layout", "Diff layout", g.layout_toggle_rect, Region::Toolbar);
            if (positive(g.syntax_toggle_rect))
                b.button("git.syntax-highlight", "Syntax highlighting", g.syntax_toggle_rect, Region::Toolbar);
            // Controls of the title block beyond the toolbar's own: reload, cancel, open another.
            if (positive(g.refresh_rect))
                b.button("git.refresh", "Reload repository", g.refresh_rect, Region::Toolbar);
            if (positive(g.cancel_remote_rect))
                b.button("git.cancel-remote", "Cancel remote operation", g.cancel_remote_rect, Region::Toolbar);
            if (positive(g.open_other_rect))
                b.button("git.open-other", "Open another repository", g.open_other_rect, Region::Toolbar);
        }
        // The screen's controls: the flap's column first, then the content.
        for (Region region : {Region::Column, Region::Content})
            for (const Item& item : frame_items(app).all())
                if (item.region == region)
                    b.item(item);
    }
    std::vector<Element> list = b.take();
    std::optional<std::string> focused = focused_element_id(app);
    for (Element& e : list) {
        e.node.focusable = e.node.role != tk::role::status;
        e.node.focused = focused && e.id == *focused;
    }
    return list;
}

tk::AccessNode accessibility_tree(const GitClientApp& app) {
    tk::AccessNode root;
    root.role = tk::role::window;
    root.label = "Git Client";
    if (app.pending_remote && !app.pending_remote->received())
        root.description = tk::I18n::lookup(k_remote_running);
    else if (app.no_repository)
        root.description = "Open a repository";
    else
        root.description = "Repository changes, history, branches and remotes";
    std::vector<tk::AccessNode> children;
    for (Element& e : build_elements(app))
        children.push_back(std::move(e.node));
    return std::move(root).with_children(std::move(children));
}

std::optional<tk::Rect> accessibility_node_bounds(const GitClientApp& app, std::span<const size_t> path) {
    if (path.size() != 1)
        return std::nullopt;
    std::vector<Element> list = build_elements(app);
    if (path[0] >= list.size())
        return std::nullopt;
    return list[path[0]].rect;
}

bool perform_accessibility_action(GitClientApp& app, std::string_view id, const tk::AccessAction& action) {
    if (auto input = input_of(app, id)) {
        // An input that is not shown is not listed, and neither focused nor edited: keys would go into an
        // invisible field.
        if (!find(build_elements(app), id))
            return false;
        if (action.kind == tk::access_action::activate || action.kind == tk::access_action::focus) {
            app.set_focus(input->first);
            return true;
        }
        return input->second->perform_action(action);
    }
    if (action.kind != tk::access_action::activate && action.kind != tk::access_action::press)
        return false;
    if (id == "git.open-repository" && app.no_repository) {
        app.app_open_repository();
        return true;
    }
    std::vector<Element> list = build_elements(app);
    const Element* element = find(list, id);
    if (!element)
        return false;
    // A control of the item list runs its command, whether or not it is scrolled into sight.
    if (const Item* item = frame_items(app).find(id)) {
        auto command = item->command;
        command(app);
        return true;
    }
    // The open view's controls are not part of a repository frame's press dispatch.
    if (app.showing_open_view()) {
        if (id.starts_with(k_open_recent_prefix))
            app.path_input.set_text(std::string(id.substr(k_open_recent_prefix.size())));
        app.app_open_repository();
        return true;
    }
    // "Open…" is handled before the press dispatch, as a pointer press is.
    if (id == "git.open-other") {
        app.app_show_open();
        return true;
    }
    const tk::Rect& r = element->rect;
    press(app, {(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2});
    return true;
}

} // namespace gc::ui
