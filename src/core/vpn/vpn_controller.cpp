/*
 * Drives the VPN service for the screens: connects, disconnects, changes the target, reconnects
 * after a drop and watches a running tunnel. Requests and recoveries become numbered operations in
 * one queue, each starting after the one before has ended. Runtime reports and health polls act on
 * the public state only while that queue is idle. _recovery holds the wanted target, _health the
 * network and traffic checks, _split the revision and fingerprint of the split policy. Whatever
 * may have changed during a co_await has to be tested again after it, mostly with _isStale(id).
 */
#include "core/vpn/vpn_controller.h"

#include "core/storage/settings_write.h"
#include "core/api/backend_api_exception.h"
#include "core/split_tunneling/split_rules_source.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/split_tunnel_policy_provider.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"
#include "engine/async/detach.h"
#include "engine/async/with_timeout.h"
#include "platform/bounded_json.h"
#include "platform/platform_services.h"
#include "platform/settings_store.h"

#include <QLoggingCategory>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace tovra {

Q_LOGGING_CATEGORY(lcVpnController, "tovra.vpn.controller")

namespace {

// Both are in lower case, because _isAutoServer() lower-cases the selection before it compares.
const QString kAutoRu = QStringLiteral("автовыбор");
const QString kAutoEn = QStringLiteral("auto-select");
const QString kOperationFailedCode = QStringLiteral("VPN_CLIENT_OPERATION_FAILED");
const QString kOperationFailedMessage = QStringLiteral("The VPN operation failed");

bool isTrafficFailure(const std::optional<QString> &code)
{
    // With one of these codes a tunnel that still reports connected is not kept
    // (_settleFailedAttempt), and the direct node of a cascade may be tried. A missing code
    // answers false.
    static const QStringList codes = {
        QStringLiteral("VPN_REALITY_DATA_PLANE_UNAVAILABLE"), QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"),
        QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY"), QStringLiteral("VPN_WINDOWS_DPI_BYPASS_DETECTED")};
    return code && codes.contains(*code);
}

bool canUseDirectFallback(const std::optional<QString> &code)
{
    // These codes are added to the traffic failures above. Any other code, such as
    // VPN_NETWORK_UNAVAILABLE, ends the attempt without trying the direct node.
    static const QStringList codes = {
        QStringLiteral("VPN_NODE_CONTROL_UNAVAILABLE"),       QStringLiteral("VPN_SERVER_UNAVAILABLE"),
        QStringLiteral("VPN_PROTOCOL_CONFIGURATION_INVALID"), QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE"),
        QStringLiteral("VPN_SERVER_SELECTION_STALE"),         QStringLiteral("VPN_CONNECTED_STATE_NOT_CONFIRMED")};
    return isTrafficFailure(code) || (code && codes.contains(*code));
}

bool isTerminalCode(const QString &code)
{
    // A VpnClientException with one of these codes makes _captureError() cancel the recovery, so
    // no automatic reconnect follows it.
    return code == QLatin1String("VPN_PERMISSION_DENIED") || code == QLatin1String("VPN_CLIENT_PROTOCOL_NOT_READY") ||
           code == QLatin1String("SUBSCRIPTION_REQUIRED");
}

bool isTerminalHttpStatus(int status)
{
    // Treated like the terminal codes above; another status, such as 500, leaves the recovery as
    // it is.
    return status == 401 || status == 402 || status == 403;
}

QStringList normalizeDnsServers(const QStringList &list)
{
    // Order and duplicates are kept. The lists are later compared with ==, so the same two servers
    // in another order count as a change and lead to a new connection.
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
    // The demangled name is allocated with malloc, hence std::free, which also accepts the null of
    // a failed call. "tovra::VpnClientException" is cut to "VpnClientException"; _captureError()
    // compares with these short names, so the cut must stay.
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

QCoro::Task<void> completed()
{
    // A finished task for methods that leave early but are not coroutines themselves. Being plain
    // functions, they do their first steps at the call, before anyone awaits them.
    co_return;
}

VpnControllerOptions withDefaults(VpnControllerOptions options)
{
    if (!options.scheduler) {
        options.scheduler = &Scheduler::instance();
    }
    if (!options.settings) {
        options.settings = &settingsStore();
    }
    // These two have no default, so a missing one stops the construction.
    if (!options.servers || !options.splitTunneling) {
        throw std::invalid_argument("VpnController needs a server catalogue and the split-tunnelling rules");
    }
    if (!options.resolveSplitPolicy) {
        SplitRulesSource *split = options.splitTunneling;
        options.resolveSplitPolicy = [split]() { return SplitTunnelPolicyProvider(split).resolve(); };
    }
    // Must be filled in before the network identity below, whose default is built with this
    // callback.
    if (!options.recordDiagnostics) {
        options.recordDiagnostics = [](const QString &message) { VpnDiagnostics::record(message); };
    }
    if (!options.networkIdentity) {
        options.networkIdentity = makeSystemVpnNetworkIdentity(options.recordDiagnostics);
    }
    return options;
}

bool isDown(VpnConnectionStatus status)
{
    // An error counts as down. "Disconnecting" is neither down here nor up in isUp().
    return status == VpnConnectionStatus::disconnected || status == VpnConnectionStatus::error;
}

bool isUp(VpnConnectionStatus status)
{
    // Connecting counts as up, so a second connect does not start another tunnel and a toggle
    // during it disconnects.
    return status == VpnConnectionStatus::connected || status == VpnConnectionStatus::connecting;
}

} // namespace

VpnStatusRules vpnStatusRules(VpnConnectionStatus status)
{
    // The one table of what each status implies; other methods ask for a flag instead of comparing
    // statuses. Only connected is polled and has its drop confirmed first, and only error keeps a
    // recorded failure. There is no default branch, so a compiler can warn when a new status lacks
    // its row.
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
    , _options(withDefaults(std::move(options)))
    , _recovery(*_options.scheduler, *_options.settings, [this](const QString &line) { _record(line); })
    , _health(*_options.scheduler, _options.networkIdentity)
    , _split(*_options.scheduler, _options.splitTunneling->loaded())
{
    // _recovery, _health and _split are built from _options after withDefaults() has filled it, so
    // _options must stay declared before them. Nothing is queued in the constructor:
    // _enqueueOperation() needs shared_from_this(), which works only once a shared_ptr owns the
    // controller.
    VpnStatusStream *stream = &_service->statusChanges();
    _statusListener = QObject::connect(stream, &VpnStatusStream::statusChanged, this,
                                       [this](VpnConnectionStatus s) { _handleRuntimeStatus(s); });
    _splitListener = _options.splitTunneling->addListener(this, [this] { _onSplitTunnelingChanged(); });
}

VpnController::~VpnController() = default;

// ---- Queue and status ----

QCoro::Task<void> VpnController::_enqueueOperation(Operation operation)
{
    if (_disposed) {
        return completed();
    }
    // The number orders this operation against a later disconnect, and the new generation makes a
    // drop re-check that is already under way give up. The pending count marks the controller busy
    // from now on, not only once the operation starts.
    const int id = ++_lastOperationId;
    ++_statusGeneration;
    ++_state.pendingOperationCount;
    _notifySafely();
    // The new link receives the old tail as its predecessor and then becomes the tail itself; that
    // is the whole queue. The link holds the controller alive until it has run. The returned task
    // ends with the operation but does not carry its failure, which goes into the state instead.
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
    // Lowered before the test below, so that a cancelled operation leaves the count as well.
    --c._state.pendingOperationCount;
    // With operations 4 and 5 waiting, a disconnect sets the mark to 5 and is queued as 6: 4 and 5
    // leave here without running and 6 goes on.
    if (c._disposed || id <= c._cancelledThroughOperationId) {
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
    // A failure is shown only while its operation is still the current one. A cancelled operation
    // that fails late would otherwise put an error over the disconnecting status.
    if (failure && !c._disposed && c._state.activeOperationId == id && id > c._cancelledThroughOperationId) {
        c._captureError(failure);
        c._setStatus(VpnConnectionStatus::error, "operation_failed");
    }
    if (c._state.activeOperationId == id) {
        c._state.activeOperationId = 0;
    }
    c._notifySafely();
    // Runs after the active id is cleared, because the re-check is meant for an idle queue.
    c._recheckDropReportedWhileBusy();
}

// The runtime's report of a drop while an operation ran was only recorded: once the
// queue is idle, it is re-checked as if it came now, instead of showing connected
// over a tunnel that is gone until the next health poll.
void VpnController::_recheckDropReportedWhileBusy()
{
    if (!_disposed && !_isBusy() && !_state.isRecovering && vpnStatusRules(_state.status).confirmsDropFirst &&
        isDown(_runtimeStatus)) {
        _recheckDrop(std::nullopt);
    }
}

bool VpnController::_isStale(int id) const
{
    // A cancelled operation is not interrupted; it notices here and returns. So operations ask
    // after a co_await and also after a notification, since a listener may have called
    // disconnect() meanwhile.
    return _disposed || _state.activeOperationId != id || id <= _cancelledThroughOperationId;
}

// The one writer of the public status. A change is logged; listeners hear of it
// once, now or with the caller's own notification when more is about to change.
void VpnController::_setStatus(VpnConnectionStatus next, const char *reason, Notify notify)
{
    const VpnConnectionStatus previous = std::exchange(_state.status, next);
    if (previous != next) {
        qCDebug(lcVpnController).noquote() << "status" << vpnConnectionStatusName(previous) << "->"
                                           << vpnConnectionStatusName(next) << "reason" << reason;
    }
    // The health timer is adjusted by the notification, not here. A caller that passes
    // Notify::withCaller must therefore notify afterwards, or the timer keeps following the
    // previous status.
    if (notify == Notify::now) {
        _notifySafely();
    }
}

void VpnController::_notifySafely()
{
    if (_disposed) {
        return;
    }
    // The timer follows the new status before listeners run, since a listener may call back into
    // the controller and change the status again.
    _syncHealthTimer();
    notifyListeners();
}

void VpnController::_captureError(std::exception_ptr error)
{
    // Sorts the failure by type into a code and a message for the screen. The specific types must
    // stand before std::exception, which would catch them as well. A terminal failure also cancels
    // the recovery, so callers have to capture the error before they schedule a reconnect.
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
        // any_cast on a pointer gives null, not an exception, when the cause is empty or of
        // another type. A backend refusal wrapped by the service, such as a 403, is thus still
        // recognised as terminal.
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
    // The diagnostics get a code only from the two known exception types; for others they say
    // "unknown", although the screen may show the code the service had recorded.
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

// A failure that came out of a service call: one of another type than the service's
// own carries what the service recorded at that moment (its own record of it, if any).
std::exception_ptr VpnController::_serviceFailure(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const VpnClientException &) {
        return error;
    } catch (const BackendApiException &) {
        return error;
    } catch (const std::exception &e) {
        // The service's record is read now, since a later service call may replace it, and travels
        // inside the exception until _captureError() unpacks it.
        return std::make_exception_ptr(
            VpnServiceFailure(typeName(typeid(e)), _service->lastErrorCode(), _service->lastErrorMessage()));
    } catch (...) {
        return std::make_exception_ptr(
            VpnServiceFailure(QStringLiteral("unknown"), _service->lastErrorCode(), _service->lastErrorMessage()));
    }
}

void VpnController::_clearError()
{
    _state.errorCode.reset();
    _state.errorMessage.reset();
}

void VpnController::_clearActiveIntent()
{
    // Forgets what is known of the running tunnel, but not the target in _recovery: after a drop
    // _commitRuntimeStatus() calls this first and then still schedules a reconnect to that target.
    _connected = {};
    _state.connectedServer.reset();
    _health.resetCascadeProbe();
    _split.forget();
}

QCoro::Task<VpnConnectionStatus> VpnController::_safeGetStatus()
{
    // The fallback is the status known when this call started, so a failed read answers with that
    // instead of throwing.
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
    // Also stores the fresh status in _runtimeStatus, which callers read afterwards. True covers
    // connecting as well as connected.
    _runtimeStatus = co_await _safeGetStatus();
    co_return isUp(_runtimeStatus);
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

QString VpnController::_display(const TargetLabel &label, const VpnConnectOptions &options) const
{
    // For an automatic choice the server really in use is shown; for a manual one the user's own
    // selection, even when the connection went to the direct node of a cascade.
    return label.automatic ? displayTarget(options) : label.selection;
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
    // Recorded at the call and not when the operation starts, because a disconnect may arrive
    // while the operation still waits and must find the wish to cancel.
    _recovery.want();
    _state.isRecovering = false;
    return _enqueueOperation([dnsServers, protocol](VpnController &self, int id) {
        return self._connectOperation(dnsServers, protocol, id);
    });
}

QCoro::Task<void> VpnController::toggle(QStringList dnsServers, QString protocol)
{
    // Connects only when nothing runs, nothing is being recovered and no target could be
    // recovered. So the same button that shows an error may disconnect, ending the automatic
    // reconnects, when there is still a target to return to.
    if (!_recovery.canRecover() && !_state.isRecovering && !isUp(_runtimeStatus) &&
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
    // The order matters. The mark covers the operations queued so far, and the disconnect queued
    // below gets the next number; were it queued first, the mark would cancel it too.
    // cancelPendingConnect() is called here directly, because the queue cannot move while a
    // connect is still running.
    _cancelRecovery();
    _cancelledThroughOperationId = _lastOperationId;
    _service->cancelPendingConnect();
    _setStatus(VpnConnectionStatus::disconnecting, "disconnect_requested");
    return _enqueueOperation([](VpnController &self, int id) -> QCoro::Task<void> {
        const DisconnectStep shown;
        co_await self._disconnectCurrent(id, shown);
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
    // Asked twice, before and after the status read, because an operation or a recovery may begin
    // during the wait.
    auto mayInstall = [this] {
        return !_disposed && !_isBusy() && !vpnStatusRules(_state.status).isTransition && !_state.isRecovering;
    };
    if (!mayInstall()) {
        co_return false;
    }
    VpnConnectionStatus status = VpnConnectionStatus::error;
    try {
        // Reads the service directly, outside the queue. A failure or a timeout answers false, so
        // an unknown tunnel state blocks the installation.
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
    // The awaited disconnect does not throw when it fails; its result is found in the state, with
    // the recorded message as the reason.
    co_return Outcome{_state.status == VpnConnectionStatus::disconnected, _state.errorMessage};
}

void VpnController::dispose()
{
    if (_disposed) {
        return;
    }
    // Timers and the split listener are stopped before the flag is set; from then on new
    // operations are refused and waiting ones leave unrun. Stored::keep is passed here in contrast
    // to a disconnect. The rest takes time and goes on in _shutdown(), which holds the controller
    // alive.
    _cancelRecovery(VpnRecovery::Stored::keep);
    _split.stop();
    _health.sync(false, {});
    _recheckTimer.cancel();
    QObject::disconnect(_splitListener);
    _disposed = true;
    if (auto self = weak_from_this().lock()) {
        detach(_shutdown(std::move(self)), QStringLiteral("VPN controller shutdown"));
    }
}

QCoro::Task<void> VpnController::_shutdown(std::shared_ptr<VpnController> self)
{
    // The service is disposed last, because the operation still running uses it and pending
    // settings writes must finish too. The status listener stays connected until then, but after
    // _disposed it only records the runtime status.
    try {
        if (self->_operationTail.isValid()) {
            co_await self->_operationTail;
        }
        co_await self->_recovery.drainWrites();
    } catch (...) {
    }
    QObject::disconnect(self->_statusListener);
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
    // A tunnel that is up or coming up is shown as it is and not started again. The old target is
    // dropped only below this test, so a running tunnel keeps the one it would be recovered with.
    if (up) {
        _setStatus(_runtimeStatus, "runtime_already_up");
        co_return;
    }
    _recovery.forgetIntent();
    _health.forgetNetworkIdentity();
    co_await _connectTarget(std::move(dnsServers), id, std::move(protocol));
}

QCoro::Task<void> VpnController::_changeServerOperation(QString selection, QStringList dnsServers, QString protocol,
                                                        int id)
{
    // The choice is taken over first, whatever follows. With the tunnel up and a protocol given, a
    // difference in server, protocol or DNS replaces the connection, and no difference changes
    // nothing. With the tunnel down or the protocol blank, only the service is told, and a running
    // tunnel stays as it is.
    QString value = selection.trimmed();
    if (value.isEmpty()) {
        value = VpnControllerState::kAutomaticServer;
    }
    _state.selectedServer = value;
    // The choice holds for this run even when the file does not take it; the screen
    // that made it tells the user so.
    (void)writeSettings([&] { _options.settings->setString(kSelectedServerKey, value); });
    const bool up = co_await _isRuntimeConnected();
    if (up && !protocol.trimmed().isEmpty()) {
        const QString p = protocol.trimmed().toUpper();
        const QStringList dns = normalizeDnsServers(dnsServers);
        if (_state.connectedServer != value || _connected.protocol != p || _connected.dnsServers != dns) {
            co_await _replaceConnection(dnsServers, id, protocol);
            co_return;
        }
    }
    if (!up || protocol.trimmed().isEmpty()) {
        std::exception_ptr failure;
        try {
            co_await _service->changeServer(value);
        } catch (...) {
            failure = _serviceFailure(std::current_exception());
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    _notifySafely();
}

QCoro::Task<void> VpnController::_changeProtocolOperation(QStringList dnsServers, QString protocol, int id)
{
    const QString p = protocol.trimmed().toUpper();
    const QStringList dns = normalizeDnsServers(dnsServers);
    if (co_await _isRuntimeConnected()) {
        // Both sides are normalised the same way, trimmed and the protocol in upper case, so
        // "vless " equals a stored "VLESS" and causes no reconnect.
        if (_connected.protocol == p && _connected.dnsServers == dns) {
            co_return;
        }
        co_await _replaceConnection(dnsServers, id, protocol);
        co_return;
    }
    // With no tunnel only an old error is cleared; the protocol is not kept here, since the next
    // connect() brings its own. During a recovery the status stays as shown.
    if (_runtimeStatus == VpnConnectionStatus::disconnected) {
        _clearError();
        if (!_state.isRecovering) {
            _setStatus(VpnConnectionStatus::disconnected, "protocol_changed", Notify::withCaller);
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
    // Several spellings of one stored choice are mapped to a single id and saved again: "SG" is
    // lowered to "sg", found in the list and becomes "node_cascade_sg".
    if (singaporeAliases.contains(selection.trimmed().toLower())) {
        selection = QStringLiteral("node_cascade_sg");
        (void)writeSettings([&] { _options.settings->setString(kSelectedServerKey, selection); });
    }
    _state.selectedServer = selection;

    std::exception_ptr failure;
    try {
        co_await _service->initialize();
        const VpnConnectionStatus status = co_await _service->getStatus();
        _runtimeStatus = status;
        // Listeners are not told yet: for a running tunnel the server name is filled in by
        // _adoptRunningTunnel() first, so that connected and its server appear together.
        _setStatus(status, "status_loaded", Notify::withCaller);
    } catch (...) {
        failure = _serviceFailure(std::current_exception());
    }
    if (failure) {
        _captureError(failure);
        _setStatus(VpnConnectionStatus::error, "status_load_failed");
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::connected) {
        co_await _adoptRunningTunnel();
    } else if (_runtimeStatus == VpnConnectionStatus::disconnected) {
        _clearActiveIntent();
    }
    _notifySafely();
}

// A tunnel an earlier run left up: adopted with the target it was kept for.
QCoro::Task<void> VpnController::_adoptRunningTunnel()
{
    if (const std::optional<VpnConnectOptions> intent = _recovery.adoptStored(_currentLabel())) {
        _connected.protocol = intent->protocol;
        _connected.dnsServers = intent->dnsServers;
    }
    const std::optional<VpnConnectOptions> &intent = _recovery.intent();
    // Set only when empty, so loading the status again does not rename a tunnel that is already
    // known.
    if (!_state.connectedServer) {
        // The tunnel is on the intent's server, which the selection may no longer name.
        const bool labelFromIntent = intent && (_isAutoServer() || !selectionNames(*intent, _state.selectedServer));
        _state.connectedServer = labelFromIntent ? displayTarget(*intent) : _state.selectedServer;
    }
    try {
        const VpnSplitTunnelPolicy policy = co_await _resolveSplitPolicy();
        // The policy the tunnel was started with is not known here, so the present one is recorded
        // in its place, and later rule changes are compared with it.
        _split.commit(_split.revision(), policy.fingerprint());
    } catch (...) {
        _split.forgetFingerprint();
    }
}

QCoro::Task<void> VpnController::_refreshSplitPolicyOperation(int id)
{
    if (!co_await _isRuntimeConnected()) {
        _split.forget();
        co_return;
    }
    if (!_connected.protocol || _connected.protocol->trimmed().isEmpty()) {
        // An adopted tunnel without a known target has nothing to compare with: like an
        // unresolvable policy, the change waits for the next one instead of being retried.
        _split.markUnresolved(_split.revision());
        co_return;
    }
    const QStringList dns = _connected.dnsServers;
    const QString protocol = *_connected.protocol;
    // Read before the policy is resolved, so that the revision marked or accepted below is the one
    // this run began with and not one that arrived meanwhile.
    const int revision = _split.revision();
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
        _split.markUnresolved(revision);
        _notifySafely();
        co_return;
    }
    // The rules changed but the resulting policy did not, for instance when an edit reverted an
    // earlier one. The tunnel is then left running instead of being restarted for nothing.
    if (options->splitTunnelPolicy.fingerprint() == _split.committedFingerprint()) {
        _split.acceptUnchanged(revision);
        co_return;
    }
    co_await _replaceConnection(dns, id, protocol);
}

QCoro::Task<void> VpnController::_recoveryOperation(int generation, int id)
{
    // The generation names one scheduled attempt. If the recovery was cancelled or scheduled anew
    // while this operation waited in the queue, the attempt is no longer current and ends here.
    if (!_recoveryStillWanted(generation) || !_recovery.intent()) {
        co_return;
    }
    const VpnConnectOptions intent = *_recovery.intent();
    const TargetLabel label = _recovery.intentLabel().value_or(_currentLabel());
    const std::optional<QString> identity = co_await _health.readNetworkIdentity();
    if (!_recoveryStillWanted(generation) || _isStale(id)) {
        co_return;
    }
    // The reading has three cases: no value means it could not be read and the attempt goes on, an
    // empty text means there is no physical network, and other text identifies one. Without a
    // network nothing is tried, and the flag tells _recoverConnection() to schedule the next
    // attempt as a wait.
    if (identity && identity->isEmpty()) {
        _recovery.setWaitsForNetwork(true);
        _runtimeStatus = VpnConnectionStatus::disconnected;
        co_return;
    }
    if (identity) {
        _health.noteNetworkIdentity(identity);
    }
    auto abandoned = [this, generation, id] { return !_recoveryStillWanted(generation) || _isStale(id); };
    std::exception_ptr failure;
    try {
        try {
            // Whatever is left of the old tunnel is stopped first. Only this call has its failure
            // wrapped with the service's record; later failures keep their own form, since they
            // may not come from the service.
            co_await _service->disconnect();
        } catch (...) {
            std::rethrow_exception(_serviceFailure(std::current_exception()));
        }
        if (abandoned()) {
            co_return;
        }
        VpnConnectOptions options = intent;
        const VpnSplitTunnelPolicy fresh = co_await _resolveSplitPolicy();
        // The target is reused as stored, but its split policy is resolved again, because the
        // rules may have changed since the connection was made.
        options.splitTunnelPolicy = fresh;
        if (abandoned()) {
            co_return;
        }
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        const ConnectAttempt attempt{.revision = _split.revision(), .label = label};
        co_await _connectAttempt(options, id, attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !abandoned()) {
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        // The real runtime status decides what is shown, so a tunnel that could not be stopped is
        // not displayed as an error. The notification is left to _recoverConnection(), which may
        // set connecting again.
        _setStatus(_runtimeStatus == VpnConnectionStatus::connected ? VpnConnectionStatus::connected
                                                                     : VpnConnectionStatus::error,
                   "recovery_failed", Notify::withCaller);
    }
}

// ---- Sequences ----

QCoro::Task<void> VpnController::_connectTarget(QStringList dnsServers, int id, QString protocol)
{
    std::exception_ptr failure;
    try {
        _clearError();
        const std::optional<QString> identity = co_await _health.readNetworkIdentity();
        if (_isStale(id)) {
            co_return;
        }
        // The same empty reading that makes a recovery wait is an error for a connect the user
        // asked for.
        if (identity && identity->isEmpty()) {
            throw VpnClientException(QStringLiteral("VPN_NETWORK_UNAVAILABLE"),
                                     QStringLiteral("No physical network is available"));
        }
        const TargetLabel label = _currentLabel();
        // An automatic choice with a protocol the failover supports walks through the usable
        // servers; anything else gets one attempt at one server. A failure to resolve the options,
        // such as a split rule without an executable, ends the whole walk, since it is caught
        // outside the loop.
        if (_isAutoServer() && VpnFailoverRules::supports(protocol)) {
            const QList<VpnServer> usable = co_await _usableServers(protocol);
            VpnFailoverLoop<VpnServer> loop(usable);
            auto abandoned = [this, id] { return _isStale(id) || !_recovery.wantsConnection(); };
            while (const std::optional<VpnServer> candidate = loop.next()) {
                if (abandoned()) {
                    co_return;
                }
                const VpnConnectOptions options = co_await _resolveConnectOptions(dnsServers, protocol, candidate);
                if (abandoned()) {
                    co_return;
                }
                // Named first: g++ 12 destroys a temporary of a co_await expression twice.
                const ConnectAttempt attempt{.revision = _split.revision(), .label = label, .notifyFailure = false};
                co_await _connectAttempt(options, id, attempt);
                // A failed attempt does not throw: it leaves the error status and its code in the
                // state, and the loop decides from that code whether another server is worth
                // trying.
                if (_isStale(id) || _state.status == VpnConnectionStatus::connected) {
                    co_return;
                }
                if (!_recovery.wantsConnection() || !loop.continuesAfter(_state.errorCode)) {
                    break;
                }
                const bool stopped = co_await _stopBeforeNextCandidate(id);
                if (!stopped) {
                    co_return;
                }
            }
            // The attempts above were told not to report their failures, so listeners do not see
            // an error between two servers. The last one is reported here.
            _notifySafely();
        } else {
            const VpnConnectOptions options = co_await _resolveConnectOptions(dnsServers, protocol);
            if (_isStale(id)) {
                co_return;
            }
            const ConnectAttempt attempt{.revision = _split.revision(), .label = label};
            co_await _connectAttempt(options, id, attempt);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !_isStale(id)) {
        _captureError(failure);
        _setStatus(VpnConnectionStatus::error, "connect_failed");
    }
}

// Between two candidates of the failover: the failed tunnel must be gone. False when
// the connection is no longer wanted meanwhile.
QCoro::Task<bool> VpnController::_stopBeforeNextCandidate(int id)
{
    bool goOn = false;
    std::exception_ptr failure;
    try {
        co_await _service->disconnect();
        if (!_isStale(id) && _recovery.wantsConnection()) {
            goOn = true;
            const VpnConnectionStatus status = co_await _service->getStatus();
            // Trying the next server over a tunnel that is still there would mix the two, so an
            // unconfirmed stop ends the failover with an error.
            if (status != VpnConnectionStatus::disconnected) {
                throw VpnClientException(QStringLiteral("VPN_DISCONNECTED_STATE_NOT_CONFIRMED"),
                                         QStringLiteral("The previous tunnel did not stop"));
            }
        }
    } catch (...) {
        failure = _serviceFailure(std::current_exception());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return goOn;
}

QCoro::Task<QList<VpnServer>> VpnController::_usableServers(QString protocol)
{
    const QList<VpnServer> catalogue = co_await _options.servers->getServers();
    QList<VpnServer> usable;
    for (const VpnServer &server : catalogue) {
        if (server.canConnectWith(protocol)) {
            usable.append(server);
        }
    }
    // The list keeps the order of the catalogue and is not empty when returned, which
    // _resolveSelectedServer() relies on when it takes the first entry.
    if (usable.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_SERVER_UNAVAILABLE"),
                                 QStringLiteral("No online VPN server is available"));
    }
    co_return usable;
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
    // The caller's DNS servers win, then the one of the server, then a built-in default. A list
    // holding only blanks was normalised to an empty one and also falls through.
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
    // A server that is not online is swapped for its direct node at once, if it has one, instead
    // of letting the first attempt fail. Without such a node its own options are returned and the
    // attempt is made.
    if (server.status != QLatin1String("ONLINE")) {
        if (std::optional<VpnConnectOptions> fallback = options.directFallback()) {
            co_return *fallback;
        }
    }
    co_return options;
}

QCoro::Task<VpnServer> VpnController::_resolveSelectedServer(QString protocol)
{
    const QList<VpnServer> usable = co_await _usableServers(protocol);
    if (_isAutoServer()) {
        co_return usable.first();
    }
    for (const VpnServer &server : usable) {
        if (server.matchesSelectedValue(_state.selectedServer)) {
            co_return server;
        }
    }
    // A manual choice that vanished from the list is an error; no other server is taken in its
    // place.
    throw VpnClientException(QStringLiteral("VPN_SERVER_SELECTION_STALE"),
                             QStringLiteral("The selected VPN server is no longer available"));
}

// The target first; when it is a cascade that failed in a way its direct node may
// not, the direct node next. A disconnect that came in meanwhile, or from a listener
// of "connecting", must not be followed by a session provisioned and a tunnel
// started. (One way out before the first suspension: g++ 12 mis-handles a coroutine
// that returns before it first suspends.)
QCoro::Task<void> VpnController::_connectAttempt(VpnConnectOptions target, int id, ConnectAttempt attempt)
{
    const std::optional<VpnConnectOptions> fallback = target.directFallback();
    bool onFallback = false;
    bool live = !_isStale(id);
    while (live) {
        const VpnConnectOptions &current = onFallback ? *fallback : target;
        // With a direct node still to try, the first failure is kept from listeners; on the second
        // round, or without such a node, the wish of the caller counts.
        const bool notifyFailure = attempt.notifyFailure && (onFallback || !fallback);
        _clearError();
        if (attempt.announceConnecting || onFallback) {
            _setStatus(VpnConnectionStatus::connecting, "connect_attempt");
            // The notification may have run a listener that called disconnect(), so the attempt is
            // checked again before the service is asked to start anything.
            live = !_isStale(id);
        }
        if (!live) {
            break;
        }
        std::exception_ptr failure;
        try {
            co_await _service->connect(current);
            if (_isStale(id)) {
                co_return;
            }
            const VpnConnectionStatus status = co_await _service->getStatus();
            if (_isStale(id)) {
                co_return;
            }
            _runtimeStatus = status;
            // A service call that returns without an exception is not enough: any status but
            // connected, even connecting, counts as a failed attempt.
            if (status != VpnConnectionStatus::connected) {
                throw VpnClientException(QStringLiteral("VPN_CONNECTED_STATE_NOT_CONFIRMED"),
                                         QStringLiteral("The VPN runtime did not confirm the connected state"));
            }
            _commitConnectedTarget(current, attempt.revision, attempt.label);
        } catch (...) {
            failure = _serviceFailure(std::current_exception());
        }
        // Handled after the catch block because C++ does not allow co_await inside one.
        if (failure) {
            const bool settled = co_await _settleFailedAttempt(failure, current, id, attempt);
            if (!settled) {
                co_return;
            }
        }
        const bool failed = _state.status == VpnConnectionStatus::error;
        if (!failed || notifyFailure) {
            _notifySafely();
        }
        // Only one case goes on to a second round: the first target failed, it has a direct node
        // and the operation is still current.
        if (onFallback || !fallback || _isStale(id) || _state.status != VpnConnectionStatus::error) {
            co_return;
        }
        if (!_recovery.wantsConnection() || !canUseDirectFallback(_state.errorCode)) {
            if (attempt.notifyFailure) {
                // The failure held back above is reported now, since no direct node will be tried
                // after it.
                _notifySafely();
            }
            co_return;
        }
        live = co_await _stopForDirectFallback(id);
        onFallback = true;
    }
}

// False when the attempt went stale meanwhile. A tunnel that is up all the same is
// kept, unless it was its traffic that failed.
QCoro::Task<bool> VpnController::_settleFailedAttempt(std::exception_ptr failure, const VpnConnectOptions &target,
                                                      int id, const ConnectAttempt &attempt)
{
    bool current = !_isStale(id);
    if (current) {
        // Captured before the status is read, because the test below needs the code. A terminal
        // failure has cancelled the recovery by then, so the wish to connect is gone as well.
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        current = !_isStale(id);
    }
    if (current) {
        if (_runtimeStatus == VpnConnectionStatus::connected && !isTrafficFailure(_state.errorCode)) {
            _clearError();
            _commitConnectedTarget(target, attempt.revision, attempt.label);
        } else {
            _setStatus(VpnConnectionStatus::error, "connect_failed", Notify::withCaller);
            _clearActiveIntent();
        }
    }
    co_return current;
}

// The failed cascade is stopped, quietly, before its direct node is tried. False
// when the direct node is no longer wanted.
QCoro::Task<bool> VpnController::_stopForDirectFallback(int id)
{
    _setStatus(VpnConnectionStatus::connecting, "direct_fallback");
    // keepError leaves the cascade's failure in the state until the attempt on the direct node
    // clears it, and quiet keeps the status on connecting instead of showing a disconnect in
    // between.
    const DisconnectStep quietly{.keepError = true, .quiet = true};
    const bool stopped = co_await _disconnectCurrent(id, quietly);
    co_return stopped && !_isStale(id) && _recovery.wantsConnection();
}

void VpnController::_commitConnectedTarget(const VpnConnectOptions &options, int revision, const TargetLabel &label)
{
    // If the connection is no longer wanted, the target is not handed to the recovery, so a later
    // drop does not bring it back.
    if (_recovery.wantsConnection()) {
        _recovery.commit(options, label);
    }
    _health.armCascadeProbe();
    // Protocol and DNS are stored in the normalised form that the change operations compare with;
    // stored raw, an equal request could look different and restart the tunnel.
    _connected.protocol = options.protocol.trimmed().toUpper();
    _state.connectedServer = _display(label, options);
    _connected.dnsServers = normalizeDnsServers(options.dnsServers);
    // Revision and fingerprint describe the policy this tunnel was started with, and refreshes are
    // measured against them.
    _split.commit(revision, options.splitTunnelPolicy.fingerprint());
    _setStatus(VpnConnectionStatus::connected, "connected", Notify::withCaller);
    _record(QStringLiteral("connected protocol=") + *_connected.protocol);
}

QCoro::Task<bool> VpnController::_disconnectCurrent(int id, DisconnectStep step)
{
    // True is returned only when the runtime itself answered disconnected and the operation is
    // still current. A quiet step hides the normal statuses but not a failure, which is captured
    // and shown either way.
    if (!step.keepError) {
        _clearError();
    }
    if (!step.quiet) {
        _setStatus(VpnConnectionStatus::disconnecting, "disconnecting");
    }
    if (_isStale(id)) {
        co_return false;
    }
    std::exception_ptr failure;
    try {
        co_await _service->disconnect();
        if (_isStale(id)) {
            co_return false;
        }
        const VpnConnectionStatus status = co_await _service->getStatus();
        if (_isStale(id)) {
            co_return false;
        }
        _runtimeStatus = status;
        if (status != VpnConnectionStatus::disconnected) {
            throw VpnClientException(QStringLiteral("VPN_DISCONNECTED_STATE_NOT_CONFIRMED"),
                                     QStringLiteral("The VPN runtime did not confirm the disconnected state"));
        }
    } catch (...) {
        failure = _serviceFailure(std::current_exception());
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
        // When the stop failed but the tunnel is still up, connected stays on the screen together
        // with the recorded error. What is known of the tunnel is kept too, because
        // _clearActiveIntent() runs only after a confirmed stop.
        _setStatus(_runtimeStatus == VpnConnectionStatus::connected ? VpnConnectionStatus::connected
                                                                     : VpnConnectionStatus::error,
                   "disconnect_failed");
        co_return false;
    }
    _clearActiveIntent();
    if (!step.quiet) {
        _setStatus(VpnConnectionStatus::disconnected, "disconnected");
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
        // The new target is worked out before the old tunnel is touched. If that fails, the old
        // connection goes on, and the screen shows its real status along with the error.
        const VpnConnectOptions resolved = co_await _resolveConnectOptions(dnsServers, protocol);
        options = resolved;
    } catch (...) {
        failure = std::current_exception();
    }
    const int revision = _split.revision();
    if (_isStale(id)) {
        co_return;
    }
    if (failure) {
        _captureError(failure);
        _runtimeStatus = co_await _safeGetStatus();
        if (!_isStale(id)) {
            _setStatus(_runtimeStatus, "replacement_unresolved");
        }
        co_return;
    }
    // Only a tunnel that is up is replaced, and the user has just asked for it with new
    // settings: the replacement is wanted even for a tunnel adopted without an intent.
    _recovery.wantReplacement();
    _state.isRecovering = true;
    _setStatus(VpnConnectionStatus::connecting, "replacing");
    try {
        co_await _reconnectReplacement(dnsServers, id, protocol, *options, revision, label);
    } catch (...) {
        // Held until the recovering flag is lowered and listeners are told, then thrown on to
        // _runQueued(), which shows it. Left to escape here, the flag would stay set and block
        // status events and health polls.
        failure = std::current_exception();
    }
    _state.isRecovering = false;
    if (!failure && !_isStale(id) && _state.status == VpnConnectionStatus::connecting) {
        // Nothing was committed: show what the service has, never a connect that no longer runs.
        _runtimeStatus = co_await _safeGetStatus();
        if (!_isStale(id)) {
            _setStatus(_runtimeStatus == VpnConnectionStatus::connecting ? VpnConnectionStatus::disconnected
                                                                          : _runtimeStatus,
                       "replacement_ended", Notify::withCaller);
        }
    }
    _notifySafely();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The old tunnel is stopped quietly and the new target connected; a split policy
// that changed meanwhile is waited out and resolved again first.
QCoro::Task<void> VpnController::_reconnectReplacement(QStringList dnsServers, int id, QString protocol,
                                                       VpnConnectOptions options, int revision, TargetLabel label)
{
    const DisconnectStep quietly{.keepError = true, .quiet = true};
    const bool down = co_await _disconnectCurrent(id, quietly);
    bool settled = down && !_isStale(id);
    // Another revision means that the rules changed after the options were resolved. They are
    // resolved again once the changes settle, so the new tunnel does not start with an outdated
    // policy. The wait also ends when the controller is disposed.
    if (settled && _split.revision() != revision) {
        const std::function<bool()> stopped = [this] { return _disposed; };
        co_await _split.waitForSettlement(stopped);
        settled = !_isStale(id);
        if (settled) {
            const VpnConnectOptions resolved = co_await _resolveConnectOptions(dnsServers, protocol);
            options = resolved;
            revision = _split.revision();
            settled = !_isStale(id);
        }
    }
    if (!settled) {
        co_return;
    }
    if (_isAutoServer() && VpnFailoverRules::supports(protocol)) {
        // With automatic selection the options at hand are not used: _connectTarget() resolves
        // each candidate itself and can move on to the next server.
        co_await _connectTarget(dnsServers, id, protocol);
    } else {
        const ConnectAttempt attempt{.revision = revision, .label = label, .announceConnecting = false};
        co_await _connectAttempt(options, id, attempt);
    }
}

// ---- Status events ----

void VpnController::_handleRuntimeStatus(VpnConnectionStatus status)
{
    // While an operation runs, the report is only stored, since the operation reads the status
    // itself. During a recovery with an idle queue it is ignored. A drop reported while connected
    // is shown is re-checked first, and any other report is taken over at once.
    if (_isBusy() || _disposed) {
        _runtimeStatus = status;
        return;
    }
    if (_state.isRecovering) {
        return;
    }
    if (vpnStatusRules(_state.status).confirmsDropFirst && isDown(status)) {
        _recheckDrop(std::nullopt);
        return;
    }
    ++_statusGeneration;
    _commitRuntimeStatus(status);
}

void VpnController::_recheckDrop(std::optional<VpnClientException> error)
{
    // A later operation, status report or re-check raises the generation again, and the callback
    // then finds itself outdated. The timer holds only a weak pointer, so it does not keep the
    // controller alive.
    const int generation = ++_statusGeneration;
    std::weak_ptr<VpnController> weak = weak_from_this();
    _recheckTimer = _scheduler().singleShot(kContradictionRecheck, [weak, generation, error] {
        if (auto self = weak.lock()) {
            detach(self->_confirmRuntimeDrop(generation, error), QStringLiteral("VPN status re-check"));
        }
    });
}

QCoro::Task<void> VpnController::_confirmRuntimeDrop(int generation, std::optional<VpnClientException> error)
{
    auto self = shared_from_this();
    auto stale = [this, generation] { return _disposed || _isBusy() || generation != _statusGeneration; };
    if (stale()) {
        co_return;
    }
    const VpnConnectionStatus status = co_await _safeGetStatus();
    if (stale()) {
        co_return;
    }
    // The runtime says connected after all, so the reported drop is dismissed and the screen does
    // not change.
    if (status == VpnConnectionStatus::connected) {
        _runtimeStatus = status;
        co_return;
    }
    if (!error) {
        _commitRuntimeStatus(status);
        co_return;
    }
    _captureError(std::make_exception_ptr(*error));
    // The status is stored before the recovery is scheduled, because _scheduleRecovery() refuses
    // unless the runtime counts as down.
    _runtimeStatus = status;
    const bool recovering = _scheduleRecovery();
    _setStatus(recovering ? VpnConnectionStatus::connecting : VpnConnectionStatus::error, "runtime_error");
}

void VpnController::_commitRuntimeStatus(VpnConnectionStatus status)
{
    _runtimeStatus = status;
    // After a failed connect the runtime often still reports disconnected. With a recorded code
    // the screen then stays on error, so the reason remains visible; only a scheduled recovery
    // takes precedence and shows connecting.
    const bool keepError = vpnStatusRules(_state.status).keepsRecordedError && _state.errorCode && isDown(status);
    if (status == VpnConnectionStatus::disconnected) {
        _clearActiveIntent();
    }
    const bool recovering = _scheduleRecovery();
    _setStatus(recovering ? VpnConnectionStatus::connecting : keepError ? VpnConnectionStatus::error : status,
               "runtime_status");
}

// ---- Recovery and health ----

void VpnController::_cancelRecovery(VpnRecovery::Stored stored)
{
    _recovery.cancel(stored);
    _health.forgetNetworkIdentity();
    _state.isRecovering = false;
}

// True when a reconnect is scheduled: the status then shows connecting (the caller sets it).
bool VpnController::_scheduleRecovery(const QString &reason, bool waitingForNetwork)
{
    // Works only from a runtime that is down. Callers that give up a tunnel still running, as the
    // health poll does, must set _runtimeStatus to a down status first.
    if (_disposed || !isDown(_runtimeStatus)) {
        return false;
    }
    std::weak_ptr<VpnController> weak = weak_from_this();
    const bool scheduled = _recovery.schedule(reason, waitingForNetwork, [weak](int generation) {
        if (auto self = weak.lock()) {
            detach(self->_recoverConnection(generation), QStringLiteral("VPN recovery"));
        }
    });
    if (scheduled) {
        _state.isRecovering = true;
    }
    return scheduled;
}

bool VpnController::_recoveryStillWanted(int generation) const
{
    return !_disposed && _recovery.isCurrent(generation);
}

QCoro::Task<void> VpnController::_recoverConnection(int generation)
{
    auto self = shared_from_this();
    // Cleared before the attempt; _recoveryOperation() sets it again when it finds no network, and
    // the value is passed on when the next attempt is scheduled below.
    _recovery.setWaitsForNetwork(false);
    Operation recovery = [generation](VpnController &c, int id) { return c._recoveryOperation(generation, id); };
    co_await _enqueueOperation(std::move(recovery));
    if (!_recoveryStillWanted(generation)) {
        co_return;
    }
    if (_runtimeStatus == VpnConnectionStatus::connected) {
        _state.isRecovering = false;
    } else {
        // A runtime left in connecting after the attempt counts as down, otherwise
        // _scheduleRecovery() would refuse and no further attempt would follow.
        if (_runtimeStatus == VpnConnectionStatus::connecting) {
            _runtimeStatus = VpnConnectionStatus::disconnected;
        }
        if (_scheduleRecovery(QStringLiteral("runtime_status"), _recovery.waitsForNetwork())) {
            _setStatus(VpnConnectionStatus::connecting, "recovery_rescheduled", Notify::withCaller);
        }
    }
    _notifySafely();
}

void VpnController::_syncHealthTimer()
{
    std::weak_ptr<VpnController> weak = weak_from_this();
    // Called with each notification. Polling runs only for a status whose rules ask for it, and a
    // tick during a recovery does nothing.
    _health.sync(!_disposed && vpnStatusRules(_state.status).pollsHealth, [weak] {
        auto self = weak.lock();
        if (self && !self->_state.isRecovering) {
            detach(self->_pollRuntimeHealth(), QStringLiteral("VPN health poll"));
        }
    });
}

QCoro::Task<void> VpnController::_pollRuntimeHealth()
{
    auto self = shared_from_this();
    auto gone = [this] { return _disposed || _state.status != VpnConnectionStatus::connected || _isBusy(); };
    if (gone()) {
        co_return;
    }
    const VpnHealthMonitor::PollScope poll(_health);
    // A poll that is still waiting for an answer makes a later tick leave here, so slow polls do
    // not overlap.
    if (!poll.isFirst()) {
        co_return;
    }
    const std::optional<QString> identity = co_await _health.readNetworkIdentity();
    if (gone()) {
        co_return;
    }
    const VpnHealthMonitor::NetworkChange change = _health.noteNetworkIdentity(identity);
    // A network that changed or went missing leads to a reconnect without asking the runtime,
    // which may still report connected. Without a target to recover, the poll goes on to the
    // ordinary status read.
    if (change != VpnHealthMonitor::NetworkChange::none && _recovery.canRecover()) {
        _runtimeStatus = VpnConnectionStatus::disconnected;
        const bool missing = change == VpnHealthMonitor::NetworkChange::missing;
        const bool recovering =
            _scheduleRecovery(missing ? QStringLiteral("physical_network_missing")
                                      : QStringLiteral("physical_network_changed"));
        _setStatus(recovering ? VpnConnectionStatus::connecting : VpnConnectionStatus::disconnected,
                   "physical_network");
        co_return;
    }
    std::optional<VpnConnectionStatus> status;
    std::optional<VpnClientException> readFailure;
    try {
        status = co_await _service->getStatus();
    } catch (const VpnClientException &e) {
        readFailure = e;
    } catch (const BackendApiException &e) {
        // The backend exception is kept as the cause, so that _captureError() can still see its
        // HTTP status and treat a 401 as terminal.
        readFailure = VpnClientException(e.code(), e.message(), e);
    } catch (...) {
        readFailure = VpnClientException(kOperationFailedCode, kOperationFailedMessage);
    }
    if (gone()) {
        co_return;
    }
    if (readFailure) {
        // A single failed read is not yet a drop; the error is shown only if the second look does
        // not find the tunnel connected.
        _recheckDrop(readFailure);
        co_return;
    }
    _runtimeStatus = *status;
    if (*status == VpnConnectionStatus::connected) {
        co_await _checkCascadeTraffic();
    } else if (isDown(*status)) {
        _recheckDrop(std::nullopt);
    } else {
        ++_statusGeneration;
        _commitRuntimeStatus(*status);
    }
}

QCoro::Task<void> VpnController::_checkCascadeTraffic()
{
    if (!_recovery.canRecover()) {
        co_return;
    }
    const std::optional<VpnConnectOptions> fallback = _recovery.intent()->directFallback();
    // takeCascadeProbe() stands last in the condition, so a probe is used up only when the other
    // conditions already allow one.
    if (!fallback || _recovery.intent()->splitTunnelPolicy.mode != VpnSplitTunnelMode::disabled ||
        !_health.takeCascadeProbe()) {
        co_return;
    }
    const quint64 serial = _recovery.intentSerial();
    std::optional<bool> answer;
    try {
        answer = co_await _service->probeConnectedDataPlane();
    } catch (...) {
        // A probe that fails cannot tell.
    }
    // The probe takes time. If another target was committed meanwhile, its serial differs and the
    // answer belongs to a tunnel that is no longer the current one.
    if (_disposed || !_recovery.wantsConnection() || serial != _recovery.intentSerial() || _isBusy() ||
        _state.status != VpnConnectionStatus::connected) {
        co_return;
    }
    if (_health.countCascadeAnswer(answer)) {
        // The target is switched to the direct node before the recovery is scheduled, so the
        // reconnect goes there. The runtime still reports connected, hence the error status set by
        // hand, which _scheduleRecovery() requires.
        _recovery.retarget(*fallback);
        _runtimeStatus = VpnConnectionStatus::error;
        if (_scheduleRecovery(QStringLiteral("cascade_data_plane_lost"))) {
            _setStatus(VpnConnectionStatus::connecting, "cascade_data_plane_lost");
        } else {
            _notifySafely();
        }
    }
}

void VpnController::_onSplitTunnelingChanged()
{
    // Changes reported before the rules are loaded are passed over.
    if (_disposed || !_options.splitTunneling->loaded()) {
        return;
    }
    _split.noteChange(_splitRefreshCallback());
}

void VpnController::_armSplitRefresh()
{
    if (_disposed) {
        _split.stop();
        return;
    }
    _split.arm(_splitRefreshCallback());
}

std::function<void()> VpnController::_splitRefreshCallback()
{
    std::weak_ptr<VpnController> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        if (self && !self->_disposed) {
            detach(self->refreshSplitTunnelPolicy(), QStringLiteral("VPN split policy refresh"));
        }
    };
}

QCoro::Task<void> VpnController::refreshSplitTunnelPolicy()
{
    // One refresh at a time. A change that comes in during it is not lost: endRefresh() then
    // answers true and the timer is armed again for another run.
    if (_disposed || _split.isRefreshing()) {
        co_return;
    }
    auto self = shared_from_this();
    _split.beginRefresh();
    Operation refresh = [](VpnController &c, int id) { return c._refreshSplitPolicyOperation(id); };
    co_await _enqueueOperation(std::move(refresh));
    if (_split.endRefresh() && !_disposed) {
        _armSplitRefresh();
    }
}

QCoro::Task<VpnSplitTunnelPolicy> VpnController::_resolveSplitPolicy()
{
    return _options.resolveSplitPolicy();
}

} // namespace tovra
