#pragma once

#include "core/vpn/config/sing_box_config_builder.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/xray_runtime.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/windows/sing_box_engine.h"
#include "core/vpn/windows/windows_amnezia_wg_service_controllers.h"
#include "core/vpn/windows/windows_probe_command_executor.h"
#include "core/vpn/windows/windows_proxy_endpoint_resolver.h"
#include "core/vpn/windows/windows_runtime_probe_runner.h"
#include "engine/async/shared_task.h"
#include "platform/trusted_file_store.h"
#include "platform/windows_tools.h"

#include <QString>

#include <memory>
#include <optional>

namespace tovra {

class SecureRandom;

// The Windows tunnel runtime: runs the sing-box engine as a child on a TUN adapter
// (VLESS + REALITY, Hysteria2, WireGuard), hands AmneziaWG to the AmneziaWG 3
// service host, adopts a service an earlier run left running, proves the adapter
// and real traffic with the runtime probes, and reports each change on one stream.
//
// Files in the runtime folder (windowsRuntimeFolderPath: this user's folder under
// ProgramData, which only administrators can change) per start attempt:
// "config-<ts>.json" (holds credentials; deleted when the engine ends, is stopped or
// failed to start, and at initialize, which also ends an engine that a crashed run
// left behind, here or in the user's folder of earlier versions), "sing-box-<ts>.log"
// (the engine's log) and "launcher-<ts>.log" (its output). Both logs are made safe on
// a worker once the engine ends; the next initialize redacts the log of a run that
// crashed with its leftover configuration's values before removing that
// configuration, and removes a log whose redaction a crash cut off
// ("sing-box-<ts>.log.redacting" left beside it).
class WindowsSingBoxRuntime final : public XrayRuntime {
public:
    struct Services {
        // Every child goes through it; it outlives the runtime.
        WindowsTools &tools;
        SecureRandom &random;
        Scheduler &scheduler;
        HostLookup lookup = systemHostLookup();
        // Null: a stand-in that finds no service installed.
        std::unique_ptr<WindowsAmneziaWgServiceController> amneziaWg;
        std::unique_ptr<WindowsAmneziaWg3ServiceController> amneziaWg3;
        // Null: the platform's.
        TrustedFileStore *files = nullptr;
        // Where the runtime and its probes write their diagnostics lines.
        VpnDiagnosticsSink recordDiagnostics = nullptr;
    };

