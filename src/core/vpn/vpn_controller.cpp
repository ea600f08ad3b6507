#include "core/vpn/vpn_controller.h"

#include "core/api/backend_api_exception.h"
#include "core/split_tunneling/split_rules_source.h"
#include "core/vpn/platform/windows_vpn_network_identity.h"
#include "core/vpn/split_tunnel_policy_provider.h"
#include "core/vpn/vpn_diagnostics.h"
#include "core/vpn/vpn_pending_connect_cancel.h"
#include "core/vpn/vpn_recovery_intent.h"
#include "core/vpn/xray_vpn_service.h"
#include "engine/async/detach.h"
#include "engine/async/with_timeout.h"
#include "platform/bounded_json.h"
#include "platform/platform_services.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

const QString kAutoRu = QStringLiteral("автовыбор");
const QString kAutoEn = QStringLiteral("auto-select");
const QString kOperationFailedCode = QStringLiteral("VPN_CLIENT_OPERATION_FAILED");
const QString kOperationFailedMessage = QStringLiteral("The VPN operation failed");

bool isTrafficFailure(const std::optional<QString> &code)
{
    static const QStringList codes = {
        QStringLiteral("VPN_REALITY_DATA_PLANE_UNAVAILABLE"), QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"),
        QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY"), QStringLiteral("VPN_WINDOWS_DPI_BYPASS_DETECTED")};
    return code && codes.contains(*code);
}

bool isAutoRetryableError(const std::optional<QString> &code)
{
    static const QStringList codes = {
        QStringLiteral("VPN_REALITY_DATA_PLANE_UNAVAILABLE"), QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"),
        QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY"), QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE")};
    return code && codes.contains(*code);
}

bool canUseDirectFallback(const std::optional<QString> &code)
{
    static const QStringList codes = {
        QStringLiteral("VPN_NODE_CONTROL_UNAVAILABLE"),       QStringLiteral("VPN_SERVER_UNAVAILABLE"),
        QStringLiteral("VPN_PROTOCOL_CONFIGURATION_INVALID"), QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE"),
        QStringLiteral("VPN_SERVER_SELECTION_STALE"),         QStringLiteral("VPN_CONNECTED_STATE_NOT_CONFIRMED")};
    return isTrafficFailure(code) || (code && codes.contains(*code));
}

bool isTerminalCode(const QString &code)
{
    return code == QLatin1String("VPN_PERMISSION_DENIED") || code == QLatin1String("VPN_CLIENT_PROTOCOL_NOT_READY") ||
           code == QLatin1String("SUBSCRIPTION_REQUIRED");
}

bool isTerminalHttpStatus(int status)
{
    return status == 401 || status == 402 || status == 403;
}

bool supportsAutoFailover(const QString &protocol)
{
    const QString p = protocol.trimmed().toUpper();
    return p == QLatin1String("VLESS_REALITY") || p == QLatin1String("HYSTERIA2");
}

QStringList normalizeDnsServers(const QStringList &list)
{
    QStringList out;
    for (const QString &entry : list) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty()) {
            out.append(trimmed);
        }
    }
    return out;
}

QString displayTarget(const VpnConnectOptions &options)
{
    return VpnServer::isCascadeId(options.serverId) ? options.serverId : options.serverName;
}

// Whether a selection value names the target an intent was kept for. A direct node
// taken for a cascade keeps only the cascade's name, so the selection is trusted there.
bool selectionNames(const VpnConnectOptions &intent, const QString &selection)
{
    const QString value = selection.trimmed().toLower();
    return intent.isDirectFallback || value == intent.serverId.trimmed().toLower()
           || value == intent.serverName.trimmed().toLower();
}

QString typeName(const std::type_info &type)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : QString::fromLatin1(type.name());
    std::free(demangled);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

// A failure of another type that escaped a service call, with the error the
// service recorded at that moment (its own record of this failure, if any).
class VpnServiceFailure : public std::exception {
public:
    VpnServiceFailure(QString typeName, std::optional<QString> code, std::optional<QString> message)
        : type(std::move(typeName)), code(std::move(code)), message(std::move(message))
    {
    }
    const char *what() const noexcept override { return "VPN service failure"; }
    QString type;
    std::optional<QString> code;
    std::optional<QString> message;
};

QCoro::Task<void> writeIntent(SharedTask<void> previous, SettingsStore *settings, std::optional<QString> text)
{
    if (previous.isValid()) {
        try {
            co_await previous;
        } catch (...) {
        }
    }
    try {
        if (text) {
            settings->setString(VpnController::kRecoveryIntentKey, *text);
        } else {
            settings->remove(VpnController::kRecoveryIntentKey);
        }
    } catch (...) {
        // The intent is a convenience for the next start; the connection goes on without it.
    }
}

QCoro::Task<void> completed()
{
    co_return;
}

} // namespace

// How a connected target is shown: under the automatic choice by the target itself,
// else by the selection the target was resolved for (which the user may have
// changed since, while a recovery still reconnects the old target).
struct VpnController::TargetLabel {
    bool automatic = true;
    QString selection;
    QString display(const VpnConnectOptions &options) const { return automatic ? displayTarget(options) : selection; }
};

VpnStatusRules vpnStatusRules(VpnConnectionStatus status)
{
    switch (status) {
    case VpnConnectionStatus::disconnected:
        return {.pollsHealth = false, .isTransition = false, .toggleDisconnects = false, .confirmsDropFirst = false,
                .keepsRecordedError = false};
    case VpnConnectionStatus::connecting:
        return {.pollsHealth = false, .isTransition = true, .toggleDisconnects = true, .confirmsDropFirst = false,
                .keepsRecordedError = false};
    case VpnConnectionStatus::connected:
        return {.pollsHealth = true, .isTransition = false, .toggleDisconnects = false, .confirmsDropFirst = true,
                .keepsRecordedError = false};
    case VpnConnectionStatus::disconnecting:
        return {.pollsHealth = false, .isTransition = true, .toggleDisconnects = false, .confirmsDropFirst = false,
                .keepsRecordedError = false};
    case VpnConnectionStatus::error:
        return {.pollsHealth = false, .isTransition = false, .toggleDisconnects = false, .confirmsDropFirst = false,
                .keepsRecordedError = true};
    }
    return {};
}

