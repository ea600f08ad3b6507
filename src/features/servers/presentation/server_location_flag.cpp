/*
 * Draws a small country flag, or a globe in its place, with plain QPainter shapes.
 * ServerLocationFlag::paintEvent() sets the opacity, then either draws the globe or clips to
 * rounded corners and hands over to FlagPainter. FlagPainter scales the painter to a 30 by 20 grid
 * and builds the flag for its country code from the stripes, stars and crescents in Shapes.
 */
#include "features/servers/presentation/server_location_flag.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace tovra {

namespace {

// Flag coordinates below are in this 30 by 20 grid, so changing it means redoing the fixed
// positions of stars and crescents.
constexpr double kWidth = 30;
constexpr double kHeight = 20;
const QColor kWhite = QColor::fromRgba(0xFFFFFFFF);

// The value is 0xAARRGGBB and fromRgba() keeps the alpha, so a colour written without the leading
// FF would be transparent.
QColor argb(quint32 value)
{
    return QColor::fromRgba(value);
}

// Borrows the painter by reference, so it must not outlive the paint() call that made it.
struct Shapes {
    QPainter &p;

    void rect(double x, double y, double w, double h, const QColor &color) const
    {
        p.fillRect(QRectF(x, y, w, h), color);
    }
    // Splits the grid into equal bands, from the top or from the left: three horizontal colours
    // start at 0, 6.67 and 13.33.
    void stripes(const QList<QColor> &colors, bool vertical = false) const
    {
        const double n = colors.size();
        for (int i = 0; i < colors.size(); ++i) {
            if (vertical) {
                rect(i * kWidth / n, 0, kWidth / n, kHeight, colors[i]);
            } else {
                rect(0, i * kHeight / n, kWidth, kHeight / n, colors[i]);
            }
        }
    }
    // Joins ten points, 36 degrees apart, that alternate between the radius r and 0.382 r, the
    // ratio of a regular five-pointed star. As y grows downwards, the default angle points the
    // first tip up; an angle of 0 points it right.
    void star(double cx, double cy, double r, double angle = -std::numbers::pi / 2) const
    {
        QPainterPath path;
        for (int k = 0; k < 10; ++k) {
            const double a = k * std::numbers::pi / 5 + angle;
            const double d = k % 2 == 0 ? r : 0.382 * r;
            const QPointF point(cx + d * std::cos(a), cy + d * std::sin(a));
            if (k == 0) {
                path.moveTo(point);
            } else {
                path.lineTo(point);
            }
        }
        path.closeSubpath();
        p.fillPath(path, kWhite);
    }
    // Cuts a smaller circle, shifted right by d, out of a larger one, leaving the opening on the
    // right. With centre 11, r 5 and d 1.4, the left edge is at 6 and the cut starts at 8.3, so
    // the crescent is 2.3 thick there.
    void crescent(double cx, double cy, double r, double d) const
    {
        QPainterPath outer;
        outer.addEllipse(QPointF(cx, cy), r, r);
        QPainterPath inner;
        inner.addEllipse(QPointF(cx + d, cy), 0.82 * r, 0.82 * r);
        p.fillPath(outer.subtracted(inner), kWhite);
    }
};

void drawGlobe(QPainter &p, const QRectF &box, const QColor &color)
{
    const double size = 22;
    // In the 30 by 20 box this is an 18 by 18 square from (6, 1), which leaves room for the pen's
    // width at top and bottom.
    const QRectF globe(box.center().x() - size / 2 + 2, box.center().y() - size / 2 + 2, size - 4, size - 4);
    QPen pen(color, 1.4);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(globe);
    p.drawEllipse(QRectF(globe.center().x() - globe.width() / 4, globe.top(), globe.width() / 2, globe.height()));
    p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
    p.drawLine(QPointF(globe.center().x(), globe.top()), QPointF(globe.center().x(), globe.bottom()));
}

} // namespace

