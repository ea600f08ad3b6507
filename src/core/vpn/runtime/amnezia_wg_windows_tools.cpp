/*
 * Runs PowerShell, sc.exe, taskkill.exe and programs given by path through one ProcessRunner and
 * hands back its ProcessResult as it came. A non-zero exit code is not turned into an exception
 * here: callers test the result with succeeded() and take the text for an error from
 * outputCause(). No request sets a timeout, so the default of ProcessRequest applies. Runner and
 * environment are held by reference and must outlive this object and its running tasks.
 */
#include "core/vpn/runtime/amnezia_wg_windows_tools.h"

#include "platform/desktop_services.h"
#include "platform/windows_tools.h"

namespace tovra {

AmneziaWgWindowsTools::AmneziaWgWindowsTools(ProcessRunner &runner, const Environment &environment)
    : _runner(runner)
    , _environment(environment)
{
}

QString AmneziaWgWindowsTools::system32Tool(const QString &fileName) const
{
    return windowsSystem32Folder(_environment) + QLatin1Char('\\') + fileName;
}

QString AmneziaWgWindowsTools::powerShellPath() const
{
    return system32Tool(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe"));
}

QString AmneziaWgWindowsTools::encodeCommand(const QString &script)
{
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (const QChar c : script) {
        // Low byte first, as UTF-16LE asks: "A" (0x0041) becomes 41 00. The buffer reserved above
        // fits exactly, two bytes for each unit.
        bytes.append(static_cast<char>(c.unicode() & 0xff));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QString AmneziaWgWindowsTools::outputCause(const ProcessResult &result)
{
    // Both streams are decoded as UTF-8. The line feed is added even when both are empty, so the
    // result has at least one character and cannot be tested with isEmpty().
    return QString::fromUtf8(result.standardOutput) + QLatin1Char('\n') + QString::fromUtf8(result.standardError);
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::powerShell(QString scriptId, QString script,
                                                             QMap<QString, QString> environment,
                                                             bool bypassExecutionPolicy)
{
    ProcessRequest request;
    request.program = powerShellPath();
    request.arguments = QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive")};
    // Without the bypass the execution policy set on the machine stays in force for this run.
    if (bypassExecutionPolicy) {
        request.arguments << QStringLiteral("-ExecutionPolicy") << QStringLiteral("Bypass");
    }
    // No preamble is put before the script, so a script that prints non-ASCII text must itself
    // switch its output to UTF-8 for outputCause() to read it.
    request.arguments << QStringLiteral("-EncodedCommand") << encodeCommand(script);
    request.environment = std::move(environment);
    request.scriptId = std::move(scriptId);
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::queryService(QString serviceName)
{
    ProcessRequest request;
    request.program = system32Tool(QStringLiteral("sc.exe"));
    request.arguments = QStringList{QStringLiteral("query"), std::move(serviceName)};
    request.scriptId = QStringLiteral("sc.query");
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::killProcessTree(qint64 processId)
{
    ProcessRequest request;
    request.program = system32Tool(QStringLiteral("taskkill.exe"));
    request.arguments = QStringList{QStringLiteral("/PID"), QString::number(processId), QStringLiteral("/T"),
                                    QStringLiteral("/F")};
    request.scriptId = QStringLiteral("taskkill");
    co_return co_await _runner.run(std::move(request));
}

QCoro::Task<ProcessResult> AmneziaWgWindowsTools::runProgram(QString scriptId, QString program, QStringList arguments)
{
    ProcessRequest request;
    // The program is taken as given, with no System32 folder put in front, so the caller supplies
    // the full path.
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.scriptId = std::move(scriptId);
    co_return co_await _runner.run(std::move(request));
}

} // namespace tovra
