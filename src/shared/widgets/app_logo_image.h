#pragma once

#include <QPixmap>
#include <QSize>
#include <QSizeF>

namespace tovra {

// The logo as a picture: rendered from assets/images/tovra_logo.svg at build time
// (564 x 188, twice its widest use) and compiled in, so that drawing it needs
// neither an SVG renderer nor the fonts its word mark asks for.
inline constexpr const char *kAppLogoResource = ":/tovra/images/tovra_logo.png";

// The picture's size in pixels; empty when it cannot be read.
QSize appLogoSize();

// The logo `logicalSize` large on a device of `devicePixelRatio`, scaled smoothly
// from the picture; null when the picture is missing or the size empty.
QPixmap scaledAppLogo(QSizeF logicalSize, qreal devicePixelRatio);

} // namespace tovra
