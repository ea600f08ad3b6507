/*
 * Exercises the engine's coroutine and timer tools: a scheduler with a hand-driven clock, shared
 * tasks, serial chains, timeouts, a blocking run and the splitting of long delays into Qt timer
 * steps. Where a test uses ManualScheduler, it starts coroutines that sleep on it and then calls
 * advance, so time moves only when the test says so and the order of events is exact. A QCoro task
 * runs from its call up to its first suspension, which is why a task only has to be created, and
 * its handle kept, before the clock is advanced. The runSync and QtScheduler tests need real time
 * instead.
 */
#include "engine/async/manual_scheduler.h"
#include "engine/async/qt_timer_steps.h"
#include "engine/async/run_sync.h"
#include "engine/async/serial_chain.h"
#include "engine/async/shared_task.h"
#include "engine/async/with_timeout.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

// Stays suspended until s has moved on by delay. The scheduler is held by reference, so it has to
// outlive the task.
QCoro::Task<int> valueAfter(Scheduler &s, Milliseconds delay, int value)
{
    co_await s.sleep(delay);
    co_return value;
}

// The exception is thrown after the sleep, so it is stored in the task and reaches whoever awaits
// it, not the caller that created it. The co_await alone makes this a coroutine, so no co_return
// is needed.
QCoro::Task<int> failAfter(Scheduler &s, Milliseconds delay)
{
    co_await s.sleep(delay);
    throw std::runtime_error("boom");
}

} // namespace

TEST(ManualScheduler, FiresTimersInDueOrderAtTheirOwnTimes)
{
    ManualScheduler s;
    std::vector<std::pair<int, qint64>> fired;
    auto a = s.singleShot(30ms, [&] { fired.push_back({1, s.monotonicNow().count()}); });
    auto b = s.singleShot(10ms, [&] {
        fired.push_back({2, s.monotonicNow().count()});
        // Posted from inside a callback while timer 4 is due at the same moment, to see which of
        // the two goes first.
        s.post([&] { fired.push_back({3, s.monotonicNow().count()}); });
    });
    auto c = s.singleShot(10ms, [&] { fired.push_back({4, s.monotonicNow().count()}); });
    auto cancelled = s.singleShot(5ms, [&] { fired.push_back({5, 0}); });
    cancelled.cancel();
    s.advance(29ms);
    // The two 10 ms timers fire in the order they were made, 2 and then 4, and the posted 3
    // follows them. All three read 10 and not 29, because the clock stops at each due time on its
    // way. Timer 5 was cancelled and timer 1 still has 1 ms to go.
    EXPECT_EQ(fired, (std::vector<std::pair<int, qint64>>{{2, 10}, {4, 10}, {3, 10}}));
    s.advance(1ms);
    EXPECT_EQ(fired.back(), (std::pair<int, qint64>{1, 30}));
    EXPECT_EQ(s.monotonicNow(), 30ms);
    // The wall clock moves together with the monotonic one: it starts at noon, and 29 + 1 ms make
    // 12:00:00.030.
    EXPECT_EQ(s.utcNow(), QDateTime(QDate(2026, 1, 1), QTime(12, 0, 0, 30), Qt::UTC));
}

TEST(ManualScheduler, PeriodicTimerRepeatsUntilItsHandleGoesAway)
{
    ManualScheduler s;
    int ticks = 0;
    {
        auto t = s.periodic(100ms, [&] { ++ticks; });
        // Ticks fall at 100, 200 and 300 ms; the last 50 ms are not enough for a fourth.
        s.advance(350ms);
        EXPECT_EQ(ticks, 3);
    }
    s.advance(1000ms);
    EXPECT_EQ(ticks, 3);
    // The handle's destructor takes the timer out of the scheduler, so it does not stay behind as
    // a silent entry.
    EXPECT_EQ(s.pendingTimers(), 0);
}

