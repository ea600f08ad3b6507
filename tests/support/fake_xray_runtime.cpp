/*
 * Acts out a tunnel runtime from public script fields. Each runtime call is first recorded, then
 * either throws its scripted error or gives its scripted answer. The three start variants pack
 * their arguments into one Start and share runStart(), which, like stop(), announces a first
 * status, waits at a gate and then announces the outcome. Status changes go through
 * reportStatus(), except for a tunnel adopted by initialize(), which is silent.
 */
#include "tests/support/fake_xray_runtime.h"

namespace tovra {

FakeXrayRuntime::FakeXrayRuntime() = default;

void FakeXrayRuntime::reportStatus(VpnConnectionStatus next)
{
    status = next;
    _stream.add(next);
}

void FakeXrayRuntime::record(const QString &call)
{
    calls.append(call);
    if (onCall) {
        onCall(call);
    }
}

QStringList FakeXrayRuntime::callsExceptStatusReads() const
{
    QStringList out;
    for (const QString &call : calls) {
        if (call != QLatin1String("getStatus")) {
            out.append(call);
        }
    }
    return out;
}

QCoro::Task<void> FakeXrayRuntime::initialize()
{
    record(QStringLiteral("initialize"));
    if (initializeError) {
        throw *initializeError;
    }
    // Adoption happens on the first successful initialize() only. A scripted error leaves
    // initialized false, so a retry can still adopt.
    if (!initialized && adoptsTunnelOnInitialize) {
        status = VpnConnectionStatus::connected;
    }
    initialized = true;
    co_return;
}

QCoro::Task<bool> FakeXrayRuntime::requestPermission()
{
    record(QStringLiteral("requestPermission"));
    if (permissionError) {
        throw *permissionError;
    }
    const bool answer = permission;
    co_return answer;
}

QCoro::Task<VpnConnectionStatus> FakeXrayRuntime::getStatus()
{
    record(QStringLiteral("getStatus"));
    if (statusError) {
        throw *statusError;
    }
    const VpnConnectionStatus current = status;
    co_return current;
}

QCoro::Task<WireGuardKeyPair> FakeXrayRuntime::generateWireGuardKeyPair()
{
    record(QStringLiteral("generateWireGuardKeyPair"));
    // Both key generators share keyError and keyPair; only the entry in calls tells which one ran.
    if (keyError) {
        throw *keyError;
    }
    // A copy: g++ 12 moves a member out of a co_return expression.
    const WireGuardKeyPair pair = keyPair;
    co_return pair;
}

QCoro::Task<WireGuardKeyPair> FakeXrayRuntime::generateAmneziaWgKeyPair()
{
    record(QStringLiteral("generateAmneziaWgKeyPair"));
    if (keyError) {
        throw *keyError;
    }
    // A copy: g++ 12 moves a member out of a co_return expression.
    const WireGuardKeyPair pair = keyPair;
    co_return pair;
}

QCoro::Task<void> FakeXrayRuntime::runStart(Start start)
{
    record(start.kind);
    // Added after record(), so an onCall hook for this start does not find it in starts yet.
    starts.append(start);
    reportStatus(VpnConnectionStatus::connecting);
    co_await startGate.pass();
    // The outcome is read after the gate, so a test can choose it while the start is held. With
    // staysConnecting neither branch runs, and the call completes with the status still
    // connecting.
    if (startOutcome == StartOutcome::fails) {
        reportStatus(VpnConnectionStatus::error);
        throw startError;
    }
    if (startOutcome == StartOutcome::connects) {
        reportStatus(VpnConnectionStatus::connected);
    }
}

QCoro::Task<void> FakeXrayRuntime::start(QStringList dnsServers, QString label, QString profileUri,
                                         VpnSplitTunnelPolicy policy)
{
    // Filled by position, so the values must follow the field order of Start: kind, DNS servers,
    // label, profile URI, config text, policy.
    Start record{QStringLiteral("start"), dnsServers, label, profileUri, QString(), policy};
    return runStart(std::move(record));
}

QCoro::Task<void> FakeXrayRuntime::startWireGuard(QString configText, QStringList dnsServers,
                                                  VpnSplitTunnelPolicy policy)
{
    Start record{QStringLiteral("startWireGuard"), dnsServers, QString(), QString(), configText, policy};
    return runStart(std::move(record));
}

QCoro::Task<void> FakeXrayRuntime::startAmneziaWg3(QString configText, VpnSplitTunnelPolicy policy)
{
    Start record{QStringLiteral("startAmneziaWg3"), {}, QString(), QString(), configText, policy};
    return runStart(std::move(record));
}

QCoro::Task<void> FakeXrayRuntime::stop()
{
    record(QStringLiteral("stop"));
    // Decided before the gate. From disconnected or error the disconnecting report is left out,
    // but the final one is still sent.
    const bool running = status == VpnConnectionStatus::connected || status == VpnConnectionStatus::connecting;
    if (running) {
        reportStatus(VpnConnectionStatus::disconnecting);
    }
    co_await stopGate.pass();
    if (stopError) {
        reportStatus(VpnConnectionStatus::error);
        throw *stopError;
    }
    reportStatus(VpnConnectionStatus::disconnected);
}

QCoro::Task<std::optional<bool>> FakeXrayRuntime::probeConnectedDataPlane()
{
    record(QStringLiteral("probeConnectedDataPlane"));
    // Not used up by the call: every probe gets the same answer until the test changes it.
    const std::optional<bool> answer = probeAnswer;
    co_return answer;
}

QCoro::Task<void> FakeXrayRuntime::dispose()
{
    record(QStringLiteral("dispose"));
    // A repeated dispose is recorded again but closes the stream only once.
    if (!disposed) {
        disposed = true;
        _stream.close();
    }
    co_return;
}

} // namespace tovra
