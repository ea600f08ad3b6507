/*
 * Runs coroutine tasks that nobody awaits and routes their failures to a handler. Both detach()
 * overloads end in runDetached(), which owns the task and the handler in its own frame until the
 * task ends; the text overload supplies a handler that logs.
 */
#include "engine/async/detach.h"

#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcAsync, "tovra.async")

namespace detail {

QString describeException(std::exception_ptr error)
{
    if (!error) {
        return QStringLiteral("no error");
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

namespace {

FireAndForget runDetached(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError)
{
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    // A throw from the handler must be caught here: if it left this coroutine, the promise's
    // unhandled_exception() would terminate the process.
    if (error) {
        try {
            onError(error);
        } catch (...) {
            qCWarning(lcAsync) << "error handler of a detached task threw";
        }
    }
}

} // namespace
} // namespace detail

void detach(QCoro::Task<void> task, const QString &context)
{
    detail::runDetached(std::move(task), [context](std::exception_ptr error) {
        qCWarning(lcAsync).noquote() << context << "failed:" << detail::describeException(error);
    });
}

void detach(QCoro::Task<void> task, std::function<void(std::exception_ptr)> onError)
{
    detail::runDetached(std::move(task), std::move(onError));
}

} // namespace tovra
