#pragma once

#include "core/vpn/model/vpn_network_identity.h"
#include "engine/async/scheduler.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// The checks that a wanted connection is still healthy: the 5 s poll, the physical
// network identity (a network that went or changed is no tunnel failure), and the
// cascade traffic probe (every 45 s; two lost answers in a row count as lost).
// It keeps the times and counts; what a finding does is the controller's.
//
// UI event loop only.
class VpnHealthMonitor {
public:
    static constexpr Milliseconds kInterval{5000};
    static constexpr Milliseconds kCascadeProbeInterval{45000};

    enum class NetworkChange { none, missing, changed };

    VpnHealthMonitor(Scheduler &scheduler, std::shared_ptr<VpnNetworkIdentitySource> identity);
    VpnHealthMonitor(const VpnHealthMonitor &) = delete;
    VpnHealthMonitor &operator=(const VpnHealthMonitor &) = delete;

    // Runs `tick` every 5 s while `active`, from the first call that makes it active;
    // stops when it is not.
    void sync(bool active, std::function<void()> tick);
    bool isPolling() const { return _timer.isActive(); }

    // One poll at a time: false while another runs. The poll ends when the scope does.
    class PollScope {
    public:
        explicit PollScope(VpnHealthMonitor &monitor);
        ~PollScope();
        PollScope(const PollScope &) = delete;
        PollScope &operator=(const PollScope &) = delete;
        bool isFirst() const { return _first; }

    private:
        VpnHealthMonitor &_monitor;
        bool _first;
    };

    // The identity text, the empty text with no physical network, none when it
    // cannot be told (also when the probe fails).
    QCoro::Task<std::optional<QString>> readNetworkIdentity();
    // Compares a read identity with the last one known and keeps it (an unknown
    // answer changes nothing).
    NetworkChange noteNetworkIdentity(const std::optional<QString> &identity);
    const std::optional<QString> &lastNetworkIdentity() const { return _lastIdentity; }
    void forgetNetworkIdentity() { _lastIdentity.reset(); }

    // A new tunnel is up: its first cascade probe is due in 45 s.
    void armCascadeProbe();
    // No tunnel to probe.
    void resetCascadeProbe();
    // True when a probe is due now; the next one is then due 45 s later.
    bool takeCascadeProbe();
    // Counts one answer (true: traffic flows, none: cannot tell); true when the
    // traffic counts as lost.
    bool countCascadeAnswer(std::optional<bool> answer);

private:
    Scheduler &_scheduler;
    std::shared_ptr<VpnNetworkIdentitySource> _identity;
    Timer _timer;
    bool _polling = false;
    std::optional<QString> _lastIdentity;
    std::optional<Milliseconds> _nextCascadeProbeAt;
    int _cascadeProbeFailures = 0;
};

} // namespace tovra