TEST(SharedTask, EveryAwaiterGetsTheResultOrTheException)
{
    ManualScheduler s;
    SharedTask<int> ok(valueAfter(s, 10ms, 7));
    SharedTask<int> bad(failAfter(s, 10ms));
    std::vector<int> got;
    int failures = 0;
    // The SharedTask is taken by value: the copies share one result, and each copy lives in the
    // frame of the coroutine that awaits it.
    auto awaitOne = [&](SharedTask<int> t) -> QCoro::Task<void> {
        try {
            got.push_back(co_await t);
        } catch (const std::runtime_error &) {
            ++failures;
        }
    };
    auto w1 = awaitOne(ok);
    auto w2 = awaitOne(ok);
    auto w3 = awaitOne(bad);
    auto w4 = awaitOne(bad);
    EXPECT_TRUE(got.empty());
    s.advance(10ms);
    // A single advance resumes all four awaiters: both on ok read the same 7, and both on bad
    // catch the exception, so the first reader does not use it up.
    EXPECT_EQ(got, (std::vector<int>{7, 7}));
    EXPECT_EQ(failures, 2);
    // A late awaiter sees the settled result at once.
    auto w5 = awaitOne(ok);
    // The count goes from 2 to 3 without another advance.
    EXPECT_EQ(got.size(), 3u);
}

