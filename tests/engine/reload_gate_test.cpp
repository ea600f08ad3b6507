#include "engine/async/reload_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovra {
namespace {

enum class Step { begin, reload, end };

struct Call {
    Step step;
    bool answer;
    bool runningAfter;
};

struct Case {
    const char *name;
    std::vector<Call> calls;
};

TEST(ReloadGateTest, OneLoadAtATimeAndOneQuietReloadBehindIt)
{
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
        EXPECT_FALSE(gate.hasQueuedReload()) << "nothing is left waiting";
    }
}

} // namespace
} // namespace tovra
