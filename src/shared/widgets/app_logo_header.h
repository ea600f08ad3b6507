#pragma once

#include <QWidget>

class QSvgRenderer;

namespace tovra {

// The logo card: as wide as its parent, 16:9, rounded by 28, with the logo at 70 %
// of its width (at most 282). The logo is compiled in, so it always loads.
class AppLogoHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kLogoResource = ":/tovra/images/tovra_logo.svg";

    explicit AppLogoHeader(QWidget *parent = nullptr);
    ~AppLogoHeader() override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 9 / 16; }
    QSize sizeHint() const override { return QSize(358, 201); }
    // Whether the logo image was found and parsed.
    bool logoLoaded() const;
    // Where the logo is drawn inside the card.
    QRectF logoRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSvgRenderer *_logo;
};

} // namespace tovra
