/*
 * Finds which application of a fixed list a free-form program name stands for, by scoring the name
 * against prepared alias forms. The constructor reduces the aliases to their forms and fills two
 * indexes; match() reduces the name the same way, gathers candidates from the indexes and scores
 * only those. Indexes, prepared aliases and application list refer to each other by position, so
 * they have to be built together in one order. fromCatalog() supplies the list, catalogue entries
 * ahead of browsers.
 */
#include "features/split_tunneling/data/windows_split_canonical_matcher.h"

#include "features/split_tunneling/data/browser_catalog.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace tovra {

namespace {

// These count as blanks in normalForm, so "Foo_Bar-(x64)" becomes "foo bar x64". Other signs such
// as "+" stay in the normal form and are dropped only by compactForm.
bool isSeparator(QChar c)
{
    switch (c.unicode()) {
    case '\\': case '/': case '_': case '-': case '.': case '(': case ')':
    case '[': case ']': case '{': case '}': case '!':
        return true;
    default:
        return false;
    }
}

bool isBlank(QChar c)
{
    // U+FEFF is a format character, not a space, to QChar::isSpace, so it has to be named
    // separately.
    return c.isSpace() || c.unicode() == 0xFEFF;
}

bool isCompactChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
        || (u >= 0x0430 && u <= 0x044F) // а..я
        || (u >= 0x0410 && u <= 0x042F) // А..Я
        || u == 0x0451 || u == 0x0401;  // ё, Ё
}

// Duplicates are found by exact text, so names differing only in case all stay. An id such as
// "foo_bar" adds the name "foo bar".
QStringList namesOf(const QString &displayName, const QString &id, const QStringList &aliases)
{
    QStringList names;
    QSet<QString> seen;
    const auto add = [&](const QString &name) {
        if (!seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    };
    add(displayName);
    add(QString(id).replace(QLatin1Char('_'), QLatin1Char(' ')));
    for (const QString &alias : aliases) {
        add(alias);
    }
    names.removeIf([](const QString &name) { return name.trimmed().isEmpty(); });
    return names;
}

} // namespace

QString WindowsSplitCanonicalMatcher::normalForm(const QString &text)
{
    const QString lower = text.toLower();
    QString result;
    result.reserve(lower.size());
    bool pendingBlank = false;
    for (const QChar c : lower) {
        if (isSeparator(c) || isBlank(c)) {
            pendingBlank = true;
            continue;
        }
        // A blank is written only once another character follows, so runs at either end leave
        // nothing: " Foo--Bar " gives "foo bar".
        if (pendingBlank && !result.isEmpty()) {
            result.append(QLatin1Char(' '));
        }
        pendingBlank = false;
        result.append(c);
    }
    return result;
}

QString WindowsSplitCanonicalMatcher::compactForm(const QString &normal)
{
    QString result;
    result.reserve(normal.size());
    for (const QChar c : normal) {
        if (isCompactChar(c)) {
            result.append(c);
        }
    }
    return result;
}

WindowsSplitCanonicalMatcher::WindowsSplitCanonicalMatcher(QList<WindowsSplitCanonicalApp> apps)
    : _apps(std::move(apps))
{
    _prepared.reserve(_apps.size());
    for (const auto &app : _apps) {
        PreparedApp prepared;
        for (const QString &alias : app.aliases) {
            const QString normal = normalForm(alias);
            if (normal.isEmpty()) {
                continue;
            }
            prepared.aliases.append({normal, QLatin1Char(' ') + normal + QLatin1Char(' '), compactForm(normal)});
            // The position this application gets in _prepared. It equals its position in _apps
            // because an application is appended even when none of its aliases is usable.
            const qsizetype index = _prepared.size();
            auto &byWord = _appsByFirstWord[normal.section(QLatin1Char(' '), 0, 0)];
            // Aliases of one application are handled in succession, so looking at the last entry
            // is enough to list it once per word.
            if (byWord.isEmpty() || byWord.last() != index) {
                byWord.append(index);
            }
            const QString &compact = prepared.aliases.last().compact;
            // The same limits as in _scoreMatch. An alias that scores there by compact form but is
            // not indexed here could be missed, so change both together.
            if (normal.size() >= 3 && compact.size() >= 5) {
                auto &byCompact = _appsByCompact[compact];
                if (byCompact.isEmpty() || byCompact.last() != index) {
                    byCompact.append(index);
                }
            }
        }
        _prepared.append(std::move(prepared));
    }
}

