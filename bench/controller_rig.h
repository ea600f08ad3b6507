/*
 * Lets a benchmark connect and disconnect a real controller over and over without waiting for a
 * clock. The constructor makes the rig's scheduler the global one, fills the catalogue, loads the
 * split-tunnelling state and builds the controller from them. connect() and disconnect() then
 * start the operation, run the work that is due and check the status reached. Since the global
 * scheduler is replaced and later reset to null, two rigs must not be alive at once.
 */
#pragma once

// The connection controller over instant fakes: the service, the catalogue and the
// network probe answer at once, and the virtual clock is driven by hand.
#include "core/vpn/vpn_controller.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"

#include <memory>
#include <stdexcept>

namespace tovra::bench {

struct ControllerRig {
    ManualScheduler scheduler;
    FakeSettingsStore settings;
    // Takes settings by name, so it has to be declared after it: members are initialised in order
    // of declaration.
    SplitTunnelingState split{settings, [](QString) -> QCoro::Task<bool> { co_return true; }};
    std::shared_ptr<FakeVpnService> service = std::make_shared<FakeVpnService>();
    std::shared_ptr<FakeServersRepository> servers = std::make_shared<FakeServersRepository>();
    std::shared_ptr<VpnController> controller;
    int notifications = 0;

    ControllerRig()
    {
        // Comes first, so that whatever asks for the global scheduler during the loading below
        // already gets the manual one.
        Scheduler::setInstance(&scheduler);
        // A catalogue of the size the backend publishes.
        for (int i = 0; i < 12; ++i) {
            servers->servers << FakeServersRepository::server(QStringLiteral("node_%1").arg(i),
                                                              QStringLiteral("Сервер %1").arg(i));
        }
        runSync(split.ensureLoaded());
        const VpnControllerOptions options =
            fakeVpnControllerOptions(scheduler, settings, servers, split, std::make_shared<FakeNetworkIdentity>());
        controller = std::make_shared<VpnController>(service, options);
        // The callback captures this, so the rig must not be copied or moved once built.
        controller->addListener(controller.get(), [this] { ++notifications; });
    }
    ~ControllerRig()
    {
        // The order matters: work that dispose() leaves due still runs with the scheduler
        // installed, and the global pointer is cleared before the scheduler it points to is
        // destroyed.
        controller->dispose();
        scheduler.runDue();
        Scheduler::setInstance(nullptr);
    }

    void connect()
    {
        const QStringList dns{QStringLiteral("1.1.1.1")};
        detach(controller->connect(dns, QStringLiteral("VLESS_REALITY")), QStringLiteral("bench connect"));
        scheduler.runDue();
        // Throws if the operation did not complete within the due work, so that a failed connect
        // is not timed as a fast one.
        if (controller->status() != VpnConnectionStatus::connected) {
            throw std::logic_error("not connected");
        }
    }
    void disconnect()
    {
        detach(controller->disconnect(), QStringLiteral("bench disconnect"));
        scheduler.runDue();
        if (controller->status() != VpnConnectionStatus::disconnected) {
            throw std::logic_error("not disconnected");
        }
    }
    // The fakes' records would grow with every iteration.
    void forgetCalls()
    {
        service->calls.clear();
        service->connectedWith.clear();
        settings.writes.clear();
        settings.writtenKeys.clear();
    }
};

} // namespace tovra::bench
