/*
 * Runs a WindowsAmneziaWg3Controller through initialize, start, isRunning and stop against an
 * AwgWindows environment, then checks the services, adapters, routes, DNS servers, host commands
 * and files left behind. A test first seeds state, hands the controller's operation to drive, and
 * reads the environment afterwards; failures arrive as VpnClientException. Single-scenario tests
 * share the fixture's controller, while the looping tests build their own so that nothing
 * remembered from one case reaches the next. Expected file integrity is captured when integrity()
 * is called, so its order relative to a file change decides what is being tested.
 */
#include "core/vpn/runtime/windows_amnezia_wg3_controller.h"
#include "tests/core/vpn_awg/awg_fixtures.h"
#include "tests/core/vpn_awg/awg_windows.h"
#include "tests/support/process_wide_state_guard.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using test::AwgWindows;
using test::SimulatedRoute;

const QString kService = QStringLiteral("AmneziaWGTunnel$Tovra-AWG3");

class AmneziaWg3ControllerTest : public ::testing::Test {
protected:
    // Built on first use, so a test can seed routes, services or files beforehand. Later calls
    // return the same instance, which lets a start and a stop in one test share what the
    // controller remembers. integrity() is evaluated once, at that first call, so files changed
    // afterwards are still checked against the earlier values.
    WindowsAmneziaWg3Controller &controller()
    {
        if (!_controller) {
            _controller = std::make_unique<WindowsAmneziaWg3Controller>(
                w.tools, w.scheduler, WindowsAmneziaWg3Controller::Options{w.integrity(), false});
        }
        return *_controller;
    }
    void start(const QString &text = test::amneziaWgConfig(),
               const VpnSplitTunnelPolicy &policy = VpnSplitTunnelPolicy::disabled())
    {
        w.drive(controller().start(text, policy));
    }
    // Returns bare file names. A runtime folder that does not exist gives an empty list too, so an
    // empty result means no such file either way.
    QStringList runtimeFiles(const QString &filter) const
    {
        return QDir(w.runtimeFolder()).entryList({filter}, QDir::Files);
    }
    QList<SimulatedRoute> hostRoutes() const
    {
        QList<SimulatedRoute> out;
        for (const SimulatedRoute &route : w.routes) {
            if (route.prefix.endsWith(QLatin1String("/32")))
                out << route;
        }
        return out;
    }
    // A file that cannot be opened reads as an empty string, so the tests use isEmpty() to mean
    // that the route state is gone.
    QString endpointState() const
    {
        QFile file(w.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared before _controller, so it is destroyed after the controller that was built from its
    // tools and scheduler.
    AwgWindows w;
    std::unique_ptr<WindowsAmneziaWg3Controller> _controller;
    ProcessWideStateGuard guard;
};

TEST_F(AmneziaWg3ControllerTest, StartInstallsTheServiceWithItsRouteAndDnsAndStopUndoesAll)
{
    start();

    EXPECT_TRUE(w.serviceExists(kService));
    EXPECT_TRUE(w.adapterExists(QStringLiteral("Tovra-AWG3")));
    EXPECT_TRUE(w.drive(controller().isRunning()));
    // The duplicate is set once, and the IPv6 server is accepted in its own family.
    EXPECT_EQ(w.dnsServers.value(QStringLiteral("Tovra-AWG3")),
              (QStringList{QStringLiteral("10.77.0.1"), QStringLiteral("2606:4700:4700::1111")}));
    // Fatal on purpose: first() on the next line needs a non-empty list.
    ASSERT_EQ(hostRoutes().size(), 1);
    EXPECT_EQ(hostRoutes().first(), (SimulatedRoute{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 1}));
    // Compared as exact text, so key order and the absence of spaces matter. addedByController is
    // true because the start created the route itself, and that is what allows the stop below to
    // remove it.
    EXPECT_EQ(endpointState(), QStringLiteral("{\"destinationPrefix\":\"203.0.113.7/32\",\"interfaceIndex\":7,"
                                              "\"nextHop\":\"192.168.1.1\",\"addedByController\":true}"));

    // The host got the file the text was written to, which is gone once the service runs.
    const QStringList commands = w.hostCommands();
    ASSERT_EQ(commands.size(), 2); // the clean-up before the start, then the install
    EXPECT_EQ(commands[0], QStringLiteral("--uninstall ") + kService);
    // Only the start of the file name and its .conf ending are pinned; the part between them is
    // left open.
    EXPECT_TRUE(commands[1].startsWith(QStringLiteral("--install ") + kService + QStringLiteral(" Tovra-AWG3 ")
                                       + QDir::toNativeSeparators(w.runtimeFolder()) + QStringLiteral("/Tovra-AWG3-")));
    EXPECT_TRUE(commands[1].endsWith(QLatin1String(".conf")));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("*.conf")).isEmpty());
    // Values reached the scripts in their environment only; the module path is the
    // Windows-tools layer's own.
    for (const auto &environment : w.scriptEnvironments) {
        for (auto it = environment.begin(); it != environment.end(); ++it) {
            EXPECT_TRUE(it.key().startsWith(QLatin1String("TOVRA_AWG3_")) || it.key() == QLatin1String("PSModulePath"))
                << it.key().toStdString();
        }
    }

