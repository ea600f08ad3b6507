/*
 * Draws line icons with QPainter calls in one shared 24-unit coordinate system, which
 * paintAppGlyph fits into the caller's box. The pixmap, the icon and the widget all end in that
 * one function, so a shape is changed in one place. Two angle units occur side by side: drawArc
 * takes sixteenths of a degree, while QPainterPath::arcTo takes whole degrees. Both count from
 * three o'clock, with positive sweeps running counter-clockwise.
 */
#include "shared/widgets/app_glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace tovra {

namespace {

// The outline mirrors itself about x = 12; closing the path draws the upper left edge back to the
// top point.
QPainterPath shieldPath()
{
    QPainterPath path;
    path.moveTo(12, 2.5);
    path.lineTo(20, 5.5);
    path.lineTo(20, 11);
    path.cubicTo(20, 16, 16.5, 19.8, 12, 21.5);
    path.cubicTo(7.5, 19.8, 4, 16, 4, 11);
    path.lineTo(4, 5.5);
    path.closeSubpath();
    return path;
}

// A padlock; the shackle's right leg ends at `shackleEnd` (11 closed, higher open).
void padlock(QPainter &painter, double shackleEnd)
{
    painter.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
    QPainterPath shackle;
    shackle.moveTo(8, 11);
    shackle.lineTo(8, 7);
    // Starts at the left leg's top (8, 7) and, the sweep being negative, runs clockwise over the
    // top to (16, 7), from where the right leg goes down.
    shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
    shackle.lineTo(16, shackleEnd);
    painter.drawPath(shackle);
    painter.drawLine(QPointF(12, 15), QPointF(12, 17));
}

void powerMark(QPainter &painter)
{
    // Leaves a gap of 70 degrees centred on the top: the arc starts at 125 degrees and sweeps 290,
    // ending at 55. The upright line stands in that gap.
    painter.drawArc(QRectF(5, 5, 14, 14), (90 + 35) * 16, (360 - 70) * 16);
    painter.drawLine(QPointF(12, 3.5), QPointF(12, 11.5));
}

} // namespace

