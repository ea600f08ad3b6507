#pragma once

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_split_router.h"

namespace tovra {

// Turns the route context, the tunnel's DNS servers and the split policy into the
// split router's configuration, and starts, stops and watches the router.
class WindowsAmneziaWg3SplitCoordinator {
public:
    WindowsAmneziaWg3SplitCoordinator(WindowsTools &tools, TrustedFileStore &files, Scheduler &scheduler);

    // Throws VpnClientException.
    QCoro::Task<void> start(QStringList dnsServers, WindowsAmneziaWg3RouteContext context, VpnSplitTunnelPolicy policy);
    QCoro::Task<void> stop();
    QCoro::Task<bool> isRunning();
    QCoro::Task<bool> hasOwnedState();

    WindowsAmneziaWg3SplitRouter &router() { return _router; }

private:
    // The last component of a Windows or POSIX path.
    static QString _windowsFileName(const QString &path);

    WindowsTools &_tools;
    WindowsAmneziaWg3SplitRouter _router;
};

} // namespace tovra
