/*
 * Builds the list of installed applications by gathering names from four sources and keeping those
 * that match the built-in catalogue. Start apps, shortcuts and uninstall keys are queried side by
 * side, and their findings pass through one matching and merging step into a map with one entry
 * per catalogue id. A second round then looks for executables: package manifests for matched Start
 * apps, and a time-limited folder search for entries that still lack one. PowerShell or reg
 * failures cost only their own findings, while a shortcut folder that cannot be examined fails the
 * load. Callers share a process-wide load, which runs on a copy of the service.
 */
#include "features/split_tunneling/data/windows_split_app_catalog_service.h"

#include "platform/bounded_json.h"
#include "features/split_tunneling/data/split_recommended_catalog.h"
#include "features/split_tunneling/data/windows_app_discovery_rules.h"
#include "features/split_tunneling/data/windows_canonical_install_locator.h"
#include "platform/platform_services.h"
#include "platform/windows_tools.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFuture>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tovra {

// Failed child processes are reported here at debug level only; the load goes on without their
// findings.
Q_LOGGING_CATEGORY(lcAppDiscovery, "tovra.split.discovery")

namespace {

using Json = nlohmann::ordered_json;
using Findings = QList<DiscoveredWindowsApp>;

// Every script starts the same way: errors never stop it (the tools layer sets
// the UTF-8 pipes in front of it).
constexpr const char *kPrologue = "$ErrorActionPreference = 'SilentlyContinue'\n";

// Writes the same record shape as the packaged-apps script, with a null executablePath, so one
// parser reads both. An empty list piped to ConvertTo-Json prints nothing, hence the explicit
// '[]'; a single item is printed as a bare object instead of an array.
constexpr const char *kStartAppsBody =
    "$items = New-Object System.Collections.Generic.List[object]\n"
    "foreach ($app in @(Get-StartApps)) {\n"
    "  $items.Add([pscustomobject]@{ name = [string]$app.Name; appId = [string]$app.AppID; executablePath = $null })\n"
    "}\n"
    "if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }\n";

// Takes a JSON array of shortcut paths on standard input and echoes each resolved path unchanged
// as shortcutPath, because the caller looks targets up by that exact string. Shortcuts whose
// target is not an existing .exe are left out of the answer.
constexpr const char *kShortcutTargetsBody =
    "$paths = [Console]::In.ReadToEnd() | ConvertFrom-Json\n"
    "$shell = New-Object -ComObject WScript.Shell\n"
    "$items = New-Object System.Collections.Generic.List[object]\n"
    "foreach ($path in @($paths)) {\n"
    "  try {\n"
    "    $shortcut = $shell.CreateShortcut([string]$path)\n"
    "    $target = [string]$shortcut.TargetPath\n"
    "    if ([string]::IsNullOrWhiteSpace($target)) { continue }\n"
    "    if (-not $target.EndsWith('.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }\n"
    "    if (-not (Test-Path -LiteralPath $target -PathType Leaf)) { continue }\n"
    "    $items.Add([pscustomobject]@{ shortcutPath = [string]$path; targetPath = $target })\n"
    "  } catch {\n"
    "    # One invalid shortcut must not abort the whole installed-app catalog.\n"
    "  }\n"
    "}\n"
    "if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }\n";

// Lists the packages once and indexes them by family name, so that only manifests are read per
// request. An appId is split at its first '!': for "Fam_x1!Main" the separator is at 6, giving
// family "Fam_x1" and application id "Main". The manifest's executable is relative, so it is
// joined to the package's install folder and must exist there.
constexpr const char *kPackagedAppsBody =
    "$requests = [Console]::In.ReadToEnd() | ConvertFrom-Json\n"
    "$packages = @{}\n"
    "foreach ($package in @(Get-AppxPackage)) {\n"
    "  $family = [string]$package.PackageFamilyName\n"
    "  if (-not [string]::IsNullOrWhiteSpace($family)) { $packages[$family] = $package }\n"
    "}\n"
    "$items = New-Object System.Collections.Generic.List[object]\n"
    "foreach ($request in @($requests)) {\n"
    "  try {\n"
    "    $id = [string]$request.appId\n"
    "    if ([string]::IsNullOrWhiteSpace($id) -or -not $id.Contains('!')) { continue }\n"
    "    $separator = $id.IndexOf('!')\n"
    "    $family = $id.Substring(0, $separator)\n"
    "    $applicationId = $id.Substring($separator + 1)\n"
    "    if (-not $packages.ContainsKey($family)) { continue }\n"
    "    $package = $packages[$family]\n"
    "    $manifest = Get-AppxPackageManifest -Package $package.PackageFullName\n"
    "    $application = @($manifest.Package.Applications.Application | Where-Object { $_.Id -eq $applicationId }) | "
    "Select-Object -First 1\n"
    "    if ($null -eq $application) { continue }\n"
    "    $relativeExecutable = [string]$application.Executable\n"
    "    if ([string]::IsNullOrWhiteSpace($relativeExecutable)) { continue }\n"
    "    if (-not $relativeExecutable.EndsWith('.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }\n"
    "    $executable = Join-Path $package.InstallLocation $relativeExecutable\n"
    "    if (-not (Test-Path -LiteralPath $executable -PathType Leaf)) { continue }\n"
    "    $items.Add([pscustomobject]@{ name = [string]$request.name; appId = $id; executablePath = [string]$executable })\n"
    "  } catch {\n"
    "    # A broken package manifest must not abort canonical discovery.\n"
    "  }\n"
    "}\n"
    "if ($items.Count -eq 0) { '[]' } else { $items | ConvertTo-Json -Compress -Depth 3 }\n";

// All or nothing: one malformed byte sequence rejects the whole text, so a damaged path or name
// cannot reach the parsers as replacement characters.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // decode() is lazy: the conversion to QString does the work, so the error flag means something
    // only after this assignment.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Standard output of a PowerShell run that ended with 0 and whose outputs are
// valid UTF-8; nothing for every other outcome (no start, time-out, bad bytes).
QCoro::Task<std::optional<QString>> runPowerShell(QString scriptId, QString script, QByteArray input,
                                                  Milliseconds timeout)
{
    WindowsTools tools(processRunner(), environment());
    // The script id is copied instead of moved because the log lines below still need it.
    PowerShellCall call{scriptId, std::move(script), timeout, {}, std::move(input)};
    ProcessResult result;
    try {
        result = co_await tools.runPowerShell(std::move(call));
    } catch (const std::exception &error) {
        qCDebug(lcAppDiscovery) << scriptId << "did not run:" << error.what();
        co_return std::nullopt;
    }
    // A run that timed out may have left partial output, so it is dropped just like a non-zero
    // exit. The log shows -1 for a time-out.
    if (result.timedOut || result.exitCode != 0) {
        qCDebug(lcAppDiscovery) << scriptId << "ended with" << (result.timedOut ? -1 : result.exitCode);
        co_return std::nullopt;
    }
    const auto output = decodeStrictUtf8(result.standardOutput);
    const auto errors = decodeStrictUtf8(result.standardError);
    if (!output || !errors) {
        qCDebug(lcAppDiscovery) << scriptId << "wrote output that is not UTF-8";
        co_return std::nullopt;
    }
    co_return *output;
}

// ASCII-only JSON (everything else as \u escapes): no encoding on the way can
// change a path or a name.
QByteArray jsonInput(const Json &value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// Adds one separator before each part and does not tidy the base: "C:\ProgramData" with
// "Microsoft" and "Windows" gives "C:\ProgramData\Microsoft\Windows".
QString joinBelow(const QString &base, const QStringList &parts)
{
    QString path = base;
    for (const QString &part : parts) {
        path += QDir::separator() + part;
    }
    return path;
}

// Separates "not there" from "cannot tell". A missing path, or one that runs through a non-folder,
// returns false and is skipped by the scan; any other error, such as denied access, throws, so an
// incomplete scan is not taken for an empty folder. An existing path that is no folder also
// returns false.
bool isExistingFolder(const QString &root)
{
    std::error_code error;
    const auto status = std::filesystem::status(std::filesystem::path(root.toStdU16String()), error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
            return false;
        }
        throw ShortcutScanError("cannot examine shortcut folder " + root.toStdString() + ": " + error.message());
    }
    return std::filesystem::is_directory(status);
}

// Result of a scan as a plain value: either the paths found, or an error text with an empty path
// list.
struct ScanOutcome {
    QStringList paths;
    std::optional<QString> error;
};

// Catches on the worker, so a failure comes back as text that _loadShortcutApps throws again as
// ShortcutScanError. Paths collected before the failure are discarded with it.
ScanOutcome scanOnWorker(const QStringList &roots, QStringList (*scan)(const QStringList &))
{
    try {
        return {scan(roots), std::nullopt};
    } catch (const std::exception &error) {
        return {{}, QString::fromStdString(error.what())};
    }
}

// The entry's id and display name come from the catalogue match, not from the name the source
// reported. Both seen times are the single load time, so entries of one load carry equal stamps.
InstalledAppEntry entryFor(const WindowsSplitCanonicalMatch &match, const QString &platform,
                           const std::optional<QString> &executable, const std::optional<QString> &appId,
                           const SplitDateTime &loadTime)
{
    InstalledAppEntry entry;
    entry.appId = match.id;
    entry.displayName = match.displayName;
    entry.platform = platform;
    // The executable path is preferred as the platform id; the Start-menu id is used only without
    // one, and both may be absent.
    entry.platformAppId = executable ? executable : appId;
    entry.isSystemApp = false;
    entry.isVisibleToUser = true;
    entry.firstSeenAt = loadTime;
    entry.lastSeenAt = loadTime;
    entry.isNewSinceLastRefresh = false;
    entry.executablePath = executable;
    entry.isManualEntry = false;
    return entry;
}


} // namespace

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

