#pragma once

// The tunnel engine's side of the fault cases: the stand-in engine as a real child,
// every Windows tool answered by the simulated Windows.

#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/vpn_service_factory.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "platform/trusted_file_store.h"
#include "platform/windows_tools.h"
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/support/engine_routing_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/simulated_windows.h"

#include <QDir>
#include <QFile>

#include <csignal>

namespace tovra::faults {

inline bool alive(qint64 processId) { return processId > 0 && ::kill(static_cast<pid_t>(processId), 0) == 0; }

// The simulated Windows with the real stand-in engine, for one client's platform;
// the runtimes the VPN services are made with from now on run on it.
class EngineOnSimulatedWindows {
public:
    EngineOnSimulatedWindows(FakePlatform &platform, const QString &root, Scheduler &clock)
        : _markers(QDir(root).filePath(QStringLiteral("adapters")))
        , _adapterFolder("TOVRA_SINGBOX_ADAPTER_DIR", _markers.toUtf8())
        , tools(runner, platform.environment)
    {
        platform.setProcessRunner(&windowsRunner);
        platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), QDir(root).filePath(QStringLiteral("local")));
        platform.environment.variables.insert(QStringLiteral("ProgramData"), QDir(root).filePath(QStringLiteral("programdata")));
        QDir().mkpath(QDir(root).filePath(QStringLiteral("programdata")));
        platform.environment.executable = QDir(test::standinExecutableFolder()).filePath(QStringLiteral("Tovra.exe"));
        QDir().mkpath(_markers);
        windows.engineMarkerFolder = _markers;
        windows.installVpnRuntimeTools(/*simulateEngine=*/false);
        windows.installOn(windowsRunner);
        // The physical network the tunnel goes over.
        windows.addEthernetWithDefaultRoute();
        _runtimeFolder = windowsRuntimeFolderPath(platform.environment, TrustedFileStore::platform());
        VpnServiceFactory::setRuntimeMakerForTests([this, &platform, &clock](const VpnDiagnosticsSink &diagnostics) {
            return std::make_shared<WindowsSingBoxRuntime>(WindowsSingBoxRuntime::Services{
                tools, platform.random, clock, {}, nullptr, nullptr, nullptr, diagnostics});
        });
    }
    ~EngineOnSimulatedWindows() { VpnServiceFactory::setRuntimeMakerForTests(nullptr); }

    // The engines' adapters still up: a marker lives on after a killed engine, its
    // adapter (as on Windows) does not.
    QStringList adaptersLeft() const
    {
        QStringList out;
        for (const QString &name : QDir(_markers).entryList(QDir::Files)) {
            QFile marker(QDir(_markers).filePath(name));
            if (marker.open(QIODevice::ReadOnly) && alive(marker.readAll().trimmed().toLongLong())) {
                out.append(name);
            }
        }
        return out;
    }
    QStringList configurationsLeft() const
    {
        return QDir(_runtimeFolder).entryList({QStringLiteral("config-*.json")}, QDir::Files);
    }
    bool anyEngineAlive() const
    {
        for (qint64 id : runner.engineRuns) {
            if (alive(id)) {
                return true;
            }
        }
        return false;
    }

private:
    QString _markers;
    ScopedEnvironmentVariable _adapterFolder;
    QString _runtimeFolder;

public:
    FakeProcessRunner windowsRunner;
    SimulatedWindows windows;
    EngineRoutingRunner runner{windowsRunner};
    WindowsTools tools;
};

} // namespace tovra::faults
