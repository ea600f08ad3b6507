#pragma once

#include "features/split_tunneling/data/split_recommended_catalog.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

struct WindowsSplitCanonicalApp {
    QString id;
    QString displayName;
    // Every name the application is found under, its display name first.
    QStringList aliases;
};

struct WindowsSplitCanonicalMatch {
    QString id;
    QString displayName;
    int score = 0;
};

// Decides which built-in application a name found on the computer stands for.
// Pure: the alias forms are prepared once at construction.
class WindowsSplitCanonicalMatcher {
public:
    static WindowsSplitCanonicalMatcher fromCatalog(const SplitRecommendedCatalog &catalog);

    const QList<WindowsSplitCanonicalApp> &apps() const { return _apps; }
    std::optional<WindowsSplitCanonicalMatch> match(const QString &name) const;

    // Lower case, separator and blank runs made one blank, trimmed.
    static QString normalForm(const QString &text);
    // The normal form with only Latin letters, digits and Cyrillic letters left.
    static QString compactForm(const QString &normal);

private:
    struct PreparedAlias {
        QString normal;
        QString padded; // the normal form with a blank on each side, for whole-word tests
        QString compact;
    };
    struct PreparedApp {
        QList<PreparedAlias> aliases;
    };

    explicit WindowsSplitCanonicalMatcher(QList<WindowsSplitCanonicalApp> apps);
    static std::optional<int> _scoreMatch(const PreparedAlias &alias, const QString &paddedName,
                                          const QString &normalName, const QString &compactName);

    QList<WindowsSplitCanonicalApp> _apps;
    QList<PreparedApp> _prepared;
    // Which applications can score at all for a name: an alias scores only when its
    // first word is a word of the name, or when its compact form equals the name's.
    QHash<QString, QList<qsizetype>> _appsByFirstWord;
    QHash<QString, QList<qsizetype>> _appsByCompact;
};

} // namespace tovra
