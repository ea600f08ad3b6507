/*
 * Runs four PowerShell scripts that wait for, test or remove parts of the tunnel, and turns each
 * run into a status with its output. The public waits pack their values into an environment map
 * and go through _runPowerShell(), which executes the script, records its end and has
 * mapWindowsProbeCommandResult() translate the exit code. The scripts and that function share the
 * meaning of the codes, so they must be changed together. A timed-out traffic wait is followed by
 * a second, short lookup, and absence waits for one adapter name are shared through a map of
 * pending runs.
 */
#include "core/vpn/windows/windows_runtime_probe_runner.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "platform/windows_tools.h"

namespace tovra {

namespace {

// Every 250 ms the engine process is tested first, so its death is reported as 2 and not waited
// out. The adapter named Tovra-TUN counts as usable unless it is disabled; one with another name,
// compared with case, must be Up. Usable adapter and start line have to hold in the same round.
// The last line on standard error tells which of the two was lacking when the time ran out.
const char kTunReady[] = R"PS(
$name = $env:TOVRA_TUN_NAME
$enginePid = [int]$env:TOVRA_ENGINE_PID
$logPath = $env:TOVRA_ENGINE_LOG_PATH
$isolated = $name -cne 'Tovra-TUN'
$sw = [System.Diagnostics.Stopwatch]::StartNew()
while ($sw.ElapsedMilliseconds -lt 30000) {
    if (-not (Get-Process -Id $enginePid -ErrorAction SilentlyContinue)) { exit 2 }
    $adapter = Get-NetAdapter -Name $name -ErrorAction SilentlyContinue
    $started = $true
    if ($logPath) {
        $started = [bool](Select-String -LiteralPath $logPath -SimpleMatch -Pattern 'sing-box started (' -List -ErrorAction SilentlyContinue)
    }
    if ($adapter) {
        if ($isolated) { $usable = $adapter.Status -eq 'Up' } else { $usable = $adapter.Status -ne 'Disabled' }
        if ($usable -and $started) { exit 0 }
    }
    Start-Sleep -Milliseconds 250
}
[Console]::Error.WriteLine("Tovra TUN adapter was not ready; adapter=$([bool]$adapter) started=$started")
exit 3
)PS";

// One successful request to either address is enough. The --fail option makes curl treat HTTP
// error answers as failures. The limit is tested only at the start of a round, so a round begun
// just before it can last about 6.5 s more: two requests of up to 3 s each and the 500 ms pause. A
// run that the executor cuts off meanwhile is mapped to the same timeout status as exit 3.
const char kDataPlane[] = R"PS(
$curl = $env:TOVRA_CURL_PATH
$enginePid = [int]$env:TOVRA_ENGINE_PID
$limit = [int64]$env:TOVRA_PROBE_LIMIT_MS
$sw = [System.Diagnostics.Stopwatch]::StartNew()
if (-not $curl -or -not (Test-Path -LiteralPath $curl -PathType Leaf)) {
    [Console]::Error.WriteLine('curl.exe is unavailable')
    exit 4
}
$urls = @($env:TOVRA_PROBE_URL_1, $env:TOVRA_PROBE_URL_2)
$last = -1
while ($sw.ElapsedMilliseconds -lt $limit) {
    if (-not (Get-Process -Id $enginePid -ErrorAction SilentlyContinue)) { exit 2 }
    foreach ($url in $urls) {
        & $curl --ipv4 --silent --fail --connect-timeout 2 --max-time 3 --output NUL $url
        $last = $LASTEXITCODE
        if ($last -eq 0) { exit 0 }
    }
    Start-Sleep -Milliseconds 500
}
[Console]::Error.WriteLine("HTTPS readiness probe timed out; last_curl_exit=$last")
exit 3
)PS";

// Exit 1, nothing found, maps to failed. That is no error here: waitForDataPlane() only asks
// whether the run was ready and printed the marker.
const char kDpiBypass[] = R"PS(
$found = @(Get-Process -Name 'winws', 'winws2' -ErrorAction SilentlyContinue)
if ($found.Count -gt 0) {
    [Console]::Out.WriteLine('TOVRA_WINWS_PRESENT')
    exit 0
}
exit 1
)PS";

