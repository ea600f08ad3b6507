/*
 * Runs the VPN tunnel by keeping two sides in step: the local runtime and the session held by the
 * backend. Connect, disconnect, initialisation, session clean-up and disposal are steps on one
 * chain, so they do not interleave. A connect obtains keys and a session, starts the runtime and
 * waits until it reports connected; a failure from provisioning onwards stops the runtime and
 * releases the session. Status reads run beside the chain, and use _operationGeneration and a copy
 * of the recorded session to notice that they have gone stale.
 */
#include "core/vpn/xray_vpn_service.h"

#include "core/api/backend_api_exception.h"
#include "core/api/backend_session.h"
#include "core/vpn/backend/backend_vpn_service.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "engine/async/detach.h"
#include "engine/async/with_timeout.h"

#include <coroutine>
#include <utility>

namespace tovra {

namespace {

QCoro::Task<std::optional<QString>> noSignedInUser()
{
    co_return std::nullopt;
}

VpnClientException shuttingDown()
{
    return VpnClientException(QStringLiteral("VPN_SERVICE_DISPOSED"), QStringLiteral("The VPN service is shutting down"));
}

VpnClientException cancelled()
{
    return VpnClientException(QStringLiteral("VPN_CONNECT_CANCELLED"), QStringLiteral("VPN connection was cancelled"));
}

// Connecting counts as active, so a connect is also refused while the runtime is still bringing a
// tunnel up.
bool isActiveStatus(VpnConnectionStatus status)
{
    return status == VpnConnectionStatus::connected || status == VpnConnectionStatus::connecting;
}

// Rethrows the error to sort it by type. A VpnClientException passes unchanged, a
// BackendApiException keeps its code and message, and anything else gets one general code with the
// original as its cause. The pointer must not be null, because rethrowing a null exception_ptr is
// undefined.
VpnClientException normalizeError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const VpnClientException &e) {
        return e;
    } catch (const BackendApiException &e) {
        return VpnClientException(e.code(), e.message(), e);
    } catch (...) {
        return VpnClientException(QStringLiteral("VPN_CLIENT_OPERATION_FAILED"), QStringLiteral("The VPN operation failed"),
                                  std::current_exception());
    }
}

// Being a coroutine, it keeps the exception in the returned task, so _serialize can refuse a step
// without throwing from the call itself. A null error gives a default value instead.
template<typename T>
QCoro::Task<T> failed(std::exception_ptr error)
{
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return T{};
    }
}

// The failure of an operation as a value (QCoro keeps a task's own failure apart
// from its result, so a bare exception_ptr cannot be one).
struct Outcome {
    std::exception_ptr error;
};

