#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/sing_box_engine.h"

#include "engine/async/run_sync.h"
#include "platform/qt_process_runner.h"
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(WindowsTunAdapterIdentityTest, NamesFollowTheRuleExactly)
{
    // Accepted are the bare name and the name followed by a hyphen and exactly 24 lower-case hex
    // digits; nothing may stand before or after, not even a space or a newline.
    const struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"Tovra-TUN", true},
        {"Tovra-TUN-0123456789abcdef01234567", true},
        {"Tovra-TUN-0123456789ABCDEF01234567", false},  // upper-case hex
        {"Tovra-TUN-0123456789abcdef0123456", false},   // 23 digits
        {"Tovra-TUN-0123456789abcdef012345678", false}, // 25 digits
        {"Tovra-TUN\n", false},                         // "$" would let a final newline through
        {"Tovra-TUN-0123456789abcdef01234567\n", false},
        {" Tovra-TUN", false},
        {"tovra-TUN", false},
        {"Other-TUN", false},
        {"Tovra-TUN-", false},
        {"Tovra-TUN;Remove-NetAdapter", false},
        {"", false},
    };
    for (const auto &c : cases) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(c.name);
        // An accepted name comes back unchanged, so a caller can use the return value directly; a
        // rejected one throws, and the error names the argument, not the offending text.
        if (c.valid) {
            EXPECT_EQ(WindowsTunAdapterIdentity::validate(name), name);
            continue;
        }
        try {
            WindowsTunAdapterIdentity::validate(name);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError &error) {
            EXPECT_EQ(error.name(), QStringLiteral("interfaceName"));
            EXPECT_EQ(error.message(), QStringLiteral("Invalid Tovra TUN name"));
        }
    }
}

TEST(WindowsTunAdapterIdentityTest, IsolatedNamesAreTwelveRandomBytesInLowerHex)
{
    FakeSecureRandom random;
    // The bytes 00, 01, 0a and 0f each begin with a zero digit, and dropping it would leave the
    // name short of the 24 digits validate() asks for. Twelve bytes at two digits each give
    // exactly 24.
    random.scripted = {QByteArray::fromHex("00010a0fa0ffdeadbeef1234")};
    const QString name = WindowsTunAdapterIdentity::isolatedName(random);
    EXPECT_EQ(name, QStringLiteral("Tovra-TUN-00010a0fa0ffdeadbeef1234"));
    EXPECT_EQ(WindowsTunAdapterIdentity::validate(name), name);
    EXPECT_EQ(random.requestedCounts, QList<int>{12});

    // Without random bytes there is no name: the error goes on to the caller, and no fixed or
    // partial name takes its place.
    random.fail = true;
    EXPECT_THROW(WindowsTunAdapterIdentity::isolatedName(random), SecureRandomError);
}

