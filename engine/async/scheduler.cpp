/*
 * Implements the application's clocks and timers twice: on Qt timers with the system clocks, and
 * on virtual time that moves only through advance(). Both hand out Timer handles tied to a shared
 * state, whose `active` flag tells whether the timer may still fire. The coroutine sleep and
 * post() are built on singleShot() alone, so they work the same on either scheduler.
 */
#include "engine/async/scheduler.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/qt_timer_steps.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <coroutine>

namespace tovra {

namespace {
Scheduler *g_scheduler = nullptr;

// Suspends a coroutine on a single-shot timer. The timer lives in the awaiter, so destroying the
// sleeping coroutine cancels it and the handle is not resumed afterwards. As await_ready() is
// false, even a zero delay passes through the scheduler.
struct SleepAwaiter {
    Scheduler *scheduler;
    Milliseconds delay;
    Timer timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        timer = scheduler->singleShot(delay, [h] { h.resume(); });
    }
    void await_resume() noexcept { timer.release(); }
};
} // namespace

QCoro::Task<void> Scheduler::sleep(Milliseconds delay)
{
    co_await SleepAwaiter{this, delay, {}};
}

void Scheduler::post(std::function<void()> callback)
{
    // Without release() the temporary handle would cancel the timer at the end of this statement.
    singleShot(Milliseconds(0), std::move(callback)).release();
}

Scheduler &Scheduler::instance()
{
    if (!g_scheduler) {
        static QtScheduler real;
        g_scheduler = &real;
    }
    return *g_scheduler;
}

void Scheduler::setInstance(Scheduler *scheduler)
{
    // The pointer is not owned. Passing null makes the next instance() call return to the Qt
    // scheduler.
    g_scheduler = scheduler;
}

QtScheduler::QtScheduler()
{
    monotonicNow(); // starts the monotonic clock
}

namespace {
Milliseconds qtMonotonicNow()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return Milliseconds(clock.elapsed());
}
} // namespace

Milliseconds QtScheduler::monotonicNow() const
{
    return qtMonotonicNow();
}

QDateTime QtScheduler::utcNow() const
{
    return QDateTime::currentDateTimeUtc();
}

QDateTime QtScheduler::localNow() const
{
    return QDateTime::currentDateTime();
}

Milliseconds qtTimerDue(Milliseconds now, Milliseconds delay)
{
    if (delay <= Milliseconds(0)) {
        return now;
    }
    // Compared by subtraction, because now + delay could overflow before it was checked.
    if (delay > Milliseconds::max() - now) {
        return Milliseconds::max();
    }
    return now + delay;
}

std::optional<Milliseconds> qtTimerStep(Milliseconds now, Milliseconds due)
{
    if (now >= due) {
        return std::nullopt;
    }
    return std::min(due - now, kLongestQtTimerStep);
}

namespace {
Timer makeQtTimer(Milliseconds interval, bool repeat, std::function<void()> callback)
{
    auto *timer = new QTimer();
    timer->setTimerType(Qt::PreciseTimer);
    auto state = std::make_shared<detail::TimerState>();
    QPointer<QTimer> guard(timer);
    state->cancel = [guard] {
        if (guard) {
            guard->stop();
            // Deferred, since a periodic callback may drop its own handle while this QTimer is
            // still emitting.
            guard->deleteLater();
        }
    };
    std::weak_ptr<detail::TimerState> weak = state;
    const auto fire = [timer, repeat, weak, callback = std::move(callback)] {
        auto s = weak.lock();
        if (!repeat) {
            timer->deleteLater();
            if (s) {
                // Marked as spent before the callback runs, so a handle dropped or reassigned
                // inside it has nothing left to cancel.
                s->active = false;
                s->cancel = nullptr;
            }
        }
        // A released timer has no state left but still fires.
        if (!s || s->active || !repeat) {
            callback();
        }
    };

    if (interval <= kLongestQtTimerStep) {
        timer->setSingleShot(!repeat);
        timer->setInterval(int(std::max(interval, Milliseconds(0)).count()));
        QObject::connect(timer, &QTimer::timeout, timer, fire);
        timer->start();
        return Timer(state);
    }

    // Longer than one Qt timer holds: each step that ends before the due time
    // arms the rest; a periodic timer's next period starts when it fired.
    timer->setSingleShot(true);
    // A 30-day interval is 2,592,000,000 ms: the first step takes 2,147,483,647 ms, the second the
    // remaining 444,516,353 ms, and only then does the callback run. The due time is shared so
    // that the handler can move it on for each period.
    auto due = std::make_shared<Milliseconds>(qtTimerDue(qtMonotonicNow(), interval));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, interval, repeat, due, fire] {
        if (const auto step = qtTimerStep(qtMonotonicNow(), *due)) {
            timer->start(int(step->count()));
            return;
        }
        // Re-armed before the callback, so that a cancel inside it also stops the next period.
        if (repeat) {
            *due = qtTimerDue(qtMonotonicNow(), interval);
            timer->start(int(kLongestQtTimerStep.count()));
        }
        fire();
    });
    timer->start(int(kLongestQtTimerStep.count()));
    return Timer(state);
}
} // namespace

