#pragma once

// An operation a test lets run while it drives virtual time and its fakes, and reads
// afterwards: done, its value, or the exception it ended with.

#include "engine/async/detach.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tovra {

template<typename T>
struct RunningOperation {
    struct State {
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    bool done() const { return state->done; }
    bool succeeded() const { return state->done && !state->error; }
    const auto &value() const { return *state->value; }
};

template<typename T>
RunningOperation<T> launchOperation(QCoro::Task<T> task)
{
    RunningOperation<T> running;
    auto body = [](QCoro::Task<T> task,
                   std::shared_ptr<typename RunningOperation<T>::State> state) -> QCoro::Task<void> {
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
        state->done = true;
    };
    detach(body(std::move(task), running.state), QStringLiteral("test operation"));
    return running;
}

} // namespace tovra
