#include "shared/widgets/app_logo_image.h"

#include <QImageReader>
#include <QString>

#include <cmath>

namespace tovra {

namespace {

// Qt's own PNG reader alone: guessing the format would load every image format
// plugin there is (and Qt SVG with one of them) to ask each whether it reads it.
class LogoReader : public QImageReader {
public:
    LogoReader() : QImageReader(QString::fromLatin1(kAppLogoResource), "png") { setAutoDetectImageFormat(false); }
};

} // namespace

QSize appLogoSize()
{
    // Read from the file's header: the picture is decoded only to be drawn.
    static const QSize size = LogoReader().size();
    return size;
}

QPixmap scaledAppLogo(QSizeF logicalSize, qreal devicePixelRatio)
{
    const QSize pixels(int(std::lround(logicalSize.width() * devicePixelRatio)),
                       int(std::lround(logicalSize.height() * devicePixelRatio)));
    const QImage image = pixels.isEmpty() ? QImage() : LogoReader().read();
    if (image.isNull()) {
        return {};
    }
    // Area-averaged: the picture is drawn smaller than it was rendered.
    QPixmap pixmap = QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

} // namespace tovra
