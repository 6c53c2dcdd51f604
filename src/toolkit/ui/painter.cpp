/*
 * Draws toolkit shapes through a wrapped QPainter, converting Rect, Point and Color to Qt types.
 * Rectangles with no area are skipped, and rounded radii are clamped to half the shorter side.
 * Clips nest: each push_clip saves the painter state, intersects the clip and multiplies the
 * opacity. Each push_clip must be matched by a pop_clip, which m_depth checks.
 */
#include "toolkit/ui/painter.h"

#include <QPainter>
#include <QPainterPath>

#include <cassert>

#include "toolkit/ui/theme.h"

namespace tk {
namespace {

QColor qcolor(Color c) { return QColor(c.r, c.g, c.b, c.a); }
QRectF qrect(const Rect& r) { return QRectF(r.x0, r.y0, r.width(), r.height()); }

} // namespace

void Painter::fill_rect(const Rect& r, Color c) {
    if (!r.has_area())
        return;
    m_painter.fillRect(qrect(r), qcolor(c));
}

void Painter::fill_round(const Rect& r, double radius, Color c) {
    if (!r.has_area())
        return;
    // A 10 by 6 rectangle with radius 8 gets radius 3, which gives a capsule.
    radius = std::min({radius, r.width() / 2, r.height() / 2});
    m_painter.setPen(Qt::NoPen);
    m_painter.setBrush(qcolor(c));
    m_painter.drawRoundedRect(qrect(r), radius, radius);
}

void Painter::card(const Rect& r, double radius, Color fill, const Theme& theme) {
    if (!r.has_area())
        return;
    radius = std::min({radius, r.width() / 2, r.height() / 2});
    m_painter.setPen(QPen(qcolor(theme.edge_on(fill)), 1.0));
    m_painter.setBrush(qcolor(fill));
    // Insetting by half a pixel keeps the one-pixel edge inside r instead of straddling its
    // border.
    m_painter.drawRoundedRect(qrect(r).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void Painter::line(Point a, Point b, double width, Color c) {
    QPen pen(qcolor(c), width);
    // Flat caps end the line exactly at a and b rather than half the width beyond them.
    pen.setCapStyle(Qt::FlatCap);
    m_painter.setPen(pen);
    m_painter.drawLine(QPointF(a.x, a.y), QPointF(b.x, b.y));
}

void Painter::cubic(Point a, Point b, Point c, Point d, double width, double miter_limit, Color color) {
    QPainterPath path(QPointF(a.x, a.y));
    path.cubicTo(QPointF(b.x, b.y), QPointF(c.x, c.y), QPointF(d.x, d.y));
    QPen pen(qcolor(color), width);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(miter_limit);
    pen.setCapStyle(Qt::FlatCap);
    m_painter.setPen(pen);
    m_painter.setBrush(Qt::NoBrush);
    m_painter.drawPath(path);
}

void Painter::disc(Point center, double radius, Color c) {
    m_painter.setPen(Qt::NoPen);
    m_painter.setBrush(qcolor(c));
    m_painter.drawEllipse(QPointF(center.x, center.y), radius, radius);
}

void Painter::push_clip(const Rect& r, double opacity) {
    m_painter.save();
    m_painter.setClipRect(qrect(r), Qt::IntersectClip);
    // Opacity compounds with the enclosing clips: 0.5 inside 0.5 paints at 0.25.
    m_painter.setOpacity(m_painter.opacity() * opacity);
    ++m_depth;
}

void Painter::pop_clip() {
    assert(m_depth > 0 && "pop_clip without push_clip");
    m_painter.restore();
    --m_depth;
}

} // namespace tk
