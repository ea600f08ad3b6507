/*
 * Treats the two AmneziaWG tunnel services as one: tells which of them run, and stops both. Each
 * controller is asked or stopped one after the other, and both are held by reference, so they must
 * outlive this object. A failed query in detect() reaches the caller instead of counting as not
 * running.
 */
#include "core/vpn/runtime/windows_amnezia_wg_tunnel_services.h"

namespace tovra {

WindowsAmneziaWgTunnelServices::WindowsAmneziaWgTunnelServices(WindowsAmneziaWgController &older,
                                                               WindowsAmneziaWg3Controller &current)
    : _older(older)
    , _current(current)
{
}

QCoro::Task<WindowsAmneziaWgTunnelServices::Running> WindowsAmneziaWgTunnelServices::detect()
{
    const bool olderRunning = co_await _older.isRunning();
    const bool currentRunning = co_await _current.isRunning();
    if (olderRunning && currentRunning) {
        co_return Running::both;
    }
    if (currentRunning) {
        co_return Running::amneziaWg3;
    }
    co_return olderRunning ? Running::amneziaWg : Running::none;
}

QCoro::Task<void> WindowsAmneziaWgTunnelServices::stopBoth()
{
    // Kept aside so that a failure of the first stop does not skip the second. When both fail, the
    // caller sees the first one and the second is dropped.
    std::exception_ptr failure;
    try {
        co_await _current.stop(false);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await _older.stop();
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tovra