QCoro::Task<Outcome> failureOf(QCoro::Task<void> task)
{
    Outcome outcome;
    try {
        co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// The wait of one connect for the runtime's confirmation. The first outcome wins;
// the waiting connect resumes on a later turn, never inside whoever decided it
// (a runtime that reports from deep inside its own work, a cancelling caller).
struct StatusWait {
    Scheduler *scheduler = nullptr;
    bool decided = false; // the connected signal completed
    bool done = false;    // the connect stopped waiting
    std::exception_ptr error;
    // Set when the connect suspends. It stays empty if the resumption turn runs first; `resumed`
    // then makes await_ready true and the connect does not suspend at all.
    std::coroutine_handle<> waiter;
    bool resumed = false;
    Timer timeout;
    Timer nextPoll;
    Timer resumption;

    // A null outcome means connected. A cancellation that arrives after a connected report is
    // ignored here, and the connect's own check after the wait picks it up.
    void decide(std::exception_ptr outcome)
    {
        if (decided) {
            return;
        }
        decided = true;
        error = std::move(outcome);
        timeout.cancel();
        nextPoll.cancel();
        // `this` lives as long as the awaiting frame, which only this resumption ends.
        resumption = scheduler->singleShot(Milliseconds(0), [this] {
            resumed = true;
            // The handle is emptied before it is resumed. Resuming can end the frame that owns
            // this wait, so no member may be touched after the call.
            if (auto h = std::exchange(waiter, {})) {
                h.resume();
            }
        });
    }
};

struct StatusWaitAwaiter {
    // Not owning: the awaiting frame holds the shared_ptr for as long as it is suspended.
    StatusWait *wait;
    bool await_ready() const noexcept { return wait->resumed; }
    void await_suspend(std::coroutine_handle<> h) { wait->waiter = h; }
    void await_resume() const
    {
        if (wait->error) {
            std::rethrow_exception(wait->error);
        }
    }
};

// Reads the runtime's status now and then every 200 ms until the wait is decided
// or over; the pending read-again timer dies with the wait.
void pollRuntimeStatus(std::shared_ptr<XrayRuntime> runtime, std::shared_ptr<StatusWait> wait);

QCoro::Task<void> readRuntimeStatusOnce(std::shared_ptr<XrayRuntime> runtime, std::shared_ptr<StatusWait> wait)
{
    std::exception_ptr error;
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    try {
        status = co_await runtime->getStatus();
    } catch (...) {
        error = std::current_exception();
    }
    // The status read can outlast the wait, since a signal, the time limit or a cancellation may
    // decide it first. The late answer is then dropped and no timer is armed.
    if (wait->done || wait->decided) {
        // the wait is over: nothing more to read
    } else if (error) {
        wait->decide(error);
    } else if (status == VpnConnectionStatus::connected) {
        wait->decide(nullptr);
    } else {
        // The timer is a member of the wait, so a shared_ptr in its callback would make the wait
        // own itself. Every status other than connected, error included, leads to another read,
        // until something decides the wait.
        std::weak_ptr<StatusWait> weak = wait;
        wait->nextPoll = wait->scheduler->singleShot(XrayVpnService::kStatusPollInterval, [runtime, weak] {
            if (auto w = weak.lock()) {
                pollRuntimeStatus(runtime, w);
            }
        });
    }
}

void pollRuntimeStatus(std::shared_ptr<XrayRuntime> runtime, std::shared_ptr<StatusWait> wait)
{
    if (!wait->done && !wait->decided) {
        detach(readRuntimeStatusOnce(std::move(runtime), std::move(wait)), QStringLiteral("VPN status poll"));
    }
}

} // namespace

// One connect call: cancelled once its completer is completed.
struct XrayVpnService::ConnectAttempt {
    // Cancelling only raises this flag. A step in progress is not interrupted; the connect notices
    // at its next check(). The wait for the runtime's status is the exception, as it registers a
    // listener in onCancel.
    bool isCancelled = false;
    std::vector<std::function<void()>> onCancel;

    void cancel()
    {
        if (isCancelled) {
            return;
        }
        isCancelled = true;
        // The listeners are moved out before they are called, so one that touches onCancel cannot
        // disturb the loop. The flag is already set, so a nested cancel() returns at once.
        auto listeners = std::move(onCancel);
        onCancel.clear();
        for (auto &listener : listeners) {
            listener();
        }
    }
    void check() const
    {
        if (isCancelled) {
            throw cancelled();
        }
    }
};

XrayVpnService::XrayVpnService(std::shared_ptr<XrayRuntime> runtime, XrayVpnServiceOptions options)
    : _runtime(std::move(runtime))
    , _options(std::move(options))
    , _backend(std::make_unique<BackendVpnService>(_options.backend))
{
    BackendSessionLedgerOptions sessions;
    sessions.scheduler = _options.scheduler;
    sessions.settings = _options.settings;
    // This callback, runCleanup and connectWaiting use a bare `this`, so the ledger must not call
    // them once the service is gone. tunnelStatus holds the runtime itself and does not depend on
    // the service.
    sessions.currentUserId = [this] { return _currentUserId(); };
    sessions.recordDiagnostics = _options.recordDiagnostics;
    sessions.tunnelStatus = [runtime = _runtime] { return runtime->getStatus(); };
    sessions.runCleanup = [this](std::function<QCoro::Task<void>()> step) { _runCleanupStep(std::move(step)); };
    sessions.connectWaiting = [this] { return !_pendingAttempts.empty(); };
    _sessions = std::make_unique<BackendSessionLedger>(_options.backend, std::move(sessions));
}

XrayVpnService::~XrayVpnService() = default;

// Queued steps capture this pointer to keep the service alive until they have run. It is null when
// no shared_ptr owns the service, and then nothing extends its life.
std::shared_ptr<XrayVpnService> XrayVpnService::_self() { return weak_from_this().lock(); }

Scheduler &XrayVpnService::_scheduler() const
{
    return _options.scheduler ? *_options.scheduler : Scheduler::instance();
}

std::shared_ptr<const VpnWireConfigMaterializer> XrayVpnService::_wireConfigs() const
{
    return _options.wireConfigs ? _options.wireConfigs : defaultWireConfigMaterializer();
}

QCoro::Task<std::optional<QString>> XrayVpnService::_currentUserId() const
{
    // The option takes precedence over the installed session. With neither, the user is none and a
    // new session is recorded without an owner.
    if (_options.currentUserId) {
        return _options.currentUserId();
    }
    if (BackendSession *session = installedBackendSession()) {
        return session->currentUserId();
    }
    return noSignedInUser();
}

void XrayVpnService::_recordDiagnostics(const QString &message) const
{
    recordDiagnostics(_options.recordDiagnostics, message);
}

// --- the chain -------------------------------------------------------------

template<typename T>
QCoro::Task<T> XrayVpnService::_serialize(std::function<QCoro::Task<T>()> step, bool allowAfterDisposeRequest)
{
    // Tested when a step is queued, not when it runs: a step queued before the disposal request
    // still gets its turn. After the request only the disposal step is let through, by means of
    // the flag.
    if (_disposed || (_disposeRequested && !allowAfterDisposeRequest)) {
        return failed<T>(std::make_exception_ptr(shuttingDown()));
    }
    return _chain.run<T>(std::move(step));
}

QCoro::Task<void> XrayVpnService::initialize()
{
    return _serialize<void>([this, self = _self()] { return _initializeInternal(); });
}

QCoro::Task<void> XrayVpnService::changeServer(QString)
{
    co_return;
}

void XrayVpnService::_throwIfDisposed() const
{
    if (_disposed) {
        throw VpnClientException(QStringLiteral("VPN_SERVICE_DISPOSED"), QStringLiteral("The VPN service has been disposed"));
    }
}

void XrayVpnService::_setError(const VpnClientException &error)
{
    _lastErrorCode = error.code();
    _lastErrorMessage = error.message();
}

void XrayVpnService::_clearError()
{
    _lastErrorCode.reset();
    _lastErrorMessage.reset();
}

void XrayVpnService::_resetBackendActivity()
{
    // Both values belong to one session. Clearing them means that the backend has to list the next
    // session as active before its inactive answers count.
    _backendInactiveCount = 0;
    _backendConfirmedActive = false;
}

// True when this call initialised the service (and so still owes the reconciliation).
QCoro::Task<bool> XrayVpnService::_initializeRuntimeAndRestore()
{
    _throwIfDisposed();
    bool initializedNow = false;
    if (!_initialized) {
        co_await _runtime->initialize();
        _sessions->restore();
        // Set only after the runtime and the restore have succeeded, so a failed initialisation is
        // attempted again by the next call that needs it.
        _initialized = true;
        initializedNow = true;
    }
    co_return initializedNow;
}

QCoro::Task<void> XrayVpnService::_initializeInternal()
{
    // Named first: g++ 12 mis-compiles a co_await inside a condition.
    const bool initializedNow = co_await _initializeRuntimeAndRestore();
    if (initializedNow) {
        co_await _sessions->reconcile();
    }
}

// A due clean-up of the backend sessions runs on the chain, in order with every
// other step; its failure (such as "VPN_SERVICE_DISPOSED") is swallowed.
void XrayVpnService::_runCleanupStep(std::function<QCoro::Task<void>()> step)
{
    // Without an owner (a service not made by make_shared) the step runs unowned.
    auto self = _self();
    detach(_serialize<void>([step = std::move(step), self] { return step(); }), [](std::exception_ptr) {});
}

// --- connect ---------------------------------------------------------------

QCoro::Task<void> XrayVpnService::connect(VpnConnectOptions options)
{
    // Raised at the call and not on the chain, so status reads already under way become stale at
    // once, even if this connect has to queue.
    ++_operationGeneration;
    auto attempt = std::make_shared<ConnectAttempt>();
    // Listed before the step is queued, so cancelPendingConnect() also reaches a connect that is
    // still waiting for its turn.
    _pendingAttempts.push_back(attempt);
    QCoro::Task<void> step = _serialize<void>(
        [this, self = _self(), options = std::move(options), attempt] { return _connectInternal(options, *attempt); });
    // Everything is passed as a parameter because parameters are kept in the coroutine frame.
    // Captures would live in the lambda object, which is gone once connect() returns.
    auto finish = [](QCoro::Task<void> step, std::shared_ptr<ConnectAttempt> attempt,
                     XrayVpnService *service) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await std::move(step);
        } catch (...) {
            error = std::current_exception();
        }
        // Runs after success and failure alike. An attempt left in the list would make
        // connectWaiting report a waiting connect for good.
        service->_removeAttempt(attempt);
        if (error) {
            std::rethrow_exception(error);
        }
    };
    return finish(std::move(step), std::move(attempt), this);
}