    w.drive(controller().stop());
    EXPECT_FALSE(w.serviceExists(kService));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3")));
    EXPECT_FALSE(w.dnsServers.contains(QStringLiteral("Tovra-AWG3")));
    EXPECT_TRUE(hostRoutes().isEmpty());
    EXPECT_TRUE(endpointState().isEmpty());
    EXPECT_FALSE(w.drive(controller().isRunning()));
}

TEST_F(AmneziaWg3ControllerTest, AnExistingIdenticalHostRouteIsReusedAndLeftInPlace)
{
    // The last value is 5, where a route added by the controller carries 1. Finding 5 again after
    // the stop shows that this very entry survived and was not removed and recreated.
    w.routes << SimulatedRoute{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 5};
    start();
    // The false flag records that the route belongs to someone else, so the stop deletes the state
    // file but leaves the route.
    EXPECT_TRUE(endpointState().contains(QLatin1String("\"addedByController\":false")));
    ASSERT_EQ(hostRoutes().size(), 1);

    w.drive(controller().stop());
    EXPECT_EQ(hostRoutes(), (QList<SimulatedRoute>{{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 5}}));
    EXPECT_TRUE(endpointState().isEmpty());
}

TEST_F(AmneziaWg3ControllerTest, EndpointsThatCannotBeRoutedFailBeforeTheServiceIsInstalled)
{
    struct Case {
        const char *name;
        QString endpoint;
        std::function<void(AwgWindows &)> prepare;
        QString causePart;
    };
    const QList<Case> cases{
        {"host route through another gateway", QStringLiteral("awg.example.net:51820"),
         [](AwgWindows &windows) {
             // Left by something else on an interface that is down now.
             windows.routes << SimulatedRoute{QStringLiteral("203.0.113.7/32"), 12, QStringLiteral("10.1.1.1"), 1};
         },
         QStringLiteral("Conflicting endpoint /32 route already exists")},
        {"IPv6 literal", QStringLiteral("[2001:db8::9]:51820"), [](AwgWindows &) {},
         QStringLiteral("AWG3 endpoint must resolve to IPv4")},
        {"default route through a tunnel adapter", QStringLiteral("198.51.100.4:51820"),
         [](AwgWindows &windows) {
             windows.interfaces = {{3, QStringLiteral("AmneziaWG Tunnel"), {QStringLiteral("10.9.0.2")}}};
             windows.routes = {{QStringLiteral("0.0.0.0/0"), 3, QStringLiteral("10.9.0.1"), 1}};
         },
         QStringLiteral("Endpoint is already routed through a VPN adapter")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        c.prepare(windows);
        // Taken after prepare, so a seeded route is part of the snapshot. The comparison below
        // then catches a failed start that adds a route as well as one that deletes the
        // conflicting entry.
        const QList<SimulatedRoute> before = windows.routes;
        WindowsAmneziaWg3Controller subject(windows.tools, windows.scheduler, {windows.integrity(), false});
        try {
            windows.drive(subject.start(test::amneziaWgConfig(c.endpoint), VpnSplitTunnelPolicy::disabled()));
            ADD_FAILURE() << "started";
        } catch (const VpnClientException &error) {
            // All three cases share this code and message; only the cause text tells them apart.
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_ROUTE_FAILED"));
            EXPECT_EQ(error.message(), QStringLiteral("The physical route to the AmneziaWG 3 endpoint could not be prepared"));
            EXPECT_TRUE(test::causeText(error).contains(c.causePart)) << test::causeText(error).toStdString();
        }
        EXPECT_EQ(windows.routes, before);
        EXPECT_FALSE(windows.serviceExists(kService));
        // The list is not required to be empty, since a start may issue its --uninstall clean-up
        // first. Only an install is ruled out.
        for (const QString &command : windows.hostCommands()) {
            EXPECT_FALSE(command.startsWith(QLatin1String("--install")));
        }
        EXPECT_TRUE(QDir(windows.runtimeFolder()).entryList({QStringLiteral("*.conf")}, QDir::Files).isEmpty());
    }
}

TEST_F(AmneziaWg3ControllerTest, ACrashedTunnelIsRemovedFromTheRouteStateFileBeforeAFreshInstall)
{
    // What a run that crashed with its tunnel up leaves behind.
    w.setService(kService, QStringLiteral("RUNNING"), QStringLiteral("Tovra-AWG3"));
    w.setAdapter(QStringLiteral("Tovra-AWG3"), true);
    // Ends in .99 while the new start routes .7, so the final route list shows which of the two
    // was removed.
    w.routes << SimulatedRoute{QStringLiteral("203.0.113.99/32"), 7, QStringLiteral("192.168.1.1"), 1};
    // The padded prefix and the interface index written as a string are deliberate: the .99 route
    // must still be recognised and removed.
    w.root.writeFile(QStringLiteral("localappdata/Tovra/runtime/awg3-endpoint-route.json"),
                     R"({"destinationPrefix":" 203.0.113.99/32 ","interfaceIndex":"7","nextHop":"192.168.1.1","addedByController":true})");

    // This controller has not started anything yet, so the answer has to come from the system's
    // state and not from its own memory.
    EXPECT_TRUE(w.drive(controller().isRunning()));
    start();

    EXPECT_EQ(hostRoutes(), (QList<SimulatedRoute>{{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 1}}));
    const QStringList commands = w.hostCommands();
    // The start's usual clean-up also removes the crashed service, so there is no second
    // --uninstall.
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands[0], QStringLiteral("--uninstall ") + kService);
    EXPECT_TRUE(commands[1].startsWith(QLatin1String("--install")));
    EXPECT_TRUE(w.serviceExists(kService));
}

