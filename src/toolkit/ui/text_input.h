#pragma once

// A text input: the state (text, focus, placement) belongs to the application; the window gives it a
// real Qt editor for caret, selection, clipboard, undo, input methods and screen readers. The editor is
// placed at the rectangle the input was drawn at in the last frame and hidden when the input was not
// drawn or drawn at a zero rectangle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "toolkit/sys/geometry.h"
#include "toolkit/ui/access.h"
#include "toolkit/ui/events.h"

namespace tk {

struct PaintContext;

// 0: multi-line text (the default); 1: a single line; 6: a file-system path. Other values are single
// lines too.
enum class InputKind : uint8_t { MultiLine = 0, SingleLine = 1, Search = 2, Email = 3, Number = 4, Password = 5, Path = 6 };

// Completion offered while typing: 0 none, 1 directory names.
enum class Completion : uint8_t { None = 0, Directories = 1 };

// How input methods are to treat what is typed. The values are the toolkit's hint bits.
enum class InputHint : uint8_t {
    NoAutoCapitals = 1,   // no capital letter put in by itself
    NoPredictiveText = 2, // no words suggested or corrected
    LatinOnly = 4,        // Latin characters only
};

// A set of input hints, written `InputHint::NoAutoCapitals | InputHint::LatinOnly`.
class InputHints {
public:
    constexpr InputHints() = default;
    constexpr InputHints(InputHint hint) : m_bits(static_cast<uint8_t>(hint)) {}
    constexpr bool has(InputHint hint) const { return (m_bits & static_cast<uint8_t>(hint)) != 0; }
    friend constexpr InputHints operator|(InputHints a, InputHints b) {
        InputHints both;
        both.m_bits = static_cast<uint8_t>(a.m_bits | b.m_bits);
        return both;
    }
    bool operator==(const InputHints&) const = default;

private:
    uint8_t m_bits = 0;
};
constexpr InputHints operator|(InputHint a, InputHint b) { return InputHints(a) | InputHints(b); }

// Where the lines of a multi-line input pass a length a convention sets (a commit message's summary of 50
// characters, its body's lines of 72): the characters past it are shown muted. 0 sets none.
struct LineGuides {
    size_t first_line = 0;  // the first line's length
    size_t other_lines = 0; // every later line's length
    bool operator==(const LineGuides&) const = default;
    // The length that line `line` (0 for the first) may have before its characters are muted; 0 for none.
    size_t limit(size_t line) const { return line == 0 ? first_line : other_lines; }
};

class TextInput {
public:
    TextInput() = default;
    // An input owned by the application (nothing is shared with other windows).
    static TextInput local() { return TextInput(); }
    TextInput with_id(std::string id) &&;
    TextInput with_label(std::string label) &&;
    TextInput with_kind(InputKind kind) &&;
    TextInput with_placeholder(std::string placeholder) &&;
    TextInput with_text_size(float size) &&;
    TextInput with_completion(Completion completion) &&;
    TextInput with_hints(InputHints hints) &&;
    TextInput with_line_guides(LineGuides guides) &&;

    TextInput(TextInput&&) noexcept;
    TextInput& operator=(TextInput&&) noexcept;
    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;
    ~TextInput();

    const std::string& id() const { return m_id; }
    const std::string& label() const { return m_label; }
    const std::string& placeholder() const { return m_placeholder; }
    InputKind kind() const { return m_kind; }
    float text_size() const { return m_text_size; }
    Completion completion() const { return m_completion; }
    InputHints hints() const { return m_hints; }
    const LineGuides& line_guides() const { return m_guides; }

    const std::string& text() const { return m_text; }
    void set_text(std::string text);
    bool focused() const { return m_focused; }
    void set_focused(bool focused) { m_focused = focused; }

    // Places the input for this frame at its external layout rectangle; a zero rectangle hides it.
    void set_layout(const Rect& rect) { m_rect = rect; }
    const Rect& layout() const { return m_rect; }
    // Draws the input where it was laid out (the window shows its editor there after the frame).
    void draw(PaintContext& ctx);

    // Answers whether the input takes the event: keys while it has focus, pointer events over it.
    bool handle_event(const Event& event, const EventContext& ctx);
    // Accessibility actions: Activate and Focus focus it, SetValue sets its text.
    bool perform_action(const AccessAction& action);
    // Its node: a text input with its label, its text as value and its rectangle as bounds.
    std::optional<AccessNode> accessibility() const;

    // For the window: the editor mirrors edits back through this.
    void editor_changed_text(std::string text) { m_text = std::move(text); }
    // For the window: called when the input goes away, so the editor lets go of it.
    void set_detach_hook(std::function<void()> hook) { m_detach = std::move(hook); }

private:
    std::string m_id, m_label, m_placeholder;
    InputKind m_kind = InputKind::MultiLine;
    float m_text_size = 13;
    Completion m_completion = Completion::None;
    InputHints m_hints;
    LineGuides m_guides;
    std::string m_text;
    bool m_focused = false;
    Rect m_rect;
    std::function<void()> m_detach;
};

// Where drawn inputs are collected during a frame; the window implements it.
class InputHost {
public:
    virtual ~InputHost() = default;
    virtual void place(TextInput& input, const Rect& rect) = 0;
};

} // namespace tk
