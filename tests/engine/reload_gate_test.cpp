/*
 * Checks that ReloadGate lets one load run at a time and folds the reload requests made meanwhile
 * into a single one. The first test steps a gate by hand through tables of calls. The second sends
 * a fake load through runThroughGate on a ManualScheduler, where time moves when the test advances
 * it.
 */
#include "engine/async/reload_gate.h"

#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

enum class Step { begin, reload, end };

struct Call {
    Step step;
    // What the call returns: for begin, whether the load may start; for reload, whether to start
    // one right away; for end, whether a queued reload is now due.
    bool answer;
    bool runningAfter;
};

struct Case {
    const char *name;
    std::vector<Call> calls;
};

TEST(ReloadGateTest, OneLoadAtATimeAndOneQuietReloadBehindIt)
{
    // A reload that is answered true does not mark the gate as running; the begin that follows
    // does. With three reloads during one load, each returns false, end returns true once, and the
    // end of the follow-up load returns false.
    const Case cases[] = {
        {"a reload with nothing running starts at once",
         {{Step::reload, true, false}, {Step::begin, true, true}, {Step::end, false, false}}},
        {"a second load while one runs is dropped",
         {{Step::begin, true, true}, {Step::begin, false, true}, {Step::end, false, false}}},
        {"reloads during a load become one reload after it",
         {{Step::begin, true, true},
          {Step::reload, false, true},
          {Step::reload, false, true},
          {Step::reload, false, true},
          {Step::end, true, false},
          {Step::begin, true, true},
          {Step::end, false, false}}},
        {"a reload asked for during the follow-up load queues again",
         {{Step::begin, true, true},
          {Step::reload, false, true},
          {Step::end, true, false},
          {Step::begin, true, true},
          {Step::reload, false, true},
          {Step::end, true, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReloadGate gate;
        int index = 0;
        for (const Call &call : c.calls) {
            bool answer = false;
            switch (call.step) {
            case Step::begin:
                answer = gate.begin();
                break;
            case Step::reload:
                answer = gate.requestReload();
                break;
            case Step::end:
                answer = gate.end();
                break;
            }
            EXPECT_EQ(answer, call.answer) << "call " << index;
            EXPECT_EQ(gate.isRunning(), call.runningAfter) << "call " << index;
            ++index;
        }
        // Holds even for the case whose last end returned true: end hands the queued request to
        // its caller and clears it.
        EXPECT_FALSE(gate.hasQueuedReload()) << "nothing is left waiting";
    }
}

// The returned bool tells runThroughGate whether the owner is still there. The references are held
// across the sleep, so the scheduler and the list must outlive the load.
QCoro::Task<bool> loading(Scheduler &scheduler, std::vector<std::string> &steps, bool ownerStays)
{
    steps.push_back("load");
    co_await scheduler.sleep(Milliseconds(10));
    co_return ownerStays;
}

// A screen draws its result before the reload that waited starts, and touches
// nothing once it went away during the load.
TEST(ReloadGateTest, ARunSettlesBeforeTheWaitingReloadAndDoesNothingMoreWhenItsOwnerWentAway)
{
    struct RunCase {
        const char *name;
        bool ownerStays;
        bool reloadAsked;
        std::vector<std::string> steps;
        bool runningAfter;
    };
    // When the owner is gone, neither callback runs and the gate is not even ended, so it still
    // counts as running.
    const RunCase cases[] = {
        {"nothing asked for meanwhile", true, false, {"load", "settled"}, false},
        {"a reload asked for during the load", true, true, {"load", "settled", "reload"}, false},
        {"the owner went away", false, true, {"load"}, true},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        ManualScheduler scheduler;
        ReloadGate gate;
        std::vector<std::string> steps;
        const auto run = [&] {
            detach(runThroughGate(
                       gate, [&] { return loading(scheduler, steps, c.ownerStays); }, [&] { steps.push_back("settled"); },
                       [&] { steps.push_back("reload"); }),
                   QStringLiteral("reload gate test"));
        };
        run();
        run(); // dropped while the first runs: its load never starts
        if (c.reloadAsked) {
            EXPECT_FALSE(gate.requestReload());
        }
        // Exactly the length of the load's sleep, so the load finishes and the callbacks run
        // within this call.
        scheduler.advance(Milliseconds(10));
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(gate.isRunning(), c.runningAfter);
    }
}

} // namespace
} // namespace tovra
