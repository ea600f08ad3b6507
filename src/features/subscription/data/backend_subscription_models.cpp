#include "features/subscription/data/backend_subscription_models.h"

#include "features/subscription/data/subscription_json_fields.h"

namespace tovra {

namespace fields = subscription_fields;
using Json = nlohmann::ordered_json;

BackendSubscriptionRecord BackendSubscriptionRecord::fromJson(const Json &object)
{
    BackendSubscriptionRecord record;
    record.id = fields::text(object, "id");
    record.plan = fields::text(object, "plan").toUpper();
    record.status = fields::text(object, "status").toUpper();
    record.activeUntil = fields::instant(object, "activeUntil");
    record.devicesLimit = fields::integer(object, "devicesLimit");
    record.accountsLimit = fields::integer(object, "accountsLimit");
    record.custom = fields::flag(object, "custom");
    record.familyDeviceMode = fields::text(object, "familyDeviceMode").toUpper();
    record.devicesPerAccount = fields::integer(object, "devicesPerAccount");
    return record;
}

Json BackendSubscriptionRecord::toJson() const
{
    Json out = Json::object();
    out["id"] = id.toStdString();
    out["plan"] = plan.toStdString();
    out["status"] = status.toStdString();
    out["activeUntil"] = activeUntil ? Json(fields::isoUtc(*activeUntil).toStdString()) : Json(nullptr);
    out["devicesLimit"] = devicesLimit;
    out["accountsLimit"] = accountsLimit;
    out["custom"] = custom;
    out["familyDeviceMode"] = familyDeviceMode.toStdString();
    out["devicesPerAccount"] = devicesPerAccount;
    return out;
}

BackendSubscriptionAccess BackendSubscriptionAccess::fromJson(const Json &object)
{
    BackendSubscriptionAccess access;
    access.isActive = fields::flag(object, "isActive");
    access.daysLeft = fields::integer(object, "daysLeft");
    return access;
}

Json BackendSubscriptionAccess::toJson() const
{
    Json out = Json::object();
    out["isActive"] = isActive;
    out["daysLeft"] = daysLeft;
    return out;
}

BackendSubscriptionSnapshot BackendSubscriptionSnapshot::fromResponses(const Json &accountAnswer,
                                                                       const Json &subscriptionAnswer)
{
    BackendSubscriptionSnapshot snapshot;
    snapshot.subscription = BackendSubscriptionRecord::fromJson(fields::requiredMap(subscriptionAnswer, "subscription"));
    snapshot.access = BackendSubscriptionAccess::fromJson(fields::requiredMap(subscriptionAnswer, "access"));
    snapshot.trialUsed = fields::flag(fields::requiredMap(accountAnswer, "user"), "trialUsed");
    return snapshot;
}

Json BackendSubscriptionSnapshot::toJson() const
{
    Json out = Json::object();
    out["subscription"] = subscription.toJson();
    out["access"] = access.toJson();
    out["trialUsed"] = trialUsed;
    return out;
}

} // namespace tovra
