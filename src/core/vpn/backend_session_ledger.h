#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/vpn_provision_store.h"
#include "engine/async/scheduler.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace tovra {

class BackendVpnService;
class BackendVpnConnectResult;

struct BackendSessionLedgerOptions {
    // Defaults: the process-wide scheduler and settings store.
    Scheduler *scheduler = nullptr;
    SettingsStore *settings = nullptr;
    // The signed-in user; none when it cannot be told.
    std::function<QCoro::Task<std::optional<QString>>()> currentUserId = nullptr;
    std::function<void(const QString &)> recordDiagnostics = nullptr;
    // The local tunnel's status: a recorded session whose tunnel runs is kept.
    std::function<QCoro::Task<VpnConnectionStatus>()> tunnelStatus = nullptr;
    // Runs a due clean-up where the owner orders its work (the service's chain);
    // by default it runs at once. A failure of the queued step is the owner's.
    std::function<void(std::function<QCoro::Task<void>()>)> runCleanup = nullptr;
};

// The backend sessions this client holds or may hold, and their record in the
// settings store (VpnProvisionStore): a session is recorded, pending, from the
// backend's answer (or from a connect whose answer may be lost) until its tunnel is
// confirmed or the backend has released it. A release the backend refused stays
// owed and is retried every 5 s; a record that is still owed fails the connect that
// finds it, so that a new provision never overwrites it, until it has failed
// kTriesBeforeGivingUp tries in a row: then it is given up, and said so, so that an
// owed record never locks the user out for good.
//
// What a release proves: an answer of 200 with `disconnected: true` settles the
// record, an automatic one too (its one session is found); a 404 only when the
// backend could have found what the release named (an allocation by its protocol and
// server, a wire session by its id); a refusal that asking again will not change
// (403, 400, 409, ...) gives that protocol up. Anything else may pass: the record
// stays owed.
//
// UI event loop only; the owner orders the calls (one at a time).
class BackendSessionLedger {
public:
    static constexpr Milliseconds kCleanupDelay{5000};
    // A minute of the clean-up's retries.
    static constexpr int kTriesBeforeGivingUp = 12;

    BackendSessionLedger(BackendVpnService &backend, BackendSessionLedgerOptions options);
    ~BackendSessionLedger();
    BackendSessionLedger(const BackendSessionLedger &) = delete;
    BackendSessionLedger &operator=(const BackendSessionLedger &) = delete;

    const VpnActiveProvision &active() const { return _active; }
    bool hasCleanupScheduled() const { return _cleanupTimer.isActive(); }

    // Reads the record as an earlier run left it. Throws SettingsStoreError when the
    // file is unusable.
    void restore();
    // The backend's reply to a connect, recorded pending in one write.
    void recordProvisioned(const BackendVpnConnectResult &reply, const std::optional<QString> &owner);
    // The tunnel is confirmed: the session is kept, no longer pending.
    void confirm();
    void clear();
    void clearIfMatches(const VpnActiveProvision &snapshot);

    // The session a connect that failed with `failure` leaves on the backend: from a
    // reply the client refused, or, when the answer may be lost, what the request
    // named. None when the backend holds nothing. Said so in the log.
    std::optional<VpnActiveProvision> presumedAfterFailedConnect(std::exception_ptr failure, const QString &requested,
                                                                 const QString &serverId) const;
    static VpnActiveProvision provisionOf(const BackendVpnConnectResult &reply);

    // Settles the record whose tunnel is not running (left pending by a failed start
    // or release, or confirmed with a tunnel that died with an earlier run). Fails
    // while the release is owed (the connect must not go on); the clean-up retries it.
    QCoro::Task<void> reconcile();
    // Releases `held` (the session of a failed connect, or the recorded one on a
    // disconnect) and clears its record if it is still the record. True when
    // released; otherwise it is recorded owed and the clean-up retries it. Never fails.
    QCoro::Task<bool> release(VpnActiveProvision held);

    // No clean-up from now on (the owner is going away).
    void stop();

private:
    enum class Answer { confirmed, gone, givenUp, mayPass };
    // What one try at a release left: the first refusal that may pass, none when
    // nothing is owed any more.
    struct Try {
        std::exception_ptr owed;
    };

    QCoro::Task<Try> _settle(const VpnActiveProvision &snapshot);
    QCoro::Task<Try> _releaseAsEach(const VpnActiveProvision &snapshot);
    QCoro::Task<Answer> _releaseAs(const QString &protocol, const VpnActiveProvision &snapshot,
                                   std::exception_ptr &error);
    void _keepOwed(const VpnActiveProvision &record);
    void _scheduleCleanup();
    QCoro::Task<void> _cleanupStep();
    void _persist();
    VpnProvisionStore _store() const;
    Scheduler &_scheduler() const;
    void _recordDiagnostics(const QString &line) const;

    BackendVpnService &_backend;
    BackendSessionLedgerOptions _options;
    VpnActiveProvision _active;
    // The record the tries below belong to (pending aside): how many failed in a row,
    // and the protocols of an automatic one that are known to hold nothing.
    std::optional<VpnActiveProvision> _tried;
    int _failedTries = 0;
    QSet<QString> _settledProtocols;
    Timer _cleanupTimer;
    bool _stopped = false;
};

} // namespace tovra
