#pragma once

#include "core/split_tunneling/split_tunneling_config.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <QCoro/QCoroTask>

namespace tovra {

class SplitRulesSource;

// Turns the stored split-tunnelling rules into the executable paths and process
// names the Windows runtime matches. Resolved afresh on every call; nothing cached.
// Paths and names stay data: they reach the engine configuration and, through
// environment variables only, the routing scripts.
class SplitTunnelPolicyProvider {
public:
    // `rules` is not owned.
    explicit SplitTunnelPolicyProvider(SplitRulesSource *rules);

    // Waits for the store's load. Fails with VpnClientException
    // "VPN_SPLIT_TUNNEL_RULE_UNRESOLVED" when a rule has no executable; a failed
    // load of the store passes through.
    QCoro::Task<VpnSplitTunnelPolicy> resolve();

    // The same for a configuration at hand.
    static VpnSplitTunnelPolicy resolveConfig(const SplitTunnelingConfig &config);

private:
    SplitRulesSource *_rules;
};

} // namespace tovra