VpnController::VpnController(std::shared_ptr<VpnService> service, VpnControllerOptions options)
    : _service(std::move(service))
    , _options(std::move(options))
{
    if (!_options.scheduler) {
        _options.scheduler = &Scheduler::instance();
    }
    if (!_options.settings) {
        _options.settings = &settingsStore();
    }
    if (!_options.servers || !_options.splitTunneling) {
        throw std::invalid_argument("VpnController needs a server catalogue and the split-tunnelling rules");
    }
    if (!_options.resolveSplitPolicy) {
        SplitRulesSource *split = _options.splitTunneling;
        _options.resolveSplitPolicy = [split]() { return SplitTunnelPolicyProvider(split).resolve(); };
    }
    if (!_options.networkIdentity) {
        _options.networkIdentity = makeSystemVpnNetworkIdentity();
    }
    if (!_options.recordDiagnostics) {
        _options.recordDiagnostics = [](const QString &message) { VpnDiagnostics::record(message); };
    }
    _splitPolicyRevision = _options.splitTunneling->loaded() ? 1 : 0;

    VpnStatusStream *stream = &_service->statusChanges();
    _statusListener = QObject::connect(stream, &VpnStatusStream::statusChanged, this,
                                       [this](VpnConnectionStatus s) { _handleRuntimeStatus(s); });
    _errorListener = QObject::connect(stream, &VpnStatusStream::failed, this,
                                      [this](const VpnClientException &e) { _handleRuntimeStreamError(e); });
    _splitListener = _options.splitTunneling->addListener(this, [this] { _onSplitTunnelingChanged(); });
}

VpnController::~VpnController() = default;

// ---- Queue and status ----

QCoro::Task<void> VpnController::_enqueueOperation(Operation operation)
{
    if (_disposed || _shuttingDown) {
        return completed();
    }
    const int id = ++_lastOperationId;
    ++_statusGeneration;
    ++_state.pendingOperationCount;
    _notifySafely();
    SharedTask<void> link(_runQueued(shared_from_this(), _operationTail, id, std::move(operation)));
    _operationTail = link;
    return link.task();
}

QCoro::Task<void> VpnController::_runQueued(std::shared_ptr<VpnController> self, SharedTask<void> previous, int id,
                                            Operation operation)
{
    if (previous.isValid()) {
        co_await previous; // never throws: every link catches its own failures
    }
    // An operation starts on a later turn, never inside whoever queued it.
    co_await self->_scheduler().yieldToLoop();
    VpnController &c = *self;
    --c._state.pendingOperationCount;
    if (c._disposed || c._shuttingDown || id <= c._cancelledThroughOperationId) {
        c._notifySafely();
        co_return;
    }
    c._state.activeOperationId = id;
    std::exception_ptr failure;
    try {
        co_await operation(c, id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !c._disposed && c._state.activeOperationId == id && id > c._cancelledThroughOperationId) {
        c._captureError(failure);
        c._setStatus(VpnConnectionStatus::error);
        c._notifySafely();
    }
    if (c._state.activeOperationId == id) {
        c._state.activeOperationId = 0;
    }
    c._notifySafely();
}

bool VpnController::_isStale(int id) const
{
    return _disposed || _state.activeOperationId != id || id <= _cancelledThroughOperationId;
}

// The one writer of the public status.
void VpnController::_setStatus(VpnConnectionStatus status)
{
    _state.status = status;
}

void VpnController::_notifySafely()
{
    if (_disposed) {
        return;
    }
    _syncHealthTimer();
    notifyListeners();
}

void VpnController::_captureError(std::exception_ptr error)
{
    QString type = QStringLiteral("unknown");
    QString code;
    QString message;
    bool terminal = false;
    try {
        std::rethrow_exception(error);
    } catch (const BackendApiException &e) {
        type = typeName(typeid(e));
        code = e.code();
        message = e.message();
        terminal = isTerminalHttpStatus(e.statusCode());
    } catch (const VpnClientException &e) {
        type = typeName(typeid(e));
        code = e.code();
        message = e.message();
        const auto *backend = std::any_cast<BackendApiException>(&e.cause());
        terminal = (backend && isTerminalHttpStatus(backend->statusCode())) || isTerminalCode(e.code());
    } catch (const VpnServiceFailure &e) {
        type = e.type;
        code = e.code.value_or(kOperationFailedCode);
        message = e.message.value_or(kOperationFailedMessage);
    } catch (const std::exception &e) {
        // Not the service's failure: whatever the service recorded belongs to an earlier one.
        type = typeName(typeid(e));
        code = kOperationFailedCode;
        message = kOperationFailedMessage;
    } catch (...) {
        code = kOperationFailedCode;
        message = kOperationFailedMessage;
    }
    const bool knownCode = type == QLatin1String("BackendApiException") ||
                           type == QLatin1String("VpnClientException");
    _record(QStringLiteral("operation_error type=") + type + QStringLiteral(" code=") +
            (knownCode ? code : QStringLiteral("unknown")));
    if (terminal) {
        _cancelRecovery();
    }
    _state.errorCode = code;
    _state.errorMessage = message;
    ++_errorSerial;
}

void VpnController::_clearError()
{
    _state.errorCode.reset();
    _state.errorMessage.reset();
}

void VpnController::_clearActiveIntent()
{
    _connectedProtocol.reset();
    _state.connectedServer.reset();
    _connectedDnsServers.clear();
    _nextCascadeProbeAt.reset();
    _cascadeProbeFailures = 0;
    _committedSplitPolicyFingerprint.reset();
    _committedSplitPolicyRevision = _splitPolicyRevision;
}

QCoro::Task<VpnConnectionStatus> VpnController::_safeGetStatus()
{
    VpnConnectionStatus status = _runtimeStatus;
    try {
        status = co_await _service->getStatus();
    } catch (...) {
        // The last status stands.
    }
    co_return status;
}

QCoro::Task<bool> VpnController::_isRuntimeConnected()
{
    _runtimeStatus = co_await _safeGetStatus();
    co_return _runtimeStatus == VpnConnectionStatus::connected || _runtimeStatus == VpnConnectionStatus::connecting;
}

template<typename T>
QCoro::Task<T> VpnController::_fromService(QCoro::Task<T> call)
{
    std::optional<QString> type;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(call);
            co_return;
        } else {
            co_return co_await std::move(call);
        }
    } catch (const VpnClientException &) {
        throw;
    } catch (const BackendApiException &) {
        throw;
    } catch (const std::exception &e) {
        type = typeName(typeid(e));
    } catch (...) {
        type = QStringLiteral("unknown");
    }
    throw VpnServiceFailure(*type, _service->lastErrorCode(), _service->lastErrorMessage());
}

