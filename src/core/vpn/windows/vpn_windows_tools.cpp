/*
 * Gives the tunnel code the paths of Windows programs and ready-made requests for PowerShell and
 * taskkill, nearly all of it by handing over to WindowsTools. No process is started here: the
 * requests are built for the caller to run. The objects hold no state, so any two of them answer
 * alike.
 */
#include "core/vpn/windows/vpn_windows_tools.h"

#include "platform/desktop_services.h"
#include "platform/windows_tools.h"

namespace tovra {

VpnWindowsTools::VpnWindowsTools(const Environment &)
{
}

QString VpnWindowsTools::system32() const
{
    return WindowsTools::system32Folder();
}

QString VpnWindowsTools::powerShellPath() const
{
    return WindowsTools::powerShellPath();
}

QString VpnWindowsTools::taskkillPath() const
{
    return WindowsTools::toolPath(WindowsTool::Taskkill);
}

QString VpnWindowsTools::curlPath() const
{
    return WindowsTools::toolPath(WindowsTool::Curl);
}

QString VpnWindowsTools::pnputilPath() const
{
    // Run by the removal script itself, so it only needs its path.
    return system32() + QStringLiteral("\\pnputil.exe");
}

QString VpnWindowsTools::utf8Preamble()
{
    // Not used by powerShell below, which sets the progress preference itself and gets the
    // prologue from powerShellRequest. A script passed there with this text in front would carry
    // both twice.
    return WindowsTools::powerShellPrologue() + QStringLiteral("$ProgressPreference = 'SilentlyContinue'\n");
}

QString VpnWindowsTools::encodeCommand(const QString &script)
{
    return WindowsTools::encodeCommand(script);
}

ProcessRequest VpnWindowsTools::powerShell(QString scriptId, QString script, QMap<QString, QString> environment,
                                           Milliseconds timeout) const
{
    // The script is joined in as code, so a value written into it would be parsed as PowerShell;
    // such values belong in `environment`.
    PowerShellCall call;
    call.scriptId = std::move(scriptId);
    // The shared layer puts its UTF-8 prologue first; progress bars off as well.
    call.script = QStringLiteral("$ProgressPreference = 'SilentlyContinue'\n") + script;
    call.timeout = timeout;
    call.environment = std::move(environment);
    return WindowsTools::powerShellRequest(std::move(call));
}

ProcessRequest VpnWindowsTools::taskkillTree(qint64 processId, Milliseconds timeout) const
{
    // Windows can give the id of an ended process to a new one, so the request should be run only
    // while the id is known to belong to the target.
    return WindowsTools::toolRequest(WindowsTool::Taskkill,
                                     QStringList{QStringLiteral("/PID"), QString::number(processId), QStringLiteral("/T"),
                                                 QStringLiteral("/F")},
                                     QStringLiteral("taskkill.tree"), timeout);
}

} // namespace tovra
