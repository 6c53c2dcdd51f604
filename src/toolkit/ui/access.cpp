/*
 * Numbers a node's direct children and compares two trees one level deep, keyed by identifier.
 * access_changes indexes the old children, then reports nodes that went, a change in the root's
 * description, and each current child's arrival, name, selection and focus changes, in the order
 * of the new tree.
 */
#include "toolkit/ui/access.h"

#include <unordered_map>

namespace tk {

// Only the direct children get numbers; their own children keep whatever numbers they already had.
AccessNode AccessNode::with_children(std::vector<AccessNode> list) && {
    for (auto& child : list)
        child.number = access_node_number(child.identifier);
    children = std::move(list);
    return std::move(*this);
}

std::vector<AccessChange> access_changes(const AccessNode& before, const AccessNode& now) {
    using Kind = AccessChange::Kind;
    // The keys view strings inside `before`, so the map is only valid while `before` is alive;
    // with duplicate identifiers, emplace keeps the first.
    std::unordered_map<std::string_view, const AccessNode*> old;
    for (const AccessNode& n : before.children)
        old.emplace(n.identifier, &n);
    std::unordered_map<std::string_view, bool> present;
    for (const AccessNode& n : now.children)
        present.emplace(n.identifier, true);

    std::vector<AccessChange> out;
    for (const AccessNode& n : before.children)
        if (!present.count(n.identifier))
            out.push_back({Kind::Gone, n.identifier});
    if (before.description != now.description)
        out.push_back({Kind::Description, {}});
    // A node that arrives already focused reports both Came and Focus; a node that stays focused
    // reports no new Focus.
    for (const AccessNode& n : now.children) {
        auto found = old.find(n.identifier);
        if (found == old.end()) {
            out.push_back({Kind::Came, n.identifier});
            if (n.focused)
                out.push_back({Kind::Focus, n.identifier});
            continue;
        }
        const AccessNode& o = *found->second;
        if (o.label != n.label)
            out.push_back({Kind::Name, n.identifier});
        if (o.selected != n.selected)
            out.push_back({Kind::Selection, n.identifier});
        if (n.focused && !o.focused)
            out.push_back({Kind::Focus, n.identifier});
    }
    return out;
}

} // namespace tk
