/*
 * Converts subscription answers of the backend to plain records and back to JSON. fromResponses
 * joins two answers into one snapshot: the plan and access objects come from the subscription
 * answer, the trial flag from the account answer. Missing objects throw, while missing flags
 * inside them read as false.
 */
#include "features/subscription/data/backend_subscription_models.h"

#include "core/api/json_fields.h"
#include "features/subscription/data/subscription_data_errors.h"

namespace tovra {

namespace fields = json_fields;
using Json = nlohmann::ordered_json;

namespace {

// The handler throws instead of returning, so a failed check never yields an object to read from.
const Json &requiredMap(const Json &object, const char *key)
{
    return fields::requiredObject(object, key, [](const char *name) {
        throw SubscriptionFormatException(std::string("Missing object field: ") + name);
    });
}

} // namespace

BackendSubscriptionRecord BackendSubscriptionRecord::fromJson(const Json &object)
{
    BackendSubscriptionRecord record;
    record.id = fields::trimmedText(object, "id");
    record.plan = fields::trimmedText(object, "plan").toUpper();
    record.status = fields::trimmedText(object, "status").toUpper();
    record.activeUntil = fields::instant(object, "activeUntil");
    record.devicesLimit = fields::looseInt(object, "devicesLimit");
    record.accountsLimit = fields::looseInt(object, "accountsLimit");
    record.custom = fields::boolean(object, "custom").value_or(false);
    record.familyDeviceMode = fields::trimmedText(object, "familyDeviceMode").toUpper();
    record.devicesPerAccount = fields::looseInt(object, "devicesPerAccount");
    return record;
}

// CachedAccessSnapshot::readsAsFromNowOn compares this output, and ordered_json takes member order
// into account, so keep the order fixed.
Json BackendSubscriptionRecord::toJson() const
{
    Json out = Json::object();
    out["id"] = id.toStdString();
    out["plan"] = plan.toStdString();
    out["status"] = status.toStdString();
    // A missing end date is written as null, so the member is present either way.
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
    // Without a clear statement from the backend the access counts as inactive.
    access.isActive = fields::boolean(object, "isActive").value_or(false);
    access.daysLeft = fields::looseInt(object, "daysLeft");
    return access;
}

Json BackendSubscriptionAccess::toJson() const
{
    Json out = Json::object();
    out["isActive"] = isActive;
    out["daysLeft"] = daysLeft;
    return out;
}

// Read in the order subscription, access, user; the first one missing decides the exception.
BackendSubscriptionSnapshot BackendSubscriptionSnapshot::fromResponses(const Json &accountAnswer,
                                                                       const Json &subscriptionAnswer)
{
    BackendSubscriptionSnapshot snapshot;
    snapshot.subscription = BackendSubscriptionRecord::fromJson(requiredMap(subscriptionAnswer, "subscription"));
    snapshot.access = BackendSubscriptionAccess::fromJson(requiredMap(subscriptionAnswer, "access"));
    snapshot.trialUsed = fields::boolean(requiredMap(accountAnswer, "user"), "trialUsed").value_or(false);
    return snapshot;
}

// "subscription" and "access" keep the names fromResponses looks for. "trialUsed" sits at the top
// level here, not under "user", so readCachedAccessSnapshot wraps it again before reading.
Json BackendSubscriptionSnapshot::toJson() const
{
    Json out = Json::object();
    out["subscription"] = subscription.toJson();
    out["access"] = access.toJson();
    out["trialUsed"] = trialUsed;
    return out;
}

} // namespace tovra
