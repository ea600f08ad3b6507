#pragma once

#include <QImage>
#include <QPixmap>
#include <QSizeF>

namespace tovra {

// The logo as the client draws it: the pixels of the logo's PNG (kAppLogoResource),
// premultiplied at build time and compiled in, so that drawing it decodes nothing.
// The PNG itself stays the picture the product is made from; the start-up
// harness's reference window draws these same pixels.

// The picture over the compiled-in pixels (no copy).
QImage appLogoPixels();

// The logo `logicalSize` large on a device of `devicePixelRatio`, scaled smoothly
// from the picture; null when the size is empty.
QPixmap scaledAppLogoPixels(QSizeF logicalSize, qreal devicePixelRatio);

} // namespace tovra
