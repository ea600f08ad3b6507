#pragma once

#include "features/split_tunneling/data/split_recommended_catalog.h"
#include "core/split_tunneling/split_tunneling_config.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tovra {

// Why an installed application was matched to a recommendation; the screen words it.
enum class SplitRecommendationMatchReason {
    exactId,   // the same id, or the same id once normalised
    sameName,  // the same display name once normalised
    term,      // the id, the name or an alias appears as a whole word
};

struct SplitRecommendationMatch {
    SplitRecommendationMatchReason reason = SplitRecommendationMatchReason::exactId;
    QString term; // the term as written in the catalogue, for `term`
    bool operator==(const SplitRecommendationMatch &) const = default;
};

struct SplitRecommendationCandidate {
    InstalledAppEntry app;
    SplitRecommendedApp recommendation;
    SplitRecommendationMatch match;
};

// Lower case, "ё" as "е", every run of other than a-z, 0-9 and а-я as one blank.
QString normalizeForRecommendationMatch(const QString &text);
// A term of fewer than three characters must be the whole text; a longer one a whole word.
bool containsNormalizedTerm(const QString &haystack, const QString &term);
std::optional<SplitRecommendationMatch> recommendationMatch(const InstalledAppEntry &app,
                                                            const SplitRecommendedApp &recommendation);
// The review's order of categories: lower first.
int recommendedCategoryRank(SplitRecommendedCategory category);

// The installed, visible, non-browser applications with an executable that are not
// ruled yet (`takenAppIds`), each with its best recommendation of `mode`; one per id
// (a later entry of the same id replaces it), ordered by category then name.
QList<SplitRecommendationCandidate> recommendedCandidatesForMode(const QList<InstalledAppEntry> &installedApps,
                                                                 const QSet<QString> &takenAppIds,
                                                                 const SplitRecommendedCatalog &catalog,
                                                                 SplitTunnelingMode mode);

// The key under which a review of `mode` is remembered.
QString recommendationReviewVersionKey(const std::optional<SplitRecommendedCatalog> &catalog, SplitTunnelingMode mode);

// The installed-application list is refreshed silently when it was never loaded or
// is five minutes old. Local stamps are compared field by field with the local clock,
// as they were stored; a stamp with a zone with the UTC clock.
bool isSilentCatalogRefreshDue(const std::optional<SplitDateTime> &lastRefresh, const QDateTime &utcNow,
                               const QDateTime &localNow);

} // namespace tovra
