#pragma once

#include "engine/async/detach.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tovra {

// One running operation that any number of callers may await. Each awaiter gets
// a copy of the result, or the same exception rethrown. Copies share the operation.
template<typename T = void>
class SharedTask {
    struct Empty {};
    using Stored = std::conditional_t<std::is_void_v<T>, Empty, T>;

    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    SharedTask() = default;

    explicit SharedTask(QCoro::Task<T> task)
        : _state(std::make_shared<State>())
    {
        run(std::move(task), _state);
    }

    bool isValid() const { return _state != nullptr; }
    bool isDone() const { return _state && _state->done; }
    bool hasFailed() const { return _state && _state->done && _state->error; }

    auto operator co_await() const noexcept
    {
        // A plain pointer: the awaited SharedTask keeps the state alive, and g++ 12
        // destroys an awaiter temporary twice when its await_resume throws.
        struct Awaiter {
            State *state;
            bool await_ready() const noexcept { return !state || state->done; }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
            T await_resume() const
            {
                if (!state) {
                    throw std::logic_error("awaiting an empty SharedTask");
                }
                if (state->error) {
                    std::rethrow_exception(state->error);
                }
                if constexpr (!std::is_void_v<T>) {
                    return *state->value;
                }
            }
        };
        return Awaiter{_state.get()};
    }

    // A Task of its own for APIs that hand out QCoro::Task.
    QCoro::Task<T> task() const
    {
        SharedTask self = *this;
        if constexpr (std::is_void_v<T>) {
            co_await self;
        } else {
            co_return co_await self;
        }
    }

private:
    static detail::FireAndForget run(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto h : waiters) {
            h.resume();
        }
    }

    std::shared_ptr<State> _state;
};

} // namespace tovra
