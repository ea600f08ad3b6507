// The runtime with the stand-in engine as a real child process: the adapters it
// marks are what the simulated Windows sees, on the real clock.

#include "core/vpn/config/xray_profile_uri.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"
#include "engine/async/run_sync.h"
#include "platform/trusted_file_store.h"
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/support/engine_routing_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/secret_scan.h"
#include "tests/support/simulated_windows.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;
using S = VpnConnectionStatus;

// The only fakes here sit on the Windows side. The engine is a real child process steered through
// environment variables, so start and stop run in real time and the checks read the files and
// markers the run left on disk.
TEST(StandinEngineEndToEnd, AnEarlyExitIsRetriedThenTheTunnelRunsAndStopsCleanly)
{
    // Declared first so that it is destroyed last: the runtime, the platform and the child process
    // all use paths inside it.
    TempDir temp;
    FakePlatform platform(temp.path());
    FakeProcessRunner windowsRunner;
    platform.setProcessRunner(&windowsRunner);
    platform.install();
    platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), temp.filePath(QStringLiteral("local")));
    platform.environment.variables.insert(QStringLiteral("ProgramData"), temp.filePath(QStringLiteral("programdata")));
    QDir().mkpath(temp.filePath(QStringLiteral("programdata")));
    platform.environment.executable = QDir(test::standinExecutableFolder()).filePath(QStringLiteral("Tovra.exe"));
    const QString markers = temp.filePath(QStringLiteral("adapters"));
    QDir().mkpath(markers);
    // Set in the real process environment, not in platform.environment, because the engine is a
    // real child and inherits it from there. The folder has to exist by then and be the one given
    // to engineMarkerFolder below, or the simulated Windows would look for adapters in the wrong
    // place.
    ScopedEnvironmentVariable adapterDirectory("TOVRA_SINGBOX_ADAPTER_DIR", markers.toUtf8());
    // One run is made to end early, so a successful start needs a second one. The expected two
    // engine logs and two launcher logs follow from this value.
    ScopedEnvironmentVariable earlyExit("TOVRA_SINGBOX_EARLY_EXIT_RUNS", "1");

    SimulatedWindows windows;
    windows.engineMarkerFolder = markers;
    // With the simulated engine switched off, an adapter can only come from the marker of the real
    // child.
    windows.installVpnRuntimeTools(/*simulateEngine=*/false);
    windows.installOn(windowsRunner);

    // Wraps the fake runner: the engine goes to a real process while the other tools still reach
    // windowsRunner, which is why the taskkill check below asks windowsRunner.
    EngineRoutingRunner runner(windowsRunner);
    WindowsTools tools(runner, platform.environment);
    // Its lines go to the connection log, as in the application, so that the scan reads them.
    WindowsSingBoxRuntime runtime(WindowsSingBoxRuntime::Services{
        tools, platform.random, Scheduler::instance(), {}, nullptr, nullptr, nullptr,
        [](const QString &line) { VpnDiagnostics::record(line); }});
    QList<S> statuses;
    QObject::connect(&runtime.statusChanges(), &VpnStatusStream::statusChanged,
                     [&statuses](VpnConnectionStatus status) { statuses.append(status); });

    // The host is a literal address, so no lookup is needed and the runtime above gets an empty
    // one. The user id and the short id are repeated in the scan at the end; changing them only
    // here would leave it searching for values that nothing ever wrote.
    const QString uri = XrayProfileUriBuilder::build(QStringLiteral("VLESS_REALITY"),
                                                     Json{{"address", "203.0.113.10"},
                                                          {"port", 443},
                                                          {"userUuid", "1b671a64-40d5-491e-99b0-da01ff1f3341"},
                                                          {"serverName", "www.microsoft.com"},
                                                          {"clientFingerprint", "Chrome"},
                                                          {"realityPublicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"},
                                                          {"shortId", "6ba85179e30d4fc2"}},
                                                     QStringLiteral("Tovra · Nederland"));
    ASSERT_NO_THROW(runSync(runtime.start({QStringLiteral("1.1.1.1")}, {}, uri, VpnSplitTunnelPolicy::disabled())));
    // Only the first and the last status are pinned, so the test doesn't depend on what is
    // reported around the retry.
    EXPECT_EQ(statuses.first(), S::connecting);
    EXPECT_EQ(statuses.last(), S::connected);
    // Kept in a local because the checks after stop() need the name the tunnel had while it ran.
    const QString adapter = runtime.tunInterfaceName();
    EXPECT_TRUE(QFile::exists(QDir(markers).filePath(adapter)));

    const QDir folder(windowsRuntimeFolderPath(platform.environment, TrustedFileStore::platform()));
    // Two runs, yet one config: the attempt that ended early leaves no second one behind.
    EXPECT_EQ(folder.entryList({QStringLiteral("config-*.json")}, QDir::Files).size(), 1);
    const QStringList engineLogs = folder.entryList({QStringLiteral("sing-box-*.log")}, QDir::Files, QDir::Name);
    ASSERT_EQ(engineLogs.size(), 2); // the early exit and the run
    // The list is sorted by name and the last entry is taken as the newer run, so this relies on
    // log names sorting in the order of the runs.
    QFile engineLog(folder.filePath(engineLogs.last()));
    ASSERT_TRUE(engineLog.open(QIODevice::ReadOnly));
    // The same line the readiness probe looks for in the log before it accepts an adapter with a
    // name of its own.
    EXPECT_TRUE(engineLog.readAll().contains("sing-box started ("));

    ASSERT_NO_THROW(runSync(runtime.stop()));
    // The last two entries are compared, whatever came before them during the start.
    EXPECT_EQ(statuses.mid(statuses.size() - 2), (QList<S>{S::disconnecting, S::disconnected}));
    // The config must not outlive the tunnel it was written for.
    EXPECT_TRUE(folder.entryList({QStringLiteral("config-*.json")}, QDir::Files).isEmpty());
    // The marker is gone and taskkill was never called, so the engine ended when asked and took
    // its adapter with it.
    EXPECT_FALSE(QFile::exists(QDir(markers).filePath(adapter)));
    EXPECT_TRUE(windowsRunner.callsForProgram(QStringLiteral("taskkill.exe")).isEmpty());
    finishEngineLogRedactions(); // written on a worker once each run ended
    const QStringList launcherLogs = folder.entryList({QStringLiteral("launcher-*.log")}, QDir::Files, QDir::Name);
    ASSERT_EQ(launcherLogs.size(), 2);
    QFile launcher(folder.filePath(launcherLogs.last()));
    ASSERT_TRUE(launcher.open(QIODevice::ReadOnly));
    // Run 2 is the retry, and it names the same adapter the runtime reported while connected.
    EXPECT_TRUE(launcher.readAll().startsWith("[stdout] stand-in engine run 2 on " + adapter.toUtf8()));
    // What the real engine, the launcher and the connection log (written on later
    // turns, so waited for) wrote keeps none of the credentials.
    runSync(VpnDiagnostics::idle());
    // Scanning has to come after the redactions and the idle wait above. Any earlier and it could
    // miss lines still to be written, or read a log before its redaction.
    testing::SecretScan secrets;
    secrets.add(QStringLiteral("VLESS user id"), QStringLiteral("1b671a64-40d5-491e-99b0-da01ff1f3341"))
        .add(QStringLiteral("REALITY short id"), QStringLiteral("6ba85179e30d4fc2"))
        .add(QStringLiteral("profile URI"), uri);
    EXPECT_TRUE(secrets.folderIsClean(temp.filePath(QStringLiteral("local"))));
    EXPECT_TRUE(secrets.folderIsClean(temp.filePath(QStringLiteral("programdata"))));
}

} // namespace
} // namespace tovra
