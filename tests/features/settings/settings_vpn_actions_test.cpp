/*
 * Checks the rules that join the settings screen to the VPN controller. The plain functions are
 * tested with tables: when the controller counts as busy, which default servers are offered, and
 * which catalogue entries count as online cascades. The fixture tests launch a coroutine, let the
 * manual scheduler settle it, and then read the result. They cover the time limit on the
 * catalogue, the error a change may report, and a reset that writes defaults first and then yields
 * a change whose finish() gives the connection's outcome.
 */
#include "features/settings/data/settings_vpn_actions.h"

#include "features/settings/data/local_settings_state.h"
#include "tests/features/settings/settings_controller_fixture.h"
#include "tests/support/running_operation.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using S = VpnConnectionStatus;
using D = LocalDefaultServer;

TEST(SettingsVpnBusyRuleTest, OnlyAnIdleControllerOutsideATransitionTakesChanges)
{
    struct Case {
        const char *name;
        S status;
        int active;
        int pending;
        bool busy;
    };
    // Each busy row trips one condition alone, so a rule that forgot the status, the active
    // operation or the pending count would fail on exactly that row. An error status with no
    // operation is idle: settings can still be changed after a failed connect.
    const Case cases[] = {
        {"idle disconnected", S::disconnected, 0, 0, false},
        {"idle connected", S::connected, 0, 0, false},
        {"idle in error", S::error, 0, 0, false},
        {"operation running", S::connected, 3, 0, true},
        {"operation waiting", S::disconnected, 0, 1, true},
        {"connecting", S::connecting, 0, 0, true},
        {"disconnecting", S::disconnecting, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VpnControllerState state;
        state.status = c.status;
        state.activeOperationId = c.active;
        state.pendingOperationCount = c.pending;
        EXPECT_EQ(isVpnLifecycleBusy(state), c.busy);
    }
}

TEST(SettingsDefaultServerChoicesTest, CascadesReplaceTheirCountriesAndTheCurrentChoiceStays)
{
    // A set carries no order, so the expected order of the cascades below has to come from
    // defaultServerChoices itself.
    const QSet<QString> dePlUs{QStringLiteral("node_cascade_de"), QStringLiteral("node_cascade_pl"),
                               QStringLiteral("node_cascade_us")};
    struct Case {
        const char *name;
        D current;
        QSet<QString> online;
        QList<D> expected;
    };
    // An online cascade takes its country out of the plain list and is appended after the
    // remaining countries. With de, pl and us online, Germany, Poland and USA go, and the tail
    // reads Pl, De, Us. A current cascade is added even with an empty online set, so the user's
    // choice does not vanish from the list. A current plain country gets no such favour: Germany
    // goes once its cascade is online. Ids that match no known cascade neither hide nor add an
    // entry.
    const Case cases[] = {
        {"three cascades online", D::auto_, dePlUs, {D::auto_, D::netherlands, D::france, D::cascadePl, D::cascadeDe, D::cascadeUs}},
        {"no catalogue answer", D::auto_, {}, {D::auto_, D::netherlands, D::germany, D::france, D::poland, D::usa}},
        {"a hidden country stays hidden even when current", D::germany, {QStringLiteral("node_cascade_de")},
         {D::auto_, D::netherlands, D::france, D::poland, D::usa, D::cascadeDe}},
        {"a current cascade is offered offline", D::cascadeTr, {},
         {D::auto_, D::netherlands, D::germany, D::france, D::poland, D::usa, D::cascadeTr}},
        {"singapore is never offered", D::singapore, {QStringLiteral("node_cascade_sg")},
         {D::auto_, D::netherlands, D::germany, D::france, D::poland, D::usa, D::cascadeSg}},
        {"an unknown id changes nothing", D::auto_, {QStringLiteral("node_cascade_xx"), QStringLiteral("node_de_1")},
         {D::auto_, D::netherlands, D::germany, D::france, D::poland, D::usa}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultServerChoices(c.current, c.online), c.expected);
    }
}

TEST(SettingsOnlineCascadesTest, OnlyCascadeIdsExactlyOnline)
{
    // Of the four servers only the first qualifies, with the status the fake gives by default. The
    // second is in maintenance, the third says "online" in lower case, which shows that the status
    // is compared exactly, and the fourth has no cascade id.
    const QList<VpnServer> list{FakeServersRepository::server(QStringLiteral("node_cascade_de"), QStringLiteral("A")),
                                FakeServersRepository::server(QStringLiteral("node_cascade_pl"), QStringLiteral("B"),
                                                              QStringLiteral("MAINTENANCE")),
                                FakeServersRepository::server(QStringLiteral("node_cascade_us"), QStringLiteral("C"),
                                                              QStringLiteral("online")),
                                FakeServersRepository::server(QStringLiteral("node_de_1"), QStringLiteral("D"))};
    EXPECT_EQ(onlineCascadeIds(list), QSet<QString>{QStringLiteral("node_cascade_de")});
}

// Adds nothing to the base fixture; it gives these tests their own suite name.
class SettingsVpnActionsTest : public SettingsControllerTest {};

TEST_F(SettingsVpnActionsTest, TheCatalogueIsWaitedForTwoSecondsAtMost)
{
    servers->servers.append(FakeServersRepository::server(QStringLiteral("node_cascade_de"), QStringLiteral("Германия")));
    // The fake answers without any delay, so settling is enough and the clock does not have to
    // reach the limit.
    auto quick = launchOperation(loadOnlineCascadeIds(servers, kDefaultServerCatalogueWait));
    settle();
    ASSERT_TRUE(quick.succeeded());
    EXPECT_EQ(quick.value(), QSet<QString>{QStringLiteral("node_cascade_de")});

    // A catalogue that never answers, and one that fails, leave the set empty.
    class Silent final : public ServersRepository {
    public:
        QCoro::Task<QList<VpnServer>> getServers() override
        {
            // Sleeps far past the two second limit on the same scheduler the test advances, so the
            // limit is what ends the wait.
            co_await Scheduler::instance().sleep(Milliseconds(60000));
            co_return QList<VpnServer>{FakeServersRepository::server(QStringLiteral("node_cascade_de"), QStringLiteral("x"))};
        }
    };
    auto slow = launchOperation(loadOnlineCascadeIds(std::make_shared<Silent>(), kDefaultServerCatalogueWait));
    // Pins the limit from both sides: still waiting at 1999 ms, finished at 2000 ms.
    scheduler.advance(Milliseconds(1999));
    EXPECT_FALSE(slow.done());
    scheduler.advance(Milliseconds(1));
    settle();
    // Running out of time is a success with an empty set, not a failure, so the caller can go on
    // to offer the plain countries.
    ASSERT_TRUE(slow.succeeded());
    EXPECT_TRUE(slow.value().isEmpty());
    // The silent catalogue answers at last; the answer is dropped and nothing waits on.
    scheduler.advance(Milliseconds(60000));
    // The clock now stands at 62000 ms, past the 60000 ms sleep, so the abandoned getServers()
    // call resumes here. This turn shows that its late answer finds nothing that breaks.
    settle();

    // The exception thrown by the repository must not come out of the operation; it ends like the
    // timeout, as an empty set.
    servers->failure = std::make_exception_ptr(std::runtime_error("catalogue down"));
    auto failed = launchOperation(loadOnlineCascadeIds(servers, kDefaultServerCatalogueWait));
    settle();
    ASSERT_TRUE(failed.succeeded());
    EXPECT_TRUE(failed.value().isEmpty());
}

// An error left in the controller by an earlier connect is not the change's own;
// one the change raised is, even under the same code.
TEST_F(SettingsVpnActionsTest, AChangeReportsOnlyTheErrorItRaised)
{
    // Plants the stale error that the following change must not claim as its own.
    failAConnect(QStringLiteral("VPN_PROVISION_FAILED"));

    VpnSettingsChange server;
    server.start(controller(), controller()->changeServer(QStringLiteral("Германия"), {}, QStringLiteral("VLESS_REALITY")));
    auto quiet = launchOperation(server.finish());
    settle();
    ASSERT_TRUE(quiet.succeeded());
    // Needed for the next check to mean anything: were the old error already cleared, an empty
    // result would prove nothing.
    EXPECT_EQ(controller()->errorCode(), QStringLiteral("VPN_PROVISION_FAILED")) << "the stale error is still held";
    EXPECT_FALSE(quiet.value().has_value());

    // The scripted failure uses the very code that is already held. Comparing codes before and
    // after would therefore miss it; the change has to notice that the error was raised anew.
    service->connectScript = {FakeVpnService::ConnectStep{QStringLiteral("VPN_PROVISION_FAILED")}};
    VpnSettingsChange again;
    again.start(controller(), controller()->connect({}, QStringLiteral("VLESS_REALITY")));
    auto reported = launchOperation(again.finish());
    settle();
    ASSERT_TRUE(reported.succeeded());
    ASSERT_TRUE(reported.value().has_value());
    EXPECT_EQ(reported.value()->code, QStringLiteral("VPN_PROVISION_FAILED"));

    // finish() without start() completes with no error, so a caller need not track whether a
    // change was begun.
    VpnSettingsChange never;
    auto nothing = launchOperation(never.finish());
    settle();
    ASSERT_TRUE(nothing.succeeded());
    EXPECT_FALSE(nothing.value().has_value());
}

TEST_F(SettingsVpnActionsTest, TheResetRestoresDefaultsAndHandsTheControllerTheDefaultConnection)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    SplitTunnelingState &split = SplitTunnelingState::instance();
    // Both stores are process-wide and are loaded before they are written to, so the values set
    // below are not replaced by a later load.
    runSync(settings.ensureLoaded());
    runSync(split.ensureLoaded());
    (void)runSync(settings.setAutoConnect(true));
    (void)runSync(settings.setDefaultServer(D::cascadeDe));
    (void)runSync(settings.setDnsMode(LocalDnsMode::quad9));
    (void)runSync(settings.setLanguage(LocalLanguage::spanish));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::light));
    (void)runSync(settings.setNotificationsEnabled(false));
    (void)runSync(split.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    failAConnect(QStringLiteral("VPN_PROVISION_FAILED"));
    // Drops the calls of the failed connect, so the list compared at the end holds the reset's
    // calls alone.
    service->calls.clear();

    // The result has two parts: the outcome of writing the defaults, and a change already handed
    // to the controller whose finish() is awaited separately.
    auto reset = launchOperation(startVpnSettingsReset(settings, split, controller()));
    settle();
    ASSERT_TRUE(reset.succeeded());
    EXPECT_TRUE(reset.value().write.saved());
    auto finished = launchOperation(reset.value().change->finish());
    settle();
    ASSERT_TRUE(finished.succeeded());
    EXPECT_FALSE(finished.value().has_value()) << "the earlier connect's error is not the reset's";

    EXPECT_FALSE(settings.autoConnect());
    EXPECT_EQ(settings.defaultServer(), D::auto_);
    EXPECT_EQ(settings.protocol(), LocalProtocol::vlessReality);
    EXPECT_EQ(settings.dnsMode(), LocalDnsMode::automatic);
    // Language, theme and notifications were set away from their starting values above and must
    // survive: the reset covers connection settings, not the whole store.
    EXPECT_EQ(settings.language(), LocalLanguage::spanish);
    EXPECT_EQ(settings.themeMode(), LocalAppThemeMode::light);
    EXPECT_FALSE(settings.notificationsEnabled());
    EXPECT_EQ(split.config().activeMode, SplitTunnelingMode::includeToVpn);
    EXPECT_EQ(controller()->selectedServer(), QStringLiteral("Автовыбор"));
    EXPECT_EQ(platform.settings.getString(QStringLiteral("selected_server")), QStringLiteral("Автовыбор"));
    // One server change is the only call the service sees. With no tunnel up, the reset does not
    // connect.
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("changeServer Автовыбор")});
}

