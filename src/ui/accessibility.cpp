#include "ui/accessibility.h"

#include "app/catalog.h"
#include "toolkit/sys/i18n.h"
#include "ui/branches_view.h"
#include "ui/history_view.h"
#include "ui/view.h"

namespace gc::ui {
namespace {

// The element of a control of the frame's item list, as it was recorded.
Element element(const Item& item) {
    tk::AccessNode node;
    if (item.input) {
        // An input's own node when it gives one, else a plain text-input node with the item's label.
        if (auto own = item.input->accessibility()) {
            node = std::move(*own);
        } else {
            node.role = tk::AccessRole::TextInput;
            node.label = item.label;
        }
    } else {
        node.role = item.role;
        node.label = item.label;
        node.actionable = static_cast<bool>(item.command);
        node.selected = item.state.selected;
        if (item.role == tk::AccessRole::Status)
            node.value = item.label;
    }
    node.bounds = item.rect;
    node.identifier = item.id;
    return {item.id, item.rect, std::move(node), item.region};
}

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
    // The toolbar first, then the flap's column, then the content; each in the order it was painted.
    std::vector<Element> list;
    for (Region region : {Region::Toolbar, Region::Column, Region::Content})
        for (const Item& item : frame_items(app).all())
            if (item.region == region)
                list.push_back(element(item));
    std::optional<std::string> focused = focused_element_id(app);
    for (Element& e : list) {
        e.node.focusable = e.node.role != tk::AccessRole::Status;
        e.node.focused = focused && e.id == *focused;
    }
    return list;
}

tk::AccessNode accessibility_tree(const GitClientApp& app) {
    tk::AccessNode root;
    root.role = tk::AccessRole::Window;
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
        if (action.kind == tk::AccessActionKind::Activate || action.kind == tk::AccessActionKind::Focus) {
            app.set_focus(input->first);
            return true;
        }
        return input->second->perform_action(action);
    }
    if (action.kind != tk::AccessActionKind::Activate && action.kind != tk::AccessActionKind::Press)
        return false;
    if (id == "git.open-repository" && app.no_repository) {
        app.app_open_repository();
        return true;
    }
    // A control of the last frame runs its command, whether or not it is scrolled into sight; one that was
    // not painted, or that is only listed (the status line), is not pressed.
    const Item* item = frame_items(app).find(id);
    if (!item || !item->command)
        return false;
    auto command = item->command;
    command(app);
    return true;
}

} // namespace gc::ui