void XrayVpnService::_removeAttempt(const std::shared_ptr<ConnectAttempt> &attempt)
{
    std::erase(_pendingAttempts, attempt);
}

void XrayVpnService::cancelPendingConnect()
{
    // Works on a copy, so an attempt that leaves the list during the loop cannot invalidate the
    // iteration. Queued attempts are cancelled too and fail at their first check.
    const auto attempts = _pendingAttempts;
    for (const auto &attempt : attempts) {
        attempt->cancel();
    }
}

// What one connect has provisioned so far: the backend's reply, or a session the
// backend may hold although no usable reply came back; whose it is; the keys sent.
struct XrayVpnService::Provisioned {
    std::optional<BackendVpnConnectResult> reply;
    // Set only when the backend call threw, so it and `reply` are not both filled.
    std::optional<VpnActiveProvision> presumed;
    std::optional<QString> owner;
    std::optional<WireGuardKeyPair> keyPair;

    // The session a failed connect must release: none when the backend holds nothing.
    std::optional<VpnActiveProvision> held() const
    {
        // A reply takes precedence over a presumption. The owner is stamped on either one, because
        // neither source sets it here.
        std::optional<VpnActiveProvision> session =
            reply ? std::optional(BackendSessionLedger::provisionOf(*reply)) : presumed;
        if (session) {
            session->ownerUserId = owner;
        }
        return session;
    }
};

