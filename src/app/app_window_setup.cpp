/*
 * Places and shapes the application's window through WindowControl, each step awaited before the
 * next. Both passes give the window kAppWindowSize as its size, minimum and maximum, and call
 * centreWindow(), which picks a display by the cursor, takes its visible area and works out the
 * origin from the window's current bounds. The plain functions hold the geometry and touch no
 * window. The window and the screens are taken by reference, so both must outlive the running
 * task.
 */
#include "app/app_window_setup.h"

#include "app/theme/app_theme.h"
#include "platform/window_control.h"

#include <algorithm>

namespace tovra {

DisplayInfo displayHoldingCursor(const DisplayInfo &primary, const QList<DisplayInfo> &displays, QPointF cursor)
{
    // The right and bottom edges are exclusive, so displays that touch do not both claim a point:
    // with two 1920-wide displays at x 0 and 1920, a cursor at x 1920 belongs to the second.
    for (const DisplayInfo &display : displays) {
        const QPointF origin = display.visiblePosition.value_or(QPointF(0, 0));
        const double left = origin.x();
        const double top = origin.y();
        const double right = left + display.size.width();
        const double bottom = top + display.size.height();
        if (left <= cursor.x() && cursor.x() < right && top <= cursor.y() && cursor.y() < bottom) {
            return display;
        }
    }
    return primary;
}

QRectF visibleAreaOf(const DisplayInfo &display)
{
    return QRectF(display.visiblePosition.value_or(QPointF(0, 0)), display.visibleSize.value_or(display.size));
}

// A 390 x 860 window in a 1920 x 1040 area at (0, 0) gets (765, 90). In an area only 800 high, y
// would be 400 - 430 = -30 and is raised to 0.
QPointF centredPosition(const QRectF &area, QSizeF windowSize)
{
    // Never left of or above the area: on a display shorter than the window the title bar,
    // the only drag area and the close button, must stay reachable.
    return QPointF(std::max(area.x(), area.x() + area.width() / 2 - windowSize.width() / 2),
                   std::max(area.y(), area.y() + area.height() / 2 - windowSize.height() / 2));
}

QCoro::Task<void> centreWindow(WindowControl &window, ScreenInfo &screens)
{
    const DisplayInfo primary = co_await screens.primaryDisplay();
    const QList<DisplayInfo> displays = co_await screens.allDisplays();
    const QPointF cursor = co_await screens.cursorPosition();
    const QRectF area = visibleAreaOf(displayHoldingCursor(primary, displays, cursor));
    // The size is read from the window, not from kAppWindowSize, so a caller that changes the size
    // must do so before centring.
    const QRectF bounds = co_await window.bounds();
    co_await window.setPosition(centredPosition(area, bounds.size()));
}

QCoro::Task<void> applyFirstWindowPass(WindowControl &window, ScreenInfo &screens)
{
    co_await window.setTitleBarHidden(true, false);
    // Full screen, maximized and minimized are left first, so that the size and position below
    // apply to a normal window.
    const bool fullScreen = co_await window.isFullScreen();
    if (fullScreen) {
        co_await window.setFullScreen(false);
    }
    const bool maximized = co_await window.isMaximized();
    if (maximized) {
        co_await window.unmaximize();
    }
    const bool minimized = co_await window.isMinimized();
    if (minimized) {
        co_await window.restore();
    }
    co_await window.setSize(kAppWindowSize);
    co_await centreWindow(window, screens);
    co_await window.setMinimumSize(kAppWindowSize);
    co_await window.setMaximumSize(kAppWindowSize);
    // Set before any theme is applied: the dark theme's page colour.
    co_await window.setBackgroundColor(AppTheme::darkTheme().pageBackground);
    co_await window.setTitle(QString::fromLatin1(kAppWindowTitle));
}

QCoro::Task<void> applySecondWindowPass(WindowControl &window, ScreenInfo &screens)
{
    co_await window.setTitleBarHidden(true, false);
    co_await window.setResizable(false);
    co_await window.setMinimizable(true);
    co_await window.setMaximizable(false);
    co_await window.setClosable(true);
    co_await window.setMinimumSize(kAppWindowSize);
    co_await window.setMaximumSize(kAppWindowSize);
    co_await window.setFullScreen(false);
    const bool maximized = co_await window.isMaximized();
    if (maximized) {
        co_await window.unmaximize();
    }
    co_await window.setSize(kAppWindowSize);
    co_await centreWindow(window, screens);
    // Shown only after sizing and centring, so this pass does not reveal the window at its earlier
    // place.
    co_await window.show();
    co_await window.focus();
}

} // namespace tovra
