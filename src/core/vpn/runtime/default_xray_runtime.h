#pragma once

#include "core/vpn/runtime/xray_runtime.h"

#include <memory>

namespace tovra {

// The runtime VpnServiceFactory puts under the service. Until the Windows tunnel
// runtime is part of the build this is a runtime without an engine: it cannot be
// initialised (VPN_WINDOWS_RUNTIME_MISSING), runs nothing and stops cleanly.
std::shared_ptr<XrayRuntime> makeDefaultXrayRuntime();

// A runtime whose engine is not there: every start-related call fails, status reads
// answer disconnected, stop and dispose succeed.
class MissingEngineXrayRuntime final : public XrayRuntime {
public:
    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    VpnStatusStream &statusChanges() override { return _stream; }
    bool supportsProcessAwareSplitTunneling() const override { return true; }
    bool supportsAmneziaWgSplitTunneling() const override { return true; }
    QCoro::Task<WireGuardKeyPair> generateWireGuardKeyPair() override;
    QCoro::Task<WireGuardKeyPair> generateAmneziaWgKeyPair() override;
    QCoro::Task<void> start(QStringList dnsServers, QString label, QString profileUri,
                            VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> startWireGuard(QString configText, QStringList dnsServers, VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> startAmneziaWg3(QString configText, VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<std::optional<bool>> probeConnectedDataPlane() override;
    QCoro::Task<void> dispose() override;

private:
    VpnStatusStream _stream;
};

} // namespace tovra