// The start the runtime is asked for: a profile URI (with its label) or a tunnel text.
struct XrayVpnService::TunnelStart {
    enum class Kind { profileUri, wireGuard, amneziaWg3 };
    Kind kind = Kind::profileUri;
    QString text;
    QString label;
};

QCoro::Task<void> XrayVpnService::_connectInternal(const VpnConnectOptions &options, ConnectAttempt &attempt)
{
    // A connect cancelled while it was queued ends here, before it has touched the runtime or the
    // backend.
    attempt.check();
    co_await _initializeInternal();
    attempt.check();
    _clearError();
    _resetBackendActivity();
    co_await _sessions->reconcile();

    // Makes the comparison with the protocol constants independent of case and outer blanks: " Abc
    // " becomes "ABC".
    const QString requested = options.protocol.trimmed().toUpper();
    _checkConnectable(requested, options.splitTunnelPolicy);
    const VpnConnectionStatus runtimeStatus = co_await _runtime->getStatus();
    // This refusal must stay outside the try block below. Compensation stops the runtime, which
    // here would end the tunnel that is already running.
    if (isActiveStatus(runtimeStatus)) {
        throw VpnClientException(QStringLiteral("VPN_ALREADY_ACTIVE"), QStringLiteral("A VPN tunnel is already active"));
    }

    // From here on the backend may hold a session: every failure is compensated.
    Provisioned provisioned;
    std::exception_ptr failure;
    try {
        // `provisioned` is filled through a reference, so what was obtained before a throw is
        // still known to the compensation.
        co_await _provision(options, requested, attempt, provisioned);
        const bool allowed = co_await _runtime->requestPermission();
        attempt.check();
        if (!allowed) {
            throw VpnClientException(QStringLiteral("VPN_PERMISSION_DENIED"), QStringLiteral("VPN permission was denied"));
        }
        // The reply is present here, because _provision() either stores one or throws.
        const TunnelStart tunnel = _tunnelStart(options, *provisioned.reply, provisioned.keyPair);
        const VpnSplitTunnelPolicy &policy = options.splitTunnelPolicy;
        switch (tunnel.kind) {
        case TunnelStart::Kind::profileUri:
            co_await _runtime->start(options.dnsServers, tunnel.label, tunnel.text, policy);
            break;
        case TunnelStart::Kind::wireGuard:
            co_await _runtime->startWireGuard(tunnel.text, options.dnsServers, policy);
            break;
        case TunnelStart::Kind::amneziaWg3:
            // No DNS servers are passed on this path; _tunnelStart() has already given them to the
            // materializer that writes the text.
            co_await _runtime->startAmneziaWg3(tunnel.text, policy);
            break;
        }
        attempt.check();
        co_await _waitForStatus(attempt);
        // Catches a cancellation that came after the wait was decided but before this connect
        // resumed. Without it, a cancelled connect would be confirmed.
        attempt.check();
        // Comes last, so the record made by _provision() stays pending until the tunnel is known
        // to be up.
        _sessions->confirm();
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a catch handler and the
        // compensation has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        std::optional<VpnActiveProvision> held = provisioned.held();
        co_await _compensateFailedConnect(std::move(held));
        throw _recordConnectFailure(failure);
    }
}

void XrayVpnService::_checkConnectable(const QString &requested, const VpnSplitTunnelPolicy &policy) const
{
    // These checks come before any key or session exists, so a refusal leaves nothing to release.
    if (requested != kProtocolAuto && requested != kProtocolVlessReality && requested != kProtocolHysteria2
        && requested != kProtocolWireGuard && requested != kProtocolAmneziaWg) {
        throw VpnClientException(QStringLiteral("VPN_CLIENT_PROTOCOL_NOT_READY"),
                                 requested + QStringLiteral(" is not yet available in the local tunnel engine"));
    }
    if (policy.requiresProcessAwareWindowsRuntime()) {
        // An AmneziaWG request has to pass both checks. Its own comes first so that the caller
        // gets the more specific code.
        if (requested == kProtocolAmneziaWg && !_runtime->supportsAmneziaWgSplitTunneling()) {
            throw VpnClientException(
                QStringLiteral("VPN_AMNEZIAWG_WINDOWS_SPLIT_NOT_READY"),
                QStringLiteral("Process-aware Windows split tunneling is not yet available for the native AmneziaWG service"));
        }
        if (!_runtime->supportsProcessAwareSplitTunneling()) {
            throw VpnClientException(QStringLiteral("VPN_SPLIT_TUNNEL_WINDOWS_RUNTIME_NOT_READY"),
                                     QStringLiteral("Windows app split tunneling requires the process-aware tunnel runtime"));
        }
    }
}