WindowsSplitAppCatalogService::WindowsSplitAppCatalogService(FileExists fileExists)
    : _fileExists(std::move(fileExists))
{
    // An empty function would throw when called, and _candidateExecutablePath treats a throw as
    // "file missing", so without this default every executable would be rejected.
    if (!_fileExists) {
        _fileExists = [](const QString &path) { return QFileInfo(path).isFile(); };
    }
}

// The service is taken by value, so it lives in this coroutine's frame while the inner load runs
// through its this pointer. Returning the inner task without awaiting it here would destroy the
// service too early.
QCoro::Task<QList<InstalledAppEntry>> WindowsSplitAppCatalogService::_loadInternalOf(WindowsSplitAppCatalogService service)
{
    co_return co_await service._loadCatalogInternal();
}

// The local static is created on first use, once per process, and initialised thread-safely by the
// language.
CatalogLoadSingleFlight<QList<InstalledAppEntry>> &WindowsSplitAppCatalogService::_sharedCatalogLoad()
{
    static CatalogLoadSingleFlight<QList<InstalledAppEntry>> flight;
    return flight;
}

QCoro::Task<QList<InstalledAppEntry>> WindowsSplitAppCatalogService::loadCatalog()
{
    // The loader works on a copy: the caller's object may go away before the shared load ends.
    WindowsSplitAppCatalogService copy = *this;
    // The lambda is an ordinary function, not a coroutine, so its capture has to live only until
    // it returns; _loadInternalOf keeps its own copy for the load itself.
    return _sharedCatalogLoad().run([copy]() { return _loadInternalOf(copy); });
}

