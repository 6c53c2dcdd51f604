#pragma once

// A small application that exercises the toolkit: buttons, a pill, elided and wrapped text, a text input,
// an input laid out at a zero rectangle, and a cubic curve. It records where it drew each part.

#include "toolkit/ui/application.h"
#include "toolkit/ui/text_input.h"

namespace sample {

struct Layout {
    tk::Rect accent_button{40, 40, 200, 80};
    tk::Rect danger_button{220, 40, 380, 80};
    tk::Rect disabled_button{400, 40, 560, 80};
    tk::Rect input{40, 120, 400, 156};
    tk::Rect curve_box{40, 300, 240, 400};
    double elide_x = 40, elide_y = 180, elide_width = 120;
    double wrap_x = 600, wrap_y = 40, wrap_width = 160;
};

class SampleApp : public tk::Application {
public:
    SampleApp();

    void paint(tk::PaintContext& ctx) override;
    bool handle_event(const tk::Event& event, tk::EventContext& ctx) override;
    bool wants_frame() const override { return animate; }
    std::string app_name() const override { return "SampleApp"; }

    Layout layout;
    tk::TextInput input;
    tk::TextInput hidden;
    int presses = 0;
    bool animate = false;
    // Measured during the last paint.
    double elided_width = 0;
    double wrapped_height = 0;
    tk::Rect pill_rect;
};

} // namespace sample
