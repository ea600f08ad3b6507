#pragma once

#include "platform/protected_storage.h"

namespace tovra {

// Protected storage on the desktop's secret service (QtKeychain). There is no
// plain-text fallback: without a secret service every call throws.
class QtKeychainProtectedStorage final : public ProtectedStorage {
public:
    explicit QtKeychainProtectedStorage(QString service = QStringLiteral("Tovra"));

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;

private:
    QString _service;
};

} // namespace tovra
