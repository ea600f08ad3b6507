#pragma once

// What every fuzz target shares: a broken invariant aborts with the input, so
// libFuzzer keeps it as a crash artifact.

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace tovra::fuzz {

[[noreturn]] inline void broken(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "invariant broken: %s\n  input (hex): %s\n", what, input.toHex().constData());
    std::abort();
}

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

inline QString textOf(const uint8_t *data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Runs a call of a service to its end (the fakes answer at once), keeping
// what it gives or the failure it ends with.
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &failure)
{
    try {
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}

template <typename T>
std::optional<T> runCall(QCoro::Task<T> task, const QByteArray &input)
{
    std::optional<T> result;
    std::exception_ptr failure;
    auto settled = settle(std::move(task), result, failure);
    if (!settled.isReady())
        broken("a call did not end on an answer given at once", input);
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

inline QCoro::Task<void> settle(QCoro::Task<void> task, std::exception_ptr &failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}

inline void runCall(QCoro::Task<void> task, const QByteArray &input)
{
    std::exception_ptr failure;
    auto settled = settle(std::move(task), failure);
    if (!settled.isReady())
        broken("a call did not end on an answer given at once", input);
    if (failure)
        std::rethrow_exception(failure);
}

// The parts of an input that carries several texts, split at the record separator
// (0x1e), so that a seed stays readable text.
inline QList<QByteArray> partsOf(const QByteArray &input)
{
    return input.split('\x1e');
}

} // namespace tovra::fuzz
