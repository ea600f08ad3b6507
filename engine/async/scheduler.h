#pragma once

#include <QDateTime>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace tovra {

using Milliseconds = std::chrono::milliseconds;

namespace detail {
struct TimerState {
    bool active = true;
    std::function<void()> cancel;
};
} // namespace detail

// An owned timer: it is cancelled when the handle is destroyed or reassigned,
// so a timer can never fire into an object that has gone away.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : _state(std::move(state)) {}
    Timer(Timer &&other) noexcept = default;
    Timer &operator=(Timer &&other) noexcept
    {
        if (this != &other) {
            cancel();
            _state = std::move(other._state);
        }
        return *this;
    }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    ~Timer() { cancel(); }

    bool isActive() const { return _state && _state->active; }
    void cancel()
    {
        if (_state && _state->active) {
            _state->active = false;
            if (_state->cancel) {
                _state->cancel();
            }
        }
        _state.reset();
    }
    // Lets the timer run on without an owner.
    void release() { _state.reset(); }

private:
    std::shared_ptr<detail::TimerState> _state;
};

// Every clock read, deadline and timer of the application goes through this.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Monotonic time since an arbitrary start; deadlines are measured on it.
    virtual Milliseconds monotonicNow() const = 0;
    virtual QDateTime utcNow() const = 0;
    virtual QDateTime localNow() const = 0;

    // Runs `callback` once after `delay` (0 = on a later turn of the loop).
    virtual Timer singleShot(Milliseconds delay, std::function<void()> callback) = 0;
    // Runs `callback` every `interval` until the timer is cancelled.
    virtual Timer periodic(Milliseconds interval, std::function<void()> callback) = 0;

    // Completes after `delay`.
    QCoro::Task<void> sleep(Milliseconds delay);
    // Resumes the awaiting coroutine on a later turn of the loop.
    QCoro::Task<void> yieldToLoop() { return sleep(Milliseconds(0)); }
    // Runs `callback` on a later turn, without an owner.
    void post(std::function<void()> callback);

    // The process-wide scheduler: Qt timers unless a test installed another one.
    static Scheduler &instance();
    static void setInstance(Scheduler *scheduler);
};

// Qt timers (precise, since coarse timers fire up to 5 % early) and the system clocks.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    Milliseconds monotonicNow() const override;
    QDateTime utcNow() const override;
    QDateTime localNow() const override;
    Timer singleShot(Milliseconds delay, std::function<void()> callback) override;
    Timer periodic(Milliseconds interval, std::function<void()> callback) override;
};

} // namespace tovra