// The keys, the backend's session and its record, pending, in one write before
// anything else can fail or crash. `out` keeps what the backend may hold.
QCoro::Task<void> XrayVpnService::_provision(const VpnConnectOptions &options, const QString &requested,
                                             ConnectAttempt &attempt, Provisioned &out)
{
    attempt.check();
    // The keys come before the backend call because the public key is sent with it. An automatic
    // request gets a pair as well, since the backend may choose WireGuard. The profile protocols
    // send an empty key.
    if (requested == kProtocolWireGuard || requested == kProtocolAuto) {
        out.keyPair = co_await _runtime->generateWireGuardKeyPair();
    } else if (requested == kProtocolAmneziaWg) {
        out.keyPair = co_await _runtime->generateAmneziaWgKeyPair();
    }
    attempt.check();
    // Read before the session is requested, so that both a reply and a presumed session can be
    // tied to this user.
    out.owner = co_await _currentUserId();
    const QString publicKey = out.keyPair ? out.keyPair->publicKey : QString();
    try {
        out.reply = co_await _backend->connect(requested, publicKey, options.serverId);
    } catch (...) {
        // A failed call may still have left a session behind. The ledger judges that from the
        // exception, and the connect then releases whatever it presumes.
        out.presumed = _sessions->presumedAfterFailedConnect(std::current_exception(), requested, options.serverId);
        throw;
    }
    // The reply is already in `out`, so a cancellation here still releases the session, although
    // it has not been recorded yet.
    attempt.check();

    const QString provisioned = out.reply->protocol();
    // Only an automatic request leaves the choice to the backend. A WireGuard request answered
    // with Hysteria2 fails here, and the session is released by the compensation.
    if (provisioned != requested && requested != kProtocolAuto) {
        throw VpnClientException(QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"),
                                 QStringLiteral("Backend selected ") + provisioned + QStringLiteral(" for ") + requested);
    }
    _sessions->recordProvisioned(*out.reply, out.owner);
    attempt.check();
}

VpnClientException XrayVpnService::_recordConnectFailure(std::exception_ptr failure)
{
    const VpnClientException error = normalizeError(failure);
    // A cancellation is not kept as the last error. The exception is still returned, so the caller
    // of connect() learns of it.
    if (error.code() == QLatin1String("VPN_CONNECT_CANCELLED")) {
        _clearError();
    } else {
        _setError(error);
    }
    return error;
}

XrayVpnService::TunnelStart XrayVpnService::_tunnelStart(const VpnConnectOptions &options,
                                                         const BackendVpnConnectResult &reply,
                                                         const std::optional<WireGuardKeyPair> &keyPair) const
{
    // Taken from the reply and not from the request, which may have been automatic.
    const QString &protocol = reply.protocol();
    if (protocol == kProtocolVlessReality || protocol == kProtocolHysteria2) {
        // The label goes both into the URI and to the runtime: the server name "Berlin" gives
        // "Tovra · Berlin".
        const QString label = QStringLiteral("Tovra \u00B7 ") + options.serverName;
        return {TunnelStart::Kind::profileUri, XrayProfileUriBuilder::build(protocol, reply.configuration(), label),
                label};
    }
    // Whatever is not a profile protocol needs the private key, without which no tunnel text can
    // be written.
    if (!keyPair) {
        throw VpnClientException(QStringLiteral("VPN_WIREGUARD_KEY_GENERATION_FAILED"),
                                 protocol + QStringLiteral(" keys were not generated before provisioning"));
    }
    const auto config = reply.configuration().find("config");
    // The order of the tests matters: the end iterator must not be dereferenced, and reading a
    // non-string value as a string throws. A text of blanks only counts as missing.
    if (config == reply.configuration().end() || !config->is_string()
        || QString::fromStdString(config->get<std::string>()).trimmed().isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"),
                                 QStringLiteral("Backend ") + protocol + QStringLiteral(" configuration is missing"));
    }
    const QString template_ = QString::fromStdString(config->get<std::string>());
    const QStringList &routes = options.splitTunnelPolicy.routes;
    if (protocol != kProtocolAmneziaWg) {
        return {TunnelStart::Kind::wireGuard,
                _wireConfigs()->materializeWireGuard(options.dnsServers, routes, keyPair->privateKey, template_), {}};
    }
    // A missing version is an invalid response, while a version other than 3, such as 2, gets a
    // code of its own.
    if (!reply.protocolVersion()) {
        throw VpnClientException(QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"),
                                 QStringLiteral("Backend AmneziaWG protocolVersion is missing"));
    }
    if (*reply.protocolVersion() != 3) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_REQUIRED"),
                                 QStringLiteral("Tovra requires AmneziaWG protocol version 3"));
    }
    return {TunnelStart::Kind::amneziaWg3,
            _wireConfigs()->materializeAmneziaWg(options.dnsServers, routes, keyPair->privateKey, template_), {}};
}

