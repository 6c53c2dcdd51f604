#include "toolkit/ui/access.h"

namespace tk {

AccessNode AccessNode::with_children(std::vector<AccessNode> list) && {
    for (auto& child : list)
        child.number = access_node_number(child.identifier);
    children = std::move(list);
    return std::move(*this);
}

} // namespace tk
