/*
 * Drives a VpnController against fakes for the service, server list, settings, network probe and
 * clock, and checks what it shows, calls and stores. A test starts an operation as a detached
 * coroutine, lets it run with settle, or moves the fake time with advance, then reads the
 * controller's state, the service's call log and the folded list of statuses seen by a listener.
 * Faults are scripted beforehand: connect failures form a queue used up one per attempt, and gates
 * hold a status read or a policy resolution so that another event can arrive in the middle. Many
 * tests run a table of cases on one controller, so each round has to end in a state the next can
 * start from.
 */
#include "tests/core/vpn/controller/vpn_controller_fixture.h"

#include "core/servers/vpn_server.h"
#include "core/vpn/vpn_recovery_backoff.h"

#include <stdexcept>

namespace tovra {
namespace {

const QStringList kDns{QStringLiteral("1.1.1.1")};

// Runs the task without awaiting it. A QCoro task begins executing at once, so whatever the
// operation does before its first suspension is already visible when this returns; the disconnect
// test below relies on that.
void start(QCoro::Task<void> task)
{
    detach(std::move(task), QStringLiteral("test"));
}

// The shared pointer is taken by value so that the coroutine frame keeps the result alive even if
// the test drops its copy. Until the controller answers, the optional stays empty, which lets a
// test tell "no answer yet" from an answer of false.
QCoro::Task<void> askMayInstall(VpnController &controller, std::shared_ptr<std::optional<bool>> out)
{
    *out = co_await controller.canInstallAppUpdate();
}

// Counted delays double from 2 s and stop at 30 s: 2, 4, 8, 16, then 30 instead of 32. A network
// wait returns a flat 2 s and leaves the attempt number alone, so the first counted delay after
// two waits is 16 s, as if they had not happened.
TEST(VpnRecoveryBackoffTest, DoublesToTheCapAndNetworkWaitsDoNotCount)
{
    VpnRecoveryBackoff backoff;
    QList<qint64> delays;
    for (int i = 0; i < 3; ++i) {
        delays << backoff.next(false).count();
    }
    // Two waits in a row both give 2000 ms and the attempt stays at 3; a wait that counted would
    // turn the next delays into 30 s straight away.
    delays << backoff.next(true).count() << backoff.next(true).count();
    EXPECT_EQ(backoff.attempt(), 3);
    for (int i = 0; i < 4; ++i) {
        delays << backoff.next(false).count();
    }
    EXPECT_EQ(delays, (QList<qint64>{2000, 4000, 8000, 2000, 2000, 16000, 30000, 30000, 30000}));
    // After a reset the next delay is the first one again, not the cap.
    backoff.reset();
    EXPECT_EQ(backoff.next(false).count(), 2000);
}

// With no server selected, the first one in the catalogue is taken, and its display name rather
// than its id is shown as the connected server. Success also stores the recovery intent, which a
// later start can use to recognise the tunnel.
TEST_F(VpnControllerTest, ConnectUnderAutomaticChoiceCommitsTheFirstServer)
{
    start(controller().connect(kDns, kVless));
    settle();
    EXPECT_EQ(sequence(), (std::vector<S>{S::disconnected, S::connecting, S::connected}));
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("connect node_de_1")});
    EXPECT_EQ(controller().connectedServer(), QStringLiteral("Германия"));
    EXPECT_EQ(controller().connectedProtocol(), kVless);
    // Zero is the value for "no operation is running"; a finished operation has to give its id
    // back.
    EXPECT_EQ(controller().activeOperationId(), 0);
    // The stored intent is compared as text, so a change in key order or spacing fails here as
    // well as a change in the values.
    EXPECT_EQ(QString::fromStdString(settings.values["vpn_recovery_intent"].get<std::string>()),
              QStringLiteral(R"({"serverId":"node_de_1","serverName":"Германия","protocol":"VLESS_REALITY",)"
                             R"("dnsServers":["1.1.1.1"]})"));
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("connected protocol=VLESS_REALITY")});
}

// The tunnel is already up before the controller is asked to connect. The request has to end in
// connected without any call that would disturb the running tunnel.
TEST_F(VpnControllerTest, ConnectWhileTheRuntimeIsUpOnlyCopiesItsStatus)
{
    service->status = S::connected;
    start(controller().connect(kDns, kVless));
    settle();
    EXPECT_TRUE(service->calls.isEmpty());
    EXPECT_EQ(controller().status(), S::connected);
}

// One connect is held inside the service, a second waits in the queue, and then a disconnect
// arrives. The disconnect goes ahead of the waiting connect, which never reaches the service, and
// the late success of the first must not restore the server, the protocol, the intent or the
// "connected" diagnostic.
TEST_F(VpnControllerTest, DisconnectOvertakesQueuedWorkAndAStaleSuccessLeavesNoTrace)
{
    service->holdConnects = true;
    service->ignoreCancel = true; // the running connect succeeds after the disconnect
    start(controller().connect(kDns, kVless));
    settle();
    start(controller().connect(kDns, kVless));
    settle();
    // Confirms the starting position: exactly one connect is inside the service and the other is
    // still queued. Without it the test could pass with no overlap at all.
    ASSERT_EQ(service->heldConnects(), 1);
    EXPECT_EQ(controller().pendingOperationCount(), 1);

    start(controller().disconnect());
    // Read before any settle: the status has to change within the disconnect call itself, not when
    // its turn in the queue comes.
    EXPECT_EQ(controller().status(), S::disconnecting);
    service->releaseConnect();
    settle();

    EXPECT_EQ(sequence(), (std::vector<S>{S::disconnected, S::connecting, S::disconnecting, S::disconnected}));
    // A single connect is logged although two were requested. The running one is cancelled first
    // and the disconnect follows, even though the fake ignores the cancellation.
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("connect node_de_1"), QStringLiteral("cancelPendingConnect"),
                                           QStringLiteral("disconnect")}));
    EXPECT_FALSE(controller().connectedServer());
    EXPECT_FALSE(controller().connectedProtocol());
    EXPECT_FALSE(controller().errorCode());
    EXPECT_FALSE(controller().wantsConnection());
    EXPECT_FALSE(settings.values.contains("vpn_recovery_intent"));
    EXPECT_TRUE(linesStartingWith(QStringLiteral("connected")).isEmpty());
    EXPECT_EQ(controller().pendingOperationCount(), 0);
    EXPECT_EQ(controller().activeOperationId(), 0);
}

