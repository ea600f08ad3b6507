#pragma once

#include "core/api/backend_http_client.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/vpn_provision_store.h"
#include "engine/async/scheduler.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Whether a connect waits on the owner's order behind a due clean-up: the clean-up
    // then goes behind it once.
    std::function<bool()> connectWaiting = nullptr;
};

// The backend sessions this client holds or may hold, and their record in the
// settings store (VpnProvisionStore): a session is recorded, pending, from the
// backend's answer (or from a connect whose answer may be lost) until its tunnel is
// confirmed or the backend has released it.
//
// What is owed and what holds connects back are two things. A release the backend
// refused stays owed and is retried every 5 s; while it is the record it fails the
// connect that finds it, so that a new provision never overwrites it, for its first
// minute of tries (kHoldingWindow, kTriesHoldingConnects at most). Then it leaves the
// record for the list of owed releases beside it (kept across restarts, kMostOwed at
// most, one entry for records one release settles), the connect goes on, and the list is retried in the background, from 5 s
// doubling to one try every kOwedRetryCap, until the backend confirms each.
//
// What a release proves: an answer of 200 with `disconnected: true` settles the
// record, an automatic one too (its one session is found); a 404 when the backend
// could have found what the release named (an allocation by its protocol and server,
// a wire session by its id). A 404 to a wire release without a session id is the
// answer no try can change (a backend that finds wire sessions by their id alone):
// that protocol is given up at once, and said so. A refusal that asking again will
// not change (403, 400, 409, ...) gives that protocol up too. Anything else may pass:
// the release stays owed.
//
// A session another account provisioned cannot be released with this user's token,
// and is still owed: it never holds this user's connects back (it goes to the owed
// list at once, said so in the log), and the owed list passes it over while another
// account is signed in, until its owner's sign-in tries it again.
//
// UI event loop only; the owner orders the calls (one at a time), and runs the
// background retries one release a step, in that same order.
class BackendSessionLedger {
public:
    static constexpr Milliseconds kCleanupDelay{5000};
    // How long an owed record holds connects back: its first minute of retries, and
    // no more tries than a minute of them (a release that times out takes longer).
    static constexpr Milliseconds kHoldingWindow{60000};
    static constexpr int kTriesHoldingConnects = 12;
    // The background retries of the owed list back off to one every 5 minutes.
    static constexpr Milliseconds kOwedRetryCap{300000};
    // More owed releases than this: the oldest is dropped, and said so. A record joins
    // the list after twelve failed tries or a minute of them (each a connect's or a
    // 5 s retry's), and records one release settles are one entry: an hour's outage
    // would take a connect pressed more than once a second all through it.
    static constexpr int kMostOwed = 512;
    // A release waits this long for its answer: a release is tried again until it is
    // confirmed, and a connect behind it waits for it. A try at a record ends at its
    // first release that got no answer in time; its other protocols wait for the next.
    static constexpr Milliseconds kReleaseTimeout{5000};

    // Releases go through a backend client of the ledger's own, made from `client`
    // with the short time-out above.
    BackendSessionLedger(BackendHttpClientOptions client, BackendSessionLedgerOptions options);
    ~BackendSessionLedger();
    BackendSessionLedger(const BackendSessionLedger &) = delete;
    BackendSessionLedger &operator=(const BackendSessionLedger &) = delete;

    const VpnActiveProvision &active() const { return _active; }
    // The releases owed apart from the record, oldest first.
    QList<VpnActiveProvision> owed() const;
    bool hasCleanupScheduled() const { return _cleanupTimer.isActive() || _owedTimer.isActive() || _owedRound; }
    // The next background round of the owed list is waiting for its time.
    bool hasOwedRetryScheduled() const { return _owedTimer.isActive(); }

    // Reads the record as an earlier run left it, and the releases it still owed
    // (whose retries start again). Throws SettingsStoreError when the file is unusable.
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
    // while the release is owed and still holds connects back; the clean-up retries it.
    QCoro::Task<void> reconcile();
    // Releases `held` (the session of a failed connect, or the recorded one on a
    // disconnect) and clears its record if it is still the record. True when nothing
    // of it is left in the record: released, or owed in the background. Otherwise it
    // is recorded owed and the clean-up retries it. Never fails.
    QCoro::Task<bool> release(VpnActiveProvision held);

    // No clean-up from now on (the owner is going away); what is owed stays stored.
    void stop();

private:
    enum class Answer { confirmed, gone, givenUp, mayPass, unanswered, waits };
    // What one try at a release left.
    struct Try {
        bool owed = false;
        // The first refusal that may pass (none when the release only waits).
        std::exception_ptr error;
        // Owed, and past holding connects back: it goes on in the background.
        bool deferred = false;
        // Another account's, not tried: it waits for its owner.
        bool foreign = false;
    };
    struct Owed {
        VpnActiveProvision record;
        // The protocols of an automatic one known to hold nothing.
        QSet<QString> settledProtocols;
    };

    QCoro::Task<Try> _settle(const VpnActiveProvision &snapshot);
    QCoro::Task<std::optional<QString>> _signedInUser() const;
    QCoro::Task<bool> _isForeign(const VpnActiveProvision &snapshot);
    QCoro::Task<Try> _releaseAsEach(const VpnActiveProvision &snapshot, QSet<QString> &settledProtocols,
                                    const VpnActiveProvision *holding);
    QCoro::Task<Answer> _releaseAs(const QString &protocol, const VpnActiveProvision &snapshot,
                                   std::exception_ptr &error);
    void _keepOwed(const VpnActiveProvision &record);
    void _oweInBackground(const VpnActiveProvision &record, int tries, bool foreign);
    void _forgetTries();
    void _scheduleCleanup();
    QCoro::Task<void> _cleanupStep(bool yielded);
    void _scheduleOwedRetry();
    void _retryOwedSoon();
    void _queueOwedStep(bool yielded = false);
    QCoro::Task<void> _owedStep(bool yielded);
    bool _yieldsToConnect(bool yielded) const;
    QCoro::Task<void> _retryOwed(VpnActiveProvision identity);
    void _run(std::function<QCoro::Task<void>()> step);
    void _persist();
    VpnProvisionStore _store() const;
    Scheduler &_scheduler() const;
    void _recordDiagnostics(const QString &line) const;

    std::unique_ptr<BackendVpnService> _backend;
    BackendSessionLedgerOptions _options;
    VpnActiveProvision _active;
    // The record the tries below belong to (pending aside): how many failed in a row
    // and when the first of them began, and the protocols of an automatic one that are
    // known to hold nothing.
    std::optional<VpnActiveProvision> _tried;
    int _failedTries = 0;
    Milliseconds _firstTryAt{0};
    QSet<QString> _settledProtocols;
    Timer _cleanupTimer;
    // The owed list, its retry timer, and the round in progress: what is still to be
    // tried in it, whether any was settled, and how many rounds in a row settled none.
    std::vector<Owed> _owed;
    bool _owedRestored = false;
    Timer _owedTimer;
    bool _owedRound = false;
    QList<VpnActiveProvision> _owedLeft;
    bool _owedRoundSettled = false;
    int _owedFailedRounds = 0;
    // The signed-in user for whom the last round kept another account's release waiting.
    std::optional<QString> _owedSkippedFor;
    bool _stopped = false;
};

} // namespace tovra