TEST(SerialChain, RunsInOrderAndAFailureDoesNotBlockLaterLinks)
{
    ManualScheduler s;
    SerialChain chain;
    std::vector<QString> log;
    // Not a coroutine itself: g++ 12 mishandles coroutine parameters captured by copy.
    auto link = [&](QString name, Milliseconds d, bool fail) {
        // The chain may start this body long after link has returned, so name, d and fail are
        // copied into it; log and s outlive the chain's work and are taken by reference.
        return chain.run<void>([&log, &s, name, d, fail]() -> QCoro::Task<void> {
            log.push_back(name + ":start");
            co_await s.sleep(d);
            log.push_back(name + ":end");
            if (fail) {
                throw std::runtime_error("link failed");
            }
        });
    };
    bool secondFailed = false;
    auto a = link("a", 20ms, false);
    // Awaits the failing link to show that its own caller still gets the exception, while the
    // chain goes on to the next link.
    auto catchingLink = [&]() -> QCoro::Task<void> {
        try {
            co_await link("b", 5ms, true);
        } catch (const std::runtime_error &) {
            secondFailed = true;
        }
    };
    auto b = catchingLink();
    auto c = link("c", 1ms, false);
    s.advance(100ms);
    // One after another, a runs from 0 to 20 ms, b to 25 and c to 26. Side by side, c with its 1
    // ms would have ended first.
    EXPECT_EQ(log, (std::vector<QString>{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
    EXPECT_TRUE(secondFailed);
}

TEST(WithTimeout, DeadlineWinsOrResultPasses)
{
    ManualScheduler s;
    bool timedOut = false;
    int value = 0;
    // Coroutine lambdas stay named: their captures live in the lambda object.
    auto slowBody = [&]() -> QCoro::Task<void> {
        try {
            // The body needs 50 ms and the limit is 20, so the deadline comes first and
            // TimeoutError is thrown into this coroutine.
            co_await withTimeout(valueAfter(s, 50ms, 1), 20ms, s);
        } catch (const TimeoutError &) {
            timedOut = true;
        }
    };
    auto fastBody = [&]() -> QCoro::Task<void> { value = co_await withTimeout(valueAfter(s, 5ms, 9), 20ms, s); };
    auto slow = slowBody();
    auto fast = fastBody();
    // Goes past 50 ms on purpose: the slow task finishes after its deadline, and that late result
    // must do no harm.
    s.advance(100ms);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(value, 9);
}

TEST(RunSync, ReturnsResultsAndRethrowsFailures)
{
    // Uses the process's own scheduler, because runSync blocks until the task is done and nobody
    // could advance a manual clock meanwhile.
    EXPECT_EQ(runSync(valueAfter(Scheduler::instance(), 1ms, 5)), 5);
    EXPECT_THROW(runSync(failAfter(Scheduler::instance(), 1ms)), std::runtime_error);
}

// A Qt timer holds 32 bits of milliseconds: a delay of 2^32 + 100 ms once went off
// after 100 ms. Longer delays are served in steps that each fit, re-armed from the
// monotonic clock until the due time.
TEST(QtTimerSteps, ALongDelayIsServedInStepsThatEachFitAQtTimer)
{
    constexpr Milliseconds kWrapped{(qint64(1) << 32) + 100}; // 49.7 days
    struct Case {
        const char *name;
        Milliseconds now;
        Milliseconds due;
        // Empty once the due time has come; otherwise the length of the next Qt timer to arm.
        std::optional<Milliseconds> step;
    };
    const Case cases[] = {
        {"due now", 5000ms, 5000ms, std::nullopt},
        {"overdue", 6000ms, 5000ms, std::nullopt},
        {"short", 1000ms, 1250ms, 250ms},
        {"exactly one step", 0ms, kLongestQtTimerStep, kLongestQtTimerStep},
        {"one step and a millisecond", 0ms, kLongestQtTimerStep + 1ms, kLongestQtTimerStep},
        {"wrapped delay", 7ms, 7ms + kWrapped, kLongestQtTimerStep},
        {"the rest after two steps", 2 * kLongestQtTimerStep, kWrapped, kWrapped - 2 * kLongestQtTimerStep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qtTimerStep(c.now, c.due), c.step);
    }

    // Due times: a negative delay is due at once, one past the clock's end at its end.
    EXPECT_EQ(qtTimerDue(100ms, -5ms), 100ms);
    EXPECT_EQ(qtTimerDue(100ms, kWrapped), 100ms + kWrapped);
    EXPECT_EQ(qtTimerDue(100ms, Milliseconds::max()), Milliseconds::max());

    // Walking the chain as the real timer does, each step ending a little early or
    // late, reaches the due time and never arms more than one Qt timer holds.
    for (const Milliseconds drift : {0ms, -3ms, 2ms}) {
        SCOPED_TRACE(drift.count());
        Milliseconds now = 1234ms;
        const Milliseconds due = qtTimerDue(now, kWrapped);
        int steps = 0;
        // Each step is worked out anew from now and due, so the drift of earlier steps does not
        // add up: a step that ends 3 ms early leaves those 3 ms to the next one.
        while (const auto step = qtTimerStep(now, due)) {
            ASSERT_GT(*step, 0ms);
            ASSERT_LE(*step, kLongestQtTimerStep);
            // Stops the test if the steps fail to come closer to the due time, where the loop
            // would otherwise run on.
            ASSERT_LT(++steps, 10);
            // At least 1 ms passes per step. With a drift of -3 ms, a remaining step of 3 ms would
            // otherwise not move the clock at all.
            now += std::max(*step + drift, 1ms);
        }
        EXPECT_GE(now, due);
        // Only the drift of the last step can show, which is 2 ms at most.
        EXPECT_LE(now - due, 2ms);
        // The delay is longer than two of the longest steps, so it takes at least three.
        EXPECT_GE(steps, 3);
    }
}

TEST(QtScheduler, ATimerLongerThanOneQtTimerDoesNotGoOffEarly)
{
    QtScheduler real;
    bool longFired = false;
    bool longPeriodFired = false;
    bool markerFired = false;
    Timer longTimer = real.singleShot(Milliseconds((qint64(1) << 32) + 1), [&] { longFired = true; });
    Timer longPeriod = real.periodic(Milliseconds((qint64(1) << 32) + 1), [&] { longPeriodFired = true; });
    // Truncated to 32 bits both would be due after 1 ms, well before this one.
    Timer marker = real.singleShot(30ms, [&] { markerFired = true; });
    QElapsedTimer cap;
    cap.start();
    // The limit of 10 seconds turns a marker that does not fire into a failure instead of a hang.
    while (!markerFired && cap.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    ASSERT_TRUE(markerFired);
    EXPECT_FALSE(longFired);
    EXPECT_FALSE(longPeriodFired);
    // Not having fired is not enough: a timer that had been dropped would look the same, so both
    // must still be pending.
    EXPECT_TRUE(longTimer.isActive());
    EXPECT_TRUE(longPeriod.isActive());
    longTimer.cancel();
    longPeriod.cancel();
    // Delivers outstanding deleteLater requests here, since the test does not go back to an event
    // loop that would do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
