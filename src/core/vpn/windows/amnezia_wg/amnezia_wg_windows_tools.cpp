/*
 * Turns each tool call into a ProcessRequest with its own time limit and hands it to the shared
 * ProcessRunner, returning the result unjudged. PowerShell and taskkill requests are built by a
 * short-lived VpnWindowsTools over the same environment, while the sc.exe and plain program
 * requests are filled in here. Two further methods derive the runtime folder from LOCALAPPDATA,
 * one of them creating it.
 */
#include "core/vpn/windows/amnezia_wg/amnezia_wg_windows_tools.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "platform/desktop_services.h"

#include <QDir>

namespace tovra {

// Pointers rather than references keep the class assignable; the three objects must outlive each
// copy made of it.
AmneziaWgWindowsTools::AmneziaWgWindowsTools(ProcessRunner &runner, const Environment &environment,
                                             TrustedFileStore &files)
    : _runner(&runner)
    , _environment(&environment)
    , _files(&files)
{
}

QString AmneziaWgWindowsTools::runtimeFolderPath() const
{
    // An unset variable, an empty one and one of blanks all end up as the empty string, so one
    // check covers them.
    const QString localAppData = _environment->variable(QStringLiteral("LOCALAPPDATA")).value_or(QString()).trimmed();
    if (localAppData.isEmpty()) {
        return {};
    }
    return QDir(localAppData).filePath(QStringLiteral("Tovra/runtime"));
}

QString AmneziaWgWindowsTools::runtimeDirectory(const QString &unavailableMessage) const
{
    const QString folder = runtimeFolderPath();
    if (folder.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"), unavailableMessage);
    }
    // mkpath also succeeds when the folder is already there, so repeated calls do no harm.
    QDir().mkpath(folder);
    return folder;
}

QString AmneziaWgWindowsTools::outputCause(const ProcessResult &result)
{
    // The line feed is added even when both streams are empty, so the cause is then a lone line
    // feed and not an empty text.
    return QString::fromUtf8(result.standardOutput) + QLatin1Char('\n') + QString::fromUtf8(result.standardError);
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::powerShell(QString scriptId, QString script,
                                                             QMap<QString, QString> environment) const
{
    ProcessRequest request = VpnWindowsTools(*_environment)
                                 .powerShell(std::move(scriptId), std::move(script), std::move(environment), kScriptTimeout);
    co_return co_await _runner->run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::queryService(QString serviceName) const
{
    ProcessRequest request;
    request.program = VpnWindowsTools(*_environment).system32() + QStringLiteral("\\sc.exe");
    // The name travels as an argument of its own and needs no quoting here.
    request.arguments = QStringList{QStringLiteral("query"), std::move(serviceName)};
    request.scriptId = QStringLiteral("sc.query");
    request.timeout = kServiceQueryTimeout;
    co_return co_await _runner->run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::killProcessTree(qint64 processId) const
{
    ProcessRequest request = VpnWindowsTools(*_environment).taskkillTree(processId, VpnWindowsTools::kTaskkillTimeout);
    co_return co_await _runner->run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::runProgram(QString scriptId, QString program, QStringList arguments) const
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.scriptId = std::move(scriptId);
    request.timeout = kProgramTimeout;
    co_return co_await _runner->run(std::move(request));
}

} // namespace tovra
