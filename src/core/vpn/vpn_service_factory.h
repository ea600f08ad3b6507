#pragma once

#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/vpn_network_identity.h"
#include "core/vpn/model/xray_runtime.h"
#include "core/vpn/vpn_service.h"

#include <functional>
#include <memory>

namespace tovra {

// Makes the VPN service of one connection controller: an XrayVpnService over a
// new tunnel runtime, which stops the tunnel when it is disposed. The controller
// owns the result and disposes it. The service and the runtime write their
// diagnostics lines to `recordDiagnostics`.
class VpnServiceFactory {
public:
    VpnServiceFactory() = delete;

    static std::shared_ptr<VpnService> create(VpnDiagnosticsSink recordDiagnostics);

    // Tests put another runtime under the services made afterwards; none restores the default.
    using RuntimeMaker = std::function<std::shared_ptr<XrayRuntime>(const VpnDiagnosticsSink &recordDiagnostics)>;
    static void setRuntimeMakerForTests(RuntimeMaker maker);

    // Where the controller over those services reads the physical network identity:
    // the system's (the Windows probe on the process runner) unless a test or a
    // development host put another source in place.
    static std::shared_ptr<VpnNetworkIdentitySource> createNetworkIdentity(VpnDiagnosticsSink recordDiagnostics);
    using NetworkIdentityMaker =
        std::function<std::shared_ptr<VpnNetworkIdentitySource>(const VpnDiagnosticsSink &recordDiagnostics)>;
    static void setNetworkIdentityMakerForTests(NetworkIdentityMaker maker);
};

} // namespace tovra
