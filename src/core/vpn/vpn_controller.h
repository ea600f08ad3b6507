#pragma once

#include "core/servers/servers_repository.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/model/vpn_network_identity.h"
#include "core/vpn/vpn_exit_disconnect.h"
#include "core/vpn/vpn_failover_loop.h"
#include "core/vpn/vpn_health_monitor.h"
#include "core/vpn/vpn_recovery.h"
#include "core/vpn/vpn_recovery_backoff.h"
#include "core/vpn/vpn_service.h"
#include "core/vpn/vpn_split_policy_watcher.h"
#include "engine/async/scheduler.h"
#include "engine/async/shared_task.h"
#include "engine/change_notifier.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class SettingsStore;
class SplitRulesSource;

// What the screens read of the controller.
struct VpnControllerState {
    static inline const QString kAutomaticServer = QStringLiteral("Автовыбор");

    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    // The queued operation now running, 0 when none.
    int activeOperationId = 0;
    // Queued operations that have not started yet.
    int pendingOperationCount = 0;
    // An automatic reconnect is scheduled or running, or a connection is being replaced.
    bool isRecovering = false;
    // "Автовыбор", a cascade id or a server's name or id.
    QString selectedServer = kAutomaticServer;
    // The connected target as shown: the cascade id or the server's Russian name
    // under the automatic choice, else the selection it was connected for.
    std::optional<QString> connectedServer;
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;

    // A screen holds its buttons while an operation runs or waits.
    bool isBusy() const { return activeOperationId != 0 || pendingOperationCount > 0; }

    bool operator==(const VpnControllerState &) const = default;
};

// The rules each public status carries, in one place.
struct VpnStatusRules {
    // The 5 s health poll runs.
    bool pollsHealth;
    // A connect or disconnect is under way: no update may be installed, and
    // (for connecting) the button disconnects.
    bool isTransition;
    bool toggleDisconnects;
    // A drop or stream error the service reports is believed only after a 250 ms re-check.
    bool confirmsDropFirst;
    // With an error code recorded, a service that reports disconnected or error
    // leaves the status on error, so the failure stays on screen.
    bool keepsRecordedError;
};
VpnStatusRules vpnStatusRules(VpnConnectionStatus status);

// Collaborators of the controller; each but the catalogue and the split rules has a
// production default (those two belong to features above: the application's wiring gives them).
struct VpnControllerOptions {
    // Default: Scheduler::instance().
    Scheduler *scheduler = nullptr;
    // Default: the installed settings store.
    SettingsStore *settings = nullptr;
    // Required.
    std::shared_ptr<ServersRepository> servers;
    // Required; not owned.
    SplitRulesSource *splitTunneling = nullptr;
    // Default: SplitTunnelPolicyProvider over `splitTunneling`.
    std::function<QCoro::Task<VpnSplitTunnelPolicy>()> resolveSplitPolicy;
    // Default: makeSystemVpnNetworkIdentity() (the Windows probe on the process runner,
    // writing to recordDiagnostics).
    std::shared_ptr<VpnNetworkIdentitySource> networkIdentity;
    // Default: VpnDiagnostics::record.
    std::function<void(const QString &)> recordDiagnostics;
};

