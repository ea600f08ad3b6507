// The units beside the connection controller, each on virtual time.

#include "core/vpn/vpn_failover_loop.h"
#include "core/vpn/vpn_health_monitor.h"
#include "core/vpn/vpn_recovery.h"
#include "core/vpn/vpn_split_policy_watcher.h"
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

VpnConnectOptions target(const QString &serverId)
{
    VpnConnectOptions options;
    options.serverId = serverId;
    options.serverName = QStringLiteral("Германия");
    options.protocol = QStringLiteral("VLESS_REALITY");
    options.dnsServers = {QStringLiteral("1.1.1.1")};
    return options;
}

class VpnRecoveryTest : public ::testing::Test {
protected:
    // The reconnect of each firing, in order, with the virtual time it fired at.
    std::function<void(int)> recordFiring()
    {
        return [this](int generation) { fired.append({generation, scheduler.monotonicNow().count()}); };
    }

    ManualScheduler scheduler;
    FakeSettingsStore settings;
    QStringList lines;
    VpnRecovery recovery{scheduler, settings, [this](const QString &line) { lines << line; }};
    QList<std::pair<int, qint64>> fired;
};

TEST_F(VpnRecoveryTest, ReconnectsBackOffAndFireOnceForTheirGeneration)
{
    EXPECT_FALSE(recovery.schedule(QStringLiteral("runtime_status"), false, recordFiring()))
        << "nothing to go back to";
    recovery.want();
    recovery.commit(target(QStringLiteral("node_de_1")), VpnTargetLabel{});
    const int generation = recovery.generation();

    ASSERT_TRUE(recovery.schedule(QStringLiteral("runtime_status"), false, recordFiring()));
    EXPECT_FALSE(recovery.schedule(QStringLiteral("runtime_status"), false, recordFiring())) << "one at a time";
    scheduler.advance(Milliseconds(1999));
    EXPECT_TRUE(fired.isEmpty());
    scheduler.advance(Milliseconds(1));
    ASSERT_EQ(fired, (QList<std::pair<int, qint64>>{{generation, 2000}}));
    EXPECT_FALSE(recovery.isScheduled());
    EXPECT_TRUE(recovery.isCurrent(generation));

    // The next attempt waits twice as long; a wait for the network is no attempt.
    ASSERT_TRUE(recovery.schedule(QStringLiteral("physical_network_missing"), true, recordFiring()));
    scheduler.advance(Milliseconds(2000));
    ASSERT_TRUE(recovery.schedule(QStringLiteral("runtime_status"), false, recordFiring()));
    scheduler.advance(Milliseconds(4000));
    EXPECT_EQ(fired.size(), 3);
    EXPECT_EQ(fired.last().second, 8000);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("recovery_scheduled reason=runtime_status attempt=1"),
                                  QStringLiteral("recovery_scheduled reason=physical_network_missing attempt=1"),
                                  QStringLiteral("recovery_scheduled reason=runtime_status attempt=2")}));

    // A cancelled wish drops the scheduled reconnect and outdates the generation.
    ASSERT_TRUE(recovery.schedule(QStringLiteral("runtime_status"), false, recordFiring()));
    recovery.cancel();
    scheduler.advance(Milliseconds(60000));
    EXPECT_EQ(fired.size(), 3);
    EXPECT_FALSE(recovery.isCurrent(generation));
    EXPECT_FALSE(recovery.intent());
}

TEST_F(VpnRecoveryTest, TheStoredIntentIsAdoptedAtTheNextStartUnlessDamaged)
{
    VpnConnectOptions connected = target(QStringLiteral("node_cascade_sg"));
    connected.directFallbackServerId = QStringLiteral("node_sg_vless_1");
    connected.splitTunnelPolicy.mode = VpnSplitTunnelMode::includeOnly;
    recovery.want();
    recovery.commit(connected, VpnTargetLabel{false, QStringLiteral("Сингапур")});
    scheduler.runDue();

    VpnRecovery next(scheduler, settings, [](const QString &) {});
    const std::optional<VpnConnectOptions> adopted = next.adoptStored(VpnTargetLabel{});
    VpnConnectOptions expected = connected;
    expected.splitTunnelPolicy = VpnSplitTunnelPolicy::disabled(); // resolved afresh on reconnect
    ASSERT_EQ(adopted, expected);
    EXPECT_TRUE(next.canRecover());

    // A shutdown keeps the stored intent; a cancel by the user removes it.
    next.cancel(VpnRecovery::Stored::keep);
    scheduler.runDue();
    EXPECT_TRUE(settings.getString(VpnRecovery::kIntentKey));
    next.cancel();
    scheduler.runDue();
    EXPECT_FALSE(settings.getString(VpnRecovery::kIntentKey));

    for (const QString &damaged : {QStringLiteral("{"), QStringLiteral("[]"), QStringLiteral(R"({"serverId":1})")}) {
        settings.setString(VpnRecovery::kIntentKey, damaged);
        VpnRecovery reader(scheduler, settings, [](const QString &) {});
        EXPECT_FALSE(reader.adoptStored(VpnTargetLabel{})) << damaged.toStdString();
        EXPECT_FALSE(reader.wantsConnection());
    }
}

class VpnHealthMonitorTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    std::shared_ptr<FakeNetworkIdentity> network = std::make_shared<FakeNetworkIdentity>();
    VpnHealthMonitor monitor{scheduler, network};
};

TEST_F(VpnHealthMonitorTest, PollsEveryFiveSecondsOnlyWhileActive)
{
    int ticks = 0;
    monitor.sync(true, [&ticks] { ++ticks; });
    scheduler.advance(Milliseconds(4000));
    monitor.sync(true, [&ticks] { ticks += 100; }); // already polling: the first tick stays
    scheduler.advance(Milliseconds(1000));
    EXPECT_EQ(ticks, 1);
    scheduler.advance(Milliseconds(10000));
    EXPECT_EQ(ticks, 3);
    monitor.sync(false, {});
    scheduler.advance(Milliseconds(20000));
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(monitor.isPolling());

    const VpnHealthMonitor::PollScope first(monitor);
    const VpnHealthMonitor::PollScope second(monitor);
    EXPECT_TRUE(first.isFirst());
    EXPECT_FALSE(second.isFirst());
}

TEST_F(VpnHealthMonitorTest, TellsAMissingOrChangedNetworkFromAnUnknownAnswer)
{
    using C = VpnHealthMonitor::NetworkChange;
    const QString home = QStringLiteral("7|192.168.1.1|192.168.1.20");
    const QString cafe = QStringLiteral("9|10.0.0.1|10.0.0.7");
    struct Case {
        const char *name;
        std::optional<QString> known;
        std::optional<QString> read;
        C change;
        std::optional<QString> knownAfter;
    };
    const Case cases[] = {
        {"first read", std::nullopt, home, C::none, home},
        {"same network", home, home, C::none, home},
        {"another network", home, cafe, C::changed, cafe},
        {"no network", home, QString(), C::missing, QString()},
        {"back from no network", QString(), home, C::changed, home},
        {"cannot tell", home, std::nullopt, C::none, home},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        monitor.forgetNetworkIdentity();
        if (c.known) {
            monitor.noteNetworkIdentity(c.known);
        }
        EXPECT_EQ(monitor.noteNetworkIdentity(c.read), c.change);
        EXPECT_EQ(monitor.lastNetworkIdentity(), c.knownAfter);
    }

    network->answer = cafe;
    std::optional<QString> read;
    detach([](VpnHealthMonitor &m, std::optional<QString> &out) -> QCoro::Task<void> {
        out = co_await m.readNetworkIdentity();
    }(monitor, read), QStringLiteral("identity read"));
    scheduler.runDue();
    EXPECT_EQ(read, cafe);
    EXPECT_EQ(network->reads, 1);
}

TEST_F(VpnHealthMonitorTest, TheCascadeIsProbedEvery45SecondsAndLostAfterTwoFailedAnswers)
{
    monitor.armCascadeProbe();
    scheduler.advance(Milliseconds(44999));
    EXPECT_FALSE(monitor.takeCascadeProbe());
    scheduler.advance(Milliseconds(1));
    EXPECT_TRUE(monitor.takeCascadeProbe());
    EXPECT_FALSE(monitor.takeCascadeProbe()) << "the next one is 45 s away";

    EXPECT_FALSE(monitor.countCascadeAnswer(false));
    EXPECT_FALSE(monitor.countCascadeAnswer(std::nullopt)) << "an answer that cannot tell starts the count over";
    EXPECT_FALSE(monitor.countCascadeAnswer(false));
    EXPECT_TRUE(monitor.countCascadeAnswer(false));
    EXPECT_FALSE(monitor.countCascadeAnswer(true));
    EXPECT_FALSE(monitor.countCascadeAnswer(false));

    monitor.resetCascadeProbe();
    EXPECT_TRUE(monitor.takeCascadeProbe()) << "without a tunnel's schedule a probe is due at once";
}

class VpnSplitPolicyWatcherTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    VpnSplitPolicyWatcher watcher{scheduler, true};
    int refreshes = 0;
    std::function<void()> refresh = [this] { ++refreshes; };
};

