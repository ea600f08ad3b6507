#pragma once

// One signed-in client with its whole connection path (the controller, the VPN
// service against the development backend, the Windows runtime on the simulated
// Windows with the stand-in engine as a real child), in a folder of its own.

#include "core/api/backend_http_client.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/vpn_controller.h"
#include "engine/async/detach.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/faults/engine_rig.h"
#include "tests/faults/fault_rig.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovra::faults {

using S = VpnConnectionStatus;

class ConnectionRig {
public:
    explicit ConnectionRig(FaultyDevBackend &backend) : _backend(backend)
    {
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        BackendAuthService auth;
        runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));
        Scheduler::setInstance(&clock);
        VpnControllerOptions options;
        options.servers = std::make_shared<BackendServersRepository>(std::make_shared<BackendHttpClient>());
        options.splitTunneling = &SplitTunnelingState::instance();
        options.networkIdentity = std::make_shared<FakeNetworkIdentity>();
        options.recordDiagnostics = [](const QString &message) { VpnDiagnostics::record(message); };
        controller = std::make_shared<VpnController>(VpnServiceFactory::create(options.recordDiagnostics), options);
    }
    ~ConnectionRig()
    {
        controller->dispose();
        pumpFor(5);
        Scheduler::setInstance(nullptr);
    }

    QStringList adaptersLeft() const { return engine.adaptersLeft(); }
    QStringList configurationsLeft() const { return engine.configurationsLeft(); }
    bool anyEngineAlive() const { return engine.anyEngineAlive(); }
    // Runs the operation until the controller has nothing more to do.
    void run(QCoro::Task<void> operation)
    {
        detach(std::move(operation), QStringLiteral("fault case"));
        ASSERT_TRUE(pumpUntil(
            [this] {
                const VpnControllerState &s = controller->state();
                return !s.isBusy() && !s.isRecovering && s.status != S::connecting && s.status != S::disconnecting;
            },
            12000));
    }
    // Event-loop turns until `done`, at most `turns` of them. The clock moves by one
    // `step` after a turn only while no backend call is on its way but those the
    // backend holds on purpose: a reply that is merely slow (a loaded machine) is
    // waited for in real time, never turned into a time-out by the clock.
    bool pumpUntil(const std::function<bool()> &done, int turns, Milliseconds step = Milliseconds(50))
    {
        for (int i = 0; i < turns && !done(); ++i) {
            pumpFor(1);
            if (waitsOnlyForTheClock()) {
                clock.advance(step);
            }
        }
        return done();
    }
    // `turns` turns of the event loop (10 ms of the real side each), the clock still.
    void pumpFor(int turns) { faults::pumpFor(turns); }
    void connect() { run(controller->connect({QStringLiteral("1.1.1.1")}, QStringLiteral("VLESS_REALITY"))); }

    TempDir temp;
    FakePlatform platform{temp.path()};
    ManualScheduler &clock = lastingClock();
    EngineOnSimulatedWindows engine{platform, temp.path(), clock};
    EngineRoutingRunner &runner = engine.runner;
    std::shared_ptr<VpnController> controller;

private:
    bool waitsOnlyForTheClock()
    {
        const int inFlight = BackendHttpClient::requestsInFlight();
        return inFlight == 0 || inFlight <= _backend.holding();
    }

    FaultyDevBackend &_backend;
};

} // namespace tovra::faults
