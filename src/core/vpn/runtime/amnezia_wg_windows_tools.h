#pragma once

#include "platform/process_runner.h"

#include <QMap>
#include <QString>

namespace tovra {

class Environment;

// The Windows tools the AmneziaWG controllers and the split router start: each by
// its absolute System32 path, PowerShell with -EncodedCommand. Values reach a script
// only through the environment variables given here, never through its text.
class AmneziaWgWindowsTools {
public:
    AmneziaWgWindowsTools(ProcessRunner &runner, const Environment &environment);

    ProcessRunner &runner() const { return _runner; }
    const Environment &environment() const { return _environment; }

    // "powershell.exe -NoProfile -NonInteractive [-ExecutionPolicy Bypass] -EncodedCommand ..."
    // run to its end. Throws ProcessStartError.
    QCoro::Task<ProcessResult> powerShell(QString scriptId, QString script, QMap<QString, QString> environment = {},
                                          bool bypassExecutionPolicy = true);
    // "sc.exe query <service>".
    QCoro::Task<ProcessResult> queryService(QString serviceName);
    // "taskkill.exe /PID <pid> /T /F".
    QCoro::Task<ProcessResult> killProcessTree(qint64 processId);
    // Any other program by its path (the service host, the older client).
    QCoro::Task<ProcessResult> runProgram(QString scriptId, QString program, QStringList arguments);

    QString powerShellPath() const;
    QString system32Tool(const QString &fileName) const;

    // Base64 of the script's UTF-16LE bytes, for -EncodedCommand.
    static QString encodeCommand(const QString &script);
    // Standard output, a line feed and standard error: the cause of a failed step.
    static QString outputCause(const ProcessResult &result);
    static bool succeeded(const ProcessResult &result) { return result.exitCode == 0 && !result.timedOut && !result.crashed; }

private:
    ProcessRunner &_runner;
    const Environment &_environment;
};

} // namespace tovra
