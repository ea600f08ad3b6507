#pragma once

// A scripted tunnel runtime for the VPN service's tests. It completes its calls at
// once unless a gate holds them, records every call, and reports statuses on its
// stream the way the Windows runtime does (connecting, then connected or error on a
// start; disconnecting, then disconnected on a stop).
//
//   auto runtime = std::make_shared<FakeXrayRuntime>();
//   runtime->startOutcome = FakeXrayRuntime::StartOutcome::staysConnecting;
//   ... connect ...; runtime->reportStatus(VpnConnectionStatus::connected);

#include "core/vpn/model/xray_runtime.h"
#include "tests/support/fake_platform.h"

#include <QList>
#include <QStringList>

#include <functional>

#include <optional>

namespace tovra {

class FakeXrayRuntime : public XrayRuntime {
public:
    enum class StartOutcome {
        connects,         // reports connecting, then connected, before the start completes
        staysConnecting,  // reports connecting and completes; the test reports the rest
        fails,            // reports connecting, then error, and fails with startError
    };

    FakeXrayRuntime();

    // --- script ---
    // initialize() fails with this (the engine is missing) while it is set.
    std::optional<VpnClientException> initializeError;
    // initialize() adopts a running tunnel: the status becomes connected without an event.
    bool adoptsTunnelOnInitialize = false;
    bool permission = true;
    std::optional<VpnClientException> permissionError;
    bool processAwareSplit = true;
    bool amneziaWgSplit = true;
    WireGuardKeyPair keyPair{QStringLiteral("cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0zMmJ5dGU="),
                             QStringLiteral("cHVibGljLWtleS1vZi10aGUtY2xpZW50LTMyLWJ5dGU=")};
    std::optional<VpnClientException> keyError;
    StartOutcome startOutcome = StartOutcome::connects;
    VpnClientException startError{QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"),
                                  QStringLiteral("The Tovra Windows TUN adapter did not become ready in time")};
    std::optional<VpnClientException> stopError;
    std::optional<VpnClientException> statusError; // getStatus() fails with it
    std::optional<bool> probeAnswer;
    // Closed gates hold their calls until opened.
    FakeGate startGate;
    FakeGate stopGate;

    // --- record ---
    // "initialize", "requestPermission", "getStatus", "generateWireGuardKeyPair",
    // "generateAmneziaWgKeyPair", "start", "startWireGuard", "startAmneziaWg3", "stop",
    // "probeConnectedDataPlane", "dispose" in call order.
    QStringList calls;
    // Runs at each call, after it is recorded (to look at the world at that moment).
    std::function<void(const QString &call)> onCall;
    struct Start {
        QString kind; // "start", "startWireGuard", "startAmneziaWg3"
        QStringList dnsServers;
        QString label;
        QString profileUri;
        QString configText;
        VpnSplitTunnelPolicy policy;
    };
    QList<Start> starts;
    bool initialized = false;
    bool disposed = false;

    // The status as the runtime holds it; reportStatus also announces it.
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    void reportStatus(VpnConnectionStatus next);
    // Calls other than status reads, so tests can say "nothing else happened".
    QStringList callsExceptStatusReads() const;

    // --- XrayRuntime ---
    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    VpnStatusStream &statusChanges() override { return _stream; }
    bool supportsProcessAwareSplitTunneling() const override { return processAwareSplit; }
    bool supportsAmneziaWgSplitTunneling() const override { return amneziaWgSplit; }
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
    void record(const QString &call);
    QCoro::Task<void> runStart(Start start);

    VpnStatusStream _stream;
};

} // namespace tovra
