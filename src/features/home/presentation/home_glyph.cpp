/*
 * Paints a set of line icons from painter primitives and offers them in three forms: straight onto
 * a painter, as a QIcon, and as a small widget. paintHomeGlyph holds all the shapes; homeGlyphIcon
 * calls it on a pixmap and HomeGlyphView on itself, so a changed shape shows in each form.
 * Coordinates are in grid units, and the box decides the final size.
 */
#include "features/home/presentation/home_glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace tovra {

namespace {

// Runs clockwise from the top centre down to the tip at (12, 21.5) and back up, mirrored about x =
// 12. The plain and the ticked shield share it.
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

void powerMark(QPainter &painter)
{
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc starts at 125° and sweeps 290° to 55°, leaving a 70° gap centred on the top for the
    // upright line.
    painter.drawArc(QRectF(5, 5, 14, 14), (90 + 35) * 16, (360 - 70) * 16);
    painter.drawLine(QPointF(12, 3.5), QPointF(12, 11.5));
}

} // namespace

void paintHomeGlyph(QPainter &painter, HomeGlyph glyph, const QRectF &box, const QColor &color)
{
    // Paired with the restore at the end, so the caller's transform, pen, brush and hints survive
    // the drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Every glyph is drawn on a 24 × 24 grid.
    const double scale = std::min(box.width(), box.height()) / 24.0;
    // Puts grid point (12, 12) on the centre of the box. A 48 × 24 box gives scale 1 and a shift
    // of (12, 0), so the glyph sits in the middle instead of being stretched.
    painter.translate(box.center().x() - 12 * scale, box.center().y() - 12 * scale);
    painter.scale(scale, scale);
    // The width is in grid units and scales with the glyph: at 48 px the stroke is 4 px wide.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    switch (glyph) {
    case HomeGlyph::globe:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawEllipse(QRectF(8, 3, 8, 18));
        painter.drawLine(QPointF(3, 12), QPointF(21, 12));
        painter.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
        painter.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
        break;
    case HomeGlyph::chevronDown:
        painter.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
        break;
    case HomeGlyph::shieldOutline:
        painter.drawPath(shieldPath());
        break;
    case HomeGlyph::shieldCheck:
        painter.drawPath(shieldPath());
        painter.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.8, 9.5)}));
        break;
    case HomeGlyph::openPadlock: {
        painter.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 7);
        // Sweeps clockwise over the top from (8, 7) to (16, 7). The right leg then ends at 7.5,
        // well above the body's edge at 11, which makes the lock look open.
        shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
        shackle.lineTo(16, 7.5);
        painter.drawPath(shackle);
        painter.drawLine(QPointF(12, 15), QPointF(12, 17));
        break;
    }
    case HomeGlyph::power:
        powerMark(painter);
        break;
    case HomeGlyph::powerOff:
        powerMark(painter);
        painter.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case HomeGlyph::close:
        painter.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
        painter.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
        break;
    case HomeGlyph::errorOutline:
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        painter.setBrush(color);
        // The dot is filled without an outline, because the 2-unit stroke would make it much
        // larger than its 1.3 radius.
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(12, 16.5), 1.3, 1.3);
        break;
    case HomeGlyph::hourglass:
        painter.drawLine(QPointF(6, 3), QPointF(18, 3));
        painter.drawLine(QPointF(6, 21), QPointF(18, 21));
        painter.drawPolygon(QPolygonF({QPointF(7.5, 3), QPointF(16.5, 3), QPointF(12, 12)}));
        painter.drawPolygon(QPolygonF({QPointF(12, 12), QPointF(16.5, 21), QPointF(7.5, 21)}));
        break;
    case HomeGlyph::progress:
        pen.setWidthF(2.6);
        painter.setPen(pen);
        // Runs from the top counter-clockwise to three o'clock, so the upper right quarter stays
        // open.
        painter.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 270 * 16);
        break;
    case HomeGlyph::premiumBadge: {
        painter.drawEllipse(QRectF(4, 2.5, 16, 16));
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Ten points 36° apart alternate between the outer and inner radius, giving five tips.
            // It starts at -90°, which is up because y grows downwards: the first point is (12,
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
    case HomeGlyph::giftCard:
        painter.drawRoundedRect(QRectF(3, 7, 18, 13), 2, 2);
        painter.drawLine(QPointF(3, 12), QPointF(21, 12));
        painter.drawLine(QPointF(10, 7), QPointF(10, 20));
        painter.drawEllipse(QRectF(6.5, 3.5, 3.5, 3.5));
        painter.drawEllipse(QRectF(10, 3.5, 3.5, 3.5));
        break;
    case HomeGlyph::wifiOff:
        // Both arcs belong to circles centred on (12, 15) and cover 40° to 140°, so they stay
        // parallel.
        painter.drawArc(QRectF(2, 5, 20, 20), 40 * 16, 100 * 16);
        painter.drawArc(QRectF(6, 9, 12, 12), 40 * 16, 100 * 16);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(12, 18.5), 1.2, 1.2);
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
        break;
    }
    painter.restore();
}

QIcon homeGlyphIcon(HomeGlyph glyph, const QColor &color, int size)
{
    const double ratio = 2.0; // sharp on high-density displays too
    // Twice the logical size in real pixels: size 24 gives a 48 × 48 pixmap, while the painter
    // still works in 0 to 24.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintHomeGlyph(painter, glyph, QRectF(0, 0, size, size), color);
    painter.end();
    return QIcon(pixmap);
}

HomeGlyphView::HomeGlyphView(HomeGlyph glyph, QColor color, int size, QWidget *parent)
    : QWidget(parent)
    , _glyph(glyph)
    , _color(std::move(color))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void HomeGlyphView::setGlyph(HomeGlyph glyph, const QColor &color)
{
    // Callers may set the same glyph repeatedly; only a real change causes a repaint.
    if (glyph == _glyph && color == _color) {
        return;
    }
    _glyph = glyph;
    _color = color;
    update();
}

void HomeGlyphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintHomeGlyph(painter, _glyph, QRectF(rect()), _color);
}

} // namespace tovra
