/*
 * Holds the state behind the health checks and leaves each reaction to the caller. The identity
 * check has two steps: readNetworkIdentity asks the source and turns an exception into no answer,
 * then noteNetworkIdentity compares the answer with the stored one. The cascade check pairs a due
 * time, asked by takeCascadeProbe, with a failure count fed by countCascadeAnswer.
 */
#include "core/vpn/vpn_health_monitor.h"

namespace tovra {

VpnHealthMonitor::VpnHealthMonitor(Scheduler &scheduler, std::shared_ptr<VpnNetworkIdentitySource> identity)
    : _scheduler(scheduler)
    , _identity(std::move(identity))
{
}

void VpnHealthMonitor::sync(bool active, std::function<void()> tick)
{
    if (!active) {
        _timer.cancel();
        return;
    }
    // A running timer keeps its phase and its first callback; the `tick` of a repeated call is
    // dropped.
    if (!_timer.isActive()) {
        _timer = _scheduler.periodic(kInterval, std::move(tick));
    }
}

VpnHealthMonitor::PollScope::PollScope(VpnHealthMonitor &monitor)
    : _monitor(monitor)
    , _first(!monitor._polling)
{
    _monitor._polling = true;
}

VpnHealthMonitor::PollScope::~PollScope()
{
    // A scope opened during another poll must not clear the flag, or a third poll could start
    // while the first still runs.
    if (_first) {
        _monitor._polling = false;
    }
}

QCoro::Task<std::optional<QString>> VpnHealthMonitor::readNetworkIdentity()
{
    std::optional<QString> identity;
    try {
        const std::optional<QString> answer = co_await _identity->readVpnNetworkIdentity();
        identity = answer;
    } catch (...) {
        // A probe that fails cannot tell.
    }
    co_return identity;
}

VpnHealthMonitor::NetworkChange VpnHealthMonitor::noteNetworkIdentity(const std::optional<QString> &identity)
{
    if (!identity) {
        return NetworkChange::none;
    }
    // The empty text is stored too, so "A", "", "A" gives none, missing, changed: a network that
    // returns counts as changed even when it is the same one.
    const std::optional<QString> previous = std::exchange(_lastIdentity, identity);
    if (identity->isEmpty()) {
        return NetworkChange::missing;
    }
    return previous && *previous != *identity ? NetworkChange::changed : NetworkChange::none;
}

void VpnHealthMonitor::armCascadeProbe()
{
    _nextCascadeProbeAt = _scheduler.monotonicNow() + kCascadeProbeInterval;
    _cascadeProbeFailures = 0;
}

void VpnHealthMonitor::resetCascadeProbe()
{
    _nextCascadeProbeAt.reset();
    _cascadeProbeFailures = 0;
}

bool VpnHealthMonitor::takeCascadeProbe()
{
    const Milliseconds now = _scheduler.monotonicNow();
    // With no due time set, as after resetCascadeProbe, a probe is due at once.
    if (_nextCascadeProbeAt && now < *_nextCascadeProbeAt) {
        return false;
    }
    _nextCascadeProbeAt = now + kCascadeProbeInterval;
    return true;
}

bool VpnHealthMonitor::countCascadeAnswer(std::optional<bool> answer)
{
    // The lost answers must be consecutive: false, none, false stays at one failure, since an
    // unknown answer clears the count as a good one does.
    if (answer && !*answer) {
        return ++_cascadeProbeFailures >= 2;
    }
    _cascadeProbeFailures = 0;
    return false;
}

} // namespace tovra