QString WindowsSplitAppCatalogService::startAppsScript()
{
    // The prologue has to come first, as it sets the error preference for the statements after it.
    // Latin-1 conversion suffices because the script texts are plain ASCII.
    return QString::fromLatin1(kPrologue) + QString::fromLatin1(kStartAppsBody);
}

QString WindowsSplitAppCatalogService::shortcutTargetsScript()
{
    return QString::fromLatin1(kPrologue) + QString::fromLatin1(kShortcutTargetsBody);
}

QString WindowsSplitAppCatalogService::packagedAppsScript()
{
    return QString::fromLatin1(kPrologue) + QString::fromLatin1(kPackagedAppsBody);
}

// ---------------------------------------------------------------------------

QCoro::Task<QList<InstalledAppEntry>> WindowsSplitAppCatalogService::_loadCatalogInternal()
{
    // This catalogue is the filter for the entire load: the matcher is built from it, and a
    // finding without a match does not become an entry.
    MockSplitRecommendedCatalogService recommended;
    const SplitRecommendedCatalog catalog = co_await recommended.loadCatalog();
    const WindowsSplitCanonicalMatcher matcher = WindowsSplitCanonicalMatcher::fromCatalog(catalog);
    const SplitDateTime loadTime = SplitDateTime::now();
    // Keyed by catalogue id, so several findings of one application compete for a single entry in
    // _addCandidate.
    QMap<QString, InstalledAppEntry> entries;

    // All four start now; each turns its own failures into nothing, except a shortcut
    // root that cannot be examined, which fails the load.
    QCoro::Task<Findings> startAppsTask = _loadWindowsStartApps();
    QCoro::Task<Findings> startMenuTask = _loadStartMenuApps();
    QCoro::Task<Findings> desktopTask = _loadDesktopShortcutApps();
    QCoro::Task<Findings> registryTask = _loadRegistryApps();
    // The tasks are already running, so awaiting them one by one only collects results; the total
    // wait follows the slowest source, not the sum of their time limits.
    const Findings startApps = co_await std::move(startAppsTask);
    const Findings startMenu = co_await std::move(startMenuTask);
    const Findings desktop = co_await std::move(desktopTask);
    const Findings registry = co_await std::move(registryTask);

    // The order matters for ties: a held entry gives way only to a finding that brings an
    // executable it lacks or that has a higher source priority. At equal standing the earlier
    // source stays, with Start apps first.
    for (const Findings *findings : {&startApps, &startMenu, &desktop, &registry}) {
        for (const DiscoveredWindowsApp &app : *findings) {
            _addCandidate(entries, matcher, app, loadTime);
        }
    }

    // Chosen from the raw Start apps instead of the merged entries, because the entry held by now
    // may come from another source and lack the appId that the manifest lookup needs. Matching
    // first keeps manifests of unrelated packages from being read.
    Findings matchedStartApps;
    for (const DiscoveredWindowsApp &app : startApps) {
        if (_matchCandidate(matcher, app)) {
            matchedStartApps.append(app);
        }
    }
    QCoro::Task<Findings> packagedTask = _resolveCanonicalStartAppExecutables(std::move(matchedStartApps));

    // Computed before the packaged results arrive, so that both searches can overlap. The same
    // application may therefore be found twice, which the check on the held entry below settles.
    // Only applications that already have an entry can be listed here.
    QSet<QString> missing;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!windowsExecutablePathForApp(it.value())) {
            missing.insert(it.key());
        }
    }
    const WindowsCanonicalInstallLocator locator;
    QCoro::Task<WindowsCanonicalInstallLocator::Result> locatorTask =
        locator.locateWithin(matcher.apps(), missing, locatorTimeout, Scheduler::instance());

    const Findings packaged = co_await std::move(packagedTask);
    // Merged before the folder search is looked at, so an executable named by a package manifest
    // wins over one found by walking folders.
    for (const DiscoveredWindowsApp &app : packaged) {
        _addCandidate(entries, matcher, app, loadTime);
    }

    const WindowsCanonicalInstallLocator::Result located = co_await std::move(locatorTask);
    for (auto it = located.cbegin(); it != located.cend(); ++it) {
        const auto canonical = std::find_if(matcher.apps().cbegin(), matcher.apps().cend(),
                                            [&](const WindowsSplitCanonicalApp &app) { return app.id == it.key(); });
        if (canonical == matcher.apps().cend()) {
            continue;
        }
        const auto held = entries.constFind(it.key());
        // Looked up again here because the packaged findings may have supplied an executable since
        // the list of missing ones was made.
        if (held != entries.cend() && windowsExecutablePathForApp(held.value())) {
            continue;
        }
        const WindowsSplitCanonicalMatch match{canonical->id, canonical->displayName, 0};
        // insert replaces the held entry as a whole, so its earlier source and appId are gone and
        // the found path becomes the platform id.
        entries.insert(it.key(), entryFor(match, QStringLiteral("windows:filesystem"), it.value(), std::nullopt, loadTime));
    }

    QList<InstalledAppEntry> result = entries.values();
    // The map yields entries in id order, and the stable sort keeps that order for names that
    // differ only in case, so equal input gives an equal list.
    std::stable_sort(result.begin(), result.end(), [](const InstalledAppEntry &a, const InstalledAppEntry &b) {
        return a.displayName.toLower() < b.displayName.toLower();
    });
    co_return result;
}

