#pragma once

#include "core/vpn/windows/vpn_windows_tools.h"
#include "engine/async/scheduler.h"
#include "platform/process_runner.h"
#include "platform/trusted_file_store.h"

#include <QMap>
#include <QString>

namespace tovra {

class Environment;

// The Windows tools the AmneziaWG controllers and the split router start, through
// the runtime's one Windows-tools layer (System32 paths, PowerShell with
// -EncodedCommand and UTF-8 output). Values reach a script only through the
// environment variables given here, never through its text. A small value: copies
// share the runner and the environment.
class AmneziaWgWindowsTools {
public:
    AmneziaWgWindowsTools(ProcessRunner &runner, const Environment &environment,
                          TrustedFileStore &files = TrustedFileStore::platform());

    ProcessRunner &runner() const { return *_runner; }
    const Environment &environment() const { return *_environment; }
    // Where the files go that the elevated and SYSTEM readers take from the runtime folder.
    TrustedFileStore &files() const { return *_files; }

    // Every child here has a time-out: a hung one would hang the elevated start or
    // stop, and Disconnect with it. Past it the child and what it started are killed,
    // and the result reads as a failed run (timedOut, exit code -1), so the step fails
    // as it does for a non-zero exit.
    static constexpr Milliseconds kScriptTimeout{30000};       // the scripts' own waits are 8 s at most
    static constexpr Milliseconds kServiceQueryTimeout{15000}; // sc.exe query
    static constexpr Milliseconds kProgramTimeout{60000};      // the service host, the older client

    // A PowerShell run. Throws ProcessStartError.
    QCoro::Task<ProcessResult> powerShell(QString scriptId, QString script, QMap<QString, QString> environment = {}) const;
    // "sc.exe query <service>".
    QCoro::Task<ProcessResult> queryService(QString serviceName) const;
    // "taskkill.exe /PID <pid> /T /F".
    QCoro::Task<ProcessResult> killProcessTree(qint64 processId) const;
    // Any other program by its path (the service host, the older client).
    QCoro::Task<ProcessResult> runProgram(QString scriptId, QString program, QStringList arguments) const;

    // LOCALAPPDATA\Tovra\runtime, where the controllers keep their files; "" when
    // LOCALAPPDATA is unset or blank. Not created.
    QString runtimeFolderPath() const;
    // The same folder, created; VpnClientException VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE
    // with `unavailableMessage` when there is no LOCALAPPDATA.
    QString runtimeDirectory(const QString &unavailableMessage) const;

    // Standard output, a line feed and standard error: the cause of a failed step.
    static QString outputCause(const ProcessResult &result);
    static bool succeeded(const ProcessResult &result) { return result.exitCode == 0 && !result.timedOut && !result.crashed; }

private:
    ProcessRunner *_runner;
    const Environment *_environment;
    TrustedFileStore *_files;
};

} // namespace tovra
