#include "tests/core/vpn/windows/vpn_windows_fixture.h"

#include "core/vpn/config/sing_box_config_builder.h"
#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "tests/core/vpn/config/tunnel_fixtures.h"

#include "platform/windows_tools.h"
#include "tests/support/event_pump.h"
#include "tests/support/held_thread_pool.h"
#include "tests/support/secret_scan.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QUrl>

#include <optional>

#include <csignal>
#include <sys/resource.h>

namespace tovra::vpn_windows_test {
namespace {

using Json = nlohmann::ordered_json;
using S = VpnConnectionStatus;

QString vlessUri(const QString &host = QStringLiteral("node-1.example.com"))
{
    return XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"),
                                        Json{{"address", host.toStdString()},
                                             {"port", 443},
                                             {"userUuid", "1b671a64-40d5-491e-99b0-da01ff1f3341"},
                                             {"serverName", "www.microsoft.com"},
                                             {"clientFingerprint", "Chrome"},
                                             {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                                             {"shortId", "6ba85179e30d4fc2"}},
                                        QStringLiteral("Tovra · Nederland"));
}

QString wireGuardText()
{
    return WireGuardQuickConfig::materialize({}, {}, test::clientPrivateKey(), test::wireGuardTemplate());
}

const QStringList kDns = {QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8")};

class WindowsSingBoxRuntimeTest : public VpnWindowsFixture {
protected:
    Running<void> startVless()
    {
        return launch(runtime->start(kDns, QStringLiteral("label"), vlessUri(), VpnSplitTunnelPolicy::disabled()));
    }
    Running<void> startWireGuard()
    {
        return launch(runtime->startWireGuard(wireGuardText(), kDns, VpnSplitTunnelPolicy::disabled()));
    }
    Running<void> stop() { return launch(runtime->stop()); }

    std::unique_ptr<WindowsSingBoxRuntime> runtime = makeRuntime();
};

TEST_F(WindowsSingBoxRuntimeTest, CleanStartAndStopLeaveOnlyTheLogs)
{
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::connected}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tovra-TUN-[0-9a-f]{24}$"))
                    .match(runtime->tunInterfaceName())
                    .hasMatch());
    ASSERT_EQ(runtimeFiles(QStringLiteral("config-*.json")).size(), 1);
    // The engine got the resolved address, never the host name.
    QFile config(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("config-*.json")).first()));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray configText = config.readAll();
    EXPECT_TRUE(configText.contains("203.0.113.10"));
    EXPECT_FALSE(configText.contains("node-1.example.com"));
    ASSERT_EQ(engineRuns().size(), 1);
    EXPECT_EQ(engineRuns().first().request.workingDirectory, runtimeFolder());

    auto stopped = stop();
    driveUntilDone(stopped);
    ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::connected, S::disconnecting, S::disconnected}));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    finishEngineLogRedactions(); // on a worker, as the client's exit waits for them
    EXPECT_EQ(runtimeFiles(QStringLiteral("sing-box-*.log")).size(), 1);
    EXPECT_EQ(runtimeFiles(QStringLiteral("launcher-*.log")).size(), 1);
    const FakeProcessHandle engine = engineProcess();
    EXPECT_TRUE(engine.wasTerminateRequested());
    EXPECT_FALSE(engine.wasKilled());
    EXPECT_TRUE(runner.callsForProgram(QStringLiteral("taskkill.exe")).isEmpty());
    EXPECT_FALSE(runtime->hasEngineProcess());
}

// The engine needs the credentials while it runs; once stopped, the logs and
// whatever else stays in LOCALAPPDATA hold none of them.
TEST_F(WindowsSingBoxRuntimeTest, AStoppedTunnelLeavesNoCredentialBehind)
{
    testing::SecretScan secrets;
    secrets.add(QStringLiteral("VLESS user id"), QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341"))
        .add(QStringLiteral("REALITY short id"), QStringLiteral("6ba85179e30d4fc2"))
        .add(QStringLiteral("profile URI"), vlessUri())
        .add(QStringLiteral("WireGuard private key"), test::clientPrivateKey())
        .addConfiguration(QStringLiteral("WireGuard configuration"), wireGuardText());
    for (const bool wireGuard : {false, true}) {
        auto started = wireGuard ? startWireGuard() : startVless();
        driveUntilDone(started);
        ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
        auto stopped = stop();
        driveUntilDone(stopped);
        ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
        finishEngineLogRedactions();
        ASSERT_FALSE(runtimeFiles(QStringLiteral("launcher-*.log")).isEmpty());
        EXPECT_TRUE(secrets.folderIsClean(temp.filePath(QStringLiteral("local")))) << "wireGuard=" << wireGuard;
    }
}

// The elevated engine writes its log wherever the configuration says: a text swapped
// between the check and the run would let the user aim it at any file.
TEST_F(WindowsSingBoxRuntimeTest, AConfigurationChangedAfterItsCheckNeverReachesTheEngine)
{
    const QString victim = temp.filePath(QStringLiteral("system-file.txt"));
    std::optional<bool> swapped;
    windows.engine.afterCheck = [&](const QString &configPath) {
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        Json config = Json::parse(file.readAll().toStdString());
        config["log"]["output"] = victim.toStdString();
        swapped = windows.trustedFiles.userWrite(configPath, QByteArray::fromStdString(config.dump()));
    };
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();

    ASSERT_TRUE(swapped.has_value());
    EXPECT_FALSE(*swapped);
    EXPECT_FALSE(QFileInfo::exists(victim));
    ASSERT_EQ(runtimeFiles(QStringLiteral("sing-box-*.log")).size(), 1);
    QFile log(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("sing-box-*.log")).first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("sing-box started"));

    // Held while the engine runs; let go and deleted once it is stopped.
    const QString config = QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("config-*.json")).first());
    EXPECT_TRUE(windows.trustedFiles.isHeld(config));
    auto stopped = stop();
    driveUntilDone(stopped);
    ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
    EXPECT_FALSE(windows.trustedFiles.isHeld(config));
    EXPECT_FALSE(QFileInfo::exists(config));
}

// The elevated engine opens its configuration by path, at the check and again at the
// run. A folder on that path re-pointed in between (a mount-point junction, which
// takes no privilege) would hand it the user's configuration, whose log output writes
// any file: the folder is the administrators' alone, and the user cannot re-point it.
TEST_F(WindowsSingBoxRuntimeTest, ARuntimeFolderRepointedAfterTheCheckNeverReachesTheEngine)
{
    const QString victim = temp.filePath(QStringLiteral("system-file.txt"));
    const QString forged = temp.filePath(QStringLiteral("local/forged"));
    QDir().mkpath(forged);
    std::optional<bool> repointed;
    windows.engine.afterCheck = [&](const QString &configPath) {
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        Json config = Json::parse(file.readAll().toStdString());
        config["log"]["output"] = victim.toStdString();
        QFile copy(QDir(forged).filePath(QFileInfo(configPath).fileName()));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(QByteArray::fromStdString(config.dump()));
        copy.close();
        repointed = windows.trustedFiles.userRepoint(QFileInfo(configPath).path(), forged);
    };
    auto started = startVless();
    driveUntilDone(started);

    ASSERT_TRUE(repointed.has_value());
    EXPECT_FALSE(*repointed);
    EXPECT_FALSE(QFileInfo::exists(victim));
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    ASSERT_EQ(runtimeFiles(QStringLiteral("sing-box-*.log")).size(), 1);
    QFile log(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("sing-box-*.log")).first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("sing-box started"));
}

// A runtime folder a process of the user took first is moved aside and made anew, so
// that the connect goes on; one that cannot be mended is refused before anything is
// written there or handed to the engine. Either way nothing reaches the user's folder.
TEST_F(WindowsSingBoxRuntimeTest, ARuntimeFolderTheUserTookIsMendedOrRefusedBeforeAnythingIsHandedOver)
{
    struct Case {
        const char *name;
        std::function<void(SimulatedTrustedFiles &, FakeEnvironment &, const QString &runtimeFolder,
                           const QString &usersFolder)>
            arrange;
        bool refused;
    };
    const QList<Case> cases{
        {"the folder above it is a link to the user's folder",
         [](SimulatedTrustedFiles &files, FakeEnvironment &, const QString &runtimeFolder, const QString &usersFolder) {
             ASSERT_TRUE(files.userRepoint(QFileInfo(runtimeFolder).path(), usersFolder));
         },
         false},
        {"the folder was made by the user",
         [](SimulatedTrustedFiles &, FakeEnvironment &, const QString &runtimeFolder, const QString &) {
             ASSERT_TRUE(QDir().mkpath(runtimeFolder));
         },
         false},
        {"the folder was made by the user, who holds it open",
         [](SimulatedTrustedFiles &files, FakeEnvironment &, const QString &runtimeFolder, const QString &) {
             ASSERT_TRUE(QDir().mkpath(runtimeFolder));
             files.heldOpenByUser << QFileInfo(runtimeFolder).path();
         },
         true},
        {"ProgramData points into the user's own folder",
         [](SimulatedTrustedFiles &files, FakeEnvironment &environment, const QString &, const QString &usersFolder) {
             files.userFolders << usersFolder;
             environment.variables.insert(QStringLiteral("ProgramData"), usersFolder);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString slug = QString::fromLatin1(c.name).replace(u' ', u'-').remove(u',').remove(u'\'');
        // A machine of its own for each case, whose ProgramData nothing was made in yet.
        const QString programData = temp.filePath(QStringLiteral("programdata-") + slug);
        QDir().mkpath(programData);
        platform.environment.variables.insert(QStringLiteral("ProgramData"), programData);
        const QString usersFolder = temp.filePath(QStringLiteral("local/") + slug);
        QDir().mkpath(usersFolder);
        c.arrange(windows.trustedFiles, platform.environment, runtimeFolder(), usersFolder);
        statuses.clear();
        diagnostics.clear();
        auto fresh = makeRuntime();
        auto started = launch(fresh->start(kDns, QStringLiteral("label"), vlessUri(), VpnSplitTunnelPolicy::disabled()));
        driveUntilDone(started);

        // Said once, whatever later checks of the folder find.
        EXPECT_EQ(diagnostics.filter(QStringLiteral("runtime_folder_moved_aside ")).size(), c.refused ? 0 : 1)
            << diagnostics.join(u'\n').toStdString();
        if (c.refused) {
            EXPECT_EQ(started.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_DIRECTORY_UNTRUSTED"));
            EXPECT_EQ(statuses, (QList<S>{S::connecting, S::error}));
            EXPECT_EQ(runner.callsForProgram(QStringLiteral("sing-box.exe")).size(), 1) << "only the version check";
            EXPECT_TRUE(runtimeFiles(QStringLiteral("*")).isEmpty());
        } else {
            EXPECT_TRUE(started.succeeded()) << started.errorCode().toStdString();
            EXPECT_EQ(statuses, (QList<S>{S::connecting, S::connected}));
            EXPECT_TRUE(windows.trustedFiles.elevatedFolders().contains(runtimeFolder()));
            EXPECT_FALSE(runtimeFiles(QStringLiteral("sing-box-*.log")).isEmpty());
        }
        EXPECT_TRUE(QDir(usersFolder).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
        auto stopped = launch(fresh->stop());
        driveUntilDone(stopped);
        EXPECT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
        runner.clearCalls();
    }
    platform.environment.variables.insert(QStringLiteral("ProgramData"), temp.filePath(QStringLiteral("programdata")));
}

TEST_F(WindowsSingBoxRuntimeTest, TwoVlessStartsUseTwoIsolatedAdaptersAndWireGuardTheSharedOne)
{
    auto first = startVless();
    driveUntilDone(first);
    ASSERT_TRUE(first.succeeded());
    const QString firstName = runtime->tunInterfaceName();
    auto stopped = stop();
    driveUntilDone(stopped);
    auto second = startVless();
    driveUntilDone(second);
    ASSERT_TRUE(second.succeeded());
    EXPECT_NE(runtime->tunInterfaceName(), firstName);
    driveUntilDone(stop());

    auto wireGuard = startWireGuard();
    driveUntilDone(wireGuard);
    ASSERT_TRUE(wireGuard.succeeded()) << wireGuard.errorCode().toStdString();
    EXPECT_EQ(runtime->tunInterfaceName(), QStringLiteral("Tovra-TUN"));
}

TEST_F(WindowsSingBoxRuntimeTest, AnEarlyExitIsRetriedOnceOnAFreshAdapter)
{
    windows.engine.earlyExitRuns = 1;
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    const auto runs = engineRuns();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_NE(runs[0].request.arguments.value(2), runs[1].request.arguments.value(2));
    // The first attempt's end belongs to the start, which went on: no error between.
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::connected}));
    // Only the running attempt's configuration is left.
    EXPECT_EQ(runtimeFiles(QStringLiteral("config-*.json")).size(), 1);
}

TEST_F(WindowsSingBoxRuntimeTest, EachAttemptAndEachProbeRunIsALineInTheDiagnosticsSink)
{
    windows.engine.earlyExitRuns = 1;
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    const QRegularExpression attemptLine(
        QStringLiteral("^(engine_started pid=\\d+ attempt=\\d tun=Tovra-TUN-\\S+|early_tun_exit.*)$"));
    const QStringList attempts = diagnostics.filter(attemptLine);
    ASSERT_EQ(attempts.size(), 3) << diagnostics.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(attempts[0].contains(QStringLiteral(" attempt=0 ")));
    EXPECT_EQ(attempts[1], QStringLiteral("early_tun_exit retry=1"));
    EXPECT_TRUE(attempts[2].contains(QStringLiteral(" attempt=1 tun=") + runtime->tunInterfaceName()));
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("windows_probe exit=0 timeout=false")));
}

