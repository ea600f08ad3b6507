/*
 * Queries, removes and waits for one Windows service and its network adapter by starting child
 * processes with time limits. The service state comes from a service query and the adapter state
 * from the exit code of a PowerShell script. The two wait loops poll both, service first, against
 * a monotonic deadline, and the uninstall step uses the same query to judge a failed program run.
 * Failures leave as VpnClientException with the code and message the caller passed in.
 */
#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "engine/async/scheduler.h"

namespace tovra {

namespace {

// At most about 60 polls fit into one wait (30000 / 500), fewer in practice because the child
// processes of a poll take time as well.
constexpr Milliseconds kTunnelWait{30000};
constexpr Milliseconds kTunnelPoll{500};

} // namespace

AmneziaWgTunnelService::AmneziaWgTunnelService(WindowsTools &tools, Scheduler &scheduler, QString serviceName,
                                               QString adapterName, QString adapterScriptId)
    : _tools(tools)
    , _scheduler(scheduler)
    , _serviceName(std::move(serviceName))
    , _adapterName(std::move(adapterName))
    , _adapterScriptId(std::move(adapterScriptId))
{
}

QCoro::Task<ProcessResult> AmneziaWgTunnelService::runScript(WindowsTools &tools, QString scriptId, QString script,
                                                             QMap<QString, QString> environment)
{
    // The strings are taken by value, so the coroutine frame owns them across the suspension;
    // `tools` is a reference and must outlive the call.
    PowerShellCall call{.scriptId = std::move(scriptId),
                        .script = std::move(script),
                        .timeout = kScriptTimeout,
                        .environment = std::move(environment),
                        .silentProgress = true};
    co_return co_await tools.runPowerShell(std::move(call));
}

QCoro::Task<ProcessResult> AmneziaWgTunnelService::runProgram(WindowsTools &tools, QString scriptId, QString program,
                                                              QStringList arguments)
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.scriptId = std::move(scriptId);
    request.timeout = kProgramTimeout;
    co_return co_await tools.runner().run(std::move(request));
}

QCoro::Task<bool> AmneziaWgTunnelService::exists() const
{
    const ProcessResult result = co_await _tools.queryService(_serviceName, kServiceQueryTimeout);
    // A query that never finished has not shown the service gone: removal must not
    // count it as done.
    co_return result.exitCode == 0 || result.timedOut;
}

QCoro::Task<bool> AmneziaWgTunnelService::isRunning() const
{
    const ProcessResult result = co_await _tools.queryService(_serviceName, kServiceQueryTimeout);
    // A query that timed out reads as not running here, while exists() counts it as present: each
    // answer is the cautious one for the wait that uses it.
    co_return result.exitCode == 0 && QString::fromUtf8(result.standardOutput).toUpper().contains(QLatin1String("RUNNING"));
}

QString AmneziaWgTunnelService::adapterExistsScript(const QString &adapterName)
{
    // The adapter name is a controller's constant, never an outside value.
    return QStringLiteral("if (Get-NetAdapter -Name '%1' -IncludeHidden -ErrorAction SilentlyContinue) "
                          "{ exit 0 } else { exit 1 }")
        .arg(adapterName);
}

QCoro::Task<bool> AmneziaWgTunnelService::adapterExists() const
{
    QString script = adapterExistsScript(_adapterName);
    const ProcessResult result = co_await runScript(_tools, _adapterScriptId, std::move(script));
    co_return result.exitCode == 0;
}

QCoro::Task<void> AmneziaWgTunnelService::uninstall(QString scriptId, QString program, QStringList arguments,
                                                    Failure stopFailed, EngineSecrets written) const
{
    const ProcessResult result = co_await runProgram(_tools, std::move(scriptId), std::move(program),
                                                     std::move(arguments));
    if (result.exitCode == 0) {
        co_return;
    }
    // A non-zero exit is fine when the service is already gone. A query that times out reads as
    // still there, so an unclear state reports the failure.
    const bool stillThere = co_await exists();
    if (stillThere) {
        throw VpnClientException(stopFailed.code, stopFailed.message, engineOutputCause(result, written));
    }
}

QCoro::Task<void> AmneziaWgTunnelService::waitForRemoval(Failure pending) const
{
    // The monotonic clock keeps the wait at its length when the system time is changed. The
    // deadline is looked at between polls, so a poll already running may end after it.
    const Milliseconds deadline = _scheduler.monotonicNow() + kTunnelWait;
    while (_scheduler.monotonicNow() < deadline) {
        const bool service = co_await exists();
        // Taken as present until the service is gone, which spares a PowerShell start in each poll
        // before that.
        bool adapter = true;
        if (!service) {
            adapter = co_await adapterExists();
        }
        if (!service && !adapter) {
            co_return;
        }
        co_await _scheduler.sleep(kTunnelPoll);
    }
    throw VpnClientException(pending.code, pending.message);
}

QCoro::Task<void> AmneziaWgTunnelService::waitUntilActive(Failure notReady) const
{
    const Milliseconds deadline = _scheduler.monotonicNow() + kTunnelWait;
    while (true) {
        if (_scheduler.monotonicNow() >= deadline) {
            throw VpnClientException(notReady.code, notReady.message);
        }
        const bool service = co_await isRunning();
        bool adapter = false;
        // The adapter is asked for only once the service runs; until then the poll costs one
        // service query.
        if (service) {
            adapter = co_await adapterExists();
        }
        if (service && adapter) {
            co_return;
        }
        co_await _scheduler.sleep(kTunnelPoll);
    }
}

} // namespace tovra