// A disconnect that comes while the automatic choice still works on a candidate
// ends it there: no backend session, no tunnel, and no "connecting" shown again.
TEST_F(VpnControllerTest, DisconnectDuringTheAutomaticChoiceConnectsNothing)
{
    struct Case {
        const char *name;
        // Chooses where the disconnect cuts in: from outside while the policy gate is closed, or
        // from inside a status notification, where the controller is re-entered during its own
        // connect.
        bool whilePolicyResolves; // else: a listener disconnects on seeing "connecting"
    };
    const Case cases[] = {{"while the candidate's split policy resolves", true},
                          {"from a listener of connecting", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        service->calls.clear();
        QObject listener;
        // Limits the listener to one disconnect per round, since connecting may be notified more
        // than once and the test expects a single disconnect call.
        bool disconnected = false;
        controller().addListener(&listener, [&] {
            if (!c.whilePolicyResolves && !disconnected && controller().status() == S::connecting) {
                disconnected = true;
                start(controller().disconnect());
            }
        });
        if (c.whilePolicyResolves) {
            // Closing the gate before connect stops the candidate at its policy resolution, ahead
            // of the service call, so the disconnect can arrive in that gap.
            policyGate.close();
        }
        start(controller().connect(kDns, kVless));
        settle();
        if (c.whilePolicyResolves) {
            // Shows that the connect has really reached the resolution; otherwise the disconnect
            // would meet an operation that has not got that far.
            ASSERT_GT(policyResolutions, 0);
            start(controller().disconnect());
            // The resolution is allowed to finish after the disconnect, so the resumed choice has
            // to notice that it was overtaken and must not go on to connect.
            policyGate.open();
        }
        settle();
        EXPECT_FALSE(service->calls.join(QLatin1Char(' ')).contains(QStringLiteral("connect node")))
            << service->calls.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(service->calls.count(QStringLiteral("disconnect")), 1);
        EXPECT_TRUE(service->connectedWith.isEmpty());
        EXPECT_EQ(controller().status(), S::disconnected);
        const std::vector<S> shown = sequence();
        // Searches for connecting from the first disconnecting onwards. The connecting before it
        // is legitimate; one after it would tell the user that the cancelled attempt was still
        // alive.
        const auto ending = std::find(shown.begin(), shown.end(), S::disconnecting);
        ASSERT_NE(ending, shown.end());
        EXPECT_EQ(std::find(ending, shown.end(), S::connecting), shown.end()) << "connecting shown after the disconnect";
        EXPECT_FALSE(settings.values.contains("vpn_recovery_intent"));
    }
}

// A failure moves the automatic choice to the next server when its code says the data plane or the
// protocol runtime did not come up. A local start failure or a connection limit stops at the first
// server, and so does WireGuard even with a code that moves VLESS on. Between two candidates the
// service is told to disconnect.
TEST_F(VpnControllerTest, AutomaticFailoverMovesOnOnlyAfterTrafficOrRuntimeFailures)
{
    struct Case {
        const char *name;
        QString protocol;
        // One code per connect attempt, in order. Once the list is used up the next connect
        // succeeds: with one code, node_de_1 fails and node_nl_1 connects; with two, node_pl_1
        // connects.
        QStringList failCodes;
        // The exact service calls in order. After the last server fails there is no further
        // disconnect, so three failures give three connects and two disconnects.
        QStringList calls;
        S status;
        std::optional<QString> errorCode;
    };
    const QString de = QStringLiteral("connect node_de_1");
    const QString nl = QStringLiteral("connect node_nl_1");
    const QString pl = QStringLiteral("connect node_pl_1");
    const QString off = QStringLiteral("disconnect");
    const Case cases[] = {
        {"data plane not ready moves on", kVless, {"VPN_WINDOWS_DATA_PLANE_NOT_READY"}, {de, off, nl}, S::connected, {}},
        {"runtime unavailable twice moves on twice", kVless,
         {"VPN_PROTOCOL_RUNTIME_UNAVAILABLE", "VPN_REALITY_DATA_PLANE_UNAVAILABLE"}, {de, off, nl, off, pl},
         S::connected, {}},
        {"a local start failure ends the loop", kVless, {"VPN_LOCAL_START_FAILED"}, {de}, S::error,
         QStringLiteral("VPN_LOCAL_START_FAILED")},
        {"a connection limit ends the loop", QStringLiteral("HYSTERIA2"), {"VPN_CONNECTION_LIMIT_EXCEEDED"}, {de},
         S::error, QStringLiteral("VPN_CONNECTION_LIMIT_EXCEEDED")},
        {"the last server's failure is shown", kVless,
         {"VPN_WINDOWS_DATA_PLANE_NOT_READY", "VPN_WINDOWS_DATA_PLANE_NOT_READY", "VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE"},
         {de, off, nl, off, pl}, S::error, QStringLiteral("VPN_HYSTERIA_DATA_PLANE_UNAVAILABLE")},
        {"WireGuard tries only the first server", kWireGuard, {"VPN_WINDOWS_DATA_PLANE_NOT_READY"}, {de}, S::error,
         QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own service and controller, so neither unused script steps nor the
        // error of the previous row can affect the calls counted here.
        auto fresh = std::make_shared<FakeVpnService>();
        service = fresh;
        for (const QString &code : c.failCodes) {
            service->connectScript << FakeVpnService::ConnectStep{code};
        }
        statuses.clear();
        const VpnControllerOptions options = fakeVpnControllerOptions(scheduler, settings, servers, split, network);
        auto c1 = std::make_shared<VpnController>(service, options);
        std::vector<S> seen;
        c1->addListener(c1.get(), [&] { seen.push_back(c1->status()); });
        start(c1->connect(kDns, c.protocol));
        settle();
        EXPECT_EQ(service->calls, c.calls);
        EXPECT_EQ(c1->status(), c.status);
        EXPECT_EQ(c1->errorCode(), c.errorCode);
        // The failures of the servers tried before are never shown in between.
        std::vector<S> folded;
        // Listeners may be told of a change that leaves the status as it was, so repeats are
        // folded. What remains must be disconnected, connecting and the final status, with no
        // error in between.
        for (S s : seen) {
            if (folded.empty() || folded.back() != s) {
                folded.push_back(s);
            }
        }
        EXPECT_EQ(folded, (std::vector<S>{S::disconnected, S::connecting, c.status}));
        // Disposes this round's controller and lets that finish before the next round builds
        // another on the same scheduler and settings.
        c1->dispose();
        settle();
    }
}

// The first failure would normally lead to node_nl_1, but the service still reports connected
// after the disconnect. Starting a second tunnel over the first is refused, and the error shown is
// the unconfirmed disconnect, not the failure that began the failover.
TEST_F(VpnControllerTest, FailoverStopsWhenThePreviousTunnelStaysUp)
{
    service->connectScript << FakeVpnService::ConnectStep{QStringLiteral("VPN_WINDOWS_DATA_PLANE_NOT_READY")};
    service->statusAfterDisconnect = S::connected;
    start(controller().connect(kDns, kVless));
    settle();
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("connect node_de_1"), QStringLiteral("disconnect")}));
    EXPECT_EQ(controller().status(), S::error);
    EXPECT_EQ(controller().errorCode(), QStringLiteral("VPN_DISCONNECTED_STATE_NOT_CONFIRMED"));
    EXPECT_EQ(controller().errorMessage(), QStringLiteral("The previous tunnel did not stop"));
}