TEST(WindowsTunAdapterIdentityTest, OnlyVlessAndHysteria2ProfilesNeedAnIsolatedAdapter)
{
    // The scheme is compared without regard to case and after outer blanks are dropped, and hy2
    // and hysteria2 are treated alike. Text that is no valid URI gives false instead of an
    // exception, even when it starts with a matching scheme.
    const struct {
        const char *uri;
        bool isolated;
    } cases[] = {
        {"vless://id@example.com:443?sni=a#x", true},
        {"  HY2://pw@example.com:443  ", true},
        {"Hysteria2://pw@example.com:443", true},
        {"hy2://pw@[2001:db8::1]:443", true},
        {"wireguard://x@example.com:51820", false},
        {"vmess://id@example.com:443", false},
        {"vless", false},
        {"vless://id@exa mple.com:443", false}, // does not parse
        {"hy2://pw@[zz]:443", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(WindowsTunAdapterIdentity::needsIsolatedAdapter(QString::fromUtf8(c.uri)), c.isolated) << c.uri;
    }
}

TEST(LocatePackagedSingBoxTest, FindsTheEngineBesideTheExecutableOrFailsWithTheCallersCode)
{
    TempDir root;
    FakeEnvironment environment(root.path());
    const QString expected = QDir::toNativeSeparators(root.filePath(QStringLiteral("app/sing-box/sing-box.exe")));
    try {
        locatePackagedSingBox(environment, QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_MISSING"),
                              QStringLiteral("sing-box.exe is not packaged for AWG3 split routing"));
        FAIL() << "found a missing engine";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_MISSING"));
        EXPECT_EQ(error.message(), QStringLiteral("sing-box.exe is not packaged for AWG3 split routing"));
        // The cause carries the path that was looked for, in native separators. any_cast throws if
        // the cause holds another type, which fails the test as well.
        EXPECT_EQ(std::any_cast<QString>(error.cause()), expected);
    }

    // A folder of that name is not the engine.
    QDir().mkpath(expected);
    EXPECT_THROW(locatePackagedSingBox(environment, QStringLiteral("C"), QStringLiteral("M")), VpnClientException);
    // The folder has to go first, since a file of the same name cannot be created while it is
    // there.
    QDir().rmdir(expected);

    // The content is a shell line, not a Windows program: the lookup asks for a file at that path
    // and does not look inside.
    root.writeFile(QStringLiteral("app/sing-box/sing-box.exe"), "#!/bin/sh\n");
    EXPECT_EQ(locatePackagedSingBox(environment, QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"), QStringLiteral("M")),
              expected);
}

// The stand-in engine run as a real child through the same commands the runtime uses.
class StandinEngineTest : public ::testing::Test {
protected:
    QString locate()
    {
        FakeEnvironment environment;
        environment.executable = QDir(test::standinExecutableFolder()).filePath(QStringLiteral("Tovra.exe"));
        return locatePackagedSingBox(environment, QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"),
                                     QStringLiteral("sing-box.exe is not packaged with the Windows application"));
    }

    QtProcessRunner runner;
};

TEST_F(StandinEngineTest, VersionIdentifiesTheEngine)
{
    SingBoxEngine engine(runner, locate());
    const ProcessResult result = runSync(engine.version());
    EXPECT_TRUE(SingBoxEngine::isValidVersion(result)) << result.standardOutput.toStdString();

    // Each copy breaks one condition only: first the text, with the exit code kept, then the exit
    // code, with the right text back. Both have to hold for the version to be accepted.
    ProcessResult other = result;
    other.standardOutput = "xray 1.8\n";
    EXPECT_FALSE(SingBoxEngine::isValidVersion(other));
    other = result;
    other.exitCode = 1;
    EXPECT_FALSE(SingBoxEngine::isValidVersion(other));
}

TEST_F(StandinEngineTest, GeneratedKeysAreRealX25519PairsThatWireGuardAgreesWith)
{
    SingBoxEngine engine(runner, locate());
    const ProcessResult result = runSync(engine.generateWireGuardKeyPair());
    ASSERT_EQ(result.exitCode, 0);
    // A 32-byte key in Base64 is 44 characters: 43 from the alphabet and one "=" of padding.
    // MultilineOption lets ^ and $ match at each line, since both keys come in one output.
    const QRegularExpression line(QStringLiteral("^(Private|Public)Key: ([A-Za-z0-9+/]{43}=)$"),
                                  QRegularExpression::MultilineOption);
    QMap<QString, QString> keys;
    for (auto it = line.globalMatch(QString::fromUtf8(result.standardOutput)); it.hasNext();) {
        const auto match = it.next();
        keys[match.captured(1)] = match.captured(2);
    }
    ASSERT_EQ(keys.size(), 2) << result.standardOutput.toStdString();
    EXPECT_EQ(QByteArray::fromBase64(keys[QStringLiteral("Private")].toLatin1()).size(), 32);

    const QString wg = QStandardPaths::findExecutable(QStringLiteral("wg"));
    if (wg.isEmpty()) {
        GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    }
    QProcess pubkey;
    pubkey.start(wg, {QStringLiteral("pubkey")});
    pubkey.write(keys[QStringLiteral("Private")].toLatin1() + "\n");
    // The command reads its input to the end, so the channel has to be closed before waiting;
    // otherwise the child would wait for more input until the time limit.
    pubkey.closeWriteChannel();
    ASSERT_TRUE(pubkey.waitForFinished(10000));
    EXPECT_EQ(pubkey.exitCode(), 0);
    EXPECT_EQ(QString::fromLatin1(pubkey.readAllStandardOutput()).trimmed(), keys[QStringLiteral("Public")]);

    const ProcessResult second = runSync(engine.generateWireGuardKeyPair());
    EXPECT_NE(second.standardOutput, result.standardOutput);
}

// The smallest configuration the stand-in's check accepts, on "Tovra-TUN".
QString writeMinimalConfiguration(const TempDir &folder)
{
    const QString log = folder.filePath(QStringLiteral("sing-box-1.log"));
    // An extra pair of braces around one object makes an array with that object as its single
    // entry, as for servers, inbounds and outbounds. Empty lists need array(), because empty
    // braces would not give a JSON array.
    const nlohmann::ordered_json config = {
        {"log", {{"level", "info"}, {"timestamp", true}, {"output", log.toStdString()}}},
        {"dns",
         {{"servers", {{{"type", "udp"}, {"tag", "dns-direct"}, {"server", "1.1.1.1"}, {"server_port", 53}}}},
          {"rules", nlohmann::ordered_json::array()},
          {"final", "dns-direct"}}},
        {"inbounds",
         {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "Tovra-TUN"}, {"address", {"172.19.0.1/30"}},
           {"mtu", 1400}, {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"default_domain_resolver", "dns-direct"}, {"rules", nlohmann::ordered_json::array()}, {"final", "direct"}}},
    };
    return folder.writeFile(QStringLiteral("config.json"), QByteArray::fromStdString(config.dump(2)));
}

TEST_F(StandinEngineTest, RunWritesTheStartedLineMarksItsAdapterAndEndsOnTermination)
{
    TempDir folder;
    const QString adapters = folder.filePath(QStringLiteral("adapters"));
    QDir().mkpath(adapters);
    const nlohmann::ordered_json controls{{"adapterDirectory", adapters.toStdString()}};
    folder.writeFile(QStringLiteral("sing-box-standin.json"), QByteArray::fromStdString(controls.dump()));
    const QString path = writeMinimalConfiguration(folder);

    SingBoxEngine engine(runner, locate());
    EXPECT_EQ(runSync(engine.check(path)).exitCode, 0);
    std::unique_ptr<RunningProcess> process = runSync(engine.run(path, folder.path()));
    const QString marker = QDir(adapters).filePath(QStringLiteral("Tovra-TUN"));
    // The engine needs a moment of real time to come up; poll the real file.
    for (int i = 0; i < 500 && !QFileInfo::exists(marker); ++i) {
        // At most 500 waits of 10 ms, about five seconds in all; after that the assertion below
        // reports the missing marker.
        QThread::msleep(10);
    }
    ASSERT_TRUE(QFileInfo::exists(marker));
    // Read once and without waiting, so the line has to be in the log by the time the marker
    // exists.
    EXPECT_TRUE(folder.readFile(QStringLiteral("sing-box-1.log")).contains(SingBoxEngine::kStartedLogLine));
    process->kill();
    const ProcessResult ended = runSync(process->finished());
    EXPECT_FALSE(process->isRunning());
    EXPECT_TRUE(ended.crashed);
}

TEST_F(StandinEngineTest, RunCanBeToldToExitEarlyOrWithItsOwnCode)
{
    TempDir folder;
    const QString adapters = folder.filePath(QStringLiteral("adapters"));
    QDir().mkpath(adapters);
    // earlyExitRuns is 1, so the first run alone ends before its adapter and the second comes up.
    // exitCode 3 applies to both, which is why the started line in the log, and not the code,
    // tells them apart.
    const nlohmann::ordered_json controls{
        {"adapterDirectory", adapters.toStdString()}, {"earlyExitRuns", 1}, {"exitAfterMs", 0}, {"exitCode", 3}};
    folder.writeFile(QStringLiteral("sing-box-standin.json"), QByteArray::fromStdString(controls.dump()));
    const QString path = writeMinimalConfiguration(folder);
    SingBoxEngine engine(runner, locate());

    // First run: gone before its adapter, as a failed TUN start is.
    std::unique_ptr<RunningProcess> first = runSync(engine.run(path, folder.path()));
    const ProcessResult early = runSync(first->finished());
    EXPECT_EQ(early.exitCode, 3);
    EXPECT_TRUE(early.standardError.contains("early exit"));
    EXPECT_FALSE(folder.readFile(QStringLiteral("sing-box-1.log")).contains(SingBoxEngine::kStartedLogLine));

    // Second run: comes up, then ends by itself with the chosen code and takes its adapter along.
    std::unique_ptr<RunningProcess> second = runSync(engine.run(path, folder.path()));
    const ProcessResult ended = runSync(second->finished());
    EXPECT_EQ(ended.exitCode, 3);
    EXPECT_TRUE(folder.readFile(QStringLiteral("sing-box-1.log")).contains(SingBoxEngine::kStartedLogLine));
    EXPECT_FALSE(QFileInfo::exists(QDir(adapters).filePath(QStringLiteral("Tovra-TUN"))));

    // An invalid configuration never runs.
    const QString broken = folder.writeFile(QStringLiteral("broken.json"), "{\"log\": 1}");
    // The text is valid JSON, but its log member is a number and not an object. The refusal comes
    // back as a result with exit code 1; check() does not throw for it.
    const ProcessResult refused = runSync(engine.check(broken));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_FALSE(refused.standardError.isEmpty());
}

} // namespace
} // namespace tovra
