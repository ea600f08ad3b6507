#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

#include "engine/async/detach.h"

namespace tovra {

namespace detail {
template<typename T>
FireAndForget runSyncBody(QCoro::Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> &out,
                          std::exception_ptr &error, bool &done, QEventLoop &loop)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail

// Spins a local event loop until `task` ends and returns its result or rethrows
// its exception. For tests and the few synchronous edges; unlike QCoro::waitFor
// it does not hang when the coroutine throws.
template<typename T>
T runSync(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr error;
    bool done = false;
    detail::runSyncBody<T>(std::move(task), out, error, done, loop);
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out);
    }
}

} // namespace tovra