// A cascade server names a direct node to fall back to. When the cascade's control is unavailable
// the direct node is tried inside the same operation, so listeners see connecting throughout; the
// direct node's own failure, if it comes, is the one reported.
TEST_F(VpnControllerTest, CascadeFallsBackToItsDirectNodeWithoutShowingTheError)
{
    servers->servers = {FakeServersRepository::server(QStringLiteral("node_cascade_sg"), QStringLiteral("Сингапур"),
                                                      QStringLiteral("ONLINE"), QStringLiteral("node_sg_vless_1"))};
    settings.setString(QStringLiteral("selected_server"), QStringLiteral("node_cascade_sg"));
    // The selection is written to the settings first, because loadStatus is what reads it into the
    // controller. The statuses and calls this produces are cleared so that the rows start from an
    // empty log.
    start(controller().loadStatus());
    settle();
    statuses.clear();
    service->calls.clear();

    struct Case {
        const char *name;
        QStringList failCodes;
        S status;
        std::optional<QString> errorCode;
        std::vector<S> sequence;
    };
    const Case cases[] = {
        {"the direct node connects", {"VPN_NODE_CONTROL_UNAVAILABLE"}, S::connected, {},
         {S::disconnected, S::connecting, S::connected}},
        {"the direct node's own failure is shown", {"VPN_NODE_CONTROL_UNAVAILABLE", "VPN_LOCAL_START_FAILED"}, S::error,
         QStringLiteral("VPN_LOCAL_START_FAILED"), {S::disconnected, S::connecting, S::error}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &code : c.failCodes) {
            service->connectScript << FakeVpnService::ConnectStep{code};
        }
        start(controller().connect(kDns, kVless));
        settle();
        EXPECT_EQ(service->calls, (QStringList{QStringLiteral("connect node_cascade_sg"), QStringLiteral("disconnect"),
                                               QStringLiteral("connect node_sg_vless_1")}));
        EXPECT_EQ(controller().status(), c.status);
        EXPECT_EQ(controller().errorCode(), c.errorCode);
        EXPECT_EQ(sequence(), c.sequence);
        // Brings the controller back to disconnected after either outcome, then empties the logs;
        // the next row expects its sequence to begin with disconnected.
        start(controller().disconnect());
        settle();
        statuses.clear();
        service->calls.clear();
    }
}

