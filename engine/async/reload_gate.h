#pragma once

#include <QCoro/QCoroTask>

namespace tovra {

// One load at a time, plus at most one quiet reload asked for while it runs:
// however often a reload is asked for during a load, one more load follows it.
class ReloadGate {
public:
    // A load is about to start: false while one runs, and the caller drops it.
    bool begin()
    {
        if (_running) {
            return false;
        }
        _running = true;
        return true;
    }

    // A quiet reload is asked for: true when no load runs, so the caller starts
    // it now; otherwise it waits behind the running load.
    bool requestReload()
    {
        if (_running) {
            _queued = true;
            return false;
        }
        return true;
    }

    // The running load ended: true when a reload waited behind it, which the
    // caller starts now.
    bool end()
    {
        _running = false;
        const bool again = _queued;
        _queued = false;
        return again;
    }

    bool isRunning() const { return _running; }
    bool hasQueuedReload() const { return _queued; }

private:
    bool _running = false;
    bool _queued = false;
};

// One load through `gate`, dropped while another runs. `load` (a QCoro::Task<bool>)
// answers false when its owner went away on the way, and nothing more is done;
// otherwise `settled` runs once the gate is free, and after it `reload` when a quiet
// reload waited behind the load.
template<typename Load, typename Settled, typename Reload>
QCoro::Task<void> runThroughGate(ReloadGate &gate, Load load, Settled settled, Reload reload)
{
    if (!gate.begin()) {
        co_return;
    }
    const bool stillThere = co_await load();
    if (!stillThere) {
        co_return;
    }
    const bool again = gate.end();
    settled();
    if (again) {
        reload();
    }
}

} // namespace tovra
