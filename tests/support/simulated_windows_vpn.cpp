/*
 * Builds a simulated Windows machine in one folder and makes the VPN service factory put its
 * services on top of it. The constructor fills an environment, creates the folders, and gives
 * `windows` a network card and a default route; install() then registers makers that capture this
 * object. Runtimes send their commands through `_routing`, while the network identity probes go
 * straight to `runner`. The state queries read back from the simulated adapters, the last runtime
 * made, or the log files on disk.
 */
#include "tests/support/simulated_windows_vpn.h"

#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/vpn_service_factory.h"
#include "core/vpn/windows/windows_probe_command_executor.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"
#include "engine/async/scheduler.h"
#include "platform/platform_services.h"
#include "platform/trusted_file_store.h"

#include <QDir>

namespace tovra {

namespace {

const QString kCardName = QStringLiteral("Ethernet");
// Ties the card to its default route: both carry index 7, so they have to change together.
constexpr int kCardIndex = 7;

// The identity probe on the simulation's runner, owning its executor.
class SimulatedNetworkIdentity final : public VpnNetworkIdentitySource {
public:
    SimulatedNetworkIdentity(ProcessRunner &runner, const Environment &environment, VpnDiagnosticsSink diagnostics)
        : _tools(runner, environment)
        , _executor(_tools, Scheduler::instance())
        , _identity(_executor, std::move(diagnostics))
    {
    }
    QCoro::Task<std::optional<QString>> readVpnNetworkIdentity() override { return _identity.readVpnNetworkIdentity(); }

private:
    // Declaration order matters: `_executor` is built from `_tools` and `_identity` from
    // `_executor`, and members are initialised in this order whatever the initialiser list says.
    WindowsTools _tools;
    IoWindowsProbeCommandExecutor _executor;
    WindowsVpnNetworkIdentity _identity;
};

} // namespace

SimulatedWindowsVpn::SimulatedWindowsVpn(const QString &folder, const QString &standinFolder)
    : _folder(folder)
    , _routing(runner)
{
    _environment.variables.insert(QStringLiteral("LOCALAPPDATA"), localAppData());
    _environment.variables.insert(QStringLiteral("ProgramData"), programData());
    _environment.variables.insert(QStringLiteral("SystemRoot"), QStringLiteral("C:\\Windows"));
    _environment.executable = QDir(standinFolder).filePath(QStringLiteral("Tovra.exe"));
    _environment.temporary = QDir(folder).filePath(QStringLiteral("tmp"));
    const QString markers = QDir(folder).filePath(QStringLiteral("adapters"));
    // mkpath also creates missing parents and succeeds on an existing folder, so a later client
    // can start on the same one.
    QDir().mkpath(markers);
    QDir().mkpath(_environment.temporary);
    QDir().mkpath(localAppData());
    QDir().mkpath(programData());
    // The simulation and the engine must be given the same marker folder, the engine through its
    // environment, or adapters the engine marks would not be seen by `windows`.
    windows.engineMarkerFolder = markers;
    _routing.engineEnvironment.insert(QStringLiteral("TOVRA_SINGBOX_ADAPTER_DIR"), markers);
    // Windows lists an engine that a killed client left; so does the simulation, for
    // the next client on this folder.
    windows.realEngineFolder = QDir(folder).filePath(QStringLiteral("engines"));
    _routing.engineStarted = [this](const RunningProcess &engine, const ProcessRequest &request) {
        windows.recordRealEngine(engine.identity(), request);
    };
    windows.installVpnRuntimeTools(/*simulateEngine=*/false);
    windows.installOn(runner);
    windows.adapters.append(SimulatedWindows::networkCard(kCardName, kCardIndex, {QStringLiteral("192.168.1.23")}));
    windows.routes.append({QStringLiteral("0.0.0.0/0"), kCardIndex, QStringLiteral("192.168.1.1")});
}

SimulatedWindowsVpn::~SimulatedWindowsVpn()
{
    // The makers hold a raw `this`, so they must leave the factory before this object dies.
    VpnServiceFactory::setRuntimeMakerForTests(nullptr);
    VpnServiceFactory::setNetworkIdentityMakerForTests(nullptr);
}

void SimulatedWindowsVpn::install()
{
    // The runtime and the identity write where the client's own do.
    VpnServiceFactory::setRuntimeMakerForTests(
        [this](const VpnDiagnosticsSink &diagnostics) -> std::shared_ptr<XrayRuntime> {
            auto runtime = std::make_shared<WindowsSingBoxRuntime>(WindowsSingBoxRuntime::Services{
                _tools, secureRandom(), Scheduler::instance(), systemHostLookup(), nullptr, nullptr, nullptr,
                diagnostics});
            // Kept as a weak pointer so that the simulation does not prolong the runtime's life;
            // each new runtime replaces the previous one here.
            _runtime = runtime;
            return runtime;
        });
    VpnServiceFactory::setNetworkIdentityMakerForTests([this](const VpnDiagnosticsSink &diagnostics) {
        return std::make_shared<SimulatedNetworkIdentity>(runner, _environment, diagnostics);
    });
}

void SimulatedWindowsVpn::setNetworkUp(bool up)
{
    for (SimulatedWindows::Adapter &adapter : windows.adapters) {
        if (adapter.name == kCardName) {
            // Only the status changes; the card and its route stay listed, so the same call can
            // bring it back up.
            adapter.status = up ? QStringLiteral("Up") : QStringLiteral("Disconnected");
        }
    }
}

bool SimulatedWindowsVpn::networkUp() const
{
    for (const SimulatedWindows::Adapter &adapter : windows.adapters) {
        if (adapter.name == kCardName) {
            return adapter.status == QLatin1String("Up");
        }
    }
    return false;
}

bool SimulatedWindowsVpn::engineRunning() const
{
    // Gives null before any runtime is made and after the last one is destroyed; both count as not
    // running.
    const std::shared_ptr<WindowsSingBoxRuntime> runtime = _runtime.lock();
    return runtime && runtime->hasEngineProcess();
}

int SimulatedWindowsVpn::engineStarts() const
{
    finishEngineLogRedactions(); // each run's launcher log is written on a worker once it ends
    // Counts files, not events: two matching logs give 2, a missing folder gives 0, and logs still
    // there from an earlier client on this folder are included.
    return int(QDir(runtimeFolder()).entryList({QStringLiteral("launcher-*.log")}, QDir::Files).size());
}

QString SimulatedWindowsVpn::runtimeFolder() const
{
    return windowsRuntimeFolderPath(_environment, TrustedFileStore::platform());
}

QString SimulatedWindowsVpn::localAppData() const { return QDir(_folder).filePath(QStringLiteral("local")); }

QString SimulatedWindowsVpn::programData() const { return QDir(_folder).filePath(QStringLiteral("programdata")); }

} // namespace tovra