TEST_F(WindowsSingBoxRuntimeTest, ASecondEarlyExitFailsTheStart)
{
    windows.engine.earlyExitRuns = 2;
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.done());
    const auto error = started.vpnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("VPN_WINDOWS_RUNTIME_EXITED"));
    EXPECT_EQ(error->message(), QStringLiteral("The Windows tunnel process exited before TUN was ready"));
    EXPECT_EQ(engineRuns().size(), 2);
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::error}));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
}

TEST_F(WindowsSingBoxRuntimeTest, AnEngineThatIgnoresTerminationIsKilledWithItsTree)
{
    windows.engine.ignoresTerminate = true;
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    const Milliseconds before = scheduler.monotonicNow();
    auto stopped = stop();
    driveUntilDone(stopped);
    ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
    const auto kills = runner.callsForProgram(QStringLiteral("taskkill.exe"));
    ASSERT_EQ(kills.size(), 1);
    const FakeProcessHandle engine = engineProcess();
    EXPECT_EQ(kills.first().request.program, QStringLiteral("C:\\Windows\\System32\\taskkill.exe"));
    EXPECT_EQ(kills.first().request.arguments,
              (QStringList{QStringLiteral("/PID"), QString::number(engine.processId()), QStringLiteral("/T"),
                           QStringLiteral("/F")}));
    EXPECT_TRUE(engine.wasKilled());
    EXPECT_GE(scheduler.monotonicNow() - before, WindowsSingBoxRuntime::kStopGracePeriod);
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_EQ(statuses.last(), S::disconnected);
}

TEST_F(WindowsSingBoxRuntimeTest, AnEngineThatSurvivesTaskkillStillLosesItsConfiguration)
{
    windows.engine.ignoresTerminate = true;
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    windows.handleProgram(QStringLiteral("taskkill.exe"),
                          [](SimulatedWindows &, const ProcessRequest &) { return SimulatedWindows::exitWith(1); });
    auto stopped = stop();
    driveUntilDone(stopped);
    ASSERT_TRUE(stopped.done());
    EXPECT_EQ(stopped.errorCode(), QStringLiteral("VPN_LOCAL_STOP_FAILED"));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_EQ(statuses.last(), S::error);
}

TEST_F(WindowsSingBoxRuntimeTest, AnAdapterThatNeverComesUpFailsAfterThirtySeconds)
{
    windows.engine.createsAdapter = false;
    const Milliseconds before = scheduler.monotonicNow();
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.done());
    EXPECT_EQ(started.errorCode(), QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"));
    EXPECT_GE(scheduler.monotonicNow() - before, Milliseconds(30000));
    EXPECT_LT(scheduler.monotonicNow() - before, Milliseconds(45000));
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::error}));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_FALSE(engineProcess().isRunning());
}

struct TrafficCase {
    const char *name;
    bool dpiToolRunning;
    const char *code;
};

class TrafficWaitTest : public WindowsSingBoxRuntimeTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(TrafficWaitTest, TrafficThatNeverFlowsFailsWithItsCode)
{
    windows.httpsReachable = false;
    if (GetParam().dpiToolRunning) {
        windows.processes.append({7001, QStringLiteral("winws")});
    }
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.done());
    const auto error = started.vpnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QString::fromLatin1(GetParam().code));
    EXPECT_EQ(error->message(), QStringLiteral("The VPN tunnel started, but DNS or HTTPS traffic did not become ready"));
    EXPECT_EQ(std::any_cast<QString>(error->cause()),
              QStringLiteral("HTTPS readiness probe timed out; last_curl_exit=28\r\n"));
    EXPECT_EQ(runner.callsForScript(QStringLiteral("vpn.probe.dpi-bypass")).size(), 1);
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_EQ(statuses.last(), S::error);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrafficWaitTest,
                         ::testing::Values(TrafficCase{"plain", false, "VPN_WINDOWS_DATA_PLANE_NOT_READY"},
                                           TrafficCase{"dpiBypass", true, "VPN_WINDOWS_DPI_BYPASS_DETECTED"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WindowsSingBoxRuntimeTest, AStaleSharedAdapterIsRemovedBeforeWireGuardStarts)
{
    SimulatedWindows::Adapter stale;
    stale.name = QStringLiteral("Tovra-TUN");
    stale.status = QStringLiteral("Disconnected");
    stale.pnpDeviceId = QStringLiteral("SWD\\Wintun\\{stale}");
    stale.removalDelay = Milliseconds(2000);
    windows.adapters.append(stale);

    auto started = startWireGuard();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    EXPECT_EQ(windows.pnputilRemovals, QStringList{QStringLiteral("SWD\\Wintun\\{stale}")});
    // The engine only started once the old device was gone.
    const auto &calls = runner.calls();
    qsizetype absent = -1;
    qsizetype run = -1;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (calls[i].request.scriptId == u"vpn.probe.tun-absent" && absent < 0) {
            absent = i;
        }
        if (calls[i].started && calls[i].request.arguments.value(0) == u"run" && run < 0) {
            run = i;
        }
    }
    ASSERT_GE(absent, 0);
    EXPECT_LT(absent, run);
}

TEST_F(WindowsSingBoxRuntimeTest, AStaleAdapterThatStaysBlocksTheStartWithoutAnEvent)
{
    SimulatedWindows::Adapter stale;
    stale.name = QStringLiteral("Tovra-TUN");
    stale.pnpDeviceId = QStringLiteral("SWD\\Wintun\\{stale}");
    stale.removalDelay.reset();
    windows.adapters.append(stale);

    auto started = startWireGuard();
    driveUntilDone(started);
    ASSERT_TRUE(started.done());
    const auto error = started.vpnError();
    ASSERT_TRUE(error) << started.errorCode().toStdString();
    EXPECT_EQ(error->code(), QStringLiteral("VPN_WINDOWS_TUN_CLEANUP_PENDING"));
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_TRUE(engineRuns().isEmpty());
}

TEST_F(WindowsSingBoxRuntimeTest, ConcurrentAbsenceWaitsShareOneRun)
{
    SimulatedWindows::Adapter stale;
    stale.name = QStringLiteral("Tovra-TUN");
    stale.pnpDeviceId = QStringLiteral("SWD\\Wintun\\{stale}");
    stale.removalDelay = Milliseconds(3000);
    windows.adapters.append(stale);

    auto first = launch(runtime->probes().waitForTunAdapterAbsent(QStringLiteral("Tovra-TUN")));
    auto second = launch(runtime->probes().waitForTunAdapterAbsent(QStringLiteral("Tovra-TUN")));
    driveUntilDone(first);
    driveUntilDone(second);
    ASSERT_TRUE(first.succeeded());
    ASSERT_TRUE(second.succeeded());
    EXPECT_EQ(first.value().status, WindowsRuntimeProbeStatus::ready);
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(runner.callsForScript(QStringLiteral("vpn.probe.tun-absent")).size(), 1);

    // A caller after the run ended starts a new one.
    auto third = launch(runtime->probes().waitForTunAdapterAbsent(QStringLiteral("Tovra-TUN")));
    driveUntilDone(third);
    EXPECT_EQ(runner.callsForScript(QStringLiteral("vpn.probe.tun-absent")).size(), 2);
}

struct ExitCase {
    const char *name;
    int exitCode;
    VpnConnectionStatus status;
};

