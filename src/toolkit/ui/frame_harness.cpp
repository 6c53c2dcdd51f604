/*
 * Drives a Window offscreen over a given document or a private in-memory one, painting each frame
 * into an ARGB image, with events delivered between frames. m_size keeps the logical size, which
 * may be fractional and is what frame receives; m_width and m_height are the whole-pixel image
 * size.
 */
#include "toolkit/ui/frame_harness.h"

#include <cmath>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include "toolkit/ui/window.h"

namespace tk {

FrameHarness::FrameHarness(std::unique_ptr<Application> app, int width, int height, ThemeMode theme,
                           Document* document)
    : m_width(width), m_height(height), m_size{static_cast<double>(width), static_cast<double>(height)} {
    // The owned document is declared before the window, so the window is destroyed first and never
    // outlives the document it refers to.
    if (!document) {
        m_own_document = std::make_unique<Document>(Document::in_memory());
        document = m_own_document.get();
    }
    m_document = document;
    m_window = std::make_unique<Window>(std::move(app), *document, Theme::for_mode(theme));
    // Keeps the widget off screen even on a real display.
    m_window->widget().setAttribute(Qt::WA_DontShowOnScreen);
    m_window->resize(width, height);
    m_image = std::make_unique<QImage>(width, height, QImage::Format_ARGB32_Premultiplied);
}

FrameHarness::~FrameHarness() = default;

Application& FrameHarness::app() { return m_window->app(); }
const QImage& FrameHarness::image() const { return *m_image; }

void FrameHarness::render() {
    // Clears to opaque black so that pixels the frame leaves untouched read as black rather than
    // as the previous frame.
    m_image->fill(Qt::black);
    QPainter painter(m_image.get());
    m_window->frame(painter, m_size);
    m_window->render_inputs(painter);
}

Color FrameHarness::pixel(int x, int y) const {
    QRgb p = m_image->pixel(x, y);
    return {static_cast<uint8_t>(qRed(p)), static_cast<uint8_t>(qGreen(p)), static_cast<uint8_t>(qBlue(p)),
            static_cast<uint8_t>(qAlpha(p))};
}

base::Result<void> FrameHarness::render_png(const std::filesystem::path& path) {
    render();
    if (!m_image->convertToFormat(QImage::Format_RGB32).save(QString::fromStdString(path.string()), "PNG"))
        return base::fail("cannot write PNG to " + path.string());
    return {};
}

void FrameHarness::resize(double width, double height) {
    m_size = {width, height};
    // Rounded up so the image covers the whole logical area: 640.5 by 480 gives a 641 by 480
    // image.
    m_width = static_cast<int>(std::ceil(width));
    m_height = static_cast<int>(std::ceil(height));
    m_window->resize(m_width, m_height);
    *m_image = QImage(m_width, m_height, QImage::Format_ARGB32_Premultiplied);
}

bool FrameHarness::deliver(const Event& event) { return m_window->deliver(event); }

void FrameHarness::click(double x, double y) { click_with(x, y, {}); }

void FrameHarness::click_with(double x, double y, Modifiers modifiers) {
    // Positions are logical but events carry device pixels, so at scale 2 a click at (10, 20) is
    // delivered at (20, 40).
    double s = m_window->scale();
    deliver(PointerMoveEvent{{x * s, y * s}});
    deliver(PointerButtonEvent{PointerButton::Primary, true, {x * s, y * s}, modifiers});
    deliver(PointerButtonEvent{PointerButton::Primary, false, {x * s, y * s}, modifiers});
}

} // namespace tk
