/*
 * Drives the AmneziaWG 3 controller through start, stop and initialize against a simulated Windows
 * that keeps services, adapters, routes and DNS servers in memory. A start is followed from the
 * check of the packaged files through the endpoint route, the configuration file, the service
 * install and DNS, and a stop from the service back to the route and its record. The record on
 * disk is what ties two controllers together: a later one reads it to decide whether a route left
 * behind is its own to remove. Tests that go through several cases build a new AwgWindows for each
 * case where a leftover would change the next result. Time passes only in the simulated scheduler,
 * which drive() runs until the task is done.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_fixtures.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_windows.h"
#include "tests/support/process_wide_state_guard.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <optional>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using test::AwgWindows;
using Json = nlohmann::ordered_json;

// The part after the dollar sign is the tunnel name, which is also the name of the adapter the
// tests look for.
const QString kService = QStringLiteral("AmneziaWGTunnel$Tovra-AWG3");

class AmneziaWg3ControllerTest : public ::testing::Test {
protected:
    // Built on first use and then kept, so start, stop and isRunning in one test speak to the same
    // instance. A test can therefore still change the simulated machine before the controller
    // exists. The last option is false for a release build, which limits where the host is looked
    // for.
    WindowsAmneziaWg3Controller &controller()
    {
        if (!_controller) {
            _controller = std::make_unique<WindowsAmneziaWg3Controller>(
                w.tools, w.files, w.scheduler, WindowsAmneziaWg3Controller::Options{w.integrity(), false});
        }
        return *_controller;
    }
    void start(const QString &text = test::amneziaWgConfig(),
               const VpnSplitTunnelPolicy &policy = VpnSplitTunnelPolicy::disabled())
    {
        w.drive(controller().start(text, policy));
    }
    QStringList runtimeFiles(const QString &filter) const
    {
        return QDir(w.runtimeFolder()).entryList({filter}, QDir::Files);
    }
    // Leaves out the default route that the simulated machine has from the beginning, so the
    // result holds only routes to a single host.
    QList<SimulatedWindows::Route> hostRoutes() const
    {
        QList<SimulatedWindows::Route> out;
        for (const SimulatedWindows::Route &route : w.routes) {
            if (route.destinationPrefix.endsWith(QLatin1String("/32")))
                out << route;
        }
        return out;
    }
    // A missing file and an empty one both give an empty string, so isEmpty() in the tests stands
    // for "no record left".
    QString endpointState() const
    {
        QFile file(w.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared before the controller, and members are destroyed in reverse order, so the tools,
    // files and scheduler the controller was given are still there while it is destroyed.
    AwgWindows w;
    ProcessWideStateGuard guard;

private:
    std::unique_ptr<WindowsAmneziaWg3Controller> _controller;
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
    ASSERT_EQ(hostRoutes().size(), 1);
    EXPECT_EQ(hostRoutes().first(), (SimulatedWindows::Route{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 1}));
    // The record names the run that added the route, and what it added.
    Json state = Json::parse(endpointState().toStdString());
    // The run id differs from run to run, so only its form of sixteen digits is checked. It is
    // then erased, which leaves a text that can be compared exactly, member order included,
    // because ordered_json keeps the order of the file.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{16}$")).match(QString::fromStdString(state.value("runId", ""))).hasMatch());
    state.erase("runId");
    EXPECT_EQ(state.dump(), R"({"destinationPrefix":"203.0.113.7/32","interfaceIndex":7,"nextHop":"192.168.1.1",)"
                            R"("addedByController":true,"routeMetric":1,"policyStore":"ActiveStore","bootId":"boot-1"})");

    // The host got the file the text was written to, which is gone once the service runs.
    const QStringList commands = w.hostCommands();
    ASSERT_EQ(commands.size(), 2); // the clean-up before the start, then the install
    EXPECT_EQ(commands[0], QStringLiteral("--uninstall ") + kService);
    // The middle of the file name is made at run time, so only the beginning and the ending of the
    // command are fixed.
    EXPECT_TRUE(commands[1].startsWith(QStringLiteral("--install ") + kService + QStringLiteral(" Tovra-AWG3 ")
                                       + QDir::toNativeSeparators(w.runtimeFolder()) + QStringLiteral("/Tovra-AWG3-")));
    EXPECT_TRUE(commands[1].endsWith(QLatin1String(".conf")));
    EXPECT_TRUE(runtimeFiles(QStringLiteral("*.conf")).isEmpty());
    // Values reached each script only in the environment variables it reads (the
    // module path is the Windows-tools layer's own), never in its text.
    const QMap<QString, QStringList> readsOnly{
        {QStringLiteral("awg3.hash"), {QStringLiteral("TOVRA_AWG3_HASH_TARGET")}},
        {QStringLiteral("awg3.endpoint-route"), {QStringLiteral("TOVRA_AWG3_ENDPOINT_HOST")}},
        {QStringLiteral("awg3.endpoint-route-remove"),
         {QStringLiteral("TOVRA_AWG3_ROUTE_PREFIX"), QStringLiteral("TOVRA_AWG3_ROUTE_IFINDEX"), QStringLiteral("TOVRA_AWG3_ROUTE_NEXTHOP")}},
        {QStringLiteral("awg3.dns-apply"), {QStringLiteral("TOVRA_AWG3_DNS_ALIAS"), QStringLiteral("TOVRA_AWG3_DNS_SERVERS_JSON")}},
        {QStringLiteral("awg3.dns-reset"), {QStringLiteral("TOVRA_AWG3_DNS_ALIAS")}},
        {QStringLiteral("awg3.adapter-exists"), {}},
        {QStringLiteral("awg3.split-adapter-exists"), {}},
    };
    // Without any recorded call the loop below would pass without checking anything.
    ASSERT_FALSE(w.powerShellCalls().isEmpty());
    for (const FakeProcessCall &call : w.powerShellCalls()) {
        const QString id = call.request.scriptId;
        // An id that the table does not list has to fail here: value() would return an empty list
        // for it and report only its variables, not the unknown script. A new script therefore
        // needs its own row above.
        ASSERT_TRUE(readsOnly.contains(id)) << id.toStdString();
        for (const QString &name : call.request.environment.keys()) {
            EXPECT_TRUE(readsOnly.value(id).contains(name) || name == QLatin1String("PSModulePath"))
                << id.toStdString() << " " << name.toStdString();
        }
        const QString script = SimulatedWindows::powerShellScript(call.request);
        EXPECT_FALSE(script.isEmpty()) << id.toStdString();
        // The endpoint name, the address it resolves to, the gateway and the DNS servers of this
        // very run; finding one in a script would mean it was pasted into the code instead of
        // being passed as data.
        for (const char *value : {"awg.example.net", "203.0.113.7", "192.168.1.1", "10.77.0.1", "2606:4700"}) {
            EXPECT_FALSE(script.contains(QLatin1String(value))) << id.toStdString() << " " << value;
        }
    }

    // Each thing the start put in place is looked up again, so a step left out of the stop shows
    // as its own failed line.
    w.drive(controller().stop());
    EXPECT_FALSE(w.serviceExists(kService));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3")));
    EXPECT_FALSE(w.dnsServers.contains(QStringLiteral("Tovra-AWG3")));
    EXPECT_TRUE(hostRoutes().isEmpty());
    EXPECT_TRUE(endpointState().isEmpty());
    EXPECT_FALSE(w.drive(controller().isRunning()));
}

// The existing route has metric 5 while the controller would add its own with metric 1. Prefix,
// interface and gateway are enough to count as the same route, and the metric of 5 has to be
// unchanged after the stop.
TEST_F(AmneziaWg3ControllerTest, AnExistingIdenticalHostRouteIsReusedAndLeftInPlace)
{
    w.routes << SimulatedWindows::Route{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 5};
    start();
    // This flag is what keeps the stop from removing the route: the record is written in either
    // case, but here it says that the route was there before.
    EXPECT_TRUE(endpointState().contains(QLatin1String("\"addedByController\":false")));
    ASSERT_EQ(hostRoutes().size(), 1);

    w.drive(controller().stop());
    EXPECT_EQ(hostRoutes(), (QList<SimulatedWindows::Route>{{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 5}}));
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
    // The rows fail for different reasons: a route to the same host that goes elsewhere, an
    // address family that is not handled, and a default route that already leads into a tunnel.
    // All of them give the caller the same code and message, and only the cause tells which it
    // was.
    const QList<Case> cases{
        {"host route through another gateway", QStringLiteral("awg.example.net:51820"),
         [](AwgWindows &windows) {
             // Left by something else on an interface that is down now.
             windows.routes << SimulatedWindows::Route{QStringLiteral("203.0.113.7/32"), 12, QStringLiteral("10.1.1.1"), 1};
         },
         QStringLiteral("Conflicting endpoint /32 route already exists")},
        {"IPv6 literal", QStringLiteral("[2001:db8::9]:51820"), [](AwgWindows &) {},
         QStringLiteral("AWG3 endpoint must resolve to IPv4")},
        {"default route through a tunnel adapter", QStringLiteral("198.51.100.4:51820"),
         [](AwgWindows &windows) {
             // Replaces the adapters and routes instead of adding to them, so the tunnel adapter
             // is the only way out and no physical default route is left to choose.
             windows.adapters = {SimulatedWindows::networkCard(QStringLiteral("AmneziaWG Tunnel"), 3, {QStringLiteral("10.9.0.2")})};
             windows.routes = {{QStringLiteral("0.0.0.0/0"), 3, QStringLiteral("10.9.0.1"), 1}};
         },
         QStringLiteral("Endpoint is already routed through a VPN adapter")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        c.prepare(windows);
        // Taken after prepare(), so the comparison further down covers the routes the case itself
        // set up: a failed start may neither add one nor remove the conflicting one.
        const QList<SimulatedWindows::Route> before = windows.routes;
        WindowsAmneziaWg3Controller subject(windows.tools, windows.files, windows.scheduler,
                                            {windows.integrity(), false});
        try {
            windows.drive(subject.start(test::amneziaWgConfig(c.endpoint), VpnSplitTunnelPolicy::disabled()));
            ADD_FAILURE() << "started";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_ROUTE_FAILED"));
            EXPECT_EQ(error.message(), QStringLiteral("The physical route to the AmneziaWG 3 endpoint could not be prepared"));
            EXPECT_TRUE(test::causeText(error).contains(c.causePart)) << test::causeText(error).toStdString();
        }
        EXPECT_EQ(windows.routes, before);
        EXPECT_FALSE(windows.serviceExists(kService));
        // Other host commands, such as the clean-up before a start, are allowed here; an install
        // is not.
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
    // Goes to another host than the endpoint of the coming start, so the new run cannot simply
    // take it over. It has to be removed by way of the record below, whose padded prefix,
    // interface index written as text and metric written as 1.0 must still be understood.
    w.routes << SimulatedWindows::Route{QStringLiteral("203.0.113.99/32"), 7, QStringLiteral("192.168.1.1"), 1};
    // Written by that run, which was elevated as this one is.
    ASSERT_TRUE(w.windows.trustedFiles.writeSealed(
        w.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json"),
        R"({"destinationPrefix":" 203.0.113.99/32 ","interfaceIndex":"7","nextHop":"192.168.1.1","addedByController":true,)"
        R"("routeMetric":1.0,"policyStore":"ActiveStore","runId":"1767268800000000","bootId":"boot-1"})"));

    // This controller has not started anything yet, so the answer comes from the state of the
    // machine and not from a flag of its own.
    EXPECT_TRUE(w.drive(controller().isRunning()));
    start();

    // One route is left, the new one. The old route went during the clean-up, before the install,
    // and the two host commands show that the clean-up ran once.
    EXPECT_EQ(hostRoutes(), (QList<SimulatedWindows::Route>{{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 1}}));
    const QStringList commands = w.hostCommands();
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands[0], QStringLiteral("--uninstall ") + kService);
    EXPECT_TRUE(commands[1].startsWith(QLatin1String("--install")));
    EXPECT_TRUE(w.serviceExists(kService));
}

// The first record is well formed and matches the route exactly, yet removes nothing, because it
// is written as an ordinary file and not through writeSealed(). The others are also wrong in
// themselves: a /24 prefix, a flag that is text, an interface index of 0 and text that is no JSON.
TEST_F(AmneziaWg3ControllerTest, ARouteStateFileThatIsNotOursRemovesNothing)
{
    w.routes << SimulatedWindows::Route{QStringLiteral("203.0.113.99/32"), 7, QStringLiteral("192.168.1.1"), 1};
    // A user's own route, and a record the user wrote (the folder is theirs) naming it.
    for (const char *state : {R"({"destinationPrefix":"203.0.113.99/32","interfaceIndex":7,"nextHop":"192.168.1.1","addedByController":true})",
                              R"({"destinationPrefix":"203.0.113.99/24","interfaceIndex":7,"nextHop":"192.168.1.1","addedByController":true})",
                              R"({"destinationPrefix":"203.0.113.99/32","interfaceIndex":7,"nextHop":"192.168.1.1","addedByController":"true"})",
                              R"({"destinationPrefix":"203.0.113.99/32","interfaceIndex":0,"nextHop":"192.168.1.1","addedByController":true})",
                              "not json"}) {
        SCOPED_TRACE(state);
        w.writeRuntimeFile(QStringLiteral("awg3-endpoint-route.json"), state);
        // A new controller for each record, so nothing remembered from the one before can affect
        // the decision.
        WindowsAmneziaWg3Controller subject(w.tools, w.files, w.scheduler, {w.integrity(), false});
        w.drive(subject.stop());
        EXPECT_EQ(hostRoutes().size(), 1);
        // The record is deleted even though it was not acted on, so it is not met again at the
        // next start.
        EXPECT_TRUE(endpointState().isEmpty());
    }
}

// A run that crashed with its tunnel up leaves its route state; a reboot takes the
// route (it lived in the active store only) and the user then adds the very same one
// by hand ("route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1"). The
// next start's clean-up must leave it: a state of another boot, or of no known boot,
// is only cleared.
TEST_F(AmneziaWg3ControllerTest, ARouteStateFromAnotherBootRemovesNoRouteOfTheUser)
{
    struct Case {
        const char *name;
        const char *bootField; // the state's "bootId" member, or null for none
        const char *bootNow;   // the machine's boot id at the next start
        bool routeRemoved;     // the route is still the crashed run's own
    };
    // Only the last row, where record and machine both say boot-1, expects the route to be
    // removed. A boot id missing on either side counts as another boot, so in doubt the route
    // stays.
    const QList<Case> cases{
        {"the state of an earlier boot", "boot-1", "boot-2", false},
        {"a state without a boot, as an earlier version wrote it", nullptr, "boot-1", false},
        {"a boot the machine cannot tell", "boot-1", "", false},
        {"a boot the state does not name", "", "", false},
        {"the state of this boot", "boot-1", "boot-1", true},
    };
    // Has to equal the route a start adds in every field, the metric of 1 included, because
    // count(), contains() and removeAll() compare whole routes.
    const SimulatedWindows::Route route{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        {
            // The crashed run: its controller is gone without a stop.
            WindowsAmneziaWg3Controller crashed(windows.tools, windows.files, windows.scheduler,
                                                WindowsAmneziaWg3Controller::Options{windows.integrity(), false});
            windows.drive(crashed.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
        }
        const QString statePath = windows.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json");
        const std::optional<QByteArray> sealed = windows.files.readSealed(statePath);
        ASSERT_TRUE(sealed.has_value());
        Json state = Json::parse(sealed->toStdString());
        // Makes sure the record had the boot id before it is changed or erased; otherwise the row
        // without one would show nothing new.
        ASSERT_EQ(state.value("bootId", ""), "boot-1");
        if (c.bootField) {
            state["bootId"] = c.bootField;
        } else {
            state.erase("bootId");
        }
        // The changed record is sealed again, so it is accepted as a record of the application and
        // the boot id is the only thing left that can decide.
        ASSERT_TRUE(windows.windows.trustedFiles.writeSealed(statePath, QByteArray::fromStdString(state.dump())));
        // Set after the crashed run, so its record still carries the earlier id while the next
        // controller sees the new one.
        windows.windows.trustedFiles.machineBootId = QString::fromLatin1(c.bootNow);
        // After a reboot the run's route is gone and the user's own takes its place:
        // the same prefix, interface, gateway and metric, in the active store.
        if (!c.routeRemoved) {
            windows.routes.removeAll(route);
            windows.routes << route;
        }
        ASSERT_EQ(windows.routes.count(route), 1);

        WindowsAmneziaWg3Controller next(windows.tools, windows.files, windows.scheduler,
                                         WindowsAmneziaWg3Controller::Options{windows.integrity(), false});
        // A stop on a controller that has not started anything still cleans up what the record
        // describes, just as the clean-up at the beginning of a start does.
        windows.drive(next.stop());

        EXPECT_EQ(windows.routes.contains(route), !c.routeRemoved);
        EXPECT_FALSE(QFileInfo::exists(statePath));
        // A start afterwards takes the route as it finds it, and leaves it with its stop.
        windows.drive(next.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
        windows.drive(next.stop());
        // The result is the same as before the second run, for two reasons. Where the route was
        // kept, the start finds it and leaves it; where it was removed, the start adds its own and
        // the stop takes that away again.
        EXPECT_EQ(windows.routes.contains(route), !c.routeRemoved);
    }
}

// A route state that comes back after its run's stop (renamed aside while the tunnel
// ran and put back, say) names a route that is gone; a route the user has added since
// to the same address is never the one it removes.
TEST_F(AmneziaWg3ControllerTest, ARouteStateThatComesBackAfterItsRunRemovesNoRouteOfTheUser)
{
    struct Case {
        const char *name;
        bool freshController; // the later stop is another process's
        int usersMetric;
    };
    const QList<Case> cases{
        {"the same controller, the user's route identical to the run's", false, 1},
        {"another controller, the user's route with its own metric", true, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        // Held by pointer because one case replaces it with a new controller before the second
        // stop.
        auto first = std::make_unique<WindowsAmneziaWg3Controller>(windows.tools, windows.files, windows.scheduler,
                                                                   WindowsAmneziaWg3Controller::Options{windows.integrity(), false});
        windows.drive(first->start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
        const QString statePath = windows.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json");
        // The bytes are copied while the tunnel is up, since the stop deletes the file.
        const std::optional<QByteArray> sealed = windows.files.readSealed(statePath);
        ASSERT_TRUE(sealed.has_value());
        windows.drive(first->stop());
        // The one route left is the default route, so a host route found later can only be the one
        // added below.
        ASSERT_EQ(windows.routes.size(), 1) << "the run's route went with its stop";

        const SimulatedWindows::Route users{QStringLiteral("203.0.113.7/32"), 7, QStringLiteral("192.168.1.1"), c.usersMetric};
        windows.routes << users;
        // The very same sealed bytes, still from the current boot. Neither the seal nor the boot
        // id can therefore be what spares the user's route, and in the first case the route's
        // fields match as well.
        ASSERT_TRUE(windows.windows.trustedFiles.writeSealed(statePath, *sealed));
        if (c.freshController) {
            first = std::make_unique<WindowsAmneziaWg3Controller>(windows.tools, windows.files, windows.scheduler,
                                                                  WindowsAmneziaWg3Controller::Options{windows.integrity(), false});
        }
        windows.drive(first->stop());

        EXPECT_TRUE(windows.routes.contains(users));
        EXPECT_FALSE(QFileInfo::exists(statePath));
    }
}

TEST_F(AmneziaWg3ControllerTest, ALineAddedToTheConfigurationAfterItsCheckNeverReachesTheServiceHost)
{
    w.hostControls({{"configLog", (w.stateFolder() + QStringLiteral("/config-keys.log")).toStdString()}});
    // Stays empty if the hook is not reached, which keeps "the append was refused" apart from "the
    // append was not tried".
    std::optional<bool> appended;
    w.runner.beforeStandin = [&](const ProcessRequest &request) {
        if (request.arguments.value(0) == QLatin1String("--install")) {
            // Any process of the user, between the materialised text and the SYSTEM read.
            appended = w.windows.trustedFiles.userAppend(QDir::fromNativeSeparators(request.arguments.value(3)),
                                                         "PostUp = powershell -c calc\n");
        }
    };
    start();

    ASSERT_TRUE(appended.has_value());
    // The append has to be refused while the file is held open for the host, since a line added
    // now would be read by the service.
    EXPECT_FALSE(*appended);
    QFile keys(w.stateFolder() + QStringLiteral("/config-keys.log"));
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    const QString read = QString::fromUtf8(keys.readAll());
    // Shows that the host did log what it read; with an empty log the check for the missing PostUp
    // line would pass for nothing.
    EXPECT_TRUE(read.contains(QLatin1String("PrivateKey"))) << read.toStdString();
    EXPECT_FALSE(read.contains(QLatin1String("PostUp"))) << read.toStdString();
    // Let go once the service runs, and deleted.
    EXPECT_TRUE(runtimeFiles(QStringLiteral("*.conf")).isEmpty());
    // One file was written and held in the whole start. It must be released by now, because a hold
    // kept longer would still cover a configuration that is no longer needed.
    ASSERT_EQ(w.windows.trustedFiles.heldWrites().size(), 1);
    EXPECT_FALSE(w.windows.trustedFiles.isHeld(w.windows.trustedFiles.heldWrites().first()));
}

// The SYSTEM host opens the configuration by the path it is given. A folder on that
// path re-pointed right before (a mount-point junction takes no privilege) would hand
// it the user's text with a hook line; the folder is the administrators' alone.
TEST_F(AmneziaWg3ControllerTest, ARuntimeFolderRepointedBeforeTheInstallNeverReachesTheServiceHost)
{
    w.hostControls({{"configLog", (w.stateFolder() + QStringLiteral("/config-keys.log")).toStdString()}});
    // Placed in the user's own folder, where creating it needs no special rights.
    const QString forged = w.root.filePath(QStringLiteral("localappdata/forged"));
    QDir().mkpath(forged);
    std::optional<bool> repointed;
    w.runner.beforeStandin = [&](const ProcessRequest &request) {
        if (request.arguments.value(0) == QLatin1String("--install")) {
            // The file name is made during the start, so it is taken from the command; the copy
            // needs the same name to be found through the re-pointed folder.
            const QFileInfo configuration(QDir::fromNativeSeparators(request.arguments.value(3)));
            QFile copy(QDir(forged).filePath(configuration.fileName()));
            EXPECT_TRUE(copy.open(QIODevice::WriteOnly));
            copy.write((test::amneziaWgConfig() + QStringLiteral("PostUp = powershell -c calc\n")).toUtf8());
            // Closed before the folder is re-pointed, so the whole text would be on disk if the
            // host were led to it.
            copy.close();
            repointed = w.windows.trustedFiles.userRepoint(configuration.path(), forged);
        }
    };
    start();

    ASSERT_TRUE(repointed.has_value());
    // The refusal alone is not enough, so the log is read too: the host has to have received the
    // real configuration and not the copy.
    EXPECT_FALSE(*repointed);
    QFile keys(w.stateFolder() + QStringLiteral("/config-keys.log"));
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    const QString read = QString::fromUtf8(keys.readAll());
    EXPECT_TRUE(read.contains(QLatin1String("PrivateKey"))) << read.toStdString();
    EXPECT_FALSE(read.contains(QLatin1String("PostUp"))) << read.toStdString();
}

// A hung child (sc.exe, the host, a script) ends at its time-out, and its step fails
// as for a non-zero exit; nothing waits on it for ever.
TEST_F(AmneziaWg3ControllerTest, AHungChildFailsItsStepAtItsTimeOut)
{
    struct Case {
        const char *name;
        QString scriptId;
        // For a step of the stop, a normal start has to succeed first, so the script is made to
        // hang only after it.
        bool duringStop; // else during the start
        QString code;
        Milliseconds timeout;
    };
    // Each row pairs a step with the code its failure gives and the time limit its kind of child
    // has: one for programs, one for scripts and one for service queries. Changing which limit a
    // step uses shows up here.
    const QList<Case> cases{
        {"host install", QStringLiteral("awg3.host-install"), false, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED"),
         AmneziaWgTunnelService::kProgramTimeout},
        {"DNS script", QStringLiteral("awg3.dns-apply"), false, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_APPLY_FAILED"),
         AmneziaWgTunnelService::kScriptTimeout},
        {"host uninstall", QStringLiteral("awg3.host-uninstall"), true, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_STOP_FAILED"),
         AmneziaWgTunnelService::kProgramTimeout},
        // A query that never answers has not shown the service gone.
        {"sc.exe query", QStringLiteral("sc.query"), true, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_CLEANUP_PENDING"),
         AmneziaWgTunnelService::kServiceQueryTimeout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        WindowsAmneziaWg3Controller subject(windows.tools, windows.files, windows.scheduler,
                                            {windows.integrity(), false});
        if (c.duringStop) {
            windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
        }
        // The start before a stop may have run the same script already and got its answer. Those
        // calls are counted now and skipped with mid(), so only the ones that hung are checked.
        const qsizetype before = windows.fake.callsForScript(c.scriptId).size();
        windows.runner.fakeScripts << c.scriptId;
        windows.fake.onScript(c.scriptId, FakeProcessAnswer::hang());
        if (c.duringStop) {
            EXPECT_VPN_ERROR(windows.drive(subject.stop()), c.code, "");
        } else {
            EXPECT_VPN_ERROR(windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled())), c.code, "");
        }
        const QList<FakeProcessCall> hung = windows.fake.callsForScript(c.scriptId).mid(before);
        ASSERT_FALSE(hung.isEmpty());
        // Three things have to agree for each call: the limit was asked for, the child was killed
        // when it ran out, and the result says so. A child left running would still show in
        // hungCount() below.
        for (const FakeProcessCall &call : hung) {
            EXPECT_EQ(call.request.timeout, std::optional<Milliseconds>(c.timeout));
            EXPECT_TRUE(call.killed);
            ASSERT_TRUE(call.result.has_value());
            EXPECT_TRUE(call.result->timedOut);
        }
        EXPECT_EQ(windows.fake.hungCount(), 0);
        EXPECT_TRUE(QDir(windows.runtimeFolder()).entryList({QStringLiteral("*.conf")}, QDir::Files).isEmpty());
    }
}

TEST_F(AmneziaWg3ControllerTest, AFailedStartLeavesNoServiceRouteOrConfiguration)
{
    struct Case {
        const char *name;
        nlohmann::ordered_json controls;
        QString code;
    };
    // The last two rows share a code: a service that does not reach the running state and an
    // adapter that does not appear both mean that the tunnel is not ready.
    const QList<Case> cases{
        {"install refused", {{"installExit", 1}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED")},
        {"service never runs", {{"serviceState", "STOPPED"}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY")},
        {"adapter never comes up", {{"createAdapter", false}}, QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        windows.hostControls(c.controls);
        // A configuration an earlier version's crashed run left in the user's folder
        // goes too; a file of another name there stays.
        const QDir legacy(windows.legacyRuntimeFolder());
        ASSERT_TRUE(legacy.mkpath(QStringLiteral(".")));
        // Only the first name has the form of a generated configuration. The second ends in .conf
        // as well, so deleting by the ending alone would take a file of the user's.
        for (const char *name : {"Tovra-AWG3-1700000000000.conf", "notes.conf"}) {
            QFile file(legacy.filePath(QLatin1String(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("[Interface]\nPrivateKey = left\n");
        }
        WindowsAmneziaWg3Controller subject(windows.tools, windows.files, windows.scheduler,
                                            {windows.integrity(), false});
        // Read from the simulated clock, so the 30 seconds checked below pass without real
        // waiting.
        const auto started = windows.scheduler.monotonicNow();
        EXPECT_VPN_ERROR(windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled())), c.code, "");
        EXPECT_EQ(legacy.entryList(QDir::Files), QStringList{QStringLiteral("notes.conf")});
        // These failures are reported only after the full wait of at least 30,000 ms, as a service
        // may still come up late. A refused install is known at once and has no such lower limit.
        if (c.code.endsWith(QLatin1String("NOT_READY"))) {
            EXPECT_GE(windows.scheduler.monotonicNow() - started, Milliseconds(30000));
        }
        EXPECT_FALSE(windows.serviceExists(kService));
        // The default route is the only one left, so the endpoint route added before the install
        // was taken back.
        EXPECT_EQ(windows.routes.size(), 1);
        EXPECT_TRUE(QDir(windows.runtimeFolder()).entryList({QStringLiteral("*.conf")}, QDir::Files).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(windows.runtimeFolder() + QStringLiteral("/awg3-endpoint-route.json")));
    }
}

TEST_F(AmneziaWg3ControllerTest, AServiceThatCannotBeRemovedFailsTheStopAfterTheOtherSteps)
{
    start();
    // Set after the start, so the service is installed normally and only its removal fails.
    w.hostControls({{"keepService", true}});
    // The error is raised at the end and does not cut the stop short, which is why the route and
    // its record can be gone although the service is still there.
    EXPECT_VPN_ERROR(w.drive(controller().stop()), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_STOP_FAILED"),
                     QStringLiteral("The native AmneziaWG 3 service could not be removed"));
    // The route and its state still went.
    EXPECT_TRUE(hostRoutes().isEmpty());
    EXPECT_TRUE(endpointState().isEmpty());
    // With ignoreErrors the same stop does not fail.
    w.drive(controller().stop(true));
}

// One bad entry rejects the whole list, as in the first row, where a proper address comes before a
// host name. An empty list has a code of its own, so the caller can tell "none given" from "not
// usable".
TEST_F(AmneziaWg3ControllerTest, DnsEntriesMustBeAddresses)
{
    // Forms an address parser would quietly turn into another server: octal parts
    // ("010" is 8), shortened forms ("1.1" is 1.0.0.1), a scope.
    for (const char *dns : {"10.77.0.1, dns.example.net", "010.1.1.1", "1.1", "10.77.1", "0x0a.1.1.1", "fe80::1%3"}) {
        SCOPED_TRACE(dns);
        EXPECT_VPN_ERROR(start(test::amneziaWgConfig(QStringLiteral("awg.example.net:51820"), QString::fromLatin1(dns))),
                         QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_INVALID"),
                         QStringLiteral("The AmneziaWG 3 DNS configuration is invalid"));
    }
    EXPECT_VPN_ERROR(start(test::amneziaWgConfig(QStringLiteral("awg.example.net:51820"), QString())),
                     QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_MISSING"),
                     QStringLiteral("The AmneziaWG 3 configuration does not contain DNS servers"));
    // Not even the uninstall of the clean-up has run, so DNS is checked before anything on the
    // machine is touched.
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
    // The length is compared before the digest. The longer host is therefore refused without being
    // hashed, and only tunnel.dll, which is checked before it, appears in the list; the changed
    // library keeps its length and is caught by its hash.
    const QList<Case> cases{
        {"host one byte longer",
         [](AwgWindows &windows) {
             QFile file(windows.hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe"));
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
        // The expected values go to the controller unchanged, while the files on disk are altered
        // after this.
        const AmneziaWg3RuntimeIntegrity expected = windows.integrity();
        c.tamper(windows);
        WindowsAmneziaWg3Controller subject(windows.tools, windows.files, windows.scheduler, {expected, false});
        try {
            windows.drive(subject.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
            ADD_FAILURE() << "started";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID"));
            EXPECT_TRUE(test::causeText(error).startsWith(c.causeStart)) << test::causeText(error).toStdString();
        }
        EXPECT_EQ(windows.hashedFiles(), c.hashed);
        // The check comes before the clean-up, since even an uninstall would run the altered host.
        EXPECT_TRUE(windows.hostCommands().isEmpty());
    }
}

// A build whose packaging step left a file's size or digest out (the default: no
// packaged host is part of this repository) refuses that file before hashing anything.
TEST_F(AmneziaWg3ControllerTest, BuildSettingsWithoutAFilesSizeAndDigestRefuseToRunIt)
{
    QMap<QString, QString> complete;
    const AmneziaWg3RuntimeIntegrity standins = AwgWindows::integrity();
    // Writes one file's two settings under the names a build uses, for example a prefix followed
    // by _SIZE and _SHA256. The digest goes in as upper case, so the first case also shows that
    // letter case does not matter.
    const auto put = [&complete](const char *prefix, const AmneziaWg3RuntimeIntegrity::File &file) {
        complete.insert(QString::fromLatin1(prefix) + QStringLiteral("_SIZE"), QString::number(file.size));
        complete.insert(QString::fromLatin1(prefix) + QStringLiteral("_SHA256"), file.sha256.toUpper());
    };
    put("TOVRA_AWG3_SERVICE_HOST", standins.serviceHost);
    put("TOVRA_AWG3_TUNNEL_DLL", standins.tunnelLibrary);
    put("TOVRA_AWG3_WINTUN_DLL", standins.wintunLibrary);
    struct Case {
        const char *name;
        std::function<void(QMap<QString, QString> &)> change;
        QString cause; // empty: the host is found
    };
    // Each change starts from a complete set and spoils one thing: a size with a unit after the
    // number, or a digest of 63 digits instead of 64. The cause names the file and both of its
    // settings, whichever of the two is wrong.
    const QList<Case> cases{
        {"all set, digests in upper case", [](QMap<QString, QString> &) {}, QString()},
        {"none set", [](QMap<QString, QString> &settings) { settings.clear(); },
         QStringLiteral("tunnel.dll has no expected size and SHA-256 in this build "
                        "(set TOVRA_AWG3_TUNNEL_DLL_SIZE and TOVRA_AWG3_TUNNEL_DLL_SHA256)")},
        {"host size not a number",
         [](QMap<QString, QString> &settings) { settings[QStringLiteral("TOVRA_AWG3_SERVICE_HOST_SIZE")] = QStringLiteral("12kB"); },
         QStringLiteral("tovra-awg3-service-host.exe has no expected size and SHA-256 in this build "
                        "(set TOVRA_AWG3_SERVICE_HOST_SIZE and TOVRA_AWG3_SERVICE_HOST_SHA256)")},
        {"wintun digest one digit short",
         [](QMap<QString, QString> &settings) { settings[QStringLiteral("TOVRA_AWG3_WINTUN_DLL_SHA256")].chop(1); },
         QStringLiteral("wintun.dll has no expected size and SHA-256 in this build "
                        "(set TOVRA_AWG3_WINTUN_DLL_SIZE and TOVRA_AWG3_WINTUN_DLL_SHA256)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AwgWindows windows;
        // A copy for each case, so what one case changes or clears does not reach the next.
        QMap<QString, QString> settings = complete;
        c.change(settings);
        WindowsAmneziaWg3Controller subject(windows.tools, windows.files, windows.scheduler,
                                            {AmneziaWg3RuntimeIntegrity::fromBuildSettings(settings), false});
        if (c.cause.isEmpty()) {
            windows.drive(subject.initialize());
            EXPECT_TRUE(subject.hostExecutable().has_value());
            continue;
        }
        try {
            windows.drive(subject.initialize());
            ADD_FAILURE() << "found";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID"));
            EXPECT_EQ(error.message(), QStringLiteral("The packaged AmneziaWG 3 Windows runtime failed integrity validation"));
            EXPECT_EQ(test::causeText(error), c.cause);
        }
        // Holds for the wintun row too, although the other two files have valid values: the
        // expected values of all the files are looked at before the first one is hashed.
        EXPECT_TRUE(windows.hashedFiles().isEmpty());
        EXPECT_TRUE(windows.hostCommands().isEmpty());
    }
}

TEST_F(AmneziaWg3ControllerTest, FilesChangedAfterTheyWereFoundAreCaughtBeforeInstall)
{
    start();
    w.drive(controller().stop());
    w.root.writeFile(QStringLiteral("app/amneziawg3/wintun.dll"), "MZ wintun library stand-iN\n");
    // The first run has already recorded an install, so only the commands after this point are
    // searched for another one.
    const int commandsBefore = w.hostCommands().size();
    try {
        // The same controller as before, which has already found and checked the host once. The
        // failure shows that a start hashes the files again and does not rely on the earlier
        // result.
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

// The host program itself is in place and only wintun.dll is gone. The folder is then treated as
// if it had no host, and the error is "missing" and not "integrity invalid".
TEST_F(AmneziaWg3ControllerTest, AHostFolderWithoutBothLibrariesIsNotACandidate)
{
    const AmneziaWg3RuntimeIntegrity expected = w.integrity();
    QFile::remove(w.hostFolder() + QStringLiteral("/wintun.dll"));
    const QString own = QDir::toNativeSeparators(w.hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe"));
    // The flag is the development option. With it the search also covers three more places, but
    // the application's own folder stays first in the list.
    for (const bool development : {false, true}) {
        SCOPED_TRACE(development);
        WindowsAmneziaWg3Controller subject(w.tools, w.files, w.scheduler, {expected, development});
        try {
            w.drive(subject.initialize());
            ADD_FAILURE() << "found";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_MISSING"));
            EXPECT_EQ(error.message(), QStringLiteral("The packaged AmneziaWG 3 Windows runtime is incomplete"));
            // The cause lists each path that was tried, joined by a semicolon and a blank, so the
            // number of parts is the number of candidates.
            const QStringList candidates = test::causeText(error).split(QStringLiteral("; "));
            // A release build looks only in the application's own folder.
            EXPECT_EQ(candidates.size(), development ? 4 : 1);
            EXPECT_EQ(candidates.first(), own);
        }
    }
    // With no complete folder there is nothing to verify, so the search ends before any file is
    // hashed in either mode.
    EXPECT_TRUE(w.hashedFiles().isEmpty());
}

} // namespace
} // namespace tovra
