#pragma once

#include "engine/async/shared_task.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace tovra {

// Holds at most one load in flight; callers that arrive meanwhile share it. Nothing
// is cached after it ends (success or failure): the next call starts a new load.
template<typename T>
class CatalogLoadSingleFlight {
public:
    using Loader = std::function<QCoro::Task<T>()>;

    QCoro::Task<T> run(const Loader &loader)
    {
        if (_held.isValid()) {
            return _held.task();
        }
        const quint64 id = ++_generation;
        QCoro::Task<T> inner = _start(loader);
        _held = SharedTask<T>(_completion(std::move(inner), this, id));
        // A load that finished while being set up (nothing to wait for) must not stay held.
        if (_held.isDone()) {
            SharedTask<T> done = _held;
            _held = SharedTask<T>();
            return done.task();
        }
        return _held.task();
    }

    bool isHolding() const { return _held.isValid(); }

private:
    static QCoro::Task<T> _failed(std::exception_ptr error)
    {
        std::rethrow_exception(error);
        co_return T{};
    }

    static QCoro::Task<T> _start(const Loader &loader)
    {
        try {
            return loader();
        } catch (...) {
            return _failed(std::current_exception());
        }
    }

    // Plain parameters only: the flight object outlives every load it holds.
    static QCoro::Task<T> _completion(QCoro::Task<T> inner, CatalogLoadSingleFlight *self, quint64 id)
    {
        std::exception_ptr error;
        T value{};
        try {
            value = co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
        if (self->_generation == id) {
            self->_held = SharedTask<T>();
        }
        if (error) {
            std::rethrow_exception(error);
        }
        co_return value;
    }

    SharedTask<T> _held;
    quint64 _generation = 0;
};

} // namespace tovra
