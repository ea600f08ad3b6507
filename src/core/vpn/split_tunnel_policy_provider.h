#pragma once

#include "core/vpn/vpn_connection_types.h"
#include "features/split_tunneling/data/split_tunneling_config.h"

#include <QCoro/QCoroTask>

namespace tovra {

class SplitTunnelingState;

// Turns the stored split-tunnelling rules into the executable paths and process
// names the Windows runtime matches. Resolved afresh on every call; nothing cached.
// Paths and names stay data: they reach the engine configuration and, through
// environment variables only, the routing scripts.
class SplitTunnelPolicyProvider {
public:
    // `state` defaults to SplitTunnelingState::instance(); not owned.
    explicit SplitTunnelPolicyProvider(SplitTunnelingState *state = nullptr);

    // Waits for the store's load. Fails with VpnClientException
    // "VPN_SPLIT_TUNNEL_RULE_UNRESOLVED" when a rule has no executable; a failed
    // load of the store passes through.
    QCoro::Task<VpnSplitTunnelPolicy> resolve();

    // The same for a configuration at hand.
    static VpnSplitTunnelPolicy resolveConfig(const SplitTunnelingConfig &config);

private:
    SplitTunnelingState *_state;
};

} // namespace tovra