// Collects the device ids from both the adapter and the device list, since a leftover may show up
// in just one of them, and drops duplicates. The pattern takes the name itself and numbered
// copies: for Tovra-TUN also "Tovra-TUN #2", but not "Tovra-TUN-a". Nothing to remove ends the run
// at once with 0. While any sing-box process runs the removal is refused with 4, so callers must
// end their engine first. After the removals it polls until both lists are empty.
const char kTunAbsent[] = R"PS(
$name = $env:TOVRA_TUN_NAME
$pnputil = $env:TOVRA_PNPUTIL_PATH
$pattern = '^' + [regex]::Escape($name) + '(?: #\d+)?$'
$ErrorActionPreference = 'Stop'
try {
    $adapters = @(Get-NetAdapter -Name $name -IncludeHidden -ErrorAction SilentlyContinue)
    $devices = @(Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Where-Object { $_.FriendlyName -cmatch $pattern })
    $ids = @(@($devices | ForEach-Object { $_.InstanceId }) + @($adapters | Where-Object { $_.PnPDeviceID } | ForEach-Object { $_.PnPDeviceID }) | Sort-Object -Unique)
    if ($adapters.Count -eq 0 -and $ids.Count -eq 0) { exit 0 }
    if (@(Get-Process -Name 'sing-box' -ErrorAction SilentlyContinue).Count -gt 0) {
        [Console]::Error.WriteLine('Tovra TUN cleanup refused: sing-box is still running.')
        exit 4
    }
    if ($ids.Count -eq 0) {
        [Console]::Error.WriteLine('Tovra TUN device instance could not be identified.')
        exit 4
    }
    foreach ($id in $ids) {
        & $pnputil /remove-device $id | Out-Null
        if ($LASTEXITCODE -ne 0) {
            [Console]::Error.WriteLine("Tovra TUN removal failed; pnputil exit=$LASTEXITCODE")
            exit 4
        }
    }
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 4
}
$sw = [System.Diagnostics.Stopwatch]::StartNew()
while ($sw.ElapsedMilliseconds -lt 30000) {
    $adapter = Get-NetAdapter -Name $name -IncludeHidden -ErrorAction SilentlyContinue
    $left = @(Get-PnpDevice -Class Net | Where-Object { $_.FriendlyName -cmatch $pattern })
    if (-not $adapter -and $left.Count -eq 0) { exit 0 }
    Start-Sleep -Milliseconds 250
}
[Console]::Error.WriteLine('Tovra TUN adapter is still present')
exit 3
)PS";

QString trimmedJoin(const QString &a, const QString &b)
{
    // Trimming drops the added line break when one side is empty: "a" and "" give "a".
    return (a + QLatin1Char('\n') + b).trimmed();
}

} // namespace

QString windowsRuntimeProbeStatusText(WindowsRuntimeProbeStatus status)
{
    switch (status) {
    case WindowsRuntimeProbeStatus::ready:
        return QStringLiteral("WindowsRuntimeProbeStatus.ready");
    case WindowsRuntimeProbeStatus::tunnelExited:
        return QStringLiteral("WindowsRuntimeProbeStatus.tunnelExited");
    case WindowsRuntimeProbeStatus::timeout:
        return QStringLiteral("WindowsRuntimeProbeStatus.timeout");
    case WindowsRuntimeProbeStatus::failed:
        break;
    }
    // Reached for failed and for a value outside the enum alike.
    return QStringLiteral("WindowsRuntimeProbeStatus.failed");
}

const QString &WindowsRuntimeProbeRunner::tunReadyScript()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the other scripts do the same.
    static const QString script = QString::fromUtf8(kTunReady);
    return script;
}

const QString &WindowsRuntimeProbeRunner::dataPlaneScript()
{
    static const QString script = QString::fromUtf8(kDataPlane);
    return script;
}

