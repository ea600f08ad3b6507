#pragma once

#include "core/vpn/vpn_controller.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovra {

using S = VpnConnectionStatus;

inline const QString kVless = QStringLiteral("VLESS_REALITY");
inline const QString kWireGuard = QStringLiteral("WIREGUARD");

inline VpnSplitTunnelPolicy includePolicy(const QString &literal)
{
    const QString path(literal.constData(), literal.size()); // reference-counted, unlike a literal
    VpnSplitTunnelPolicy policy;
    policy.mode = VpnSplitTunnelMode::includeOnly;
    policy.executablePaths = {path};
    policy.processNames = {path.section(QLatin1Char('\\'), -1)};
    policy.ruleCount = 1;
    return policy;
}

// A controller over scripted fakes on virtual time. Every notification's status is
// recorded; `sequence()` gives them with repeats folded.
class VpnControllerTest : public ::testing::Test {
protected:
    VpnControllerTest()
    {
        Scheduler::setInstance(&scheduler);
        service->clock = &scheduler;
        servers->servers = {FakeServersRepository::server(QStringLiteral("node_de_1"), QStringLiteral("Германия")),
                            FakeServersRepository::server(QStringLiteral("node_nl_1"), QStringLiteral("Нидерланды")),
                            FakeServersRepository::server(QStringLiteral("node_pl_1"), QStringLiteral("Польша"))};
        runSync(split.ensureLoaded());
    }

    ~VpnControllerTest() override
    {
        if (_controller) {
            _controller->dispose();
            scheduler.runDue();
        }
        Scheduler::setInstance(nullptr);
    }

    VpnController &controller()
    {
        if (!_controller) {
            VpnControllerOptions options;
            options.scheduler = &scheduler;
            options.settings = &settings;
            options.servers = servers;
            options.splitTunneling = &split;
            options.resolveSplitPolicy = [this]() -> QCoro::Task<VpnSplitTunnelPolicy> {
                ++policyResolutions;
                co_await policyGate.pass();
                if (policyFails) {
                    throw VpnClientException(QStringLiteral("VPN_SPLIT_TUNNEL_RULE_UNRESOLVED"),
                                             QStringLiteral("The Windows executable for App could not be resolved"));
                }
                co_return policy;
            };
            options.networkIdentity = network;
            options.recordDiagnostics = [this](const QString &line) {
                diagnostics << line;
                diagnosticTimes << scheduler.monotonicNow().count();
            };
            _controller = std::make_shared<VpnController>(service, options);
            _controller->addListener(_controller.get(), [this] {
                statuses.push_back(_controller->status());
                const VpnControllerState &s = _controller->state();
                // A status of connecting always has work behind it.
                if (s.status == S::connecting && !s.isBusy() && !s.isRecovering) {
                    connectingWithNothingRunning = true;
                }
            });
        }
        return *_controller;
    }

    // The next start of the application: the controller is disposed and a new one
    // is made, over a new service whose tunnel is in `status`.
    void restart(S status)
    {
        if (_controller) {
            _controller->dispose();
            scheduler.runDue();
            _controller.reset();
        }
        service = std::make_shared<FakeVpnService>();
        service->clock = &scheduler;
        service->status = status;
        statuses.clear();
    }

    // Runs what is due now, without moving the clock.
    void settle() { scheduler.runDue(); }
    void advance(int ms) { scheduler.advance(Milliseconds(ms)); }

    std::vector<S> sequence() const
    {
        std::vector<S> folded;
        for (S s : statuses) {
            if (folded.empty() || folded.back() != s) {
                folded.push_back(s);
            }
        }
        return folded;
    }

    void connectNow(const QString &protocol = kVless)
    {
        const QStringList dns{QStringLiteral("1.1.1.1")};
        detach(controller().connect(dns, protocol), QStringLiteral("test connect"));
        settle();
        ASSERT_EQ(controller().status(), S::connected);
        statuses.clear();
        service->calls.clear();
        diagnostics.clear();
        diagnosticTimes.clear();
    }

    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : diagnostics) {
            if (line.startsWith(prefix)) {
                out << line;
            }
        }
        return out;
    }

    ManualScheduler scheduler;
    FakeSettingsStore settings;
    SplitTunnelingState split{settings, [](QString) -> QCoro::Task<bool> { co_return true; }};
    std::shared_ptr<FakeVpnService> service = std::make_shared<FakeVpnService>();
    std::shared_ptr<FakeServersRepository> servers = std::make_shared<FakeServersRepository>();
    std::shared_ptr<FakeNetworkIdentity> network = std::make_shared<FakeNetworkIdentity>();
    VpnSplitTunnelPolicy policy = VpnSplitTunnelPolicy::disabled();
    bool policyFails = false;
    // While closed, every policy resolution waits (the split store still loading).
    FakeHold policyGate;
    int policyResolutions = 0;
    QStringList diagnostics;
    QList<qint64> diagnosticTimes;
    std::vector<S> statuses;
    bool connectingWithNothingRunning = false;

private:
    std::shared_ptr<VpnController> _controller;
};

} // namespace tovra