void FlagPainter::paint(QPainter &painter, const QSizeF &size) const
{
    // Saved so that the scale and render hint do not leak into the caller's later drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size.width() / kWidth, size.height() / kHeight);
    const Shapes s{painter};
    // The comparisons are case-sensitive, so "de" falls through to the plain rectangle, as an
    // unknown code does.
    const QString &code = _countryCode;
    if (code == QLatin1String("DE")) {
        s.stripes({argb(0xFF111111), argb(0xFFDD0000), argb(0xFFFFCE00)});
    } else if (code == QLatin1String("PL")) {
        s.stripes({kWhite, argb(0xFFDC143C)});
    } else if (code == QLatin1String("NL")) {
        s.stripes({argb(0xFFAE1C28), kWhite, argb(0xFF21468B)});
    } else if (code == QLatin1String("FR")) {
        s.stripes({argb(0xFF002395), kWhite, argb(0xFFED2939)}, true);
    } else if (code == QLatin1String("RU")) {
        s.stripes({kWhite, argb(0xFF0039A6), argb(0xFFD52B1E)});
    } else if (code == QLatin1String("TR")) {
        s.rect(0, 0, kWidth, kHeight, argb(0xFFE30A17));
        s.crescent(11, 10, 5, 1.4);
        s.star(17.2, 10, 2.6, 0);
    } else if (code == QLatin1String("SG")) {
        s.stripes({argb(0xFFEF3340), kWhite});
        s.crescent(6, 5, 3.8, 1.6);
        // Five stars sit 72 degrees apart on a circle of radius 2.2 around (10.2, 5), the first at
        // the top, at (10.2, 2.8).
        for (int k = 0; k < 5; ++k) {
            const double theta = 2 * std::numbers::pi * k / 5 - std::numbers::pi / 2;
            s.star(10.2 + 2.2 * std::cos(theta), 5 + 2.2 * std::sin(theta), 1);
        }
    } else if (code == QLatin1String("US")) {
        QList<QColor> colors;
        for (int i = 0; i < 13; ++i) {
            // Even stripes are red, so with 13 of them both the first and the last are red.
            colors.append(i % 2 == 0 ? argb(0xFFB22234) : kWhite);
        }
        s.stripes(colors);
        // As high as seven of the 13 stripes, about 10.77, so its lower edge meets a stripe's
        // edge.
        const double cantonHeight = kHeight * 7 / 13;
        s.rect(0, 0, 12, cantonHeight, argb(0xFF3C3B6E));
        for (int row = 0; row < 9; ++row) {
            const double y = (row + 0.6) * cantonHeight / 9;
            // Even rows have six stars at x 1 to 11, odd rows five at x 2 to 10: 5 × 6 + 4 × 5 =
            // 50.
            for (int x = row % 2 == 0 ? 1 : 2; x <= (row % 2 == 0 ? 11 : 10); x += 2) {
                s.star(x, y, 0.55);
            }
        }
    } else {
        s.rect(0, 0, kWidth, kHeight, argb(0xFF475569));
    }
    painter.restore();
}

ServerLocationFlag::ServerLocationFlag(QString countryCode, bool usable, QWidget *parent)
    : QWidget(parent)
    , _painter(std::move(countryCode))
    , _usable(usable)
{
    setObjectName(QStringLiteral("serverLocationFlag"));
    setFixedSize(int(kWidth), int(kHeight));
    // Decoration only: the card's name says where the server is.
    setAccessibleName(QString());
    // Clicks on the flag go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ServerLocationFlag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before the branch so that it applies to the globe and the flag alike.
    painter.setOpacity(drawOpacity());
    const QRectF box(0, 0, kWidth, kHeight);
    if (showsGlobe()) {
        drawGlobe(painter, box, palette().color(QPalette::WindowText));
        return;
    }
    QPainterPath clip;
    clip.addRoundedRect(box, 3, 3);
    // Set before paint() scales the painter, so the corner radius of 3 is in widget pixels.
    painter.setClipPath(clip);
    _painter.paint(painter, size());
}

} // namespace tovra
