#pragma once

#include "core/api/backend_http_client.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

// One important notification of the account, as the backend lists it.
struct ImportantNotification {
    QString id;
    QString kind;
    QString targetId;
    QString senderEmail;
    QDateTime createdAt;
    std::optional<QDateTime> readAt;
    std::optional<QDateTime> expiresAt;

    bool isSubscription() const { return kind == QLatin1String("SUBSCRIPTION_EXPIRING"); }
    bool isFamily() const { return kind.startsWith(QLatin1String("FAMILY_")); }
    bool isRead() const { return readAt.has_value(); }
    // In the current language.
    QString title() const;
    // Only the subscription kind has one.
    std::optional<QString> message() const;

    // Throws FormatException for a value that does not fit.
    static ImportantNotification fromJson(const Json &json);

    bool operator==(const ImportantNotification &) const = default;
};

// The backend's notification calls.
class NotificationApiService {
public:
    explicit NotificationApiService(BackendHttpClient &http) : _http(http) {}

    QCoro::Task<QList<ImportantNotification>> list();
    QCoro::Task<void> read(QString id);

private:
    BackendHttpClient &_http;
};

} // namespace tovra