// Follows one recovery through failed attempts and a missing network. Failed connects lengthen the
// delay, while checks that find no network repeat every 2 s under the same attempt number and make
// no connect call.
TEST_F(VpnControllerTest, RecoveryBacksOffAndWaitsForTheNetworkWithoutCounting)
{
    connectNow();
    // More failures than the test can use up, so every recovery attempt fails and the backoff
    // keeps growing. They are queued after connectNow, since its own connect would otherwise take
    // the first.
    for (int i = 0; i < 20; ++i) {
        service->connectScript << FakeVpnService::ConnectStep{QStringLiteral("VPN_LOCAL_START_FAILED")};
    }
    service->connectTimes.clear();
    service->report(S::disconnected);
    advance(250); // the drop is believed after its re-check
    EXPECT_EQ(controller().status(), S::connecting);
    EXPECT_TRUE(controller().isRecovering());
    // The first delay counts from the moment the drop is believed, 250 ms after the report, so the
    // gaps are measured from here.
    const qint64 dropAt = scheduler.monotonicNow().count();

    advance(2000 + 4000 + 8000);
    ASSERT_EQ(service->connectTimes.size(), 3);
    network->answer = QString(); // unplugged before the fourth attempt
    // The fourth delay ends at 16 s and finds no network, and so do the checks at 18 s and 20 s.
    // The network returns only after that third check, so the connect happens at the next one, 22
    // s after the previous connect.
    advance(16000 + 2000 + 2000);
    network->answer = QStringLiteral("7|192.168.1.1|192.168.1.20");
    // The first 2 s reach that connect and the next 60 s cover two capped delays. The remaining 16
    // s are too short for another attempt, which is why six connects are recorded and not seven.
    advance(2000 + 16000 + 30000 + 30000);

    QList<qint64> gaps;
    qint64 previous = dropAt;
    for (qint64 t : service->connectTimes) {
        gaps << t - previous;
        previous = t;
    }
    // 2, 4, 8 s; then 16 s find no network and it is awaited every 2 s; then 16, 30, 30 s.
    EXPECT_EQ(gaps, (QList<qint64>{2000, 4000, 8000, 16000 + 2000 + 2000 + 2000, 30000, 30000}));
    QStringList attempts;
    for (const QString &line : linesStartingWith(QStringLiteral("recovery_scheduled"))) {
        // Takes the text after the last equals sign, which is the attempt number. It reads 4 four
        // times: once for the 16 s delay and three times for the 2 s waits. The 7 at the end is
        // scheduled but not yet run.
        attempts << line.section(QLatin1Char('='), -1);
    }
    EXPECT_EQ(attempts, (QStringList{"1", "2", "3", "4", "4", "4", "4", "5", "6", "7"}));
    EXPECT_EQ(controller().status(), S::connecting);
    EXPECT_FALSE(connectingWithNothingRunning);
}

