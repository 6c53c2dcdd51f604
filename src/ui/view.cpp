#include "ui/view.h"

#include "toolkit/ui/painter.h"
#include "toolkit/ui/theme.h"

namespace gc::ui {
namespace {

class View : public AppView {
public:
    void paint(GitClientApp& app, tk::PaintContext& ctx) override {
        ctx.painter.fill_rect(app.frame.bounds, ctx.theme.background);
    }
    bool handle_event(GitClientApp&, const tk::Event&, tk::EventContext&) override { return false; }
};

} // namespace

std::unique_ptr<AppView> make_view() { return std::make_unique<View>(); }

} // namespace gc::ui
