#pragma once

#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/xray_runtime.h"

#include <memory>

namespace tovra {

// The runtime VpnServiceFactory puts under the service: the Windows tunnel runtime
// on the process's own runner, environment, random source and clock, with the
// AmneziaWG tunnel-service controllers. Every Windows tool it starts goes through
// the Windows-tools layer. Where the engine is not packaged (always on a Linux
// build) a connect fails at once with VPN_WINDOWS_RUNTIME_MISSING. Its diagnostics
// lines go to `recordDiagnostics`.
std::shared_ptr<XrayRuntime> makeDefaultXrayRuntime(VpnDiagnosticsSink recordDiagnostics);

} // namespace tovra
