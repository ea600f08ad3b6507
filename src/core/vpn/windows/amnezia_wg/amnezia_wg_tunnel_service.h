#pragma once

#include "core/vpn/windows/engine_launcher_log.h"
#include "engine/async/scheduler.h"
#include "platform/windows_tools.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace tovra {

// One native AmneziaWG tunnel service and its adapter, as the controllers query,
// remove and wait for them. The names are the controllers' own constants.
class AmneziaWgTunnelService {
public:
    // The code and message a step fails with.
    struct Failure {
        QString code;
        QString message;
    };

    AmneziaWgTunnelService(WindowsTools &tools, Scheduler &scheduler, QString serviceName, QString adapterName,
                           QString adapterScriptId);

    // Every AmneziaWG child has a time-out: a hung one would hang the elevated start
    // or stop, and Disconnect with it. Past it the child and what it started are
    // killed, and the result reads as a failed run (timedOut, exit code -1), so the
    // step fails as it does for a non-zero exit.
    static constexpr Milliseconds kScriptTimeout{30000};       // the scripts' own waits are 8 s at most
    static constexpr Milliseconds kServiceQueryTimeout{15000}; // sc.exe query
    static constexpr Milliseconds kProgramTimeout{60000};      // the service host, the older client

    // A PowerShell step of the AmneziaWG controllers; values reach the script only
    // through `environment`. Throws ProcessStartError.
    static QCoro::Task<ProcessResult> runScript(WindowsTools &tools, QString scriptId, QString script,
                                                QMap<QString, QString> environment = {});
    // The service host or the older client, by its path. Throws ProcessStartError.
    static QCoro::Task<ProcessResult> runProgram(WindowsTools &tools, QString scriptId, QString program,
                                                 QStringList arguments);

    QCoro::Task<bool> exists() const;
    QCoro::Task<bool> isRunning() const;
    QCoro::Task<bool> adapterExists() const;
    // Exits 0 when the adapter `adapterName` (a controller's constant) exists.
    static QString adapterExistsScript(const QString &adapterName);

    // Runs the program that removes the service; its failure counts only while the
    // service is still there (VpnClientException `stopFailed` with the output as
    // cause, without the credentials `written` into the service's configuration).
    QCoro::Task<void> uninstall(QString scriptId, QString program, QStringList arguments, Failure stopFailed,
                                EngineSecrets written = {}) const;
    // Polls until both the service and the adapter are gone; throws
    // VpnClientException `pending` when they are still there after 30 s.
    QCoro::Task<void> waitForRemoval(Failure pending) const;
    // Polls until the service runs and the adapter exists; throws
    // VpnClientException `notReady` when that has not happened within 30 s.
    QCoro::Task<void> waitUntilActive(Failure notReady) const;

private:
    WindowsTools &_tools;
    Scheduler &_scheduler;
    QString _serviceName;
    QString _adapterName;
    QString _adapterScriptId;
};

} // namespace tovra
