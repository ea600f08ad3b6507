#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/model/vpn_status_stream.h"
#include "core/vpn/model/wire_guard_key_pair.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace tovra {

// "Xray" after the Xray profile URIs it starts from; the engine running them is sing-box (WindowsSingBoxRuntime).
//
// The local tunnel runtime the VPN service drives: it runs the tunnel engine (or
// hands AmneziaWG to its service host), proves that traffic flows and reports every
// change of its state on statusChanges(). Failures are VpnClientException values.
//
// The service serialises initialize, the starts, stop and the key generation; the
// status reads and the data-plane probe may run at any time. UI event loop only.
class XrayRuntime {
public:
    virtual ~XrayRuntime() = default;

    // Locates and checks the engine and adopts a tunnel an earlier run left running
    // (then getStatus() answers connected without an event). Does nothing once it
    // succeeded; a failure leaves it uninitialised, so the next call tries again.
    virtual QCoro::Task<void> initialize() = 0;
    // Whether this process may start a tunnel (belongs to the Administrators role).
    virtual QCoro::Task<bool> requestPermission() = 0;
    virtual QCoro::Task<VpnConnectionStatus> getStatus() = 0;
    // The one broadcast stream of status changes; it lives as long as the runtime.
    virtual VpnStatusStream &statusChanges() = 0;

    virtual bool supportsProcessAwareSplitTunneling() const = 0;
    virtual bool supportsAmneziaWgSplitTunneling() const = 0;

    virtual QCoro::Task<WireGuardKeyPair> generateWireGuardKeyPair() = 0;
    virtual QCoro::Task<WireGuardKeyPair> generateAmneziaWgKeyPair() = 0;

    // A VLESS + REALITY or Hysteria2 tunnel from a server profile URI. Completes once
    // the adapter is up and traffic flows (the runtime has reported connected).
    virtual QCoro::Task<void> start(QStringList dnsServers, QString label, QString profileUri,
                                    VpnSplitTunnelPolicy policy) = 0;
    // A WireGuard tunnel from a complete configuration text (it holds the private key).
    virtual QCoro::Task<void> startWireGuard(QString configText, QStringList dnsServers,
                                             VpnSplitTunnelPolicy policy) = 0;
    // An AmneziaWG tunnel through the AmneziaWG 3 service host.
    virtual QCoro::Task<void> startAmneziaWg3(QString configText, VpnSplitTunnelPolicy policy) = 0;
    // Stops whatever runs and waits until its adapter is gone; with nothing running
    // it still reports disconnected.
    virtual QCoro::Task<void> stop() = 0;

    // A short data-plane check of the running engine (none when it cannot tell).
    virtual QCoro::Task<std::optional<bool>> probeConnectedDataPlane() = 0;

    // Stops and closes the status stream.
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace tovra