TEST_F(AmneziaWg3ControllerTest, ARouteStateFileThatIsNotOursRemovesNothing)
{
    w.routes << SimulatedRoute{QStringLiteral("203.0.113.99/32"), 7, QStringLiteral("192.168.1.1"), 1};
    // Each text breaks one rule: a /24 prefix, a flag that is a string, an interface index of 0,
    // and content that is not JSON. A string is tolerated for the index, as the crash test shows,
    // but not for the flag that permits deletion.
    for (const char *state : {R"({"destinationPrefix":"203.0.113.99/24","interfaceIndex":7,"nextHop":"192.168.1.1","addedByController":true})",
                              R"({"destinationPrefix":"203.0.113.99/32","interfaceIndex":7,"nextHop":"192.168.1.1","addedByController":"true"})",
                              R"({"destinationPrefix":"203.0.113.99/32","interfaceIndex":0,"nextHop":"192.168.1.1","addedByController":true})",
                              "not json"}) {
        SCOPED_TRACE(state);
        w.root.writeFile(QStringLiteral("localappdata/Tovra/runtime/awg3-endpoint-route.json"), state);
        // A fresh controller has no route of its own in memory, so the stop can go only by the
        // file. The route is seeded once and has to outlast all four rounds.
        WindowsAmneziaWg3Controller subject(w.tools, w.scheduler, {w.integrity(), false});
        w.drive(subject.stop());
        EXPECT_EQ(hostRoutes().size(), 1);
        // Rejected content is still deleted, so a later run does not meet it again.
        EXPECT_TRUE(endpointState().isEmpty());
    }
}