    explicit WindowsSingBoxRuntime(Services services);
    ~WindowsSingBoxRuntime() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<VpnConnectionStatus> getStatus() override;
    VpnStatusStream &statusChanges() override { return _statusStream; }
    bool supportsProcessAwareSplitTunneling() const override { return true; }
    bool supportsAmneziaWgSplitTunneling() const override { return true; }
    QCoro::Task<WireGuardKeyPair> generateWireGuardKeyPair() override;
    QCoro::Task<WireGuardKeyPair> generateAmneziaWgKeyPair() override;
    QCoro::Task<void> start(QStringList dnsServers, QString label, QString profileUri,
                            VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> startWireGuard(QString configText, QStringList dnsServers, VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> startAmneziaWg3(QString configText, VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<std::optional<bool>> probeConnectedDataPlane() override;
    QCoro::Task<void> dispose() override;

    // For tests and the diagnostics report.
    const QString &tunInterfaceName() const { return _tunInterfaceName; }
    std::optional<QString> configurationPath() const { return _configPath; }
    bool hasEngineProcess() const { return _process != nullptr; }
    WindowsRuntimeProbeRunner &probes() { return _probes; }

    static constexpr Milliseconds kStopGracePeriod{5000};
    static constexpr Milliseconds kEarlyExitRetryDelay{1500};
    static constexpr Milliseconds kDataPlaneWait{35000};
    static constexpr Milliseconds kConnectedProbeWait{7000};
    static constexpr Milliseconds kEngineCommandTimeout{30000};
    static constexpr Milliseconds kPermissionCheckTimeout{15000};

    static constexpr const char *kPermissionScriptId = "vpn.admin-check";
    static const QString &permissionScript();

    // Lists every running "sing-box.exe" as a JSON array of {processId, executablePath,
    // commandLine}; initialize ends the ones an earlier run of this client left.
    static constexpr const char *kEngineListScriptId = "vpn.engine.list";
    static const QString &engineListScript();
    static constexpr Milliseconds kEngineListTimeout{15000};

    // True for an engine of ours: `executablePath` is the packaged engine and the
    // command line runs it on a "config-<digits>.json" in our runtime folder (the split
    // router's engine and another account's engine do not match).
    static bool isLeftoverEngine(const QString &executablePath, const QString &commandLine, const QString &engine,
                                 const QString &runtimeFolder);
    // The ids of the leftover engines in the list script's output; throws
    // std::exception when the output is no JSON list.
    static QList<qint64> leftoverEngineIds(const QString &listOutput, const QString &engine,
                                           const QString &runtimeFolder);
    // The key pair in the output of "generate wg-keypair": labelled lines, else the
    // first two bare keys. Throws as WireGuardKeyPair::validated does.
    static WireGuardKeyPair engineKeyPair(const QString &output);

private:
    // bothAmneziaWg: both tunnel services were found running; none is adopted, but a
    // stop removes both, so that disconnect and exit stay possible.
    enum class ActiveKind { none, singBox, amneziaWg, amneziaWg3, bothAmneziaWg };
    enum class StartInput { profileUri, wireGuardText };
    // What an engine start builds its configurations from.
    struct EngineStart {
        StartInput kind = StartInput::profileUri;
        QString input; // the profile URI with its endpoint resolved, or the WireGuard text
        QStringList dnsServers;
        VpnSplitTunnelPolicy policy;
        bool isolatedAdapter = false; // each attempt on an adapter of its own
    };
    struct AttemptConfiguration {
        QString path;
        QString text;
    };

    void _ensureNotDisposed() const;
    QString _runtimeFolder() const;
    void _emit(VpnConnectionStatus status);
    void _record(const QString &message) const;
    QCoro::Task<bool> _checkAdministrativePermission();
    QCoro::Task<void> _endLeftoverEngines(QString engine);
    void _removeLeftoverConfigs();
    QCoro::Task<WireGuardKeyPair> _generateKeyPair();
    QCoro::Task<void> _prepareStart(bool isolatedAdapter);
    QCoro::Task<void> _runStartAttempts(EngineStart start);
    AttemptConfiguration _attemptConfiguration(const EngineStart &start, const QString &folder);
    void _holdConfiguration(const AttemptConfiguration &configuration);
    void _requireValidConfiguration(const ProcessResult &checked) const;
    void _adoptEngine(const std::shared_ptr<RunningProcess> &process, int attempt);
    QCoro::Task<void> _endFailedAttempt(int attempt, bool earlyExit, std::exception_ptr failure);
    QCoro::Task<void> _waitForTunAdapter(qint64 processId);
    QCoro::Task<void> _waitForDataPlane(qint64 processId);
    QCoro::Task<void> _waitForTunAdapterAbsent();
    QCoro::Task<void> _stopProcessAndCleanup();
    void _watchProcessExit(const std::shared_ptr<RunningProcess> &process);
    QCoro::Task<void> _onProcessExit(std::shared_ptr<RunningProcess> process, std::weak_ptr<bool> alive);
    void _deleteSensitiveConfig();
    void _markEngineLogRedaction(const std::optional<QString> &engineLog);
    bool _engineRunning() const;

    WindowsTools &_tools;
    SecureRandom &_random;
    Scheduler &_scheduler;
    TrustedFileStore &_files;
    VpnDiagnosticsSink _recordDiagnostics;

    SingBoxConfigBuilder _configBuilder;
    std::unique_ptr<WindowsAmneziaWgServiceController> _amneziaWgController;
    std::unique_ptr<WindowsAmneziaWg3ServiceController> _amneziaWg3Controller;
    IoWindowsProbeCommandExecutor _executor;
    WindowsRuntimeProbeRunner _probes;
    WindowsProxyEndpointResolver _endpointResolver;

    VpnStatusStream _statusStream;

    std::shared_ptr<RunningProcess> _process;
    std::optional<QString> _configPath;
    std::unique_ptr<HeldFile> _configHold;
    std::optional<QString> _engineLogPath;
    // The engine log whose redaction was last marked (markEngineLogRedaction).
    std::optional<QString> _markedEngineLog;
    std::optional<QString> _launcherLogPath;
    // What the configuration of the current start holds: taken out of all the
    // engine prints of it.
    EngineSecrets _engineSecrets;

    bool _initialized = false;
    bool _disposed = false;
    std::optional<bool> _isAdministrator;
    std::optional<SharedTask<bool>> _administratorCheck;
    bool _stopExpected = false;
    bool _startInProgress = false;
    QString _tunInterfaceName = QStringLiteral("Tovra-TUN");
    ActiveKind _activeKind = ActiveKind::none;
    VpnConnectionStatus _status = VpnConnectionStatus::disconnected;
    QString _singBoxExecutable;
    std::optional<SingBoxEngine> _engine;

    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
