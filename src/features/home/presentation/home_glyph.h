#pragma once

#include <QColor>
#include <QIcon>
#include <QWidget>

class QPainter;

namespace tovra {

// The home tab's line icons, drawn by hand so that they look the same whatever
// fonts the machine has.
enum class HomeGlyph {
    globe,
    chevronDown,
    shieldOutline,
    shieldCheck,
    openPadlock,
    power,
    powerOff,
    close,
    errorOutline,
    hourglass,
    progress,
    premiumBadge,
    giftCard,
    wifiOff,
};

// Draws `glyph` into `box` (a square works best) in `color`.
void paintHomeGlyph(QPainter &painter, HomeGlyph glyph, const QRectF &box, const QColor &color);
QIcon homeGlyphIcon(HomeGlyph glyph, const QColor &color, int size);

// One glyph as a fixed-size widget; `glyph` and `color` are readable by tests.
class HomeGlyphView : public QWidget {
    Q_OBJECT
public:
    HomeGlyphView(HomeGlyph glyph, QColor color, int size, QWidget *parent = nullptr);

    HomeGlyph glyph() const { return _glyph; }
    QColor color() const { return _color; }
    void setGlyph(HomeGlyph glyph, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    HomeGlyph _glyph;
    QColor _color;
};

} // namespace tovra