TEST_F(VpnSplitPolicyWatcherTest, ABurstOfChangesBecomesOneRefreshHalfASecondAfterTheLast)
{
    EXPECT_EQ(watcher.revision(), 1);
    watcher.noteChange(refresh);
    scheduler.advance(Milliseconds(400));
    watcher.noteChange(refresh);
    scheduler.advance(Milliseconds(499));
    EXPECT_EQ(refreshes, 0);
    scheduler.advance(Milliseconds(1));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(watcher.revision(), 3);

    // A change during a refresh does not arm; the refresh's end says another one is owed.
    watcher.beginRefresh();
    watcher.noteChange(refresh);
    scheduler.advance(Milliseconds(1000));
    EXPECT_EQ(refreshes, 1);
    watcher.commit(3, QStringLiteral("fp"));
    EXPECT_TRUE(watcher.endRefresh());

    // Owed no more once the revision is committed, accepted as unchanged or unresolvable.
    watcher.acceptUnchanged(watcher.revision());
    EXPECT_FALSE(watcher.endRefresh());
    watcher.noteChange(refresh);
    watcher.markUnresolved(watcher.revision());
    EXPECT_FALSE(watcher.endRefresh());
    watcher.stop();
    scheduler.advance(Milliseconds(1000));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(watcher.committedFingerprint(), QStringLiteral("fp"));
    watcher.forget();
    EXPECT_FALSE(watcher.committedFingerprint());
    EXPECT_FALSE(watcher.endRefresh());
}

TEST_F(VpnSplitPolicyWatcherTest, SettlementWaitsUntilTheStoreIsQuietOrTheControllerStops)
{
    bool settled = false;
    bool stopped = false;
    const std::function<bool()> isStopped = [&stopped] { return stopped; };
    auto wait = [](VpnSplitPolicyWatcher &w, std::function<bool()> stop, bool &done) -> QCoro::Task<void> {
        co_await w.waitForSettlement(stop);
        done = true;
    };
    detach(wait(watcher, isStopped, settled), QStringLiteral("settlement"));
    scheduler.advance(Milliseconds(300));
    watcher.noteChange(refresh);
    scheduler.advance(Milliseconds(200));
    EXPECT_FALSE(settled) << "a change within the window waits another 500 ms";
    scheduler.advance(Milliseconds(500));
    EXPECT_TRUE(settled);

    settled = false;
    detach(wait(watcher, isStopped, settled), QStringLiteral("settlement"));
    stopped = true;
    watcher.noteChange(refresh);
    scheduler.advance(Milliseconds(500));
    EXPECT_TRUE(settled);
}

TEST(VpnFailoverLoopTest, WalksOnOnlyAfterAFailureAnotherServerMayNotHave)
{
    struct Case {
        const char *name;
        QStringList candidates;
        QStringList failures; // the code each tried candidate fails with
        QStringList tried;
    };
    const Case cases[] = {
        {"a data plane failure tries the next", {"de", "nl", "pl"},
         {"VPN_REALITY_DATA_PLANE_UNAVAILABLE", "VPN_PROTOCOL_RUNTIME_UNAVAILABLE", "VPN_WINDOWS_DATA_PLANE_NOT_READY"},
         {"de", "nl", "pl"}},
        {"a failure every server has stops", {"de", "nl"}, {"VPN_PERMISSION_DENIED"}, {"de"}},
        {"no code stops", {"de", "nl"}, {""}, {"de"}},
        {"the last candidate ends it", {"de"}, {"VPN_WINDOWS_DATA_PLANE_NOT_READY"}, {"de"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VpnFailoverLoop<QString> loop(c.candidates);
        QStringList tried;
        while (const std::optional<QString> candidate = loop.next()) {
            const QString code = c.failures.value(tried.size());
            tried << *candidate;
            if (!loop.continuesAfter(code.isEmpty() ? std::nullopt : std::optional<QString>(code))) {
                break;
            }
        }
        EXPECT_EQ(tried, c.tried);
        EXPECT_FALSE(loop.next());
    }
    EXPECT_TRUE(VpnFailoverLoop<QString>({}).isEmpty());
    EXPECT_TRUE(VpnFailoverRules::supports(QStringLiteral(" hysteria2 ")));
    EXPECT_TRUE(VpnFailoverRules::supports(QStringLiteral("VLESS_REALITY")));
    EXPECT_FALSE(VpnFailoverRules::supports(QStringLiteral("WIREGUARD")));
}

} // namespace
} // namespace tovra
