/*
 * Exercises how the controller finds the AmneziaWG client, queries its tunnel service and stops
 * it, all against a simulated machine. Tests put services, adapters and files into an AwgWindows,
 * run an operation through drive(), which hands back its result or lets its exception out, and
 * then inspect the remaining state and the recorded process calls. Stop tests place a client
 * before they start a tunnel, because stop() fails without an executable. The last test moves up
 * to the runtime, where two tunnel services have to be handled together.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_services.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_fixtures.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_windows.h"
#include "tests/support/process_wide_state_guard.h"

#include <QDir>

namespace tovra {
namespace {

using test::AwgWindows;

// The part after the dollar sign is the tunnel name. The service is looked up by the whole string,
// but the client is asked to uninstall just "Tovra-AWG".
const QString kOlderService = QStringLiteral("AmneziaWGTunnel$Tovra-AWG");

class AmneziaWgControllerTest : public ::testing::Test {
protected:
    // Returns the path with native separators, the form the controller reports and launches, so
    // tests can compare the strings directly.
    QString placeClient(const QString &relative)
    {
        return QDir::toNativeSeparators(w.root.writeFile(relative, "MZ amneziawg stand-in\n"));
    }
    // Service and adapter are separate pieces of state, and stop() has to see both disappear.
    // Calling this again after a successful stop brings both back.
    void runTunnel()
    {
        w.setService(kOlderService, QStringLiteral("RUNNING"), QStringLiteral("Tovra-AWG"));
        w.setAdapter(QStringLiteral("Tovra-AWG"), true);
    }
    // Gives one string per uninstall call, program first and arguments joined by spaces, so a
    // single comparison checks the call count, the executable and the arguments.
    QStringList uninstallPrograms() const
    {
        QStringList programs;
        for (const FakeProcessCall &call : w.fake.callsForScript(QStringLiteral("awg.uninstall"))) {
            programs << call.request.program + QLatin1Char(' ') + call.request.arguments.join(QLatin1Char(' '));
        }
        return programs;
    }

    // Members are built in this order and destroyed in reverse. The controller is constructed from
    // w.tools and w.scheduler, so w has to stay above it.
    AwgWindows w;
    WindowsAmneziaWgController controller{w.tools, w.scheduler};
    ProcessWideStateGuard guard;
};

TEST_F(AmneziaWgControllerTest, AStoppedServiceExistsButDoesNotRun)
{
    // No service has been set yet, so this is the absent case. STOPPED then separates the two
    // queries: it exists but is not running.
    EXPECT_FALSE(w.drive(controller.serviceExists()));
    w.setService(kOlderService, QStringLiteral("STOPPED"));
    EXPECT_TRUE(w.drive(controller.serviceExists()));
    EXPECT_FALSE(w.drive(controller.isRunning()));
    w.setService(kOlderService, QStringLiteral("RUNNING"));
    EXPECT_TRUE(w.drive(controller.isRunning()));
}

TEST_F(AmneziaWgControllerTest, OnlyClientsInFoldersOnlyAdministratorsWriteAreRun)
{
    struct Case {
        const char *name;
        QString installed;  // the client's file, below the test's root (the working folder)
        bool discovered;    // reported by the machine-wide discovery
        bool found;
        // Read only when discovered is true; empty means the full path is reported.
        QString reportedAs = {}; // what the discovery prints, when not the full path
    };
    const QList<Case> cases{
        {"beside the application", QStringLiteral("app/amneziawg/amneziawg.exe"), false, true},
        {"Program Files", QStringLiteral("pf/AmneziaWG/amneziawg.exe"), false, true},
        {"Program Files (x86)", QStringLiteral("pf86/AmneziaWG/amneziawg.exe"), false, true},
        {"registered machine-wide", QStringLiteral("tools/AWG/amneziawg.exe"), true, true},
        // Writable by the user without elevation: never run as administrator.
        {"per-user install in the local application data", QStringLiteral("localappdata/Programs/AmneziaWG/amneziawg.exe"), false, false},
        {"somewhere on the user's PATH", QStringLiteral("bin/amneziawg.exe"), false, false},
        // A bare name would be looked up in the working folder, which the user picks.
        {"registered without a folder", QStringLiteral("amneziawg.exe"), true, false, QStringLiteral("amneziawg.exe")},
    };
    // Saved before the loop because every case moves the process into its own root.
    const QString workingFolder = QDir::currentPath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per case keeps a client placed by an earlier case from satisfying a
        // later one.
        AwgWindows windows;
        // Gives the bare-name case its meaning: "amneziawg.exe" now resolves to a file that really
        // exists, so the expected failure comes from the missing folder and not from a missing
        // file.
        QDir::setCurrent(windows.root.path());
        const QString path = QDir::toNativeSeparators(windows.root.writeFile(c.installed, "MZ\n"));
        if (c.discovered) {
            windows.olderClient.discoveredPaths << (c.reportedAs.isEmpty() ? path : c.reportedAs);
        }
        WindowsAmneziaWgController subject(windows.tools, windows.scheduler);
        if (c.found) {
            windows.drive(subject.initialize());
            EXPECT_EQ(subject.executable().value_or(QString()), path);
        } else {
            EXPECT_VPN_ERROR(windows.drive(subject.initialize()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_RUNTIME_MISSING"),
                             QStringLiteral("The official AmneziaWG Windows client is not installed or packaged"));
        }
        // where.exe searches PATH, so no call to it may appear, whether or not a client was found.
        EXPECT_TRUE(windows.fake.callsForProgram(QStringLiteral("where.exe")).isEmpty());
        QDir::setCurrent(workingFolder);
    }
}

TEST_F(AmneziaWgControllerTest, TheDiscoveryAsksOnlyMachineWideSources)
{
    const QString script = WindowsAmneziaWgController::discoveryScript();
    EXPECT_TRUE(script.contains(QLatin1String("HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\amneziawg.exe")));
    // HKCU is the per-user registry hive, which a user can change without elevation. The search
    // ignores case because PowerShell does too.
    EXPECT_FALSE(script.contains(QLatin1String("HKCU"), Qt::CaseInsensitive));
}

TEST_F(AmneziaWgControllerTest, TheSameClientReachedTwiceIsCheckedOnceAndAMissingOneListsEveryCandidate)
{
    // Both spellings differ only in case and name the same file as the Program Files candidate, so
    // they must not add entries to the five expected below. Neither file is created, which makes
    // the look-up fail.
    w.olderClient.discoveredPaths << QDir::toNativeSeparators(w.root.filePath(QStringLiteral("PF/AmneziaWG/AMNEZIAWG.EXE")))
                            << QDir::toNativeSeparators(w.root.filePath(QStringLiteral("pf/AmneziaWG/amneziawg.exe")));
    try {
        w.drive(controller.initialize());
        ADD_FAILURE() << "found";
    } catch (const VpnClientException &error) {
        // The error's cause carries the candidates joined by "; ", with the one beside the
        // application first.
        const QStringList candidates = test::causeText(error).split(QStringLiteral("; "));
        EXPECT_EQ(candidates.size(), 5);
        EXPECT_EQ(candidates.first(), QDir::toNativeSeparators(w.appFolder() + QStringLiteral("/amneziawg/amneziawg.exe")));
    }
    // A failed look-up is not remembered.
    const QString path = placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    w.drive(controller.initialize());
    EXPECT_EQ(controller.executable().value_or(QString()), path);
}

TEST_F(AmneziaWgControllerTest, StopRemovesTheTunnelWithTheClientsOwnExecutable)
{
    const QString path = placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    runTunnel();
    w.drive(controller.stop());
    EXPECT_EQ(uninstallPrograms(), QStringList{path + QStringLiteral(" /uninstalltunnelservice Tovra-AWG")});
    EXPECT_FALSE(w.serviceExists(kOlderService));
}

TEST_F(AmneziaWgControllerTest, AnUninstallErrorCountsOnlyWhileTheServiceIsStillThere)
{
    placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    runTunnel();
    // Removal itself still works here, so stop() must succeed despite exit code 1.
    w.olderClient.uninstallExitCode = 1; // reports an error, but the service is gone
    w.drive(controller.stop());
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG")));

    // The first stop took the service and adapter away, so they are set up again. The exit code is
    // still 1, and now the service stays too, which turns the same error into a failure.
    runTunnel();
    w.olderClient.uninstallRemoves = false;
    EXPECT_VPN_ERROR(w.drive(controller.stop()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STOP_FAILED"),
                     QStringLiteral("The native AmneziaWG tunnel service could not be removed"));
}

TEST_F(AmneziaWgControllerTest, AHungUninstallFailsTheStopAtItsTimeOut)
{
    placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    runTunnel();
    // The process never finishes by itself, so only the time-out can end the stop.
    w.fake.onScript(QStringLiteral("awg.uninstall"), FakeProcessAnswer::hang());
    EXPECT_VPN_ERROR(w.drive(controller.stop()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STOP_FAILED"),
                     QStringLiteral("The native AmneziaWG tunnel service could not be removed"));
    const QList<FakeProcessCall> calls = w.fake.callsForScript(QStringLiteral("awg.uninstall"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().request.timeout, std::optional<Milliseconds>(AmneziaWgTunnelService::kProgramTimeout));
    EXPECT_TRUE(calls.first().killed);
    // Together with killed, this shows the process was ended and not left hanging.
    EXPECT_EQ(w.fake.hungCount(), 0);
}

TEST_F(AmneziaWgControllerTest, AnAdapterThatOutlivesThirtySecondsFailsTheStop)
{
    placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    runTunnel();
    // Replaces the uninstall with one that reports success and drops the service but leaves the
    // adapter. That leads to the cleanup-pending error, not the stop-failed one.
    w.windows.handleScript(QStringLiteral("awg.uninstall"), [this](SimulatedWindows &, const ProcessRequest &) {
        w.setService(kOlderService, {});
        return SimulatedWindows::exitWith(0);
    });
    const Milliseconds started = w.scheduler.monotonicNow();
    EXPECT_VPN_ERROR(w.drive(controller.stop()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_CLEANUP_PENDING"),
                     QStringLiteral("The previous Tovra AmneziaWG service or adapter has not been removed yet. Wait a few seconds and try again."));
    // A lower bound: giving up early, say after 10000 ms, would fail here.
    EXPECT_GE(w.scheduler.monotonicNow() - started, Milliseconds(30000));
}

TEST_F(AmneziaWgControllerTest, AStopWithoutTheClientFailsBeforeAnythingIsRemoved)
{
    runTunnel();
    EXPECT_VPN_ERROR(w.drive(controller.stop()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_RUNTIME_MISSING"), "");
    // The client is looked up before the tunnel is touched, so a failed stop leaves the service as
    // it was.
    EXPECT_TRUE(w.serviceExists(kOlderService));
    EXPECT_TRUE(uninstallPrograms().isEmpty());
}

// --- both services, through the runtime ------------------------------------------------

TEST_F(AmneziaWgControllerTest, BothTunnelServicesRunningAreReportedAndADisconnectRemovesBoth)
{
    placeClient(QStringLiteral("pf/AmneziaWG/amneziawg.exe"));
    runTunnel();
    w.setService(QStringLiteral("AmneziaWGTunnel$Tovra-AWG3"), QStringLiteral("RUNNING"), QStringLiteral("Tovra-AWG3"));
    w.setAdapter(QStringLiteral("Tovra-AWG3"), true);

    FakeSecureRandom random;
    WindowsSingBoxRuntime::Services services{w.tools, random, w.scheduler, systemHostLookup(), nullptr, nullptr};
    // Has to run before services is moved into the runtime, which takes its controllers from
    // there.
    useWindowsAmneziaWgControllers(services, {w.integrity(), false});
    WindowsSingBoxRuntime runtime(std::move(services));

    EXPECT_VPN_ERROR(w.drive(runtime.initialize()), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STATE_CONFLICT"),
                     QStringLiteral("Both AWG2 and AWG3 Windows services are active"));
    // The failed initialize() leaves the runtime usable: two active tunnels still count as
    // connected, and stop() can be called to clear them.
    EXPECT_EQ(w.drive(runtime.getStatus()), VpnConnectionStatus::connected);

    w.drive(runtime.stop());
    EXPECT_FALSE(w.serviceExists(kOlderService));
    EXPECT_FALSE(w.serviceExists(QStringLiteral("AmneziaWGTunnel$Tovra-AWG3")));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3")));
    EXPECT_EQ(w.drive(runtime.getStatus()), VpnConnectionStatus::disconnected);
    // With the conflict gone the runtime initialises again.
    w.drive(runtime.initialize());
}

} // namespace
} // namespace tovra
