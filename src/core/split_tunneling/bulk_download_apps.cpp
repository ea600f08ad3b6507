/*
 * Picks the download programs whose recommended exclude rules stay direct. acceptedDirectRules
 * walks the visible exclude rules, keeps the recommended ones whose canonical id is in the helper
 * table, and drops those the user has put into the tunnel. That last test, _explicitlyIncluded,
 * compares ids, paths and helper process names without regard to letter case in paths. The table
 * is the only state, and it is constant.
 */
#include "core/split_tunneling/bulk_download_apps.h"

namespace tovra {

namespace {

// Both slash forms and letter cases are made equal, since Windows treats them as the same path. A
// rule with neither path nor platform id gives an empty text.
QString comparablePath(const AppSplitRule &rule)
{
    const QString path = rule.executablePath ? *rule.executablePath : rule.platformAppId.value_or(QString());
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).toLower();
}

} // namespace

// An entry with an empty list still matters: acceptedDirectRules asks only whether the id is
// present.
const QMap<QString, QStringList> &BulkDownloadApps::helperProcessTable()
{
    static const QMap<QString, QStringList> table = {
        {QStringLiteral("steam"), {QStringLiteral("steam.exe"), QStringLiteral("steamservice.exe"), QStringLiteral("steamwebhelper.exe")}},
        {QStringLiteral("epic_games"), {QStringLiteral("EpicGamesLauncher.exe"), QStringLiteral("EpicWebHelper.exe")}},
        {QStringLiteral("qbittorrent"), {QStringLiteral("qbittorrent.exe")}},
        {QStringLiteral("utorrent"), {QStringLiteral("uTorrent.exe"), QStringLiteral("utweb.exe")}},
        {QStringLiteral("bittorrent"), {QStringLiteral("BitTorrent.exe"), QStringLiteral("btweb.exe")}},
        {QStringLiteral("transmission"),
         {QStringLiteral("transmission-qt.exe"), QStringLiteral("transmission.exe"), QStringLiteral("transmission-daemon.exe")}},
        {QStringLiteral("deluge"), {QStringLiteral("deluge.exe"), QStringLiteral("deluge-gtk.exe"), QStringLiteral("deluged.exe")}},
        {QStringLiteral("flud"), {}},
        {QStringLiteral("libretorrent"), {}},
    };
    return table;
}

QString BulkDownloadApps::canonicalId(const QString &appId)
{
    // "steam::beta" gives "steam"; an id without the separator is returned whole.
    const qsizetype separator = appId.indexOf(QLatin1String("::"));
    return separator < 0 ? appId : appId.left(separator);
}

QStringList BulkDownloadApps::helperProcesses(const AppSplitRule &rule)
{
    return helperProcessTable().value(canonicalId(rule.appId));
}

QList<AppSplitRule> BulkDownloadApps::acceptedDirectRules(const SplitTunnelingConfig &config)
{
    QList<AppSplitRule> result;
    for (const AppSplitRule &rule : config.excludeApps.visibleRules()) {
        if (rule.source == SplitRuleSource::recommended && helperProcessTable().contains(canonicalId(rule.appId))
            && !_explicitlyIncluded(config, rule)) {
            result.append(rule);
        }
    }
    return result;
}

bool BulkDownloadApps::_explicitlyIncluded(const SplitTunnelingConfig &config, const AppSplitRule &rule)
{
    // Include rules have a say only in the include mode.
    if (config.activeMode != SplitTunnelingMode::includeToVpn) {
        return false;
    }
    QStringList helpers;
    for (const QString &helper : helperProcesses(rule)) {
        helpers.append(helper.toLower());
    }
    const QString rulePath = comparablePath(rule);
    for (const AppSplitRule &included : config.includeApps.userRules) {
        if (included.appId == rule.appId) {
            return true;
        }
        const QString path = comparablePath(included);
        // Skipped because two rules without a path would otherwise compare equal below.
        if (path.isEmpty()) {
            continue;
        }
        if (path == rulePath) {
            return true;
        }
        // Compares the file name alone: "C:\Steam\SteamService.exe" becomes "steamservice.exe",
        // which is among Steam's helpers. Without a slash lastIndexOf gives -1 and the whole text
        // is used.
        if (helpers.contains(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1))) {
            return true;
        }
    }
    return false;
}

} // namespace tovra
