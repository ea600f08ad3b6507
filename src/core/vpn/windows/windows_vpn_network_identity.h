#pragma once

#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/vpn_network_identity.h"
#include "core/vpn/windows/windows_probe_command_executor.h"

#include <memory>

namespace tovra {

// The Windows identity of the physical networks: one PowerShell run (8 s) that
// lists "<interface index>|<next hop>|<IPv4 address>" for every IPv4 default route
// on an adapter that is up and is not one of the client's own "Tovra-TUN*"
// adapters, sorted, without duplicates, joined with ";".
class WindowsVpnNetworkIdentity final : public VpnNetworkIdentitySource {
public:
    // A run that failed or timed out is one line in `recordDiagnostics`.
    explicit WindowsVpnNetworkIdentity(WindowsProbeCommandExecutor &executor,
                                       VpnDiagnosticsSink recordDiagnostics = {});

    QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() override;

    static constexpr Milliseconds kTimeout{8000};
    static constexpr const char *kScriptId = "vpn.network-identity";
    static const QString &script();

private:
    WindowsProbeCommandExecutor &_executor;
    VpnDiagnosticsSink _recordDiagnostics;
};

// The connection controller's identity source: WindowsVpnNetworkIdentity on the
// process's own runner and clock, owning its executor. Where PowerShell cannot be
// started (a Linux build) every read answers none.
std::shared_ptr<VpnNetworkIdentitySource> makeSystemVpnNetworkIdentity(VpnDiagnosticsSink recordDiagnostics);

} // namespace tovra
