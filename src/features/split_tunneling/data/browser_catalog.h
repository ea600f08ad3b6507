#pragma once

#include "core/split_tunneling/split_tunneling_config.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tovra {

struct BrowserCatalogEntry {
    QString id;
    QString displayName;
    QStringList aliases;
};

// The browsers the application picker offers apart from the general list.
class BrowserCatalog {
public:
    // The 10 browsers in their fixed order; the last is the generic "browser".
    static const QList<BrowserCatalogEntry> &entries();
    static const QSet<QString> &appIds();
    // Exact, case-sensitive.
    static bool isBrowserAppId(const QString &id);
    // Visible browser entries, sorted by display name compared in lower case.
    static QList<InstalledAppEntry> browserAppsFrom(const QList<InstalledAppEntry> &installed);
};

} // namespace tovra
