#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

class QPainter;

namespace tovra {

// The app's line icons, drawn by hand in the theme's colours so that they look
// the same whatever fonts and system icons the machine has.
enum class AppGlyph {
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
    refresh,
    send,
    commentAdd,
    helpOutline,
    supportAgent,
    forum,
    schedule,
    lock,
    cloudOff,
    group,
    checkCircle,
};

// Draws `glyph` into `box` (a square works best) in `color`.
void paintAppGlyph(QPainter &painter, AppGlyph glyph, const QRectF &box, const QColor &color);
// `size` is in device-independent pixels; the picture is drawn at twice that
// for high-density displays.
QPixmap appGlyphPixmap(AppGlyph glyph, const QColor &color, int size);
QIcon appGlyphIcon(AppGlyph glyph, const QColor &color, int size);

// One glyph as a fixed-size widget; `glyph` and `color` are readable by tests.
class AppGlyphView : public QWidget {
    Q_OBJECT
public:
    AppGlyphView(AppGlyph glyph, QColor color, int size, QWidget *parent = nullptr);

    AppGlyph glyph() const { return _glyph; }
    QColor color() const { return _color; }
    void setGlyph(AppGlyph glyph, const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppGlyph _glyph;
    QColor _color;
};

} // namespace tovra
