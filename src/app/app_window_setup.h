#pragma once

#include "platform/screen_info.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <QCoro/QCoroTask>

namespace tovra {

class WindowControl;

// The window's fixed shape.
inline constexpr double kAppWindowWidth = 390;
inline constexpr double kAppWindowHeight = 860;
inline const QSizeF kAppWindowSize{kAppWindowWidth, kAppWindowHeight};
inline constexpr const char *kAppWindowTitle = "Tovra";

// The display whose rectangle (visible position, full size) holds `cursor`, the
// first one in the list; the primary display when none does.
DisplayInfo displayHoldingCursor(const DisplayInfo &primary, const QList<DisplayInfo> &displays, QPointF cursor);
// The display's visible area: the visible size and position where known, else the
// full size at (0, 0).
QRectF visibleAreaOf(const DisplayInfo &display);
// Where a window of `windowSize` sits centred in `area` (no rounding), its origin never
// left of or above the area's top-left.
QPointF centredPosition(const QRectF &area, QSizeF windowSize);

// Centres the window in the visible area of the display that holds the cursor.
QCoro::Task<void> centreWindow(WindowControl &window, ScreenInfo &screens);

// The first pass of window options (run inside window control's "ready to show"
// wait by startApplication) and the second one, which also shows and focuses the
// window. The first pass does not start the second; the caller does.
QCoro::Task<void> applyFirstWindowPass(WindowControl &window, ScreenInfo &screens);
QCoro::Task<void> applySecondWindowPass(WindowControl &window, ScreenInfo &screens);

} // namespace tovra
