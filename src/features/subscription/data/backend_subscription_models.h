#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace tovra {

// The "subscription" object of the subscription answers. Texts are trimmed; plan,
// status and device mode are upper case. Wrong member types read as empty or 0.
struct BackendSubscriptionRecord {
    QString id;
    QString plan;
    QString status;
    std::optional<QDateTime> activeUntil; // UTC
    int devicesLimit = 0;
    int accountsLimit = 0;
    bool custom = false;
    QString familyDeviceMode;
    int devicesPerAccount = 0;

    static BackendSubscriptionRecord fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;
};

// The "access" object: whether the rights hold now and for how many days.
struct BackendSubscriptionAccess {
    bool isActive = false;
    int daysLeft = 0;

    static BackendSubscriptionAccess fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;
};

struct BackendSubscriptionSnapshot {
    BackendSubscriptionRecord subscription;
    BackendSubscriptionAccess access;
    bool trialUsed = false;

    // Throws SubscriptionFormatException "Missing object field: subscription", "access" or "user".
    static BackendSubscriptionSnapshot fromResponses(const nlohmann::ordered_json &accountAnswer,
                                                     const nlohmann::ordered_json &subscriptionAnswer);
    // {"subscription": {...}, "access": {...}, "trialUsed": bool}
    nlohmann::ordered_json toJson() const;
};

} // namespace tovra
