#pragma once

#include "core/vpn/model/vpn_connection_types.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace tovra {

// The tunnel service of an older AmneziaWG client ("AmneziaWGTunnel$Tovra-AWG"): the
// runtime only adopts a running one and removes it.
class WindowsAmneziaWgServiceController {
public:
    virtual ~WindowsAmneziaWgServiceController() = default;
    virtual QCoro::Task<bool> isRunning() = 0;
    virtual QCoro::Task<void> stop() = 0;
};

// The AmneziaWG 3 service host ("AmneziaWGTunnel$Tovra-AWG3").
class WindowsAmneziaWg3ServiceController {
public:
    virtual ~WindowsAmneziaWg3ServiceController() = default;
    virtual QCoro::Task<bool> isRunning() = 0;
    virtual QCoro::Task<void> start(QString configText, VpnSplitTunnelPolicy policy) = 0;
    virtual QCoro::Task<void> stop() = 0;
};

// Stand-ins while the service controllers are not part of the client: no service is
// installed, so none runs, a start fails and a stop has nothing to do.
class NotInstalledAmneziaWgServiceController final : public WindowsAmneziaWgServiceController {
public:
    QCoro::Task<bool> isRunning() override { co_return false; }
    QCoro::Task<void> stop() override { co_return; }
};

class NotInstalledAmneziaWg3ServiceController final : public WindowsAmneziaWg3ServiceController {
public:
    QCoro::Task<bool> isRunning() override { co_return false; }
    QCoro::Task<void> start(QString, VpnSplitTunnelPolicy) override
    {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_RUNTIME_NOT_READY"),
                                 QStringLiteral("The AmneziaWG 3 service host is not installed"));
        co_return;
    }
    QCoro::Task<void> stop() override { co_return; }
};

} // namespace tovra
