#pragma once

#include "engine/async/scheduler.h"
#include "features/split_tunneling/data/catalog_load_single_flight.h"
#include "features/split_tunneling/data/split_app_catalog_service.h"
#include "features/split_tunneling/data/windows_app_discovery_rules.h"
#include "features/split_tunneling/data/windows_split_canonical_matcher.h"
#include "platform/process_runner.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tovra {

// A shortcut root folder whose existence could not be determined: the load fails.
class ShortcutScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds the installed Windows applications that the built-in catalogue knows, from
// the Start apps, the Start-menu and desktop shortcuts and the uninstall keys, then
// fills in executables from packaged-application manifests and the install folders.
// Holds no state: every object shares one process-wide load in flight.
class WindowsSplitAppCatalogService final : public SplitAppCatalogService {
public:
    using FileExists = std::function<bool(const QString &path)>;

    // Child processes, the environment and the clock come from the installed platform
    // services. `fileExists` defaults to a file test on the path.
    explicit WindowsSplitAppCatalogService(FileExists fileExists = {});

    QCoro::Task<QList<InstalledAppEntry>> loadCatalog() override;

    static constexpr Milliseconds startAppsTimeout{6000};
    static constexpr Milliseconds shortcutTargetsTimeout{10000};
    static constexpr Milliseconds packagedAppsTimeout{8000};
    static constexpr Milliseconds locatorTimeout{12000};
    // reg.exe normally answers in well under a second; a hung one must not hold
    // the shared load (and with it every later scan) forever.
    static constexpr Milliseconds registryTimeout{15000};

    static constexpr const char *startAppsScriptId = "discovery.start-apps";
    static constexpr const char *shortcutTargetsScriptId = "discovery.shortcut-targets";
    static constexpr const char *packagedAppsScriptId = "discovery.packaged-apps";
    static constexpr const char *registryScriptId = "discovery.registry";

    // The fixed script texts (values reach them on standard input only).
    static QString startAppsScript();
    static QString shortcutTargetsScript();
    static QString packagedAppsScript();

    static constexpr std::array<const char *, 3> uninstallKeys = {
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
        "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    };

    // Test seams.
    static QStringList startMenuRootsForTests() { return _startMenuRoots(); }
    static QStringList desktopRootsForTests() { return _desktopRoots(); }
    static QStringList scanShortcutPathsForTests(const QStringList &roots) { return _scanShortcutPaths(roots); }
    std::optional<QString> candidateExecutablePathForTests(const DiscoveredWindowsApp &app) const
    {
        return _candidateExecutablePath(app);
    }
    static CatalogLoadSingleFlight<QList<InstalledAppEntry>> &sharedCatalogLoadForTests() { return _sharedCatalogLoad(); }

private:
    static QCoro::Task<QList<InstalledAppEntry>> _loadInternalOf(WindowsSplitAppCatalogService service);
    QCoro::Task<QList<InstalledAppEntry>> _loadCatalogInternal();

    QCoro::Task<QList<DiscoveredWindowsApp>> _loadWindowsStartApps();
    QCoro::Task<QList<DiscoveredWindowsApp>> _loadStartMenuApps();
    QCoro::Task<QList<DiscoveredWindowsApp>> _loadDesktopShortcutApps();
    QCoro::Task<QList<DiscoveredWindowsApp>> _loadRegistryApps();
    QCoro::Task<QList<DiscoveredWindowsApp>> _resolveCanonicalStartAppExecutables(QList<DiscoveredWindowsApp> apps);
    QCoro::Task<QMap<QString, QString>> _resolveShortcutTargets(QStringList shortcutPaths);

    static QStringList _startMenuRoots();
    static QStringList _desktopRoots();
    // Runs on a worker: every ".lnk" file below the roots, links never followed.
    // Throws ShortcutScanError for a root that cannot even be examined.
    static QStringList _scanShortcutPaths(const QStringList &roots);
    std::optional<QString> _candidateExecutablePath(const DiscoveredWindowsApp &app) const;
    static std::optional<WindowsSplitCanonicalMatch> _matchCandidate(const WindowsSplitCanonicalMatcher &matcher,
                                                                     const DiscoveredWindowsApp &app);
    // The load shared by every service object of the process.
    static CatalogLoadSingleFlight<QList<InstalledAppEntry>> &_sharedCatalogLoad();

    QCoro::Task<QList<DiscoveredWindowsApp>> _loadShortcutApps(QStringList roots, QString source);
    QCoro::Task<QList<DiscoveredWindowsApp>> _queryRegistryApps(QString key);
    void _addCandidate(QMap<QString, InstalledAppEntry> &entries, const WindowsSplitCanonicalMatcher &matcher,
                       const DiscoveredWindowsApp &app, const SplitDateTime &loadTime) const;

    FileExists _fileExists;
};

// Makes the installed-application catalogue service of this platform.
class SplitAppCatalogServiceFactory {
public:
    static std::unique_ptr<SplitAppCatalogService> create();
};

} // namespace tovra
