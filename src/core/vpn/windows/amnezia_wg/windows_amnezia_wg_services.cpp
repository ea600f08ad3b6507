/*
 * Fills only the controller slots still empty in the runtime's services, building each controller
 * on the tools and scheduler held there.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_services.h"

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_controller.h"

namespace tovra {

void useWindowsAmneziaWgControllers(WindowsSingBoxRuntime::Services &services,
                                    WindowsAmneziaWg3Controller::Options options)
{
    // A store already set in `services` wins over the platform's one.
    TrustedFileStore &files = services.files ? *services.files : TrustedFileStore::platform();
    if (!services.amneziaWg) {
        services.amneziaWg = std::make_unique<WindowsAmneziaWgController>(services.tools, services.scheduler);
    }
    // `options` is consumed only when this slot is empty; otherwise it has no effect.
    if (!services.amneziaWg3) {
        services.amneziaWg3 =
            std::make_unique<WindowsAmneziaWg3Controller>(services.tools, files, services.scheduler, std::move(options));
    }
}

} // namespace tovra