// Shared by _addCandidate and the choice of Start apps for the manifest lookup, so both accept the
// same findings. Useless names and system artifacts are dropped before the matcher sees them, and
// the matcher gets the normalised name.
std::optional<WindowsSplitCanonicalMatch> WindowsSplitAppCatalogService::_matchCandidate(
    const WindowsSplitCanonicalMatcher &matcher, const DiscoveredWindowsApp &app)
{
    const QString name = normalizeWindowsAppDisplayName(app.name);
    if (!isUsefulWindowsAppName(name) || isWindowsSystemArtifact(app)) {
        return std::nullopt;
    }
    return matcher.match(name);
}

// Merges one finding into the map: no match changes nothing, a first match is inserted, and a
// later one either replaces the entry whole or is dropped. Fields of two findings are not mixed.
void WindowsSplitAppCatalogService::_addCandidate(QMap<QString, InstalledAppEntry> &entries,
                                                  const WindowsSplitCanonicalMatcher &matcher,
                                                  const DiscoveredWindowsApp &app, const SplitDateTime &loadTime) const
{
    const auto match = _matchCandidate(matcher, app);
    if (!match) {
        return;
    }
    const auto executable = _candidateExecutablePath(app);
    const InstalledAppEntry entry =
        entryFor(*match, QStringLiteral("windows:") + app.source, executable, app.appId, loadTime);
    const auto existing = entries.find(match->id);
    if (existing == entries.end()) {
        entries.insert(match->id, entry);
        return;
    }
    // Having an executable outweighs source priority: an entry without one is replaced by any
    // finding that has one.
    if (!windowsExecutablePathForApp(existing.value()) && executable) {
        existing.value() = entry;
        return;
    }
    if (windowsAppSourcePriority(app.source) > windowsAppSourcePriority(existing.value().platform)) {
        existing.value() = entry;
    }
}

