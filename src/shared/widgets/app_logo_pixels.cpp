#include "shared/widgets/app_logo_pixels.h"

#include "shared/widgets/app_logo_pixel_data.h"

#include <cmath>
#include <iterator>

namespace tovra {

static_assert(std::size(kAppLogoPixels) == std::size_t(kAppLogoWidth) * kAppLogoHeight);

QImage appLogoPixels()
{
    return QImage(reinterpret_cast<const uchar *>(kAppLogoPixels), kAppLogoWidth, kAppLogoHeight,
                  qsizetype(kAppLogoWidth) * 4, QImage::Format_ARGB32_Premultiplied);
}

QPixmap scaledAppLogoPixels(QSizeF logicalSize, qreal devicePixelRatio)
{
    const QSize pixels(int(std::lround(logicalSize.width() * devicePixelRatio)),
                       int(std::lround(logicalSize.height() * devicePixelRatio)));
    if (pixels.isEmpty()) {
        return {};
    }
    // Scaled as the PNG's straight-alpha picture would be, so that it looks the same
    // at every size: Qt area-averages such a picture's premultiplied pixels when it
    // is made more than twice smaller, and paints it filtered from its straight
    // pixels otherwise. The splash's usual size is the first case, which needs no
    // conversion at all.
    const QImage logo = appLogoPixels();
    const bool averaged = pixels.width() * 2 < logo.width() || pixels.height() * 2 < logo.height();
    const QImage source = averaged ? logo : logo.convertToFormat(QImage::Format_ARGB32);
    QPixmap pixmap = QPixmap::fromImage(source.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

} // namespace tovra
