/*
 * Gathers the PowerShell texts that the golden-file and parsing tests go through, each with its
 * id. A script comes from the class that owns it, is wrapped in a request by WindowsTools, and is
 * then read back out of that request, so an entry holds the text as sent rather than as its owner
 * wrote it. Two helpers build the request in the two ways the client does. No script is run.
 */
#include "tests/powershell/powershell_script_catalogue.h"

#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_route_context.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_router.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_controller.h"
#include "core/vpn/windows/windows_runtime_probe_runner.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"
#include "features/settings/data/windows_startup_service.h"
#include "features/split_tunneling/data/windows_split_app_catalog_service.h"
#include "platform/windows_tools.h"
#include "tests/support/fake_platform.h"
#include "tests/support/powershell_golden.h"

namespace tovra {

namespace {

using namespace std::chrono_literals;

// The client's own features start PowerShell through the shared tools layer.
PowerShellScript shared(const char *id, QString script)
{
    // The 1 s timeout only fills the field, because just the id and the text are taken from the
    // request. Both are read from the request, not from the parameters, so they are what a runner
    // would be given.
    const ProcessRequest request =
        WindowsTools::powerShellRequest(PowerShellCall{QString::fromLatin1(id), std::move(script), 1s, {}, {}});
    return {request.scriptId, sentPowerShellText(request)};
}

// The tunnel runtime and the AmneziaWG controllers through the runtime's tools.
PowerShellScript runtime(const char *id, QString script)
{
    // Sets silentProgress, which shared() leaves at its default; the fields not named here keep
    // their defaults too. List a script through the helper that matches how its owner sends it, so
    // that the request is built with the same options.
    const ProcessRequest request = WindowsTools::powerShellRequest(
        {.scriptId = QString::fromLatin1(id), .script = std::move(script), .timeout = 1s, .silentProgress = true});
    return {request.scriptId, sentPowerShellText(request)};
}

QString adapterExists(const char *adapterName)
{
    // The script is made for a given adapter name, so the catalogue holds one entry per adapter,
    // each under its own id and so with its own golden file.
    return AmneziaWgTunnelService::adapterExistsScript(QString::fromLatin1(adapterName));
}

} // namespace

// Ids must be unique, and each is also the name of a golden file: "awg3.hash" is kept as
// awg3.hash.ps1. Adding, renaming or removing an entry therefore needs the same change among the
// golden files, or the golden test fails.
QList<PowerShellScript> powershellScriptCatalogue()
{
    using Startup = WindowsStartupService;
    using Discovery = WindowsSplitAppCatalogService;
    using Probes = WindowsRuntimeProbeRunner;
    using Awg = WindowsAmneziaWgController;
    using Awg3 = WindowsAmneziaWg3Controller;
    using Split = WindowsAwg3SplitRouter;
    // Where the owner has a constant for its id, the entry uses it and follows a rename. The ids
    // written out as literals do not, so they have to be kept the same by hand as the ids the
    // scripts are sent under.
    return {
        shared(Startup::kReadTaskScriptId, Startup::readTaskScript()),
        shared(Startup::kEnableTaskScriptId, Startup::enableTaskScript()),
        shared(Startup::kDisableTaskScriptId, Startup::disableTaskScript()),
        shared(Discovery::startAppsScriptId, Discovery::startAppsScript()),
        shared(Discovery::shortcutTargetsScriptId, Discovery::shortcutTargetsScript()),
        shared(Discovery::packagedAppsScriptId, Discovery::packagedAppsScript()),
        runtime(WindowsSingBoxRuntime::kPermissionScriptId, WindowsSingBoxRuntime::permissionScript()),
        runtime(WindowsSingBoxRuntime::kEngineListScriptId, WindowsSingBoxRuntime::engineListScript()),
        runtime(Probes::kTunReadyScriptId, Probes::tunReadyScript()),
        runtime(Probes::kDataPlaneScriptId, Probes::dataPlaneScript()),
        runtime(Probes::kDpiBypassScriptId, Probes::dpiBypassScript()),
        runtime(Probes::kTunAbsentScriptId, Probes::tunAbsentScript()),
        runtime(WindowsVpnNetworkIdentity::kScriptId, WindowsVpnNetworkIdentity::script()),
        runtime("awg.discover", Awg::discoveryScript()),
        runtime("awg.adapter-exists", adapterExists(Awg::kAdapterName)),
        runtime("awg3.adapter-exists", adapterExists(Awg3::kAdapterName)),
        runtime("awg3.split-adapter-exists", adapterExists(Split::kAdapterName)),
        runtime("awg3.split-identify", Split::identifyProcessScript()),
        runtime("awg3.split-terminate", Split::terminateProcessScript()),
        runtime("awg3.hash", Awg3::hashScript()),
        runtime("awg3.endpoint-route", Awg3::prepareEndpointScript()),
        runtime("awg3.endpoint-route-remove", Awg3::removeEndpointScript()),
        runtime("awg3.dns-apply", Awg3::applyDnsScript()),
        runtime("awg3.dns-reset", Awg3::resetDnsScript()),
        runtime(WindowsAwg3RouteContextResolver::kScriptId, WindowsAwg3RouteContextResolver::captureScript()),
    };
}

} // namespace tovra