// Judges the path in displayIcon, the field in which shortcut targets and manifest executables
// travel as well as registry icons. A rejection costs the finding only its executable; it can
// still enter the list by name.
std::optional<QString> WindowsSplitAppCatalogService::_candidateExecutablePath(const DiscoveredWindowsApp &app) const
{
    const auto path = normalizeWindowsExecutablePath(app.displayIcon);
    if (!path) {
        return std::nullopt;
    }
    // The lower-case copy with forward slashes serves the comparisons only; the path returned
    // keeps its own spelling.
    const QString lower = QString(*path).replace(QLatin1Char('\\'), QLatin1Char('/')).toLower();
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and the whole string counts as the
    // file name.
    const QString file = lower.mid(lower.lastIndexOf(QLatin1Char('/')) + 1);
    // The slashes on both sides make these match whole folder names: "c:/temp/a.exe" is rejected,
    // "c:/templates/a.exe" is not.
    for (const char *folder : {"/package cache/", "/installer/", "/installers/", "/temp/", "/tmp/"}) {
        if (lower.contains(QLatin1String(folder))) {
            return std::nullopt;
        }
    }
    // Tested against the file name only, anywhere within it: "unins000.exe" is rejected through
    // "unins", while "c:/setup tools/a.exe" passes.
    for (const char *part : {"uninstall", "unins", "setup", "installer", "updatehelper"}) {
        if (file.contains(QLatin1String(part))) {
            return std::nullopt;
        }
    }
    bool exists = false;
    // The file test can be supplied by the caller and may throw; that counts as "not there", so
    // one bad path does not end the load.
    try {
        exists = _fileExists(*path);
    } catch (...) {
        exists = false;
    }
    if (!exists) {
        return std::nullopt;
    }
    return path;
}

// ---------------------------------------------------------------------------

QCoro::Task<Findings> WindowsSplitAppCatalogService::_loadWindowsStartApps()
{
    const auto output = co_await runPowerShell(QString::fromLatin1(startAppsScriptId), startAppsScript(), {},
                                               startAppsTimeout);
    Findings findings;
    if (!output) {
        co_return findings;
    }
    // The script writes no executable for these records, so only name and appId are taken over;
    // _resolveCanonicalStartAppExecutables looks the paths up later.
    for (const WindowsStartAppRecord &record : parseWindowsStartAppsJson(*output)) {
        DiscoveredWindowsApp app;
        app.name = record.name;
        app.source = QStringLiteral("start_apps");
        app.appId = record.appId;
        findings.append(app);
    }
    co_return findings;
}

