#pragma once

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"

namespace tovra {

// Gives the Windows runtime the real tunnel-service controllers (the older client's
// and the AmneziaWG 3 host's) where `services` has none yet. The factory that makes
// the client's runtime calls this; tests that leave them out get the stand-ins that
// find no service installed.
void useWindowsAmneziaWgControllers(WindowsSingBoxRuntime::Services &services,
                                    WindowsAmneziaWg3Controller::Options options = {});

} // namespace tovra
