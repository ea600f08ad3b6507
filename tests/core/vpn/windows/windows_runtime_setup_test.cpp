/*
 * Checks what has to happen before a tunnel can run: the profile's host name is replaced by an
 * address, the packaged engine is found and asked for its version, and AmneziaWG services that
 * already run are noticed. Lookups and services are scripted, the latter through flags in the
 * fixture that a test sets before initialize(). Operations are launched and then driven on virtual
 * time, and their outcome is read as a value, an error code or the list of reported statuses.
 */
#include "tests/core/vpn/windows/vpn_windows_fixture.h"

#include "core/vpn/windows/windows_proxy_endpoint_resolver.h"

namespace tovra::vpn_windows_test {
namespace {

using S = VpnConnectionStatus;

// --- endpoint resolution --------------------------------------------------------

struct ResolveCase {
    const char *name;
    QString uri;
    QList<QHostAddress> addresses; // empty: the lookup never answers
    QString expected;              // or the error code
};

class EndpointResolverTest : public VpnWindowsFixture, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(EndpointResolverTest, HostsAreReplacedByTheirAddress)
{
    const ResolveCase &c = GetParam();
    QStringList looked;
    // Captured by value below, so the lookup coroutine does not depend on the test parameter.
    const QList<QHostAddress> addresses = c.addresses;
    WindowsProxyEndpointResolver resolver(
        [&looked, addresses, this](QString host) -> QCoro::Task<QList<QHostAddress>> {
            looked.append(host);
            // An empty list stands for a lookup that hangs: its 60000 ms lie far beyond the 20000
            // the test drives, so the resolver has to time out by itself.
            if (addresses.isEmpty()) {
                co_await scheduler.sleep(Milliseconds(60000));
            }
            co_return addresses;
        },
        scheduler);
    auto resolved = launch(resolver.resolve(c.uri));
    driveUntilDone(resolved, Milliseconds(20000));
    ASSERT_TRUE(resolved.done());
    // Error codes and addresses share one field. The prefix tells them apart, since no profile in
    // the table begins with it.
    if (c.expected.startsWith(QLatin1String("VPN_"))) {
        EXPECT_EQ(resolved.errorCode(), c.expected);
    } else {
        ASSERT_TRUE(resolved.succeeded()) << resolved.errorCode().toStdString();
        EXPECT_EQ(resolved.value(), c.expected);
    }
    // A lookup that never answered in time answers now, while what it writes to lives.
    scheduler.advance(Milliseconds(60000));
}

// IPv4 wins even when IPv6 is listed first, and a lone IPv6 address gets brackets. Hysteria2
// profiles keep the old host as sni, because the address replacing it no longer names the server;
// "+" decodes to a space and counts as blank. A literal address comes back unchanged, outer spaces
// included. Rows with an invalid profile have no addresses: were they looked up first, they would
// end in the resolution error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointResolverTest,
    ::testing::Values(
        ResolveCase{"vlessIpv4First", QStringLiteral("vless://id@node.example.com:443?security=reality&sni=www.microsoft.com#Tovra"),
                    {QHostAddress(QStringLiteral("2001:db8::7")), QHostAddress(QStringLiteral("203.0.113.10"))},
                    QStringLiteral("vless://id@203.0.113.10:443?security=reality&sni=www.microsoft.com#Tovra")},
        ResolveCase{"vlessOnlyIpv6", QStringLiteral("vless://id@node.example.com:443?security=reality"),
                    {QHostAddress(QStringLiteral("2001:db8::7"))}, QStringLiteral("vless://id@[2001:db8::7]:443?security=reality")},
        ResolveCase{"hysteriaGetsSni", QStringLiteral("hysteria2://user:pw@hy.example.com:8443?insecure=0#Suomi"),
                    {QHostAddress(QStringLiteral("198.51.100.7"))},
                    QStringLiteral("hysteria2://user:pw@198.51.100.7:8443?insecure=0&sni=hy.example.com#Suomi")},
        ResolveCase{"hy2BlankSni", QStringLiteral("HY2://pw@hy.example.com:8443?sni=+"), {QHostAddress(QStringLiteral("198.51.100.7"))},
                    QStringLiteral("HY2://pw@198.51.100.7:8443?sni=hy.example.com")},
        ResolveCase{"literalUnchanged", QStringLiteral(" vless://id@203.0.113.10:443?a=1 "), {},
                    QStringLiteral(" vless://id@203.0.113.10:443?a=1 ")},
        ResolveCase{"noPort", QStringLiteral("vless://id@node.example.com?a=1"), {}, QStringLiteral("VPN_WINDOWS_PROFILE_INVALID")},
        ResolveCase{"portZero", QStringLiteral("vless://id@node.example.com:0"), {}, QStringLiteral("VPN_WINDOWS_PROFILE_INVALID")},
        ResolveCase{"otherScheme", QStringLiteral("trojan://pw@node.example.com:443"), {}, QStringLiteral("VPN_WINDOWS_PROFILE_INVALID")},
        ResolveCase{"notAUri", QStringLiteral("vless://id@no de:443"), {}, QStringLiteral("VPN_WINDOWS_PROFILE_INVALID")},
        ResolveCase{"lookupTimesOut", QStringLiteral("vless://id@slow.example.com:443"), {},
                    QStringLiteral("VPN_WINDOWS_ENDPOINT_RESOLUTION_FAILED")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VpnWindowsFixture, ALookupWithoutAddressesOrThatFailsCannotResolve)
{
    // First pass: the lookup succeeds with an empty list. Second pass: it throws. Callers see the
    // same error code for both.
    for (bool fails : {false, true}) {
        WindowsProxyEndpointResolver resolver(
            [fails](QString) -> QCoro::Task<QList<QHostAddress>> {
                if (fails) {
                    throw std::runtime_error("Host not found");
                }
                co_return QList<QHostAddress>{};
            },
            scheduler);
        auto resolved = launch(resolver.resolve(QStringLiteral("vless://id@gone.example.com:443")));
        // The clock does not move, so the error comes from the lookup's outcome and not from a
        // timeout.
        scheduler.runDue();
        EXPECT_EQ(resolved.errorCode(), QStringLiteral("VPN_WINDOWS_ENDPOINT_RESOLUTION_FAILED")) << fails;
    }
}

// --- initialise and the AmneziaWG services ----------------------------------------

class ScriptedAmneziaWg final : public WindowsAmneziaWgServiceController {
public:
    // Points at a flag the fixture owns. The runtime that owns this controller is local to a test
    // body, so it is gone before the flag.
    explicit ScriptedAmneziaWg(bool *running) : _running(running) {}
    QCoro::Task<bool> isRunning() override { co_return *_running; }
    QCoro::Task<void> stop() override
    {
        *_running = false;
        co_return;
    }

private:
    bool *_running;
};

class ScriptedAmneziaWg3 final : public WindowsAmneziaWg3ServiceController {
public:
    explicit ScriptedAmneziaWg3(bool *running) : _running(running) {}
    QCoro::Task<bool> isRunning() override { co_return *_running; }
    // The configuration and the policy are ignored; only the state change that isRunning() reports
    // afterwards matters here.
    QCoro::Task<void> start(QString, VpnSplitTunnelPolicy) override
    {
        *_running = true;
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        *_running = false;
        co_return;
    }

private:
    bool *_running;
};

// Lets a test play services left running by an earlier session: it sets older or awg3, and the
// controllers given to the runtime read and change these same flags.
class RuntimeSetupTest : public VpnWindowsFixture {
protected:
    std::unique_ptr<WindowsSingBoxRuntime> runtimeWithServices()
    {
        auto runtime = std::make_unique<WindowsSingBoxRuntime>(WindowsSingBoxRuntime::Services{
            tools, platform.random, scheduler, {}, std::make_unique<ScriptedAmneziaWg>(&older),
            std::make_unique<ScriptedAmneziaWg3>(&awg3)});
        // Connected before the runtime is handed out, so that a status sent during initialize()
        // would be caught too.
        QObject::connect(&runtime->statusChanges(), &VpnStatusStream::statusChanged,
                         [this](VpnConnectionStatus status) { statuses.append(status); });
        return runtime;
    }
    bool older = false;
    bool awg3 = false;
};

TEST_F(RuntimeSetupTest, ARunningAmneziaWg3ServiceIsAdoptedWithoutAnEventAndStoppedThroughItsController)
{
    awg3 = true;
    auto runtime = runtimeWithServices();
    auto initialized = launch(runtime->initialize());
    driveUntilDone(initialized);
    ASSERT_TRUE(initialized.succeeded());
    // Adoption is silent; the state shows only when asked for through getStatus().
    EXPECT_TRUE(statuses.isEmpty());
    auto status = launch(runtime->getStatus());
    driveUntilDone(status);
    EXPECT_EQ(status.value(), S::connected);

    // The adopted service counts as an active tunnel, so a start of another kind is turned away.
    auto refused = launch(runtime->startWireGuard(QStringLiteral("[Interface]"), {}, VpnSplitTunnelPolicy::disabled()));
    driveUntilDone(refused);
    EXPECT_EQ(refused.errorCode(), QStringLiteral("VPN_ALREADY_ACTIVE"));

    auto stopped = launch(runtime->stop());
    driveUntilDone(stopped);
    ASSERT_TRUE(stopped.succeeded());
    // Only the scripted controller's stop() clears this flag, so the stop went through it.
    EXPECT_FALSE(awg3);
    EXPECT_EQ(statuses, (QList<S>{S::disconnecting, S::disconnected}));
}

TEST_F(RuntimeSetupTest, BothServicesRunningIsAConflictAndTheNextCallTriesAgain)
{
    older = true;
    awg3 = true;
    auto runtime = runtimeWithServices();
    auto initialized = launch(runtime->initialize());
    driveUntilDone(initialized);
    EXPECT_EQ(initialized.errorCode(), QStringLiteral("VPN_AMNEZIAWG_WINDOWS_STATE_CONFLICT"));
    // With one service left the conflict is gone, and the same runtime can initialise.
    older = false;
    auto again = launch(runtime->initialize());
    driveUntilDone(again);
    EXPECT_TRUE(again.succeeded());
    // Two version checks for two calls: the failed initialisation was not remembered, and the
    // second started from the beginning.
    EXPECT_EQ(runner.callsForScript(QStringLiteral("sing-box.version")).size(), 2);
}

TEST_F(RuntimeSetupTest, AVersionThatDoesNotNameTheEngineFailsAndIsCheckedAgain)
{
    // The process runs and answers, but the text does not name sing-box, so a working program of
    // another kind is not accepted as the engine.
    windows.engine.versionOutput = "tunnel 1.0\n";
    auto runtime = runtimeWithServices();
    auto first = launch(runtime->initialize());
    driveUntilDone(first);
    EXPECT_EQ(first.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_INVALID"));
    // The same runtime is used again, so a kept verdict from the first call would make the second
    // fail.
    windows.engine.versionOutput = "sing-box version 1.11.4\n";
    auto second = launch(runtime->initialize());
    driveUntilDone(second);
    EXPECT_TRUE(second.succeeded());
}

TEST_F(RuntimeSetupTest, AMissingEngineFailsWithItsPath)
{
    // The fixture's constructor created this file, so it is removed before the runtime looks for
    // it.
    QFile::remove(temp.filePath(QStringLiteral("app/sing-box/sing-box.exe")));
    auto runtime = runtimeWithServices();
    auto initialized = launch(runtime->initialize());
    driveUntilDone(initialized);
    EXPECT_EQ(initialized.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"));
    // The file is looked for before anything is started, the version check included.
    EXPECT_TRUE(runner.calls().isEmpty());
}

TEST_F(RuntimeSetupTest, AnAmneziaWg3StartGoesThroughTheServiceHost)
{
    auto runtime = runtimeWithServices();
    auto started = launch(runtime->startAmneziaWg3(QStringLiteral("[Interface]"), VpnSplitTunnelPolicy::disabled()));
    driveUntilDone(started);
    ASSERT_TRUE(started.succeeded());
    // Set only by the scripted controller's start(), which shows that the service was used and not
    // the sing-box engine.
    EXPECT_TRUE(awg3);
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::connected}));

    // Without a service host the start fails and reports it.
    auto plain = makeRuntime();
    // Both runtimes report into the same list, so the first one's entries are dropped before the
    // second starts.
    statuses.clear();
    auto refused = launch(plain->startAmneziaWg3(QStringLiteral("[Interface]"), VpnSplitTunnelPolicy::disabled()));
    driveUntilDone(refused);
    EXPECT_EQ(refused.errorCode(), QStringLiteral("VPN_AMNEZIAWG3_RUNTIME_NOT_READY"));
    // The start is announced before the absent service host is noticed, so the failure must follow
    // as a status of its own or listeners would stay at connecting.
    EXPECT_EQ(statuses, (QList<S>{S::connecting, S::error}));
}

} // namespace
} // namespace tovra::vpn_windows_test