// Some failures cannot be cured by trying again, such as a denied permission, a missing
// subscription or a backend answer of 401, 402 or 403. The first recovery attempt that meets one
// ends recovery, drops the wish to be connected and removes the stored intent, so that a restart
// does not resume it.
TEST_F(VpnControllerTest, TerminalErrorsEndRecovery)
{
    struct Case {
        const char *name;
        QString code;
        int httpStatus;
    };
    const Case cases[] = {
        {"permission denied", QStringLiteral("VPN_PERMISSION_DENIED"), 0},
        {"protocol not ready", QStringLiteral("VPN_CLIENT_PROTOCOL_NOT_READY"), 0},
        {"subscription required", QStringLiteral("SUBSCRIPTION_REQUIRED"), 0},
        {"backend 401", QStringLiteral("AUTH_SESSION_EXPIRED"), 401},
        {"backend 402", QStringLiteral("PAYMENT_REQUIRED"), 402},
        {"backend 403", QStringLiteral("FORBIDDEN"), 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectNow();
        // Scripted after connectNow, so the failure hits the recovery attempt and not the initial
        // connect. That attempt comes 250 ms plus the first 2 s delay after the report.
        service->connectScript << FakeVpnService::ConnectStep{c.code, c.httpStatus};
        service->report(S::disconnected);
        advance(250 + 2000);
        EXPECT_EQ(controller().status(), S::error);
        EXPECT_EQ(controller().errorCode(), c.code);
        EXPECT_FALSE(controller().wantsConnection());
        EXPECT_FALSE(controller().isRecovering());
        EXPECT_FALSE(settings.values.contains("vpn_recovery_intent"));
        service->calls.clear();
        // Two minutes is four times the longest backoff delay, so a retry still scheduled would
        // show up in the call log.
        advance(120000);
        EXPECT_TRUE(service->calls.isEmpty()) << service->calls.join(QLatin1Char(',')).toStdString();
    }
}

// A reported drop or error is not believed at once: the runtime is asked again 250 ms later, and
// that answer decides. A tunnel that is back by then stays connected, and listeners see no change.
TEST_F(VpnControllerTest, DropsAreReCheckedAfter250ms)
{
    struct Case {
        const char *name;
        S reported;
        S statusAtRecheck;
        std::vector<S> sequence;
    };
    const Case cases[] = {
        {"a blip keeps connected", S::disconnected, S::connected, {}},
        {"an error blip keeps connected", S::error, S::connected, {}},
        {"a real drop recovers", S::disconnected, S::disconnected, {S::connecting}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectNow();
        service->report(c.reported);
        advance(249);
        EXPECT_EQ(controller().status(), S::connected);
        // Set at 249 ms, one step before the re-check, so the outcome depends on the status read
        // at 250 ms and not on the one reported earlier.
        service->status = c.statusAtRecheck;
        advance(1);
        EXPECT_EQ(sequence(), c.sequence);
        start(controller().disconnect());
        settle();
    }
}

// The runtime reports a drop while an operation holds the queue: the report is not
// lost behind the operation, it is re-checked once the queue is idle.
TEST_F(VpnControllerTest, ADropReportedWhileAnOperationRunsIsReCheckedWhenItEnds)
{
    struct Case {
        const char *name;
        S statusAtRecheck;
        std::vector<S> sequence;
    };
    const Case cases[] = {
        {"a real drop recovers", S::disconnected, {S::connected, S::connecting}},
        {"a blip keeps connected", S::connected, {S::connected}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectNow();
        // Holds the refresh inside its status read, which keeps the queue busy for as long as the
        // test needs.
        service->statusGate.close();
        start(controller().refreshSplitTunnelPolicy()); // its status read waits at the gate
        settle();
        ASSERT_TRUE(controller().state().isBusy());
        service->report(S::disconnected);
        service->status = c.statusAtRecheck;
        service->statusGate.open();
        settle();
        ASSERT_FALSE(controller().state().isBusy());
        // The 250 ms are granted after the queue is idle; the re-check belongs to this period and
        // not to the time when the report came in.
        advance(250);
        EXPECT_EQ(sequence(), c.sequence);
        start(controller().disconnect());
        // Lets a minute pass so that a timer left from this row runs out before the next row
        // connects.
        advance(60000);
    }
}

// The network is polled every 5 s while connected. The first answer serves as the reference, and a
// later one that differs, or that says the network is gone, starts recovery without waiting for
// the runtime to report a drop.
TEST_F(VpnControllerTest, HealthPollsNoticeAMissingOrChangedNetwork)
{
    struct Case {
        const char *name;
        // An absent value means the probe could not tell, which is no evidence of a change and
        // leaves the tunnel alone. The unplugged case is a definite answer and starts recovery.
        std::optional<QString> secondAnswer;
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {"same network", QStringLiteral("7|192.168.1.1|192.168.1.20"), {}},
        {"probe cannot tell", std::nullopt, {}},
        {"another Wi-Fi", QStringLiteral("9|10.0.0.1|10.0.0.7"), QStringLiteral("physical_network_changed")},
        {"unplugged", QString(), QStringLiteral("physical_network_missing")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        network->answer = QStringLiteral("7|192.168.1.1|192.168.1.20");
        connectNow();
        advance(5000); // the first poll only records the network
        EXPECT_EQ(sequence(), std::vector<S>{});
        network->answer = c.secondAnswer;
        advance(5000);
        if (c.reason) {
            EXPECT_EQ(sequence(), std::vector<S>{S::connecting});
            EXPECT_EQ(linesStartingWith(QStringLiteral("recovery_scheduled")),
                      QStringList{QStringLiteral("recovery_scheduled reason=") + *c.reason + QStringLiteral(" attempt=1")});
        } else {
            EXPECT_EQ(sequence(), std::vector<S>{});
        }
        start(controller().disconnect());
        settle();
    }
}

// While a cascade is connected its path is probed every 45 s. Two misses in a row make the direct
// node the recovery target, and the tunnel moves there after the first 2 s delay.
TEST_F(VpnControllerTest, CascadeProbeSwitchesToTheDirectNodeAfterTwoMisses)
{
    servers->servers = {FakeServersRepository::server(QStringLiteral("node_cascade_sg"), QStringLiteral("Сингапур"),
                                                      QStringLiteral("ONLINE"), QStringLiteral("node_sg_vless_1"))};
    struct Case {
        const char *name;
        // One answer per probe; an absent value is a probe that could not tell. With a miss on
        // either side of it the tunnel still must not switch, so such an answer has to break the
        // run of misses, not merely be skipped.
        QList<std::optional<bool>> answers;
        bool switches;
    };
    const Case cases[] = {
        {"two misses", {false, false}, true},
        {"a success between resets the count", {false, true, false}, false},
        {"cannot tell never counts", {false, std::nullopt, false}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectNow();
        service->probeAnswers = c.answers;
        advance(40000);
        EXPECT_FALSE(service->calls.contains(QStringLiteral("probe"))); // no sooner than 45 s
        // Runs up to the last scripted probe. Two answers need 40 + 5 + 45 = 90 s, with probes at
        // 45 s and 90 s; three need 135 s.
        advance(5000 + 45000 * (int(c.answers.size()) - 1));
        EXPECT_EQ(service->calls.count(QStringLiteral("probe")), c.answers.size());
        if (c.switches) {
            EXPECT_EQ(controller().status(), S::connecting);
            // The intent already names the direct node while the status is still connecting, so
            // the recovery attempt that follows goes there and not back to the cascade.
            EXPECT_EQ(controller().recoveryIntent()->serverId, QStringLiteral("node_sg_vless_1"));
            advance(2000);
            EXPECT_EQ(service->calls.last(), QStringLiteral("connect node_sg_vless_1"));
            EXPECT_EQ(controller().status(), S::connected);
        } else {
            EXPECT_EQ(controller().status(), S::connected);
            EXPECT_EQ(controller().recoveryIntent()->serverId, QStringLiteral("node_cascade_sg"));
        }
        start(controller().disconnect());
        settle();
    }
}

// Each split change restarts a 500 ms wait. The changes come at 0, 200 and 400 ms, so the single
// refresh runs at 900 ms; without the restart it would run at 500 ms, within the stretch where no
// resolution is allowed.
TEST_F(VpnControllerTest, ThreeQuickSplitChangesGiveOneRefreshAndOneReconnect)
{
    connectNow();
    // Connecting has already resolved the policy, so the count is compared with this starting
    // value instead of zero.
    const int resolutionsBefore = policyResolutions;
    policy = includePolicy(QStringLiteral("C:\\Apps\\Browser.exe"));
    (void)runSync(split.setActiveMode(SplitTunnelingMode::includeToVpn));
    advance(200);
    (void)runSync(split.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    advance(200);
    (void)runSync(split.setActiveMode(SplitTunnelingMode::includeToVpn));
    advance(499);
    EXPECT_EQ(policyResolutions, resolutionsBefore);
    advance(1);
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("disconnect"), QStringLiteral("connect node_de_1")}));
    EXPECT_EQ(service->connectedWith.last().splitTunnelPolicy, policy);
    EXPECT_EQ(sequence(), (std::vector<S>{S::connected, S::connecting, S::connected}));
    // Ten more seconds include two health polls, which must not find the same change again and
    // reconnect a second time.
    advance(10000);
    EXPECT_EQ(service->calls.count(QStringLiteral("connect node_de_1")), 1);
}

// If the new policy cannot be resolved, the working tunnel stays up and the error is shown beside
// the connected status. The failed change counts as handled: nothing is retried until the split
// settings change again.
TEST_F(VpnControllerTest, UnresolvablePolicyKeepsTheTunnelAndWaitsForTheNextChange)
{
    connectNow();
    policyFails = true;
    (void)runSync(split.setActiveMode(SplitTunnelingMode::includeToVpn));
    advance(500);
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_EQ(controller().errorCode(), QStringLiteral("VPN_SPLIT_TUNNEL_RULE_UNRESOLVED"));
    const int resolutions = policyResolutions;
    advance(30000);
    EXPECT_EQ(policyResolutions, resolutions); // no refresh every 500 ms
    EXPECT_TRUE(service->calls.isEmpty());

    // Resolution works again from here, but it takes another mode change to trigger it. The
    // reconnect that follows also clears the error.
    policyFails = false;
    policy = includePolicy(QStringLiteral("C:\\Apps\\Browser.exe"));
    (void)runSync(split.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    advance(500);
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("disconnect"), QStringLiteral("connect node_de_1")}));
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_FALSE(controller().errorCode());
}

// A tunnel adopted at start without a stored target has nothing to compare a split
// change with: the change is looked at once, not again every 500 ms until the next one.
TEST_F(VpnControllerTest, ASplitChangeOnATunnelAdoptedWithoutATargetIsLookedAtOnce)
{
    // No intent is stored, so loadStatus adopts the running tunnel without knowing its protocol.
    // The two asserts below make sure of that state before the split change is made.
    service->status = S::connected;
    start(controller().loadStatus());
    settle();
    ASSERT_EQ(controller().status(), S::connected);
    ASSERT_FALSE(controller().connectedProtocol());
    (void)runSync(split.setActiveMode(SplitTunnelingMode::includeToVpn));
    advance(500);
    const int reads = service->statusReads;
    // Twelve steps of 5 s allow twelve health polls. A refresh repeated every 500 ms would add
    // about 120 reads and break the limit.
    for (int i = 0; i < 12; ++i) {
        advance(5000);
    }
    // What is left are the health polls: one status read every 5 s.
    EXPECT_LE(service->statusReads - reads, 12);
    EXPECT_EQ(controller().status(), S::connected);

    // The next change is looked at again, once: one read beside the health poll's.
    (void)runSync(split.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    const int beforeChange = service->statusReads;
    advance(5000);
    // At least one read shows that the controller is still polling or looking at the change; at
    // most two leaves room for one of each, but not for a repeated refresh.
    EXPECT_GE(service->statusReads - beforeChange, 1);
    EXPECT_LE(service->statusReads - beforeChange, 2);
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("initialize")});
}