class UnexpectedExitTest : public WindowsSingBoxRuntimeTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(UnexpectedExitTest, AnEngineThatEndsByItselfIsReportedAndLeavesNoConfiguration)
{
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    engineProcess().exit(GetParam().exitCode, "bye\n", "FATAL[0042] lost\n");
    scheduler.advance(Milliseconds(1000));
    EXPECT_EQ(statuses.last(), GetParam().status);
    EXPECT_FALSE(runtime->hasEngineProcess());
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    finishEngineLogRedactions();
    QFile launcher(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("launcher-*.log")).value(0)));
    ASSERT_TRUE(launcher.open(QIODevice::ReadOnly));
    EXPECT_EQ(launcher.readAll(), QByteArray("[stdout] bye\n[stderr] FATAL[0042] lost\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnexpectedExitTest,
                         ::testing::Values(ExitCase{"clean", 0, VpnConnectionStatus::disconnected},
                                           ExitCase{"failed", 1, VpnConnectionStatus::error}),
                         [](const auto &info) { return std::string(info.param.name); });

// The launcher log stays after the run: what the engine echoes of its
// configuration is kept redacted, the rest of its lines as they were.
TEST_F(WindowsSingBoxRuntimeTest, TheLauncherLogKeepsTheEngineOutputWithoutItsCredentials)
{
    testing::SecretScan secrets;
    secrets.add(QStringLiteral("VLESS user id"), QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341"))
        .add(QStringLiteral("REALITY short id"), QStringLiteral("6ba85179e30d4fc2"))
        .add(QStringLiteral("REALITY public key"), QStringLiteral("SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"))
        .add(QStringLiteral("WireGuard private key"), test::clientPrivateKey());
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
    const QByteArray out = "INFO[0000] outbound/vless[proxy]: user 1b671a64-40d5-491e-99b0-da01ff1f3341\r\n"
                           "INFO[0001] started\n";
    const QByteArray err = "FATAL[0042] reality: {\"short_id\": \"6ba85179e30d4fc2\", "
                           "\"public_key\": \"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc\"}\n"
                           "FATAL[0043] \"private_key\": \""
        + test::clientPrivateKey().toUtf8() + "\"\n"
        // Spellings no key rule knows: only the values the configuration was written
        // with tell them.
        "FATAL[0044] short id 6ba85179e30d4fc2 refused for user 1B671A6440D5491E99B0DA01FF1F3341 "
        "(sid NmJhODUxNzllMzBkNGZjMg==)\n"
        "FATAL[0045] user G2caZEDVSR6ZsNoB/x8zQQ== (from 1b671a64%252D40d5%252D491e%252D99b0%252Dda01ff1f3341)\n";
    // The engine's own log, which the engine writes and which stays, goes the same way.
    ASSERT_EQ(runtimeFiles(QStringLiteral("sing-box-*.log")).size(), 1);
    QFile engineLog(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("sing-box-*.log")).first()));
    ASSERT_TRUE(engineLog.open(QIODevice::Append));
    engineLog.write("+0000 ERROR outbound/vless[proxy]: user 1b671a6440d5491e99b0da01ff1f3341, short id 6ba85179\n"
                    "  e30d4fc2 refused\n");
    engineLog.close();
    engineProcess().exit(1, out, err);
    scheduler.advance(Milliseconds(1000));
    finishEngineLogRedactions();
    QFile launcher(QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("launcher-*.log")).value(0)));
    ASSERT_TRUE(launcher.open(QIODevice::ReadOnly));
    EXPECT_EQ(launcher.readAll().toStdString(),
              "[stdout] INFO[0000] outbound/vless[proxy]: user <redacted>\n"
              "[stdout] INFO[0001] started\n"
              "[stderr] FATAL[0042] reality: {\"short_id\": \"<redacted>\", \"public_key\": \"<redacted>\"}\n"
              "[stderr] FATAL[0043] \"private_key\": \"<redacted>\"\n"
              "[stderr] FATAL[0044] short id <redacted> refused for user <redacted> (sid <redacted>)\n"
              "[stderr] FATAL[0045] user <redacted> (from <redacted>)\n");
    ASSERT_TRUE(engineLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(engineLog.readAll().toStdString(),
              "+0000 INFO sing-box started (0.01s)\n+0000 ERROR outbound/vless[proxy]: user <redacted>, short id <redacted> refused\n");
    EXPECT_TRUE(secrets.folderIsClean(temp.filePath(QStringLiteral("local"))));
}

TEST_F(WindowsSingBoxRuntimeTest, ARejectedConfigurationKeepsNoSecretInItsCause)
{
    windows.engine.checkExitCode = 1;
    windows.engine.checkOutput = "";
    windows.engine.checkError = "FATAL[0000] decode config at outbounds[0].uuid: "
                                "\"1b671a64-40d5-491e-99b0-da01ff1f3341\" with \"private_key\": "
                                "\"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\" password \"password\": \"s3cret\"\n"
                                // What the configuration was written with, where no key says so.
                                "reality: short id 6ba85179e30d4fc2, user 1B671A6440D5491E99B0DA01FF1F3341, "
                                "sid NmJhODUxNzllMzBkNGZjMg==, id G2caZEDVSR6ZsNoB/x8zQQ== from 1b671a64%25\n"
                                "  2D40d5%252D491e%252D99b0%252Dda01ff1f3341\n";
    auto started = startVless();
    driveUntilDone(started);
    const auto error = started.vpnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QStringLiteral("VPN_WINDOWS_CONFIG_INVALID"));
    const QString cause = std::any_cast<QString>(error->cause());
    EXPECT_TRUE(cause.contains(QStringLiteral("decode config")));
    for (const char *secret : {"1b671a64", "yAnz5TF", "s3cret", "6ba85179", "NmJhODUx", "G2caZEDV", "da01ff1f"}) {
        EXPECT_FALSE(cause.contains(QString::fromLatin1(secret), Qt::CaseInsensitive)) << secret;
    }
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_TRUE(engineRuns().isEmpty());
}

struct EarlyFailureCase {
    const char *name;
    std::function<void(FakePlatform &, SimulatedWindows &)> arrange;
    bool wireGuard;
    QString text; // the WireGuard text; empty: a valid one
    const char *code;
};

class EarlyFailureTest : public WindowsSingBoxRuntimeTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

// A start that fails after it said connecting, but before a configuration was
// written, ends in error: the status never stays at connecting.
TEST_P(EarlyFailureTest, AFailureBeforeTheConfigurationIsWrittenEndsTheStartInError)
{
    const EarlyFailureCase &c = GetParam();
    c.arrange(platform, windows);
    auto started = c.wireGuard ? launch(runtime->startWireGuard(c.text.isEmpty() ? wireGuardText() : c.text, kDns,
                                                                VpnSplitTunnelPolicy::disabled()))
                               : startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.done());
    EXPECT_EQ(started.errorCode(), QString::fromLatin1(c.code));
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::error}));
    auto status = launch(runtime->getStatus());
    driveUntilDone(status);
    EXPECT_EQ(status.value(), S::error);
    EXPECT_TRUE(engineRuns().isEmpty());
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());

    auto stopped = stop();
    driveUntilDone(stopped);
    EXPECT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
    EXPECT_EQ(statuses.last(), S::disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyFailureTest,
    ::testing::Values(
        EarlyFailureCase{"noProgramData",
                         [](FakePlatform &platform, SimulatedWindows &) { platform.environment.variables.remove(QStringLiteral("ProgramData")); },
                         false, {}, "VPN_WINDOWS_RUNTIME_DIRECTORY_UNAVAILABLE"},
        EarlyFailureCase{"isolatedAdapterStays",
                         [](FakePlatform &, SimulatedWindows &windows) {
                             // The fresh name's first absence check fails; it is gone by the stop.
                             auto checks = std::make_shared<int>(0);
                             windows.handleScript(QString::fromLatin1(SimulatedWindows::kTunAbsentScriptId),
                                                  [checks](SimulatedWindows &, const ProcessRequest &) {
                                                      return ++*checks == 1
                                                          ? SimulatedWindows::exitWith(3, {}, "still there\r\n")
                                                          : SimulatedWindows::exitWith(0);
                                                  });
                         },
                         false, {}, "VPN_WINDOWS_TUN_CLEANUP_PENDING"},
        EarlyFailureCase{"configurationNotBuilt", [](FakePlatform &, SimulatedWindows &) {}, true,
                         QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = h.example:1\n"),
                         "VPN_WIREGUARD_CONFIG_INVALID"}),
    [](const auto &info) { return std::string(info.param.name); });

// Killed while connected, a run leaves its engine running and its configuration (the
// tunnel's credentials) behind; the next run's initialize ends that engine and removes
// every configuration of our name, and nothing that is not ours. So do those of an
// earlier version, in the user's own folder.
TEST_F(WindowsSingBoxRuntimeTest, AnEngineACrashedRunLeftIsEndedAndItsConfigurationsRemoved)
{
    auto first = startWireGuard();
    driveUntilDone(first);
    ASSERT_TRUE(first.succeeded()) << first.errorCode().toStdString();
    const FakeProcessHandle leftover = engineProcess();
    const QString leftoverConfig = *runtime->configurationPath();
    QFile config(leftoverConfig);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray credentials = config.readAll();
    config.close();
    runtime.reset();
    // A crash runs no destructor: the configuration stays.
    const QDir folder(runtimeFolder());
    const auto leave = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    leave(folder.filePath(QFileInfo(leftoverConfig).fileName()), credentials);
    leave(folder.filePath(QStringLiteral("config-1700000000000000.json")), "{}");
    leave(folder.filePath(QStringLiteral("config-notes.json")), "{}");
    leave(folder.filePath(QStringLiteral("awg3-split-config-1700000000000000.json")), "{}");
    temp.writeFile(QStringLiteral("local/Tovra/runtime/config-1690000000000000.json"), credentials);
    temp.writeFile(QStringLiteral("local/Tovra/runtime/config-notes.json"), "{}");
    // Another account's engine on the same computer, on a configuration in its own
    // folder, and this account's engine of an earlier version, in the user's folder.
    const QString engine = QDir::toNativeSeparators(temp.filePath(QStringLiteral("app/sing-box/sing-box.exe")));
    windows.processes.append({9100, QStringLiteral("sing-box"), engine,
                              QLatin1Char('"') + engine + QStringLiteral("\" run -c C:\\ProgramData\\Tovra\\runtime-S-1-5-21-1-2-3-1001\\config-1.json")});
    windows.processes.append({9200, QStringLiteral("sing-box"), engine,
                              QLatin1Char('"') + engine + QStringLiteral("\" run -c ")
                                  + QDir::toNativeSeparators(legacyRuntimeFolder()) + QStringLiteral("\\config-1690000000000000.json")});
    ASSERT_TRUE(leftover.isRunning());

    runtime = makeRuntime();
    auto second = startWireGuard();
    driveUntilDone(second);
    ASSERT_TRUE(second.succeeded()) << second.errorCode().toStdString();
    EXPECT_TRUE(leftover.wasKilled());
    EXPECT_FALSE(leftover.isRunning());
    ASSERT_EQ(windows.processes.size(), 1);
    EXPECT_EQ(windows.processes.first().processId, 9100);
    int running = 0;
    for (const FakeProcessHandle &handle : runner.startedProcesses()) {
        running += handle.isRunning() && handle.request().arguments.value(0) == u"run" ? 1 : 0;
    }
    EXPECT_EQ(running, 1);
    finishEngineLogRedactions(); // a leftover configuration goes once its engine log is redacted
    EXPECT_EQ(runtimeFiles(QStringLiteral("*config-*.json")),
              (QStringList{QStringLiteral("awg3-split-config-1700000000000000.json"),
                           QFileInfo(*runtime->configurationPath()).fileName(), QStringLiteral("config-notes.json")}));
    EXPECT_EQ(QDir(legacyRuntimeFolder()).entryList(QDir::Files), QStringList{QStringLiteral("config-notes.json")});
}

