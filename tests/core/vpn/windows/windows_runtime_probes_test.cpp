/*
 * Checks the PowerShell probes that tell the runtime whether its adapter, its traffic and the
 * network below are ready. A test arranges the simulated Windows, launches a probe, moves virtual
 * time and reads the outcome. The executor runs a script under a timeout, the mapping turns its
 * exit code into a status, and the probe runner and the network identity build on that executor.
 * Fake runner, scheduler and simulated Windows are shared through the fixture, so state must be
 * arranged before the clock moves.
 */
#include "tests/core/vpn/windows/vpn_windows_fixture.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/windows/windows_probe_command_executor.h"
#include "core/vpn/windows/windows_runtime_probe_runner.h"
#include "core/vpn/windows/windows_vpn_network_identity.h"
#include "platform/windows_tools.h"

namespace tovra::vpn_windows_test {
namespace {

using P = WindowsRuntimeProbeStatus;

class ProbeTest : public VpnWindowsFixture {
protected:
    // Declared before probes, which is constructed from it and so must be destroyed first.
    IoWindowsProbeCommandExecutor executor{tools, scheduler};
    WindowsRuntimeProbeRunner probes{executor};

    // The timeout in the request is not the one under test: the executor goes by the timeout
    // passed to run(). The first test below passes 10000 against the 1000 here and is still
    // waiting at 9999.
    ProcessRequest request(const QString &scriptId)
    {
        return WindowsTools::powerShellRequest({.scriptId = scriptId,
                                                .script = QStringLiteral("exit 0"),
                                                .timeout = Milliseconds(1000),
                                                .silentProgress = true});
    }

