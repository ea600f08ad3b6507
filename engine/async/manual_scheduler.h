#pragma once

#include "engine/async/scheduler.h"

#include <QTimeZone>

#include <map>
#include <optional>

namespace tovra {

// Virtual time for tests: nothing fires until `advance` moves the clocks.
// Timers fire in due order (equal due times in the order they were made),
// each with the clocks set to its own due time.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(QDateTime utcStart = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC),
                             int localOffsetSeconds = 3 * 3600);

    Milliseconds monotonicNow() const override { return _now; }
    QDateTime utcNow() const override;
    QDateTime localNow() const override;
    Timer singleShot(Milliseconds delay, std::function<void()> callback) override;
    Timer periodic(Milliseconds interval, std::function<void()> callback) override;

    // Moves time forward by `by`, firing every timer that falls due on the way,
    // including those that fired timers create inside the window.
    void advance(Milliseconds by);
    // Fires what is due now (zero-delay posts) without moving time.
    void runDue() { advance(Milliseconds(0)); }
    // Jumps the wall clock alone (as when the user changes the system time).
    void setUtcNow(const QDateTime &utc);

    int pendingTimers() const;
    // Due time of the next timer, if any.
    std::optional<Milliseconds> nextDue() const;

private:
    struct Entry {
        Milliseconds due;
        Milliseconds interval; // 0 for single shot
        std::function<void()> callback;
        std::shared_ptr<detail::TimerState> state;
    };
    Timer add(Milliseconds delay, Milliseconds interval, std::function<void()> callback);

    Milliseconds _now{0};
    QDateTime _utcStart;
    Milliseconds _utcShift{0};
    int _localOffsetSeconds;
    quint64 _sequence = 0;
    std::map<std::pair<Milliseconds, quint64>, Entry> _entries;
};

} // namespace tovra
