#pragma once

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

} // namespace tovra
