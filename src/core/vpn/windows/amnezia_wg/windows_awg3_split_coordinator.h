#pragma once

#include "core/vpn/windows/amnezia_wg/windows_awg3_split_router.h"

namespace tovra {

// Turns the route context, the tunnel's DNS servers and the split policy into the
// split router's configuration, and starts, stops and watches the router.
class WindowsAwg3SplitCoordinator {
public:
    WindowsAwg3SplitCoordinator(WindowsTools &tools, TrustedFileStore &files, Scheduler &scheduler);

    // Throws VpnClientException.
    QCoro::Task<void> start(QStringList dnsServers, WindowsAwg3RouteContext context, VpnSplitTunnelPolicy policy);
    QCoro::Task<void> stop();
    QCoro::Task<bool> isRunning();
    QCoro::Task<bool> hasOwnedState();

    WindowsAwg3SplitRouter &router() { return _router; }

private:
    // The last component of a Windows or POSIX path.
    static QString _windowsFileName(const QString &path);

    WindowsTools &_tools;
    WindowsAwg3SplitRouter _router;
};

} // namespace tovra
