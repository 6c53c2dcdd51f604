/*
 * Measures and draws single-line and wrapped UTF-8 text through Qt. TextRenderer owns a Fonts
 * cache holding faces keyed by a packed style key, plus shaped single lines keyed by that key's
 * bytes followed by the text. measure, draw and draw_elided go through the shaped cache, so a
 * repeated string is laid out only once. elide asks the font metrics directly, and wrapped text is
 * laid out afresh on each call by layout_lines. Drawing sets the pen on the painter's underlying
 * QPainter and leaves it set afterwards.
 */
#include "toolkit/ui/text.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QTextLayout>

#include <cmath>
#include <unordered_map>

#include "toolkit/ui/painter.h"

namespace tk {
namespace {

constexpr const char* k_sans = "DejaVu Sans";
constexpr const char* k_mono = "DejaVu Sans Mono";

QString qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Line feeds in wrapped text break lines.
QString paragraph(std::string_view s) { return qstring(s).replace(QChar('\n'), QChar::LineSeparator); }

// Weights 0 to 2 map directly; 3 and any other value, negative ones included, give bold.
int qt_weight(int weight) {
    switch (weight) {
    case 0: return QFont::Normal;
    case 1: return QFont::Medium;
    case 2: return QFont::DemiBold;
    default: return QFont::Bold;
    }
}

// The metrics are built from the same font that draws, so measured widths and heights match what
// is drawn.
struct Face {
    QFont font;
    QFontMetricsF metrics;
    explicit Face(const QFont& f) : font(f), metrics(f) {}
};

// One line of text shaped once: its glyph runs (fallback fonts included), its width, and how far its
// layout's baseline lies above the face's own.
struct Shaped {
    QList<QGlyphRun> runs;
    double width = 0;
    double dy = 0;
};

// Quarter units are fine enough for every size in use.
uint32_t style_key(const TextStyle& s) {
    // Bits are packed as size in quarter units from bit 8 up, weight in bits 1–7 and mono in bit
    // 0. For example, size 13, weight 2 and mono give 52<<8 | 2<<1 | 1 = 13317. Sizes 13 and 13.1
    // both round to 52 and share a face.
    return static_cast<uint32_t>(std::lround(s.size * 4)) << 8 | (s.weight & 0x7f) << 1 | (s.mono ? 1 : 0);
}

// Frames repeat most of their strings; past this many the cache starts over.
constexpr size_t k_shaped_limit = 8192;

} // namespace

struct TextRenderer::Fonts {
    std::unordered_map<uint32_t, std::unique_ptr<Face>> faces;
    std::unordered_map<std::string, Shaped> shaped;

    const Shaped& shape(std::string_view text, const TextStyle& s) {
        uint32_t sk = style_key(s);
        // The key starts with the four raw bytes of the style key, so the same text in two styles
        // is cached twice.
        std::string key(reinterpret_cast<const char*>(&sk), sizeof sk);
        key.append(text);
        auto it = shaped.find(key);
        if (it != shaped.end())
            return it->second;
        // There is no eviction: the whole map is dropped at once and refilled as later frames ask
        // again.
        if (shaped.size() >= k_shaped_limit)
            shaped.clear();
        Face& f = face(s);
        QString q = qstring(text);
        // This path draws a single line, so line feeds become spaces instead of breaks.
        q.replace(QChar('\n'), QChar(' '));
        QTextLayout layout(q, f.font);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        Shaped out;
        // When no valid line comes out, the runs stay empty and dy stays 0, but the width is still
        // measured below.
        if (line.isValid()) {
            out.runs = layout.glyphRuns();
            // dy is negative when a fallback font raises the line's ascent. draw adds dy to y, so
            // the baseline stays at the face's ascent below the top.
            out.dy = f.metrics.ascent() - line.ascent();
        }
        out.width = f.metrics.horizontalAdvance(q);
        return shaped.emplace(std::move(key), std::move(out)).first->second;
    }

    Face& face(const TextStyle& s) {
        uint32_t key = style_key(s);
        auto it = faces.find(key);
        if (it != faces.end())
            return *it->second;
        QFont font(s.mono ? k_mono : k_sans);
        // Logical units are pixels at 96 dots per inch.
        font.setPointSizeF(s.size * 0.75);
        font.setWeight(qt_weight(s.weight));
        font.setStyleHint(s.mono ? QFont::Monospace : QFont::SansSerif);
        // Kerning is turned off for the mono face so that characters keep to fixed columns.
        font.setKerning(!s.mono);
        return *faces.emplace(key, std::make_unique<Face>(font)).first->second;
    }
};

TextRenderer::TextRenderer() : m_fonts(std::make_unique<Fonts>()) {}
TextRenderer::~TextRenderer() = default;

Size TextRenderer::measure(std::string_view text, const TextStyle& style) {
    Face& f = m_fonts->face(style);
    // The height comes from the face metrics rather than the shaped line, so every string in one
    // style reports the same height.
    return {m_fonts->shape(text, style).width, f.metrics.height()};
}

std::string TextRenderer::elide(std::string_view text, double width, const TextStyle& style) {
    Face& f = m_fonts->face(style);
    QString q = qstring(text);
    // Text that already fits comes back unchanged. Otherwise a negative width is clamped to 0
    // before eliding.
    if (f.metrics.horizontalAdvance(q) <= width)
        return std::string(text);
    return f.metrics.elidedText(q, Qt::ElideRight, std::max(width, 0.0)).toStdString();
}

double TextRenderer::draw(Painter& painter, std::string_view text, double x, double y, const TextStyle& style,
                          Color color) {
    // Empty text returns 0 without touching the cache or the pen.
    if (text.empty())
        return 0;
    const Shaped& shaped = m_fonts->shape(text, style);
    QPainter& p = painter.qt();
    p.setPen(QColor(color.r, color.g, color.b, color.a));
    // Each glyph run carries its own glyph positions; only the shared origin is shifted, by dy.
    for (const QGlyphRun& run : shaped.runs)
        p.drawGlyphRun(QPointF(x, y + shaped.dy), run);
    return shaped.width;
}

double TextRenderer::draw_elided(Painter& painter, std::string_view text, double x, double y, double width,
                                 const TextStyle& style, Color color) {
    // The elided string is shaped and cached like any other string.
    return draw(painter, elide(text, width, style), x, y, style, color);
}

namespace {

// Lays the text out in lines of at most `max_width`; returns the total height.
double layout_lines(QTextLayout& layout, double max_width) {
    layout.beginLayout();
    double height = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(max_width, 1.0));
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

} // namespace

double TextRenderer::wrapped_height(std::string_view text, double max_width, const TextStyle& style) {
    Face& f = m_fonts->face(style);
    QTextLayout layout(paragraph(text), f.font);
    // Wrapped layouts are not cached, so every call shapes the text again.
    return layout_lines(layout, max_width);
}

double TextRenderer::draw_wrapped(Painter& painter, std::string_view text, double x, double y, double max_width,
                                  const TextStyle& style, Color color) {
    Face& f = m_fonts->face(style);
    QTextLayout layout(paragraph(text), f.font);
    double height = layout_lines(layout, max_width);
    QPainter& p = painter.qt();
    p.setPen(QColor(color.r, color.g, color.b, color.a));
    // The layout draws its lines at the positions layout_lines gave them, offset by (x, y).
    layout.draw(&p, QPointF(x, y));
    return height;
}

} // namespace tk
