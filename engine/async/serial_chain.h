#pragma once

#include "engine/async/shared_task.h"

#include <functional>

namespace tovra {

// Runs operations one after another in the order they were queued. A link starts
// when the previous one ended, whether it succeeded or failed: a failure reaches
// only that link's caller and never blocks later links.
class SerialChain {
public:
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation)
    {
        SharedTask<void> previous = _tail;
        SharedTask<T> link(body<T>(previous, std::move(operation)));
        _tail = SharedTask<void>(settle<T>(link));
        if constexpr (std::is_void_v<T>) {
            co_await link;
        } else {
            co_return co_await link;
        }
    }

    // Completes when everything queued so far has ended.
    QCoro::Task<void> idle() const
    {
        SharedTask<void> tail = _tail;
        if (tail.isValid()) {
            co_await tail; // never throws: settled links swallow failures
        }
    }

private:
    template<typename T>
    static QCoro::Task<T> body(SharedTask<void> previous, std::function<QCoro::Task<T>()> operation)
    {
        if (previous.isValid()) {
            co_await previous;
        }
        if constexpr (std::is_void_v<T>) {
            co_await operation();
        } else {
            co_return co_await operation();
        }
    }

    template<typename T>
    static QCoro::Task<void> settle(SharedTask<T> link)
    {
        try {
            co_await link;
        } catch (...) {
        }
    }

    SharedTask<void> _tail;
};

} // namespace tovra
