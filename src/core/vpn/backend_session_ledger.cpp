#include "core/vpn/backend_session_ledger.h"

#include "core/api/backend_api_exception.h"
#include "core/vpn/backend/backend_vpn_service.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "engine/async/detach.h"
#include "platform/platform_services.h"

#include <QLoggingCategory>

#include <utility>

namespace tovra {

Q_LOGGING_CATEGORY(lcVpnSessions, "tovra.vpn.sessions")

namespace {

QCoro::Task<std::optional<QString>> noSignedInUser()
{
    co_return std::nullopt;
}

QCoro::Task<VpnConnectionStatus> noTunnel()
{
    co_return VpnConnectionStatus::disconnected;
}

bool isWire(const QString &protocol)
{
    return protocol == kProtocolWireGuard || protocol == kProtocolAmneziaWg;
}

// The backend no longer knows what the release named.
bool isAlreadyReleased(const BackendApiException &error)
{
    return error.statusCode() == 404 && error.code() == QLatin1String("VPN_RESOURCE_NOT_FOUND");
}

// A refusal that asking again will not change (403, 400, 409, ...). A lapsed sign-in,
// a time-out and a rate limit may pass, so those releases stay owed.
bool isRefusedForGood(const BackendApiException &error)
{
    const int status = error.statusCode();
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 425 && status != 429;
}

// A gateway's own error page (no code of the backend's): the backend behind it may
// have acted before the gateway gave up on it.
bool isGatewayFailure(const BackendApiException &error)
{
    const int status = error.statusCode();
    return (status == 502 || status == 503 || status == 504)
           && error.code() == QStringLiteral("HTTP_%1").arg(status);
}

// The connect was sent and no answer came back (connection cut, time-out, a reply
// that is not JSON, a reply cut off at the body cap, a gateway that gave up): the
// backend may have provisioned all the same.
bool answerMayBeLost(const BackendApiException &error)
{
    if (isGatewayFailure(error)) {
        return true;
    }
    return error.statusCode() == 0
           && (error.code() == QLatin1String("NETWORK_ERROR") || error.code() == QLatin1String("NETWORK_TIMEOUT")
               || error.code() == QLatin1String("INVALID_RESPONSE")
               || error.code() == QLatin1String("RESPONSE_TOO_LARGE"));
}

// What the automatic choice may have provisioned, in the order the releases go out:
// the WireGuard key the connect sent makes a wire session the likely one.
const QStringList &automaticChoices()
{
    static const QStringList choices{kProtocolWireGuard, kProtocolAmneziaWg, kProtocolVlessReality, kProtocolHysteria2};
    return choices;
}

// For an automatic connect whose protocol cannot be told, "AUTO": released as each
// protocol the choice can yield. None otherwise when the protocol cannot be told.
std::optional<VpnActiveProvision> provisionOfHeld(const BackendVpnHeldSession &held, const QString &requested)
{
    if (!held.protocol && requested != kProtocolAuto) {
        return std::nullopt;
    }
    VpnActiveProvision provision;
    provision.protocol = held.protocol ? held.protocol : std::optional<QString>(kProtocolAuto);
    provision.sessionId = held.sessionId;
    provision.allocationId = held.allocationId;
    provision.serverId = held.serverId;
    return provision;
}

// The record the tries count for: the same session whether pending or not.
VpnActiveProvision identityOf(VpnActiveProvision record)
{
    record.pending = false;
    return record;
}

} // namespace

BackendSessionLedger::BackendSessionLedger(BackendVpnService &backend, BackendSessionLedgerOptions options)
    : _backend(backend), _options(std::move(options))
{
}

BackendSessionLedger::~BackendSessionLedger() = default;

Scheduler &BackendSessionLedger::_scheduler() const
{
    return _options.scheduler ? *_options.scheduler : Scheduler::instance();
}

VpnProvisionStore BackendSessionLedger::_store() const
{
    return VpnProvisionStore(_options.settings ? *_options.settings : settingsStore());
}

void BackendSessionLedger::_recordDiagnostics(const QString &line) const
{
    recordDiagnostics(_options.recordDiagnostics, line);
}

// --- the record ----------------------------------------------------------------

void BackendSessionLedger::restore() { _active = _store().read(); }

void BackendSessionLedger::_persist() { _store().write(_active); }

VpnActiveProvision BackendSessionLedger::provisionOf(const BackendVpnConnectResult &reply)
{
    VpnActiveProvision provision;
    provision.protocol = reply.protocol();
    provision.sessionId = reply.session() ? std::optional<QString>(reply.session()->sessionId) : std::nullopt;
    provision.allocationId = reply.allocationId();
    provision.serverId = reply.server().serverId;
    return provision;
}

void BackendSessionLedger::recordProvisioned(const BackendVpnConnectResult &reply, const std::optional<QString> &owner)
{
    VpnActiveProvision provision = provisionOf(reply);
    provision.ownerUserId = owner;
    provision.pending = true;
    _active = provision;
    _persist();
}

void BackendSessionLedger::confirm()
{
    _active.pending = false;
    _persist();
}

void BackendSessionLedger::clear()
{
    _active = VpnActiveProvision();
    _store().clear();
    // Nothing is left for a clean-up to settle.
    _cleanupTimer.cancel();
}

void BackendSessionLedger::clearIfMatches(const VpnActiveProvision &snapshot)
{
    if (_active == snapshot) {
        clear();
    }
}

std::optional<VpnActiveProvision> BackendSessionLedger::presumedAfterFailedConnect(std::exception_ptr failure,
                                                                                  const QString &requested,
                                                                                  const QString &serverId) const
{
    std::optional<VpnActiveProvision> presumed;
    QString cause;
    try {
        std::rethrow_exception(failure);
    } catch (const BackendVpnConnectRefused &refused) {
        presumed = provisionOfHeld(refused.held(), requested);
        cause = refused.code();
    } catch (const BackendApiException &error) {
        if (answerMayBeLost(error)) {
            BackendVpnHeldSession held;
            if (requested != kProtocolAuto) {
                held.protocol = requested;
            }
            if (!serverId.trimmed().isEmpty()) {
                held.serverId = serverId.trimmed();
            }
            presumed = provisionOfHeld(held, requested);
            cause = error.code();
        }
    } catch (...) {
        // the backend answered nothing that it could have acted on
    }
    if (presumed) {
        qCInfo(lcVpnSessions).noquote() << "releasing a VPN session the backend may hold:" << *presumed->protocol
                                        << cause;
        _recordDiagnostics(QStringLiteral("backend_session_presumed protocol=") + *presumed->protocol
                           + QStringLiteral(" code=") + cause);
    }
    return presumed;
}

// --- settling ----------------------------------------------------------------------

QCoro::Task<void> BackendSessionLedger::reconcile()
{
    if (_active.isRecorded()) {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        QCoro::Task<VpnConnectionStatus> reading = _options.tunnelStatus ? _options.tunnelStatus() : noTunnel();
        const VpnConnectionStatus status = co_await std::move(reading);
        const bool tunnelDown = status == VpnConnectionStatus::disconnected || status == VpnConnectionStatus::error;
        if (status == VpnConnectionStatus::connected) {
            if (_active.pending) {
                confirm();
            }
        } else if (_active.pending || tunnelDown) {
            const VpnActiveProvision snapshot = _active;
            const Try attempt = co_await _settle(snapshot);
            if (!attempt.owed) {
                clearIfMatches(snapshot);
            } else {
                if (_active == snapshot) {
                    _keepOwed(snapshot);
                }
                std::rethrow_exception(attempt.owed);
            }
        }
    }
}

QCoro::Task<bool> BackendSessionLedger::release(VpnActiveProvision held)
{
    const Try attempt = co_await _settle(held);
    if (attempt.owed) {
        _keepOwed(held);
    } else {
        clearIfMatches(held);
    }
    co_return !attempt.owed;
}

void BackendSessionLedger::_keepOwed(const VpnActiveProvision &record)
{
    _active = record;
    _active.pending = true;
    _persist();
    _scheduleCleanup();
}

// One try at releasing `snapshot`, counted against it. A session another user
// provisioned is dropped: this user's token can never release it.
QCoro::Task<BackendSessionLedger::Try> BackendSessionLedger::_settle(const VpnActiveProvision &snapshot)
{
    const VpnActiveProvision identity = identityOf(snapshot);
    if (_tried != identity) {
        _tried = identity;
        _failedTries = 0;
        _settledProtocols.clear();
    }
    bool foreign = false;
    if (snapshot.ownerUserId) {
        std::optional<QString> current;
        try {
            QCoro::Task<std::optional<QString>> asking =
                _options.currentUserId ? _options.currentUserId() : noSignedInUser();
            current = co_await std::move(asking);
        } catch (...) {
            // the user cannot be told: the release is tried
        }
        foreign = current && !current->isEmpty() && *current != *snapshot.ownerUserId;
    }
    Try attempt;
    if (foreign) {
        qCInfo(lcVpnSessions) << "dropping a VPN session recorded for another account";
    } else {
        attempt = co_await _releaseAsEach(snapshot);
    }
    if (attempt.owed && ++_failedTries >= kTriesBeforeGivingUp) {
        // Owed for ever, it would fail every later connect: given up, and said so.
        const QString protocol = snapshot.protocol.value_or(QString());
        qCWarning(lcVpnSessions).noquote() << "giving up the release of a VPN session after" << _failedTries
                                           << "tries:" << protocol;
        _recordDiagnostics(QStringLiteral("backend_release_given_up protocol=") + protocol
                           + QStringLiteral(" tries=") + QString::number(_failedTries));
        attempt.owed = nullptr;
    }
    if (!attempt.owed) {
        _tried.reset();
        _failedTries = 0;
        _settledProtocols.clear();
    }
    co_return attempt;
}

// The record's own protocol, or each protocol the automatic choice can yield until
// one confirms the session. Every protocol is asked, whatever the others answered.
QCoro::Task<BackendSessionLedger::Try> BackendSessionLedger::_releaseAsEach(const VpnActiveProvision &snapshot)
{
    const QString recorded = snapshot.protocol.value_or(QString());
    const QStringList protocols = recorded == kProtocolAuto ? automaticChoices() : QStringList{recorded};
    Try attempt;
    bool confirmed = false;
    for (const QString &protocol : protocols) {
        if (confirmed || _settledProtocols.contains(protocol)) {
            continue;
        }
        std::exception_ptr error;
        const Answer answer = co_await _releaseAs(protocol, snapshot, error);
        if (answer == Answer::confirmed) {
            confirmed = true;
        } else if (answer == Answer::mayPass) {
            if (!attempt.owed) {
                attempt.owed = error;
            }
        } else {
            _settledProtocols.insert(protocol);
        }
    }
    if (confirmed) {
        attempt.owed = nullptr;
    }
    co_return attempt;
}

QCoro::Task<BackendSessionLedger::Answer> BackendSessionLedger::_releaseAs(const QString &protocol,
                                                                           const VpnActiveProvision &snapshot,
                                                                           std::exception_ptr &error)
{
    // A wire session is found by its id; an allocation by its protocol and server.
    const bool named = !isWire(protocol) || snapshot.sessionId.has_value();
    Answer answer = Answer::mayPass;
    try {
        const BackendVpnDisconnectResult result =
            co_await _backend.disconnect(protocol, snapshot.serverId, snapshot.sessionId);
        answer = result.alreadyReleased ? Answer::gone : Answer::confirmed;
    } catch (const BackendApiException &e) {
        if (e.statusCode() == 404 && !named) {
            // a backend that finds wire sessions by their id alone could not look
            error = std::current_exception();
        } else if (isAlreadyReleased(e)) {
            answer = Answer::gone;
        } else if (isRefusedForGood(e)) {
            qCWarning(lcVpnSessions).noquote() << "the backend refuses to release the VPN session for good:"
                                               << e.statusCode() << e.code();
            _recordDiagnostics(QStringLiteral("backend_release_refused status=") + QString::number(e.statusCode())
                               + QStringLiteral(" code=") + e.code());
            answer = Answer::givenUp;
        } else {
            error = std::current_exception();
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return answer;
}

// --- the clean-up ------------------------------------------------------------------

void BackendSessionLedger::_scheduleCleanup()
{
    if (_stopped || _cleanupTimer.isActive()) {
        return;
    }
    _cleanupTimer = _scheduler().singleShot(kCleanupDelay, [this] {
        _cleanupTimer = Timer();
        std::function<QCoro::Task<void>()> step = [this] { return _cleanupStep(); };
        if (_options.runCleanup) {
            _options.runCleanup(std::move(step));
        } else {
            detach(step(), QStringLiteral("VPN session clean-up"));
        }
    });
}

QCoro::Task<void> BackendSessionLedger::_cleanupStep()
{
    bool settled = false;
    try {
        co_await reconcile();
        settled = true;
    } catch (...) {
        qCInfo(lcVpnSessions) << "the backend still refuses to release the VPN session; retrying";
    }
    if (!settled) {
        // Scheduled already when the release stays owed; also when the tunnel could not be read.
        _scheduleCleanup();
    }
}

void BackendSessionLedger::stop()
{
    _stopped = true;
    _cleanupTimer.cancel();
}

} // namespace tovra
