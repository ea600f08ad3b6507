#include "features/subscription/data/cached_access_snapshot.h"

#include "features/subscription/data/subscription_data_errors.h"
#include "platform/bounded_json.h"

#include <algorithm>
#include <cmath>

namespace tovra {

using Json = nlohmann::ordered_json;

std::optional<CachedAccessSnapshot> decodeCachedAccessSnapshot(const QString &text, const QString &userId,
                                                               const QDateTime &now)
{
    return readCachedAccessSnapshot(tryParseOutsideJson(text.toStdString()).value_or(Json()), userId, now);
}

std::optional<CachedAccessSnapshot> readCachedAccessSnapshot(const Json &entry, const QString &userId,
                                                             const QDateTime &now)
{
    if (!entry.is_object()) {
        throw SubscriptionFormatException("Cached subscription is not an object");
    }
    const auto version = entry.find("version");
    const auto owner = entry.find("userId");
    if (version == entry.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1
        || owner == entry.end() || !owner->is_string() || owner->get<std::string>() != userId.toStdString()) {
        return std::nullopt; // another format or another user: not ours to remove
    }
    const auto savedAtMember = entry.find("savedAt");
    if (savedAtMember == entry.end() || !savedAtMember->is_string()) {
        throw SubscriptionFormatException("Cached subscription has no savedAt");
    }
    const QDateTime savedAt =
        QDateTime::fromString(QString::fromStdString(savedAtMember->get<std::string>()), Qt::ISODateWithMs);
    if (!savedAt.isValid()) {
        throw SubscriptionFormatException("Cached subscription has an unreadable savedAt");
    }
    if (now.secsTo(savedAt) > kCachedAccessFutureToleranceSeconds) {
        return std::nullopt; // written "in the future": the clock moved; kept for a later run
    }
    Json account = Json::object();
    account["user"] = Json::object({{"trialUsed", entry.contains("trialUsed") && entry["trialUsed"] == Json(true)}});
    CachedAccessSnapshot cached{BackendSubscriptionSnapshot::fromResponses(account, entry), 0, savedAt};

    qint64 remaining = 0;
    if (cached.snapshot.subscription.activeUntil) {
        const qint64 seconds = now.secsTo(*cached.snapshot.subscription.activeUntil);
        remaining = qint64(std::ceil(double(seconds) / 86400.0));
    } else {
        const qint64 hours = savedAt.secsTo(now) / 3600;
        remaining = qint64(cached.snapshot.access.daysLeft) - qint64(std::floor(double(hours) / 24.0));
    }
    cached.remainingDays = int(std::clamp<qint64>(remaining, 0, kCachedAccessMaxDays));
    return cached;
}

namespace {

// What an entry says from `now` on. Days counted to an end date do not depend on when
// the entry was written. Days counted down from savedAt, a day every 24 h, read the same
// later exactly when they run out at the same instant; all of them that ran out read 0.
Json impliedFrom(const CachedAccessSnapshot &cached, const QDateTime &now)
{
    Json json = cached.snapshot.toJson();
    if (cached.snapshot.subscription.activeUntil) {
        return json;
    }
    const qint64 runsOutAt = cached.savedAt.toMSecsSinceEpoch() + qint64(cached.snapshot.access.daysLeft) * 86400000;
    json["access"].erase("daysLeft");
    json["access"]["runsOutAt"] = runsOutAt > now.toMSecsSinceEpoch() ? Json(runsOutAt) : Json(nullptr);
    return json;
}

} // namespace

bool CachedAccessSnapshot::readsAsFromNowOn(const CachedAccessSnapshot &other, const QDateTime &now) const
{
    return impliedFrom(*this, now) == impliedFrom(other, now);
}

} // namespace tovra
