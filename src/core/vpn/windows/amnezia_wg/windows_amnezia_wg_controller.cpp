/*
 * Finds amneziawg.exe and uses it to remove the tunnel service, while questions about the
 * service's state go straight to the tunnel object. The search gathers candidates from the
 * application's own folder, the Program Files folders and machine-wide registrations, and takes
 * the first that is a file. That path is kept in the controller, so a stop searches only when no
 * earlier call has found it.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_controller.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "engine/async/scheduler.h"
#include "platform/desktop_services.h"
#include "platform/windows_tools.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace tovra {

namespace {

// Trimming also drops the carriage return that Windows line endings leave after the split at the
// line feed: "a\r\n\r\nb\r\n" gives "a" and "b".
QStringList outputLines(const ProcessResult &result)
{
    QStringList lines;
    const QString text = QString::fromUtf8(result.standardOutput);
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines << trimmed;
        }
    }
    return lines;
}

} // namespace

WindowsAmneziaWgController::WindowsAmneziaWgController(WindowsTools &tools, Scheduler &scheduler)
    : _tools(tools)
    , _tunnel(tools, scheduler, QString::fromLatin1(kServiceName), QString::fromLatin1(kAdapterName),
              QStringLiteral("awg.adapter-exists"))
{
}

QCoro::Task<bool> WindowsAmneziaWgController::isRunning()
{
    const bool running = co_await _tunnel.isRunning();
    co_return running;
}

QCoro::Task<bool> WindowsAmneziaWgController::serviceExists()
{
    const bool exists = co_await _tunnel.exists();
    co_return exists;
}

// A service's path is a command line, so a quoted one is cut at its closing quote:
// "C:\Tools\amneziawg.exe" /x yields C:\Tools\amneziawg.exe. Lookup errors are silenced and the
// script ends with exit 0, so finding nothing is an empty output, not a failure.
QString WindowsAmneziaWgController::discoveryScript()
{
    // Machine-wide sources only: HKCU and the user's PATH are writable without
    // elevation, and what they point to would run as administrator.
    return QStringLiteral(
        "$ErrorActionPreference = 'SilentlyContinue'\n"
        "$paths = @()\n"
        "$appPath = (Get-ItemProperty -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\amneziawg.exe').'(default)'\n"
        "if ($appPath -and $appPath.Trim()) { $paths += $appPath.Trim() }\n"
        "foreach ($name in @('AmneziaWGManager', 'AmneziaWG')) {\n"
        "  $service = Get-CimInstance Win32_Service -Filter \"Name = '$name'\"\n"
        "  if (-not $service -or -not $service.PathName) { continue }\n"
        "  $pathName = $service.PathName.Trim()\n"
        "  if ($pathName.StartsWith('\"')) { $path = $pathName.Substring(1).Split('\"')[0] }\n"
        "  else { $path = $pathName.Split(' ')[0] }\n"
        "  if ($path -and $path.Trim()) { $paths += $path.Trim() }\n"
        "}\n"
        "$paths | Sort-Object -Unique | ForEach-Object { Write-Output $_ }\n"
        "exit 0\n");
}

QCoro::Task<QStringList> WindowsAmneziaWgController::_discoverSystemCandidates()
{
    QStringList candidates;
    try {
        QString script = discoveryScript();
        const ProcessResult result =
            co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg.discover"), std::move(script));
        // A non-zero exit code is treated like an exception from the script: the list stays empty
        // and the fixed folders still count.
        if (result.exitCode == 0) {
            // A registered path without its folder would be looked up in the working
            // folder, which is the user's to choose: only full paths are candidates.
            for (const QString &line : outputLines(result)) {
                if (QDir::isAbsolutePath(QDir::fromNativeSeparators(line))) {
                    candidates << line;
                }
            }
        }
    } catch (const std::exception &) {
        // A source that cannot be asked adds nothing.
    }
    co_return candidates;
}

QCoro::Task<QString> WindowsAmneziaWgController::_locateExecutable()
{
    const Environment &environment = _tools.environment();
    QStringList candidates;
    const QString ownFolder = QFileInfo(environment.executablePath()).absolutePath();
    candidates << QDir::toNativeSeparators(ownFolder + QStringLiteral("/amneziawg/amneziawg.exe"));
    // From the operating system, not the environment, which the user can change.
    for (const QString &folder : WindowsTools::programFilesFolders(environment)) {
        candidates << QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("AmneziaWG/amneziawg.exe")));
    }
    // The script runs even when an earlier candidate exists, because no file is tested until the
    // list is complete. Its results go last, so a packaged copy wins over a registered one.
    const QStringList discovered = co_await _discoverSystemCandidates();
    candidates << discovered;

    // Windows file names normally ignore case, so the lower-case form is the key for spotting
    // duplicates, while the path returned keeps its own spelling.
    QSet<QString> seen;
    for (const QString &candidate : candidates) {
        const QString absolute = QDir::toNativeSeparators(QFileInfo(candidate).absoluteFilePath());
        if (seen.contains(absolute.toLower())) {
            continue;
        }
        seen.insert(absolute.toLower());
        if (QFileInfo(absolute).isFile()) {
            co_return absolute;
        }
    }
    // The third argument carries the full candidate list, duplicates included, so the error shows
    // where the search looked.
    throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG_WINDOWS_RUNTIME_MISSING"),
                             QStringLiteral("The official AmneziaWG Windows client is not installed or packaged"),
                             candidates.join(QStringLiteral("; ")));
}

QCoro::Task<void> WindowsAmneziaWgController::initialize()
{
    // A path once found is reused without checking the disk again. A failed search throws before
    // the field is set, so the next call searches afresh.
    if (_executable) {
        co_return;
    }
    const QString located = co_await _locateExecutable();
    _executable = located;
}

QCoro::Task<void> WindowsAmneziaWgController::stop()
{
    // The uninstall command is run by the client executable itself, so its path must be known
    // first. If none is found, this throws and no removal is attempted.
    co_await initialize();
    QStringList arguments{QStringLiteral("/uninstalltunnelservice"), QString::fromLatin1(kTunnelName)};
    co_await _tunnel.uninstall(QStringLiteral("awg.uninstall"), *_executable, std::move(arguments),
                               {QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STOP_FAILED"),
                                QStringLiteral("The native AmneziaWG tunnel service could not be removed")});
    // Removal is awaited as a separate step with its own error code, so a caller can tell a failed
    // uninstall from a service or adapter that is still going away.
    co_await _tunnel.waitForRemoval(
        {QStringLiteral("VPN_AMNEZIAWG_WINDOWS_CLEANUP_PENDING"),
         QStringLiteral("The previous Tovra AmneziaWG service or adapter has not been removed yet. "
                        "Wait a few seconds and try again.")});
}

} // namespace tovra
