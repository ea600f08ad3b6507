#include "core/vpn/default_xray_runtime.h"

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_services.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "engine/async/scheduler.h"
#include "platform/platform_services.h"

namespace tovra {

std::shared_ptr<XrayRuntime> makeDefaultXrayRuntime()
{
    WindowsSingBoxRuntime::Services services{processRunner(), environment(), secureRandom(), Scheduler::instance(),
                                             systemHostLookup(), nullptr, nullptr};
    WindowsAmneziaWg3Controller::Options options;
#ifndef NDEBUG
    // A debug build also finds a service host below the working folder; the elevated
    // release build runs only the copy in its own folder.
    options.developmentCandidates = true;
#endif
    useWindowsAmneziaWgControllers(services, std::move(options));
    return std::make_shared<WindowsSingBoxRuntime>(std::move(services));
}

} // namespace tovra
