#pragma once

#include <QString>
#include <QLoggingCategory>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

namespace detail {

// A coroutine that starts at once and frees itself when it ends; nothing awaits it.
struct FireAndForget {
    struct promise_type {
        FireAndForget get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

QString describeException(std::exception_ptr error);

} // namespace detail

// Runs `task` without waiting for it. Every exception that escapes it is logged
// with `context` and swallowed, so nothing ever reaches the event loop.
void detach(QCoro::Task<void> task, const QString &context);

// As above, with a handler for the failure (which must not throw).
void detach(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError);

} // namespace tovra