    // A live simulated engine process; its adapter is added by the test.
    FakeProcessHandle startEngineStandIn()
    {
        // The answer never ends by itself, so the process stays alive until a test calls exit() on
        // it or the teardown settles it.
        runner.onScript(QStringLiteral("test.engine"), FakeProcessAnswer::hang());
        ProcessRequest r;
        // This program name with "run" as first argument is the pair by which the fixture's
        // engineProcess() and engineRuns() recognise an engine.
        r.program = QStringLiteral("C:\\app\\sing-box\\sing-box.exe");
        r.arguments = {QStringLiteral("run")};
        r.scriptId = QStringLiteral("test.engine");
        auto started = launch(runner.start(r));
        // Starting needs no virtual time, only a turn of the scheduler. The value is dereferenced
        // right after, so the start has to be complete by then.
        scheduler.runDue();
        // Held by the fixture so that the process object lives as long as the test. The handle
        // returned below is the fake's side of the same process, used for its id and to end it.
        held = std::move(*started.state->value);
        return runner.startedProcesses().last();
    }
    std::unique_ptr<RunningProcess> held;
};

// --- the executor -------------------------------------------------------------

TEST_F(ProbeTest, AScriptThatNeverEndsIsTerminatedAfterItsTimeout)
{
    // The process obeys termination, so a polite request is enough: done exactly at 10000 ms, with
    // exit code -2 and the timedOut flag, and no taskkill.
    runner.onScript(QStringLiteral("t.hang"), FakeProcessAnswer::hang());
    auto run = launch(executor.run(request(QStringLiteral("t.hang")), Milliseconds(10000)));
    scheduler.advance(Milliseconds(9999));
    EXPECT_FALSE(run.done());
    scheduler.advance(Milliseconds(1));
    ASSERT_TRUE(run.succeeded());
    EXPECT_EQ(run.value(), (WindowsProbeCommandResult{-2, {}, {}, true}));
    EXPECT_TRUE(runner.callsForScript(QStringLiteral("t.hang")).first().terminateRequested);
    EXPECT_TRUE(runner.callsForProgram(QStringLiteral("taskkill.exe")).isEmpty());
    EXPECT_EQ(mapWindowsProbeCommandResult(run.value()).status, P::timeout);
}

// Timeout 1000 plus a grace of 2000 gives 3000: nothing is killed at 2999, and one more
// millisecond brings the taskkill.
TEST_F(ProbeTest, AScriptThatIgnoresTerminationIsKilledWithItsTreeTwoSecondsLater)
{
    runner.onScript(QStringLiteral("t.stubborn"), FakeProcessAnswer::hang().ignoringTerminate());
    auto run = launch(executor.run(request(QStringLiteral("t.stubborn")), Milliseconds(1000)));
    scheduler.advance(Milliseconds(2999));
    EXPECT_TRUE(runner.callsForProgram(QStringLiteral("taskkill.exe")).isEmpty());
    scheduler.advance(Milliseconds(1));
    const auto kills = runner.callsForProgram(QStringLiteral("taskkill.exe"));
    ASSERT_EQ(kills.size(), 1);
    // Argument 1 is the process id, which has to be that of the script and not of some other
    // process.
    EXPECT_EQ(kills.first().request.arguments.value(1),
              QString::number(runner.callsForScript(QStringLiteral("t.stubborn")).first().processId));
    // Lets the end of the killed process reach the executor. The result then looks the same as
    // after a polite termination.
    scheduler.runDue();
    ASSERT_TRUE(run.succeeded());
    EXPECT_TRUE(run.value().timedOut);
    EXPECT_EQ(run.value().exitCode, -2);
}

TEST_F(ProbeTest, AScriptThatSurvivesTheForcedKillFailsTheRun)
{
    runner.onScript(QStringLiteral("t.immortal"), FakeProcessAnswer::hang().ignoringTerminate());
    // Replaces the simulated taskkill by one that fails and ends nothing, so the script outlives
    // both attempts. The run then ends in an exception instead of a timeout result, because a
    // process may still be there.
    windows.handleProgram(QStringLiteral("taskkill.exe"),
                          [](SimulatedWindows &, const ProcessRequest &) { return SimulatedWindows::exitWith(1); });
    auto run = launch(executor.run(request(QStringLiteral("t.immortal")), Milliseconds(1000)));
    // Well past the 3000 ms at which the kill is tried, leaving room for the wait that follows it.
    scheduler.advance(Milliseconds(5000));
    ASSERT_TRUE(run.done());
    EXPECT_THROW(std::rethrow_exception(run.state->error), WindowsProbeTimeoutError);
}

TEST_F(ProbeTest, OutputThatIsNotUtf8FailsTheRun)
{
    // The bytes FF and FE never occur in UTF-8. The exit code is 0, so only the decoding can fail
    // this run. The length is given explicitly: two bytes, a space and "ok" make 5.
    runner.onScript(QStringLiteral("t.bytes"), FakeProcessAnswer::exit(0, QByteArray("\xff\xfe ok", 5)));
    auto run = launch(executor.run(request(QStringLiteral("t.bytes")), Milliseconds(1000)));
    scheduler.runDue();
    ASSERT_TRUE(run.done());
    EXPECT_THROW(std::rethrow_exception(run.state->error), WindowsProbeOutputError);
}

struct MappingCase {
    WindowsProbeCommandResult result;
    P status;
    QString output;
};

TEST(WindowsProbeMapping, ExitCodesMapToProbeStatuses)
{
    // The timedOut flag outranks the exit code, as the second row shows with code 0. Success
    // returns stdout untouched, line break included. Codes 2 and 3 and a timeout return only
    // stderr. Any other code joins both streams with a line break and trims the ends: " o " and "e
    // \n" become "o \ne", and an empty stdout leaves just "e".
    const QList<MappingCase> cases = {
        {{-2, QStringLiteral("o"), QStringLiteral("e"), true}, P::timeout, QStringLiteral("e")},
        {{0, QStringLiteral("o"), QStringLiteral("e"), true}, P::timeout, QStringLiteral("e")},
        {{0, QStringLiteral("o\n"), QStringLiteral("e"), false}, P::ready, QStringLiteral("o\n")},
        {{2, QStringLiteral("o"), QStringLiteral("e"), false}, P::tunnelExited, QStringLiteral("e")},
        {{3, QStringLiteral("o"), QStringLiteral("e"), false}, P::timeout, QStringLiteral("e")},
        {{4, QStringLiteral(" o "), QStringLiteral("e \n"), false}, P::failed, QStringLiteral("o \ne")},
        {{1, {}, QStringLiteral("e"), false}, P::failed, QStringLiteral("e")},
        {{-1, {}, {}, false}, P::failed, {}},
    };
    for (const MappingCase &c : cases) {
        const WindowsRuntimeProbeResult mapped = mapWindowsProbeCommandResult(c.result);
        EXPECT_EQ(mapped.status, c.status) << c.result.exitCode;
        EXPECT_EQ(mapped.output, c.output) << c.result.exitCode;
        // An exit code alone never raises this flag, whichever status it maps to.
        EXPECT_FALSE(mapped.dpiBypassDetected);
    }
    EXPECT_EQ(windowsRuntimeProbeStatusText(P::tunnelExited), QStringLiteral("WindowsRuntimeProbeStatus.tunnelExited"));
}

// --- the probes ---------------------------------------------------------------

struct ReadinessCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
    // be unique in the table.
    const char *name;
    QString adapterName;
    QString adapterStatus;
    // Decides whether the probe is given the log path. The file is written either way, and logged
    // decides whether it holds the started line.
    bool withLog;
    bool logged;
    P expected;
};

class AdapterReadinessTest : public ProbeTest, public ::testing::WithParamInterface<ReadinessCase> {};

// The adapter and the log are complete before the probe starts, and nothing changes while it
// waits. It therefore sees a usable adapter or has to run into its own timeout.
TEST_P(AdapterReadinessTest, TheUsableTestDependsOnTheName)
{
    const ReadinessCase &c = GetParam();
    const FakeProcessHandle engine = startEngineStandIn();
    SimulatedWindows::Adapter adapter;
    adapter.name = c.adapterName;
    adapter.status = c.adapterStatus;
    windows.adapters.append(adapter);
    const QString log = temp.filePath(QStringLiteral("engine.log"));
    QFile file(log);
    file.open(QIODevice::WriteOnly);
    file.write(c.logged ? "INFO sing-box started (0.1s)\n" : "INFO starting\n");
    file.close();

    auto probe = launch(probes.waitForTunAdapter(c.adapterName, c.withLog ? std::optional<QString>(log) : std::nullopt,
                                                 engine.processId()));
    // Uses the default limit of 200 virtual seconds, so that the timeout status comes from the
    // probe and not from the test giving up.
    driveUntilDone(probe);
    ASSERT_TRUE(probe.succeeded());
    EXPECT_EQ(probe.value().status, c.expected);
}

// The shared name "Tovra-TUN" is usable even when Disconnected, but not when Disabled. A name with
// a suffix of 24 hex digits must be Up and have the started line in its log. The last two rows
// each break one of these conditions and keep the other, so each is shown to be needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterReadinessTest,
    ::testing::Values(
        ReadinessCase{"sharedDisconnected", QStringLiteral("Tovra-TUN"), QStringLiteral("Disconnected"), false, false, P::ready},
        ReadinessCase{"sharedDisabled", QStringLiteral("Tovra-TUN"), QStringLiteral("Disabled"), false, false, P::timeout},
        ReadinessCase{"isolatedUp", QStringLiteral("Tovra-TUN-00112233445566778899aabb"), QStringLiteral("Up"), true, true, P::ready},
        ReadinessCase{"isolatedDisconnected", QStringLiteral("Tovra-TUN-00112233445566778899aabb"), QStringLiteral("Disconnected"), true, true, P::timeout},
        ReadinessCase{"isolatedNotLogged", QStringLiteral("Tovra-TUN-00112233445566778899aabb"), QStringLiteral("Up"), true, false, P::timeout}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProbeTest, ProbesOfAGoneEngineEndAtOnce)
{
    const FakeProcessHandle engine = startEngineStandIn();
    // Ended before either probe starts, so both must notice it on their first look.
    engine.exit(1);
    auto adapter = launch(probes.waitForTunAdapter(QStringLiteral("Tovra-TUN"), std::nullopt, engine.processId()));
    auto traffic = launch(probes.waitForDataPlane(Milliseconds(35000), engine.processId()));
    // The small limit is the point: 100 ms against the 35000 the traffic probe may take. A probe
    // that waited out its time would not be done here.
    driveUntilDone(adapter, Milliseconds(100));
    driveUntilDone(traffic, Milliseconds(100));
    ASSERT_TRUE(adapter.succeeded());
    ASSERT_TRUE(traffic.succeeded());
    EXPECT_EQ(adapter.value().status, P::tunnelExited);
    EXPECT_EQ(traffic.value().status, P::tunnelExited);
}

TEST_F(ProbeTest, WithoutCurlTheTrafficProbeFailsAtOnce)
{
    const FakeProcessHandle engine = startEngineStandIn();
    // The engine is alive in this test, so the failure can only come from the absent tool. Waiting
    // can't bring it back, hence the same 100 ms limit.
    windows.curlAvailable = false;
    auto traffic = launch(probes.waitForDataPlane(Milliseconds(35000), engine.processId()));
    driveUntilDone(traffic, Milliseconds(100));
    ASSERT_TRUE(traffic.succeeded());
    EXPECT_EQ(traffic.value().status, P::failed);
    EXPECT_TRUE(traffic.value().output.contains(QStringLiteral("curl.exe is unavailable")));
    // The follow-up script is not started once the traffic probe has failed this way.
    EXPECT_TRUE(runner.callsForScript(QStringLiteral("vpn.probe.dpi-bypass")).isEmpty());
}

// Removing an adapter under a live engine could take away the tunnel in use. The probe reports
// failure instead, removes nothing and leaves the engine running.
TEST_F(ProbeTest, ARemovalWhileAnEngineRunsIsRefusedAndRemovesNothing)
{
    const FakeProcessHandle engine = startEngineStandIn();
    SimulatedWindows::Adapter stale;
    // Not the exact name asked for but the numbered form of it, so there is a stale adapter that
    // could have been removed.
    stale.name = QStringLiteral("Tovra-TUN #2");
    stale.pnpDeviceId = QStringLiteral("SWD\\Wintun\\{old}");
    windows.adapters.append(stale);
    auto absent = launch(probes.waitForTunAdapterAbsent(QStringLiteral("Tovra-TUN")));
    driveUntilDone(absent);
    ASSERT_TRUE(absent.succeeded());
    EXPECT_EQ(absent.value().status, P::failed);
    EXPECT_EQ(absent.value().output, QStringLiteral("Tovra TUN cleanup refused: sing-box is still running."));
    EXPECT_TRUE(windows.pnputilRemovals.isEmpty());
    EXPECT_TRUE(engine.isRunning());
}

TEST_F(ProbeTest, NamesOutsideTheRuleStartNothing)
{
    // In a single-quoted PowerShell string the quote in the first name would end the string, and
    // the rest would run as a command. The second is harmless text but no tunnel name.
    for (const QString &name : {QStringLiteral("Tovra-TUN'; Remove-Item C:\\"), QStringLiteral("Ethernet")}) {
        auto absent = launch(probes.waitForTunAdapterAbsent(name));
        auto ready = launch(probes.waitForTunAdapter(name, std::nullopt, 1));
        // The name is checked before any process starts, so one turn without moving the clock is
        // enough. The error arrives through the task, not from the call itself.
        scheduler.runDue();
        EXPECT_THROW(std::rethrow_exception(absent.state->error), ArgumentError);
        EXPECT_THROW(std::rethrow_exception(ready.state->error), ArgumentError);
    }
    EXPECT_TRUE(runner.calls().isEmpty());
}

// --- the physical network identity -----------------------------------------------

struct IdentityCase {
    const char *name;
    // Runs on top of what the fixture already set up: one Ethernet adapter with a default route.
    std::function<void(SimulatedWindows &)> arrange;
    // An empty string means the networks were read and none qualifies; nullopt means they could
    // not be read. Callers must not mix the two up.
    std::optional<QString> expected;
};

class NetworkIdentityTest : public ProbeTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(NetworkIdentityTest, IdentityNamesThePhysicalDefaultRoutes)
{
    GetParam().arrange(windows);
    WindowsVpnNetworkIdentity identity(executor);
    auto read = launch(identity.readVpnNetworkIdentity());
    // The hanging case answers only after 60000 ms, so within these 20000 the identity has to give
    // up by itself.
    driveUntilDone(read, Milliseconds(20000));
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(read.value(), GetParam().expected);
}

SimulatedWindows::Adapter adapter(const char *name, int index, QStringList addresses, const char *status = "Up")
{
    SimulatedWindows::Adapter a;
    a.name = QString::fromLatin1(name);
    a.interfaceIndex = index;
    a.ipv4Addresses = std::move(addresses);
    a.status = QString::fromLatin1(status);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkIdentityTest,
    ::testing::Values(
        IdentityCase{"ethernet", [](SimulatedWindows &) {}, QStringLiteral("7|192.168.1.1|192.168.1.23")},
        IdentityCase{"noDefaultRoute", [](SimulatedWindows &w) { w.routes.clear(); }, QString()},
        IdentityCase{"twoNetworksSortedWithoutDuplicates",
                     [](SimulatedWindows &w) {
                         // The address is listed twice but yields a single entry. Entries sort as
                         // text, so "12|" comes before "7|".
                         w.adapters.append(adapter("Wi-Fi", 12, {QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.5")}));
                         w.routes.append({QStringLiteral("0.0.0.0/0"), 12, QStringLiteral("10.0.0.1")});
                         // Not a default route, so it adds nothing to the result.
                         w.routes.append({QStringLiteral("10.0.0.0/8"), 12, QStringLiteral("10.0.0.1")});
                     },
                     QStringLiteral("12|10.0.0.1|10.0.0.5;7|192.168.1.1|192.168.1.23")},
        IdentityCase{"ownTunnelAdaptersLeftOut",
                     [](SimulatedWindows &w) {
                         // Up and with a default route of its own from below, yet index 30 must
                         // not appear in the result.
                         w.adapters.append(adapter("Tovra-TUN-00112233445566778899aabb", 30, {QStringLiteral("172.19.0.1")}));
                         w.adapters.append(adapter("AmneziaWG Tovra-AWG3", 31, {QStringLiteral("10.77.0.9")}));
                         w.routes.append({QStringLiteral("0.0.0.0/0"), 30, QStringLiteral("0.0.0.0")});
                         w.routes.append({QStringLiteral("0.0.0.0/0"), 31, QStringLiteral("0.0.0.0")});
                     },
                     QStringLiteral("31|0.0.0.0|10.77.0.9;7|192.168.1.1|192.168.1.23")},
        IdentityCase{"adapterDown", [](SimulatedWindows &w) { w.adapters.first().status = QStringLiteral("Disconnected"); },
                     QString()},
        IdentityCase{"probeFails",
                     [](SimulatedWindows &w) {
                         // Prints something shaped like an identity but exits with 1: output of a
                         // failed script must not be taken for an answer.
                         w.handleScript(QStringLiteral("vpn.network-identity"), [](SimulatedWindows &, const ProcessRequest &) {
                             return SimulatedWindows::exitWith(1, "7|x|y", "Get-NetRoute failed");
                         });
                     },
                     std::nullopt},
        IdentityCase{"probeHangs",
                     [](SimulatedWindows &w) {
                         w.handleScriptAsync(QStringLiteral("vpn.network-identity"), [](SimulatedWindows &, ProcessRequest) -> QCoro::Task<ProcessResult> {
                             co_await Scheduler::instance().sleep(Milliseconds(60000));
                             co_return SimulatedWindows::exitWith(0, "late");
                         });
                     },
                     std::nullopt},
        IdentityCase{"powerShellMissing",
                     [](SimulatedWindows &w) {
                         // Here no process comes into being at all, so the failure is an exception
                         // rather than an exit code. It must still end as "not known".
                         w.handleScript(QStringLiteral("vpn.network-identity"), [](SimulatedWindows &, const ProcessRequest &) -> ProcessResult {
                             throw ProcessStartError("The system cannot find the file specified.");
                         });
                     },
                     std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// What the connection controller reads when nobody injects a source: the Windows
// identity on the process's own runner, not a source that never knows.
TEST_F(ProbeTest, TheControllersDefaultIdentityReadsTheWindowsNetworks)
{
    const auto identity = makeSystemVpnNetworkIdentity({});
    auto read = launch(identity->readVpnNetworkIdentity());
    driveUntilDone(read, Milliseconds(20000));
    ASSERT_TRUE(read.succeeded());
    EXPECT_EQ(read.value(), std::optional<QString>(QStringLiteral("7|192.168.1.1|192.168.1.23")));
    // One call on the fixture's runner shows that the default source ran the real probe through
    // the installed platform.
    ASSERT_EQ(runner.callsForScript(QStringLiteral("vpn.network-identity")).size(), 1);
    EXPECT_EQ(runner.callsForScript(QStringLiteral("vpn.network-identity")).first().request.program,
              WindowsTools::powerShellPath());
}

} // namespace
} // namespace tovra::vpn_windows_test
