/*
 * Turns the guard's claim into a number: 1 for failure, 0 after trying to wake the running
 * instance, -1 for first.
 */
#include "runner/os/instance_guard.h"

namespace tovra::os {

int claimSingleInstance(InstanceGuard &guard)
{
    switch (guard.claim()) {
    case InstanceGuard::Claim::Failed:
        return 1;
    case InstanceGuard::Claim::AlreadyRunning:
        guard.activateRunningInstance();
        guard.release();
        return 0;
    case InstanceGuard::Claim::First:
        break;
    }
    return -1;
}

} // namespace tovra::os
