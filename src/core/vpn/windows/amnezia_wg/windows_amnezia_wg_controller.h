#pragma once

#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "core/vpn/windows/windows_amnezia_wg_service_controllers.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

// The tunnel "Tovra-AWG" that an older client generation ran through the separately
// installed AmneziaWG client's service: noticed, adopted as connected, and removed
// with that client's own executable. It never installs or starts a tunnel.
//
// The process is elevated, so only an executable in a folder that only
// administrators can write is ever run: the application's own folder, Program Files
// and paths registered machine-wide (HKLM App Paths, the client's services). A copy
// reached through the user's PATH, HKCU or the local application-data folder is not
// a candidate.
class WindowsAmneziaWgController final : public WindowsAmneziaWgServiceController {
public:
    static constexpr const char *kTunnelName = "Tovra-AWG";
    static constexpr const char *kServiceName = "AmneziaWGTunnel$Tovra-AWG";
    static constexpr const char *kAdapterName = "Tovra-AWG";

    WindowsAmneziaWgController(WindowsTools &tools, Scheduler &scheduler);

    QCoro::Task<bool> isRunning() override;
    QCoro::Task<bool> serviceExists();
    // Locates the executable once. Throws VpnClientException.
    QCoro::Task<void> initialize();
    // Removes the tunnel service and waits until it and its adapter are gone.
    QCoro::Task<void> stop() override;

    const std::optional<QString> &executable() const { return _executable; }

    // The machine-wide discovery script (HKLM App Paths, the client's services).
    static QString discoveryScript();

private:
    QCoro::Task<QString> _locateExecutable();
    QCoro::Task<QStringList> _discoverSystemCandidates();

    WindowsTools &_tools;
    AmneziaWgTunnelService _tunnel;
    std::optional<QString> _executable;
};

} // namespace tovra
