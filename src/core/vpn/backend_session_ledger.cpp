#include "core/vpn/backend_session_ledger.h"

#include "core/api/backend_api_exception.h"
#include "core/api/repeatable_calls.h"
#include "core/vpn/backend/backend_vpn_service.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "engine/async/detach.h"
#include "platform/platform_services.h"

#include <QLoggingCategory>

#include <algorithm>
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

// What a release of `record` names: an allocation is found by its protocol and server
// alone, so records that differ in their allocation id only are settled by one release.
VpnActiveProvision releaseOf(VpnActiveProvision record)
{
    record.allocationId.reset();
    record.pending = false;
    return record;
}

// Whether releasing `owed` as `protocol` could free what `holding` holds: an
// allocation is found by its protocol and server, and a wire release without a
// session id may be taken for every session of that protocol on the server.
bool mayReach(const QString &protocol, const VpnActiveProvision &owed, const VpnActiveProvision &holding)
{
    if (!holding.isRecorded()) {
        return false;
    }
    const bool sameServer = !owed.serverId || !holding.serverId || *owed.serverId == *holding.serverId;
    const bool sameProtocol = *holding.protocol == kProtocolAuto || *holding.protocol == protocol;
    return sameServer && sameProtocol && (!isWire(protocol) || !owed.sessionId || owed.sessionId == holding.sessionId);
}

} // namespace

namespace {

BackendHttpClientOptions withReleaseTimeout(BackendHttpClientOptions client)
{
    client.timeout = std::min(client.timeout.value_or(BackendHttpClient::kDefaultTimeout),
                              BackendSessionLedger::kReleaseTimeout);
    return client;
}

// No answer in time: the backend is slow or away, and the next release of the same
// try would wait as long.
bool isUnanswered(const BackendApiException &error)
{
    return error.statusCode() == 0 && error.code() == QLatin1String("NETWORK_TIMEOUT");
}

} // namespace

BackendSessionLedger::BackendSessionLedger(BackendHttpClientOptions client, BackendSessionLedgerOptions options)
    : _backend(std::make_unique<BackendVpnService>(withReleaseTimeout(std::move(client)))), _options(std::move(options))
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

void BackendSessionLedger::restore()
{
    _active = _store().read();
    if (!_owedRestored) {
        for (const VpnActiveProvision &record : _store().readOwed()) {
            _owed.push_back({record, {}});
        }
        _owedRestored = true;
        _owedFailedRounds = 0;
        _scheduleOwedRetry();
    }
}

void BackendSessionLedger::_persist() { _store().write(_active); }

QList<VpnActiveProvision> BackendSessionLedger::owed() const
{
    QList<VpnActiveProvision> records;
    for (const Owed &entry : _owed) {
        records.append(entry.record);
    }
    return records;
}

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
    _forgetTries();
}

void BackendSessionLedger::clear()
{
    _active = VpnActiveProvision();
    _store().clear();
    // Nothing is left in the record for a clean-up to settle.
    _cleanupTimer.cancel();
    _forgetTries();
    // An owed release may have waited for the record's session to end: soon, now.
    _retryOwedSoon();
}

void BackendSessionLedger::_retryOwedSoon()
{
    if (!_owed.empty() && !_owedRound && _owedFailedRounds > 0) {
        _owedTimer.cancel();
        _owedFailedRounds = 0;
        _scheduleOwedRetry();
    }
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
        if (RepeatableCalls::answerMayBeLost(error)) {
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
    if (_owedSkippedFor) {
        // Another user than the one whose sign-in kept an owed release waiting.
        const std::optional<QString> current = co_await _signedInUser();
        if (_owedSkippedFor && current != _owedSkippedFor) {
            _owedSkippedFor.reset();
            _retryOwedSoon();
        }
    }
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
            } else if (attempt.deferred) {
                if (_active == snapshot) {
                    _oweInBackground(snapshot, _failedTries, attempt.foreign);
                }
            } else {
                if (_active == snapshot) {
                    _keepOwed(snapshot);
                }
                if (attempt.error) {
                    std::rethrow_exception(attempt.error);
                }
            }
        }
    }
}

