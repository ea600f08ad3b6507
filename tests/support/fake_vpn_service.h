#pragma once

// Scripted stand-ins for what the connection controller drives: the VPN service,
// the server catalogue and the physical network identity. Every call completes at
// once unless a test holds it; each one is written to `calls`.

#include "core/vpn/model/vpn_network_identity.h"
#include "core/vpn/vpn_controller.h"
#include "core/vpn/vpn_service.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"

#include <QList>
#include <QStringList>

#include <coroutine>
#include <ostream>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// Holds the calls that pass it while closed. Waiters go on one turn of the
// scheduler after open(), never inside whoever opened it.
class FakeHold {
public:
    bool isOpen() const { return _open; }
    void close() { _open = false; }
    void open();
    // Completes at once while open.
    QCoro::Task<void> pass();

    struct Waiter;

private:
    bool _open = true;
    std::vector<std::shared_ptr<Waiter>> _waiters;
};

class FakeVpnService final : public VpnService {
public:
    // One scripted connect. Without a code the tunnel comes up.
    struct ConnectStep {
        std::optional<QString> failCode;
        // The backend's HTTP status behind the failure (the cause), 0 for none.
        int httpStatus = 0;
        // The tunnel's status after a failure.
        VpnConnectionStatus statusAfterFailure = VpnConnectionStatus::disconnected;
        // Fails with std::runtime_error instead, after recording `failCode` as the service's own error.
        bool foreignError = false;
    };

    // What getStatus answers; connect and disconnect move it.
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    // Connect outcomes in call order; past the end every connect succeeds.
    QList<ConnectStep> connectScript;
    // While set, each connect waits until releaseConnect() or a cancellation.
    bool holdConnects = false;
    // A held connect that is cancelled succeeds anyway (a stale success).
    bool ignoreCancel = false;
    // The tunnel's status after a disconnect; a code makes disconnect fail.
    VpnConnectionStatus statusAfterDisconnect = VpnConnectionStatus::disconnected;
    std::optional<QString> disconnectFailCode;
    // getStatus fails with this code / waits while the gate is closed.
    std::optional<QString> statusFailCode;
    FakeHold statusGate;
    std::optional<QString> initializeFailCode;
    // Answers of probeConnectedDataPlane in order; none past the end.
    QList<std::optional<bool>> probeAnswers;

    // "initialize", "connect <serverId>", "disconnect", "cancelPendingConnect",
    // "changeServer <value>", "probe", "dispose"; getStatus is only counted.
    QStringList calls;
    int statusReads = 0;
    // The scheduler's monotonic time of each connect, when a clock is given.
    const Scheduler *clock = nullptr;
    QList<qint64> connectTimes;
    QList<VpnConnectOptions> connectedWith;

    VpnStatusStream stream;

    // Lets the oldest held connect go on; false when none is held.
    bool releaseConnect();
    int heldConnects() const { return int(_held.size()); }
    // Emits on the status stream (the runtime's own report) and sets `status`.
    void report(VpnConnectionStatus next);
    // Records an error as the service's own, as after one of its failures.
    void recordError(const QString &code, const QString &message);

    QCoro::Task<void> initialize() override;
    QCoro::Task<void> connect(VpnConnectOptions options) override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    VpnStatusStream &statusChanges() override { return stream; }
    QCoro::Task<void> changeServer(QString serverId) override;
    std::optional<QString> lastErrorCode() const override { return _lastErrorCode; }
    std::optional<QString> lastErrorMessage() const override { return _lastErrorMessage; }
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> dispose() override;
    void cancelPendingConnect() override;
    QCoro::Task<std::optional<bool>> probeConnectedDataPlane() override;

private:
    struct Held {
        std::shared_ptr<FakeHold> gate = std::make_shared<FakeHold>();
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Held>> _held;
    std::optional<QString> _lastErrorCode;
    std::optional<QString> _lastErrorMessage;
};

class FakeServersRepository final : public ServersRepository {
public:
    QList<VpnServer> servers;
    // Thrown by every call while set.
    std::exception_ptr failure;
    int calls = 0;

    QCoro::Task<QList<VpnServer>> getServers() override;

    // An online server with a Russian name and a DNS address.
    static VpnServer server(const QString &id, const QString &nameRu, const QString &status = QStringLiteral("ONLINE"),
                            std::optional<QString> directFallbackServerId = std::nullopt);
};

class FakeNetworkIdentity final : public VpnNetworkIdentitySource {
public:
    // The answer of every read: a text, the empty text (no network) or none.
    std::optional<QString> answer = QStringLiteral("7|192.168.1.1|192.168.1.20");
    int reads = 0;

    QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() override;
};

// Controller options over fakes: split tunnelling off, diagnostics dropped.
VpnControllerOptions fakeVpnControllerOptions(Scheduler &scheduler, SettingsStore &settings,
                                              std::shared_ptr<ServersRepository> servers, SplitTunnelingState &split,
                                              std::shared_ptr<VpnNetworkIdentitySource> network);

void PrintTo(VpnConnectionStatus status, std::ostream *os);

} // namespace tovra

void PrintTo(const QString &text, std::ostream *os);
void PrintTo(const QStringList &list, std::ostream *os);
