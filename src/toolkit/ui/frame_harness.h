#pragma once

// Renders an application offscreen, one frame at a time, into an image that can be probed or saved as
// PNG. No display is needed (Qt's offscreen platform). Events can be delivered between frames.

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "toolkit/ui/application.h"
#include "toolkit/ui/document.h"
#include "toolkit/ui/theme.h"

class QImage;

namespace tk {

class Window;

class FrameHarness {
public:
    // `document` is used when given; otherwise the harness keeps an in-memory one.
    FrameHarness(std::unique_ptr<Application> app, int width, int height, ThemeMode theme,
                 Document* document = nullptr);
    ~FrameHarness();

    Application& app();
    Window& window() { return *m_window; }
    Document& document() { return *m_document; }

    // Draws one frame (with the text inputs it placed) into the image.
    void render();
    Color pixel(int x, int y) const;
    int width() const { return m_width; }
    int height() const { return m_height; }
    const QImage& image() const;
    // Renders a frame and writes it as PNG.
    base::Result<void> render_png(const std::filesystem::path& path);

    // Lays out the next frames at a logical size that may be fractional; the image covers it.
    void resize(double width, double height);

    bool deliver(const Event& event);
    // Convenience: a pointer move to and a primary press and release at (x, y), in logical units.
    // A click with Shift or Ctrl held.
    void click_with(double x, double y, Modifiers modifiers);
    void click(double x, double y);

private:
    int m_width, m_height;
    Size m_size;
    std::unique_ptr<Document> m_own_document;
    Document* m_document = nullptr;
    std::unique_ptr<Window> m_window;
    std::unique_ptr<QImage> m_image;
};

} // namespace tk
