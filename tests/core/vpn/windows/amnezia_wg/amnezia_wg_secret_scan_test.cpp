#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg_services.h"
#include "platform/platform_services.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_fixtures.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_windows.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/secret_scan.h"

#include <QDir>
#include <QFile>

#include <any>
#include <exception>
#include <functional>

// The service host needs the tunnel's keys in one short-lived file; everything else
// the controllers, the split router and the host write or leave (route state, the
// router's journal, configuration and launcher log, the host's own records, the
// diagnostics log) holds none of them, while connected and after the tunnel is down.

namespace tovra {
namespace {

using test::AwgWindows;

const QString kPrivateKey = QStringLiteral("gN8yR2vQ5kT1mW7xZ3bC6dF9hJ0lP4sU8eA2iO5rY1c=");
const QString kPresharedKey = QStringLiteral("Vq3Lm9Xz2Rt7Kp4Hs8Wd1Fg6Jn0Bc5Ye3Ua7Oi2Tr9M=");
const QString kAwg3Service = QStringLiteral("AmneziaWGTunnel$Tovra-AWG3");

// The fixture's text with keys of the test's own and a preshared key.
QString secretConfig()
{
    QString text = test::amneziaWgConfig();
    text.replace(QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="), kPrivateKey);
    text.replace(QStringLiteral("AllowedIPs = "), QStringLiteral("PresharedKey = ") + kPresharedKey + QStringLiteral("\nAllowedIPs = "));
    return text;
}

testing::SecretScan secrets()
{
    testing::SecretScan scan;
    scan.add(QStringLiteral("AmneziaWG private key"), kPrivateKey)
        .add(QStringLiteral("AmneziaWG preshared key"), kPresharedKey)
        .addConfiguration(QStringLiteral("AmneziaWG configuration"), secretConfig());
    return scan;
}

// Whether `text` holds twelve characters in a row of `key`: what is left of a key
// some spelling took only in part.
bool holdsPartOf(const QString &text, const QString &key)
{
    for (qsizetype i = 0; i + 12 <= key.size(); ++i) {
        if (text.contains(key.mid(i, 12))) {
            return true;
        }
    }
    return false;
}

// The codes, messages and text causes of `error` and of every failure it wraps.
QString failureChain(const VpnClientException &error)
{
    QString text = error.code() + QLatin1Char(' ') + error.message() + QLatin1Char('\n') + test::causeText(error);
    const auto *wrapped = std::any_cast<std::exception_ptr>(&error.cause());
    if (wrapped && *wrapped) {
        try {
            std::rethrow_exception(*wrapped);
        } catch (const VpnClientException &inner) {
            text += QLatin1Char('\n') + failureChain(inner);
        } catch (const std::exception &inner) {
            text += QLatin1Char('\n') + QString::fromUtf8(inner.what());
        }
    }
    return text;
}

QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One simulated machine whose diagnostics log lands in its own ProgramData and whose
// stand-in host records the keys and the permission bits of what it was given.
struct Machine {
    Machine()
    {
        PlatformServices services = platformServices();
        services.environment = &w.environment;
        installPlatformServices(services);
        w.hostControls({{"configLog", keysLog().toStdString()}, {"configModeLog", modesLog().toStdString()}});
    }
    QString keysLog() const { return w.stateFolder() + QStringLiteral("/host-config-keys.log"); }
    QString modesLog() const { return w.stateFolder() + QStringLiteral("/host-config-modes.log"); }
    QStringList leftConfigurations() const
    {
        return QDir(w.runtimeFolder()).entryList({QStringLiteral("*.conf")}, QDir::Files | QDir::Hidden);
    }
    // Every file below the machine's folder: application, runtime, state.
    ::testing::AssertionResult clean()
    {
        w.drive(VpnDiagnostics::idle());
        return secrets().folderIsClean(w.root.path());
    }

    AwgWindows w;
    FakeSecureRandom random;
    ProcessWideStateGuard guard;
};

std::unique_ptr<WindowsSingBoxRuntime> makeRuntime(Machine &m)
{
    WindowsSingBoxRuntime::Services services{m.w.tools, m.random, m.w.scheduler, systemHostLookup(), nullptr, nullptr};
    services.files = &m.w.files;
    // Its lines go to the connection log, as in the application, so that the scan reads them.
    services.recordDiagnostics = [](const QString &line) { VpnDiagnostics::record(line); };
    useWindowsAmneziaWgControllers(services, {AwgWindows::integrity(), false});
    return std::make_unique<WindowsSingBoxRuntime>(std::move(services));
}

TEST(AwgSecretScanTest, AConnectAndDisconnectLeavesNoKeyOrConfigurationOnDisk)
{
    struct Case {
        const char *name;
        VpnSplitTunnelPolicy policy;
        bool olderTunnelRunning = false; // adopted at start-up and removed before the connect
    };
    const QList<Case> cases{
        {"whole tunnel", VpnSplitTunnelPolicy::disabled()},
        {"selected applications bypass", test::splitPolicy(VpnSplitTunnelMode::excludeSelected)},
        {"only selected applications", test::splitPolicy(VpnSplitTunnelMode::includeOnly)},
        {"after the older client's tunnel", VpnSplitTunnelPolicy::disabled(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        if (c.olderTunnelRunning) {
            m.w.root.writeFile(QStringLiteral("pf/AmneziaWG/amneziawg.exe"), "MZ amneziawg stand-in\n");
            m.w.setService(QStringLiteral("AmneziaWGTunnel$Tovra-AWG"), QStringLiteral("RUNNING"), QStringLiteral("Tovra-AWG"));
            m.w.setAdapter(QStringLiteral("Tovra-AWG"), true);
        }
        const auto runtime = makeRuntime(m);
        m.w.drive(runtime->initialize());
        if (c.olderTunnelRunning) {
            ASSERT_EQ(m.w.drive(runtime->getStatus()), VpnConnectionStatus::connected);
            m.w.drive(runtime->stop());
            ASSERT_FALSE(m.w.serviceExists(QStringLiteral("AmneziaWGTunnel$Tovra-AWG")));
        }

        m.w.drive(runtime->startAmneziaWg3(secretConfig(), c.policy));
        ASSERT_TRUE(m.w.serviceExists(kAwg3Service));
        // The host was given both keys, in a file only its owner could read...
        const QStringList keys = fileText(m.keysLog()).split(QLatin1Char('\n'));
        EXPECT_TRUE(keys.contains(QStringLiteral("PrivateKey")) && keys.contains(QStringLiteral("PresharedKey")));
        EXPECT_EQ(fileText(m.modesLog()).toStdString(), "600\n");
        // ...which is gone once the service runs.
        EXPECT_TRUE(m.leftConfigurations().isEmpty()) << m.leftConfigurations().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(m.clean()) << "connected";

        m.w.drive(runtime->stop());
        EXPECT_FALSE(m.w.serviceExists(kAwg3Service));
        if (c.policy.requiresProcessAwareWindowsRuntime()) {
            // The router's own files were there to be scanned.
            EXPECT_FALSE(QDir(m.w.runtimeFolder()).entryList({QStringLiteral("awg3-split-launcher-*.log")}, QDir::Files).isEmpty());
        }
        EXPECT_TRUE(m.clean()) << "stopped";
    }
}

TEST(AwgSecretScanTest, AFailedConnectLeavesNoKeyInItsErrorOrOnDisk)
{
    struct Case {
        const char *name;
        std::function<void(AwgWindows &)> prepare;
        VpnSplitTunnelPolicy policy;
        QString code;
    };
    const QList<Case> cases{
        {"install refused", [](AwgWindows &w) { w.hostControls({{"installExit", 1}}); }, VpnSplitTunnelPolicy::disabled(),
         QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED")},
        // The host quotes what it read, in spellings no key rule knows: the values
        // of the text it was handed still go.
        {"install refused, quoting the keys",
         [](AwgWindows &w) {
             w.runner.fakeScripts << QStringLiteral("awg3.host-install");
             w.fake.onScript(QStringLiteral("awg3.host-install"),
                             FakeProcessAnswer::exit(1, {},
                                                     "Error: line 2: \"\\u0067N8yR2vQ5kT1mW7xZ3bC6dF9hJ0lP4sU8eA2iO5rY1c=\" "
                                                     "is no key; pre-shared key Vq3Lm9Xz2Rt7Kp4Hs8Wd1Fg6\n"
                                                     "Jn0Bc5Ye3Ua7Oi2Tr9M= unused\n"));
         },
         VpnSplitTunnelPolicy::disabled(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED")},
        {"service never runs", [](AwgWindows &w) { w.hostControls({{"serviceState", "STOPPED"}}); },
         VpnSplitTunnelPolicy::disabled(), QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY")},
        {"split router ends before its adapter",
         [](AwgWindows &w) {
             w.runner.fakeEngineRuns = true;
             w.fake.onScript(QStringLiteral("sing-box.run"), FakeProcessAnswer::exit(1, {}, "FATAL start inbound/tun[tun-in]\n"));
         },
         test::splitPolicy(VpnSplitTunnelMode::includeOnly), QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_EXITED")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        c.prepare(m.w);
        const auto runtime = makeRuntime(m);
        try {
            m.w.drive(runtime->startAmneziaWg3(secretConfig(), c.policy));
            ADD_FAILURE() << "started";
        } catch (const VpnClientException &error) {
            EXPECT_EQ(error.code(), c.code);
            const QString text = error.message() + QLatin1Char('\n') + test::causeText(error);
            EXPECT_TRUE(secrets().bytesAreClean(QStringLiteral("the error"), text.toUtf8()));
            EXPECT_FALSE(holdsPartOf(text, kPrivateKey)) << "private key";
            EXPECT_FALSE(holdsPartOf(text, kPresharedKey)) << "preshared key";
        }
        EXPECT_FALSE(m.w.serviceExists(kAwg3Service));
        EXPECT_TRUE(m.leftConfigurations().isEmpty()) << m.leftConfigurations().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(m.clean());
    }
}

// The host may quote the text it was installed with when its removal fails, long
// after that file is gone: the text's values still go from the error.
TEST(AwgSecretScanTest, AFailedDisconnectLeavesNoKeyInItsError)
{
    Machine m;
    const auto runtime = makeRuntime(m);
    m.w.drive(runtime->startAmneziaWg3(secretConfig(), VpnSplitTunnelPolicy::disabled()));
    m.w.runner.fakeScripts << QStringLiteral("awg3.host-uninstall");
    m.w.fake.onScript(QStringLiteral("awg3.host-uninstall"),
                      FakeProcessAnswer::exit(1, {},
                                              "Error: tunnel in use; private key gN8yR2vQ5kT1mW7xZ3bC6d\n"
                                              "  F9hJ0lP4sU8eA2iO5rY1c=, pre-shared key %56q3Lm9Xz2Rt7Kp4Hs8Wd1Fg6Jn0Bc5Ye3Ua7Oi2Tr9M%3D\n"));
    try {
        m.w.drive(runtime->stop());
        ADD_FAILURE() << "stopped";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_LOCAL_STOP_FAILED"));
        const QString text = failureChain(error);
        EXPECT_TRUE(text.contains(QLatin1String("VPN_AMNEZIAWG3_WINDOWS_STOP_FAILED"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("tunnel in use"))) << text.toStdString();
        EXPECT_TRUE(secrets().bytesAreClean(QStringLiteral("the error"), text.toUtf8()));
        EXPECT_FALSE(holdsPartOf(text, kPrivateKey)) << text.toStdString();
        EXPECT_FALSE(holdsPartOf(text, kPresharedKey)) << text.toStdString();
    }
}

// A run that ended between writing the configuration and the service taking it left
// the key in the runtime folder; the next stop or start removes it, and nothing else.
TEST(AwgSecretScanTest, AConfigurationLeftByAnEndedRunIsRemovedByTheNextStopOrStart)
{
    for (const bool starting : {false, true}) {
        SCOPED_TRACE(starting ? "start" : "stop");
        Machine m;
        const QString left = m.w.writeRuntimeFile(QStringLiteral("Tovra-AWG3-1767268800000000.conf"),
                                                secretConfig().toUtf8());
        const QString notOurs = m.w.writeRuntimeFile(QStringLiteral("Tovra-AWG3-home.conf"), "[Interface]\n");
        WindowsAmneziaWg3Controller controller(m.w.tools, m.w.files, m.w.scheduler, {AwgWindows::integrity(), false});
        if (starting) {
            m.w.drive(controller.start(test::amneziaWgConfig(), VpnSplitTunnelPolicy::disabled()));
        } else {
            m.w.drive(controller.stop());
        }
        EXPECT_FALSE(QFileInfo::exists(left));
        EXPECT_TRUE(QFileInfo::exists(notOurs));
        EXPECT_TRUE(m.clean());
        if (starting) {
            m.w.drive(controller.stop());
        }
    }
}

} // namespace
} // namespace tovra
