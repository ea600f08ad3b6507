#pragma once

#include "engine/async/manual_scheduler.h"

#include <QApplication>
#include <QMouseEvent>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tovra::testing {

// Virtual time for the widget kit: results and timeouts move only when the test says so.
class UiKitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _previous = &Scheduler::instance();
        Scheduler::setInstance(&clock);
    }
    void TearDown() override
    {
        // Lets awaiters of widgets destroyed by the test finish before the clock goes.
        settle();
        Scheduler::setInstance(_previous);
    }

    // Runs the turns that are due and the deletions they asked for.
    void settle()
    {
        clock.runDue();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ManualScheduler clock;

private:
    Scheduler *_previous = nullptr;
};

// Records the outcome of an awaited result. The storage is shared with the
// awaiting coroutine, so a result that arrives after the test dropped it is harmless.
template<typename T>
class Captured {
public:
    explicit Captured(QCoro::Task<T> task)
        : _value(std::make_shared<std::optional<T>>())
        , _task(run(std::move(task), _value))
    {
    }

    bool done() const { return _value->has_value(); }
    const T &value() const { return **_value; }

private:
    static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
    {
        out->emplace(co_await std::move(task));
    }

    std::shared_ptr<std::optional<T>> _value;
    QCoro::Task<void> _task;
};

// Mouse events in global coordinates, for drags whose target moves under the pointer.
inline void sendMouse(QWidget *target, QEvent::Type type, QPointF global, Qt::MouseButton button,
                      Qt::MouseButtons buttons)
{
    QMouseEvent event(type, target->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace tovra::testing