// Defaults that the file does not take hold for this run all the same, so the
// controller is handed them too: the settings and the connection never part, and
// the refusal comes back for the screen to tell.
TEST_F(SettingsVpnActionsTest, DefaultsTheFileDoesNotTakeStillReachTheController)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    SplitTunnelingState &split = SplitTunnelingState::instance();
    runSync(settings.ensureLoaded());
    runSync(split.ensureLoaded());
    (void)runSync(settings.setDnsMode(LocalDnsMode::google));
    (void)runSync(settings.setDefaultServer(D::germany));
    (void)runSync(split.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    service->calls.clear();
    // Set after the preparing writes, so the refusal met below belongs to the reset.
    platform.settings.failWrites = true;

    auto reset = launchOperation(startVpnSettingsReset(settings, split, controller()));
    settle();
    ASSERT_TRUE(reset.succeeded());
    EXPECT_FALSE(reset.value().write.saved());
    auto finished = launchOperation(reset.value().change->finish());
    settle();
    ASSERT_TRUE(finished.succeeded());
    // The refused write still changes the values held in memory, and these are what the controller
    // is given.
    EXPECT_EQ(settings.dnsMode(), LocalDnsMode::automatic);
    EXPECT_EQ(settings.defaultServer(), D::auto_);
    EXPECT_EQ(split.config().activeMode, SplitTunnelingMode::includeToVpn);
    EXPECT_EQ(controller()->selectedServer(), QStringLiteral("Автовыбор"));
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("changeServer Автовыбор")});
}

} // namespace
} // namespace tovra
