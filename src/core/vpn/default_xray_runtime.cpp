#include "core/vpn/default_xray_runtime.h"

#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_services.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "engine/async/scheduler.h"
#include "platform/platform_services.h"
#include "platform/windows_tools.h"

#include <optional>

namespace tovra {

namespace {

// The runtime with the Windows-tools layer that it and its controllers start every
// child through, so that the layer lives exactly as long as they do.
struct DefaultXrayRuntime {
    WindowsTools tools{processRunner(), environment()};
    std::optional<WindowsSingBoxRuntime> runtime;
};

} // namespace

std::shared_ptr<XrayRuntime> makeDefaultXrayRuntime(VpnDiagnosticsSink recordDiagnostics)
{
    auto made = std::make_shared<DefaultXrayRuntime>();
    WindowsSingBoxRuntime::Services services{made->tools, secureRandom(), Scheduler::instance(), systemHostLookup(),
                                             nullptr, nullptr};
    services.recordDiagnostics = std::move(recordDiagnostics);
    WindowsAmneziaWg3Controller::Options options;
#ifndef NDEBUG
    // A debug build also finds a service host below the working folder; the elevated
    // release build runs only the copy in its own folder.
    options.developmentCandidates = true;
#endif
    useWindowsAmneziaWgControllers(services, std::move(options));
    made->runtime.emplace(std::move(services));
    return std::shared_ptr<XrayRuntime>(made, &*made->runtime);
}

} // namespace tovra