TEST_F(WindowsSingBoxRuntimeTest, AnEngineListThatCannotBeReadStillLetsTheRuntimeStart)
{
    for (const QByteArray &output : {QByteArray("not json"), QByteArray(100000, '['), QByteArray("{\"processId\":1}")}) {
        SCOPED_TRACE(output.left(20).toStdString());
        windows.handleScript(QString::fromLatin1(SimulatedWindows::kEngineListScriptId),
                             [output](SimulatedWindows &, const ProcessRequest &) { return SimulatedWindows::exitWith(0, output); });
        temp.writeFile(QStringLiteral("local/Tovra/runtime/config-1700000000000000.json"), "{}");
        auto fresh = makeRuntime();
        auto initialized = launch(fresh->initialize());
        driveUntilDone(initialized);
        EXPECT_TRUE(initialized.succeeded()) << initialized.errorCode().toStdString();
        EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    }
}

TEST(LeftoverEngineTest, OnlyOurEngineOnAConfigurationOfOursInOurFolderIsALeftover)
{
    const QString engine = QStringLiteral("C:\\Program Files\\Tovra\\sing-box\\sing-box.exe");
    const QString folder = QStringLiteral("C:\\Users\\me\\AppData\\Local\\Tovra\\runtime");
    const QString ours = QStringLiteral("\"") + engine + QStringLiteral("\" run -c \"") + folder
        + QStringLiteral("\\config-1765860000000000.json\"");
    const struct {
        const char *name;
        QString executablePath;
        QString commandLine;
        bool leftover;
    } cases[] = {
        {"ours", engine, ours, true},
        {"other letter case", engine.toUpper(), ours.toUpper().replace(QStringLiteral("RUN -C"), QStringLiteral("run -c")), true},
        {"configuration unquoted", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c ") + folder + QStringLiteral("\\config-1.json"), true},
        {"another executable", QStringLiteral("C:\\Other\\sing-box.exe"), ours, false},
        {"path not readable", QString(), ours, false},
        {"another account's folder", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c C:\\Users\\you\\AppData\\Local\\Tovra\\runtime\\config-1.json"), false},
        {"the split router's configuration", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c \"") + folder + QStringLiteral("\\awg3-split-config-1.json\""), false},
        {"a configuration of another name", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c \"") + folder + QStringLiteral("\\config-1.json.bak\""), false},
        {"a folder below ours", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c \"") + folder + QStringLiteral("\\x\\config-1.json\""), false},
        {"a folder above ours", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" run -c \"") + folder + QStringLiteral("\\..\\config-1.json\""), false},
        {"another command", engine,
         QLatin1Char('"') + engine + QStringLiteral("\" check -c \"") + folder + QStringLiteral("\\config-1.json\""), false},
        {"more arguments", engine, ours + QStringLiteral(" -D C:\\x"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowsSingBoxRuntime::isLeftoverEngine(c.executablePath, c.commandLine, engine, folder), c.leftover);
    }
}

// A credential's value goes as the whole JSON string it is, however it is escaped,
// and up to its line's end when the output cut it there.
TEST(EngineOutputRedactionTest, ACredentialValueGoesAsAWholeJsonString)
{
    const struct {
        const char *name;
        QString output;
        QString redacted;
    } cases[] = {
        {"an escaped quote in a password", QStringLiteral(R"({"password": "hunter\"2secret", "server": "node.example.org"})"),
         QStringLiteral(R"({"password": "<redacted>", "server": "node.example.org"})")},
        {"an escaped backslash before the closing quote", QStringLiteral(R"({"auth": "a\\", "up_mbps": 10})"),
         QStringLiteral(R"({"auth": "<redacted>", "up_mbps": 10})")},
        {"a value cut at its line's end", QStringLiteral("FATAL \"password\": \"hunter\\\"2\nnext line"),
         QStringLiteral("FATAL \"password\": \"<redacted>\"\nnext line")},
        {"a value unclosed in broken JSON, whose end is the next key's opening quote",
         QStringLiteral(R"({"password": "abc, "private_key": "SECRET", "oauth": "kept"})"),
         QStringLiteral(R"({"password": "<redacted>"private_key": "<redacted>", "oauth": "kept"})")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactSingBoxOutput(c.output, {}).toStdString(), c.redacted.toStdString());
    }
}

