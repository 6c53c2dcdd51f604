#pragma once

#include <chrono>
#include <thread>

// Offscreen frames of the real application with its view, for the user-interface tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/settings.h"
#include "launch/launch.h"
#include "repo/demo.h"
#include "support/fixture.h"
#include "toolkit/ui/frame_harness.h"
#include "toolkit/ui/window.h"
#include "ui/items.h"
#include "ui/view.h"

namespace uitest {

using gc::GitClientApp;

inline std::unique_ptr<GitClientApp> with_view(std::unique_ptr<GitClientApp> app) {
    app->set_view(gc::ui::make_view());
    return app;
}

// The application on a newly built demonstration repository, as GIT_CLIENT_SAMPLE opens it.
inline std::unique_ptr<GitClientApp> demo_app() {
    auto app = gc::build_demo_app();
    if (!app->keep_alive)
        throw std::runtime_error("the demonstration repository was not built");
    return app;
}

inline std::unique_ptr<GitClientApp> repo_app(const std::filesystem::path& path) {
    auto loaded = gc::load_snapshot(path);
    if (!loaded)
        throw std::runtime_error("cannot load " + path.string());
    return with_view(std::make_unique<GitClientApp>(std::move(*loaded), path));
}

// A harness around an application, with typed access to it.
struct Frame {
    tk::FrameHarness harness;
    GitClientApp& app;

    Frame(std::unique_ptr<GitClientApp> a, double width, double height,
          tk::ThemeMode theme = tk::ThemeMode::Light)
        : harness(std::move(a), static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)), theme),
          app(static_cast<GitClientApp&>(harness.app())) {
        gc::register_view_actions(harness.window().action_registry());
        harness.resize(width, height);
        harness.render();
    }

    // Where the last frame laid things out.
    const gc::ui::FrameLayout& g() const { return gc::ui::frame_layout(app); }
    // The control of the last frame with this id; none when it was not painted.
    const gc::ui::Item* item(std::string_view id) const { return gc::ui::frame_items(app).find(id); }
    // The rectangle of the control with this id in the last frame; empty when it was not painted.
    tk::Rect rect(std::string_view id) const {
        const gc::ui::Item* i = item(id);
        return i ? i->rect : tk::Rect{};
    }
    // The status line's text in the last frame.
    std::string status() const {
        const gc::ui::Item* i = item("git.status");
        return i ? i->label : std::string();
    }
    // The controls of the last frame whose ids start with `prefix`, in painting order.
    std::vector<gc::ui::Item> items(std::string_view prefix) const {
        std::vector<gc::ui::Item> out;
        for (const auto& i : gc::ui::frame_items(app).all())
            if (i.id.starts_with(prefix))
                out.push_back(i);
        return out;
    }
    void render() { harness.render(); }
    // Waits for a commit started from the window to end on its worker, then paints the next frame.
    void finish_commit() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (app.committing() && std::chrono::steady_clock::now() < until) {
            app.poll_commit();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        render();
    }
    // Clicks at the centre of a rectangle of the last frame, then paints the next frame.
    void click(const tk::Rect& r) {
        ASSERT_TRUE(r.has_area()) << "clicked a rectangle that was not painted";
        harness.click((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        render();
    }
    // Clicks at the centre of the part of a control that is in sight.
    void click(const gc::ui::Item* item) {
        ASSERT_NE(item, nullptr) << "clicked a control that was not painted";
        click(item->hit);
    }
    void click(double x, double y) {
        harness.click(x, y);
        render();
    }
    void move(double x, double y) {
        harness.deliver(tk::PointerMoveEvent{{x, y}});
        render();
    }
    // Paints frames until the flap has reached its target, as if each frame came long after the last.
    void settle() {
        for (int i = 0; i < 50 && app.flap.position != app.flap_target(); ++i) {
            app.last_frame -= std::chrono::seconds(1);
            render();
        }
        render();
    }
};

inline int distance(tk::Color a, tk::Color b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

inline tk::Point centre(const tk::Rect& r) { return {(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2}; }

inline std::string area_word(gc::ChangeArea area) {
    switch (area) {
    case gc::ChangeArea::Staged: return "Staged";
    case gc::ChangeArea::Unstaged: return "Unstaged";
    case gc::ChangeArea::Untracked: return "Untracked";
    }
    return "Untracked";
}

// The changes panel's row of entry `index` of `area`, which opens its diff.
inline const gc::ui::Item* open_row(const Frame& f, gc::ChangeArea area, size_t index) {
    const auto& list = f.app.entries(area);
    if (index >= list.size())
        return nullptr;
    return f.item("git.change.open:" + area_word(area) + ":" + list[index].path);
}

// The action at the end of that row: stage, unstage, or mark resolved.
inline const gc::ui::Item* row_action(const Frame& f, gc::ChangeArea area, size_t index) {
    const auto& list = f.app.entries(area);
    if (index >= list.size())
        return nullptr;
    for (std::string word : {"Stage", "Unstage", "Resolve"})
        if (const auto* item = f.item("git.change." + word + ":" + area_word(area) + ":" + list[index].path))
            return item;
    return nullptr;
}

} // namespace uitest
