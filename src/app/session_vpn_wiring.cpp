/*
 * Assembles the session's VPN controller from a log sink, a network identity, a VPN service, a
 * server repository and the split tunnelling state, and returns it under shared ownership.
 */
#include "features/shell/presentation/session_vpn_controller.h"

#include "core/api/backend_http_client.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/vpn_controller.h"
#include "core/vpn/vpn_service_factory.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/split_tunneling/data/split_tunneling_state.h"

namespace tovra {

std::shared_ptr<VpnController> makeSessionVpnController()
{
    // The connection's log: the controller and every unit below it write their lines there.
    const VpnDiagnosticsSink diagnostics = [](const QString &message) { VpnDiagnostics::record(message); };
    VpnControllerOptions options;
    options.recordDiagnostics = diagnostics;
    options.networkIdentity = VpnServiceFactory::createNetworkIdentity(diagnostics);
    // Gets the same sink as the options and the network identity, so all three report to one log.
    std::shared_ptr<VpnService> service = VpnServiceFactory::create(diagnostics);
    options.servers = std::make_shared<BackendServersRepository>(std::make_shared<BackendHttpClient>(),
                                                                 BackendServersRepository::kCacheTime);
    // The address of the process-wide state, not a copy: the options refer to the object that
    // other callers of instance() get.
    options.splitTunneling = &SplitTunnelingState::instance();
    return std::make_shared<VpnController>(std::move(service), std::move(options));
}

} // namespace tovra