QCoro::Task<void> XrayVpnService::_compensateFailedConnect(std::optional<VpnActiveProvision> held)
{
    // A failing stop is ignored, so that the backend session is still released.
    co_await failureOf(_runtime->stop());
    if (!held) {
        _sessions->clear();
    } else {
        VpnActiveProvision provision = *held;
        provision.pending = true;
        const bool released = co_await _sessions->release(provision);
        // The record is cleared only after a successful release. Otherwise it stays, so that the
        // owed release is not forgotten.
        if (released) {
            _sessions->clear();
        }
    }
}

QCoro::Task<void> XrayVpnService::_waitForStatus(ConnectAttempt &attempt)
{
    // A cancellation made before the listener below is registered would not reach it. Nothing
    // suspends between this check and the registration, so there is no gap.
    attempt.check();
    auto wait = std::make_shared<StatusWait>();
    wait->scheduler = &_scheduler();
    std::weak_ptr<StatusWait> weak = wait;
    VpnStatusStream &stream = _runtime->statusChanges();
    // Connected before the first poll, so a change during that read is not missed. The poll in
    // turn covers a runtime that was connected before anyone listened.
    const QMetaObject::Connection onStatus =
        QObject::connect(&stream, &VpnStatusStream::statusChanged, &stream, [weak](VpnConnectionStatus status) {
            auto w = weak.lock();
            if (w && status == VpnConnectionStatus::connected) {
                w->decide(nullptr);
            }
        });
    // The listener stays in the attempt after the wait has ended; the weak pointer then makes it
    // do nothing.
    attempt.onCancel.push_back([weak] {
        if (auto w = weak.lock()) {
            w->decide(std::make_exception_ptr(cancelled()));
        }
    });
    wait->timeout = wait->scheduler->singleShot(kConnectWait, [weak] {
        if (auto w = weak.lock()) {
            w->decide(std::make_exception_ptr(VpnClientException(
                QStringLiteral("VPN_LOCAL_START_TIMEOUT"), QStringLiteral("The local VPN tunnel did not become active in time"),
                TimeoutError())));
        }
    });
    pollRuntimeStatus(_runtime, wait);

    std::exception_ptr error;
    try {
        // The outcome is caught so that the clean-up below also runs after a timeout, a
        // cancellation or a failed read.
        co_await StatusWaitAwaiter{wait.get()};
    } catch (...) {
        error = std::current_exception();
    }
    // Tells a status read still in flight not to arm another timer.
    wait->done = true;
    wait->timeout.cancel();
    wait->nextPoll.cancel();
    QObject::disconnect(onStatus);
    if (error) {
        std::rethrow_exception(error);
    }
}

// --- disconnect ------------------------------------------------------------

QCoro::Task<void> XrayVpnService::disconnect()
{
    ++_operationGeneration;
    // Cancelled before queuing. Otherwise the disconnect would sit on the chain behind a connect
    // that may wait for its full time limit.
    cancelPendingConnect();
    return _serialize<void>([this, self = _self()] { return _disconnectInternal(); });
}

QCoro::Task<void> XrayVpnService::_disconnectInternal()
{
    std::exception_ptr initializeError;
    try {
        // The reconciliation is left out: this disconnect releases whatever is recorded.
        co_await _initializeRuntimeAndRestore();
    } catch (...) {
        initializeError = std::current_exception();
    }
    if (initializeError) {
        co_await _disconnectWithoutRuntime(initializeError);
    } else {
        _clearError();
        _resetBackendActivity();
        // A copy, so that the release works on the session as it was when the disconnect began.
        const VpnActiveProvision snapshot = _sessions->active();

        // Side by side: the release does not wait for the tunnel to stop. An owed
        // release is the ledger's to retry; the caller is not told.
        QCoro::Task<Outcome> stopping = failureOf(_runtime->stop());
        std::optional<QCoro::Task<bool>> releasing;
        if (snapshot.isRecorded()) {
            releasing.emplace(_sessions->release(snapshot));
        }
        const Outcome stopped = co_await std::move(stopping);
        const std::exception_ptr stopError = stopped.error;
        // Awaited even when the stop failed; the stop's error is thrown only after both have
        // ended.
        if (releasing) {
            co_await std::move(*releasing);
        }
        if (stopError) {
            const VpnClientException error = normalizeError(stopError);
            _setError(error);
            throw error;
        }
    }
}

