#pragma once

#include "engine/async/scheduler.h"

namespace tovra {

// The delays between automatic reconnects: 2 s doubling per failed attempt up to
// 30 s (2, 4, 8, 16, 30, 30, ...). A wait for the network is 2 s and is no attempt,
// so the back-off goes on where it stopped once the network is back.
class VpnRecoveryBackoff {
public:
    static constexpr Milliseconds kBaseDelay{2000};
    static constexpr Milliseconds kNetworkWait{2000};
    static constexpr Milliseconds kMaxDelay{30000};

    // The delay before the next reconnect; raises the attempt unless it waits for the network.
    Milliseconds next(bool waitingForNetwork)
    {
        if (waitingForNetwork) {
            return kNetworkWait;
        }
        const int n = _attempt < 0 ? 0 : (_attempt > 4 ? 4 : _attempt);
        ++_attempt;
        const Milliseconds delay = kBaseDelay * (1 << n);
        return delay < kMaxDelay ? delay : kMaxDelay;
    }

    // Attempts counted since the last success or reset.
    int attempt() const { return _attempt; }
    void reset() { _attempt = 0; }

private:
    int _attempt = 0;
};

} // namespace tovra
