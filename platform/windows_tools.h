#pragma once

#include "platform/desktop_services.h"
#include "platform/process_runner.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>

namespace tovra {

// The System32 tools the client starts. Each is started by its absolute path.
enum class WindowsTool { Reg, Taskkill, Sc, Netsh, Route, Where, Curl, Pnputil };

// One PowerShell run. The script is fixed text: values reach it only through
// `environment` (read as $env:NAME) or `standardInput`.
struct PowerShellCall {
    QString scriptId;
    QString script;
    std::chrono::milliseconds timeout;
    QMap<QString, QString> environment{};
    QByteArray standardInput{};
    // Progress records off: with its output redirected PowerShell would write them
    // there, and the tunnel runtime's waits poll for many seconds.
    bool silentProgress = false;
};

// The one way to start a Windows tool. The client runs elevated, so nothing the
// user controls picks the executable or what PowerShell loads: the System32 folder
// comes from the operating system, never from SystemRoot or windir; PowerShell
// gets no profile and only the system's own module folder.
class WindowsTools {
public:
    WindowsTools(ProcessRunner &runner, const Environment &environment);

    // GetSystemDirectoryW on Windows; the fixed C:\Windows\System32 of the
    // simulated Windows elsewhere.
    static QString system32Folder();
    static QString toolPath(WindowsTool tool);
    // The Program Files folders (64-bit, then x86), which only administrators can
    // write: from the operating system's known folders on Windows, never from the
    // environment (a user variable may override ProgramFiles there); elsewhere the
    // simulated Windows' ProgramFiles and ProgramFiles(x86) in `environment`. Blank
    // ones are left out.
    static QStringList programFilesFolders(const Environment &environment);
    static QString powerShellPath();
    // The only module folder a PowerShell child sees (its PSModulePath).
    static QString powerShellModulePath();

    // Put in front of every script: both pipes speak UTF-8, so names and paths
    // outside ASCII arrive intact.
    static QString powerShellPrologue();
    // "-EncodedCommand" text: Base64 of the script's UTF-16LE bytes.
    static QString encodeCommand(const QString &script);
    static QString decodeCommand(const QString &encoded);
    // The fixed flags, then "-EncodedCommand" and the prologue plus `script`.
    static QStringList powerShellArguments(const QString &script);

    // The request runPowerShell() hands to the runner.
    static ProcessRequest powerShellRequest(PowerShellCall call);
    static ProcessRequest toolRequest(WindowsTool tool, QStringList arguments, QString scriptId,
                                      std::chrono::milliseconds timeout);

    // Both throw ProcessStartError when the program cannot start; the result is
    // returned as it is (the caller decides what an exit code means).
    QCoro::Task<ProcessResult> runPowerShell(PowerShellCall call);
    QCoro::Task<ProcessResult> runTool(WindowsTool tool, QStringList arguments, QString scriptId,
                                       std::chrono::milliseconds timeout);

    // "taskkill.exe /PID <pid> /T /F": the process and every child, forcibly.
    static constexpr std::chrono::milliseconds kTreeKillTimeout{10000};
    QCoro::Task<ProcessResult> killProcessTree(qint64 processId);
    // "sc.exe query <service>".
    QCoro::Task<ProcessResult> queryService(QString serviceName, std::chrono::milliseconds timeout);

    // Exit code 0, neither timed out nor crashed.
    static bool succeeded(const ProcessResult &result)
    {
        return result.exitCode == 0 && !result.timedOut && !result.crashed;
    }
    // Standard output, a line feed and standard error: the cause of a failed step.
    static QString outputCause(const ProcessResult &result);

    // Whatever else a caller starts (a packaged program, a child it keeps running)
    // goes to the same runner.
    ProcessRunner &runner() const { return _runner; }
    const Environment &environment() const { return _environment; }

private:
    ProcessRunner &_runner;
    const Environment &_environment;
};

} // namespace tovra