// The machine-wide root has a fixed fallback for an unset variable. The user's root has none, so
// it is left out when APPDATA is unset or empty.
QStringList WindowsSplitAppCatalogService::_startMenuRoots()
{
    const QStringList suffix = {QStringLiteral("Microsoft"), QStringLiteral("Windows"), QStringLiteral("Start Menu"),
                                QStringLiteral("Programs")};
    QStringList roots;
    roots.append(joinBelow(environment().variable(QStringLiteral("ProgramData")).value_or(QStringLiteral("C:\\ProgramData")),
                           suffix));
    const auto appData = environment().variable(QStringLiteral("APPDATA"));
    if (appData && !appData->isEmpty()) {
        roots.append(joinBelow(*appData, suffix));
    }
    return roots;
}

// Follows the same pattern as the Start-menu roots: a fallback for the public desktop, none for
// the user's own.
QStringList WindowsSplitAppCatalogService::_desktopRoots()
{
    const QStringList suffix = {QStringLiteral("Desktop")};
    QStringList roots;
    roots.append(joinBelow(environment().variable(QStringLiteral("PUBLIC")).value_or(QStringLiteral("C:\\Users\\Public")),
                           suffix));
    const auto profile = environment().variable(QStringLiteral("USERPROFILE"));
    if (profile && !profile->isEmpty()) {
        roots.append(joinBelow(*profile, suffix));
    }
    return roots;
}

QCoro::Task<Findings> WindowsSplitAppCatalogService::_loadStartMenuApps()
{
    return _loadShortcutApps(_startMenuRoots(), QStringLiteral("start_menu"));
}

QCoro::Task<Findings> WindowsSplitAppCatalogService::_loadDesktopShortcutApps()
{
    return _loadShortcutApps(_desktopRoots(), QStringLiteral("desktop"));
}

QStringList WindowsSplitAppCatalogService::_scanShortcutPaths(const QStringList &roots)
{
    QStringList paths;
    for (const QString &root : roots) {
        // A missing root is normal and skipped, but an exception from this check leaves the
        // function and abandons the roots already scanned too.
        if (!isExistingFolder(root)) {
            continue;
        }
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".lnk"), Qt::CaseInsensitive)) {
                // The native spelling is used from here on: it goes to the script, comes back as
                // the key of the target map, and is compared as an exact string in
                // _loadShortcutApps.
                paths.append(QDir::toNativeSeparators(path));
            }
        }
    }
    return paths;
}

// Roots and source are taken by value because the coroutine uses them after suspending, when a
// caller's references might be gone.
QCoro::Task<Findings> WindowsSplitAppCatalogService::_loadShortcutApps(QStringList roots, QString source)
{
    // The folder walk can be slow, so it runs on a pool thread and this coroutine only awaits the
    // future.
    QFuture<ScanOutcome> scan = QtConcurrent::run(scanOnWorker, roots, &_scanShortcutPaths);
    const ScanOutcome outcome = co_await scan;
    // Thrown again on this side, the error passes through the awaiting coroutines and ends the
    // load.
    if (outcome.error) {
        throw ShortcutScanError(outcome.error->toStdString());
    }
    const QMap<QString, QString> targets = co_await _resolveShortcutTargets(outcome.paths);
    Findings findings;
    findings.reserve(outcome.paths.size());
    // Every shortcut yields a finding, resolved or not. If the script fails, the map is empty and
    // the shortcuts still count by name, leaving the executable to the later searches.
    for (const QString &path : outcome.paths) {
        DiscoveredWindowsApp app;
        app.name = displayNameFromShortcutPath(path);
        app.source = source;
        const auto target = targets.constFind(path);
        if (target != targets.cend()) {
            app.displayIcon = target.value();
        }
        findings.append(app);
    }
    co_return findings;
}

