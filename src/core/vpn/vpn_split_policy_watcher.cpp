/*
 * Keeps a debounce timer and compares revision numbers to tell when a refresh is due and whether
 * another one is owed. noteChange raises the revision and arms the timer; a refresh then settles
 * its revision through commit or markUnresolved before endRefresh compares.
 */
#include "core/vpn/vpn_split_policy_watcher.h"

namespace tovra {

VpnSplitPolicyWatcher::VpnSplitPolicyWatcher(Scheduler &scheduler, bool storeLoaded)
    : _scheduler(scheduler)
    , _revision(storeLoaded ? 1 : 0)
{
}

void VpnSplitPolicyWatcher::noteChange(std::function<void()> refresh)
{
    ++_revision;
    arm(std::move(refresh));
}

void VpnSplitPolicyWatcher::arm(std::function<void()> refresh)
{
    // Cancelled even while a refresh runs, so that an older timer cannot fire into it.
    _timer.cancel();
    if (_refreshing) {
        return;
    }
    _timer = _scheduler.singleShot(kDebounce, std::move(refresh));
}

bool VpnSplitPolicyWatcher::endRefresh()
{
    _refreshing = false;
    // With revision 5 committed and 6 noted meanwhile, this is true.
    return _committedRevision != _revision && _unresolvedRevision != _revision;
}

void VpnSplitPolicyWatcher::commit(int revision, const QString &fingerprint)
{
    _committedFingerprint = fingerprint;
    _committedRevision = revision;
}

void VpnSplitPolicyWatcher::forget()
{
    _committedFingerprint.reset();
    _committedRevision = _revision;
}

QCoro::Task<void> VpnSplitPolicyWatcher::waitForSettlement(std::function<bool()> stopped)
{
    while (!stopped()) {
        const int revision = _revision;
        co_await _scheduler.sleep(kDebounce);
        if (revision == _revision) {
            break;
        }
    }
}

} // namespace tovra