// The engine prints a credential in more spellings than JSON: each of them goes, and
// words that only look like a key stay.
TEST(EngineOutputRedactionTest, ACredentialGoesInEverySpellingTheOutputMayUse)
{
    const struct {
        const char *name;
        QString output;
        QString redacted;
    } cases[] = {
        {"key=value", QStringLiteral("dial failed password=hunter2 server=node.example.org"),
         QStringLiteral("dial failed password=<redacted> server=node.example.org")},
        {"key: value", QStringLiteral("password: hunter2\nnext"), QStringLiteral("password: <redacted>\nnext")},
        {"a query string", QStringLiteral("GET /x?auth=s3cr3t&up=10"), QStringLiteral("GET /x?auth=<redacted>&up=10")},
        {"single quotes", QStringLiteral("{'password': 'hunter2', 'type': 'hysteria2'}"),
         QStringLiteral("{'password': '<redacted>', 'type': 'hysteria2'}")},
        {"a key and a quoted value with no colon", QStringLiteral(R"(invalid uuid "u-1x")"),
         QStringLiteral(R"(invalid uuid "<redacted>")")},
        {"a key word before a quoted key", QStringLiteral(R"(bad password "password": "s3cret")"),
         QStringLiteral(R"(bad password "password": "<redacted>")")},
        {"a Go struct", QStringLiteral("{Password:hunter2 PrivateKey:abc ShortID:0123}"),
         QStringLiteral("{Password:<redacted> PrivateKey:<redacted> ShortID:<redacted>}")},
        {"camel case in JSON", QStringLiteral(R"({"preSharedKey": "psk", "publicKey": "pub"})"),
         QStringLiteral(R"({"preSharedKey": "<redacted>", "publicKey": "<redacted>"})")},
        {"a key with a prefix of its own", QStringLiteral("obfs_password=salamander"), QStringLiteral("obfs_password=<redacted>")},
        {"JSON inside a string", QStringLiteral(R"(config "{\"password\":\"hunter2\",\"x\":1}")"),
         QStringLiteral(R"(config "{\"password\":\"<redacted>\",\"x\":1}")")},
        // A JSON field inside such a value goes whole with it, though the value's own
        // end stands inside the field's string.
        {"JSON inside a string around a field of its own",
         QStringLiteral(R"(config {\"password\":\"a, "password": "b\"2secret", \"x\":1})"),
         QStringLiteral(R"(config {\"password\":\"<redacted>\"x\":1})")},
        {"single quotes around a JSON field", QStringLiteral(R"({'password': 'a "auth": "b'2secret", 'x': 1})"),
         QStringLiteral(R"({'password': '<redacted>'x': 1})")},
        {"a JSON field inside the value after a key's name", QStringLiteral(R"(password: 'password': 'a "uuid": "b'2secret", 'x': 1)"),
         QStringLiteral(R"(password: '<redacted>'x': 1)")},
        {"a space before the equals sign", QStringLiteral("auth_str = 'abc'"), QStringLiteral("auth_str = '<redacted>'")},
        // A quoted value with a colon after it may be a key whose value follows: both go.
        {"a key: before a quoted key", QStringLiteral(R"(password: "password": "hunter\"2", "server": "node")"),
         QStringLiteral(R"(password: "<redacted>", "server": "node")")},
        {"key= before a key in escaped quotes", QStringLiteral(R"(password=\"private_key\":\"abc\", x=1)"),
         QStringLiteral(R"(password=\"<redacted>\", x=1)")},
        {"a value left out", QStringLiteral(R"({"password":  "server": "node"})"),
         QStringLiteral(R"({"password":  "<redacted>"})")},
        // What follows a value never takes in the name of the next key: its value goes
        // as that key's own, whatever separates them.
        {"a key after a value and an equals sign", QStringLiteral("\"uuid\": \"u-1x\"= \"password\":\n\"hunter2\""),
         QStringLiteral("\"uuid\": \"<redacted>\"= \"password\":\n\"<redacted>\"")},
        {"a key after a value and a colon", QStringLiteral("\"uuid\": \"u-1x\": \"password\":\r\n  \"hunter2\""),
         QStringLiteral("\"uuid\": \"<redacted>\": \"password\":\r\n  \"<redacted>\"")},
        {"a line break before the key's colon", QStringLiteral("\"uuid\": \"u-1x\"= \"password\"\n  : \"hunter2\""),
         QStringLiteral("\"uuid\": \"<redacted>\"= \"password\"\n  : \"<redacted>\"")},
        {"a key with no colon after a value", QStringLiteral(R"("uuid": "u-1x": "password" "hunter2")"),
         QStringLiteral(R"("uuid": "<redacted>": "password" "<redacted>")")},
        {"a bare key after a value", QStringLiteral("\"uuid\": \"u-1x\"= password:\nhunter2"),
         QStringLiteral("\"uuid\": \"<redacted>\"= password:\n<redacted>")},
        {"a key in escaped quotes after a value", QStringLiteral("\\\"uuid\\\": \\\"u-1x\\\"= \\\"password\\\":\n\\\"hunter2\\\""),
         QStringLiteral("\\\"uuid\\\": \\\"<redacted>\\\"= \\\"password\\\":\n\\\"<redacted>\\\"")},
        {"the keys the other way round", QStringLiteral("\"password\": \"hunter2\"= \"uuid\":\n\"u-1x\""),
         QStringLiteral("\"password\": \"<redacted>\"= \"uuid\":\n\"<redacted>\"")},
        {"a key's name as a value, its value on the next line", QStringLiteral("password: \"password\":\n\"hunter2\", x=1"),
         QStringLiteral("password: \"<redacted>\", x=1")},
        {"a key's name as a value, a form feed before its value", QStringLiteral("\"uuid\": \"password\": \f\"hunter2\""),
         QStringLiteral("\"uuid\": \"<redacted>\"")},
        // A JSON field whose value is a key's name goes whole, as if its value were any other.
        {"a key's name as the value of a field after a key", QStringLiteral(R"(password:"password":"password":)"),
         QStringLiteral(R"(password:"<redacted>":)")},
        {"a key's name as the value of a field before another field",
         QStringLiteral(R"(password:"password":"password":"s3cret", x=1)"), QStringLiteral(R"(password:"<redacted>", x=1)")},
        {"other keys in single quotes", QStringLiteral("'private_key': 'abc'= 'auth': \n'xyz'"),
         QStringLiteral("'private_key': '<redacted>'= 'auth': \n'<redacted>'")},
        {"a key that ran into a WireGuard key",
         QStringLiteral("x: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8PrivateKey: s3cret"),
         QStringLiteral("x: <redacted>PrivateKey: <redacted>")},
        {"words that only look like keys", QStringLiteral("oauth=kept authority: kept passwords: 3 auth failed"),
         QStringLiteral("oauth=kept authority: kept passwords: 3 auth failed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactSingBoxOutput(c.output, {}).toStdString(), c.redacted.toStdString());
        EXPECT_EQ(redactSingBoxOutput(c.redacted, {}).toStdString(), c.redacted.toStdString());
    }
}

// The values the client wrote, as its builders write them: the engine's JSON for
// VLESS + REALITY, Hysteria2 and WireGuard, and the AmneziaWG 3 host's text.
const QString kUuid = QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341");
const QString kSpecialPassword = QStringLiteral("hunter\"2/s\u00e9 cret>>??");
const QString kPresharedKey = QStringLiteral("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=");

QString writtenAmneziaWgText()
{
    QString text = test::amneziaWgTemplate();
    text.replace(QStringLiteral("AllowedIPs = "), QStringLiteral("PresharedKey = ") + kPresharedKey + QStringLiteral("\nAllowedIPs = "));
    return AmneziaWgQuickConfig::materialize({}, {}, test::clientPrivateKey(), text);
}

QString writtenEngineJson(const QString &profileUri)
{
    return SingBoxConfigBuilder().buildJson(QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe"), QStringLiteral("Tovra.exe"),
                                            kDns, QStringLiteral("C:\\rt\\sing-box-1.log"), profileUri,
                                            VpnSplitTunnelPolicy::disabled());
}

QString vlessUriWith(const QString &uuid, const QString &shortId)
{
    return XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"),
                                        Json{{"address", "203.0.113.10"},
                                             {"port", 443},
                                             {"userUuid", uuid.toStdString()},
                                             {"serverName", "www.microsoft.com"},
                                             {"clientFingerprint", "Chrome"},
                                             {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                                             {"shortId", shortId.toStdString()}},
                                        QStringLiteral("Tovra"));
}

EngineSecrets writtenSecrets()
{
    EngineSecrets secrets;
    const auto written = [&secrets](const QString &configuration) {
        secrets.addAll(EngineSecrets::ofConfiguration(configuration));
    };
    written(writtenEngineJson(vlessUriWith(kUuid, QStringLiteral("ab12cd34"))));
    written(writtenEngineJson(vlessUriWith(QStringLiteral("u-1x"), QString())));
    for (const QString &password : {QStringLiteral("hunter2secret"), QStringLiteral("hunter2"), QStringLiteral("two words"),
                                    kSpecialPassword, QStringLiteral("abc")}) {
        written(writtenEngineJson(QStringLiteral("hysteria2://") + QString::fromUtf8(QUrl::toPercentEncoding(password))
                                  + QStringLiteral("@203.0.113.10:443?sni=node.example.org")));
    }
    written(SingBoxConfigBuilder().buildWireGuardJson(wireGuardText(), QStringLiteral("C:\\Tovra.exe"), QStringLiteral("Tovra.exe"),
                                                      kDns, QStringLiteral("C:\\rt\\sing-box-1.log"),
                                                      VpnSplitTunnelPolicy::disabled()));
    written(writtenAmneziaWgText());
    return secrets;
}

// What a configuration holds of credentials is read from it as it is written: at
// any depth, in lists, under every credential key; too short a value is left out.
TEST(EngineOutputRedactionTest, TheSecretsOfAConfigurationAreTheValuesItWasWrittenWith)
{
    const struct {
        const char *name;
        QString configuration;
        QStringList values;
    } cases[] = {
        {"VLESS + REALITY", writtenEngineJson(vlessUriWith(kUuid, QStringLiteral("ab12cd34"))),
         {kUuid, QStringLiteral("ab12cd34")}},
        {"Hysteria2", writtenEngineJson(QStringLiteral("hy2://two%20words@203.0.113.10:443")), {QStringLiteral("two words")}},
        {"WireGuard", SingBoxConfigBuilder().buildWireGuardJson(wireGuardText(), QStringLiteral("C:\\Tovra.exe"),
                                                                QStringLiteral("Tovra.exe"), kDns, QStringLiteral("C:\\l.log"),
                                                                VpnSplitTunnelPolicy::disabled()),
         {test::clientPrivateKey()}},
        {"AmneziaWG", writtenAmneziaWgText(),
         {test::clientPrivateKey(), QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="), kPresharedKey}},
        {"nested, listed and numbers",
         QStringLiteral(R"({"obfs": {"type": "salamander", "password": "obfs-secret"}, "short_id": ["ab12cd34", "ef56"],
                            "users": [{"auth_str": "s3cr3tauth", "name": "kept"}], "pre_shared_key": 12345678})"),
         {QStringLiteral("obfs-secret"), QStringLiteral("ab12cd34"), QStringLiteral("ef56"), QStringLiteral("s3cr3tauth"),
          QStringLiteral("12345678")}},
        {"too short, the marker, padded",
         QStringLiteral(R"({"password": "x", "uuid": "redacted", "auth": " padded secret "})"),
         {QStringLiteral(" padded secret "), QStringLiteral("padded secret")}},
        // Read through the bounded parse, which refuses it before anything that deep is
        // built or walked: its one line holds no "Key = value".
        {"nested far deeper than any configuration",
         QStringLiteral(R"({"password": "deep-secret", "x": )") + QString(200000, u'[') + QString(200000, u']')
             + QLatin1Char('}'),
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EngineSecrets::ofConfiguration(c.configuration).values(), c.values);
    }
}

// A value the marker holds once its blanks are gone (as a wrapped value may be
// printed) keeps its blanks: the marker would otherwise be redacted again and again.
TEST(EngineOutputRedactionTest, AValueTheMarkerHoldsWithoutItsBlanksKeepsThem)
{
    const struct {
        const char *name;
        QString value;
        QString output;
        QString redacted;
    } cases[] = {
        {"blanks before letters the marker holds", QStringLiteral("  re"), QStringLiteral("dial  re failed, reconnecting"),
         QStringLiteral("dial<redacted> failed, reconnecting")},
        {"a blank inside them", QStringLiteral("red act"), QStringLiteral("login red act: redacting"),
         QStringLiteral("login <redacted>: redacting")},
        {"a tab inside them, in another case", QStringLiteral("DAC\tTED"), QStringLiteral("x dac\tted y"),
         QStringLiteral("x <redacted> y")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineSecrets secrets;
        secrets.add(c.value);
        const QString redacted = redactSingBoxOutput(c.output, secrets);
        EXPECT_EQ(redacted.toStdString(), c.redacted.toStdString());
        EXPECT_EQ(redactSingBoxOutput(redacted, secrets).toStdString(), c.redacted.toStdString());
    }
}

// Each spelling the engine has been seen to use, or might: by value, what the
// client wrote goes whatever the spelling; the key rules alone (for values the
// client did not write) catch what they can. Redacting again changes nothing.
TEST(EngineOutputRedactionTest, WhatTheClientWroteGoesInEverySpellingAndTheKeyRulesKeepTheirShare)
{
    const EngineSecrets secrets = writtenSecrets();
    const struct {
        const char *name;
        QString output;
        QString byValue; // with the secrets the client wrote
        QString byKey;   // without them
    } cases[] = {
        {"a decode error that quotes a password",
         QStringLiteral(R"(FATAL[0000] decode config at outbounds[0].password: cannot use "hunter2secret" as password)"),
         QStringLiteral("FATAL[0000] decode config at outbounds[0].password: <redacted> use \"<redacted>\" as password"),
         QStringLiteral("FATAL[0000] decode config at outbounds[0].password: <redacted> use \"hunter2secret\" as password")},
        {"a UUID the engine cannot parse", QStringLiteral(R"(parse uuid "u-1x": invalid UUID length: 4)"),
         QStringLiteral("parse uuid \"<redacted>\": invalid UUID length: 4"),
         QStringLiteral("parse uuid \"u-1x\": invalid UUID length: 4")},
        {"the same in another wording", QStringLiteral(R"(uuid: incorrect UUID length 4 in string "u-1x")"),
         QStringLiteral("uuid: <redacted> UUID length 4 in string \"<redacted>\""),
         QStringLiteral("uuid: <redacted> UUID length 4 in string \"u-1x\"")},
        {"a short id in a list", QStringLiteral(R"("short_id": ["ab12cd34"])"),
         QStringLiteral("\"short_id\": <redacted>\"<redacted>\"]"),
         QStringLiteral("\"short_id\": <redacted>\"ab12cd34\"]")},
        {"a password in a list", QStringLiteral(R"("password": ["hunter2"])"),
         QStringLiteral("\"password\": <redacted>\"<redacted>\"]"),
         QStringLiteral("\"password\": <redacted>\"hunter2\"]")},
        {"an arrow", QStringLiteral("password => hunter2secret"),
         QStringLiteral("password =<redacted> <redacted>"),
         QStringLiteral("password =<redacted> hunter2secret")},
        {"XML", QStringLiteral("<password>hunter2secret</password>"),
         QStringLiteral("<password><redacted></password>"),
         QStringLiteral("<password>hunter2secret</password>")},
        {"a YAML list", QStringLiteral("password:\n  - hunter2secret\nnext"),
         QStringLiteral("password:\n  <redacted> <redacted>\nnext"),
         QStringLiteral("password:\n  <redacted> hunter2secret\nnext")},
        {"a key split by a line break", QStringLiteral("{\"pass\nword\": \"hunter2secret\"}"),
         QStringLiteral("{\"pass\nword\": \"<redacted>\"}"),
         QStringLiteral("{\"pass\nword\": \"hunter2secret\"}")},
        {"a key in JSON escapes", QStringLiteral(R"({"\u0070assword":"hunter2secret"})"),
         QStringLiteral("{\"\\u0070assword\":\"<redacted>\"}"),
         QStringLiteral("{\"\\u0070assword\":\"hunter2secret\"}")},
        {"a Hysteria2 URI", QStringLiteral("dial hysteria2://hunter2secret@203.0.113.10:443?sni=node.example.org"),
         QStringLiteral("dial hysteria2://<redacted>@203.0.113.10:443?sni=node.example.org"),
         QStringLiteral("dial hysteria2://hunter2secret@203.0.113.10:443?sni=node.example.org")},
        {"a proxy URL", QStringLiteral("proxy http://user:hunter2secret@proxy.example.org:8080 refused"),
         QStringLiteral("proxy http://user:<redacted>@proxy.example.org:8080 refused"),
         QStringLiteral("proxy http://user:hunter2secret@proxy.example.org:8080 refused")},
        {"a VLESS URI with no UUID in it", QStringLiteral("dial vless://u-1x@203.0.113.10:443"),
         QStringLiteral("dial vless://<redacted>@203.0.113.10:443"),
         QStringLiteral("dial vless://u-1x@203.0.113.10:443")},
        {"a UUID without dashes, in upper case", QStringLiteral("user 1B671A6440D5491E99B0DA01FF1F3341 rejected"),
         QStringLiteral("user <redacted> rejected"),
         QStringLiteral("user 1B671A6440D5491E99B0DA01FF1F3341 rejected")},
        {"a UUID in upper case", QStringLiteral("user 1B671A64-40D5-491E-99B0-DA01FF1F3341 rejected"),
         QStringLiteral("user <redacted> rejected"),
         QStringLiteral("user <redacted> rejected")},
        {"a Base64 key split over two lines", QStringLiteral("private_key: yAnz5TF+lXXJte14tji3z\nlMNq+hd2rYUIgJBgB3fBmk=\nnext"),
         QStringLiteral("private_key: <redacted>\nnext"),
         QStringLiteral("private_key: <redacted>\nlMNq+hd2rYUIgJBgB3fBmk=\nnext")},
        {"a password of two words", QStringLiteral("password: two words"),
         QStringLiteral("password: <redacted>"),
         QStringLiteral("password: <redacted> words")},
        {"a password in upper case", QStringLiteral("PASSWORD MISMATCH: HUNTER2SECRET"),
         QStringLiteral("PASSWORD MISMATCH: <redacted>"),
         QStringLiteral("PASSWORD MISMATCH: HUNTER2SECRET")},
        {"JSON-escaped, Go's way", QStringLiteral(R"(auth failed for "hunter\"2\/s\u00e9 cret\u003e\u003e??")"),
         QStringLiteral("auth failed for \"<redacted>\""),
         QStringLiteral("auth failed for \"hunter\\\"2\\/s\\u00e9 cret\\u003e\\u003e??\"")},
        {"JSON-escaped twice", QStringLiteral(R"(config "{\"server\":\"hunter\\\"2/s)") + QChar(0xe9) + QStringLiteral(R"( cret>>??\"}")"),
         QStringLiteral("config \"{\\\"server\\\":\\\"<redacted>\\\"}\""),
         QStringLiteral("config \"{\\\"server\\\":\\\"hunter\\\\\\\"2/s\u00e9 cret>>??\\\"}\"")},
        {"percent-encoded", QStringLiteral("GET /login?user=me&pw=hunter%222%2Fs%C3%A9%20cret%3E%3E%3F%3F HTTP/1.1"),
         QStringLiteral("GET /login?user=me&pw=<redacted> HTTP/1.1"),
         QStringLiteral("GET /login?user=me&pw=hunter%222%2Fs%C3%A9%20cret%3E%3E%3F%3F HTTP/1.1")},
        {"percent-encoded in lower-case hex", QStringLiteral("pw=hunter%222%2fs%c3%a9%20cret%3e%3e%3f%3f&x=1"),
         QStringLiteral("pw=<redacted>&x=1"),
         QStringLiteral("pw=hunter%222%2fs%c3%a9%20cret%3e%3e%3f%3f&x=1")},
        {"percent-encoded twice", QStringLiteral("pw=hunter%25222%252Fs%25C3%25A9%2520cret%253E%253E%253F%253F&x=1"),
         QStringLiteral("pw=<redacted>&x=1"),
         QStringLiteral("pw=hunter%25222%252Fs%25C3%25A9%2520cret%253E%253E%253F%253F&x=1")},
        // An output wrapped at a width cuts wherever the width ends, inside an escape too.
        {"a percent escape cut by a line break", QStringLiteral("GET /login?pw=hunter%2\n22%2Fs%C3%A9%20cret%3E%3E%3F%3F HTTP/1.1"),
         QStringLiteral("GET /login?pw=<redacted> HTTP/1.1"),
         QStringLiteral("GET /login?pw=hunter%2\n22%2Fs%C3%A9%20cret%3E%3E%3F%3F HTTP/1.1")},
        {"a character's two encoded bytes on two lines", QStringLiteral("pw=hunter%222%2Fs%C3\n  %A9%20cret%3E%3E%3F%3F&x=1"),
         QStringLiteral("pw=<redacted>&x=1"),
         QStringLiteral("pw=hunter%222%2Fs%C3\n  %A9%20cret%3E%3E%3F%3F&x=1")},
        {"a JSON escape cut by a line break", QStringLiteral("auth failed for \"hunter\\\"2\\/s\\u00\ne9 cret\\u003e\\u003e??\""),
         QStringLiteral("auth failed for \"<redacted>\""),
         QStringLiteral("auth failed for \"hunter\\\"2\\/s\\u00\ne9 cret\\u003e\\u003e??\"")},
        {"a UUID's bytes in Base64", QStringLiteral("user G2caZEDVSR6ZsNoB/x8zQQ== rejected"),
         QStringLiteral("user <redacted> rejected"),
         QStringLiteral("user G2caZEDVSR6ZsNoB/x8zQQ== rejected")},
        {"a key's bytes inside a longer Base64 run", QStringLiteral("blob d2fICfPlMX6Vdcm17Xi2OLfOUw2r6F3athQiAkGAHd8GaQ== end"),
         QStringLiteral("blob <redacted> end"),
         QStringLiteral("blob <redacted>GaQ== end")},
        {"a form's space", QStringLiteral("pw=two+words&x=1"),
         QStringLiteral("pw=<redacted>&x=1"),
         QStringLiteral("pw=two+words&x=1")},
        {"Base64", QStringLiteral("token aHVudGVyMnNlY3JldA== end"),
         QStringLiteral("token <redacted> end"),
         QStringLiteral("token aHVudGVyMnNlY3JldA== end")},
        {"Base64 inside a longer run", QStringLiteral("Authorization: Basic bWU6aHVudGVyMnNlY3JldA=="),
         QStringLiteral("Authorization: Basic <redacted>"),
         QStringLiteral("Authorization: Basic bWU6aHVudGVyMnNlY3JldA==")},
        {"Base64 of a configuration", QStringLiteral("config eyJ0eXBlIjoiaHlzdGVyaWEyIiwicGFzc3dvcmQiOiJodW50ZXIyc2VjcmV0Iiwic2VydmVyIjoiMjAzLjAuMTEzLjEwIn0= end"),
         QStringLiteral("config <redacted> end"),
         QStringLiteral("config <redacted><redacted>EzLjEwIn0= end")},
        {"Base64url without padding", QStringLiteral("token aHVudGVyIjIvc8OpIGNyZXQ-Pj8_ end"),
         QStringLiteral("token <redacted> end"),
         QStringLiteral("token aHVudGVyIjIvc8OpIGNyZXQ-Pj8_ end")},
        {"a key's bytes as hex", QStringLiteral("set key c809f3e5317e9575c9b5ed78b638b7ce530dabe85ddab614220241801ddf0669 failed"),
         QStringLiteral("set key <redacted> failed"),
         QStringLiteral("set key <redacted>ab614220241801ddf0669 failed")},
        {"a key in Base64url", QStringLiteral("key yAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk end"),
         QStringLiteral("key <redacted> end"),
         QStringLiteral("key <redacted> end")},
        {"a pre-shared key with a JSON escape", QStringLiteral(R"(pre-shared key "\u005aGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=" bad)"),
         QStringLiteral("pre-shared key \"<redacted>\" bad"),
         QStringLiteral("pre-shared key \"\\<redacted>BgoM=\" bad")},
        {"a header protection key", QStringLiteral("header protection key MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY= bad"),
         QStringLiteral("header protection key <redacted> bad"),
         QStringLiteral("header protection key <redacted> bad")},
        {"a short id under another name", QStringLiteral("reality: sid=ab12cd34&spx=%2F"),
         QStringLiteral("reality: sid=<redacted>&spx=%2F"),
         QStringLiteral("reality: sid=ab12cd34&spx=%2F")},
        {"a value too short to go by value", QStringLiteral("cipher abc ok"),
         QStringLiteral("cipher abc ok"),
         QStringLiteral("cipher abc ok")},
        {"a line with no secret", QStringLiteral("INFO[0001] sing-box started (0.12s)"),
         QStringLiteral("INFO[0001] sing-box started (0.12s)"),
         QStringLiteral("INFO[0001] sing-box started (0.12s)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString byValue = redactSingBoxOutput(c.output, secrets);
        const QString byKey = redactSingBoxOutput(c.output, {});
        EXPECT_EQ(byValue.toStdString(), c.byValue.toStdString());
        EXPECT_EQ(byKey.toStdString(), c.byKey.toStdString());
        EXPECT_EQ(redactSingBoxOutput(byValue, secrets), byValue);
        EXPECT_EQ(redactSingBoxOutput(byKey, {}), byKey);
    }
}

// A value longer than one pattern can hold still goes in every spelling, as one marker.
TEST(EngineOutputRedactionTest, AValueLongerThanOnePatternHoldsGoesAsOne)
{
    QString password;
    for (int i = 0; password.size() < 1200; ++i) {
        password += QStringLiteral("k%1\u00e9\"").arg(i);
    }
    const EngineSecrets secrets =
        EngineSecrets::ofConfiguration(QString::fromStdString(Json{{"password", password.toStdString()}}.dump()));
    EXPECT_EQ(secrets.values(), QStringList{password});
    const std::string escaped = Json(password.toStdString()).dump(-1, ' ', true);
    const struct {
        const char *name;
        QString value;
    } cases[] = {
        {"as written, wrapped", password.left(700) + QStringLiteral("\n    ") + password.mid(700)},
        {"JSON-escaped", QString::fromStdString(escaped.substr(1, escaped.size() - 2))},
        {"percent-encoded", QString::fromLatin1(QUrl::toPercentEncoding(password))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString redacted = redactSingBoxOutput(QStringLiteral("login ") + c.value + QStringLiteral(" failed"), secrets);
        EXPECT_EQ(redacted.toStdString(), "login <redacted> failed");
        EXPECT_EQ(redactSingBoxOutput(redacted, secrets), redacted);
    }
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString leaveFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
    return path;
}

// The engine writes a line to its log for every connection: the log is made safe on a
// worker, and a stop waits for none of it. Whatever the log's size, the stop does the
// same work, and it is done while the redaction has not even begun.
TEST_F(WindowsSingBoxRuntimeTest, AStopNeverWaitsForTheRedactionOfTheEngineLog)
{
    const QByteArray connection = "+0000 INFO [3922718409 12ms] inbound/tun[tun-in]: inbound connection from "
                                  "172.19.0.1:50912 to 203.0.113.10:443, user 1B671A6440D5491E99B0DA01FF1F3341\n";
    const struct {
        const char *name;
        int connections;
    } cases[] = {{"a log of one connection", 1}, {"a log of 20,000 connections", 20000}};
    std::optional<QStringList> stopWork; // what a stop ran, the same for every log
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto started = startVless();
        driveUntilDone(started);
        ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
        const QString log = QDir(runtimeFolder()).filePath(runtimeFiles(QStringLiteral("sing-box-*.log")).last());
        {
            QFile file(log);
            ASSERT_TRUE(file.open(QIODevice::Append));
            for (int i = 0; i < c.connections; ++i) {
                file.write(connection);
            }
        }
        runner.clearCalls();
        HeldThreadPool held;
        auto stopped = stop();
        driveUntilDone(stopped);
        ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
        EXPECT_EQ(statuses.mid(statuses.size() - 2), (QList<S>{S::disconnecting, S::disconnected}));
        EXPECT_TRUE(isEngineLogRedactionRunning(log));
        EXPECT_TRUE(fileBytes(log).contains("1B671A6440D5491E99B0DA01FF1F3341"));
        // A crash now, the configuration gone and the redaction not begun, leaves the
        // mark by which the next start knows to remove the log.
        EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
        EXPECT_TRUE(QFileInfo::exists(log + QStringLiteral(".redacting")));
        QStringList work;
        for (const FakeProcessCall &call : runner.calls()) {
            work << call.request.program + QLatin1Char(' ') + call.request.scriptId;
        }
        if (!stopWork) {
            stopWork = work;
        } else {
            EXPECT_EQ(work, *stopWork);
        }
        held.release();
        finishEngineLogRedactions();
        EXPECT_FALSE(isEngineLogRedactionRunning(log));
        EXPECT_FALSE(QFileInfo::exists(log + QStringLiteral(".redacting")));
        const QByteArray redacted = fileBytes(log);
        EXPECT_FALSE(redacted.contains("1B671A64"));
        EXPECT_EQ(redacted.count("user <redacted>\n"), c.connections);
    }
}

// A run's log that cannot be redacted once the engine ended goes, and the diagnostics
// log says why: when the redaction's mark cannot be left (its name taken), at once,
// before the configuration goes; when the copy cannot be written (the disk full), from
// the worker, on a later turn.
TEST_F(WindowsSingBoxRuntimeTest, ARunsLogThatCannotBeRedactedGoesAndTheDiagnosticsLogSaysSo)
{
    const struct {
        const char *name;
        bool markTaken;
        const char *reason;
    } cases[] = {{"the mark's name taken", true, "mark_failed"}, {"the disk full", false, "write_failed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto started = startVless();
        driveUntilDone(started);
        ASSERT_TRUE(started.succeeded()) << started.errorCode().toStdString();
        const QString logName = runtimeFiles(QStringLiteral("sing-box-*.log")).last();
        const QString log = QDir(runtimeFolder()).filePath(logName);
        leaveFile(log, "+0000 ERROR outbound/vless[proxy]: user 1B671A6440D5491E99B0DA01FF1F3341 refused\n");
        if (c.markTaken) {
            ASSERT_TRUE(QDir(runtimeFolder()).mkdir(logName + QStringLiteral(".redacting")));
        }
        diagnostics.clear();
        struct rlimit before {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
        if (!c.markTaken) {
            struct rlimit limited = before;
            limited.rlim_cur = 16;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        auto stopped = stop();
        driveUntilDone(stopped);
        finishEngineLogRedactions();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, ignored);
        ASSERT_TRUE(stopped.succeeded()) << stopped.errorCode().toStdString();
        const QString line = QStringLiteral("engine_log_removed file=%1 reason=%2").arg(logName, QLatin1String(c.reason));
        pumpEventsUntil(scheduler, [&] { return diagnostics.contains(line); }, /*flushDeletes=*/false);
        EXPECT_TRUE(diagnostics.contains(line)) << diagnostics.join(u'\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(log));
        EXPECT_TRUE(runtimeFiles(QStringLiteral("sing-box-*.log.redacting")).isEmpty());
        QDir(runtimeFolder()).rmdir(logName + QStringLiteral(".redacting"));
    }
}

// A run that crashed left its engine's log unredacted beside its configuration, whose
// values nothing else holds: the next start redacts the log with them, and only then
// removes the configuration. A log whose redaction a crash cut off, its configuration
// already gone, is removed; the log of a run that ended stays as it was.
TEST_F(WindowsSingBoxRuntimeTest, TheNextStartRedactsTheLogOfACrashedRunBeforeItsConfigurationGoes)
{
    auto first = startVless();
    driveUntilDone(first);
    ASSERT_TRUE(first.succeeded()) << first.errorCode().toStdString();
    driveUntilDone(stop());
    finishEngineLogRedactions();
    runtime.reset();
    const QDir folder(runtimeFolder());
    const QString ended = folder.filePath(runtimeFiles(QStringLiteral("sing-box-*.log")).first());
    const QByteArray endedLog = fileBytes(ended);
    const QByteArray refused = "+0000 ERROR outbound/vless[proxy]: user 1B671A6440D5491E99B0DA01FF1F3341 refused, "
                               "short id 6ba85179e30d4fc2\n";
    const QString configuration = leaveFile(folder.filePath(QStringLiteral("config-1800000000000000.json")),
                                                 writtenEngineJson(vlessUri()).toUtf8());
    const QString crashed = leaveFile(folder.filePath(QStringLiteral("sing-box-1800000000000000.log")), refused);
    const QString cutOff = leaveFile(folder.filePath(QStringLiteral("sing-box-1800000000000001.log")), refused);
    const QString cutOffCopy = leaveFile(folder.filePath(QStringLiteral("sing-box-1800000000000001.log.redacting")), "+0000");

    HeldThreadPool held;
    runtime = makeRuntime();
    auto initialized = launch(runtime->initialize());
    driveUntilDone(initialized);
    ASSERT_TRUE(initialized.succeeded()) << initialized.errorCode().toStdString();
    EXPECT_TRUE(QFileInfo::exists(configuration)) << "kept until its values have redacted the log";
    EXPECT_TRUE(isEngineLogRedactionRunning(crashed));
    EXPECT_FALSE(QFileInfo::exists(cutOff));
    EXPECT_FALSE(QFileInfo::exists(cutOffCopy));
    held.release();
    finishEngineLogRedactions();
    EXPECT_FALSE(QFileInfo::exists(configuration));
    EXPECT_EQ(fileBytes(crashed).toStdString(),
              "+0000 ERROR outbound/vless[proxy]: user <redacted> refused, short id <redacted>\n");
    EXPECT_EQ(fileBytes(ended), endedLog);
    EXPECT_EQ(diagnostics.filter(QStringLiteral("leftover_engine_log_redacted file=sing-box-1800000000000000.log")).size(), 1);
    EXPECT_EQ(diagnostics.filter(QStringLiteral("leftover_engine_log_removed file=sing-box-1800000000000001.log")).size(), 1);
}

// The engine's log is read and written in blocks: a value across the end of a block,
// a line longer than a block and a character whose bytes a block cuts come out as the
// whole text redacted at once would; a log nothing changes in stays as it was.
TEST(EngineOutputRedactionTest, AnEngineLogIsRedactedInBlocksAsItWouldBeWhole)
{
    const EngineSecrets secrets = writtenSecrets();
    const auto repeated = [](const QByteArray &piece, qsizetype bytes) {
        QByteArray out;
        while (out.size() < bytes) {
            out += piece;
        }
        return out;
    };
    const struct {
        const char *name;
        QByteArray log;
    } cases[] = {
        // Of each four line breaks three are inside a value: a block's first end most
        // likely cuts one.
        {"values wrapped over two lines, where blocks end",
         repeated("user 1B671A6440D5491E\n  99B0DA01FF1F3341 refused, user 1B671A64\n  40D5491E99B0DA01FF1F3341 refused, "
                  "user 1B67\n  1A6440D5491E99B0DA01FF1F3341 refused\n",
                  3 << 20)},
        {"a line longer than a block, with a value at its end",
         repeated("inbound connection to 203.0.113.10:443 ", 3 << 20) + "user hunter2secret\nnext\n"},
        {"characters of two bytes, one cut by each block's end",
         repeated("\xc3\xa9", (1 << 20) + 1) + "\npw=hunter%222%2Fs%C3%A9%20cret%3E%3E%3F%3F\n" + repeated("\xc3\xa9", 1 << 20)},
        {"nothing to redact, and bytes that are no UTF-8", repeated("INFO started \xff\xfe\n", 2 << 20)},
    };
    const TempDir folder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.writeFile(QStringLiteral("sing-box-1.log"), c.log);
        redactEngineLog(path, secrets);
        const QString whole = redactSingBoxOutput(QString::fromUtf8(c.log), secrets);
        const QByteArray expected = whole == QString::fromUtf8(c.log) ? c.log : whole.toUtf8();
        const QByteArray redacted = folder.readFile(QStringLiteral("sing-box-1.log"));
        EXPECT_EQ(redacted.size(), expected.size());
        EXPECT_TRUE(redacted == expected);
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("sing-box-1.log")});
    }
}

// Reads the log until `limit` bytes, then fails every read (a disk error inside it).
class LogReadFailingAt : public QFile {
public:
    LogReadFailingAt(const QString &path, qint64 limit) : QFile(path), _limit(limit) {}

protected:
    qint64 readData(char *data, qint64 most) override
    {
        if (_served >= _limit) {
            return -1;
        }
        const qint64 read = QFile::readData(data, std::min(most, _limit - _served));
        _served += std::max<qint64>(read, 0);
        return read;
    }

private:
    qint64 _limit;
    qint64 _served = 0;
};

// A log whose redacted copy cannot be written (a disk that fills at any block, the
// copy's name taken by a folder) or that cannot be read to its end goes, whatever was
// read of it, and the diagnostics line says why; so does one that no line end cuts,
// rather than being held whole. A Base64 run full of matches is walked once. After
// each, no value is left in any file, and the work is counted, not timed.
TEST(EngineOutputRedactionTest, AnEngineLogThatCannotBeRedactedGoesAndTheWorkStaysBounded)
{
    EngineSecrets secrets = writtenSecrets();
    const QString wrapped = QStringLiteral("wrapped1value2secret");
    const QString letters(300, u'a');
    secrets.add(wrapped).add(letters);
    const auto repeated = [](const QByteArray &piece, qsizetype bytes) {
        QByteArray out;
        while (out.size() < bytes) {
            out += piece;
        }
        return out;
    };
    // Nothing to redact in the first block, then a value on every line.
    const QByteArray valuesFromTheSecondBlock =
        repeated("+0000 INFO inbound connection from 172.19.0.1:50912 to 203.0.113.10:443\n", 800 << 10)
        + repeated("+0000 ERROR user 1B671A6440D5491E99B0DA01FF1F3341 refused\n", 1200 << 10);
    // The value again and again, a line end inside each: no line end cuts the log.
    QByteArray acrossEveryLineEnd;
    while (acrossEveryLineEnd.size() < (6 << 20)) {
        acrossEveryLineEnd += wrapped.left(7).toUtf8() + "\n" + wrapped.mid(7).toUtf8();
    }
    acrossEveryLineEnd += "\n";
    const QString removed = QStringLiteral("engine_log_removed file=sing-box-1.log reason=%1");
    struct Case {
        std::string name;
        QByteArray log;
        qint64 diskFullAt = -1;  // bytes the copy may take before writes fail
        qint64 readFailsAt = -1; // bytes read before reads fail
        bool copyNameTaken = false;
        std::optional<QString> line; // none: redacted and kept
    };
    std::vector<Case> cases;
    for (int block = 0; block < 3; ++block) {
        cases.push_back({"the disk full in block " + std::to_string(block), valuesFromTheSecondBlock,
                         block * (768 << 10) + 100, -1, false, removed.arg(QStringLiteral("write_failed"))});
    }
    cases.push_back({"the copy's name taken by a folder", valuesFromTheSecondBlock, -1, -1, true,
                     removed.arg(QStringLiteral("write_failed"))});
    for (const qint64 at : {qint64(0), qint64(900 << 10)}) {
        cases.push_back({"a read error after " + std::to_string(at) + " bytes", valuesFromTheSecondBlock, -1, at, false,
                         removed.arg(QStringLiteral("read_failed"))});
    }
    cases.push_back({"a value across every line end", acrossEveryLineEnd, -1, -1, false,
                     removed.arg(QStringLiteral("uncuttable"))});
    cases.push_back({"a Base64 run full of matches", QByteArray(16 << 10, 'a') + "\nnext\n", -1, -1, false, std::nullopt});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const QString path = folder.writeFile(QStringLiteral("sing-box-1.log"), c.log);
        if (c.copyNameTaken) {
            ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sing-box-1.log.redacting")));
        }
        engineRedactionWork() = {};
        std::optional<QString> line;
        if (c.readFailsAt >= 0) {
            LogReadFailingAt log(path, c.readFailsAt);
            ASSERT_TRUE(log.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
            line = redactEngineLog(log, path, secrets);
        } else if (c.diskFullAt >= 0) {
            // The copy may grow to this size and no further (EFBIG, as a full disk's ENOSPC).
            struct rlimit before {};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
            const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = before;
            limited.rlim_cur = rlim_t(c.diskFullAt);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            line = redactEngineLog(path, secrets);
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, ignored);
        } else {
            line = redactEngineLog(path, secrets);
        }
        EXPECT_EQ(line, c.line);
        QStringList left;
        for (QDirIterator files(folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); files.hasNext();) {
            const QString file = files.next();
            left << QFileInfo(file).fileName();
            QByteArray bytes = fileBytes(file);
            bytes.replace('\n', QByteArray());
            EXPECT_FALSE(bytes.contains("1B671A64")) << file.toStdString();
            EXPECT_FALSE(bytes.contains(wrapped.toUtf8())) << file.toStdString();
            EXPECT_FALSE(bytes.contains(letters.toUtf8())) << file.toStdString();
        }
        EXPECT_EQ(left, c.line ? QStringList() : QStringList{QStringLiteral("sing-box-1.log")});
        if (!c.line) {
            EXPECT_EQ(fileBytes(path), "<redacted>\nnext\n");
        }
        // Each Base64 run is walked once, and no more than a few blocks are held at once.
        EXPECT_LE(engineRedactionWork().widened, quint64(2 * c.log.size()));
        EXPECT_LT(engineRedactionWork().longestWindow, qsizetype(5 << 20));
    }
}

TEST_F(WindowsSingBoxRuntimeTest, EveryToolRunsByItsSystem32PathAndPowerShellGetsEncodedScripts)
{
    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    auto permission = launch(runtime->requestPermission());
    driveUntilDone(permission);
    ASSERT_TRUE(permission.succeeded());
    driveUntilDone(stop());
    for (const FakeProcessCall &call : runner.calls()) {
        if (call.request.program.endsWith(QLatin1String("sing-box.exe"))) {
            continue;
        }
        EXPECT_TRUE(call.request.program.startsWith(QLatin1String("C:\\Windows\\System32\\"))) << call.request.program.toStdString();
        if (call.request.program.endsWith(QLatin1String("powershell.exe"))) {
            EXPECT_TRUE(call.request.arguments.contains(QStringLiteral("-EncodedCommand")));
            EXPECT_FALSE(call.request.arguments.contains(QStringLiteral("-Command")));
            const QString script = SimulatedWindows::powerShellScript(call.request);
            // Empty unless the script follows the tools layer's UTF-8 prologue.
            EXPECT_FALSE(script.isEmpty()) << call.request.scriptId.toStdString();
            EXPECT_EQ(call.request.environment.value(QStringLiteral("PSModulePath")), WindowsTools::powerShellModulePath());
            // Paths travel in the environment, never in the script text.
            EXPECT_FALSE(script.contains(runtimeFolder())) << call.request.scriptId.toStdString();
        }
        EXPECT_TRUE(call.request.timeout.has_value()) << call.request.scriptId.toStdString();
    }
    const auto tunReady = runner.callsForScript(QStringLiteral("vpn.probe.tun-ready"));
    ASSERT_FALSE(tunReady.isEmpty());
    EXPECT_TRUE(tunReady.first().request.environment.value(QStringLiteral("TOVRA_ENGINE_LOG_PATH")).startsWith(runtimeFolder()));
    const auto dataPlane = runner.callsForScript(QStringLiteral("vpn.probe.data-plane"));
    ASSERT_FALSE(dataPlane.isEmpty());
    EXPECT_EQ(dataPlane.first().request.environment.value(QStringLiteral("TOVRA_CURL_PATH")),
              QStringLiteral("C:\\Windows\\System32\\curl.exe"));
}

TEST_F(WindowsSingBoxRuntimeTest, ConcurrentPermissionRequestsShareOneCheckAndTheAnswerIsKept)
{
    windows.isAdministrator = false;
    auto first = launch(runtime->requestPermission());
    auto second = launch(runtime->requestPermission());
    driveUntilDone(first);
    driveUntilDone(second);
    ASSERT_TRUE(first.succeeded());
    ASSERT_TRUE(second.succeeded());
    EXPECT_FALSE(first.value());
    EXPECT_FALSE(second.value());
    auto third = launch(runtime->requestPermission());
    driveUntilDone(third);
    EXPECT_EQ(runner.callsForScript(QStringLiteral("vpn.admin-check")).size(), 1);
}

TEST_F(WindowsSingBoxRuntimeTest, ProbeOfARunningTunnelAnswersFromTheTrafficCheck)
{
    auto idle = launch(runtime->probeConnectedDataPlane());
    driveUntilDone(idle);
    EXPECT_FALSE(idle.value().has_value());

    auto started = startVless();
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    auto flowing = launch(runtime->probeConnectedDataPlane());
    driveUntilDone(flowing);
    EXPECT_EQ(flowing.value(), std::optional<bool>(true));

    windows.httpsReachable = false;
    auto blocked = launch(runtime->probeConnectedDataPlane());
    driveUntilDone(blocked);
    EXPECT_EQ(blocked.value(), std::optional<bool>(false));
}

TEST_F(WindowsSingBoxRuntimeTest, DisposeStopsAndClosesTheStream)
{
    auto started = startVless();
    driveUntilDone(started);
    auto disposed = launch(runtime->dispose());
    driveUntilDone(disposed);
    ASSERT_TRUE(disposed.succeeded());
    EXPECT_TRUE(runtime->statusChanges().isClosed());
    EXPECT_TRUE(runtimeFiles(QStringLiteral("config-*.json")).isEmpty());
    EXPECT_EQ(statuses.last(), S::disconnected);
}

TEST_F(WindowsSingBoxRuntimeTest, InitialiseAfterDisposeFails)
{
    auto fresh = makeRuntime();
    auto disposed = launch(fresh->dispose());
    driveUntilDone(disposed);
    ASSERT_TRUE(disposed.succeeded());
    auto initialized = launch(fresh->initialize());
    driveUntilDone(initialized);
    EXPECT_EQ(initialized.errorCode(), QStringLiteral("VPN_RUNTIME_DISPOSED"));
}

struct KeyCase {
    const char *name;
    QByteArray output;
    bool valid;
};

class KeyGenerationTest : public WindowsSingBoxRuntimeTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyGenerationTest, KeyPairOutputIsReadByLabelOrInOrder)
{
    const QByteArray output = GetParam().output;
    windows.handleProgramAsync(QStringLiteral("sing-box.exe"), [output](SimulatedWindows &, ProcessRequest r) -> QCoro::Task<ProcessResult> {
        co_return r.arguments.value(0) == u"version" ? SimulatedWindows::exitWith(0, "sing-box version 1.11.4\n")
                                                     : SimulatedWindows::exitWith(0, output);
    });
    auto pair = launch(runtime->generateWireGuardKeyPair());
    driveUntilDone(pair);
    if (GetParam().valid) {
        ASSERT_TRUE(pair.succeeded()) << pair.errorCode().toStdString();
        EXPECT_EQ(pair.value().privateKey, QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
        EXPECT_EQ(pair.value().publicKey, QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="));
    } else {
        EXPECT_EQ(pair.errorCode(), QStringLiteral("VPN_WIREGUARD_KEY_INVALID"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyGenerationTest,
    ::testing::Values(
        KeyCase{"labelled", "PrivateKey: yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nPublicKey: xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n", true},
        KeyCase{"spacedEquals", "public key = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\r\nPRIVATE KEY=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\r\n", true},
        KeyCase{"bare", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nxTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n", true},
        KeyCase{"one", "PrivateKey: yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tovra::vpn_windows_test
