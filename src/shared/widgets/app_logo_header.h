#pragma once

#include <QPixmap>
#include <QWidget>

namespace tovra {

// The logo card: as wide as its parent, 16:9, rounded by 28, with the logo at 70 %
// of its width (at most 282). The logo is a picture compiled in, so it always loads.
class AppLogoHeader : public QWidget {
    Q_OBJECT
public:
    explicit AppLogoHeader(QWidget *parent = nullptr);
    ~AppLogoHeader() override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 9 / 16; }
    QSize sizeHint() const override { return QSize(358, 201); }
    // Whether the logo picture was found and read.
    bool logoLoaded() const;
    // Where the logo is drawn inside the card.
    QRectF logoRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The logo at the size and pixel ratio it was last drawn at.
    QPixmap _logo;
    QSizeF _logoSize;
};

} // namespace tovra