// The connection state machine: one per signed-in shell. User requests become
// operations that run one at a time; a disconnect overtakes everything queued
// before it. It keeps a wanted connection alive (recovery with back-off, health
// polls, cascade traffic checks, silent reconnects after split-tunnelling changes)
// and tells its listeners after every change.
//
// Made with std::make_shared: queued work keeps the controller alive until it ends.
// UI event loop only.
class VpnController : public ChangeNotifier,
                      public VpnExitDisconnect,
                      public std::enable_shared_from_this<VpnController> {
    Q_OBJECT
public:
    static constexpr Milliseconds kSplitDebounce = VpnSplitPolicyWatcher::kDebounce;
    static constexpr Milliseconds kContradictionRecheck{250};
    static constexpr Milliseconds kHealthInterval = VpnHealthMonitor::kInterval;
    static constexpr Milliseconds kCascadeProbeInterval = VpnHealthMonitor::kCascadeProbeInterval;
    static constexpr Milliseconds kUpdateStatusTimeout{5000};
    static inline const QString kSelectedServerKey = QStringLiteral("selected_server");
    static inline const QString kRecoveryIntentKey = VpnRecovery::kIntentKey;

    explicit VpnController(std::shared_ptr<VpnService> service, VpnControllerOptions options = {});
    ~VpnController() override;
    VpnController(const VpnController &) = delete;
    VpnController &operator=(const VpnController &) = delete;

    const VpnControllerState &state() const { return _state; }
    VpnConnectionStatus status() const { return _state.status; }
    int activeOperationId() const { return _state.activeOperationId; }
    int pendingOperationCount() const { return _state.pendingOperationCount; }
    bool isRecovering() const { return _state.isRecovering; }
    const QString &selectedServer() const { return _state.selectedServer; }
    const std::optional<QString> &connectedServer() const { return _state.connectedServer; }
    const std::optional<QString> &errorCode() const { return _state.errorCode; }
    const std::optional<QString> &errorMessage() const { return _state.errorMessage; }
    // Raised each time a failure is recorded, so that a caller can tell an error
    // of its own operation from one an earlier operation left behind.
    quint64 errorSerial() const { return _errorSerial; }

    // Internal to the connection; read by tests and the diagnostics report.
    VpnConnectionStatus runtimeStatus() const { return _runtimeStatus; }
    const std::optional<QString> &connectedProtocol() const { return _connected.protocol; }
    const QStringList &connectedDnsServers() const { return _connected.dnsServers; }
    bool wantsConnection() const { return _recovery.wantsConnection(); }
    const std::optional<VpnConnectOptions> &recoveryIntent() const { return _recovery.intent(); }

    // Every queued operation's task completes, never with an error, once the
    // operation has run or was skipped; failures end in errorCode/errorMessage.
    QCoro::Task<void> connect(QStringList dnsServers, QString protocol);
    QCoro::Task<void> toggle(QStringList dnsServers, QString protocol);
    QCoro::Task<void> disconnect();
    QCoro::Task<void> changeServer(QString selection, QStringList dnsServers, QString protocol);
    QCoro::Task<void> changeProtocol(QStringList dnsServers, QString protocol);
    QCoro::Task<void> loadStatus();
    QCoro::Task<void> refreshSplitTunnelPolicy();
    // True only when nothing runs, waits or recovers and the service reports
    // disconnected within 5 s.
    QCoro::Task<bool> canInstallAppUpdate();
    // Once: stops everything, keeps the stored recovery intent, and disposes the
    // service after the queue has drained.
    void dispose();
    bool isDisposed() const { return _disposed; }

    QCoro::Task<Outcome> disconnectForExit() override;

private:
    using Operation = std::function<QCoro::Task<void>(VpnController &self, int id)>;
    using TargetLabel = VpnTargetLabel;

    // One connect attempt of a resolved target (and of the direct node behind a
    // cascade when the cascade fails in a way the direct node may not).
    struct ConnectAttempt {
        // The split-policy revision the target was resolved at.
        int revision = 0;
        TargetLabel label;
        // Off when the status already shows connecting (a replacement).
        bool announceConnecting = true;
        // Off while the failover may still try another server: its failure stays unseen.
        bool notifyFailure = true;
    };
    // What a disconnect of the current tunnel shows.
    struct DisconnectStep {
        // The error recorded before stays (a failed connect that is being stopped).
        bool keepError = false;
        // No disconnecting/disconnected on the way: a connect follows at once.
        bool quiet = false;
    };
    // Whether a change of status is told at once or with the caller's next notification.
    enum class Notify { now, withCaller };

    // Queue and status
    QCoro::Task<void> _enqueueOperation(Operation operation);
    static QCoro::Task<void> _runQueued(std::shared_ptr<VpnController> self, SharedTask<void> previous, int id,
                                        Operation operation);
    bool _isStale(int id) const;
    bool _isBusy() const { return _state.isBusy(); }
    void _setStatus(VpnConnectionStatus next, const char *reason, Notify notify = Notify::now);
    void _notifySafely();
    void _captureError(std::exception_ptr error);
    std::exception_ptr _serviceFailure(std::exception_ptr error) const;
    void _clearError();
    void _clearActiveIntent();
    QCoro::Task<VpnConnectionStatus> _safeGetStatus();
    QCoro::Task<bool> _isRuntimeConnected();
    bool _isAutoServer() const;
    TargetLabel _currentLabel() const;
    QString _display(const TargetLabel &label, const VpnConnectOptions &options) const;

    // Operations
    QCoro::Task<void> _connectOperation(QStringList dnsServers, QString protocol, int id);
    QCoro::Task<void> _changeServerOperation(QString selection, QStringList dnsServers, QString protocol, int id);
    QCoro::Task<void> _changeProtocolOperation(QStringList dnsServers, QString protocol, int id);
    QCoro::Task<void> _loadStatusOperation();
    QCoro::Task<void> _adoptRunningTunnel();
    QCoro::Task<void> _refreshSplitPolicyOperation(int id);
    QCoro::Task<void> _recoveryOperation(int generation, int id);

    // Sequences
    QCoro::Task<void> _connectTarget(QStringList dnsServers, int id, QString protocol);
    QCoro::Task<bool> _stopBeforeNextCandidate(int id);
    QCoro::Task<QList<VpnServer>> _usableServers(QString protocol);
    QCoro::Task<VpnConnectOptions> _resolveConnectOptions(QStringList dnsServers, QString protocol,
                                                          std::optional<VpnServer> serverOverride = std::nullopt);
    QCoro::Task<VpnServer> _resolveSelectedServer(QString protocol);
    QCoro::Task<void> _connectAttempt(VpnConnectOptions target, int id, ConnectAttempt attempt);
    QCoro::Task<bool> _settleFailedAttempt(std::exception_ptr failure, const VpnConnectOptions &target, int id,
                                           const ConnectAttempt &attempt);
    QCoro::Task<bool> _stopForDirectFallback(int id);
    void _commitConnectedTarget(const VpnConnectOptions &options, int revision, const TargetLabel &label);
    QCoro::Task<bool> _disconnectCurrent(int id, DisconnectStep step);
    QCoro::Task<void> _replaceConnection(QStringList dnsServers, int id, QString protocol);
    QCoro::Task<void> _reconnectReplacement(QStringList dnsServers, int id, QString protocol,
                                            VpnConnectOptions options, int revision, TargetLabel label);

    // Status events
    void _handleRuntimeStatus(VpnConnectionStatus status);
    // Asks the runtime again 250 ms after a reported drop; still connected means the
    // report is dropped. Without `error` the answered status is committed; with it, the error is.
    void _recheckDrop(std::optional<VpnClientException> error);
    void _recheckDropReportedWhileBusy();
    QCoro::Task<void> _confirmRuntimeDrop(int generation, std::optional<VpnClientException> error);
    void _commitRuntimeStatus(VpnConnectionStatus status);

    // Recovery and health
    void _cancelRecovery(VpnRecovery::Stored stored = VpnRecovery::Stored::clear);
    bool _scheduleRecovery(const QString &reason = QStringLiteral("runtime_status"), bool waitingForNetwork = false);
    QCoro::Task<void> _recoverConnection(int generation);
    bool _recoveryStillWanted(int generation) const;
    void _syncHealthTimer();
    QCoro::Task<void> _pollRuntimeHealth();
    QCoro::Task<void> _checkCascadeTraffic();
    void _onSplitTunnelingChanged();
    void _armSplitRefresh();
    std::function<void()> _splitRefreshCallback();
    QCoro::Task<VpnSplitTunnelPolicy> _resolveSplitPolicy();
    static QCoro::Task<void> _shutdown(std::shared_ptr<VpnController> self);
    void _record(const QString &message) const;
    Scheduler &_scheduler() const { return *_options.scheduler; }

    std::shared_ptr<VpnService> _service;
    VpnControllerOptions _options;
    VpnControllerState _state;
    // What the service last said of the tunnel, and the target it runs.
    VpnConnectionStatus _runtimeStatus = VpnConnectionStatus::disconnected;
    struct ConnectedTarget {
        std::optional<QString> protocol;
        QStringList dnsServers;
    } _connected;

    VpnRecovery _recovery;
    VpnHealthMonitor _health;
    VpnSplitPolicyWatcher _split;

    int _lastOperationId = 0;
    int _cancelledThroughOperationId = 0;
    // Raised by every queued operation and every status event, so a re-check that
    // comes back late can tell that something else happened meanwhile.
    int _statusGeneration = 0;
    SharedTask<void> _operationTail;
    Timer _recheckTimer;

    QMetaObject::Connection _splitListener;
    QMetaObject::Connection _statusListener;

    quint64 _errorSerial = 0;
    bool _disposed = false;
};

} // namespace tovra
