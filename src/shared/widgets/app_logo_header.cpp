#include "shared/widgets/app_logo_header.h"

#include "app/theme/app_theme.h"
#include "shared/widgets/accessible_role.h"
#include "shared/widgets/app_logo_pixels.h"

#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>

#include <algorithm>
#include <cmath>

namespace tovra {

AppLogoHeader::AppLogoHeader(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("appLogoHeader"));
    // The role first: naming the widget already asks for its accessible interface.
    setAccessibleRole(this, AccessibleRole::image);
    setAccessibleName(QStringLiteral("Tovra logo"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

AppLogoHeader::~AppLogoHeader() = default;

bool AppLogoHeader::logoLoaded() const
{
    return !appLogoPixels().isNull();
}

QRectF AppLogoHeader::logoRect() const
{
    const double cardWidth = width();
    const double cardHeight = cardWidth * 9 / 16;
    const double logoWidth = std::min(cardWidth * 0.7, 282.0);
    const QSizeF natural = logoLoaded() ? QSizeF(appLogoPixels().size()) : QSizeF(3, 1);
    const double logoHeight = logoWidth * natural.height() / natural.width();
    return QRectF((cardWidth - logoWidth) / 2, (cardHeight - logoHeight) / 2, logoWidth, logoHeight);
}

void AppLogoHeader::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = activeAppTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(0.5, 0.5, width() - 1.0, width() * 9.0 / 16 - 1.0);
    QPainterPath shape;
    shape.addRoundedRect(card, 28, 28);
    painter.fillPath(shape, theme.card);
    painter.setClipPath(shape);
    const QRectF logo = logoRect();
    const qreal ratio = devicePixelRatioF();
    if (_logo.isNull() || _logoSize != logo.size() || _logo.devicePixelRatio() != ratio) {
        _logo = scaledAppLogoPixels(logo.size(), ratio);
        _logoSize = logo.size();
    }
    if (!_logo.isNull()) {
        // On whole device pixels: a picture placed between them would be resampled.
        painter.drawPixmap(QPointF(std::round(logo.x() * ratio) / ratio, std::round(logo.y() * ratio) / ratio), _logo);
    }
    painter.setClipping(false);
    if (!theme.dark) {
        painter.setPen(QPen(theme.divider, 1));
        painter.drawPath(shape);
    }
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_app_logo_header.cpp"
