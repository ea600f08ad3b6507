#pragma once

#include <coroutine>
#include <memory>

namespace tovra {

// Holds a coroutine at its start until release(). An operation that announces
// itself to listeners before its first real wait is stored in its slot first and
// released after, so a listener that asks for it again joins it instead of
// starting a second one.
class StartGate {
    struct State {
        bool open = false;
        std::coroutine_handle<> waiter;
    };

public:
    StartGate() : _state(std::make_shared<State>()) {}

    void release() const
    {
        _state->open = true;
        if (auto waiter = std::exchange(_state->waiter, nullptr)) {
            waiter.resume();
        }
    }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->open; }
            void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
            void await_resume() const noexcept {}
        };
        return Awaiter{_state};
    }

private:
    std::shared_ptr<State> _state;
};

} // namespace tovra
