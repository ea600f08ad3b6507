#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tovra {

// One record of the Start-apps and packaged-application outputs.
struct WindowsStartAppRecord {
    QString name;
    QString appId;
    std::optional<QString> executablePath;
    bool operator==(const WindowsStartAppRecord &) const = default;
};

// Lenient: anything unreadable gives an empty list, a single object a list of one.
QList<WindowsStartAppRecord> parseWindowsStartAppsJson(const QString &text);

// One raw finding of a discovery source.
struct DiscoveredWindowsApp {
    QString name;
    QString source; // start_apps, start_menu, desktop, registry, start_apps_appx
    std::optional<QString> appId;
    std::optional<QString> displayIcon; // a candidate executable path
    std::optional<QString> systemComponent;
    std::optional<QString> releaseType;
    std::optional<QString> parentDisplayName;
};

// Blanks folded, a trailing "(...)", "[...]", "- Shortcut" or "- ярлык" removed.
QString normalizeWindowsAppDisplayName(const QString &name);
// False for empty, garbled (control characters, two or more mis-decoding marks) or
// tool-like names (uninstallers, updaters, runtimes, ...).
bool isUsefulWindowsAppName(const QString &name);
bool looksCorruptedWindowsAppName(const QString &lowerName);
// System components, updates and entries that belong to another product.
bool isWindowsSystemArtifact(const DiscoveredWindowsApp &app);
// Which source wins for the same application: Start apps, registry, desktop, Start menu.
int windowsAppSourcePriority(const QString &sourceOrPlatform);
// The file name without ".lnk"; either separator ends the folder part.
QString displayNameFromShortcutPath(const QString &path);
// `reg query <key> /s` output: one finding per key with a DisplayName.
QList<DiscoveredWindowsApp> parseWindowsUninstallRegistryOutput(const QString &text);
// The shortcut-target script's output: shortcut path to target path, lenient as above.
QMap<QString, QString> parseWindowsShortcutTargetsJson(const QString &text);

} // namespace tovra
