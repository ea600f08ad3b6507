#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/model/vpn_status_stream.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

// The VPN service the connection controller programs against: it provisions a
// session with the backend, starts and stops the local tunnel and reports its
// status. Failures are VpnClientException (or BackendApiException) values.
class VpnService {
public:
    virtual ~VpnService() = default;

    // Readies the runtime, restores the recorded provision and settles one an
    // earlier run left behind.
    virtual QCoro::Task<void> initialize() = 0;
    // Provisions and starts a tunnel; completes once the runtime confirmed connected.
    virtual QCoro::Task<void> connect(VpnConnectOptions options) = 0;
    // The runtime's status, cross-checked with the backend while connected.
    virtual QCoro::Task<VpnConnectionStatus> getStatus() = 0;
    // The runtime's status stream itself.
    virtual VpnStatusStream &statusChanges() = 0;
    virtual QCoro::Task<void> changeServer(QString serverId) = 0;
    // Makes every connect that is still running or queued fail with
    // VPN_CONNECT_CANCELLED at its next check. Does not wait.
    virtual void cancelPendingConnect() = 0;
    // A short check that traffic still flows through the running tunnel: true when
    // it flows, false when it does not, none when it cannot be told.
    virtual QCoro::Task<std::optional<bool>> probeConnectedDataPlane() = 0;

    // The last failure the service recorded (read after a failure of another type).
    virtual std::optional<QString> lastErrorCode() const = 0;
    virtual std::optional<QString> lastErrorMessage() const = 0;

    // Stops the tunnel and releases the backend session.
    virtual QCoro::Task<void> disconnect() = 0;
    // Optionally disconnects, then releases the runtime; later calls fail.
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace tovra