QCoro::Task<bool> BackendSessionLedger::release(VpnActiveProvision held)
{
    const Try attempt = co_await _settle(held);
    bool left = true;
    if (!attempt.owed) {
        clearIfMatches(held);
    } else if (attempt.deferred) {
        _oweInBackground(held, _failedTries, attempt.foreign);
    } else {
        _keepOwed(held);
        left = false;
    }
    co_return left;
}

void BackendSessionLedger::_keepOwed(const VpnActiveProvision &record)
{
    _active = record;
    _active.pending = true;
    _persist();
    _scheduleCleanup();
}

// The record leaves the record for the owed list, in one write, and connects go on.
void BackendSessionLedger::_oweInBackground(const VpnActiveProvision &record, int tries, bool foreign)
{
    VpnActiveProvision deferred = record;
    deferred.pending = true;
    const VpnActiveProvision identity = identityOf(deferred);
    const auto same = std::find_if(_owed.begin(), _owed.end(), [&](const Owed &entry) {
        return releaseOf(entry.record) == releaseOf(deferred);
    });
    if (same == _owed.end()) {
        _owed.push_back({deferred, _settledProtocols});
    } else {
        // One release settles both: what either may still hold stays owed.
        same->settledProtocols.intersect(_settledProtocols);
    }
    while (_owed.size() > size_t(kMostOwed)) {
        // The oldest has failed the longest; the newest are the likeliest still held.
        const QString dropped = _owed.front().record.protocol.value_or(QString());
        _owed.erase(_owed.begin());
        qCWarning(lcVpnSessions).noquote() << "too many owed VPN session releases; dropping the oldest:" << dropped;
        _recordDiagnostics(QStringLiteral("backend_release_dropped protocol=") + dropped + QStringLiteral(" owed=")
                           + QString::number(kMostOwed));
    }
    const bool wasTheRecord = _active.isRecorded() && identityOf(_active) == identity;
    _forgetTries();
    if (wasTheRecord) {
        _active = VpnActiveProvision();
        _cleanupTimer.cancel();
        _store().clearOwing(owed());
    } else {
        _store().writeOwed(owed());
    }
    const QString protocol = deferred.protocol.value_or(QString());
    if (foreign) {
        qCInfo(lcVpnSessions).noquote() << "a VPN session of another account waits for its owner's sign-in:"
                                        << protocol;
        _recordDiagnostics(QStringLiteral("backend_release_awaits_owner protocol=") + protocol);
    } else {
        qCWarning(lcVpnSessions).noquote() << "the backend still refuses to release a VPN session after" << tries
                                           << "tries; retrying it in the background:" << protocol;
        _recordDiagnostics(QStringLiteral("backend_release_deferred protocol=") + protocol + QStringLiteral(" tries=")
                           + QString::number(tries));
    }
    _scheduleOwedRetry();
}

void BackendSessionLedger::_forgetTries()
{
    _tried.reset();
    _failedTries = 0;
    _settledProtocols.clear();
}

QCoro::Task<std::optional<QString>> BackendSessionLedger::_signedInUser() const
{
    std::optional<QString> current;
    try {
        QCoro::Task<std::optional<QString>> asking = _options.currentUserId ? _options.currentUserId() : noSignedInUser();
        current = co_await std::move(asking);
    } catch (...) {
        // the user cannot be told
    }
    if (current && current->isEmpty()) {
        current.reset();
    }
    co_return current;
}

// A session another user provisioned: this user's token cannot release it, but it is
// still owed, and its owner's next sign-in can. The user who cannot be told: tried.
QCoro::Task<bool> BackendSessionLedger::_isForeign(const VpnActiveProvision &snapshot)
{
    bool foreign = false;
    if (snapshot.ownerUserId) {
        const std::optional<QString> current = co_await _signedInUser();
        foreign = current && *current != *snapshot.ownerUserId;
    }
    co_return foreign;
}