Timer QtScheduler::singleShot(Milliseconds delay, std::function<void()> callback)
{
    return makeQtTimer(delay, false, std::move(callback));
}

Timer QtScheduler::periodic(Milliseconds interval, std::function<void()> callback)
{
    return makeQtTimer(interval, true, std::move(callback));
}

// ---- ManualScheduler ----

ManualScheduler::ManualScheduler(QDateTime utcStart, int localOffsetSeconds)
    : _utcStart(utcStart.toUTC())
    , _localOffsetSeconds(localOffsetSeconds)
{
}

QDateTime ManualScheduler::utcNow() const
{
    return _utcStart.addMSecs((_now + _utcShift).count());
}

QDateTime ManualScheduler::localNow() const
{
    return utcNow().toOffsetFromUtc(_localOffsetSeconds);
}

void ManualScheduler::setUtcNow(const QDateTime &utc)
{
    // Solves utcNow() for the shift: with a start of 12:00 and one hour elapsed, setting 12:30
    // gives minus 30 minutes. Timers are keyed on `_now` and keep their due times.
    _utcShift = Milliseconds(_utcStart.msecsTo(utc.toUTC())) - _now;
}

Timer ManualScheduler::add(Milliseconds delay, Milliseconds interval, std::function<void()> callback)
{
    auto state = std::make_shared<detail::TimerState>();
    // The sequence number keeps keys unique and orders timers with equal due times by creation.
    const auto key = std::make_pair(_now + std::max(delay, Milliseconds(0)), _sequence++);
    _entries.emplace(key, Entry{key.first, interval, std::move(callback), state});
    return Timer(state);
}

Timer ManualScheduler::singleShot(Milliseconds delay, std::function<void()> callback)
{
    return add(delay, Milliseconds(0), std::move(callback));
}

Timer ManualScheduler::periodic(Milliseconds interval, std::function<void()> callback)
{
    // An interval of 0 marks a single shot in Entry, so a periodic timer gets at least 1 ms; this
    // also keeps advance() from firing it endlessly at one instant.
    return add(interval, std::max(interval, Milliseconds(1)), std::move(callback));
}

void ManualScheduler::advance(Milliseconds by)
{
    const Milliseconds target = _now + by;
    for (;;) {
        // Cancelled timers are dropped as they are met.
        auto it = _entries.begin();
        while (it != _entries.end() && !it->second.state->active) {
            it = _entries.erase(it);
        }
        if (it == _entries.end() || it->first.first > target) {
            break;
        }
        // Taken out of the map before the callback, which may itself add timers; each round then
        // starts again from the earliest entry.
        Entry entry = std::move(it->second);
        _entries.erase(it);
        if (!entry.state->active) {
            continue;
        }
        _now = std::max(_now, entry.due);
        if (entry.interval.count() > 0) {
            // The next period counts from the due time, so a 10 ms timer under advance(35) fires
            // at 10, 20 and 30 and waits for 40. It shares the state, so a cancel in the callback
            // reaches it.
            const auto key = std::make_pair(entry.due + entry.interval, _sequence++);
            _entries.emplace(key, Entry{key.first, entry.interval, entry.callback, entry.state});
        } else {
            entry.state->active = false;
        }
        entry.callback();
    }
    _now = target;
}

int ManualScheduler::pendingTimers() const
{
    int n = 0;
    for (const auto &[key, entry] : _entries) {
        // Cancelled entries stay in the map until advance() meets them, so its size would count
        // too many.
        if (entry.state->active) {
            ++n;
        }
    }
    return n;
}

std::optional<Milliseconds> ManualScheduler::nextDue() const
{
    for (const auto &[key, entry] : _entries) {
        if (entry.state->active) {
            return entry.due;
        }
    }
    return std::nullopt;
}

} // namespace tovra