WindowsSplitCanonicalMatcher WindowsSplitCanonicalMatcher::fromCatalog(const SplitRecommendedCatalog &catalog)
{
    QList<WindowsSplitCanonicalApp> apps;
    QHash<QString, qsizetype> position;
    for (const auto &app : catalog.apps) {
        WindowsSplitCanonicalApp canonical{app.id, app.displayName, namesOf(app.displayName, app.id, app.aliases)};
        const auto it = position.constFind(app.id);
        if (it != position.constEnd()) {
            // For a repeated id the later entry wins but keeps the earlier one's place, which
            // matters for ties in match().
            apps[*it] = std::move(canonical);
        } else {
            position.insert(app.id, apps.size());
            apps.append(std::move(canonical));
        }
    }
    for (const auto &browser : BrowserCatalog::entries()) {
        // The generic browser row would claim every name with "browser" in it.
        if (browser.id == QLatin1String("browser") || position.contains(browser.id)) {
            continue;
        }
        position.insert(browser.id, apps.size());
        apps.append({browser.id, browser.displayName, namesOf(browser.displayName, browser.id, browser.aliases)});
    }
    return WindowsSplitCanonicalMatcher(std::move(apps));
}

// Three tiers, each adding the alias length so that a longer alias wins within its tier. Alias
// "chrome" scores 1126 against "Chrome" and 826 against "Google Chrome"; alias "youtube" scores
// 627 against "You Tube".
std::optional<int> WindowsSplitCanonicalMatcher::_scoreMatch(const PreparedAlias &alias, const QString &paddedName,
                                                              const QString &normalName, const QString &compactName)
{
    const int length = int(alias.normal.size());
    if (alias.normal == normalName) {
        return length + 1120;
    }
    // Very short aliases ("x", "ok", "t2") would match far too much as words.
    if (length < 3) {
        return std::nullopt;
    }
    // The blanks on both sides keep "opera" from being found inside "operator".
    if (paddedName.contains(alias.padded)) {
        return length + 820;
    }
    if (alias.compact.size() >= 5 && alias.compact == compactName) {
        return int(alias.compact.size()) + 620;
    }
    return std::nullopt;
}

std::optional<WindowsSplitCanonicalMatch> WindowsSplitCanonicalMatcher::match(const QString &name) const
{
    const QString normal = normalForm(name);
    if (normal.isEmpty()) {
        return std::nullopt;
    }
    const QString padded = QLatin1Char(' ') + normal + QLatin1Char(' ');
    const QString compact = compactForm(normal);

    QList<qsizetype> candidates = _appsByCompact.value(compact);
    for (const QString &word : normal.split(QLatin1Char(' '))) {
        candidates.append(_appsByFirstWord.value(word));
    }
    // Catalogue order decides equal scores.
    std::sort(candidates.begin(), candidates.end());
    // std::unique removes only neighbouring duplicates, so it relies on the sort above.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    qsizetype best = -1;
    int bestScore = 0;
    for (const qsizetype i : candidates) {
        std::optional<int> score;
        for (const auto &alias : _prepared[i].aliases) {
            const auto aliasScore = _scoreMatch(alias, padded, normal, compact);
            if (aliasScore && (!score || *aliasScore > *score)) {
                score = aliasScore;
            }
        }
        if (!score) {
            continue;
        }
        // On equal scores the longer display name wins; if that is equal too, the earlier
        // application stays.
        if (best < 0 || *score > bestScore
            || (*score == bestScore && _apps[i].displayName.size() > _apps[best].displayName.size())) {
            best = i;
            bestScore = *score;
        }
    }
    if (best < 0) {
        return std::nullopt;
    }
    return WindowsSplitCanonicalMatch{_apps[best].id, _apps[best].displayName, bestScore};
}

} // namespace tovra
