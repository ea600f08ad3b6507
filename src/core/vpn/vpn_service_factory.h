#pragma once

#include "core/vpn/model/vpn_network_identity.h"
#include "core/vpn/model/xray_runtime.h"
#include "core/vpn/vpn_service.h"

#include <functional>
#include <memory>

namespace tovra {

// Makes the VPN service of one connection controller: an XrayVpnService over a
// new tunnel runtime, which stops the tunnel when it is disposed. The controller
// owns the result and disposes it.
class VpnServiceFactory {
public:
    VpnServiceFactory() = delete;

    static std::shared_ptr<VpnService> create();

    // Tests put another runtime under the services made afterwards; none restores the default.
    using RuntimeMaker = std::function<std::shared_ptr<XrayRuntime>()>;
    static void setRuntimeMakerForTesting(RuntimeMaker maker);

    // Where the controller over those services reads the physical network identity:
    // the system's (the Windows probe on the process runner) unless a test or a
    // development host put another source in place.
    static std::shared_ptr<VpnNetworkIdentitySource> createNetworkIdentity();
    using NetworkIdentityMaker = std::function<std::shared_ptr<VpnNetworkIdentitySource>()>;
    static void setNetworkIdentityMakerForTesting(NetworkIdentityMaker maker);
};

} // namespace tovra
