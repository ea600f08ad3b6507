/*
 * Gives the absolute paths of Windows tools and builds finished process requests for PowerShell
 * and taskkill. Nothing is started here: the caller hands the returned ProcessRequest to a runner
 * and judges the result itself. The paths all hang off system32(), which reads the Environment
 * reference kept by the object, so that environment must outlive it.
 */
#include "core/vpn/platform/vpn_windows_tools.h"

#include "platform/desktop_services.h"
#include "platform/windows_tools.h"

namespace tovra {

VpnWindowsTools::VpnWindowsTools(const Environment &environment)
    : _environment(environment)
{
}

QString VpnWindowsTools::system32() const
{
    return windowsSystem32Folder(_environment);
}

QString VpnWindowsTools::powerShellPath() const
{
    return system32() + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe");
}

QString VpnWindowsTools::taskkillPath() const
{
    return system32() + QStringLiteral("\\taskkill.exe");
}

QString VpnWindowsTools::curlPath() const
{
    return system32() + QStringLiteral("\\curl.exe");
}

QString VpnWindowsTools::pnputilPath() const
{
    return system32() + QStringLiteral("\\pnputil.exe");
}

const QString &VpnWindowsTools::utf8Preamble()
{
    static const QString preamble = QStringLiteral(
        "$ProgressPreference = 'SilentlyContinue'\n"
        "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)\n"
        "$OutputEncoding = [Console]::OutputEncoding\n");
    return preamble;
}

QString VpnWindowsTools::encodeCommand(const QString &script)
{
    // Each UTF-16 unit is written low byte first, whatever the byte order of the machine: "A"
    // (0x0041) becomes the bytes 41 00 and the result "QQA=". A character outside the basic plane
    // is two units, hence four bytes.
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (const QChar c : script) {
        const char16_t unit = c.unicode();
        bytes.append(char(unit & 0xff));
        bytes.append(char(unit >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

ProcessRequest VpnWindowsTools::powerShell(QString scriptId, QString script, QMap<QString, QString> environment,
                                           Milliseconds timeout) const
{
    ProcessRequest request;
    request.program = powerShellPath();
    request.arguments = QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                    QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                    QStringLiteral("-EncodedCommand"), encodeCommand(utf8Preamble() + script)};
    request.environment = std::move(environment);
    request.timeout = timeout;
    request.scriptId = std::move(scriptId);
    return request;
}

ProcessRequest VpnWindowsTools::taskkillTree(qint64 processId, Milliseconds timeout) const
{
    ProcessRequest request;
    request.program = taskkillPath();
    request.arguments = QStringList{QStringLiteral("/PID"), QString::number(processId), QStringLiteral("/T"),
                                    QStringLiteral("/F")};
    request.timeout = timeout;
    request.scriptId = QStringLiteral("taskkill.tree");
    return request;
}

} // namespace tovra