void VpnController::_cancelPendingServiceConnect()
{
    if (auto *xray = dynamic_cast<XrayVpnService *>(_service.get())) {
        xray->cancelPendingConnect();
    } else if (auto *cancel = dynamic_cast<VpnPendingConnectCancel *>(_service.get())) {
        cancel->cancelPendingConnect();
    }
}

bool VpnController::_isAutoServer() const
{
    const QString s = _state.selectedServer.trimmed().toLower();
    return s == kAutoRu || s == kAutoEn;
}

VpnController::TargetLabel VpnController::_currentLabel() const
{
    return TargetLabel{_isAutoServer(), _state.selectedServer};
}

void VpnController::_record(const QString &message) const
{
    _options.recordDiagnostics(message);
}

// ---- Public operations ----

QCoro::Task<void> VpnController::connect(QStringList dnsServers, QString protocol)
{
    if (_disposed) {
        return completed();
    }
    ++_recoveryGeneration;
    _recoveryTimer.cancel();
    _state.isRecovering = false;
    _wantsConnection = true;
    return _enqueueOperation([dnsServers, protocol](VpnController &self, int id) {
        return self._connectOperation(dnsServers, protocol, id);
    });
}

QCoro::Task<void> VpnController::toggle(QStringList dnsServers, QString protocol)
{
    const bool runtimeUp =
        _runtimeStatus == VpnConnectionStatus::connected || _runtimeStatus == VpnConnectionStatus::connecting;
    if ((!_wantsConnection || !_recoveryIntent) && !_state.isRecovering && !runtimeUp &&
        !vpnStatusRules(_state.status).toggleDisconnects) {
        return connect(std::move(dnsServers), std::move(protocol));
    }
    return disconnect();
}

QCoro::Task<void> VpnController::disconnect()
{
    if (_disposed) {
        return completed();
    }
    _cancelRecovery();
    _cancelledThroughOperationId = _lastOperationId;
    _cancelPendingServiceConnect();
    _setStatus(VpnConnectionStatus::disconnecting);
    _notifySafely();
    return _enqueueOperation([](VpnController &self, int id) -> QCoro::Task<void> {
        co_await self._disconnectCurrent(id);
    });
}

QCoro::Task<void> VpnController::changeServer(QString selection, QStringList dnsServers, QString protocol)
{
    return _enqueueOperation([selection, dnsServers, protocol](VpnController &self, int id) {
        return self._changeServerOperation(selection, dnsServers, protocol, id);
    });
}

QCoro::Task<void> VpnController::changeProtocol(QStringList dnsServers, QString protocol)
{
    return _enqueueOperation([dnsServers, protocol](VpnController &self, int id) {
        return self._changeProtocolOperation(dnsServers, protocol, id);
    });
}

QCoro::Task<void> VpnController::loadStatus()
{
    return _enqueueOperation([](VpnController &self, int) { return self._loadStatusOperation(); });
}

QCoro::Task<bool> VpnController::canInstallAppUpdate()
{
    auto self = shared_from_this();
    auto mayInstall = [this] {
        return !_disposed && !_isBusy() && !vpnStatusRules(_state.status).isTransition && !_state.isRecovering;
    };
    if (!mayInstall()) {
        co_return false;
    }
    VpnConnectionStatus status = VpnConnectionStatus::error;
    try {
        status = co_await withTimeout(_service->getStatus(), kUpdateStatusTimeout, _scheduler());
    } catch (...) {
        co_return false;
    }
    co_return mayInstall() && status == VpnConnectionStatus::disconnected;
}

QCoro::Task<VpnExitDisconnect::Outcome> VpnController::disconnectForExit()
{
    auto self = shared_from_this();
    co_await disconnect();
    co_return Outcome{_state.status == VpnConnectionStatus::disconnected, _state.errorMessage};
}

void VpnController::dispose()
{
    if (_disposed) {
        return;
    }
    _cancelRecovery(false);
    _splitRefreshTimer.cancel();
    _healthTimer.cancel();
    _recheckTimer.cancel();
    QObject::disconnect(_splitListener);
    _shuttingDown = true;
    _disposed = true;
    if (auto self = weak_from_this().lock()) {
        detach(_shutdown(std::move(self)), QStringLiteral("VPN controller shutdown"));
    }
}

QCoro::Task<void> VpnController::_shutdown(std::shared_ptr<VpnController> self)
{
    try {
        if (self->_operationTail.isValid()) {
            co_await self->_operationTail;
        }
        if (self->_intentWriteTail.isValid()) {
            co_await self->_intentWriteTail;
        }
    } catch (...) {
    }
    QObject::disconnect(self->_statusListener);
    QObject::disconnect(self->_errorListener);
    try {
        co_await self->_service->dispose();
    } catch (...) {
        // The service cleans up what it can; nothing is left for the controller to do.
    }
}

// ---- Operations ----

QCoro::Task<void> VpnController::_connectOperation(QStringList dnsServers, QString protocol, int id)
{
    const bool up = co_await _isRuntimeConnected();
    if (_isStale(id)) {
        co_return;
    }
    if (up) {
        _setStatus(_runtimeStatus);
        _notifySafely();
        co_return;
    }
    _setRecoveryIntent(std::nullopt);
    _backoff.reset();
    _lastNetworkIdentity.reset();
    _persistRecoveryIntent(std::nullopt);
    co_await _connectTarget(std::move(dnsServers), id, std::move(protocol));
}

QCoro::Task<void> VpnController::_changeServerOperation(QString selection, QStringList dnsServers, QString protocol,
                                                        int id)
{
    QString value = selection.trimmed();
    if (value.isEmpty()) {
        value = VpnControllerState::kAutomaticServer;
    }
    _state.selectedServer = value;
    _options.settings->setString(kSelectedServerKey, value);
    const bool up = co_await _isRuntimeConnected();
    if (up && !protocol.trimmed().isEmpty()) {
        const QString p = protocol.trimmed().toUpper();
        const QStringList dns = normalizeDnsServers(dnsServers);
        if (_state.connectedServer != value || _connectedProtocol != p || _connectedDnsServers != dns) {
            co_await _replaceConnection(dnsServers, id, protocol);
            co_return;
        }
    }
    if (!up || protocol.trimmed().isEmpty()) {
        co_await _fromService(_service->changeServer(value));
    }
    _notifySafely();
}

