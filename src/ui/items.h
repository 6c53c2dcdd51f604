#pragma once

// The controls of one frame: every paint rebuilds the list from empty, each control adding itself where it
// paints. A press runs the command of the topmost control under the pointer; accessibility, the keyboard's
// focus order and automation read the same list, so a control that was not painted in the last frame
// cannot be pressed, listed or focused.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "toolkit/sys/geometry.h"
#include "toolkit/ui/access.h"

namespace gc::ui {

// The part of the window an item stands in, for the keyboard's reading order: the toolbar, the column of
// the navigation flap (changes panel or commit list), and the content beside or below it.
enum class Region : uint8_t { Toolbar, Column, Content };

struct ItemState {
    bool selected = false;
};

struct Item {
    std::string id;       // the automation and accessibility element id
    tk::Rect rect;        // where the control lies, also while scrolled out of its list
    tk::Rect hit;         // the part of it that is in sight and takes a press; empty when none is
    tk::AccessRole role = tk::AccessRole::Button;
    std::string label;
    ItemState state;
    Region region = Region::Content;
    tk::TextInput* input = nullptr; // a text input, which describes itself to accessibility
    // The confirmation this control arms or completes; a press anywhere else takes back every one.
    Confirmation confirms = Confirmation::None;
    std::function<void(GitClientApp&)> command; // what a press does
};

// Where the last frame laid things out, for the keys and the wheel: the toolbar's height, the diff's rows,
// the commit list's pitch, the cards and lists and how far they can scroll.
struct FrameLayout {
    tk::Rect bounds; // the window's content area the frame was painted into
    tk::Point pointer;
    tk::Modifiers press_modifiers; // held during the press being handled: Shift and Ctrl select lines
    double toolbar_height = 56;
    double diff_header_height = 36;
    tk::Rect title_block_rect;
    tk::Rect head_pill_rect; // the title's pill with the branch, or the detached HEAD and its commit
    double diff_row_h = 18;
    size_t diff_rows = 0;
    double diff_text_room = 0;     // width of the code column (of one side, in the split layout)
    double diff_longest_line = 0;  // the widest code text painted in the last frame
    std::string diff_shown;        // which diff the last frame showed (area and path)
    double history_row_h = 68;
    double history_text_x = 0; // where the text column of the commit list starts
    double history_gap = 4;
    // The Branches screen's cards (Branches, Tags, Stashes, Remotes): content rectangles and content heights.
    std::array<tk::Rect, 4> card_rects{};
    double panel_content_h = 0, panel_view_h = 0; // the changes panel's list and the room it has
    std::array<double, 4> card_content_h{};
    // The output sheet, when it is open: where its text scrolls, the text's height and its scroll.
    tk::Rect output_text;
    double output_content_h = 0, output_scroll = 0;
};

class FrameItems {
public:
    void clear() { m_items.clear(); }
    // Records a control, painted after (over) every control recorded before it. Its hit area is its
    // rectangle within `clip`.
    const Item& add(Item item, const tk::Rect& clip);
    // The last-painted control whose hit area holds the point; none when the point is on no control.
    const Item* topmost_at(tk::Point at) const;
    // Drops every control recorded so far that lies under `rect`: a scrim or an overlay painted over them
    // hides them from presses, the keyboard and accessibility alike.
    void cover(const tk::Rect& rect);
    const Item* find(std::string_view id) const;
    const std::vector<Item>& all() const { return m_items; }

private:
    std::vector<Item> m_items;
};

} // namespace gc::ui
