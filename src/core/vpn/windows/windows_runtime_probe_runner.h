#pragma once

#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/windows/windows_probe_command_executor.h"
#include "engine/async/shared_task.h"

#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

enum class WindowsRuntimeProbeStatus { ready, tunnelExited, timeout, failed };

// "WindowsRuntimeProbeStatus.ready"
QString windowsRuntimeProbeStatusText(WindowsRuntimeProbeStatus status);

struct WindowsRuntimeProbeResult {
    WindowsRuntimeProbeStatus status = WindowsRuntimeProbeStatus::failed;
    QString output;
    bool dpiBypassDetected = false;

    bool operator==(const WindowsRuntimeProbeResult &) const = default;
};

// The waits of the tunnel runtime, each one PowerShell run that polls against its own
// stopwatch and ends with an agreed code: 0 reached, 2 engine process gone, 3 its
// deadline passed, 4 hard failure (reason on standard error). Each run is bounded by
// the script's limit plus 5 s. Adapter names pass the naming rule first; every value
// reaches the scripts in an environment variable.
class WindowsRuntimeProbeRunner {
public:
    // Each run's end is one line in `recordDiagnostics`.
    explicit WindowsRuntimeProbeRunner(WindowsProbeCommandExecutor &executor,
                                       VpnDiagnosticsSink recordDiagnostics = {});

    // Up to 30 s until the adapter is usable (and, with a log path, the engine logged
    // its start), while the engine process lives. Throws ArgumentError for a bad name.
    QCoro::Task<WindowsRuntimeProbeResult> waitForTunAdapter(QString adapterName, std::optional<QString> engineLogPath,
                                                             qint64 processId);
    // Up to `timeout` until an HTTPS request succeeds, while the engine process lives;
    // a timed-out wait looks for a DPI-bypass tool.
    QCoro::Task<WindowsRuntimeProbeResult> waitForDataPlane(Milliseconds timeout, qint64 processId);
    // Removes leftover devices of that name and waits up to 30 s until none is left.
    // Callers asking at once for the same name share one run.
    QCoro::Task<WindowsRuntimeProbeResult> waitForTunAdapterAbsent(QString adapterName);

    static constexpr Milliseconds kAdapterWait{30000};
    static constexpr Milliseconds kScriptStartAllowance{5000};
    static constexpr Milliseconds kDpiLookupTimeout{3000};

    // The data-plane probe's addresses, tried in order.
    static const QStringList &dataPlaneUrls();

    static constexpr const char *kTunReadyScriptId = "vpn.probe.tun-ready";
    static constexpr const char *kDataPlaneScriptId = "vpn.probe.data-plane";
    static constexpr const char *kDpiBypassScriptId = "vpn.probe.dpi-bypass";
    static constexpr const char *kTunAbsentScriptId = "vpn.probe.tun-absent";

    static const QString &tunReadyScript();
    static const QString &dataPlaneScript();
    static const QString &dpiBypassScript();
    static const QString &tunAbsentScript();

private:
    QCoro::Task<WindowsRuntimeProbeResult> _runPowerShell(QString scriptId, QString script,
                                                          QMap<QString, QString> environment, Milliseconds timeout);
    QCoro::Task<WindowsRuntimeProbeResult> _removeAndWaitForTunAdapterAbsent(QString adapterName);

    struct PendingAbsence {
        quint64 id = 0;
        SharedTask<WindowsRuntimeProbeResult> wait;
    };

    WindowsProbeCommandExecutor &_executor;
    VpnDiagnosticsSink _recordDiagnostics;
    QMap<QString, PendingAbsence> _pendingAbsenceWaits;
    quint64 _nextAbsenceId = 0;
};

// The probe status of one finished run.
WindowsRuntimeProbeResult mapWindowsProbeCommandResult(const WindowsProbeCommandResult &result);

} // namespace tovra
