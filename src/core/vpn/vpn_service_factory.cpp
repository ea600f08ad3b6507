/*
 * Builds the VPN service and the network identity source, each from a replaceable maker or, when
 * none is set, from the default. The makers live in function-local statics for the whole process,
 * so a setter affects the objects created after it and not those already handed out.
 */
#include "core/vpn/vpn_service_factory.h"

#include "core/vpn/default_xray_runtime.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"
#include "core/vpn/xray_vpn_service.h"

namespace tovra {

namespace {
VpnServiceFactory::RuntimeMaker &runtimeMaker()
{
    // Starts as an empty function, which tests false in create() and so selects the default
    // runtime.
    static VpnServiceFactory::RuntimeMaker maker;
    return maker;
}

VpnServiceFactory::NetworkIdentityMaker &networkIdentityMaker()
{
    static VpnServiceFactory::NetworkIdentityMaker maker;
    return maker;
}
} // namespace

std::shared_ptr<VpnService> VpnServiceFactory::create(VpnDiagnosticsSink recordDiagnostics)
{
    std::shared_ptr<XrayRuntime> runtime =
        runtimeMaker() ? runtimeMaker()(recordDiagnostics) : makeDefaultXrayRuntime(recordDiagnostics);
    XrayVpnServiceOptions options;
    // Moved only now, after the runtime maker has been given the sink; moving it earlier would
    // hand the runtime an emptied one.
    options.recordDiagnostics = std::move(recordDiagnostics);
    return std::make_shared<XrayVpnService>(std::move(runtime), std::move(options));
}

void VpnServiceFactory::setRuntimeMakerForTests(RuntimeMaker maker) { runtimeMaker() = std::move(maker); }

std::shared_ptr<VpnNetworkIdentitySource> VpnServiceFactory::createNetworkIdentity(VpnDiagnosticsSink recordDiagnostics)
{
    return networkIdentityMaker() ? networkIdentityMaker()(recordDiagnostics)
                                  : makeSystemVpnNetworkIdentity(std::move(recordDiagnostics));
}

void VpnServiceFactory::setNetworkIdentityMakerForTests(NetworkIdentityMaker maker)
{
    networkIdentityMaker() = std::move(maker);
}

} // namespace tovra
