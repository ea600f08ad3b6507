#pragma once

// A VPN controller over scripted fakes on virtual time, as the settings tab gets
// it from the main shell, and the process-wide settings on a fake platform.

#include "core/vpn/vpn_controller.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/temp_dir.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace tovra {

class SettingsControllerTest : public ::testing::Test {
protected:
    SettingsControllerTest()
    {
        Scheduler::setInstance(&scheduler);
        servers->servers = {FakeServersRepository::server(QStringLiteral("node_nl_1"), QStringLiteral("Нидерланды")),
                            FakeServersRepository::server(QStringLiteral("node_de_1"), QStringLiteral("Германия"))};
    }
    ~SettingsControllerTest() override
    {
        if (_controller) {
            _controller->dispose();
            settle();
        }
        _controller.reset();
        processWide.resetAll();
    }

    std::shared_ptr<VpnController> controller()
    {
        if (!_controller) {
            const VpnControllerOptions options = fakeVpnControllerOptions(
                scheduler, platform.settings, servers, SplitTunnelingState::instance(), network);
            _controller = std::make_shared<VpnController>(service, options);
        }
        return _controller;
    }

    // Runs the loop and what is due now, without moving the clock.
    void settle()
    {
        pumpEventTurns(scheduler, 40, /*flushDeletes=*/false);
        scheduler.runDue();
    }

    // A connect that fails and leaves its error in the controller.
    void failAConnect(const QString &code)
    {
        service->connectScript = {FakeVpnService::ConnectStep{code}};
        detach(controller()->connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("test connect"));
        settle();
        ASSERT_EQ(controller()->errorCode(), code);
        ASSERT_EQ(controller()->status(), VpnConnectionStatus::error);
    }

    TempDir dir;
    FakePlatform platform{dir.path()};
    ManualScheduler scheduler;
    std::shared_ptr<FakeVpnService> service = std::make_shared<FakeVpnService>();
    std::shared_ptr<FakeServersRepository> servers = std::make_shared<FakeServersRepository>();
    std::shared_ptr<FakeNetworkIdentity> network = std::make_shared<FakeNetworkIdentity>();
    ProcessWideStateGuard processWide; // after the fakes: the process-wide objects go first

private:
    std::shared_ptr<VpnController> _controller;
};

} // namespace tovra
