#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

// The protected key/value store that holds the session tokens. Each call completes
// asynchronously and fails with the platform's error.
class AuthTokenStore {
public:
    virtual ~AuthTokenStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Forwards to the platform's protected storage; no state of its own.
class SecureAuthTokenStore final : public AuthTokenStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
};

} // namespace tovra
