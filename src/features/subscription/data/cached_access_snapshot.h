#pragma once

// The per-user cached copy of the backend's last access answer, as stored in the
// settings between runs.

#include "features/subscription/data/backend_subscription_models.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QString>

#include <optional>

namespace tovra {

// What a valid cache entry gives: the snapshot and the days it can still cover.
struct CachedAccessSnapshot {
    BackendSubscriptionSnapshot snapshot;
    int remainingDays = 0;
    // Without an end date, the days left count down from here.
    QDateTime savedAt;
    // Whether `other` reads as this entry at `now` and at every moment after it, so that
    // keeping one in place of the other changes nothing a later run shows.
    bool readsAsFromNowOn(const CachedAccessSnapshot &other, const QDateTime &now) const;
};

// A clock at most this far behind the entry's savedAt still reads it.
inline constexpr qint64 kCachedAccessFutureToleranceSeconds = 300;
inline constexpr int kCachedAccessMaxDays = 100000;

// Reads the stored entry `text` of `userId` at `now` (UTC). Nothing for an entry of
// another format or another user, or one saved "in the future" (kept for a later
// run); throws SubscriptionFormatException for one of ours that is broken.
std::optional<CachedAccessSnapshot> decodeCachedAccessSnapshot(const QString &text, const QString &userId,
                                                               const QDateTime &now);
// The same for an entry already parsed.
std::optional<CachedAccessSnapshot> readCachedAccessSnapshot(const nlohmann::ordered_json &entry,
                                                             const QString &userId, const QDateTime &now);

} // namespace tovra
