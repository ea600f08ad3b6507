#pragma once

#include "platform/screen_info.h"

class QScreen;

namespace tovra {

// Displays as Qt sees them: logical sizes, the available geometry as the visible
// area, the device pixel ratio as the scale factor.
class QtScreenInfo final : public ScreenInfo {
public:
    QCoro::Task<DisplayInfo> primaryDisplay() override;
    QCoro::Task<QList<DisplayInfo>> allDisplays() override;
    QCoro::Task<QPointF> cursorPosition() override;

    static DisplayInfo describe(const QScreen &screen);
};

} // namespace tovra
