/*
 * Declares what a display looks like to the program and the asynchronous interface that reports
 * it.
 */
#pragma once

#include <QList>
#include <QPointF>
#include <QSizeF>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

struct DisplayInfo {
    QSizeF size;                           // logical units
    std::optional<QSizeF> visibleSize;     // without task bars
    // Check before use: unset is different from a visible area starting at (0, 0).
    std::optional<QPointF> visiblePosition;
    double scaleFactor = 1.0;
};

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    virtual QCoro::Task<DisplayInfo> primaryDisplay() = 0;
    virtual QCoro::Task<QList<DisplayInfo>> allDisplays() = 0;
    virtual QCoro::Task<QPointF> cursorPosition() = 0;
};

} // namespace tovra