// The runtime could not be readied (no engine), so this service never started a
// tunnel: nothing runs that a stop could end. What is left is the recorded session;
// with none, or once it is released, the disconnect has succeeded, so that a missing
// engine never blocks the application's exit.
QCoro::Task<void> XrayVpnService::_disconnectWithoutRuntime(std::exception_ptr initializeError)
{
    if (_disposed) {
        std::rethrow_exception(initializeError);
    }
    _clearError();
    _resetBackendActivity();
    // The failed initialisation may not have got as far as restoring the record, so it is loaded
    // here before deciding what is left to release.
    _sessions->restore();
    const VpnActiveProvision snapshot = _sessions->active();
    bool owed = false;
    if (snapshot.isRecorded()) {
        const bool released = co_await _sessions->release(snapshot);
        owed = !released;
    }
    if (owed) {
        // The caller gets the reason why the runtime was not ready, and only if the session could
        // not be released.
        const VpnClientException error = normalizeError(initializeError);
        _setError(error);
        throw error;
    }
}

// --- status ----------------------------------------------------------------

QCoro::Task<VpnConnectionStatus> XrayVpnService::getStatus()
{
    // Callers share a running read only within one generation. After a connect or disconnect call
    // the next caller starts its own.
    if (_sharedRead && _sharedReadGeneration == _operationGeneration && !_sharedRead->isDone()) {
        return _sharedRead->task();
    }
    const int generation = _operationGeneration;
    const quint64 readId = ++_readCounter;
    SharedTask<VpnConnectionStatus> read(_sharedStatusRead(generation, readId));
    // The read may finish before this line, when its own clearing of _sharedRead has already
    // passed. Storing it then would keep a finished task.
    if (!read.isDone()) {
        _sharedRead = read;
        _sharedReadGeneration = generation;
        _sharedReadId = readId;
    }
    return read.task();
}

