/*
 * Answers which physical networks the machine is on, as one string that can be compared with an
 * earlier one. A fixed PowerShell script prints the string, an injected executor runs it, and the
 * reader turns the result into text or into none for "unknown". The factory at the end wraps the
 * reader together with the tools and executor it needs.
 */
#include "core/vpn/windows/windows_vpn_network_identity.h"

#include "core/vpn/model/vpn_diagnostics.h"
#include "engine/async/scheduler.h"
#include "platform/platform_services.h"
#include "platform/windows_tools.h"

namespace tovra {

namespace {

// Sorting makes the text independent of the order in which Windows lists the routes, so an
// unchanged network gives an equal string. An adapter with two IPv4 addresses adds two entries.
// With no usable default route the script writes an empty string and still succeeds.
const char kScript[] = R"PS(
$ErrorActionPreference = 'Stop'
$keys = @()
foreach ($route in @(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue)) {
    $adapter = Get-NetAdapter -InterfaceIndex $route.InterfaceIndex -ErrorAction SilentlyContinue
    if (-not $adapter -or $adapter.Status -ne 'Up' -or $adapter.Name -like 'Tovra-TUN*') { continue }
    foreach ($ip in @(Get-NetIPAddress -InterfaceIndex $route.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue)) {
        $keys += "$($route.InterfaceIndex)|$($route.NextHop)|$($ip.IPAddress)"
    }
}
[Console]::Out.Write((@($keys | Sort-Object -Unique) -join ';'))
)PS";

} // namespace

WindowsVpnNetworkIdentity::WindowsVpnNetworkIdentity(WindowsProbeCommandExecutor &executor,
                                                     VpnDiagnosticsSink recordDiagnostics)
    : _executor(executor)
    , _recordDiagnostics(std::move(recordDiagnostics))
{
}

const QString &WindowsVpnNetworkIdentity::script()
{
    static const QString text = QString::fromUtf8(kScript);
    return text;
}

QCoro::Task<std::optional<QString>> WindowsVpnNetworkIdentity::readVpnNetworkIdentity()
{
    std::optional<WindowsProbeCommandResult> result;
    try {
        ProcessRequest request = WindowsTools::powerShellRequest(
            {.scriptId = QString::fromLatin1(kScriptId), .script = script(), .timeout = kTimeout, .silentProgress = true});
        result = co_await _executor.run(std::move(request), kTimeout);
    } catch (...) {
        // No answer is not a missing network; the caller treats none as unknown.
        co_return std::nullopt;
    }
    // Empty output with exit code 0 is a real answer, no network, and comes back as an empty
    // string. Only none means unknown.
    if (!result->timedOut && result->exitCode == 0) {
        co_return result->standardOutput.trimmed();
    }
    const QString timedOut = result->timedOut ? QStringLiteral("true") : QStringLiteral("false");
    recordDiagnostics(_recordDiagnostics,
                      QStringLiteral("network_probe_unknown exit=%1 timeout=%2").arg(result->exitCode).arg(timedOut));
    co_return std::nullopt;
}

namespace {

class SystemVpnNetworkIdentity final : public VpnNetworkIdentitySource {
public:
    explicit SystemVpnNetworkIdentity(VpnDiagnosticsSink recordDiagnostics)
        : _tools(processRunner(), environment())
        , _executor(_tools, Scheduler::instance())
        , _identity(_executor, std::move(recordDiagnostics))
    {
    }

    QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() override { return _identity.readVpnNetworkIdentity(); }

private:
    // Members are built in this order: _executor is constructed from _tools, and _identity keeps a
    // reference to _executor. Reordering them would hand out an object that does not exist yet.
    WindowsTools _tools;
    IoWindowsProbeCommandExecutor _executor;
    WindowsVpnNetworkIdentity _identity;
};

} // namespace

std::shared_ptr<VpnNetworkIdentitySource> makeSystemVpnNetworkIdentity(VpnDiagnosticsSink recordDiagnostics)
{
    return std::make_shared<SystemVpnNetworkIdentity>(std::move(recordDiagnostics));
}

} // namespace tovra
