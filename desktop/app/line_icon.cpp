/*
 * Draws small named line icons for QML on a 24-unit grid. paint fits that grid to the smaller side
 * of the item and centres it. It then strokes the outline path in the set colour and fills the
 * solid path (the dots of "server" and "lock") with the same colour and no pen. Setting the name
 * or the colour to a new value emits its change signal and schedules a repaint. A name with no
 * outline draws nothing.
 */
#include "line_icon.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace hollowmere {

LineIcon::LineIcon(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // At this default size the grid is drawn at 18/24 = 0.75 scale.
    setImplicitSize(18, 18);
}

void LineIcon::setName(const QString &name)
{
    // An equal value returns early, so bindings that reassign the same name cause no signal and no
    // repaint.
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged();
    update();
}

void LineIcon::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

QPainterPath LineIcon::outline(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("lock")) {
        p.moveTo(8, 11);
        p.lineTo(8, 8);
        // Sweeping −180° from the left side of the 8×8 box centred on (12, 8) draws the shackle's
        // upper half-circle from (8, 8) over to (16, 8).
        p.arcTo(QRectF(8, 4, 8, 8), 180, -180);
        p.lineTo(16, 11);
        // addRoundedRect starts its own closed subpath, so the lock body is separate from the open
        // shackle line above it.
        p.addRoundedRect(QRectF(5, 11, 14, 10), 2.5, 2.5);
    } else if (name == QLatin1String("server")) {
        p.addRoundedRect(QRectF(3.5, 4, 17, 7), 2, 2);
        p.addRoundedRect(QRectF(3.5, 13, 17, 7), 2, 2);
    } else if (name == QLatin1String("person")) {
        p.addEllipse(QPointF(12, 8), 4, 4);
        p.moveTo(4.5, 20.5);
        p.cubicTo(4.5, 16.5, 8, 14.5, 12, 14.5);
        p.cubicTo(16, 14.5, 19.5, 16.5, 19.5, 20.5);
    } else if (name == QLatin1String("at")) {
        p.addEllipse(QPointF(12, 12), 3.8, 3.8);
        p.moveTo(15.8, 8.5);
        p.lineTo(15.8, 13.2);
        p.cubicTo(15.8, 16.8, 20.6, 16.8, 20.6, 12);
        // The 290° arc of the outer ring starts at three o'clock and leaves a gap where the tail
        // at (20.6, 12) meets it.
        p.arcTo(QRectF(3.4, 3.4, 17.2, 17.2), 0, 290);
    } else if (name == QLatin1String("key")) {
        p.addEllipse(QPointF(8, 15.5), 4.5, 4.5);
        p.moveTo(11.2, 12.3);
        p.lineTo(20, 3.5);
        p.moveTo(15.5, 8);
        p.lineTo(18.5, 11);
        p.moveTo(18, 5.5);
        p.lineTo(20.5, 8);
    } else if (name == QLatin1String("eye") || name == QLatin1String("eye-off")) {
        p.moveTo(2.5, 12);
        p.cubicTo(5.5, 6, 18.5, 6, 21.5, 12);
        p.cubicTo(18.5, 18, 5.5, 18, 2.5, 12);
        p.addEllipse(QPointF(12, 12), 3, 3);
        if (name == QLatin1String("eye-off")) {
            p.moveTo(4, 4);
            p.lineTo(20, 20);
        }
    } else if (name == QLatin1String("bubble")) {
        QPainterPath box;
        box.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
        QPainterPath tail;
        tail.moveTo(7, 16);
        tail.lineTo(7, 21);
        tail.lineTo(12.5, 16);
        tail.closeSubpath();
        // Uniting the box with the tail gives one outline, so the stroke does not draw the box
        // edge across the tail's base.
        p = box.united(tail);
    } else if (name == QLatin1String("phone")) {
        p.moveTo(7, 3);
        p.lineTo(10, 3);
        p.lineTo(11.2, 8);
        p.lineTo(8.7, 9.6);
        p.cubicTo(9.8, 12, 12, 14.2, 14.4, 15.3);
        p.lineTo(16, 12.8);
        p.lineTo(21, 14);
        p.lineTo(21, 17);
        p.cubicTo(21, 19.2, 19.3, 21, 17, 21);
        p.cubicTo(9.5, 20.5, 3.5, 14.5, 3, 7);
        p.cubicTo(3, 4.7, 4.8, 3, 7, 3);
        p.closeSubpath();
    } else if (name == QLatin1String("folder")) {
        p.moveTo(3, 6.5);
        p.cubicTo(3, 5.5, 3.5, 5, 4.5, 5);
        p.lineTo(9, 5);
        p.lineTo(11, 7.5);
        p.lineTo(19.5, 7.5);
        p.cubicTo(20.5, 7.5, 21, 8, 21, 9);
        p.lineTo(21, 17.5);
        p.cubicTo(21, 18.5, 20.5, 19, 19.5, 19);
        p.lineTo(4.5, 19);
        p.cubicTo(3.5, 19, 3, 18.5, 3, 17.5);
        p.closeSubpath();
    } else if (name == QLatin1String("shield")) {
        p.moveTo(12, 2.5);
        p.lineTo(19.5, 5.5);
        p.lineTo(19.5, 11);
        p.cubicTo(19.5, 15.8, 16.3, 19.3, 12, 21.5);
        p.cubicTo(7.7, 19.3, 4.5, 15.8, 4.5, 11);
        p.lineTo(4.5, 5.5);
        p.closeSubpath();
        p.moveTo(8.6, 12);
        p.lineTo(11, 14.4);
        p.lineTo(15.6, 9.6);
    } else if (name == QLatin1String("arrow")) {
        p.moveTo(4, 12);
        p.lineTo(20, 12);
        p.moveTo(14, 6);
        p.lineTo(20, 12);
        p.lineTo(14, 18);
    }
    return p;
}

QPainterPath LineIcon::solid(const QString &name)
{
    QPainterPath p;
    if (name == QLatin1String("server")) {
        p.addEllipse(QPointF(7.5, 7.5), 1.2, 1.2);
        p.addEllipse(QPointF(7.5, 16.5), 1.2, 1.2);
    } else if (name == QLatin1String("lock")) {
        p.addEllipse(QPointF(12, 16), 1.3, 1.3);
    }
    return p;
}

void LineIcon::paint(QPainter *painter)
{
    const QPainterPath stroked = outline(m_name);
    if (stroked.isEmpty())
        return;
    // Example: a 30×18 item gives scale 18/24 = 0.75, and the translate below shifts the
    // 18-unit-wide drawing by (30 − 18) / 2 = 6 px to centre it.
    const double scale = std::min(width(), height()) / 24.0;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate((width() - 24 * scale) / 2, (height() - 24 * scale) / 2);
    painter->scale(scale, scale);
    // Thin icons vanish when small; keep the line about 1.6 px on screen.
    QPen pen(m_color, std::max(1.8, 1.6 / scale), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(stroked);
    // With the pen off, the solid dots are filled without an outline around them. For icons with
    // no solid part, the empty path draws nothing.
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_color);
    painter->drawPath(solid(m_name));
}

} // namespace hollowmere