QCoro::Task<void> VpnController::_changeProtocolOperation(QStringList dnsServers, QString protocol, int id)
{
    const QString p = protocol.trimmed().toUpper();
    const QStringList dns = normalizeDnsServers(dnsServers);
    if (co_await _isRuntimeConnected()) {
        if (_connectedProtocol == p && _connectedDnsServers == dns) {
            co_return;
        }
        co_await _replaceConnection(dnsServers, id, protocol);
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::disconnected) {
        _clearError();
        if (!_state.isRecovering) {
            _setStatus(VpnConnectionStatus::disconnected);
        }
    }
    _notifySafely();
}

QCoro::Task<void> VpnController::_loadStatusOperation()
{
    std::optional<QString> stored = _options.settings->getString(kSelectedServerKey);
    QString selection = stored && !stored->trimmed().isEmpty() ? *stored : VpnControllerState::kAutomaticServer;
    static const QStringList singaporeAliases = {QStringLiteral("node_sg_vless_1"), QStringLiteral("сингапур"),
                                                 QStringLiteral("singapore"), QStringLiteral("sg")};
    if (singaporeAliases.contains(selection.trimmed().toLower())) {
        selection = QStringLiteral("node_cascade_sg");
        _options.settings->setString(kSelectedServerKey, selection);
    }
    _state.selectedServer = selection;

    std::exception_ptr failure;
    try {
        co_await _fromService(_service->initialize());
        const VpnConnectionStatus status = co_await _fromService(_service->getStatus());
        _runtimeStatus = status;
        _setStatus(status);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _captureError(failure);
        _setStatus(VpnConnectionStatus::error);
        _notifySafely();
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::connected) {
        // A tunnel an earlier run left up: adopt it with the target it was kept for.
        if (std::optional<QString> text = _options.settings->getString(kRecoveryIntentKey)) {
            try {
                VpnConnectOptions intent = decodeVpnRecoveryIntent(*text);
                _setRecoveryIntent(intent);
                _recoveryIntentLabel = std::make_unique<TargetLabel>(_currentLabel());
                _wantsConnection = true;
                _connectedProtocol = intent.protocol;
                _connectedDnsServers = intent.dnsServers;
            } catch (...) {
                // A damaged intent leaves the tunnel adopted without one.
            }
        }
        if (!_state.connectedServer) {
            // The tunnel is on the intent's server, which the selection may no longer name.
            const bool labelFromIntent =
                _recoveryIntent && (_isAutoServer() || !selectionNames(*_recoveryIntent, _state.selectedServer));
            _state.connectedServer = labelFromIntent ? displayTarget(*_recoveryIntent) : _state.selectedServer;
        }
        try {
            const VpnSplitTunnelPolicy policy = co_await _resolveSplitPolicy();
            _committedSplitPolicyFingerprint = policy.fingerprint();
            _committedSplitPolicyRevision = _splitPolicyRevision;
        } catch (...) {
            _committedSplitPolicyFingerprint.reset();
        }
        _notifySafely();
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::disconnected) {
        _clearActiveIntent();
    }
    _notifySafely();
}

QCoro::Task<void> VpnController::_refreshSplitPolicyOperation(int id)
{
    if (!co_await _isRuntimeConnected()) {
        _committedSplitPolicyFingerprint.reset();
        _committedSplitPolicyRevision = _splitPolicyRevision;
        co_return;
    }
    if (!_connectedProtocol || _connectedProtocol->trimmed().isEmpty()) {
        // An adopted tunnel without a known target has nothing to compare with: like an
        // unresolvable policy, the change waits for the next one instead of being retried.
        _unresolvedSplitPolicyRevision = _splitPolicyRevision;
        co_return;
    }
    const QStringList dns = _connectedDnsServers;
    const QString protocol = *_connectedProtocol;
    const int revision = _splitPolicyRevision;
    std::optional<VpnConnectOptions> options;
    std::exception_ptr failure;
    try {
        const VpnConnectOptions resolved = co_await _resolveConnectOptions(dns, protocol);
        options = resolved;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The working tunnel stays as it is; the problem is reported, and the next
        // change of the store tries again.
        _captureError(failure);
        _unresolvedSplitPolicyRevision = revision;
        _notifySafely();
        co_return;
    }
    if (options->splitTunnelPolicy.fingerprint() == _committedSplitPolicyFingerprint) {
        _committedSplitPolicyRevision = revision;
        co_return;
    }
    co_await _replaceConnection(dns, id, protocol);
}

QCoro::Task<void> VpnController::_recoveryOperation(int generation, int id)
{
    if (!_recoveryStillWanted(generation) || !_recoveryIntent) {
        co_return;
    }
    const VpnConnectOptions intent = *_recoveryIntent;
    const TargetLabel label = _recoveryIntentLabel ? *_recoveryIntentLabel : _currentLabel();
    const std::optional<QString> identity = co_await _readNetworkIdentity();
    if (!_recoveryStillWanted(generation) || _isStale(id)) {
        co_return;
    }
    if (identity && identity->isEmpty()) {
        _recoveryWaitsForNetwork = true;
        _runtimeStatus = VpnConnectionStatus::disconnected;
        co_return;
    }
    if (identity) {
        _lastNetworkIdentity = identity;
    }
    std::exception_ptr failure;
    try {
        co_await _fromService(_service->disconnect());
        if (!_recoveryStillWanted(generation) || _isStale(id)) {
            co_return;
        }
        VpnConnectOptions options = intent;
        const VpnSplitTunnelPolicy fresh = co_await _resolveSplitPolicy();
        options.splitTunnelPolicy = fresh;
        if (!_recoveryStillWanted(generation) || _isStale(id)) {
            co_return;
        }
        co_await _connectResolvedTarget(options, id, _splitPolicyRevision, label);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && _recoveryStillWanted(generation) && !_isStale(id)) {
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        _setStatus(_runtimeStatus == VpnConnectionStatus::connected ? VpnConnectionStatus::connected
                                                                     : VpnConnectionStatus::error);
    }
}

// ---- Sequences ----