QCoro::Task<QMap<QString, QString>> WindowsSplitAppCatalogService::_resolveShortcutTargets(QStringList shortcutPaths)
{
    // Without shortcuts there is nothing to resolve, so no PowerShell process is started.
    if (shortcutPaths.isEmpty()) {
        co_return {};
    }
    Json input = Json::array();
    for (const QString &path : shortcutPaths) {
        input.push_back(path.toStdString());
    }
    // The paths travel as data on standard input, so quotes or other special characters in a path
    // cannot change the script.
    const auto output = co_await runPowerShell(QString::fromLatin1(shortcutTargetsScriptId), shortcutTargetsScript(),
                                               jsonInput(input), shortcutTargetsTimeout);
    if (!output) {
        co_return {};
    }
    co_return parseWindowsShortcutTargetsJson(*output);
}

QCoro::Task<Findings> WindowsSplitAppCatalogService::_loadRegistryApps()
{
    std::vector<QCoro::Task<Findings>> queries;
    for (const char *key : uninstallKeys) {
        // Calling the coroutine starts its query, so the registry keys are read side by side; the
        // second loop collects them in key order, which keeps the order of findings fixed.
        queries.push_back(_queryRegistryApps(QString::fromLatin1(key)));
    }
    Findings findings;
    for (QCoro::Task<Findings> &query : queries) {
        const Findings found = co_await std::move(query);
        findings.append(found);
    }
    co_return findings;
}

QCoro::Task<Findings> WindowsSplitAppCatalogService::_queryRegistryApps(QString key)
{
    WindowsTools tools(processRunner(), environment());
    // /s makes reg list the subkeys too, which is needed because each installed program has its
    // own subkey below Uninstall.
    QStringList arguments{QStringLiteral("query"), key, QStringLiteral("/s")};
    ProcessResult result;
    try {
        result = co_await tools.runTool(WindowsTool::Reg, std::move(arguments), QString::fromLatin1(registryScriptId),
                                        registryTimeout);
    } catch (const std::exception &error) {
        qCDebug(lcAppDiscovery) << "reg query" << key << "did not run:" << error.what();
        co_return Findings{};
    }
    // A key that does not exist makes reg exit with a non-zero code, so it simply adds no
    // findings.
    if (result.timedOut || result.exitCode != 0) {
        co_return Findings{};
    }
    // reg writes in the system's code page.
    const QString text = QString::fromLocal8Bit(result.standardOutput) + QLatin1Char('\n')
                         + QString::fromLocal8Bit(result.standardError);
    // The line break placed between the two streams keeps an unterminated last line of standard
    // output from running into the error text.
    co_return parseWindowsUninstallRegistryOutput(text);
}

QCoro::Task<Findings> WindowsSplitAppCatalogService::_resolveCanonicalStartAppExecutables(Findings apps)
{
    Json input = Json::array();
    for (const DiscoveredWindowsApp &app : apps) {
        // Only packaged applications have a '!' between family and application id; other Start
        // apps have no manifest to read. The script repeats this test on its side.
        if (app.appId && app.appId->contains(QLatin1Char('!'))) {
            input.push_back(Json{{"name", app.name.toStdString()}, {"appId", app.appId->toStdString()}});
        }
    }
    Findings findings;
    // With no packaged application among the matches, the process start and its wait are saved.
    if (input.empty()) {
        co_return findings;
    }
    const auto output = co_await runPowerShell(QString::fromLatin1(packagedAppsScriptId), packagedAppsScript(),
                                               jsonInput(input), packagedAppsTimeout);
    if (!output) {
        co_return findings;
    }
    for (const WindowsStartAppRecord &record : parseWindowsStartAppsJson(*output)) {
        DiscoveredWindowsApp app;
        app.name = record.name;
        app.source = QStringLiteral("start_apps_appx");
        app.appId = record.appId;
        // Placing the path in displayIcon sends it through the same folder, file-name and
        // existence checks as the other sources when _addCandidate handles it.
        app.displayIcon = record.executablePath;
        findings.append(app);
    }
    co_return findings;
}

// ---------------------------------------------------------------------------

std::unique_ptr<SplitAppCatalogService> SplitAppCatalogServiceFactory::create()
{
    // Created without a file test of its own, so the constructor installs the one that looks at
    // the disk.
    return std::make_unique<WindowsSplitAppCatalogService>();
}

} // namespace tovra