// One try at releasing the record `snapshot`, counted against it: past its minute of
// holding connects back (or its tries), an owed one is deferred to the background.
QCoro::Task<BackendSessionLedger::Try> BackendSessionLedger::_settle(const VpnActiveProvision &snapshot)
{
    const VpnActiveProvision identity = identityOf(snapshot);
    if (_tried != identity) {
        _forgetTries();
        _tried = identity;
        _firstTryAt = _scheduler().monotonicNow();
    }
    Try attempt;
    const bool foreign = co_await _isForeign(snapshot);
    if (foreign) {
        // Never tried with this token, and never holding this user's connects back.
        attempt.owed = true;
        attempt.deferred = true;
        attempt.foreign = true;
    } else {
        attempt = co_await _releaseAsEach(snapshot, _settledProtocols, nullptr);
        if (attempt.owed) {
            ++_failedTries;
            attempt.deferred = _failedTries >= kTriesHoldingConnects
                               || _scheduler().monotonicNow() - _firstTryAt >= kHoldingWindow;
        } else {
            _forgetTries();
        }
    }
    co_return attempt;
}

// The record's own protocol, or each protocol the automatic choice can yield until
// one confirms the session. Every protocol is asked, whatever the others answered,
// except one whose release could free what `holding` holds: that one waits.
QCoro::Task<BackendSessionLedger::Try> BackendSessionLedger::_releaseAsEach(const VpnActiveProvision &snapshot,
                                                                             QSet<QString> &settledProtocols,
                                                                             const VpnActiveProvision *holding)
{
    const QString recorded = snapshot.protocol.value_or(QString());
    const QStringList protocols = recorded == kProtocolAuto ? automaticChoices() : QStringList{recorded};
    Try attempt;
    bool confirmed = false;
    bool unanswered = false;
    for (const QString &protocol : protocols) {
        if (confirmed || settledProtocols.contains(protocol)) {
            continue;
        }
        std::exception_ptr error;
        Answer answer = Answer::waits;
        if (!unanswered && (!holding || !mayReach(protocol, snapshot, *holding))) {
            answer = co_await _releaseAs(protocol, snapshot, error);
        }
        unanswered = unanswered || answer == Answer::unanswered;
        if (answer == Answer::confirmed) {
            confirmed = true;
        } else if (answer == Answer::mayPass || answer == Answer::unanswered || answer == Answer::waits) {
            attempt.owed = true;
            if (!attempt.error) {
                attempt.error = error;
            }
        } else {
            settledProtocols.insert(protocol);
        }
    }
    if (confirmed) {
        attempt = Try();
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
            co_await _backend->disconnect(protocol, snapshot.serverId, snapshot.sessionId);
        answer = result.alreadyReleased ? Answer::gone : Answer::confirmed;
    } catch (const BackendApiException &e) {
        if (isAlreadyReleased(e) && !named) {
            // A backend that finds wire sessions by their id alone could not look, and
            // no later try can name more: the one release that ends unconfirmed.
            qCWarning(lcVpnSessions).noquote() << "giving up a VPN session release that names no session:" << protocol;
            _recordDiagnostics(QStringLiteral("backend_release_given_up protocol=") + protocol
                               + QStringLiteral(" status=404 code=") + e.code());
            answer = Answer::givenUp;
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
            if (isUnanswered(e)) {
                answer = Answer::unanswered;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return answer;
}

// --- the clean-up of the record ------------------------------------------------------

void BackendSessionLedger::_run(std::function<QCoro::Task<void>()> step)
{
    if (_options.runCleanup) {
        _options.runCleanup(std::move(step));
    } else {
        detach(step(), QStringLiteral("VPN session clean-up"));
    }
}

void BackendSessionLedger::_scheduleCleanup()
{
    if (_stopped || _cleanupTimer.isActive()) {
        return;
    }
    _cleanupTimer = _scheduler().singleShot(kCleanupDelay, [this] {
        _cleanupTimer = Timer();
        _run([this] { return _cleanupStep(false); });
    });
}

// A clean-up step that finds a connect waiting behind it goes behind the connect, once.
bool BackendSessionLedger::_yieldsToConnect(bool yielded) const
{
    return !yielded && _options.connectWaiting && _options.connectWaiting();
}

QCoro::Task<void> BackendSessionLedger::_cleanupStep(bool yielded)
{
    bool settled = false;
    if (_yieldsToConnect(yielded)) {
        _run([this] { return _cleanupStep(true); });
        settled = true;
    } else {
        try {
            co_await reconcile();
            settled = true;
        } catch (...) {
            qCInfo(lcVpnSessions) << "the backend still refuses to release the VPN session; retrying";
        }
    }
    if (!settled) {
        // Scheduled already when the release stays owed; also when the tunnel could not be read.
        _scheduleCleanup();
    }
}

// --- the owed list, in the background ------------------------------------------------

// One timer for the whole list: 5 s after it was last tried when that settled one,
// doubling with each round that settled none, up to kOwedRetryCap.
void BackendSessionLedger::_scheduleOwedRetry()
{
    if (_stopped || _owed.empty() || _owedTimer.isActive() || _owedRound) {
        return;
    }
    const int doublings = std::min(_owedFailedRounds, 16);
    const Milliseconds delay = std::min(Milliseconds(kCleanupDelay.count() << doublings), kOwedRetryCap);
    _owedTimer = _scheduler().singleShot(delay, [this] {
        _owedTimer = Timer();
        _owedRound = true;
        _owedRoundSettled = false;
        _owedLeft = owed();
        for (VpnActiveProvision &record : _owedLeft) {
            record = identityOf(record);
        }
        _queueOwedStep();
    });
}

// One owed release a step, so that a connect queued meanwhile waits for one at most.
void BackendSessionLedger::_queueOwedStep(bool yielded)
{
    _run([this, yielded] { return _owedStep(yielded); });
}

QCoro::Task<void> BackendSessionLedger::_owedStep(bool yielded)
{
    const bool yields = !_stopped && _yieldsToConnect(yielded);
    if (yields) {
        _queueOwedStep(true);
    } else if (!_stopped) {
        std::optional<VpnActiveProvision> next;
        while (!next && !_owedLeft.isEmpty()) {
            const VpnActiveProvision identity = _owedLeft.takeFirst();
            if (std::any_of(_owed.begin(), _owed.end(),
                            [&](const Owed &entry) { return identityOf(entry.record) == identity; })) {
                next = identity;
            }
        }
        if (next) {
            co_await _retryOwed(*next);
        }
    }
    if (yields) {
        // the round goes on behind the connect
    } else if (!_stopped && !_owedLeft.isEmpty()) {
        _queueOwedStep();
    } else {
        _owedRound = false;
        _owedLeft.clear();
        if (!_stopped) {
            _owedFailedRounds = _owedRoundSettled ? 0 : _owedFailedRounds + 1;
            _scheduleOwedRetry();
        }
    }
}

QCoro::Task<void> BackendSessionLedger::_retryOwed(VpnActiveProvision identity)
{
    const auto find = [this, &identity] {
        return std::find_if(_owed.begin(), _owed.end(),
                            [&](const Owed &entry) { return identityOf(entry.record) == identity; });
    };
    const auto it = find();
    if (it != _owed.end()) {
        const VpnActiveProvision record = it->record;
        QSet<QString> settled = it->settledProtocols;
        Try attempt;
        std::optional<QString> current;
        if (record.ownerUserId) {
            current = co_await _signedInUser();
        }
        const bool foreign = current && *current != *record.ownerUserId;
        if (foreign) {
            // Kept for its owner: their next sign-in (or this one's end) tries it again soon.
            _owedSkippedFor = current;
        } else {
            // Never what the record holds now: such a release waits until it ends.
            attempt = co_await _releaseAsEach(record, settled, &_active);
        }
        const auto now = find();
        if (now != _owed.end() && !foreign) {
            if (attempt.owed) {
                now->settledProtocols = settled;
            } else {
                _owed.erase(now);
                _store().writeOwed(owed());
                _owedRoundSettled = true;
                const QString protocol = record.protocol.value_or(QString());
                qCInfo(lcVpnSessions).noquote() << "an owed VPN session release is settled:" << protocol;
                _recordDiagnostics(QStringLiteral("backend_owed_release_settled protocol=") + protocol);
            }
        }
    }
}

void BackendSessionLedger::stop()
{
    _stopped = true;
    _cleanupTimer.cancel();
    _owedTimer.cancel();
    _owedRound = false;
    _owedLeft.clear();
}

} // namespace tovra
