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

// Event-loop turns and due virtual-time posts (with a `scheduler`) until `done`;
// false when it never came. The real-time cap only keeps a broken test from
// hanging (loopback replies and child processes take real turns). With
// `flushDeletes`, objects let go with deleteLater() die on each turn.
inline bool pumpEventsUntil(ManualScheduler *scheduler, const std::function<bool()> &done, bool flushDeletes = true)
{
    QElapsedTimer cap;
    cap.start();
    while (!done()) {
        if (cap.elapsed() > 10000) {
            return false;
        }
        if (scheduler) {
            scheduler->runDue();
        }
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

inline bool pumpEventsUntil(ManualScheduler &scheduler, const std::function<bool()> &done, bool flushDeletes = true)
{
    return pumpEventsUntil(&scheduler, done, flushDeletes);
}

inline bool pumpEventsUntil(const std::function<bool()> &done, bool flushDeletes = true)
{
    return pumpEventsUntil(nullptr, done, flushDeletes);
}

// `turns` turns of due virtual-time work (with a `scheduler`) and pending events,
// deferred deletes included unless `flushDeletes` is off.
inline void pumpEventTurns(ManualScheduler *scheduler, int turns, bool flushDeletes = true)
{
    for (int i = 0; i < turns; ++i) {
        if (scheduler) {
            scheduler->runDue();
        }
        QCoreApplication::processEvents();
        if (flushDeletes) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

inline void pumpEventTurns(ManualScheduler &scheduler, int turns, bool flushDeletes = true)
{
    pumpEventTurns(&scheduler, turns, flushDeletes);
}

inline void pumpEventTurns(int turns, bool flushDeletes = true) { pumpEventTurns(nullptr, turns, flushDeletes); }

} // namespace tovra
