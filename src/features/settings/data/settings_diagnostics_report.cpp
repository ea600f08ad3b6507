/*
 * Builds a text snapshot with a fixed layout from the two state objects passed in and changes
 * neither. Switches go through flag() and enum values through fixed names or codes, so the words
 * do not follow the interface language. The rule lists and the app catalogue contribute only their
 * sizes. The lines are collected in reading order and joined at the end.
 */
#include "features/settings/data/settings_diagnostics_report.h"

#include "features/settings/data/local_settings_state.h"
#include "features/split_tunneling/data/split_tunneling_state.h"

#include <QStringList>

namespace tovra {

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A mode other than excludeFromVpn is reported as includeToVpn, so a third mode would need its own
// branch.
QString modeName(SplitTunnelingMode mode)
{
    return mode == SplitTunnelingMode::excludeFromVpn ? QStringLiteral("excludeFromVpn") : QStringLiteral("includeToVpn");
}

} // namespace

QString diagnosticsReportTime(const QDateTime &localTime)
{
    // The clock has no finer grain than milliseconds, so no microsecond digits follow.
    return localTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString settingsDiagnosticsReport(const LocalSettingsState &settings, const SplitTunnelingState &splitTunneling,
                                  const QDateTime &localNow)
{
    // The filtering mode and both rule counts are written even while filtering is off, so they
    // must be read together with the "App filtering active" line.
    const QStringList lines{
        QStringLiteral("Tovra diagnostics"),
        QStringLiteral("Generated: ") + diagnosticsReportTime(localNow),
        QStringLiteral("Platform: windows"),
        QStringLiteral("Language: ") + languageCode(settings.language()),
        QStringLiteral("Theme: ") + storageText(settings.themeMode()),
        QStringLiteral("Auto-connect: ") + flag(settings.autoConnect()),
        QStringLiteral("Launch on startup: ") + flag(settings.launchOnStartup()),
        // Neither switch is offered yet, whatever an older build stored.
        QStringLiteral("Kill switch setting: false"),
        QStringLiteral("Game mode setting: false"),
        QStringLiteral("Resilient connection preference: ") + flag(settings.resilientConnection()),
        QStringLiteral("Connection mode: ") + storageText(settings.connectionMode()),
        QStringLiteral("Notifications: ") + flag(settings.notificationsEnabled()),
        QStringLiteral("Default server: ") + key(settings.defaultServer()),
        QStringLiteral("Protocol: ") + storageText(settings.protocol()),
        QStringLiteral("DNS: ") + storageText(settings.dnsMode()),
        QStringLiteral("App filtering active: ") + flag(splitTunneling.isEnabled()),
        QStringLiteral("Filtering mode: ") + modeName(splitTunneling.config().activeMode),
        QStringLiteral("Filtering include rules: ") + QString::number(splitTunneling.visibleIncludeAppRules().size()),
        QStringLiteral("Filtering exclude rules: ") + QString::number(splitTunneling.visibleExcludeAppRules().size()),
        QStringLiteral("Installed app catalog entries: ") + QString::number(splitTunneling.config().installedApps.size()),
    };
    // The newline goes only between entries: 20 lines give 19 separators and no trailing one.
    return lines.join(QLatin1Char('\n'));
}

} // namespace tovra
