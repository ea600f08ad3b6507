#pragma once

#include "core/vpn/windows/amnezia_wg/amnezia_wg_windows_tools.h"

#include <QString>
#include <QStringList>

namespace tovra {

class Scheduler;

// One native AmneziaWG tunnel service and its adapter, as the controllers query,
// remove and wait for them. The names are the controllers' own constants.
class AmneziaWgTunnelService {
public:
    // The code and message a step fails with.
    struct Failure {
        QString code;
        QString message;
    };

    AmneziaWgTunnelService(AmneziaWgWindowsTools tools, Scheduler &scheduler, QString serviceName,
                           QString adapterName, QString adapterScriptId);

    QCoro::Task<bool> exists() const;
    QCoro::Task<bool> isRunning() const;
    QCoro::Task<bool> adapterExists() const;
    // Exits 0 when the adapter `adapterName` (a controller's constant) exists.
    static QString adapterExistsScript(const QString &adapterName);

    // Runs the program that removes the service; its failure counts only while the
    // service is still there (VpnClientException `stopFailed` with the output as cause).
    QCoro::Task<void> uninstall(QString scriptId, QString program, QStringList arguments, Failure stopFailed) const;
    // Polls until both the service and the adapter are gone; throws
    // VpnClientException `pending` when they are still there after 30 s.
    QCoro::Task<void> waitForRemoval(Failure pending) const;
    // Polls until the service runs and the adapter exists; throws
    // VpnClientException `notReady` when that has not happened within 30 s.
    QCoro::Task<void> waitUntilActive(Failure notReady) const;

private:
    AmneziaWgWindowsTools _tools;
    Scheduler &_scheduler;
    QString _serviceName;
    QString _adapterName;
    QString _adapterScriptId;
};

} // namespace tovra
