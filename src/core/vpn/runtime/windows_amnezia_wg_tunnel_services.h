#pragma once

#include "core/vpn/runtime/windows_amnezia_wg3_controller.h"
#include "core/vpn/runtime/windows_amnezia_wg_controller.h"

namespace tovra {

// The two AmneziaWG tunnel services the runtime may find: the older client's
// "Tovra-AWG" and the AmneziaWG 3 host's "Tovra-AWG3". Both running at once cannot
// be adopted, but must still be removable, so that disconnect and exit stay possible.
class WindowsAmneziaWgTunnelServices {
public:
    enum class Running { none, amneziaWg, amneziaWg3, both };

    WindowsAmneziaWgTunnelServices(WindowsAmneziaWgController &older, WindowsAmneziaWg3Controller &current);

    QCoro::Task<Running> detect();
    // Stops the AmneziaWG 3 tunnel and then removes the older one; both are tried,
    // and the first failure is passed on afterwards.
    QCoro::Task<void> stopBoth();

private:
    WindowsAmneziaWgController &_older;
    WindowsAmneziaWg3Controller &_current;
};

} // namespace tovra