const QString &WindowsRuntimeProbeRunner::dpiBypassScript()
{
    static const QString script = QString::fromUtf8(kDpiBypass);
    return script;
}

const QString &WindowsRuntimeProbeRunner::tunAbsentScript()
{
    static const QString script = QString::fromUtf8(kTunAbsent);
    return script;
}

const QStringList &WindowsRuntimeProbeRunner::dataPlaneUrls()
{
    // waitForDataPlane() reads entries 0 and 1 by index and the script knows two variables, so
    // another address needs a change in all three places.
    static const QStringList urls = {QStringLiteral("https://api.ipify.org/"),
                                     QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace")};
    return urls;
}

WindowsRuntimeProbeResult mapWindowsProbeCommandResult(const WindowsProbeCommandResult &result)
{
    WindowsRuntimeProbeResult out;
    // Tested before the exit code, which says nothing reliable about a run that was cut off.
    if (result.timedOut) {
        out.status = WindowsRuntimeProbeStatus::timeout;
        out.output = result.standardError;
    } else if (result.exitCode == 0) {
        out.status = WindowsRuntimeProbeStatus::ready;
        out.output = result.standardOutput;
    } else if (result.exitCode == 2) {
        out.status = WindowsRuntimeProbeStatus::tunnelExited;
        out.output = result.standardError;
    } else if (result.exitCode == 3) {
        out.status = WindowsRuntimeProbeStatus::timeout;
        out.output = result.standardError;
    } else {
        // Code 4 and anything unagreed, such as 1 from a script that broke off. Both streams are
        // kept because the reason may stand in either.
        out.status = WindowsRuntimeProbeStatus::failed;
        out.output = trimmedJoin(result.standardOutput, result.standardError);
    }
    return out;
}

WindowsRuntimeProbeRunner::WindowsRuntimeProbeRunner(WindowsProbeCommandExecutor &executor,
                                                     VpnDiagnosticsSink recordDiagnostics)
    : _executor(executor)
    , _recordDiagnostics(std::move(recordDiagnostics))
{
}

QCoro::Task<WindowsRuntimeProbeResult> WindowsRuntimeProbeRunner::_runPowerShell(QString scriptId, QString script,
                                                                                 QMap<QString, QString> environment,
                                                                                 Milliseconds timeout)
{
    ProcessRequest request = WindowsTools::powerShellRequest({.scriptId = std::move(scriptId),
                                                              .script = std::move(script),
                                                              .timeout = timeout,
                                                              .environment = std::move(environment),
                                                              .silentProgress = true});
    // The executor waits longer than the script's own limit, for example 30000 + 5000 = 35000 ms
    // for an adapter, so that PowerShell has time to start and a script that gives up can still
    // deliver its exit 3 and its message.
    const WindowsProbeCommandResult result = co_await _executor.run(std::move(request), timeout + kScriptStartAllowance);
    recordDiagnostics(_recordDiagnostics, QStringLiteral("windows_probe exit=%1 timeout=%2")
                                              .arg(result.exitCode)
                                              .arg(result.timedOut ? QStringLiteral("true") : QStringLiteral("false")));
    co_return mapWindowsProbeCommandResult(result);
}

QCoro::Task<WindowsRuntimeProbeResult> WindowsRuntimeProbeRunner::waitForTunAdapter(QString adapterName,
                                                                                    std::optional<QString> engineLogPath,
                                                                                    qint64 processId)
{
    QMap<QString, QString> environment{
        {QStringLiteral("TOVRA_TUN_NAME"), WindowsTunAdapterIdentity::validate(adapterName)},
        {QStringLiteral("TOVRA_ENGINE_PID"), QString::number(processId)},
        // Empty: no start line is awaited.
        {QStringLiteral("TOVRA_ENGINE_LOG_PATH"), engineLogPath.value_or(QString())},
    };
    // The script has its 30000 ms written into it; kAdapterWait must stay equal to that number.
    co_return co_await _runPowerShell(QString::fromLatin1(kTunReadyScriptId), tunReadyScript(), std::move(environment),
                                      kAdapterWait);
}

QCoro::Task<WindowsRuntimeProbeResult> WindowsRuntimeProbeRunner::waitForDataPlane(Milliseconds timeout, qint64 processId)
{
    QMap<QString, QString> environment{
        {QStringLiteral("TOVRA_CURL_PATH"), WindowsTools::toolPath(WindowsTool::Curl)},
        {QStringLiteral("TOVRA_ENGINE_PID"), QString::number(processId)},
        {QStringLiteral("TOVRA_PROBE_LIMIT_MS"), QString::number(timeout.count())},
        {QStringLiteral("TOVRA_PROBE_URL_1"), dataPlaneUrls().at(0)},
        {QStringLiteral("TOVRA_PROBE_URL_2"), dataPlaneUrls().at(1)},
    };
    WindowsRuntimeProbeResult result = co_await _runPowerShell(QString::fromLatin1(kDataPlaneScriptId), dataPlaneScript(),
                                                               std::move(environment), timeout);
    // Only a timeout leaves the cause open. A success, a dead engine or a hard failure goes back
    // as it is, without the cost of a second script.
    if (result.status != WindowsRuntimeProbeStatus::timeout) {
        co_return result;
    }
    bool present = false;
    try {
        const WindowsRuntimeProbeResult lookup = co_await _runPowerShell(
            QString::fromLatin1(kDpiBypassScriptId), dpiBypassScript(), {}, kDpiLookupTimeout);
        present = lookup.status == WindowsRuntimeProbeStatus::ready
            && lookup.output.trimmed() == QLatin1String("TOVRA_WINWS_PRESENT");
    } catch (...) {
        // Only a hint for the error code; the traffic wait has already failed.
    }
    // The status stays timeout whatever the lookup found; only the flag is added.
    result.dpiBypassDetected = present;
    co_return result;
}

QCoro::Task<WindowsRuntimeProbeResult> WindowsRuntimeProbeRunner::waitForTunAdapterAbsent(QString adapterName)
{
    const QString name = WindowsTunAdapterIdentity::validate(adapterName);
    PendingAbsence pending;
    if (auto it = _pendingAbsenceWaits.find(name); it != _pendingAbsenceWaits.end()) {
        // Copied out of the map: while this caller waits, another one may erase the entry, and the
        // copy keeps the shared run usable.
        pending = *it;
    } else {
        pending.id = ++_nextAbsenceId;
        pending.wait = SharedTask<WindowsRuntimeProbeResult>(_removeAndWaitForTunAdapterAbsent(name));
        // A run that is already over is not stored, so the next caller starts a fresh one and does
        // not get an old answer.
        if (!pending.wait.isDone()) {
            _pendingAbsenceWaits.insert(name, pending);
        }
    }
    // Kept until the map has been tidied, so that a failed run does not stay behind as pending.
    std::exception_ptr error;
    WindowsRuntimeProbeResult result;
    try {
        result = co_await pending.wait;
    } catch (...) {
        error = std::current_exception();
    }
    // The id guards a newer run. If two callers wait for run 1, the first to wake erases it and
    // run 2 may be stored under the same name before the second wakes; that one sees id 2, not 1,
    // and leaves it alone.
    if (auto it = _pendingAbsenceWaits.find(name); it != _pendingAbsenceWaits.end() && it->id == pending.id) {
        _pendingAbsenceWaits.erase(it);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

QCoro::Task<WindowsRuntimeProbeResult> WindowsRuntimeProbeRunner::_removeAndWaitForTunAdapterAbsent(QString adapterName)
{
    QMap<QString, QString> environment{
        {QStringLiteral("TOVRA_TUN_NAME"), adapterName},
        {QStringLiteral("TOVRA_PNPUTIL_PATH"), WindowsTools::toolPath(WindowsTool::Pnputil)},
    };
    co_return co_await _runPowerShell(QString::fromLatin1(kTunAbsentScriptId), tunAbsentScript(), std::move(environment),
                                      kAdapterWait);
}

} // namespace tovra