void paintAppGlyph(QPainter &painter, AppGlyph glyph, const QRectF &box, const QColor &color)
{
    // The cases below change pen and brush freely and do not put them back; the restore at the end
    // does that for the caller, so a case must leave by break, not by return.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Every glyph is drawn on a 24 × 24 grid.
    const double scale = std::min(box.width(), box.height()) / 24.0;
    // Centres the grid when the box is not square: a 48 × 24 box at the origin has scale 1 and
    // moves the grid 12 to the right.
    painter.translate(box.center().x() - 12 * scale, box.center().y() - 12 * scale);
    painter.scale(scale, scale);
    // The width is in grid units and grows with the glyph: 2 pixels in a 24-pixel box, 4 in a
    // 48-pixel one.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    switch (glyph) {
    case AppGlyph::globe:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawEllipse(QRectF(8, 3, 8, 18));
        painter.drawLine(QPointF(3, 12), QPointF(21, 12));
        painter.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
        painter.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
        break;
    case AppGlyph::chevronDown:
        painter.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
        break;
    case AppGlyph::shieldOutline:
        painter.drawPath(shieldPath());
        break;
    case AppGlyph::shieldCheck:
        painter.drawPath(shieldPath());
        painter.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.8, 9.5)}));
        break;
    case AppGlyph::openPadlock:
        // The right leg stops at 7.5, which is 3.5 units above the body's top edge at 11, so the
        // lock looks open.
        padlock(painter, 7.5);
        break;
    case AppGlyph::power:
        powerMark(painter);
        break;
    case AppGlyph::powerOff:
        powerMark(painter);
        painter.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case AppGlyph::close:
        painter.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        painter.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
        break;
    case AppGlyph::errorOutline:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        // Dots are filled without a pen, since the outline would add half its width to the radius.
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(12, 16.5), 1.3, 1.3);
        break;
    case AppGlyph::hourglass:
        painter.drawLine(QPointF(6, 3), QPointF(18, 3));
        painter.drawLine(QPointF(6, 21), QPointF(18, 21));
        painter.drawPolygon(QPolygonF({QPointF(7.5, 3), QPointF(16.5, 3), QPointF(12, 12)}));
        painter.drawPolygon(QPolygonF({QPointF(12, 12), QPointF(16.5, 21), QPointF(7.5, 21)}));
        break;
    case AppGlyph::progress:
        pen.setWidthF(2.6);
        // The painter holds its own copy of the pen, so the new width counts only once it is set
        // again. The arc runs from the top through left and bottom to three o'clock, leaving the
        // upper right quarter open.
        painter.setPen(pen);
        painter.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 270 * 16);
        break;
    case AppGlyph::premiumBadge: {
        painter.drawEllipse(QRectF(4, 2.5, 16, 16));
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Ten corners, 36 degrees apart, alternate between the outer radius 5.2 and the inner
            // 2.3. As y grows downwards, -90 degrees is the top: the first corner lies at (12,
            // 5.3).
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const double radius = i % 2 == 0 ? 5.2 : 2.3;
            star << QPointF(12 + radius * std::cos(angle), 10.5 + radius * std::sin(angle));
        }
        painter.setBrush(color);
        painter.drawPolygon(star);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(QPolygonF({QPointF(8.5, 17.5), QPointF(7.5, 22), QPointF(12, 20), QPointF(16.5, 22),
                                        QPointF(15.5, 17.5)}));
        break;
    }
    case AppGlyph::giftCard:
        painter.drawRoundedRect(QRectF(3, 7, 18, 13), 2, 2);
        painter.drawLine(QPointF(3, 12), QPointF(21, 12));
        painter.drawLine(QPointF(10, 7), QPointF(10, 20));
        painter.drawEllipse(QRectF(6.5, 3.5, 3.5, 3.5));
        painter.drawEllipse(QRectF(10, 3.5, 3.5, 3.5));
        break;
    case AppGlyph::wifiOff:
        // Both arcs share the centre (12, 15), with radii 10 and 6, and span 40 to 140 degrees, so
        // they stay parallel and symmetrical about the vertical.
        painter.drawArc(QRectF(2, 5, 20, 20), 40 * 16, 100 * 16);
        painter.drawArc(QRectF(6, 9, 12, 12), 40 * 16, 100 * 16);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(12, 18.5), 1.2, 1.2);
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
        break;
    case AppGlyph::refresh: {
        // The arc begins at 60 degrees, near (15.5, 5.9), which is where the arrowhead sits;
        // moving one means moving the other.
        painter.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawPolygon(QPolygonF({QPointF(13.5, 2.5), QPointF(19.5, 6.2), QPointF(13.5, 9.5)}));
        break;
    }
    case AppGlyph::send:
        // The fourth corner at (6, 12) pulls the back edge inwards to form the notch, from which
        // the fold line starts.
        painter.drawPolygon(QPolygonF({QPointF(3.5, 4), QPointF(21, 12), QPointF(3.5, 20), QPointF(6, 12)}));
        painter.drawLine(QPointF(6, 12), QPointF(13, 12));
        break;
    case AppGlyph::commentAdd: {
        QPainterPath bubble;
        bubble.moveTo(6, 4);
        bubble.lineTo(18, 4);
        bubble.quadTo(20, 4, 20, 6);
        bubble.lineTo(20, 15);
        bubble.quadTo(20, 17, 18, 17);
        bubble.lineTo(8, 17);
        bubble.lineTo(4, 20.5);
        bubble.lineTo(4, 6);
        bubble.quadTo(4, 4, 6, 4);
        painter.drawPath(bubble);
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 13.5));
        painter.drawLine(QPointF(9, 10.5), QPointF(15, 10.5));
        break;
    }
    case AppGlyph::helpOutline: {
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        QPainterPath hook;
        hook.moveTo(9.3, 9.5);
        // The arc's box has its leftmost point at (9.3, 9.5), exactly where the path was moved to;
        // otherwise arcTo would add a joining line.
        hook.arcTo(QRectF(9.3, 6.8, 5.4, 5.4), 180, -230);
        hook.quadTo(12, 12.5, 12, 14);
        painter.drawPath(hook);
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(12, 17.2), 1.2, 1.2);
        break;
    }
    case AppGlyph::supportAgent:
        painter.drawEllipse(QRectF(8, 6.5, 8, 8));
        // The half circle ends at (19, 10) and (5, 10), the points where the two side lines begin.
        painter.drawArc(QRectF(5, 3, 14, 14), 0, 180 * 16);
        painter.drawLine(QPointF(5, 10), QPointF(5, 12.5));
        painter.drawLine(QPointF(19, 10), QPointF(19, 12.5));
        painter.drawPolyline(QPolygonF({QPointF(19, 12.5), QPointF(18, 15.5), QPointF(14.5, 16.5)}));
        painter.drawArc(QRectF(5, 17, 14, 10), 20 * 16, 140 * 16);
        break;
    case AppGlyph::forum:
        painter.drawRoundedRect(QRectF(3, 4, 12, 9), 2, 2);
        painter.drawLine(QPointF(5.5, 13), QPointF(4.5, 16));
        // Nothing is filled, so the front bubble cannot cover this one; the line is left open
        // where the two would overlap.
        painter.drawPolyline(QPolygonF({QPointF(18, 8), QPointF(21, 8), QPointF(21, 17), QPointF(19.5, 17),
                                        QPointF(19.5, 20), QPointF(16, 17), QPointF(9, 17), QPointF(9, 15.5)}));
        break;
    case AppGlyph::schedule:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
        break;
    case AppGlyph::lock:
        padlock(painter, 11);
        break;
    case AppGlyph::cloudOff: {
        QPainterPath cloud;
        cloud.moveTo(7, 19);
        // arcTo joins each arc to the one before with a straight line. The last arc ends at (18,
        // 19), so closing the path back to (7, 19) gives the flat base.
        cloud.arcTo(QRectF(2, 11, 8, 8), 270, -180);
        cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
        cloud.arcTo(QRectF(14, 10, 8, 9), 80, -170);
        cloud.closeSubpath();
        painter.drawPath(cloud);
        painter.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
        break;
    }
    case AppGlyph::group:
        painter.drawEllipse(QRectF(6, 4, 6, 6));
        painter.drawArc(QRectF(3, 13, 12, 12), 0, 180 * 16);
        // The rear figure's head and shoulders are partial arcs, open on the side towards the
        // front figure.
        painter.drawArc(QRectF(13, 5, 5, 5), -90 * 16, 220 * 16);
        painter.drawArc(QRectF(15, 13.5, 7, 9), 0, 110 * 16);
        break;
    case AppGlyph::checkCircle:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawPolyline(QPolygonF({QPointF(8, 12.2), QPointF(10.8, 15), QPointF(16.2, 9.4)}));
        break;
    }
    painter.restore();
}

