#pragma once

#include "engine/async/scheduler.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tovra {

// Follows the split-tunnelling store for the connection: every change raises the
// revision, and a refresh is due 500 ms after the last change (a burst of edits
// becomes one reconnect). It remembers the policy the tunnel was started with (its
// fingerprint and revision), so that a refresh that finds the same policy leaves
// the tunnel alone, and a revision that could not be resolved is not retried until
// the store changes again.
//
// UI event loop only.
class VpnSplitPolicyWatcher {
public:
    static constexpr Milliseconds kDebounce{500};

    // `storeLoaded`: the store had its rules at the start (revision 1, else 0).
    VpnSplitPolicyWatcher(Scheduler &scheduler, bool storeLoaded);
    VpnSplitPolicyWatcher(const VpnSplitPolicyWatcher &) = delete;
    VpnSplitPolicyWatcher &operator=(const VpnSplitPolicyWatcher &) = delete;

    int revision() const { return _revision; }
    const std::optional<QString> &committedFingerprint() const { return _committedFingerprint; }

    // The store changed: a new revision, and `refresh` runs after the debounce
    // unless a refresh is running (that one arms again when it ends).
    void noteChange(std::function<void()> refresh);
    // (Re)starts the debounce.
    void arm(std::function<void()> refresh);
    void stop() { _timer.cancel(); }

    // A running refresh; ending it tells whether another one is owed.
    bool isRefreshing() const { return _refreshing; }
    void beginRefresh() { _refreshing = true; }
    bool endRefresh();

    // The tunnel runs with this policy, resolved at `revision`.
    void commit(int revision, const QString &fingerprint);
    // The policy resolved at `revision` is the committed one: nothing to do.
    void acceptUnchanged(int revision) { _committedRevision = revision; }
    // No tunnel runs: nothing to compare with, nothing owed.
    void forget();
    // The committed policy cannot be told (an adopted tunnel whose policy failed to resolve).
    void forgetFingerprint() { _committedFingerprint.reset(); }
    // The policy of `revision` cannot be resolved (or compared): not retried until the next change.
    void markUnresolved(int revision) { _unresolvedRevision = revision; }

    // Completes once the store has been quiet for the debounce, or `stopped` says so.
    QCoro::Task<void> waitForSettlement(std::function<bool()> stopped);

private:
    Scheduler &_scheduler;
    int _revision;
    int _committedRevision = 0;
    std::optional<QString> _committedFingerprint;
    std::optional<int> _unresolvedRevision;
    Timer _timer;
    bool _refreshing = false;
};

} // namespace tovra
