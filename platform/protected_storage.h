#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace tovra {

class ProtectedStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Per-user secrets, one key at a time. Never falls back to plain text: without a
// secret service every call fails with ProtectedStorageError.
class ProtectedStorage {
public:
    virtual ~ProtectedStorage() = default;
    virtual QCoro::Task<std::optional<QString>> read(const QString &key) = 0;
    virtual QCoro::Task<void> write(const QString &key, const QString &value) = 0;
    virtual QCoro::Task<void> remove(const QString &key) = 0;
};

} // namespace tovra
