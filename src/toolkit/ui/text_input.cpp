/*
 * Implements TextInput's builder methods, its move and lifetime rules, and how it answers events
 * and accessibility actions. Each builder acts on an rvalue, sets one field and moves the whole
 * input out, so a chain starting from local() needs no copies. The window binds an editor through
 * the detach hook. Moves never carry the hook, and both the destructor and move-assignment run the
 * target's hook so its editor lets go. draw only hands the input and its rectangle to the frame's
 * input host.
 */
#include "toolkit/ui/text_input.h"

#include "toolkit/ui/application.h"

namespace tk {

TextInput TextInput::with_id(std::string id) && {
    m_id = std::move(id);
    return std::move(*this);
}
TextInput TextInput::with_label(std::string label) && {
    m_label = std::move(label);
    return std::move(*this);
}
TextInput TextInput::with_kind(InputKind kind) && {
    m_kind = kind;
    return std::move(*this);
}
TextInput TextInput::with_placeholder(std::string placeholder) && {
    m_placeholder = std::move(placeholder);
    return std::move(*this);
}
TextInput TextInput::with_text_size(float size) && {
    m_text_size = size;
    return std::move(*this);
}
TextInput TextInput::with_completion(Completion completion) && {
    m_completion = completion;
    return std::move(*this);
}
TextInput TextInput::with_hints(InputHints hints) && {
    m_hints = hints;
    return std::move(*this);
}
TextInput TextInput::with_line_guides(LineGuides guides) && {
    m_guides = guides;
    return std::move(*this);
}
TextInput::TextInput(TextInput&& o) noexcept
    : m_id(std::move(o.m_id)), m_label(std::move(o.m_label)), m_placeholder(std::move(o.m_placeholder)),
      m_kind(o.m_kind), m_text_size(o.m_text_size), m_completion(o.m_completion), m_hints(o.m_hints),
      m_guides(o.m_guides), m_text(std::move(o.m_text)), m_focused(o.m_focused), m_rect(o.m_rect) {
    // An input bound to an editor is not moved; a fresh one carries no binding.
}

TextInput& TextInput::operator=(TextInput&& o) noexcept {
    if (this != &o) {
        // The target's own editor binding is released before its fields are overwritten. The
        // source keeps its hook and stays bound.
        if (m_detach)
            m_detach();
        m_detach = nullptr;
        m_id = std::move(o.m_id);
        m_label = std::move(o.m_label);
        m_placeholder = std::move(o.m_placeholder);
        m_kind = o.m_kind;
        m_text_size = o.m_text_size;
        m_completion = o.m_completion;
        m_hints = o.m_hints;
        m_guides = o.m_guides;
        m_text = std::move(o.m_text);
        m_focused = o.m_focused;
        m_rect = o.m_rect;
    }
    return *this;
}

// Running the hook here is what keeps an editor from holding an input that no longer exists.
TextInput::~TextInput() {
    if (m_detach)
        m_detach();
}

void TextInput::set_text(std::string text) { m_text = std::move(text); }

// The rectangle handed over is the one given to set_layout, so a zero rectangle reaches the host
// as-is.
void TextInput::draw(PaintContext& ctx) { ctx.inputs.place(*this, m_rect); }

bool TextInput::handle_event(const Event& event, const EventContext& ctx) {
    // Keys are taken only while the input is focused, and only key presses; releases always pass
    // on.
    if (const auto* key = std::get_if<KeyEvent>(&event))
        return m_focused && !key->released;
    // Pointer positions are divided by ctx.scale before the hit test, so at scale 2 a point at
    // (200, 100) is tested as (100, 50).
    auto inside = [&](Point p) { return m_rect.contains({p.x / ctx.scale, p.y / ctx.scale}); };
    if (const auto* button = std::get_if<PointerButtonEvent>(&event))
        return inside(button->position);
    if (const auto* move = std::get_if<PointerMoveEvent>(&event))
        return inside(move->position);
    return false;
}

bool TextInput::perform_action(const AccessAction& action) {
    switch (action.kind) {
    case AccessActionKind::Activate:
    case AccessActionKind::Focus:
        m_focused = true;
        return true;
    case AccessActionKind::SetValue:
        // SetValue without text is refused and leaves the text untouched.
        if (!action.text)
            return false;
        m_text = *action.text;
        return true;
    default:
        return false;
    }
}

// A node is always returned; focus and placeholder are not part of it.
std::optional<AccessNode> TextInput::accessibility() const {
    AccessNode node;
    node.role = AccessRole::TextInput;
    node.label = m_label;
    node.value = m_text;
    node.bounds = m_rect;
    node.identifier = m_id;
    return node;
}

} // namespace tk
