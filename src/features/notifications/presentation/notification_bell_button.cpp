/*
 * Draws the bell and its badge by hand on top of a normal tool button, which supplies the hover
 * and click behaviour. The count is fixed at construction, as are the tooltip and the accessible
 * name made from it, so a new count or language needs a new button.
 */
#include "features/notifications/presentation/notification_bell_button.h"

#include "app/theme/app_theme.h"
#include "shared/widgets/screen_text.h"

#include <QPainter>
#include <QPainterPath>

namespace tovra {

NotificationBellButton::NotificationBellButton(int unreadCount, std::function<void()> onPressed, QWidget *parent)
    : QToolButton(parent)
    , _count(unreadCount)
{
    setObjectName(QStringLiteral("notificationBell"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    const bool ru = screenIsRussian();
    setToolTip(tooltipFor(unreadCount, ru));
    setAccessibleName(toolTip());
    connect(this, &QToolButton::clicked, this, [onPressed] {
        if (onPressed) {
            onPressed();
        }
    });
}

// Empty for zero and for negative counts; paintEvent uses that as its test for drawing no badge.
QString NotificationBellButton::badgeText() const
{
    return _count > 0 ? QString::number(_count) : QString();
}

QString NotificationBellButton::tooltipFor(int unreadCount, bool ru)
{
    if (unreadCount < 1) {
        return ru ? QStringLiteral("Уведомления") : QStringLiteral("Notifications");
    }
    const QString count = QString::number(unreadCount);
    return ru ? QStringLiteral("Уведомления: ") + count + QStringLiteral(" непрочитанных")
              : QStringLiteral("Notifications: ") + count + QStringLiteral(" unread");
}

void NotificationBellButton::paintEvent(QPaintEvent *event)
{
    // The base paints first, so its background lies under the bell.
    QToolButton::paintEvent(event);
    const AppTheme &theme = activeAppTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The outlined bell, centred.
    const QRectF box = QRectF(rect()).adjusted(11, 10, -11, -12);
    // At the hinted size of 44 by 44 the box runs from (11, 10) to (33, 32), and the points below
    // are offsets from its edges.
    QPainterPath bell;
    const qreal cx = box.center().x();
    bell.moveTo(box.left(), box.bottom() - 3);
    bell.quadTo(box.left() + 3, box.bottom() - 6, box.left() + 3, box.top() + box.height() * 0.45);
    bell.cubicTo(box.left() + 3, box.top() + 1, box.right() - 3, box.top() + 1, box.right() - 3,
                 box.top() + box.height() * 0.45);
    bell.quadTo(box.right() - 3, box.bottom() - 6, box.right(), box.bottom() - 3);
    bell.closeSubpath();
    painter.setPen(QPen(theme.appBarForeground, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(bell);
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. Starting
    // at 180 and spanning 180 gives the lower half of the circle.
    painter.drawArc(QRectF(cx - 3, box.bottom() - 3, 6, 6), 180 * 16, 180 * 16);
    painter.drawLine(QPointF(cx, box.top() - 1.5), QPointF(cx, box.top() + 1));

    const QString badge = badgeText();
    if (badge.isEmpty()) {
        return;
    }
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setBold(true);
    painter.setFont(font);
    const int textWidth = QFontMetrics(font).horizontalAdvance(badge);
    // Text up to 8 pixels wide keeps the pill at 16, a circle with the radius of 8; 20 pixels of
    // text make it 28. The right edge stays 3 pixels from the button's edge, so longer numbers
    // grow to the left.
    const qreal w = std::max<qreal>(16, textWidth + 8);
    const QRectF pill(width() - w - 3, 4, w, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.primary);
    painter.drawRoundedRect(pill, 8, 8);
    painter.setPen(theme.onPrimary);
    painter.drawText(pill, Qt::AlignCenter, badge);
}

} // namespace tovra
