#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/vpn_recovery_backoff.h"
#include "engine/async/scheduler.h"
#include "engine/async/shared_task.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tovra {

class SettingsStore;

// How a connected target is shown: under the automatic choice by the target itself,
// else by the selection the target was resolved for (which the user may have
// changed since, while a recovery still reconnects the old target).
struct VpnTargetLabel {
    bool automatic = true;
    QString selection;
};

// The wish to stay connected and the way back to it: the intent (the target of the
// last confirmed connect, also stored for the next start of the application), the
// back-off between reconnects and the timer of the next one. A generation tells a
// reconnect that fires late whether it is still the one that was wanted.
//
// UI event loop only.
class VpnRecovery {
public:
    static inline const QString kIntentKey = QStringLiteral("vpn_recovery_intent");

    VpnRecovery(Scheduler &scheduler, SettingsStore &settings, std::function<void(const QString &)> record);
    VpnRecovery(const VpnRecovery &) = delete;
    VpnRecovery &operator=(const VpnRecovery &) = delete;

    bool wantsConnection() const { return _wantsConnection; }
    const std::optional<VpnConnectOptions> &intent() const { return _intent; }
    const std::optional<VpnTargetLabel> &intentLabel() const { return _intentLabel; }
    // Raised whenever the intent is replaced, so an answer can tell it is still the same target.
    quint64 intentSerial() const { return _intentSerial; }
    // A connection is wanted and there is a target to go back to.
    bool canRecover() const { return _wantsConnection && _intent.has_value(); }
    int generation() const { return _generation; }
    // The reconnect of `generation` is still wanted.
    bool isCurrent(int generation) const { return _wantsConnection && _generation == generation; }
    bool isScheduled() const { return _timer.isActive(); }

    // The user asked to connect: a scheduled reconnect is dropped, the wish stands.
    void want();
    // The user replaced the connection with new settings: it is wanted, with no
    // scheduled reconnect touched.
    void wantReplacement() { _wantsConnection = true; }
    // The wish is gone: intent, back-off and timer are dropped; the stored intent too
    // unless `keepStored` (a shutdown keeps it for the next start).
    enum class Stored { clear, keep };
    void cancel(Stored stored = Stored::clear);
    // A fresh connect starts without the old target, stored or not.
    void forgetIntent();
    // The connected target becomes the intent (stored) and the back-off starts over.
    void commit(const VpnConnectOptions &target, const VpnTargetLabel &label);
    // A tunnel an earlier run left up is adopted with the stored intent, when one
    // can be read (none when it is missing or damaged).
    std::optional<VpnConnectOptions> adoptStored(const VpnTargetLabel &label);
    // Another target for the next reconnect (the direct node behind a cascade); the label stays.
    void retarget(const VpnConnectOptions &target);

    // Schedules the next reconnect after the back-off's delay; false when none is
    // wanted or one is already scheduled. `fire` gets the generation it was scheduled for.
    bool schedule(const QString &reason, bool waitingForNetwork, std::function<void(int generation)> fire);
    // After a reconnect ran: whether it ended waiting for the network.
    bool waitsForNetwork() const { return _waitsForNetwork; }
    void setWaitsForNetwork(bool waits) { _waitsForNetwork = waits; }

    // Completes once every write of the stored intent has ended.
    QCoro::Task<void> drainWrites();

private:
    void _setIntent(std::optional<VpnConnectOptions> intent);
    void _store(const std::optional<VpnConnectOptions> &intent);

    Scheduler &_scheduler;
    SettingsStore &_settings;
    std::function<void(const QString &)> _record;

    bool _wantsConnection = false;
    std::optional<VpnConnectOptions> _intent;
    std::optional<VpnTargetLabel> _intentLabel;
    quint64 _intentSerial = 0;
    int _generation = 0;
    VpnRecoveryBackoff _backoff;
    Timer _timer;
    bool _waitsForNetwork = false;
    SharedTask<void> _writeTail;
};

} // namespace tovra
