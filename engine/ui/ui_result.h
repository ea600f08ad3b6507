#pragma once

#include <QVariant>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

namespace detail {

// The result of something shown (a route, a dialog, a sheet) that one caller awaits.
struct UiResultState {
    bool settled = false;   // the outcome is decided; later attempts are ignored
    bool delivered = false; // the awaiter may read `value`
    QVariant value;
    std::coroutine_handle<> waiter;
};

// Decides the outcome now and hands it to the awaiter on a later turn of the loop
// (through the scheduler), then runs `afterwards` (typically a deleteLater), so the
// code that closed it finishes before the awaiting code goes on.
// Returns false when the outcome was already decided.
bool settleLater(const std::shared_ptr<UiResultState> &state, QVariant value, std::function<void()> afterwards = {});

// Holds a plain pointer: the awaiting coroutine keeps the state alive, and g++ 12
// destroys awaiter temporaries twice in some paths.
struct UiResultAwaiter {
    UiResultState *state;
    bool await_ready() const noexcept { return state->delivered; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

QCoro::Task<QVariant> awaitUiResult(std::shared_ptr<UiResultState> state);

template<typename T>
QCoro::Task<std::optional<T>> variantAs(QCoro::Task<QVariant> task);

// An invalid variant is "no result"; a value of another type than asked for is
// treated as no result as well, rather than converted loosely.
template<typename T>
std::optional<T> optionalFromVariant(const QVariant &value)
{
    if constexpr (std::is_same_v<T, QVariant>) {
        if (!value.isValid()) {
            return std::nullopt;
        }
        return value;
    } else {
        if (!value.isValid() || value.metaType() != QMetaType::fromType<T>()) {
            return std::nullopt;
        }
        return value.value<T>();
    }
}

template<typename T>
QCoro::Task<std::optional<T>> variantAs(QCoro::Task<QVariant> task)
{
    const QVariant value = co_await std::move(task);
    co_return optionalFromVariant<T>(value);
}

} // namespace detail

} // namespace tovra
