#pragma once

#include "shared/widgets/pull_to_refresh.h"

#include <QAbstractScrollArea>
#include <QTest>

namespace tovra::testing {

// Pulls the list down from the top of its visible part past the refresh
// threshold and lets go, as a user would.
inline void pullDownToRefresh(QAbstractScrollArea *area)
{
    QWidget *viewport = area->viewport();
    const QPoint start(viewport->width() / 2, 12);
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 4; ++step) {
        QTest::mouseMove(viewport, start + QPoint(0, (PullToRefresh::kThreshold + 20) * step / 4));
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, start + QPoint(0, PullToRefresh::kThreshold + 20));
}

} // namespace tovra::testing