QPixmap appGlyphPixmap(AppGlyph glyph, const QColor &color, int size)
{
    const double ratio = 2.0; // sharp on high-density displays too
    QPixmap pixmap(QSize(size, size) * ratio);
    // Set before the painter is opened, so that drawing uses logical units: with size 24 the
    // pixmap has 48 × 48 pixels, yet the box below is still 24 wide.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintAppGlyph(painter, glyph, QRectF(0, 0, size, size), color);
    // Painting has to be over before the pixmap is handed out.
    painter.end();
    return pixmap;
}

// The colour is baked into the pixels, so a new colour needs a new icon.
QIcon appGlyphIcon(AppGlyph glyph, const QColor &color, int size)
{
    return QIcon(appGlyphPixmap(glyph, color, size));
}

AppGlyphView::AppGlyphView(AppGlyph glyph, QColor color, int size, QWidget *parent)
    : QWidget(parent)
    , _glyph(glyph)
    , _color(std::move(color))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

// An unchanged glyph and colour cost no repaint; otherwise update() only schedules one, and
// paintEvent reads the stored values.
void AppGlyphView::setGlyph(AppGlyph glyph, const QColor &color)
{
    if (glyph == _glyph && color == _color) {
        return;
    }
    _glyph = glyph;
    _color = color;
    update();
}

void AppGlyphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintAppGlyph(painter, _glyph, QRectF(rect()), _color);
}

} // namespace tovra
