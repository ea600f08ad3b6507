/*
 * Supplies the runtime used when no tunnel engine is present. Initialising, asking for permission,
 * generating keys and starting all fail with the same exception from engineMissing(), while status
 * reads, the probe, stop and dispose complete normally. A service on top can therefore still load
 * its status and shut down.
 */
#include "core/vpn/runtime/default_xray_runtime.h"

namespace tovra {

namespace {

VpnClientException engineMissing()
{
    return VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"),
                              QStringLiteral("sing-box.exe is not packaged with the Windows application"));
}

} // namespace

std::shared_ptr<XrayRuntime> makeDefaultXrayRuntime() { return std::make_shared<MissingEngineXrayRuntime>(); }

QCoro::Task<void> MissingEngineXrayRuntime::initialize()
{
    throw engineMissing();
    // Not reached, but it makes the function a coroutine: the exception is then kept in the task
    // and thrown where the caller awaits it, not at the call itself. The other throwing methods do
    // the same.
    co_return;
}

QCoro::Task<bool> MissingEngineXrayRuntime::requestPermission()
{
    throw engineMissing();
    co_return false;
}

QCoro::Task<VpnConnectionStatus> MissingEngineXrayRuntime::getStatus()
{
    co_return VpnConnectionStatus::disconnected;
}

QCoro::Task<WireGuardKeyPair> MissingEngineXrayRuntime::generateWireGuardKeyPair()
{
    throw engineMissing();
    co_return WireGuardKeyPair{};
}

QCoro::Task<WireGuardKeyPair> MissingEngineXrayRuntime::generateAmneziaWgKeyPair()
{
    throw engineMissing();
    co_return WireGuardKeyPair{};
}

QCoro::Task<void> MissingEngineXrayRuntime::start(QStringList, QString, QString, VpnSplitTunnelPolicy)
{
    throw engineMissing();
    co_return;
}

QCoro::Task<void> MissingEngineXrayRuntime::startWireGuard(QString, QStringList, VpnSplitTunnelPolicy)
{
    throw engineMissing();
    co_return;
}

QCoro::Task<void> MissingEngineXrayRuntime::startAmneziaWg3(QString, VpnSplitTunnelPolicy)
{
    throw engineMissing();
    co_return;
}

QCoro::Task<void> MissingEngineXrayRuntime::stop()
{
    // Reported although nothing ran, so a listener that waits for the end of a stop gets its
    // event.
    _stream.add(VpnConnectionStatus::disconnected);
    co_return;
}

QCoro::Task<std::optional<bool>> MissingEngineXrayRuntime::probeConnectedDataPlane()
{
    co_return std::nullopt;
}

QCoro::Task<void> MissingEngineXrayRuntime::dispose()
{
    _stream.close();
    co_return;
}

} // namespace tovra