QCoro::Task<void> VpnController::_connectTarget(QStringList dnsServers, int id, QString protocol)
{
    std::exception_ptr failure;
    try {
        _clearError();
        const std::optional<QString> identity = co_await _readNetworkIdentity();
        if (_isStale(id)) {
            co_return;
        }
        if (identity && identity->isEmpty()) {
            throw VpnClientException(QStringLiteral("VPN_NETWORK_UNAVAILABLE"),
                                     QStringLiteral("No physical network is available"));
        }
        const TargetLabel label = _currentLabel();
        if (_isAutoServer() && supportsAutoFailover(protocol)) {
            const QList<VpnServer> catalogue = co_await _options.servers->getServers();
            QList<VpnServer> candidates;
            for (const VpnServer &server : catalogue) {
                if (server.canConnectWith(protocol)) {
                    candidates.append(server);
                }
            }
            if (candidates.isEmpty()) {
                throw VpnClientException(QStringLiteral("VPN_SERVER_UNAVAILABLE"),
                                         QStringLiteral("No online VPN server is available"));
            }
            for (qsizetype i = 0; i < candidates.size(); ++i) {
                if (_isStale(id) || !_wantsConnection) {
                    co_return;
                }
                // Named first: g++ 12 destroys a temporary of a co_await expression twice.
                const std::optional<VpnServer> candidate = candidates[i];
                const VpnConnectOptions options = co_await _resolveConnectOptions(dnsServers, protocol, candidate);
                if (_isStale(id) || !_wantsConnection) {
                    co_return;
                }
                co_await _connectResolvedTarget(options, id, _splitPolicyRevision, label, true, false);
                if (_isStale(id) || _state.status == VpnConnectionStatus::connected) {
                    co_return;
                }
                if (i == candidates.size() - 1 || !_wantsConnection || !isAutoRetryableError(_state.errorCode)) {
                    break;
                }
                co_await _fromService(_service->disconnect());
                if (_isStale(id) || !_wantsConnection) {
                    co_return;
                }
                if (co_await _fromService(_service->getStatus()) != VpnConnectionStatus::disconnected) {
                    throw VpnClientException(QStringLiteral("VPN_DISCONNECTED_STATE_NOT_CONFIRMED"),
                                             QStringLiteral("The previous tunnel did not stop"));
                }
            }
            _notifySafely();
        } else {
            const VpnConnectOptions options = co_await _resolveConnectOptions(dnsServers, protocol);
            if (_isStale(id)) {
                co_return;
            }
            co_await _connectResolvedTarget(options, id, _splitPolicyRevision, label);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !_isStale(id)) {
        _captureError(failure);
        _setStatus(VpnConnectionStatus::error);
        _notifySafely();
    }
}

QCoro::Task<VpnConnectOptions> VpnController::_resolveConnectOptions(QStringList dnsServers, QString protocol,
                                                                     std::optional<VpnServer> serverOverride)
{
    const QString p = protocol.trimmed().toUpper();
    QStringList dns = normalizeDnsServers(dnsServers);
    std::optional<VpnServer> chosen = serverOverride;
    if (!chosen) {
        const VpnServer selected = co_await _resolveSelectedServer(p);
        chosen = selected;
    }
    const VpnServer server = *chosen;
    const VpnSplitTunnelPolicy policy = co_await _resolveSplitPolicy();
    if (dns.isEmpty()) {
        const QString own = server.dns.trimmed();
        dns = QStringList{own.isEmpty() ? QStringLiteral("1.1.1.1") : own};
    }
    VpnConnectOptions options;
    options.serverId = server.id;
    options.serverName = server.nameRu;
    options.protocol = p;
    options.dnsServers = dns;
    options.splitTunnelPolicy = policy;
    options.directFallbackServerId = server.directFallbackServerId;
    options.isDirectFallback = false;
    if (server.status != QLatin1String("ONLINE")) {
        if (std::optional<VpnConnectOptions> fallback = options.directFallback()) {
            co_return *fallback;
        }
    }
    co_return options;
}

QCoro::Task<VpnServer> VpnController::_resolveSelectedServer(QString protocol)
{
    const QList<VpnServer> catalogue = co_await _options.servers->getServers();
    QList<VpnServer> usable;
    for (const VpnServer &server : catalogue) {
        if (server.canConnectWith(protocol)) {
            usable.append(server);
        }
    }
    if (usable.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_SERVER_UNAVAILABLE"),
                                 QStringLiteral("No online VPN server is available"));
    }
    if (_isAutoServer()) {
        co_return usable.first();
    }
    for (const VpnServer &server : usable) {
        if (server.matchesSelectedValue(_state.selectedServer)) {
            co_return server;
        }
    }
    throw VpnClientException(QStringLiteral("VPN_SERVER_SELECTION_STALE"),
                             QStringLiteral("The selected VPN server is no longer available"));
}

QCoro::Task<void> VpnController::_connectResolvedTarget(VpnConnectOptions options, int id, int revision,
                                                        TargetLabel label, bool announceConnecting,
                                                        bool notifyFailure)
{
    const std::optional<VpnConnectOptions> fallback = options.directFallback();
    co_await _tryConnectResolvedTarget(options, notifyFailure && !fallback, id, revision, label, announceConnecting);
    if (_isStale(id) || !fallback || _state.status != VpnConnectionStatus::error) {
        co_return;
    }
    if (_wantsConnection && canUseDirectFallback(_state.errorCode)) {
        _setStatus(VpnConnectionStatus::connecting);
        _notifySafely();
        const bool stopped = co_await _disconnectCurrent(id, true, true);
        if (stopped && !_isStale(id) && _wantsConnection) {
            co_await _tryConnectResolvedTarget(*fallback, notifyFailure, id, revision, label);
        }
        co_return;
    }
    if (notifyFailure) {
        _notifySafely();
    }
}

QCoro::Task<void> VpnController::_tryConnectResolvedTarget(VpnConnectOptions options, bool notifyFailure, int id,
                                                           int revision, TargetLabel label, bool announceConnecting)
{
    // A disconnect that came in meanwhile, or from a listener of "connecting" below,
    // must not be followed by a session provisioned and a tunnel started. (One way
    // out: g++ 12 mis-handles a coroutine that returns before it first suspends.)
    bool current = !_isStale(id);
    if (current) {
        _clearError();
        if (announceConnecting) {
            _setStatus(VpnConnectionStatus::connecting);
            _notifySafely();
            current = !_isStale(id);
        }
    }
    if (current) {
        std::exception_ptr failure;
        try {
            co_await _fromService(_service->connect(options));
            if (_isStale(id)) {
                co_return;
            }
            const VpnConnectionStatus status = co_await _fromService(_service->getStatus());
            if (_isStale(id)) {
                co_return;
            }
            _runtimeStatus = status;
            if (status != VpnConnectionStatus::connected) {
                throw VpnClientException(QStringLiteral("VPN_CONNECTED_STATE_NOT_CONFIRMED"),
                                         QStringLiteral("The VPN runtime did not confirm the connected state"));
            }
            _commitConnectedTarget(options, revision, label);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (_isStale(id)) {
                co_return;
            }
            _captureError(failure);
            _runtimeStatus = co_await _safeGetStatus();
            if (_isStale(id)) {
                co_return;
            }
            if (_runtimeStatus == VpnConnectionStatus::connected && !isTrafficFailure(_state.errorCode)) {
                _clearError();
                _commitConnectedTarget(options, revision, label);
            } else {
                _setStatus(VpnConnectionStatus::error);
                _clearActiveIntent();
            }
        }
        if (!(_state.status == VpnConnectionStatus::error && !notifyFailure)) {
            _notifySafely();
        }
    }
}

