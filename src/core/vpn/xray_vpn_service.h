#pragma once

#include "core/api/backend_http_client.h"
#include "core/vpn/backend_session_ledger.h"
#include "core/vpn/config/vpn_tunnel_texts.h"
#include "core/vpn/model/xray_runtime.h"
#include "core/vpn/vpn_service.h"
#include "engine/async/scheduler.h"
#include "engine/async/serial_chain.h"
#include "engine/async/shared_task.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tovra {

class BackendVpnService;
class BackendVpnConnectResult;
struct BackendVpnStatus;

struct XrayVpnServiceOptions {
    // Stop the tunnel and release the session when the service is disposed.
    bool disconnectOnDispose = true;
    // Defaults: the process-wide scheduler and settings store, the signed-in user of
    // the installed backend session, no diagnostics lines (VpnServiceFactory gives the
    // connection's log), a backend client with its defaults.
    Scheduler *scheduler = nullptr;
    SettingsStore *settings = nullptr;
    std::function<QCoro::Task<std::optional<QString>>()> currentUserId = nullptr;
    std::function<void(const QString &)> recordDiagnostics = nullptr;
    BackendHttpClientOptions backend = {};
    // Default: defaultWireConfigMaterializer().
    std::shared_ptr<const VpnWireConfigMaterializer> wireConfigs = nullptr;
};

// The VPN service over a local tunnel runtime: the tunnel's life, with the backend
// sessions it stands on kept by a BackendSessionLedger (recorded from the backend's
// answer until the local tunnel is confirmed, settled at the next start, an owed
// release retried until the backend confirms it). Every operation that changes state
// runs on one chain, in call order, the ledger's clean-up too, one release a step.
//
// Made through std::make_shared: work that outlives a call (the chain, the retry
// timer's step) keeps the service alive until it ends. UI event loop only.
class XrayVpnService final : public VpnService, public std::enable_shared_from_this<XrayVpnService> {
public:
    static constexpr Milliseconds kConnectWait{35000};
    static constexpr Milliseconds kStatusPollInterval{200};
    static constexpr Milliseconds kBackendCleanupDelay = BackendSessionLedger::kCleanupDelay;

    explicit XrayVpnService(std::shared_ptr<XrayRuntime> runtime, XrayVpnServiceOptions options = {});
    ~XrayVpnService() override;
    XrayVpnService(const XrayVpnService &) = delete;
    XrayVpnService &operator=(const XrayVpnService &) = delete;

    QCoro::Task<void> initialize() override;
    QCoro::Task<void> connect(VpnConnectOptions options) override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    VpnStatusStream &statusChanges() override { return _runtime->statusChanges(); }
    QCoro::Task<void> changeServer(QString serverId) override;
    std::optional<QString> lastErrorCode() const override { return _lastErrorCode; }
    std::optional<QString> lastErrorMessage() const override { return _lastErrorMessage; }
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> dispose() override;

    void cancelPendingConnect() override;
    // VLESS + REALITY only; none for every other protocol or without a session.
    QCoro::Task<std::optional<bool>> probeConnectedDataPlane() override;

    bool hasBackendCleanupScheduled() const { return _sessions->hasCleanupScheduled(); }

private:
    struct ConnectAttempt;

    template<typename T>
    QCoro::Task<T> _serialize(std::function<QCoro::Task<T>()> step, bool allowAfterDisposeRequest = false);
    std::shared_ptr<XrayVpnService> _self();

    QCoro::Task<void> _initializeInternal();
    QCoro::Task<bool> _initializeRuntimeAndRestore();
    void _runCleanupStep(std::function<QCoro::Task<void>()> step);
    struct Provisioned;
    struct TunnelStart;
    QCoro::Task<void> _connectInternal(const VpnConnectOptions &options, ConnectAttempt &attempt);
    void _checkConnectable(const QString &requested, const VpnSplitTunnelPolicy &policy) const;
    QCoro::Task<void> _provision(const VpnConnectOptions &options, const QString &requested, ConnectAttempt &attempt,
                                 Provisioned &out);
    TunnelStart _tunnelStart(const VpnConnectOptions &options, const BackendVpnConnectResult &reply,
                             const std::optional<WireGuardKeyPair> &keyPair) const;
    VpnClientException _recordConnectFailure(std::exception_ptr failure);
    // `held` is the session the backend may hold (none when it holds nothing).
    QCoro::Task<void> _compensateFailedConnect(std::optional<VpnActiveProvision> held);
    QCoro::Task<void> _waitForStatus(ConnectAttempt &attempt);
    QCoro::Task<void> _disconnectInternal();
    QCoro::Task<void> _disconnectWithoutRuntime(std::exception_ptr initializeError);
    QCoro::Task<void> _disposeInternal();
    QCoro::Task<VpnConnectionStatus> _readStatus(int generation);
    bool _isCurrentRead(int generation, const VpnActiveProvision &snapshot) const;
    QCoro::Task<std::optional<VpnConnectionStatus>> _crossCheckConnected(int generation,
                                                                         const VpnActiveProvision &snapshot);
    bool _backendKeepsSession(const BackendVpnStatus &backendStatus, const VpnActiveProvision &snapshot);
    QCoro::Task<std::optional<VpnConnectionStatus>> _endSessionTheBackendDropped(int generation,
                                                                                 const VpnActiveProvision &snapshot);
    QCoro::Task<VpnConnectionStatus> _sharedStatusRead(int generation, quint64 readId);
    QCoro::Task<int> _endInactiveSession(const VpnActiveProvision &snapshot, int generation);
    void _throwIfDisposed() const;
    void _setError(const VpnClientException &error);
    void _clearError();
    void _resetBackendActivity();
    void _removeAttempt(const std::shared_ptr<ConnectAttempt> &attempt);
    std::shared_ptr<const VpnWireConfigMaterializer> _wireConfigs() const;
    Scheduler &_scheduler() const;
    QCoro::Task<std::optional<QString>> _currentUserId() const;
    void _recordDiagnostics(const QString &message) const;

    int _operationGeneration = 0;
    int _sharedReadGeneration = -1;
    std::optional<SharedTask<VpnConnectionStatus>> _sharedRead;
    quint64 _sharedReadId = 0;
    quint64 _readCounter = 0;

    std::shared_ptr<XrayRuntime> _runtime;
    XrayVpnServiceOptions _options;
    std::unique_ptr<BackendVpnService> _backend;
    std::unique_ptr<BackendSessionLedger> _sessions;

    SerialChain _chain;
    std::optional<SharedTask<void>> _disposeTask;
    bool _disposeRequested = false;
    bool _disposed = false;
    std::optional<QString> _lastErrorCode;
    std::optional<QString> _lastErrorMessage;
    bool _initialized = false;
    int _backendInactiveCount = 0;
    bool _backendConfirmedActive = false;
    std::vector<std::shared_ptr<ConnectAttempt>> _pendingAttempts;
};

} // namespace tovra