TEST_F(AmneziaWg3ControllerTest, AFailedStartLeavesNoServiceRouteOrConfiguration)
{
    struct Case {
        const char *name;
        nlohmann::ordered_json controls;
        QString code;
    };
    // Each pair list becomes a JSON object, so the first case passes {"installExit": 1}.
    const QList<Case> cases{
        {"install refused", {{"installExit", 1}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED")},
        {"service never runs", {{"serviceState", "STOPPED"}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY")},
        {"adapter never comes up", {{"createAdapter", false}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        windows.hostControls(c.controls);
        WindowsAmneziaWg3Controller subject(windows.tools, windows.scheduler, {windows.integrity(), false});
        // Read from the scheduler's clock, the same one the waiting time is measured on below.
        const auto started = windows.scheduler.monotonicNow();
        EXPECT_VPN_ERROR(windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled())), c.code, "");
        if (c.code.endsWith(QLatin1String("NOT_READY"))) {
            // A service or adapter that is not ready must be given at least 30 seconds before the
            // start gives up. A refused install has no such minimum.
            EXPECT_GE(windows.scheduler.monotonicNow() - started, Milliseconds(30000));
        }
        EXPECT_FALSE(windows.serviceExists(kService));
        // Counts the whole table, not just /32 entries, so a leftover endpoint route would raise
        // the number.
        EXPECT_EQ(windows.routes.size(), 1);
        EXPECT_TRUE(QDir(windows.runtimeFolder()).entryList({QStringLiteral("*.conf")}, QDir::Files).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(windows.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json")));
    }
}

TEST_F(AmneziaWg3ControllerTest, AServiceThatCannotBeRemovedFailsTheStopAfterTheOtherSteps)
{
    start();
    // Set after the start, so the install runs normally and only the removal is affected.
    w.hostControls({{"keepService", true}});
    EXPECT_VPN_ERROR(w.drive(controller().stop()), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_STOP_FAILED"),
                     QStringLiteral("The native AmneziaWG 3 service could not be removed"));
    // The route and its state still went.
    EXPECT_TRUE(hostRoutes().isEmpty());
    EXPECT_TRUE(endpointState().isEmpty());
    // With ignoreErrors the same stop does not fail.
    w.drive(controller().stop(true));
}

TEST_F(AmneziaWg3ControllerTest, DnsEntriesMustBeAddresses)
{
    EXPECT_VPN_ERROR(start(test::amneziaWgConfig(QStringLiteral("awg.example.net:51820"), QStringLiteral("10.77.0.1, dns.example.net"))),
                     QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_INVALID"), QStringLiteral("The AmneziaWG 3 DNS configuration is invalid"));
    EXPECT_VPN_ERROR(start(test::amneziaWgConfig(QStringLiteral("awg.example.net:51820"), QString())),
                     QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_MISSING"),
                     QStringLiteral("The AmneziaWG 3 configuration does not contain DNS servers"));
    // Not even the --uninstall clean-up was issued, so DNS is validated before the host is run at
    // all.
    EXPECT_TRUE(w.hostCommands().isEmpty());
}

// --- the packaged files ----------------------------------------------------------

TEST_F(AmneziaWg3ControllerTest, TamperedHostFilesAreNeverRun)
{
    struct Case {
        const char *name;
        std::function<void(AwgWindows &)> tamper;
        QString causeStart;
        QStringList hashed; // files hashed before the check failed
    };
    const QList<Case> cases{
        {"host one byte longer",
         [](AwgWindows &windows) {
             // One extra byte changes the length, which is compared before hashing. That is why
             // the host is missing from this case's hashed list, while tunnel.dll, checked
             // earlier, is in it.
             QFile file(windows.hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe"));
             // A fatal assertion here leaves only the lambda; the case itself carries on.
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("x");
         },
         QStringLiteral("tovra-awg3-service-host.exe length mismatch: expected="), {QStringLiteral("tunnel.dll")}},
        {"library with other bytes of the same length",
         [](AwgWindows &windows) { windows.root.writeFile(QStringLiteral("app/amneziawg3/tunnel.dll"), "MZ tunnel library stand-iN\n"); },
         QStringLiteral("tunnel.dll SHA-256 mismatch: expected="), {QStringLiteral("tunnel.dll")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        // Must come before tamper, so that the expected values describe the unchanged files.
        const AmneziaWg3RuntimeIntegrity expected = windows.integrity();
        c.tamper(windows);
        WindowsAmneziaWg3Controller subject(windows.tools, windows.scheduler, {expected, false});
        try {
            windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
            ADD_FAILURE() << "started";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID"));
            EXPECT_TRUE(test::causeText(error).startsWith(c.causeStart)) << test::causeText(error).toStdString();
        }
        // Order counts too. In the second case the check stops at tunnel.dll, so no later file is
        // hashed.
        EXPECT_EQ(windows.hashedFiles, c.hashed);
        EXPECT_TRUE(windows.hostCommands().isEmpty());
    }
}

TEST_F(AmneziaWg3ControllerTest, FilesChangedAfterTheyWereFoundAreCaughtBeforeInstall)
{
    // The first round passes the integrity check with this same controller. The second start must
    // therefore check the files again and not rely on the earlier result.
    start();
    w.drive(controller().stop());
    w.root.writeFile(QStringLiteral("app/amneziawg3/wintun.dll"), "MZ wintun library stand-iN\n");
    // The command list keeps growing across starts, and the first start put an --install in it.
    // Only entries after this position belong to the second start.
    const int commandsBefore = w.hostCommands().size();
    try {
        start();
        ADD_FAILURE() << "started";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID"));
        EXPECT_TRUE(test::causeText(error).startsWith(QLatin1String("wintun.dll SHA-256 mismatch"))) << test::causeText(error).toStdString();
    }
    for (const QString &command : w.hostCommands().mid(commandsBefore)) {
        EXPECT_FALSE(command.startsWith(QLatin1String("--install")));
    }
    EXPECT_FALSE(w.serviceExists(kService));
    EXPECT_TRUE(hostRoutes().isEmpty());
}

TEST_F(AmneziaWg3ControllerTest, AHostFolderWithoutBothLibrariesIsNotACandidate)
{
    // Taken while wintun.dll is still there, so the expected values cover the complete set.
    const AmneziaWg3RuntimeIntegrity expected = w.integrity();
    QFile::remove(w.hostFolder() + QStringLiteral("/wintun.dll"));
    const QString own = QDir::toNativeSeparators(w.hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe"));
    for (const bool development : {false, true}) {
        SCOPED_TRACE(development);
        WindowsAmneziaWg3Controller subject(w.tools, w.scheduler, {expected, development});
        try {
            w.drive(subject.initialize());
            ADD_FAILURE() << "found";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_MISSING"));
            EXPECT_EQ(error.message(), QStringLiteral("The packaged AmneziaWG 3 Windows runtime is incomplete"));
            // The cause lists the host paths that were tried, joined by "; ". Splitting gives at
            // least one element even for an empty text, so first() below is valid.
            const QStringList candidates = test::causeText(error).split(QStringLiteral("; "));
            // A release build looks only in the application's own folder.
            EXPECT_EQ(candidates.size(), development ? 4 : 1);
            EXPECT_EQ(candidates.first(), own);
        }
    }
    // An incomplete folder is dismissed because a file is absent, before any hashing, in both
    // modes.
    EXPECT_TRUE(w.hashedFiles.isEmpty());
}

} // namespace
} // namespace tovra