void VpnController::_commitConnectedTarget(const VpnConnectOptions &options, int revision, const TargetLabel &label)
{
    if (_wantsConnection) {
        VpnConnectOptions intent = options;
        _setRecoveryIntent(intent);
        _recoveryIntentLabel = std::make_unique<TargetLabel>(label);
        _backoff.reset();
        _persistRecoveryIntent(intent);
    }
    _nextCascadeProbeAt = _scheduler().monotonicNow() + kCascadeProbeInterval;
    _cascadeProbeFailures = 0;
    _connectedProtocol = options.protocol.trimmed().toUpper();
    _state.connectedServer = label.display(options);
    _connectedDnsServers = normalizeDnsServers(options.dnsServers);
    _committedSplitPolicyFingerprint = options.splitTunnelPolicy.fingerprint();
    _committedSplitPolicyRevision = revision;
    _setStatus(VpnConnectionStatus::connected);
    _record(QStringLiteral("connected protocol=") + *_connectedProtocol);
}

QCoro::Task<bool> VpnController::_disconnectCurrent(int id, bool preserveErrorOnSuccess, bool suppressPublicTransition)
{
    if (!preserveErrorOnSuccess) {
        _clearError();
    }
    if (!suppressPublicTransition) {
        _setStatus(VpnConnectionStatus::disconnecting);
        _notifySafely();
    }
    if (_isStale(id)) {
        co_return false;
    }
    std::exception_ptr failure;
    try {
        co_await _fromService(_service->disconnect());
        if (_isStale(id)) {
            co_return false;
        }
        const VpnConnectionStatus status = co_await _fromService(_service->getStatus());
        if (_isStale(id)) {
            co_return false;
        }
        _runtimeStatus = status;
        if (status != VpnConnectionStatus::disconnected) {
            throw VpnClientException(QStringLiteral("VPN_DISCONNECTED_STATE_NOT_CONFIRMED"),
                                     QStringLiteral("The VPN runtime did not confirm the disconnected state"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (_isStale(id)) {
            co_return false;
        }
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        if (_isStale(id)) {
            co_return false;
        }
        _setStatus(_runtimeStatus == VpnConnectionStatus::connected ? VpnConnectionStatus::connected
                                                                     : VpnConnectionStatus::error);
        _notifySafely();
        co_return false;
    }
    _clearActiveIntent();
    if (!suppressPublicTransition) {
        _setStatus(VpnConnectionStatus::disconnected);
        _notifySafely();
    }
    co_return true;
}

QCoro::Task<void> VpnController::_replaceConnection(QStringList dnsServers, int id, QString protocol)
{
    _clearError();
    const TargetLabel label = _currentLabel();
    std::optional<VpnConnectOptions> options;
    std::exception_ptr failure;
    try {
        const VpnConnectOptions resolved = co_await _resolveConnectOptions(dnsServers, protocol);
        options = resolved;
    } catch (...) {
        failure = std::current_exception();
    }
    int revision = _splitPolicyRevision;
    if (_isStale(id)) {
        co_return;
    }
    if (failure) {
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        if (!_isStale(id)) {
            _setStatus(_runtimeStatus);
            _notifySafely();
        }
        co_return;
    }
    // Only a tunnel that is up is replaced, and the user has just asked for it with new
    // settings: the replacement is wanted even for a tunnel adopted without an intent.
    _wantsConnection = true;
    _state.isRecovering = true;
    _setStatus(VpnConnectionStatus::connecting);
    _notifySafely();
    try {
        const bool stopped = co_await _disconnectCurrent(id, true, true);
        if (stopped && !_isStale(id)) {
            bool settled = true;
            if (_splitPolicyRevision != revision) {
                co_await _waitForSplitPolicySettlement();
                settled = !_isStale(id);
                if (settled) {
                    const VpnConnectOptions resolved = co_await _resolveConnectOptions(dnsServers, protocol);
                    options = resolved;
                    revision = _splitPolicyRevision;
                    settled = !_isStale(id);
                }
            }
            if (settled) {
                if (_isAutoServer() && supportsAutoFailover(protocol)) {
                    co_await _connectTarget(dnsServers, id, protocol);
                } else {
                    co_await _connectResolvedTarget(*options, id, revision, label, false);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    _state.isRecovering = false;
    if (!failure && !_isStale(id) && _state.status == VpnConnectionStatus::connecting) {
        // Nothing was committed: show what the service has, never a connect that no longer runs.
        _runtimeStatus = co_await _safeGetStatus();
        if (!_isStale(id)) {
            _setStatus(_runtimeStatus == VpnConnectionStatus::connecting ? VpnConnectionStatus::disconnected
                                                                          : _runtimeStatus);
        }
    }
    _notifySafely();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- Status events ----

void VpnController::_handleRuntimeStatus(VpnConnectionStatus status)
{
    if (_isBusy() || _disposed) {
        _runtimeStatus = status;
        return;
    }
    if (_state.isRecovering) {
        return;
    }
    ++_statusGeneration;
    if (vpnStatusRules(_state.status).confirmsDropFirst &&
        (status == VpnConnectionStatus::disconnected || status == VpnConnectionStatus::error)) {
        const int generation = _statusGeneration;
        _startRecheck([generation](VpnController &self) { return self._confirmContradictoryRuntimeStatus(generation); });
        return;
    }
    _commitRuntimeStatus(status);
}

void VpnController::_handleRuntimeStreamError(const VpnClientException &error)
{
    if (_disposed || _isBusy()) {
        return;
    }
    if (vpnStatusRules(_state.status).confirmsDropFirst) {
        ++_statusGeneration;
        const int generation = _statusGeneration;
        _startRecheck([error, generation](VpnController &self) {
            return self._confirmRuntimeStreamError(error, generation);
        });
        return;
    }
    _captureError(std::make_exception_ptr(error));
    _setStatus(VpnConnectionStatus::error);
    _notifySafely();
}

void VpnController::_startRecheck(std::function<QCoro::Task<void>(VpnController &self)> recheck)
{
    std::weak_ptr<VpnController> weak = weak_from_this();
    _recheckTimer = _scheduler().singleShot(kContradictionRecheck, [weak, recheck = std::move(recheck)] {
        if (auto self = weak.lock()) {
            detach(
                [](std::shared_ptr<VpnController> s,
                   std::function<QCoro::Task<void>(VpnController &)> body) -> QCoro::Task<void> {
                    co_await body(*s);
                }(self, recheck),
                QStringLiteral("VPN status re-check"));
        }
    });
}

QCoro::Task<void> VpnController::_confirmContradictoryRuntimeStatus(int generation)
{
    co_await _confirmRuntimeDrop(generation, std::nullopt);
}

QCoro::Task<void> VpnController::_confirmRuntimeStreamError(VpnClientException error, int generation)
{
    co_await _confirmRuntimeDrop(generation, std::move(error));
}

QCoro::Task<void> VpnController::_confirmRuntimeDrop(int generation, std::optional<VpnClientException> error)
{
    auto stale = [this, generation] { return _disposed || _isBusy() || generation != _statusGeneration; };
    if (stale()) {
        co_return;
    }
    const VpnConnectionStatus status = co_await _safeGetStatus();
    if (stale()) {
        co_return;
    }
    if (status == VpnConnectionStatus::connected) {
        _runtimeStatus = status;
        co_return;
    }
    if (!error) {
        _commitRuntimeStatus(status);
        co_return;
    }
    _captureError(std::make_exception_ptr(*error));
    _runtimeStatus = status;
    _setStatus(VpnConnectionStatus::error);
    _scheduleRecovery();
    _notifySafely();
}

void VpnController::_commitRuntimeStatus(VpnConnectionStatus status)
{
    _runtimeStatus = status;
    const bool serviceDown = status == VpnConnectionStatus::disconnected || status == VpnConnectionStatus::error;
    const bool keepError = vpnStatusRules(_state.status).keepsRecordedError && _state.errorCode && serviceDown;
    _setStatus(keepError ? VpnConnectionStatus::error : status);
    if (status == VpnConnectionStatus::disconnected) {
        _clearActiveIntent();
    }
    _scheduleRecovery();
    _notifySafely();
}

// ---- Recovery and health ----

void VpnController::_setRecoveryIntent(std::optional<VpnConnectOptions> intent)
{
    _recoveryIntent = std::move(intent);
    ++_recoveryIntentSerial;
    if (!_recoveryIntent) {
        _recoveryIntentLabel.reset();
    }
}

void VpnController::_persistRecoveryIntent(const std::optional<VpnConnectOptions> &options)
{
    std::optional<QString> text;
    if (options) {
        text = encodeVpnRecoveryIntent(*options);
    }
    SharedTask<void> write(writeIntent(_intentWriteTail, _options.settings, std::move(text)));
    _intentWriteTail = write;
}

void VpnController::_cancelRecovery(bool clearPersistedIntent)
{
    if (clearPersistedIntent) {
        _persistRecoveryIntent(std::nullopt);
    }
    _wantsConnection = false;
    ++_recoveryGeneration;
    _recoveryTimer.cancel();
    _setRecoveryIntent(std::nullopt);
    _lastNetworkIdentity.reset();
    _backoff.reset();
    _state.isRecovering = false;
}

void VpnController::_scheduleRecovery(const QString &reason, bool waitingForNetwork)
{
    if (!_wantsConnection || !_recoveryIntent || _disposed || _shuttingDown || _recoveryTimer.isActive()) {
        return;
    }
    if (_runtimeStatus != VpnConnectionStatus::disconnected && _runtimeStatus != VpnConnectionStatus::error) {
        return;
    }
    const int generation = _recoveryGeneration;
    const Milliseconds delay = _backoff.next(waitingForNetwork);
    _record(QStringLiteral("recovery_scheduled reason=") + reason + QStringLiteral(" attempt=") +
            QString::number(_backoff.attempt()));
    _state.isRecovering = true;
    _setStatus(VpnConnectionStatus::connecting);
    std::weak_ptr<VpnController> weak = weak_from_this();
    _recoveryTimer = _scheduler().singleShot(delay, [weak, generation] {
        if (auto self = weak.lock()) {
            self->_recoveryTimer = Timer();
            detach(self->_recoverConnection(generation), QStringLiteral("VPN recovery"));
        }
    });
}

bool VpnController::_recoveryStillWanted(int generation) const
{
    return !_disposed && !_shuttingDown && _wantsConnection && _recoveryGeneration == generation;
}

QCoro::Task<void> VpnController::_recoverConnection(int generation)
{
    auto self = shared_from_this();
    _recoveryWaitsForNetwork = false;
    Operation recovery = [generation](VpnController &c, int id) { return c._recoveryOperation(generation, id); };
    co_await _enqueueOperation(std::move(recovery));
    if (!_recoveryStillWanted(generation)) {
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::connected) {
        _state.isRecovering = false;
    } else {
        if (_runtimeStatus == VpnConnectionStatus::connecting) {
            _runtimeStatus = VpnConnectionStatus::disconnected;
        }
        _scheduleRecovery(QStringLiteral("runtime_status"), _recoveryWaitsForNetwork);
    }
    _notifySafely();
}

void VpnController::_syncHealthTimer()
{
    if (_disposed || _shuttingDown || !vpnStatusRules(_state.status).pollsHealth) {
        _healthTimer.cancel();
        return;
    }
    if (_healthTimer.isActive()) {
        return;
    }
    std::weak_ptr<VpnController> weak = weak_from_this();
    _healthTimer = _scheduler().periodic(kHealthInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->_state.isRecovering) {
            return;
        }
        detach(self->_pollRuntimeHealth(), QStringLiteral("VPN health poll"));
    });
}

QCoro::Task<void> VpnController::_pollRuntimeHealth()
{
    auto self = shared_from_this();
    auto gone = [this] {
        return _disposed || _shuttingDown || _state.status != VpnConnectionStatus::connected || _isBusy();
    };
    if (gone() || _healthPollRunning) {
        co_return;
    }
    _healthPollRunning = true;
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{_healthPollRunning};

    const std::optional<QString> identity = co_await _readNetworkIdentity();
    if (gone()) {
        co_return;
    }
    const std::optional<QString> previous = _lastNetworkIdentity;
    if (identity) {
        _lastNetworkIdentity = identity;
    }
    const bool wanted = _wantsConnection && _recoveryIntent;
    if (identity && identity->isEmpty() && wanted) {
        _runtimeStatus = VpnConnectionStatus::disconnected;
        _setStatus(VpnConnectionStatus::disconnected);
        _scheduleRecovery(QStringLiteral("physical_network_missing"));
        _notifySafely();
        co_return;
    }
    if (identity && !identity->isEmpty() && previous && *previous != *identity && wanted) {
        _runtimeStatus = VpnConnectionStatus::disconnected;
        _setStatus(VpnConnectionStatus::disconnected);
        _scheduleRecovery(QStringLiteral("physical_network_changed"));
        _notifySafely();
        co_return;
    }
    std::optional<VpnConnectionStatus> status;
    std::optional<VpnClientException> readFailure;
    try {
        status = co_await _service->getStatus();
    } catch (const VpnClientException &e) {
        readFailure = e;
    } catch (const BackendApiException &e) {
        readFailure = VpnClientException(e.code(), e.message(), e);
    } catch (...) {
        readFailure = VpnClientException(kOperationFailedCode, kOperationFailedMessage);
    }
    if (_disposed || _state.status != VpnConnectionStatus::connected || _isBusy()) {
        co_return;
    }
    if (readFailure) {
        ++_statusGeneration;
        const int generation = _statusGeneration;
        const VpnClientException error = *readFailure;
        _startRecheck([error, generation](VpnController &c) { return c._confirmRuntimeStreamError(error, generation); });
        co_return;
    }
    _runtimeStatus = *status;
    switch (*status) {
    case VpnConnectionStatus::connected:
        co_await _checkCascadeTraffic();
        break;
    case VpnConnectionStatus::disconnected:
    case VpnConnectionStatus::error: {
        ++_statusGeneration;
        const int generation = _statusGeneration;
        _startRecheck([generation](VpnController &c) { return c._confirmContradictoryRuntimeStatus(generation); });
        break;
    }
    case VpnConnectionStatus::connecting:
    case VpnConnectionStatus::disconnecting:
        ++_statusGeneration;
        _commitRuntimeStatus(*status);
        break;
    }
}

QCoro::Task<void> VpnController::_checkCascadeTraffic()
{
    if (!_wantsConnection || !_recoveryIntent) {
        co_return;
    }
    const std::optional<VpnConnectOptions> fallback = _recoveryIntent->directFallback();
    auto *probe = dynamic_cast<VpnDataPlaneProbe *>(_service.get());
    if (!fallback || !probe) {
        co_return;
    }
    const Milliseconds now = _scheduler().monotonicNow();
    if (_nextCascadeProbeAt && now < *_nextCascadeProbeAt) {
        co_return;
    }
    if (_recoveryIntent->splitTunnelPolicy.mode != VpnSplitTunnelMode::disabled) {
        co_return;
    }
    _nextCascadeProbeAt = now + kCascadeProbeInterval;
    const quint64 serial = _recoveryIntentSerial;
    std::optional<bool> answer;
    try {
        answer = co_await probe->probeConnectedDataPlane();
    } catch (...) {
        // A probe that fails cannot tell.
    }
    if (_disposed || _shuttingDown || !_wantsConnection || serial != _recoveryIntentSerial || _isBusy() ||
        _state.status != VpnConnectionStatus::connected) {
        co_return;
    }
    if (answer && !*answer) {
        if (++_cascadeProbeFailures >= 2) {
            _recoveryIntent = *fallback;
            ++_recoveryIntentSerial;
            _runtimeStatus = VpnConnectionStatus::error;
            _scheduleRecovery(QStringLiteral("cascade_data_plane_lost"));
            _notifySafely();
        }
        co_return;
    }
    _cascadeProbeFailures = 0;
}

void VpnController::_onSplitTunnelingChanged()
{
    if (_disposed || _shuttingDown || !_options.splitTunneling->loaded()) {
        return;
    }
    ++_splitPolicyRevision;
    _armSplitRefresh();
}

void VpnController::_armSplitRefresh()
{
    _splitRefreshTimer.cancel();
    if (_disposed || _shuttingDown || _splitRefreshRunning) {
        return;
    }
    std::weak_ptr<VpnController> weak = weak_from_this();
    _splitRefreshTimer = _scheduler().singleShot(kSplitDebounce, [weak] {
        auto self = weak.lock();
        if (self && !self->_disposed && !self->_shuttingDown) {
            detach(self->refreshSplitTunnelPolicy(), QStringLiteral("VPN split policy refresh"));
        }
    });
}

QCoro::Task<void> VpnController::refreshSplitTunnelPolicy()
{
    if (_disposed || _shuttingDown || _splitRefreshRunning) {
        co_return;
    }
    auto self = shared_from_this();
    _splitRefreshRunning = true;
    Operation refresh = [](VpnController &c, int id) { return c._refreshSplitPolicyOperation(id); };
    co_await _enqueueOperation(std::move(refresh));
    _splitRefreshRunning = false;
    if (!_disposed && !_shuttingDown && _committedSplitPolicyRevision != _splitPolicyRevision &&
        _unresolvedSplitPolicyRevision != _splitPolicyRevision) {
        _armSplitRefresh();
    }
}

QCoro::Task<void> VpnController::_waitForSplitPolicySettlement()
{
    while (!_disposed && !_shuttingDown) {
        const int revision = _splitPolicyRevision;
        co_await _scheduler().sleep(kSplitDebounce);
        if (revision == _splitPolicyRevision) {
            break;
        }
    }
}

QCoro::Task<std::optional<QString>> VpnController::_readNetworkIdentity()
{
    std::optional<QString> identity;
    try {
        const std::optional<QString> answer = co_await _options.networkIdentity->readVpnNetworkIdentity();
        identity = answer;
    } catch (...) {
        // A probe that fails cannot tell.
    }
    co_return identity;
}

QCoro::Task<VpnSplitTunnelPolicy> VpnController::_resolveSplitPolicy()
{
    return _options.resolveSplitPolicy();
}

} // namespace tovra
