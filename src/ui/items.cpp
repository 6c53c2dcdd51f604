/*
 * Holds one frame's controls. add clips each rectangle to its hit area, topmost_at searches from
 * the back so the control painted last wins, cover drops the controls under an overlay, and find
 * returns the first control with an id.
 */
#include "ui/items.h"

namespace gc::ui {

const Item& FrameItems::add(Item item, const tk::Rect& clip) {
    item.hit = item.rect.intersected(clip);
    m_items.push_back(std::move(item));
    return m_items.back();
}

const Item* FrameItems::topmost_at(tk::Point at) const {
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        if (it->hit.contains(at))
            return &*it;
    return nullptr;
}

void FrameItems::cover(const tk::Rect& rect) {
    std::erase_if(m_items, [&](const Item& item) { return item.rect.intersected(rect).has_area(); });
}

const Item* FrameItems::find(std::string_view id) const {
    for (const Item& item : m_items)
        if (item.id == id)
            return &item;
    return nullptr;
}

} // namespace gc::ui
