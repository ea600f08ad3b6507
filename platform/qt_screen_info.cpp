/*
 * Translates Qt's QScreen and cursor data into the platform's display types; both display queries
 * build their answer through describe().
 */
#include "platform/qt_screen_info.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <stdexcept>

namespace tovra {

DisplayInfo QtScreenInfo::describe(const QScreen &screen)
{
    DisplayInfo info;
    const QRect full = screen.geometry();
    const QRect available = screen.availableGeometry();
    info.size = QSizeF(full.size());
    info.visibleSize = QSizeF(available.size());
    // Desktop coordinates, not relative to the screen: with a second screen starting at x = 1920
    // and a 40-unit panel on top, this is (1920, 40).
    info.visiblePosition = QPointF(available.topLeft());
    info.scaleFactor = screen.devicePixelRatio();
    return info;
}

QCoro::Task<DisplayInfo> QtScreenInfo::primaryDisplay()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        throw std::runtime_error("screen information: no display is connected");
    }
    co_return describe(*screen);
}

QCoro::Task<QList<DisplayInfo>> QtScreenInfo::allDisplays()
{
    QList<DisplayInfo> out;
    // With no screen connected this gives an empty list, where primaryDisplay() throws.
    const auto screens = QGuiApplication::screens();
    for (const QScreen *screen : screens) {
        out.append(describe(*screen));
    }
    co_return out;
}

QCoro::Task<QPointF> QtScreenInfo::cursorPosition() { co_return QPointF(QCursor::pos()); }

} // namespace tovra
