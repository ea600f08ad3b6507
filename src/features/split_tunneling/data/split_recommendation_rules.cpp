/*
 * Matches installed applications against the recommended catalogue and builds the ordered list the
 * user reviews for one mode. Text from both sides goes through the same normalisation before it is
 * compared, so a change there shifts every match by name or alias. recommendedCandidatesForMode
 * filters the applications, asks recommendationMatch about each catalogue row of the mode, and
 * uses the category rank twice: to choose one row per application and to sort the result. The two
 * functions at the end serve the bookkeeping around a review: its version key and the age test for
 * the application list.
 */
#include "features/split_tunneling/data/split_recommendation_rules.h"

#include "features/split_tunneling/data/browser_catalog.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace tovra {

QString normalizeForRecommendationMatch(const QString &value)
{
    static const QRegularExpression other(QStringLiteral("[^a-z0-9а-я]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString s = value.toLower();
    // U+0451 lies outside the range а-я, so without this step the next replacement would turn it
    // into a blank and split the word.
    s.replace(QChar(0x0451), QChar(0x0435));
    s.replace(other, QStringLiteral(" "));
    s.replace(blanks, QStringLiteral(" "));
    return s.trimmed();
}

bool containsNormalizedTerm(const QString &haystack, const QString &term)
{
    if (term.isEmpty()) {
        return false;
    }
    if (term.size() < 3) {
        return haystack == term;
    }
    // The added blanks give the first and last word a boundary too: "steam" is found in "steam
    // client" but not in "steamvr".
    return (QLatin1Char(' ') + haystack + QLatin1Char(' ')).contains(QLatin1Char(' ') + term + QLatin1Char(' '));
}

std::optional<SplitRecommendationMatch> recommendationMatch(const InstalledAppEntry &app, const SplitRecommendedApp &r)
{
    const QString nId = normalizeForRecommendationMatch(app.appId);
    const QString nName = normalizeForRecommendationMatch(app.displayName);
    const QString nExe = normalizeForRecommendationMatch(app.executablePath.value_or(QString()));
    QStringList parts;
    for (const QString &part : {nId, nName, nExe}) {
        if (!part.isEmpty()) {
            parts.append(part);
        }
    }
    // The path counts as words as well: "C:\Games\Steam\steam.exe" becomes "c games steam steam
    // exe", so a folder name can satisfy a term.
    const QString hay = parts.join(QLatin1Char(' '));
    // Tests run from the strongest reason to the weakest and the first hit returns. Normalised,
    // the row id "battle_net" equals an application id "Battle.net".
    if (app.appId == r.id || nId == normalizeForRecommendationMatch(r.id)) {
        return SplitRecommendationMatch{SplitRecommendationMatchReason::exactId, {}};
    }
    if (nName == normalizeForRecommendationMatch(r.displayName)) {
        return SplitRecommendationMatch{SplitRecommendationMatchReason::sameName, {}};
    }
    QStringList terms{r.id, r.displayName};
    terms.append(r.aliases);
    for (const QString &term : terms) {
        const QString t = normalizeForRecommendationMatch(term);
        if (t.isEmpty()) {
            continue;
        }
        if (containsNormalizedTerm(nId, t) || containsNormalizedTerm(nName, t) || containsNormalizedTerm(hay, t)) {
            return SplitRecommendationMatch{SplitRecommendationMatchReason::term, term};
        }
    }
    return std::nullopt;
}

int recommendedCategoryRank(SplitRecommendedCategory category)
{
    switch (category) {
    case SplitRecommendedCategory::blockedRu: return 70;
    case SplitRecommendedCategory::ai: return 10;
    case SplitRecommendedCategory::games: return 50;
    case SplitRecommendedCategory::downloads: return 55;
    case SplitRecommendedCategory::messengers: return 20;
    case SplitRecommendedCategory::video: return 30;
    case SplitRecommendedCategory::social: return 40;
    case SplitRecommendedCategory::development: return 60;
    case SplitRecommendedCategory::russianServices: return 80;
    case SplitRecommendedCategory::manualList: return 90;
    }
    // Reached only by a value outside the enumerators; it ranks last, with manualList.
    return 90;
}

QList<SplitRecommendationCandidate> recommendedCandidatesForMode(const QList<InstalledAppEntry> &installedApps,
                                                                 const QSet<QString> &takenAppIds,
                                                                 const SplitRecommendedCatalog &catalog,
                                                                 SplitTunnelingMode mode)
{
    QList<SplitRecommendationCandidate> result;
    QList<SplitRecommendedApp> recommendations;
    for (const SplitRecommendedApp &app : catalog.apps) {
        if (app.mode == mode) {
            recommendations.append(app);
        }
    }
    QSet<QString> seen;
    for (const InstalledAppEntry &app : installedApps) {
        if (!app.isVisibleToUser || !windowsExecutablePathForApp(app) || BrowserCatalog::isBrowserAppId(app.appId)
            || takenAppIds.contains(app.appId)) {
            continue;
        }
        std::optional<SplitRecommendationCandidate> best;
        for (const SplitRecommendedApp &r : recommendations) {
            const auto match = recommendationMatch(app, r);
            // The strict comparison keeps the earlier catalogue row when two matching rows have
            // the same rank.
            if (match
                && (!best || recommendedCategoryRank(r.category) < recommendedCategoryRank(best->recommendation.category))) {
                best = SplitRecommendationCandidate{app, r, *match};
            }
        }
        if (!best) {
            continue;
        }
        // The replacement keeps the earlier entry's place in the list. A later duplicate without a
        // match has already been skipped, so it removes nothing.
        if (seen.contains(app.appId)) {
            for (auto &kept : result) {
                if (kept.app.appId == app.appId) {
                    kept = *best;
                }
            }
        } else {
            seen.insert(app.appId);
            result.append(*best);
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const SplitRecommendationCandidate &a, const SplitRecommendationCandidate &b) {
                         const int ra = recommendedCategoryRank(a.recommendation.category);
                         const int rb = recommendedCategoryRank(b.recommendation.category);
                         if (ra != rb) {
                             return ra < rb;
                         }
                         return a.app.displayName.toLower() < b.app.displayName.toLower();
                     });
    return result;
}

QString recommendationReviewVersionKey(const std::optional<SplitRecommendedCatalog> &catalog, SplitTunnelingMode mode)
{
    // The version is part of the key, so a catalogue with a new version is reviewed under a new
    // key.
    const QString version = catalog ? catalog->version : QStringLiteral("recommended_v3_review");
    return version + QLatin1Char('_') + splitTunnelingModeToJson(mode);
}

bool isSilentCatalogRefreshDue(const std::optional<SplitDateTime> &last, const QDateTime &utcNow,
                               const QDateTime &localNow)
{
    if (!last) {
        return true;
    }
    // UTC serves here as a plain container for the stored fields, so no daylight saving shift
    // enters the difference.
    const QDateTime stamp(last->date, last->time, Qt::UTC);
    QDateTime now = utcNow;
    if (!last->isUtc) {
        now = QDateTime(localNow.date(), localNow.time(), Qt::UTC);
    }
    // With 300000 ms between the clocks and a stored microsecond of 1 this gives 299999999, one
    // short of due. A stamp in the future gives a negative value and is not due.
    const qint64 elapsedMicroseconds = stamp.msecsTo(now) * 1000 - last->microsecond;
    return elapsedMicroseconds >= qint64(300) * 1000 * 1000;
}

} // namespace tovra
