#pragma once

#include <memory>
#include <string>

namespace tovra::os {

// One instance per user session. On Windows the named mutex "Local\Tovra.Client";
// elsewhere a lock file held with an exclusive lock plus a local socket on which
// the first instance hears that a second one started.
class InstanceGuard {
public:
    enum class Claim { First, AlreadyRunning, Failed };

    // `directory` holds the lock and the socket where there are such; empty means
    // the user's runtime folder. Ignored on Windows.
    explicit InstanceGuard(std::string directory = {});
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    Claim claim();
    // Second instance: restores and raises the first instance's window. False when
    // no window (or no listening first instance) was found.
    bool activateRunningInstance();
    // Closes the mutex (or the lock and the socket).
    void release();

    // First instance, where activation arrives on a socket: the descriptor to watch
    // for readability, or -1.
    int activationDescriptor() const;
    // Takes every pending activation request; true when there was at least one.
    bool takeActivationRequests();

private:
    struct State;
    std::unique_ptr<State> _state;
};

// The start of the process entry: claims the single instance. Returns the exit
// code when this process must end at once (1: no guard could be made; 0: another
// instance runs and was activated if its window was found), or -1 when this is
// the first instance and start-up goes on.
int claimSingleInstance(InstanceGuard &guard);

} // namespace tovra::os
