#pragma once

#include "engine/async/manual_scheduler.h"
#include "engine/async/scheduler.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovra::testing {

// Event-loop turns and due virtual-time posts until `done`.
inline bool pumpUntil(const std::function<bool()> &done, ManualScheduler *clock = nullptr)
{
    return pumpEventsUntil(clock, done);
}

namespace detail {
inline QCoro::Task<void> awaitInto(QCoro::Task<void> task, std::shared_ptr<bool> done,
                                   std::shared_ptr<std::exception_ptr> failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
}
} // namespace detail

// Awaits `task` by pumping turns (and virtual-time posts); rethrows its failure.
// Fails the test when it does not end.
inline void awaitTask(QCoro::Task<void> task, ManualScheduler *clock = nullptr)
{
    auto done = std::make_shared<bool>(false);
    auto failure = std::make_shared<std::exception_ptr>();
    auto running = detail::awaitInto(std::move(task), done, failure);
    const bool finished = pumpUntil([&] { return *done; }, clock);
    EXPECT_TRUE(finished) << "the awaited operation did not end";
    if (*failure) {
        std::rethrow_exception(*failure);
    }
}

// The same for a change that gives a result, which it hands back.
template<typename T>
T awaitTask(QCoro::Task<T> task, ManualScheduler *clock = nullptr)
{
    auto value = std::make_shared<std::optional<T>>();
    awaitTask([](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        *into = co_await std::move(inner);
    }(std::move(task), value), clock);
    return value->value_or(T{});
}

inline void pumpTurns(ManualScheduler *clock = nullptr, int turns = 5)
{
    pumpEventTurns(clock, turns);
}

// Virtual time for the test's lifetime.
class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _previous = &Scheduler::instance();
        Scheduler::setInstance(&clock);
    }
    void TearDown() override
    {
        pumpTurns(&clock);
        Scheduler::setInstance(_previous);
    }

    ManualScheduler clock;

private:
    Scheduler *_previous = nullptr;
};

} // namespace tovra::testing
