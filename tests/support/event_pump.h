#pragma once

// Turning the event loop and the virtual clock's due work in tests.

#include "engine/async/manual_scheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace tovra {

// Event-loop turns and due virtual-time posts until `done`; false when it never
// came. The real-time cap only keeps a broken test from hanging (loopback replies
// take real turns). With `flushDeletes`, objects let go with deleteLater() die on
// each turn.
inline bool pumpEventsUntil(ManualScheduler &scheduler, const std::function<bool()> &done, bool flushDeletes = true)
{
    QElapsedTimer cap;
    cap.start();
    while (!done()) {
        if (cap.elapsed() > 10000) {
            return false;
        }
        scheduler.runDue();
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(2);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (flushDeletes) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return true;
}

// `turns` turns of due virtual-time work and pending events, deferred deletes included.
inline void pumpEventTurns(ManualScheduler &scheduler, int turns)
{
    for (int i = 0; i < turns; ++i) {
        scheduler.runDue();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace tovra
