/*
 * Tests that split-tunnel routing for AmneziaWG 3 builds the right sing-box configuration, runs
 * the engine under a journal, and removes only what that journal can prove is its own. The builder
 * tests compare JSON text directly. The router tests drive start, stop and the state queries on a
 * simulated Windows, where real Linux processes stand in for the engine and its adapter. A start
 * writes a configuration, has the engine check it, runs it and records pid and creation time in a
 * journal; a later stop works from that journal. The last tests go through the controller, which
 * ties the router's life to the tunnel's, and through the route context it depends on.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_coordinator.h"
#include "core/vpn/windows/sing_box_engine.h"
#include "platform/process_identity.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_fixtures.h"
#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_windows.h"
#include "tests/support/process_wide_state_guard.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <optional>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;
using test::AwgWindows;

// The endpoint address and physical interface that the expected configurations are built from. The
// route context test at the end also expects its five-key JSON object to compare equal to this
// two-value context.
const WindowsAwg3RouteContext kContext{QStringLiteral("203.0.113.7"), QStringLiteral("Ethernet")};
const QString kAppPath = QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe");

// Signal 0 only probes the process, and the guard on pid keeps 0 and negative values from
// addressing process groups. A killed child that nobody has reaped still answers the probe, but
// its exe link can no longer be read, so the link checks make it count as dead.
bool alive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 && QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(pid)) && !QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().isEmpty(); }

// Compares the full text for each mode with a stored configuration, then lets the engine judge the
// same text, so a golden file that the engine would refuse cannot pass.
TEST(Awg3SplitConfigBuilderTest, GoldenConfigurationsForBothModesPassTheEngineCheck)
{
    AwgWindows w;
    for (const auto &[mode, golden] : {std::pair{VpnSplitTunnelMode::includeOnly, "amnezia-wg3-split-include-only.json"},
                                       std::pair{VpnSplitTunnelMode::excludeSelected, "amnezia-wg3-split-exclude-selected.json"}}) {
        SCOPED_TRACE(golden);
        // The DNS list holds a padded address, a null string, the same address unpadded and a
        // second server, so the golden text also pins how the builder treats blanks, padding and
        // repeats.
        const QString config = WindowsAwg3SplitConfigBuilder::buildJson(
            kAppPath, QStringLiteral("Tovra.exe"), {QStringLiteral(" 10.77.0.1 "), QString(), QStringLiteral("10.77.0.1"), QStringLiteral("1.1.1.1")},
            kContext, test::splitPolicy(mode));
        test::expectAwgGolden(QString::fromLatin1(golden), config);
        // The engine check takes a path, not text, so the configuration has to be on disk first.
        const QString path = w.root.writeFile(QStringLiteral("check.json"), config.toUtf8());
        SingBoxEngine engine(w.runner, w.engine());
        const ProcessResult check = w.drive(engine.check(path));
        EXPECT_EQ(check.exitCode, 0) << check.standardError.toStdString();
    }
}

// The engine tries route rules from top to bottom, so their order is part of the behaviour:
// sniffing has to come before the rule that matches the DNS protocol, and the application's own
// traffic is sent out physically before any selected program is looked at.
TEST(Awg3SplitConfigBuilderTest, OneIncludedPathGivesTheRulesInOrder)
{
    VpnSplitTunnelPolicy policy;
    policy.mode = VpnSplitTunnelMode::includeOnly;
    policy.executablePaths = {QStringLiteral("C:\\Apps\\Discord.exe")};
    const Json config = Json::parse(
        WindowsAwg3SplitConfigBuilder::buildJson(kAppPath, QStringLiteral("Tovra.exe"), {QStringLiteral("10.77.0.1")}, kContext, policy)
            .toStdString());
    // Array order counts in this comparison, and with ordered_json so does the order of keys
    // inside a rule. The patterns are escaped twice: the four backslashes after C: in this raw
    // string become two after JSON parsing, which the regular expression reads as one literal
    // backslash. The (?i) prefix makes the path match whatever its case.
    const Json expected = Json::parse(R"([
      {"action":"sniff"},
      {"protocol":"dns","action":"hijack-dns"},
      {"ip_version":6,"action":"reject","method":"drop"},
      {"process_path":["C:\\Program Files\\Tovra\\Tovra.exe"],"action":"route","outbound":"direct-physical"},
      {"process_name":["Tovra.exe"],"action":"route","outbound":"direct-physical"},
      {"process_path_regex":["(?i)^C:\\\\Program Files\\\\Tovra\\\\Tovra\\.exe$"],"action":"route","outbound":"direct-physical"},
      {"process_name":["Tovra.exe"],"action":"route","outbound":"direct-physical"},
      {"process_name":["tovra.exe"],"action":"route","outbound":"direct-physical"},
      {"process_path":["C:\\Apps\\Discord.exe"],"action":"route","outbound":"direct-awg3"},
      {"process_path_regex":["(?i)^C:\\\\Apps\\\\Discord\\.exe$"],"action":"route","outbound":"direct-awg3"}
    ])");
    EXPECT_EQ(config["route"]["rules"], expected) << config["route"]["rules"].dump(1);
    // With includeOnly, traffic that no rule matched leaves by the physical interface; the
    // controller test further down expects direct-awg3 here for excludeSelected.
    EXPECT_EQ(config["route"]["final"], "direct-physical");
    EXPECT_EQ(config["dns"]["servers"][0]["server"], "10.77.0.1");
    EXPECT_EQ(config["inbounds"][0]["route_exclude_address"], Json::array({"203.0.113.7/32"}));
}

TEST(Awg3SplitConfigBuilderTest, PoliciesWithoutApplicationsAndEmptyDnsListsAreRefused)
{
    // The mode is set but no executable is listed, which the builder has to treat like a policy
    // that is not enabled. The DNS list is valid here, so only the policy can cause the refusal.
    VpnSplitTunnelPolicy empty;
    empty.mode = VpnSplitTunnelMode::includeOnly;
    EXPECT_VPN_ERROR(WindowsAwg3SplitConfigBuilder::buildJson(kAppPath, QStringLiteral("Tovra.exe"), {QStringLiteral("1.1.1.1")}, kContext, empty),
                     QStringLiteral("VPN_AMNEZIAWG3_SPLIT_POLICY_INVALID"), QStringLiteral("AWG3 process-aware split policy is not enabled"));
    // A blank and a null entry count as no server at all, even though the list has two elements.
    // The policy is valid this time, so the DNS check is what answers.
    EXPECT_VPN_ERROR(WindowsAwg3SplitConfigBuilder::buildJson(kAppPath, QStringLiteral("Tovra.exe"), {QStringLiteral(" "), QString()}, kContext,
                                                              test::splitPolicy(VpnSplitTunnelMode::excludeSelected)),
                     QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_MISSING"), QStringLiteral("AWG3 split routing requires at least one DNS server"));
}

// --- the router on simulated Windows -------------------------------------------------

class Awg3SplitRouterTest : public ::testing::Test {
public: // the table of cases below prepares through the fixture
    QString journalPath() const { return w.runtimeFolder() + QStringLiteral("/awg3-split-state.json"); }
    // The journal a run of ours wrote (sealed, as only an elevated process can), with
    // the creation time of `pid` unless another is given; `sealed` false: one written
    // in its place without the seal.
    QString writeJournal(qint64 pid, const QString &executable, const QString &configuration,
                         std::optional<qint64> creationTime = std::nullopt, bool sealed = true)
    {
        const auto identity = ProcessIdentity::of(pid);
        // Without an explicit time the process has to be running when the journal is written,
        // because its creation time is looked up by pid. A pid with no process behind it gives 0.
        const qint64 created = creationTime.value_or(identity ? identity->creationTime : 0);
        // The run id matches the number in the configuration file names that several tests use,
        // and the interface name matches the adapter that startOrphanEngine waits for.
        Json journal{{"runId", "1767268800000000"}, {"pid", pid}, {"executablePath", QDir::toNativeSeparators(executable).toStdString()},
                     {"configurationPath", QDir::toNativeSeparators(configuration).toStdString()}, {"launcherLogPath", ""},
                     {"tunInterfaceName", "Tovra-AWG3-Split"}, {"processCreationTime", created}};
        const QByteArray bytes = QByteArray::fromStdString(journal.dump());
        if (!sealed) {
            // The file lands under the same name as the sealed journal, so the router finds it in
            // the usual place and only the missing seal sets it apart.
            return w.writeRuntimeFile(QStringLiteral("awg3-split-state.json"), bytes);
        }
        EXPECT_TRUE(w.windows.trustedFiles.writeSealed(journalPath(), bytes));
        return journalPath();
    }
    // Uses the simulated environment's own executable as the application path and the includeOnly
    // mode. Tests that need different text parse this result and change one part of it.
    QString splitConfig() const
    {
        return WindowsAwg3SplitConfigBuilder::buildJson(w.environment.executable, QStringLiteral("Tovra.exe"), {QStringLiteral("10.77.0.1")},
                                                        kContext, test::splitPolicy(VpnSplitTunnelMode::includeOnly));
    }
    // A router engine left behind by a crashed run: a real stand-in engine, not our child.
    qint64 startOrphanEngine(const QString &configuration)
    {
        qint64 pid = 0;
        // A detached start keeps the engine from being a child of the test, so the router can
        // learn of it only through the journal.
        EXPECT_TRUE(QProcess::startDetached(w.engine(), {QStringLiteral("run"), QStringLiteral("-c"), configuration}, w.runtimeFolder(), &pid));
        // Polls up to 500 times with 10 ms between, about five seconds, because the adapter
        // appears some time after the process starts. Returning earlier would let a test look for
        // the adapter before it exists.
        for (int i = 0; i < 500 && !w.adapterExists(QStringLiteral("Tovra-AWG3-Split")); ++i) {
            QThread::msleep(10);
        }
        EXPECT_TRUE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
        return pid;
    }
    // Gives a live process that has nothing to do with the router, for tests that must show it
    // survives. It lasts 60 seconds at most, far longer than those tests should need.
    qint64 startSleeper()
    {
        qint64 pid = 0;
        EXPECT_TRUE(QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("60")}, QString(), &pid));
        // Remembered so that TearDown can end it; being detached, it would otherwise outlive the
        // test.
        _sleepers << pid;
        return pid;
    }
    int terminateCalls() const { return w.fake.callsForScript(QStringLiteral("awg3.split-terminate")).size(); }
    // Runs after a failed ASSERT as well, so the sleepers are ended even when a test body returns
    // early. A pid that has already gone only makes kill return an error.
    void TearDown() override
    {
        for (const qint64 pid : _sleepers) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // Members are built in the order of declaration and the router takes its tools, files and
    // scheduler from this one, so it has to stay first. Destruction in reverse order ends the
    // router before the things it was given.
    AwgWindows w;
    WindowsAwg3SplitRouter router{w.tools, w.files, w.scheduler};
    ProcessWideStateGuard guard;

private:
    QList<qint64> _sleepers;
};

TEST_F(Awg3SplitRouterTest, StartRunsTheEngineWithAJournalAndStopRemovesEverything)
{
    w.drive(router.start(splitConfig()));
    EXPECT_TRUE(w.drive(router.isRunning()));
    EXPECT_TRUE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    // This is a copy of the journal's content, so the pid and the paths can still be checked after
    // stop has deleted the file.
    const auto journal = router.readJournal();
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->executablePath, QDir::toNativeSeparators(QFileInfo(w.engine()).absoluteFilePath()));
    EXPECT_TRUE(alive(journal->pid));
    const auto identity = ProcessIdentity::of(journal->pid);
    ASSERT_TRUE(identity.has_value());
    // The system may hand a pid to another process later; the pair of pid and creation time is
    // what names this one run.
    EXPECT_EQ(journal->processCreationTime, identity->creationTime);
    EXPECT_TRUE(QFileInfo::exists(journal->configurationPath));
    EXPECT_TRUE(QFileInfo(journal->configurationPath).fileName().startsWith(QLatin1String("awg3-split-config-")));

    // One stop has to end the process, take the adapter down and delete both journal and
    // configuration. Only the launcher log stays behind.
    w.drive(router.stop());
    EXPECT_FALSE(alive(journal->pid));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
    EXPECT_FALSE(QFileInfo::exists(journal->configurationPath));
    EXPECT_FALSE(w.drive(router.hasOwnedState()));
    // The engine's output went to the run's launcher log.
    EXPECT_FALSE(QDir(w.runtimeFolder()).entryList({QStringLiteral("awg3-split-launcher-*.log")}, QDir::Files).isEmpty());
}

TEST_F(Awg3SplitRouterTest, ARouterLeftByACrashIsFoundFromItsJournalAndRemoved)
{
    const QString configuration = w.writeRuntimeFile(QStringLiteral("awg3-split-config-1767268800000000.json"),
                                                   splitConfig().toUtf8());
    // The fixture's router never started this engine, so everything it does below has to come from
    // the journal. The orphan must be up before writeJournal runs, since that looks up its real
    // creation time.
    const qint64 pid = startOrphanEngine(configuration);
    writeJournal(pid, w.engine(), configuration);

    EXPECT_TRUE(w.drive(router.isRunning()));
    EXPECT_TRUE(w.drive(router.hasOwnedState()));
    w.drive(router.stop());
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
    EXPECT_FALSE(QFileInfo::exists(configuration));
}

TEST_F(Awg3SplitRouterTest, AJournalWhosePidNowBelongsToAnotherProgramKillsNothing)
{
    const QString configuration = w.writeRuntimeFile(QStringLiteral("awg3-split-config-1767268800000000.json"), "{}");
    const qint64 other = startSleeper();
    // The creation time written is the sleeper's own, so pid and time both agree with a live
    // process and the executable path is the only thing that does not match.
    writeJournal(other, w.engine(), configuration);

    EXPECT_FALSE(w.drive(router.isRunning()));
    // Unlike a journal whose process is gone, which is simply cleared, a live process that does
    // not match makes stop fail and leaves the journal in place.
    EXPECT_VPN_ERROR(w.drive(router.stop()), QStringLiteral("VPN_AWG3_SPLIT_STALE_PROCESS_UNSAFE"),
                     QStringLiteral("A stale AWG3 split process could not be safely identified and removed"));
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(QFileInfo::exists(journalPath())); // the next stop tries again
}

// The engine's path alone does not name the router: the main tunnel runs the same
// engine, and a freed id may go to another run of it.
TEST_F(Awg3SplitRouterTest, AJournalNamingAnotherRunOfTheEngineKillsNothing)
{
    struct Case {
        const char *name;
        qint64 creationOffset; // added to the run's real creation time
        bool sealed;
    };
    // In the first case pid, path and creation time all match and only the seal is missing. In the
    // second the journal is sealed but its creation time is one higher than the real one, as it
    // would be if the pid had passed to another run.
    const QList<Case> cases{
        {"not sealed, naming the main engine's run exactly", 0, false},
        {"ours, but the id now belongs to a later run", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString configuration =
            w.writeRuntimeFile(QStringLiteral("awg3-split-config-1767268800000000.json"), splitConfig().toUtf8());
        const qint64 pid = startOrphanEngine(configuration);
        const auto identity = ProcessIdentity::of(pid);
        ASSERT_TRUE(identity.has_value());
        writeJournal(pid, w.engine(), configuration, identity->creationTime + c.creationOffset, c.sealed);

        EXPECT_FALSE(w.drive(router.isRunning()));
        // The call is not wrapped in an error check, so with true it has to return without
        // throwing although the adapter is still up.
        w.drive(router.stop(true)); // its adapter stays up, so the stop cannot succeed
        EXPECT_TRUE(alive(pid));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // SIGKILL takes effect asynchronously, so the loop waits up to about five seconds for the
        // process to go before its traces are removed.
        for (int i = 0; i < 500 && alive(pid); ++i) {
            QThread::msleep(10);
        }
        // The killed engine had no chance to take its adapter down. If the marker stayed,
        // startOrphanEngine in the next case would see the adapter at once and return before the
        // new engine was ready.
        QFile::remove(QDir(w.stateFolder()).filePath(QStringLiteral("adapters/Tovra-AWG3-Split")));
        QFile::remove(journalPath());
    }
}

TEST_F(Awg3SplitRouterTest, AChangeToTheConfigurationAfterItsCheckNeverReachesTheEngine)
{
    // Stays empty if the hook never sees a run, so the ASSERT below can tell a change that was
    // refused from one that was never tried.
    std::optional<bool> changed;
    w.runner.beforeStandin = [&](const ProcessRequest &request) {
        // The engine is called once to check and once to run. Acting only on run places the change
        // after the check has accepted the text.
        if (request.arguments.value(0) == QLatin1String("run")) {
            // The user's own TUN, or any other inbound, in place of the checked text.
            Json forged = Json::parse(splitConfig().toStdString());
            // A different interface name shows which text the engine read: the adapter that comes
            // up is either Tovra-AWG3-Split or Tovra-Forged.
            forged["inbounds"][0]["interface_name"] = "Tovra-Forged";
            // The arguments are run, -c and the path, so index 2 is the configuration file.
            changed = w.windows.trustedFiles.userWrite(QDir::fromNativeSeparators(request.arguments.value(2)),
                                                       QByteArray::fromStdString(forged.dump()));
        }
    };
    w.drive(router.start(splitConfig()));

    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(*changed);
    EXPECT_TRUE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-Forged")));
    w.drive(router.stop());
    // The router's single held write must cover the time the engine runs and be given up by stop;
    // otherwise the file would stay locked after the router had gone.
    ASSERT_EQ(w.windows.trustedFiles.heldWrites().size(), 1);
    EXPECT_FALSE(w.windows.trustedFiles.isHeld(w.windows.trustedFiles.heldWrites().first()));
}

// The engine opens the configuration by path again when it runs: a folder on that path
// re-pointed after the check would give it the user's text instead.
TEST_F(Awg3SplitRouterTest, ARuntimeFolderRepointedAfterTheCheckNeverReachesTheEngine)
{
    const QString forged = w.root.filePath(QStringLiteral("localappdata/forged"));
    QDir().mkpath(forged);
    std::optional<bool> repointed;
    w.runner.beforeStandin = [&](const ProcessRequest &request) {
        if (request.arguments.value(0) == QLatin1String("run")) {
            const QFileInfo configuration(QDir::fromNativeSeparators(request.arguments.value(2)));
            Json text = Json::parse(splitConfig().toStdString());
            text["inbounds"][0]["interface_name"] = "Tovra-Forged";
            // The copy has the same file name as the checked configuration, so the engine's
            // unchanged path would lead to it if the folder could be re-pointed.
            QFile copy(QDir(forged).filePath(configuration.fileName()));
            EXPECT_TRUE(copy.open(QIODevice::WriteOnly));
            copy.write(QByteArray::fromStdString(text.dump()));
            copy.close();
            QFile::copy(QDir(configuration.path()).filePath(QStringLiteral("sing-box-standin.json")),
                        QDir(forged).filePath(QStringLiteral("sing-box-standin.json")));
            repointed = w.windows.trustedFiles.userRepoint(configuration.path(), forged);
        }
    };
    w.drive(router.start(splitConfig()));

    ASSERT_TRUE(repointed.has_value());
    EXPECT_FALSE(*repointed);
    EXPECT_TRUE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-Forged")));
    w.drive(router.stop());
}

TEST_F(Awg3SplitRouterTest, AJournalWhoseProcessIsGoneIsClearedWithItsConfiguration)
{
    const QString configuration = w.writeRuntimeFile(QStringLiteral("awg3-split-config-1767268800000000.json"), "{}");
    QProcess finished;
    finished.start(QStringLiteral("/bin/true"));
    ASSERT_TRUE(finished.waitForFinished());
    // QProcess reports 0 once its process has ended, and 0 names no process, so a fixed high
    // number is used in that case.
    writeJournal(finished.processId() > 0 ? finished.processId() : 4194000, w.engine(), configuration);

    w.drive(router.stop());
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
    EXPECT_FALSE(QFileInfo::exists(configuration));
}

TEST_F(Awg3SplitRouterTest, JournalsPointingElsewhereAreNoJournal)
{
    struct Case {
        const char *name;
        // Each case writes a journal and reports what it points at. A pid left at 0 or an empty
        // path means that the case has no such victim to check afterwards.
        std::function<QByteArray(Awg3SplitRouterTest &, qint64 &victimPid, QString &victimFile)> journal;
    };
    const QList<Case> cases{
        {"another executable",
         [](Awg3SplitRouterTest &t, qint64 &pid, QString &file) {
             pid = t.startSleeper();
             // This file has a fitting name in the right folder, yet it must survive: once the
             // executable is refused, nothing else in the journal may be acted on.
             file = t.w.writeRuntimeFile(QStringLiteral("awg3-split-config-1.json"), "{}");
             return t.writeJournal(pid, QStringLiteral("/bin/sleep"), file).toUtf8();
         }},
        {"configuration outside the runtime folder",
         [](Awg3SplitRouterTest &t, qint64 &, QString &file) {
             // The name fits the router's pattern and only the folder is wrong; the next case
             // turns this round, with the right folder and a name that does not fit.
             file = t.w.root.writeFile(QStringLiteral("documents/awg3-split-config-1.json"), "keep me");
             return t.writeJournal(0x7ffffff0, t.w.engine(), file).toUtf8();
         }},
        {"a file of another name in the runtime folder",
         [](Awg3SplitRouterTest &t, qint64 &, QString &file) {
             file = t.w.writeRuntimeFile(QStringLiteral("client-state.log"), "keep me");
             return t.writeJournal(0x7ffffff0, t.w.engine(), file).toUtf8();
         }},
        {"not JSON",
         [](Awg3SplitRouterTest &t, qint64 &, QString &) {
             return t.w.writeRuntimeFile(QStringLiteral("awg3-split-state.json"), "{\"runId\":").toUtf8();
         }},
        {"no pid",
         [](Awg3SplitRouterTest &t, qint64 &, QString &) {
             // All the keys here are present, but pid is a string instead of a number.
             return t.w.writeRuntimeFile(QStringLiteral("awg3-split-state.json"),
                                       R"({"runId":"1","pid":"x","executablePath":"a","configurationPath":"b"})").toUtf8();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qint64 victimPid = 0;
        QString victimFile;
        c.journal(*this, victimPid, victimFile);
        // A refused journal reads as none, while hasOwnedState still goes by the presence of the
        // file. That difference is what lets stop delete a journal it will not follow.
        EXPECT_FALSE(router.readJournal().has_value());
        EXPECT_TRUE(w.drive(router.hasOwnedState())); // the file is there
        EXPECT_FALSE(w.drive(router.isRunning()));
        w.drive(router.stop());
        // The count runs over the whole test, so it has to be 0 after every case and not just the
        // last.
        EXPECT_EQ(terminateCalls(), 0);
        if (victimPid) {
            EXPECT_TRUE(alive(victimPid));
        }
        if (!victimFile.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(victimFile));
        }
        EXPECT_FALSE(QFileInfo::exists(journalPath()));
    }
}

TEST_F(Awg3SplitRouterTest, AnEngineThatEndsDuringTheAdapterWaitFailsTheStartAndIsCleanedUp)
{
    w.runner.fakeEngineRuns = true;
    w.fake.onScript(QStringLiteral("sing-box.run"), FakeProcessAnswer::exit(1, {}, "FATAL start inbound/tun[tun-in]\n"));
    // An engine that ends early has its own error code, separate from the timeout in a later test,
    // and the configuration written for it must not remain.
    EXPECT_VPN_ERROR(w.drive(router.start(splitConfig())), QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_EXITED"),
                     QStringLiteral("The AWG3 split router exited before TUN was ready"));
    EXPECT_TRUE(QDir(w.runtimeFolder()).entryList({QStringLiteral("awg3-split-config-*.json")}, QDir::Files).isEmpty());
    EXPECT_FALSE(w.drive(router.isRunning()));
}

// What the router's engine says of its configuration, in a refused check or in
// its launcher log, keeps none of the values that configuration was written with,
// nor what the key rules find.
TEST_F(Awg3SplitRouterTest, TheEngineOutputKeepsNoValueItsConfigurationWasWrittenWith)
{
    Json config = Json::parse(splitConfig().toStdString());
    // Adds an outbound with a password to an otherwise normal configuration, so there is a value
    // that exists nowhere but in this text.
    config["outbounds"].push_back(Json{{"type", "socks"}, {"tag", "upstream"}, {"server", "127.0.0.1"},
                                       {"server_port", 1080}, {"password", "r0uter-secret"}});
    const QString written = QString::fromStdString(config.dump(2));
    // The password appears in upper case, so finding it must not depend on case. The UUID is not
    // in the configuration at all and can only be caught by the general key rules.
    const QByteArray said = "FATAL outbound/socks[upstream]: auth R0UTER-SECRET refused for 1b671a64-40d5-491e-99b0-da01ff1f3341\n";
    // Puts the check under script control too, so that its refusal can carry chosen output.
    w.runner.fakeScripts << QStringLiteral("sing-box.check");
    w.fake.onScript(QStringLiteral("sing-box.check"), FakeProcessAnswer::exit(1, {}, said));
    try {
        w.drive(router.start(written));
        ADD_FAILURE() << "started";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_AWG3_SPLIT_CONFIG_INVALID"));
        EXPECT_EQ(test::causeText(error).toStdString(),
                  "\nFATAL outbound/socks[upstream]: auth <redacted> refused for <redacted>\n");
    }

    // Replaces the earlier answer, so the second start passes the check and the same output now
    // arrives from the run, by way of the launcher log.
    w.fake.onScript(QStringLiteral("sing-box.check"), FakeProcessAnswer::exit(0, {}, {}));
    w.runner.fakeEngineRuns = true;
    w.fake.onScript(QStringLiteral("sing-box.run"), FakeProcessAnswer::exit(1, {}, said));
    EXPECT_VPN_ERROR(w.drive(router.start(written)), QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_EXITED"),
                     QStringLiteral("The AWG3 split router exited before TUN was ready"));
    const QDir folder(w.runtimeFolder());
    const QStringList logs = folder.entryList({QStringLiteral("awg3-split-launcher-*.log")}, QDir::Files);
    // There were two starts but there is one log: the start that was refused at its check never
    // launched the engine.
    ASSERT_EQ(logs.size(), 1);
    QFile log(folder.filePath(logs.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Each line is marked with the stream it came from, and both values are gone from what reached
    // the disk, not only from the error shown.
    EXPECT_EQ(log.readAll().toStdString(), "[stderr] FATAL outbound/socks[upstream]: auth <redacted> refused for <redacted>\n");
}

TEST_F(Awg3SplitRouterTest, AnAdapterThatNeverComesUpTimesOutAfterThirtySeconds)
{
    w.runner.fakeEngineRuns = true;
    w.fake.onScript(QStringLiteral("sing-box.run"), FakeProcessAnswer::hang());
    // Time is read from the scheduler that was handed to the router, so the wait is measured on
    // the clock the router itself uses.
    const Milliseconds started = w.scheduler.monotonicNow();
    EXPECT_VPN_ERROR(w.drive(router.start(splitConfig())), QStringLiteral("VPN_AWG3_SPLIT_TUN_NOT_READY"),
                     QStringLiteral("The AWG3 process-policy TUN did not become ready in time"));
    EXPECT_GE(w.scheduler.monotonicNow() - started, Milliseconds(30000));
    ASSERT_EQ(w.fake.startedProcesses().size(), 1);
    // The scripted engine would hang for ever, so it can only have ended because the failed start
    // stopped it.
    EXPECT_FALSE(w.fake.startedProcesses().first().isRunning());
}

// --- through the AmneziaWG 3 controller ----------------------------------------------

class AmneziaWg3SplitTunnelTest : public ::testing::Test {
protected:
    AwgWindows w;
    // Built from parts of the simulated Windows above it, so the order of these members matters
    // here as it does in the router fixture.
    WindowsAmneziaWg3Controller controller{w.tools, w.files, w.scheduler, {w.integrity(), false}};
    ProcessWideStateGuard guard;
};

TEST_F(AmneziaWg3SplitTunnelTest, APerApplicationPolicyStartsTheRouterOnThePhysicalRouteAndStopEndsIt)
{
    w.drive(controller.start(test::amneziaWgConfig(), test::splitPolicy(VpnSplitTunnelMode::excludeSelected)));
    const auto journal = controller.splitCoordinator.router().readJournal();
    ASSERT_TRUE(journal.has_value());
    EXPECT_TRUE(alive(journal->pid));
    EXPECT_TRUE(w.drive(controller.isRunning()));
    // The physical route is looked up once per start.
    EXPECT_EQ(w.fake.callsForScript(QStringLiteral("awg3.route-context")).size(), 1);
    // The router is configured for the captured context and the tunnel's DNS servers.
    QFile file(journal->configurationPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json config = Json::parse(file.readAll().toStdString());
    // The interface and endpoint come from the captured context and the DNS server from the tunnel
    // configuration, which shows that the controller joins both sources when it builds the text.
    EXPECT_EQ(config["outbounds"][0]["bind_interface"], "Ethernet");
    EXPECT_EQ(config["inbounds"][0]["route_exclude_address"], Json::array({"203.0.113.7/32"}));
    EXPECT_EQ(config["dns"]["servers"][0]["server"], "10.77.0.1");
    // With excludeSelected the tunnel is the default, and only the selected programs leave by the
    // physical interface.
    EXPECT_EQ(config["route"]["final"], "direct-awg3");

    // A router that went away makes the tunnel count as down.
    ::kill(static_cast<pid_t>(journal->pid), SIGKILL);
    const QString proc = QStringLiteral("/proc/%1").arg(journal->pid);
    // Until the end of the child reaches the router (a real process on a busy
    // machine: it may take a while to be scheduled and die).
    QDeadlineTimer bound(30000);
    // Both conditions have to clear: the /proc entry goes when the child is reaped, and the
    // coordinator then has to notice. Handling events in the loop lets Qt deliver the end of the
    // process, which sleeping alone would hold up.
    while (!bound.hasExpired() && (QFileInfo::exists(proc) || w.drive(controller.splitCoordinator.isRunning()))) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    // Nothing has stopped the tunnel service at this point; the loss of the router alone has to
    // bring the answer to false.
    EXPECT_FALSE(w.drive(controller.isRunning()));

    // The stop has to finish the clean-up even though the router's process is already dead,
    // including the journal and adapter it left behind.
    w.drive(controller.stop());
    EXPECT_FALSE(w.serviceExists(QStringLiteral("AmneziaWGTunnel$Tovra-AWG3")));
    EXPECT_FALSE(w.adapterExists(QStringLiteral("Tovra-AWG3-Split")));
    EXPECT_FALSE(QFileInfo::exists(w.runtimeFolder() + QStringLiteral("/awg3-split-state.json")));
    EXPECT_FALSE(w.drive(controller.splitCoordinator.hasOwnedState()));
}

TEST_F(AmneziaWg3SplitTunnelTest, ARouterThatDoesNotStayUpFailsTheStartAndTakesTheTunnelDown)
{
    w.runner.fakeEngineRuns = true;
    w.fake.onScript(QStringLiteral("sing-box.run"), FakeProcessAnswer::hang());
    // The adapter shows once, and the engine ends right after it.
    w.windows.handleScript(QStringLiteral("awg3.split-adapter-exists"), [this](SimulatedWindows &, const ProcessRequest &) {
        // The first probe finds the engine running, ends it and answers 0, meaning the adapter
        // exists, so the wait for the adapter succeeds. Later probes find nothing running and
        // answer 1. The start therefore gets past the wait and has to fail on the check that the
        // router is still active.
        bool ended = false;
        for (const FakeProcessHandle &process : w.fake.startedProcesses()) {
            if (process.isRunning()) {
                process.exit(0);
                ended = true;
            }
        }
        return SimulatedWindows::exitWith(ended ? 0 : 1);
    });
    EXPECT_VPN_ERROR(w.drive(controller.start(test::amneziaWgConfig(), test::splitPolicy(VpnSplitTunnelMode::includeOnly))),
                     QStringLiteral("VPN_AMNEZIAWG3_SPLIT_RUNTIME_NOT_READY"),
                     QStringLiteral("The AWG3 process-policy router did not remain active"));
    // The tunnel was brought up before the router failed, so the failed start has to remove its
    // service and leave just one route.
    EXPECT_FALSE(w.serviceExists(QStringLiteral("AmneziaWGTunnel$Tovra-AWG3")));
    EXPECT_EQ(w.routes.size(), 1);
}

TEST_F(AmneziaWg3SplitTunnelTest, RouteContextsFromTunnelAdaptersOrWithoutAnAddressAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(AwgWindows &)> prepare;
        QString cause;
    };
    const QList<Case> cases{
        {"tunnel adapter", [](AwgWindows &x) { x.adapters.first().name = QStringLiteral("Wintun Userspace Tunnel"); },
         QStringLiteral("Endpoint route already resolves through a VPN adapter")},
        {"link-local only", [](AwgWindows &x) { x.adapters.first().ipv4Addresses = {QStringLiteral("169.254.10.2")}; },
         QStringLiteral("Physical IPv4 source address not found")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own simulated Windows, so an adapter changed for one case does not
        // carry over to the next.
        AwgWindows windows;
        c.prepare(windows);
        WindowsAwg3RouteContextResolver resolver(windows.tools);
        try {
            windows.drive(resolver.capture(QStringLiteral("awg.example.net")));
            ADD_FAILURE() << "captured";
        } catch (const VpnClientException &error) {
            // Both cases share the outer error code, so the text of the cause is what shows which
            // check refused the context.
            EXPECT_EQ(error.code(), QStringLiteral("VPN_AMNEZIAWG3_SPLIT_ROUTE_CONTEXT_FAILED"));
            EXPECT_TRUE(test::causeText(error).contains(c.cause)) << test::causeText(error).toStdString();
        }
    }
}

TEST(Awg3RouteContextTest, FromJsonChecksAllFiveKeys)
{
    // The base object for the cases below; each case copies it and replaces one key, so a refusal
    // can only come from that key.
    const Json valid{{"endpointIpv4", "203.0.113.7"}, {"physicalInterfaceName", "Ethernet"}, {"physicalInterfaceIndex", 7},
                     {"physicalGateway", "192.168.1.1"}, {"physicalSourceAddress", "192.168.1.20"}};
    EXPECT_EQ(WindowsAwg3RouteContext::fromJson(valid), kContext);
    struct Case {
        const char *key;
        Json value;
        bool accepted;
    };
    // The index may be a padded number in a string or a fraction such as 7.9, but not 0 or a word.
    // The addresses have to be IPv4 literals, so IPv6 and host names are refused, as are an
    // unspecified or blank gateway and an empty interface name.
    const QList<Case> cases{
        {"physicalInterfaceIndex", " 12 ", true},    {"physicalInterfaceIndex", 7.9, true},
        {"physicalInterfaceIndex", 0, false},        {"physicalInterfaceIndex", "seven", false},
        {"physicalGateway", "0.0.0.0", false},       {"physicalGateway", " ", false},
        {"endpointIpv4", "2001:db8::9", false},      {"endpointIpv4", "awg.example.net", false},
        {"physicalSourceAddress", "fe80::1", false}, {"physicalInterfaceName", "", false},
    };
    for (const Case &c : cases) {
        // Names the failing case by key and value, for example physicalInterfaceIndex=0, since
        // several cases share a key.
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        Json object = valid;
        object[c.key] = c.value;
        if (c.accepted) {
            EXPECT_NO_THROW(WindowsAwg3RouteContext::fromJson(object));
        } else {
            EXPECT_VPN_ERROR(WindowsAwg3RouteContext::fromJson(object), QStringLiteral("VPN_AMNEZIAWG3_SPLIT_ROUTE_CONTEXT_INVALID"),
                             QStringLiteral("The Windows physical route context is invalid"));
        }
    }
}

} // namespace
} // namespace tovra
