#pragma once

#include "core/split_tunneling/split_tunneling_config.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tovra {

// Download applications and the extra processes each one starts; their recommended
// exclude rules keep going direct even while the include mode is in force.
class BulkDownloadApps {
public:
    // Canonical id -> helper processes, letter case as the programs name them.
    static const QMap<QString, QStringList> &helperProcessTable();
    // The part of `appId` before the first "::".
    static QString canonicalId(const QString &appId);
    static QStringList helperProcesses(const AppSplitRule &rule);
    static QList<AppSplitRule> acceptedDirectRules(const SplitTunnelingConfig &config);

private:
    static bool _explicitlyIncluded(const SplitTunnelingConfig &config, const AppSplitRule &rule);
};

} // namespace tovra