// Without a tunnel there is nothing to reconnect, so the change is taken note of without resolving
// a policy or calling the service. The extra 5 s would reveal a refresh that is still pending.
TEST_F(VpnControllerTest, SplitChangeWhileDisconnectedOnlyCommitsTheRevision)
{
    // Has the controller in place before the mode changes.
    controller();
    (void)runSync(split.setActiveMode(SplitTunnelingMode::includeToVpn));
    advance(500);
    advance(5000);
    EXPECT_TRUE(service->calls.isEmpty());
    EXPECT_EQ(policyResolutions, 0);
}

// An update may be installed only when no operation runs or waits and the service confirms that it
// is disconnected. A service that does not answer within 5 s counts as a no, because an unknown
// state could be a live tunnel.
TEST_F(VpnControllerTest, CanInstallAppUpdateOnlyWhenIdleAndDisconnected)
{
    auto answer = [this] {
        auto out = std::make_shared<std::optional<bool>>();
        start(askMayInstall(controller(), out));
        return out;
    };
    settle();
    {
        auto result = answer();
        settle();
        EXPECT_EQ(*result, true) << "idle and disconnected";
    }
    {
        service->status = S::connected;
        auto result = answer();
        settle();
        EXPECT_EQ(*result, false) << "connected";
        service->status = S::disconnected;
    }
    {
        start(controller().changeProtocol(kDns, kVless)); // waits on its turn
        auto result = answer();
        // Checked without a settle: a waiting operation is reason enough to answer at once, with
        // no need to ask the service.
        EXPECT_EQ(*result, false) << "an operation waits";
        settle();
    }
    {
        service->statusGate.close();
        auto result = answer();
        advance(4999);
        // Tests the optional itself, not the answer inside it: at 4999 ms nothing may have been
        // stored yet. One millisecond later it must hold false.
        EXPECT_FALSE(*result);
        advance(1);
        EXPECT_EQ(*result, false) << "the service does not answer within 5 s";
        // Releases the status read that outlived its timeout, so that it is not left waiting when
        // the test ends.
        service->statusGate.open();
        settle();
    }
}

// The old selection "Singapore" is replaced by the server id, both in the controller and in the
// settings. The tunnel found running is adopted with the protocol, DNS servers and fallback of the
// stored intent, and initialize is the only service call, so the tunnel is not interrupted.
TEST_F(VpnControllerTest, LoadStatusAdoptsATunnelAndMigratesTheSingaporeAlias)
{
    settings.setString(QStringLiteral("selected_server"), QStringLiteral("Singapore"));
    settings.setString(QStringLiteral("vpn_recovery_intent"),
                       QStringLiteral(R"({"serverId":"node_cascade_sg","serverName":"Сингапур",)"
                                      R"("protocol":"VLESS_REALITY","dnsServers":["9.9.9.9"],)"
                                      R"("directFallbackServerId":"node_sg_vless_1"})"));
    service->status = S::connected;
    start(controller().loadStatus());
    settle();
    EXPECT_EQ(controller().selectedServer(), QStringLiteral("node_cascade_sg"));
    EXPECT_EQ(settings.getString(QStringLiteral("selected_server")), QStringLiteral("node_cascade_sg"));
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("initialize")});
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_EQ(controller().runtimeStatus(), S::connected);
    EXPECT_TRUE(controller().wantsConnection());
    EXPECT_EQ(controller().connectedServer(), QStringLiteral("node_cascade_sg"));
    EXPECT_EQ(controller().connectedProtocol(), kVless);
    EXPECT_EQ(controller().connectedDnsServers(), QStringList{QStringLiteral("9.9.9.9")});
    ASSERT_TRUE(controller().recoveryIntent());
    EXPECT_EQ(controller().recoveryIntent()->directFallback()->serverId, QStringLiteral("node_sg_vless_1"));
}

