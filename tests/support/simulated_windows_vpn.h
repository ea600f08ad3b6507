#pragma once

// The whole client's VPN on a simulated Windows: every VPN service the shell makes
// stands on the real WindowsSingBoxRuntime, whose Windows tools (adapters, routes,
// probes, the network identity) are answered by SimulatedWindows while the
// stand-in engine runs as a real child. The controller reads the physical network
// from the same simulation, so taking its network card down is a network loss.
// Used by the end-to-end walk and by the development client.

#include "platform/windows_tools.h"
#include "tests/support/engine_routing_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/simulated_windows.h"

#include <QString>

#include <memory>

namespace tovra {

class WindowsSingBoxRuntime;

class SimulatedWindowsVpn {
public:
    // `folder` holds the simulated LOCALAPPDATA and ProgramData, the engine's adapter
    // markers and the records of the engines started on it (which a later client on
    // it sees);
    // `standinFolder` is where the stand-in engine sits (<it>/sing-box/sing-box.exe).
    SimulatedWindowsVpn(const QString &folder, const QString &standinFolder);
    // Takes the runtime and network makers back out of the factory.
    ~SimulatedWindowsVpn();
    SimulatedWindowsVpn(const SimulatedWindowsVpn &) = delete;
    SimulatedWindowsVpn &operator=(const SimulatedWindowsVpn &) = delete;

    // Puts the runtime and the network identity under every controller made from now on.
    void install();

    // The network card "Ethernet" with its default route: up, or unplugged.
    void setNetworkUp(bool up);
    bool networkUp() const;

    // A stand-in engine process of a runtime made here is alive.
    bool engineRunning() const;
    // Engine runs started so far (one launcher log each).
    int engineStarts() const;
    // The runtime folder under ProgramData: the engine's configuration and logs.
    QString runtimeFolder() const;
    QString localAppData() const;
    QString programData() const;

    SimulatedWindows windows;
    FakeProcessRunner runner;

private:
    QString _folder;
    FakeEnvironment _environment;
    EngineRoutingRunner _routing;
    WindowsTools _tools{_routing, _environment};
    std::weak_ptr<WindowsSingBoxRuntime> _runtime;
};

} // namespace tovra