QCoro::Task<VpnConnectionStatus> XrayVpnService::_sharedStatusRead(int generation, quint64 readId)
{
    const auto keepAlive = _self();
    std::exception_ptr error;
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    try {
        status = co_await _readStatus(generation);
    } catch (...) {
        error = std::current_exception();
    }
    // The id keeps an older read that ends late from clearing the entry of a newer one.
    if (_sharedRead && _sharedReadId == readId) {
        _sharedRead.reset();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return status;
}

bool XrayVpnService::_isCurrentRead(int generation, const VpnActiveProvision &snapshot) const
{
    // Comparing the session catches changes that do not raise the generation. For example, a
    // connect raises it when called but records its session later; a read begun in between is
    // stale.
    return !_disposed && !_disposeRequested && _operationGeneration == generation && _sessions->active() == snapshot;
}

// The coroutines of a status read keep one exit each: g++ 12 destroys the locals
// twice when a coroutine returns from the middle.
QCoro::Task<VpnConnectionStatus> XrayVpnService::_readStatus(int generation)
{
    std::optional<VpnConnectionStatus> answer; // none: answer a fresh runtime read
    const VpnActiveProvision snapshot = _sessions->active();
    if (_disposed || _disposeRequested) {
        answer = VpnConnectionStatus::disconnected;
    } else {
        const VpnConnectionStatus status = co_await _runtime->getStatus();
        if (_isCurrentRead(generation, snapshot)) {
            if (status != VpnConnectionStatus::connected) {
                // Any status other than connected breaks the row of inactive answers.
                _backendInactiveCount = 0;
                answer = status;
            } else {
                answer = co_await _crossCheckConnected(generation, snapshot);
            }
        }
    }
    // The read went stale, so its status may describe an earlier session. The runtime is asked
    // again, this time without the backend's check.
    if (!answer) {
        const VpnConnectionStatus fresh = co_await _runtime->getStatus();
        answer = fresh;
    }
    co_return *answer;
}

// A connected runtime, checked against the backend's list of sessions. None when
// the read went stale meanwhile.
QCoro::Task<std::optional<VpnConnectionStatus>> XrayVpnService::_crossCheckConnected(
    int generation, const VpnActiveProvision &snapshot)
{
    std::optional<VpnConnectionStatus> answer;
    std::optional<BackendVpnStatus> backendStatus;
    try {
        backendStatus = co_await _backend->getStatus();
    } catch (...) {
        // An unreachable backend says nothing about the session. The tunnel stays up, and the row
        // of inactive answers starts again.
        backendStatus.reset();
    }
    bool endSession = false;
    if (_isCurrentRead(generation, snapshot)) {
        if (!backendStatus) {
            _backendInactiveCount = 0;
            answer = VpnConnectionStatus::connected;
        } else if (_backendKeepsSession(*backendStatus, snapshot)) {
            answer = VpnConnectionStatus::connected;
        } else {
            endSession = true;
        }
    }
    if (endSession) {
        answer = co_await _endSessionTheBackendDropped(generation, snapshot);
    }
    co_return answer;
}

// Inactive is only believed of a session the backend once listed as active, and
// only on the second answer in a row.
bool XrayVpnService::_backendKeepsSession(const BackendVpnStatus &backendStatus, const VpnActiveProvision &snapshot)
{
    const std::optional<bool> active =
        snapshot.protocol ? backendStatus.isActiveForProtocol(*snapshot.protocol) : std::nullopt;
    // Traced from a fresh session: active, inactive, inactive counts 0, 1, 2, and the last answer
    // ends it. Active, inactive, unknown, inactive counts 0, 1, 0, 1 and keeps it. Without a
    // recorded protocol the answer is unknown.
    if (!active || !_backendConfirmedActive || *active) {
        if (active && *active) {
            _backendConfirmedActive = true;
        }
        _backendInactiveCount = 0;
        return true;
    }
    return ++_backendInactiveCount < 2;
}

// On the chain. None when the session had changed meanwhile.
QCoro::Task<std::optional<VpnConnectionStatus>> XrayVpnService::_endSessionTheBackendDropped(
    int generation, const VpnActiveProvision &snapshot)
{
    std::optional<VpnConnectionStatus> answer;
    std::exception_ptr stepError;
    int ended = 0;
    // Named first: g++ 12 destroys a temporary of a co_await expression twice.
    std::function<QCoro::Task<int>()> step = [this, self = _self(), snapshot, generation] {
        return _endInactiveSession(snapshot, generation);
    };
    try {
        ended = co_await _serialize<int>(std::move(step));
    } catch (...) {
        stepError = std::current_exception();
    }
    if (stepError) {
        // A failure is reported only if it still concerns the current session; otherwise the
        // answer stays none and the runtime is read again.
        if (_isCurrentRead(generation, snapshot)) {
            _setError(normalizeError(stepError));
            answer = VpnConnectionStatus::error;
        }
    } else if (ended) {
        answer = VpnConnectionStatus::disconnected;
    }
    co_return answer;
}

// 1 when it ended the session, 0 when the session had changed meanwhile.
QCoro::Task<int> XrayVpnService::_endInactiveSession(const VpnActiveProvision &snapshot, int generation)
{
    int ended = 0;
    // Checked again because the step may have waited behind a connect or disconnect that replaced
    // the session. Stopping then would end the wrong tunnel.
    if (!_disposed && !_disposeRequested && _operationGeneration == generation && _sessions->active() == snapshot) {
        _recordDiagnostics(QStringLiteral("backend_inactive_confirmed protocol=") + snapshot.protocol.value_or(QString()));
        // If the stop throws, the record and the count of 2 remain, so the next inactive answer
        // makes it 3 and the ending is tried again.
        co_await _runtime->stop();
        _sessions->clearIfMatches(snapshot);
        _backendInactiveCount = 0;
        _clearError();
        ended = 1;
    }
    co_return ended;
}

// --- data plane and disposal -------------------------------------------------

QCoro::Task<std::optional<bool>> XrayVpnService::probeConnectedDataPlane()
{
    std::optional<bool> answer;
    // For other protocols the answer is none, meaning not probed, rather than a failed probe.
    if (_sessions->active().protocol == kProtocolVlessReality) {
        const auto keepAlive = _self();
        answer = co_await _runtime->probeConnectedDataPlane();
    }
    co_return answer;
}

QCoro::Task<void> XrayVpnService::dispose()
{
    // Repeated calls share the first disposal, whether it is still running or already finished.
    if (!_disposeTask) {
        ++_operationGeneration;
        // Set before the step is queued, so that no new work can line up behind the disposal.
        _disposeRequested = true;
        _sessions->stop();
        _disposeTask = SharedTask<void>(
            _serialize<void>([this, self = _self()] { return _disposeInternal(); }, /*allowAfterDisposeRequest=*/true));
    }
    return _disposeTask->task();
}

QCoro::Task<void> XrayVpnService::_disposeInternal()
{
    if (!_disposed) {
        std::exception_ptr readError;
        if (_options.disconnectOnDispose && _initialized) {
            VpnConnectionStatus status = VpnConnectionStatus::disconnected;
            try {
                status = co_await _runtime->getStatus();
            } catch (...) {
                readError = std::current_exception();
            }
            // A recorded session is reason enough to disconnect even when the tunnel is down,
            // since the backend may still hold it.
            if (!readError && (_sessions->active().isRecorded() || status != VpnConnectionStatus::disconnected)) {
                // Called directly because this already runs on the chain: disconnect() would be
                // refused after the disposal request. Its failure must not prevent the disposal.
                co_await failureOf(_disconnectInternal());
            }
        }
        // Set before the runtime is disposed, so it holds even if that call throws.
        _disposed = true;
        co_await _runtime->dispose();
        // The failed status read is reported only now, after the runtime has been disposed.
        if (readError) {
            std::rethrow_exception(readError);
        }
    }
}

} // namespace tovra
