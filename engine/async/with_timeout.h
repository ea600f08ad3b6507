#pragma once

#include "engine/async/detach.h"
#include "engine/async/scheduler.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tovra {

class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("operation timed out") {}
};

namespace detail {
template<typename T>
struct RaceState {
    bool finished = false;
    bool timedOut = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    Timer timer;
};

template<typename T>
QCoro::Task<void> raceBody(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state)
{
    // No early co_return here: g++ 12 destroys the parameters twice when a
    // never-suspending coroutine returns from the middle.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace(true);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    // When the deadline won, the late result is dropped.
    if (!state->finished) {
        state->finished = true;
        state->timer.cancel();
        if (auto h = std::exchange(state->waiter, {})) {
            h.resume();
        }
    }
}

template<typename T>
// Holds a plain pointer: awaitRace keeps the state alive, and g++ 12 destroys
// an awaiter temporary twice when its await_resume throws.
struct RaceAwaiter {
    RaceState<T> *state;
    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
    T await_resume()
    {
        if (state->timedOut) {
            throw TimeoutError();
        }
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*state->value);
        }
    }
};

template<typename T>
QCoro::Task<T> awaitRace(std::shared_ptr<RaceState<T>> state)
{
    if constexpr (std::is_void_v<T>) {
        co_await RaceAwaiter<T>{state.get()};
    } else {
        co_return co_await RaceAwaiter<T>{state.get()};
    }
}
} // namespace detail

// Awaits `task` for at most `limit`; past it throws TimeoutError. The task itself
// cannot be stopped from here: it runs on and its result is dropped, so anything
// that must really stop (a child process, a worker) needs its own stop as well.
// Not a coroutine itself: g++ 12 loses the reference count of a shared_ptr that a
// coroutine passes by value to a coroutine it starts.
template<typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, Milliseconds limit, Scheduler &scheduler = Scheduler::instance())
{
    auto state = std::make_shared<detail::RaceState<T>>();
    std::weak_ptr<detail::RaceState<T>> weak = state;
    state->timer = scheduler.singleShot(limit, [weak] {
        auto s = weak.lock();
        if (!s || s->finished) {
            return;
        }
        s->finished = true;
        s->timedOut = true;
        if (auto h = std::exchange(s->waiter, {})) {
            h.resume();
        }
    });
    auto body = detail::raceBody<T>(std::move(task), state); // runs on after `body` is dropped
    return detail::awaitRace<T>(std::move(state));
}

} // namespace tovra