// The tunnel left up runs to the stored intent's server; when the selection was
// changed since, the adoption is shown by that server, so that choosing the old
// selection again really moves the tunnel there.
TEST_F(VpnControllerTest, AnAdoptedTunnelIsLabelledByItsIntentWhenTheSelectionNamesAnotherServer)
{
    struct Case {
        const char *name;
        const char *selection;
        QString shown;
        bool choosingTheSelectionReconnects;
    };
    const Case cases[] = {
        {"selection changed since", "node_de_1", QStringLiteral("Нидерланды"), true},
        {"selection names the intent's server", "node_nl_1", QStringLiteral("node_nl_1"), false},
        {"selection by the intent's name", "нидерланды", QStringLiteral("нидерланды"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs a fresh start with the tunnel already up, since adoption takes place in
        // loadStatus.
        restart(S::connected);
        settings.setString(QStringLiteral("selected_server"), QString::fromUtf8(c.selection));
        settings.setString(QStringLiteral("vpn_recovery_intent"),
                           QStringLiteral(R"({"serverId":"node_nl_1","serverName":"Нидерланды",)"
                                          R"("protocol":"VLESS_REALITY","dnsServers":["1.1.1.1"]})"));
        start(controller().loadStatus());
        settle();
        ASSERT_EQ(controller().status(), S::connected);
        EXPECT_EQ(controller().connectedServer(), c.shown);

        start(controller().changeServer(QString::fromUtf8(c.selection), kDns, kVless));
        settle();
        EXPECT_EQ(service->calls.contains(QStringLiteral("disconnect")), c.choosingTheSelectionReconnects)
            << service->calls.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(controller().status(), S::connected);
    }
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// as GoogleTest requires. The other field is raw JSON put into the stored intent as it stands,
// which is how a list of the wrong shape gets in.
struct DamagedIntentCase {
    const char *name;
    QString dnsServers;
};

class DamagedIntentTest : public VpnControllerTest, public ::testing::WithParamInterface<DamagedIntentCase> {};

// An intent whose DNS list cannot be read is dropped whole, although its server and protocol are
// well formed. The tunnel is still adopted; a damaged setting must not end in an error status.
TEST_P(DamagedIntentTest, LoadStatusAdoptsTheTunnelWithoutTheIntent)
{
    settings.setString(QStringLiteral("vpn_recovery_intent"),
                       QStringLiteral(R"({"serverId":"node_de_1","serverName":"Germany","protocol":"VLESS_REALITY",)")
                           + QStringLiteral(R"("dnsServers":)") + GetParam().dnsServers + QStringLiteral("}"));
    service->status = S::connected;
    start(controller().loadStatus());
    settle();
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_FALSE(controller().recoveryIntent());
    EXPECT_TRUE(controller().connectedDnsServers().isEmpty());
}

// Two lists hold an element that is not a string. The third wraps a valid address in 100000
// brackets, so reading the intent has to give up cleanly on extreme depth as well as on a wrong
// type.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedIntentTest,
    ::testing::Values(DamagedIntentCase{"NumberForAnAddress", QStringLiteral("[9]")},
                      DamagedIntentCase{"ObjectForAnAddress", QStringLiteral(R"([{"ip":"9.9.9.9"}])")},
                      DamagedIntentCase{"NestedDeep", QString(100000, QLatin1Char('[')) + QStringLiteral("\"9.9.9.9\"")
                                                          + QString(100000, QLatin1Char(']'))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VpnControllerTest, LoadStatusFailureIsRecorded)
{
    service->initializeFailCode = QStringLiteral("VPN_RUNTIME_INITIALIZATION_FAILED");
    start(controller().loadStatus());
    settle();
    EXPECT_EQ(controller().status(), S::error);
    EXPECT_EQ(controller().errorCode(), QStringLiteral("VPN_RUNTIME_INITIALIZATION_FAILED"));
}

// The service keeps its last error code after a failure. When a later operation fails before
// reaching the service, that old code must not be shown as the cause; the general client code is
// used instead.
TEST_F(VpnControllerTest, AForeignErrorNeverShowsAStaleServiceCode)
{
    service->connectScript << FakeVpnService::ConnectStep{QStringLiteral("VPN_LOCAL_START_FAILED")};
    start(controller().connect(kDns, kWireGuard));
    settle();
    ASSERT_EQ(controller().errorCode(), QStringLiteral("VPN_LOCAL_START_FAILED"));
    // The stale code has to be present for the next step to prove anything.
    ASSERT_EQ(service->lastErrorCode(), QStringLiteral("VPN_LOCAL_START_FAILED"));

    // The catalogue fails with its own error type: nothing the service recorded.
    servers->failure = std::make_exception_ptr(ServerCatalogFormatException("Missing server field: id"));
    start(controller().connect(kDns, kWireGuard));
    settle();
    EXPECT_EQ(controller().status(), S::error);
    EXPECT_EQ(controller().errorCode(), QStringLiteral("VPN_CLIENT_OPERATION_FAILED"));
    EXPECT_EQ(controller().errorMessage(), QStringLiteral("The VPN operation failed"));
    EXPECT_EQ(linesStartingWith(QStringLiteral("operation_error")).last(),
              QStringLiteral("operation_error type=ServerCatalogFormatException code=unknown"));

    // A foreign failure of the service itself still shows what the service recorded for it.
    servers->failure = nullptr;
    FakeVpnService::ConnectStep foreign{QStringLiteral("VPN_LOCAL_STOP_FAILED")};
    // The service now throws an error of a foreign type but records a code for this very attempt,
    // so here the recorded code is the right one to show.
    foreign.foreignError = true;
    service->connectScript << foreign;
    start(controller().connect(kDns, kWireGuard));
    settle();
    EXPECT_EQ(controller().errorCode(), QStringLiteral("VPN_LOCAL_STOP_FAILED"));
}

// The adopted tunnel has no intent, so the controller does not yet want a connection. Replacing
// the tunnel has to set that wish itself and finish as connected, not remain in connecting or fall
// into recovery.
TEST_F(VpnControllerTest, ReplacingAnAdoptedTunnelNeverStaysConnecting)
{
    service->status = S::connected; // adopted without a stored intent
    start(controller().loadStatus());
    settle();
    ASSERT_FALSE(controller().wantsConnection());
    statuses.clear();
    start(controller().changeServer(QStringLiteral("Автовыбор"), kDns, kVless));
    settle();
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("initialize"), QStringLiteral("disconnect"),
                                           QStringLiteral("connect node_de_1")}));
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_EQ(controller().connectedServer(), QStringLiteral("Германия"));
    EXPECT_FALSE(controller().isRecovering());
    EXPECT_FALSE(connectingWithNothingRunning);
}

// Asking for the protocol and DNS list already in use does nothing. A different list alone is
// enough to replace the tunnel, because the DNS servers are part of what the connection was made
// with.
TEST_F(VpnControllerTest, ChangingOnlyTheDnsListReplacesTheConnection)
{
    connectNow();
    start(controller().changeProtocol(kDns, kVless));
    settle();
    EXPECT_TRUE(service->calls.isEmpty());
    const QStringList otherDns{QStringLiteral("9.9.9.9")};
    start(controller().changeProtocol(otherDns, kVless));
    settle();
    EXPECT_EQ(service->calls, (QStringList{QStringLiteral("disconnect"), QStringLiteral("connect node_de_1")}));
    EXPECT_EQ(controller().connectedDnsServers(), otherDns);
    EXPECT_EQ(sequence(), (std::vector<S>{S::connected, S::connecting, S::connected}));
}

// Choosing another server while recovery waits for its next attempt moves the selection and passes
// it to the service, but the recovery target stays. The attempt still goes to node_de_1, and the
// connected server must name that one while the selection names the new choice.
TEST_F(VpnControllerTest, ServerChangeDuringBackoffShowsTheServerActuallyConnected)
{
    start(controller().changeServer(QStringLiteral("Германия"), kDns, QString()));
    settle();
    connectNow();
    EXPECT_EQ(controller().connectedServer(), QStringLiteral("Германия"));
    service->report(S::disconnected);
    advance(250);
    ASSERT_TRUE(controller().isRecovering());
    start(controller().changeServer(QStringLiteral("Польша"), kDns, kVless));
    settle();
    EXPECT_EQ(service->calls.last(), QStringLiteral("changeServer Польша"));
    advance(2000);
    EXPECT_EQ(service->calls.last(), QStringLiteral("connect node_de_1"));
    EXPECT_EQ(controller().status(), S::connected);
    EXPECT_EQ(controller().connectedServer(), QStringLiteral("Германия"));
    EXPECT_EQ(controller().selectedServer(), QStringLiteral("Польша"));
}

// No tunnel is up during recovery, yet toggle means "stop" here, because the user still wants a
// connection. The minute that follows is longer than the longest retry delay, so a surviving timer
// would be noticed.
TEST_F(VpnControllerTest, ToggleDuringRecoveryDisconnects)
{
    connectNow();
    service->report(S::disconnected);
    advance(250);
    ASSERT_TRUE(controller().isRecovering());
    start(controller().toggle(kDns, kVless));
    settle();
    EXPECT_EQ(controller().status(), S::disconnected);
    EXPECT_FALSE(controller().isRecovering());
    service->calls.clear();
    advance(60000);
    EXPECT_TRUE(service->calls.isEmpty());
}

// Disposing while a connect is held in the service must wait for it: the service is disposed last,
// after the queue has drained. Unlike a disconnect, this keeps the stored intent, so that the next
// start can use it, and it leaves no timer behind.
TEST_F(VpnControllerTest, DisposeKeepsTheIntentAndDisposesTheServiceAfterTheQueue)
{
    connectNow();
    service->holdConnects = true;
    start(controller().changeProtocol(QStringList{QStringLiteral("9.9.9.9")}, kVless));
    settle();
    ASSERT_EQ(service->heldConnects(), 1);
    controller().dispose();
    settle();
    EXPECT_FALSE(service->calls.contains(QStringLiteral("dispose")));
    service->releaseConnect();
    settle();
    EXPECT_EQ(service->calls.last(), QStringLiteral("dispose"));
    EXPECT_TRUE(settings.values.contains("vpn_recovery_intent"));
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

// The exit path reports a failed disconnect through its outcome, with the message, so the caller
// can decide what to do before the process ends.
TEST_F(VpnControllerTest, ExitDisconnectReportsTheOutcome)
{
    connectNow();
    service->disconnectFailCode = QStringLiteral("VPN_LOCAL_STOP_FAILED");
    std::optional<VpnExitDisconnect::Outcome> outcome;
    // The lambda takes its references as parameters instead of capturing them. Captures live in
    // the lambda object, a temporary that is gone after this statement, while the coroutine may
    // still be suspended; the references point to objects that outlive the settle below.
    start([](VpnController &c, std::optional<VpnExitDisconnect::Outcome> &out) -> QCoro::Task<void> {
        out = co_await c.disconnectForExit();
    }(controller(), outcome));
    settle();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->disconnected);
    EXPECT_EQ(outcome->lastErrorMessage, QStringLiteral("scripted disconnect failure"));
}

} // namespace
} // namespace tovra
