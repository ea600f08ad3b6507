/*
 * Drives the local settings state against a real JSON file in a temporary folder, or against a
 * fake store where writes must fail or be counted. A stub takes the place of the launch at sign-in
 * task and records its calls. Tests usually write the file, rebuild store and state, load, and
 * only then attach a signal spy, because the load sends a change of its own. They then compare the
 * field, the signal count, the stored keys and the write result. The report of an unusable file is
 * process-wide, so the test that counts reports resets it for each case.
 */
#include "features/settings/data/local_settings_state.h"

#include "core/storage/preferences_recovery.h"
#include "core/storage/unusable_settings_file.h"
#include "engine/async/run_sync.h"
#include "platform/json_file_settings_store.h"
#include "platform/qt_process_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace tovra {
namespace {

using json = nlohmann::ordered_json;
using State = LocalSettingsState;

// Stands in for the Task Scheduler: records calls, can fail or hold them.
class StubLaunchAtSignIn : public LaunchAtSignIn {
public:
    // The flags are looked at in each call, so a test may change them at any time after the state
    // is built. enabled plays the task that Windows holds, and a successful setEnabled changes it.
    bool enabled = false;
    bool failRead = false;
    bool failChange = false;
    // Not owned. While it is null a read goes straight through; with a closed gate isEnabled
    // waits, already recorded, until the test opens it.
    FakeGate *gate = nullptr;
    QStringList calls;

    QCoro::Task<bool> isEnabled() override
    {
        calls.append(QStringLiteral("isEnabled"));
        if (gate) {
            co_await gate->pass();
        }
        if (failRead) {
            throw WindowsStartupError("Cannot read Windows startup task");
        }
        co_return enabled;
    }
    QCoro::Task<void> setEnabled(bool value) override
    {
        calls.append(QStringLiteral("setEnabled(%1)").arg(value ? QStringLiteral("true") : QStringLiteral("false")));
        // The call is recorded before it can fail, while enabled changes only after this check, so
        // a failed change is visible in calls and leaves the task as it was.
        if (failChange) {
            throw WindowsStartupError("Windows startup change failed");
        }
        enabled = value;
        co_return;
    }
};

// The state over the real settings file in a temporary folder.
class LocalSettingsStateTest : public ::testing::Test {
protected:
    // A settings file that cannot be used is reported with where it is.
    FakePlatform platform;
    ProcessWideStateGuard processWide;
    TempDir dir;
    QString file = dir.filePath(QStringLiteral("preferences.json"));
    std::unique_ptr<JsonFileSettingsStore> store = std::make_unique<JsonFileSettingsStore>(file);
    StubLaunchAtSignIn *startup = nullptr;
    std::unique_ptr<State> state;

    LocalSettingsStateTest() { rebuild(); }

    // Acts as a restart of the program: a new store on the same file and a state that has loaded
    // nothing yet. The stub is new too, with its flags off, so a test sets startup->enabled or a
    // failure flag after this call, not before. The raw pointer is taken before the stub is moved
    // into the state, which is given ownership of it.
    void rebuild()
    {
        store = std::make_unique<JsonFileSettingsStore>(file);
        auto stub = std::make_unique<StubLaunchAtSignIn>();
        startup = stub.get();
        state = std::make_unique<State>(*store, std::move(stub));
    }
    void writeFile(const json &values) { dir.writeFile(QStringLiteral("preferences.json"), QByteArray::fromStdString(values.dump())); }
    // The ordered form of nlohmann's json keeps the keys as they stand in the file, and comparing
    // two such objects takes their order into account. An expected value written in a test must
    // therefore list its keys in file order.
    json readFile() const
    {
        const QByteArray bytes = dir.readFile(QStringLiteral("preferences.json"));
        return json::parse(bytes.begin(), bytes.end());
    }
    // The load and the read of launch at sign-in that the root starts after it.
    void load()
    {
        // The task needs a call of its own because ensureLoaded does not ask for it. If the first
        // call throws, the second is not reached.
        runSync(state->ensureLoaded());
        runSync(state->ensureLaunchOnStartupRead());
    }
};

struct LoadCase {
    const char *name;
    json stored;
    std::function<void(const State &)> check;
};

// The rules the table checks: a value of the wrong type counts as missing, texts must match
// exactly including case, and an unknown text gives the default. So EN and de both end as Russian,
// and Quad9 as automatic. The old key singapore loads as cascadeSg, and a stored hysteria ends as
// vlessReality.
TEST_F(LocalSettingsStateTest, LoadReadsEveryKeyWithItsRule)
{
    const QList<LoadCase> cases = {
        {"empty_file_gives_defaults", json::object(),
         [](const State &s) {
             EXPECT_FALSE(s.autoConnect());
             EXPECT_FALSE(s.launchOnStartup());
             EXPECT_FALSE(s.resilientConnection());
             EXPECT_TRUE(s.notificationsEnabled());
             EXPECT_EQ(s.defaultServer(), LocalDefaultServer::auto_);
             EXPECT_EQ(s.protocol(), LocalProtocol::vlessReality);
             EXPECT_EQ(s.dnsMode(), LocalDnsMode::automatic);
             EXPECT_EQ(s.language(), LocalLanguage::russian);
             EXPECT_EQ(s.themeMode(), LocalAppThemeMode::dark);
             EXPECT_EQ(s.connectionMode(), LocalConnectionMode::standard);
         }},
        {"switches", {{"settings_auto_connect", true}, {"settings_resilient_connection", true},
                      {"settings_notifications_enabled", false}, {"settings_launch_on_startup", true}},
         [](const State &s) {
             EXPECT_TRUE(s.autoConnect());
             EXPECT_TRUE(s.resilientConnection());
             EXPECT_FALSE(s.notificationsEnabled());
             EXPECT_FALSE(s.launchOnStartup()); // the scheduled task decides
             // The mode follows the resilient switch: standard in the case above, where it is off,
             // and resilientXhttpReality here, where it is on.
             EXPECT_EQ(s.connectionMode(), LocalConnectionMode::resilientXhttpReality);
         }},
        {"wrong_types_count_as_missing", {{"settings_auto_connect", "true"}, {"settings_notifications_enabled", 0},
                                          {"settings_language", true}},
         [](const State &s) {
             EXPECT_FALSE(s.autoConnect());
             EXPECT_TRUE(s.notificationsEnabled());
             EXPECT_EQ(s.language(), LocalLanguage::russian);
         }},
        {"language_en", {{"settings_language", "en"}}, [](const State &s) { EXPECT_EQ(s.language(), LocalLanguage::english); }},
        {"language_es", {{"settings_language", "es"}}, [](const State &s) { EXPECT_EQ(s.language(), LocalLanguage::spanish); }},
        {"language_pt", {{"settings_language", "pt"}}, [](const State &s) { EXPECT_EQ(s.language(), LocalLanguage::portuguese); }},
        {"language_de", {{"settings_language", "de"}}, [](const State &s) { EXPECT_EQ(s.language(), LocalLanguage::russian); }},
        {"language_upper_case", {{"settings_language", "EN"}}, [](const State &s) { EXPECT_EQ(s.language(), LocalLanguage::russian); }},
        {"theme_light", {{"settings_theme_mode", "light"}}, [](const State &s) { EXPECT_EQ(s.themeMode(), LocalAppThemeMode::light); }},
        {"theme_other", {{"settings_theme_mode", "Light"}}, [](const State &s) { EXPECT_EQ(s.themeMode(), LocalAppThemeMode::dark); }},
        {"protocol_hysteria", {{"settings_protocol", "hysteria"}}, [](const State &s) { EXPECT_EQ(s.protocol(), LocalProtocol::vlessReality); }},
        {"dns_quad9", {{"settings_dns_mode", "quad9"}}, [](const State &s) { EXPECT_EQ(s.dnsMode(), LocalDnsMode::quad9); }},
        {"dns_inexact", {{"settings_dns_mode", "Quad9"}}, [](const State &s) { EXPECT_EQ(s.dnsMode(), LocalDnsMode::automatic); }},
        {"server_cascade_tr", {{"settings_default_server", "node_cascade_tr"}},
         [](const State &s) { EXPECT_EQ(s.defaultServer(), LocalDefaultServer::cascadeTr); }},
        {"server_old_singapore", {{"settings_default_server", "singapore"}},
         [](const State &s) { EXPECT_EQ(s.defaultServer(), LocalDefaultServer::cascadeSg); }},
        {"server_usa", {{"settings_default_server", "usa"}}, [](const State &s) { EXPECT_EQ(s.defaultServer(), LocalDefaultServer::usa); }},
        {"server_display_name_is_no_key", {{"settings_default_server", "Germany"}},
         [](const State &s) { EXPECT_EQ(s.defaultServer(), LocalDefaultServer::auto_); }},
        {"server_unknown", {{"settings_default_server", "mars"}}, [](const State &s) { EXPECT_EQ(s.defaultServer(), LocalDefaultServer::auto_); }},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.stored);
        rebuild();
        load();
        EXPECT_TRUE(state->isLoaded());
        c.check(*state);
    }
}

TEST_F(LocalSettingsStateTest, StoredKillSwitchAndGameModeAreTurnedOffAtLoad)
{
    writeFile({{"settings_kill_switch", true}, {"settings_game_mode", true}, {"settings_language", "en"}});
    rebuild();
    load();
    EXPECT_FALSE(state->killSwitch());
    EXPECT_FALSE(state->gameMode());
    // Both switches are written back as false in their old places, and the language key is left
    // alone. The comparison would also fail if the keys had changed order.
    EXPECT_EQ(readFile(), (json{{"settings_kill_switch", false}, {"settings_game_mode", false}, {"settings_language", "en"}}));
}

// Asking Windows starts a process: the load does not, so that it can run before the
// first frame. Launch at sign-in is read once, apart, and arrives with a change.
TEST_F(LocalSettingsStateTest, TheLoadAsksWindowsNothingAndLaunchAtSignInIsReadOnceApart)
{
    startup->enabled = true;
    QSignalSpy changed(state.get(), &ChangeNotifier::changed);
    runSync(state->ensureLoaded());
    EXPECT_TRUE(startup->calls.isEmpty());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(state->launchOnStartup());

    FakeGate gate;
    gate.close();
    startup->gate = &gate;
    // Both reads are started while the gate holds the first, so they must share one question to
    // Windows. A third after they end asks nothing either, which is why calls holds a single
    // isEnabled. The setEnabled(true) behind it is the renewal of a task found enabled.
    auto first = state->ensureLaunchOnStartupRead();
    auto second = state->ensureLaunchOnStartupRead();
    EXPECT_FALSE(state->launchOnStartup());
    gate.open();
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_TRUE(state->launchOnStartup());
    EXPECT_EQ(changed.count(), 2);
    runSync(state->ensureLaunchOnStartupRead());
    EXPECT_EQ(startup->calls, (QStringList{QStringLiteral("isEnabled"), QStringLiteral("setEnabled(true)")}));

    // A change asked for before the read compares with what Windows holds.
    rebuild();
    // The field still holds false at this point, the same as the value asked for below. Without
    // reading Windows first the setter would see no change and leave the task switched on.
    startup->enabled = true;
    runSync(state->ensureLoaded());
    runSync(state->setLaunchOnStartup(false));
    EXPECT_FALSE(startup->enabled);
    EXPECT_FALSE(state->launchOnStartup());
    EXPECT_EQ(startup->calls.last(), QStringLiteral("setEnabled(false)"));
}

// Finding the task enabled is not the end of the read: it goes on to call setEnabled(true). The
// list fixes that order, and that each call is made once.
TEST_F(LocalSettingsStateTest, RegisteredTaskIsRegisteredAgainAtLoad)
{
    startup->enabled = true;
    load();
    EXPECT_TRUE(state->launchOnStartup());
    EXPECT_EQ(startup->calls, (QStringList{QStringLiteral("isEnabled"), QStringLiteral("setEnabled(true)")}));
}

TEST_F(LocalSettingsStateTest, UnavailableStartupDoesNotFailTheLoad)
{
    writeFile({{"settings_language", "pt"}});
    rebuild();
    // Two failures are told apart. If the task cannot be read, the switch shows off and the file's
    // settings still load. If it is read as enabled but cannot be registered again, the switch
    // stays on, since the task is there.
    startup->failRead = true;
    load();
    EXPECT_FALSE(state->launchOnStartup());
    EXPECT_EQ(state->language(), LocalLanguage::portuguese);

    rebuild();
    startup->enabled = true;
    startup->failChange = true;
    load();
    EXPECT_TRUE(state->launchOnStartup());
}

TEST_F(LocalSettingsStateTest, FailedLoadIsTriedAgainByTheNextCaller)
{
    // The list lacks its closing bracket, so it cannot be parsed. The load throws each time it is
    // asked for, because a failed attempt is not remembered as done.
    dir.writeFile(QStringLiteral("preferences.json"), "[\"broken\"");
    rebuild();
    EXPECT_THROW(load(), SettingsStoreError);
    EXPECT_FALSE(state->isLoaded());
    EXPECT_EQ(state->language(), LocalLanguage::russian);
    EXPECT_THROW(load(), SettingsStoreError);

    // The recovery works on the path and not through the store, so the store is told to reload
    // before the state tries again. The same state object then loads, without a rebuild.
    ASSERT_TRUE(recoverPreferencesFile(file));
    store->reload();
    load();
    EXPECT_TRUE(state->isLoaded());
}

TEST_F(LocalSettingsStateTest, FailedLoadLeavesTheDefaults)
{
    // The language is read after the switches; a failure there keeps them at their defaults.
    FakeSettingsStore fake;
    fake.values = {{"settings_auto_connect", true}};
    fake.brokenFile = QStringLiteral("not a JSON object");
    State fakeState(fake, std::make_unique<StubLaunchAtSignIn>());
    EXPECT_THROW(runSync(fakeState.ensureLoaded()), SettingsStoreError);
    EXPECT_FALSE(fakeState.autoConnect());
}

// key is what settings_default_server gets, and selected is what goes to selected_server. The two
// can differ: usa is stored once as its key and once as its Russian name, and singapore keeps its
// own key while selected_server gets node_cascade_sg.
struct ServerCase {
    LocalDefaultServer server;
    const char *key;
    QString selected;
};

TEST_F(LocalSettingsStateTest, DefaultServerStoresItsKeyAndTheControllerValue)
{
    const QList<ServerCase> cases = {
        {LocalDefaultServer::usa, "usa", QStringLiteral("США")},
        {LocalDefaultServer::cascadeUs, "node_cascade_us", QStringLiteral("node_cascade_us")},
        {LocalDefaultServer::singapore, "singapore", QStringLiteral("node_cascade_sg")},
        {LocalDefaultServer::cascadeSg, "node_cascade_sg", QStringLiteral("node_cascade_sg")},
        {LocalDefaultServer::netherlands, "netherlands", QStringLiteral("Нидерланды")},
        {LocalDefaultServer::auto_, "auto", QStringLiteral("Автовыбор")},
    };
    load();
    // Going to cascadeTr first makes each case a real change, whatever the case before left
    // behind. A value equal to the current one would write nothing.
    for (const ServerCase &c : cases) {
        (void)runSync(state->setDefaultServer(LocalDefaultServer::cascadeTr));
        (void)runSync(state->setDefaultServer(c.server));
        const json stored = readFile();
        EXPECT_EQ(stored["settings_default_server"], c.key);
        EXPECT_EQ(QString::fromStdString(stored["selected_server"].get<std::string>()), c.selected) << c.key;
    }
}

TEST_F(LocalSettingsStateTest, SettersStoreNotifyAndIgnoreTheSameValue)
{
    load();
    // Attached after the load, whose own change would otherwise be counted.
    QSignalSpy changed(state.get(), &ChangeNotifier::changed);

    (void)runSync(state->setAutoConnect(true));
    (void)runSync(state->setNotificationsEnabled(false));
    (void)runSync(state->setDnsMode(LocalDnsMode::adguard));
    (void)runSync(state->setLanguage(LocalLanguage::spanish));
    (void)runSync(state->setThemeMode(LocalAppThemeMode::light));
    EXPECT_EQ(changed.count(), 5);
    // No file was written beforehand, so it holds exactly the keys that were set, in the order of
    // the calls; the load added no defaults.
    EXPECT_EQ(readFile(), (json{{"settings_auto_connect", true}, {"settings_notifications_enabled", false},
                                {"settings_dns_mode", "adguard"}, {"settings_language", "es"},
                                {"settings_theme_mode", "light"}}));

    (void)runSync(state->setAutoConnect(true));
    (void)runSync(state->setNotificationsEnabled(false));
    (void)runSync(state->setDnsMode(LocalDnsMode::adguard));
    (void)runSync(state->setLanguage(LocalLanguage::spanish));
    (void)runSync(state->setThemeMode(LocalAppThemeMode::light));
    (void)runSync(state->setDefaultServer(LocalDefaultServer::auto_));
    (void)runSync(state->setProtocol(LocalProtocol::hysteria));
    (void)runSync(state->setProtocol(LocalProtocol::wireGuard));
    // None of the eight calls counts as a change. Hysteria and wireGuard are both turned into
    // vlessReality, which is already the value, so the protocol key is not written either.
    EXPECT_EQ(changed.count(), 5);
    EXPECT_EQ(state->protocol(), LocalProtocol::vlessReality);
    EXPECT_FALSE(readFile().contains("settings_protocol"));
}

// A write the file does not take: the field has changed and the listeners hear of
// it, so that no screen shows the old value; the caller's result says it was not
// saved, and nothing is thrown.
TEST_F(LocalSettingsStateTest, FailedWriteIsTheCallersResultAfterTheFieldChangedAndTheListenersHeard)
{
    struct Case {
        const char *what;
        std::function<QCoro::Task<SettingsWrite>(State &)> change;
        std::function<bool(const State &)> changed;
    };
    const std::vector<Case> cases = {
        {"language", [](State &s) { return s.setLanguage(LocalLanguage::english); },
         [](const State &s) { return s.language() == LocalLanguage::english; }},
        {"theme", [](State &s) { return s.setThemeMode(LocalAppThemeMode::light); },
         [](const State &s) { return s.themeMode() == LocalAppThemeMode::light; }},
        {"auto-connect", [](State &s) { return s.setAutoConnect(true); },
         [](const State &s) { return s.autoConnect(); }},
        {"notifications", [](State &s) { return s.setNotificationsEnabled(false); },
         [](const State &s) { return !s.notificationsEnabled(); }},
        {"default server", [](State &s) { return s.setDefaultServer(LocalDefaultServer::germany); },
         [](const State &s) { return s.defaultServer() == LocalDefaultServer::germany; }},
        {"DNS", [](State &s) { return s.setDnsMode(LocalDnsMode::google); },
         [](const State &s) { return s.dnsMode() == LocalDnsMode::google; }},
        {"reset", [](State &s) { return s.resetVpnSettings(); },
         [](const State &s) { return s.defaultServer() == LocalDefaultServer::auto_; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSettingsStore fake;
        State fakeState(fake, std::make_unique<StubLaunchAtSignIn>());
        runSync(fakeState.ensureLoaded());
        // A reset of settings that are already at their defaults notifies nobody, so the reset
        // case first moves the server to poland. This happens before the spy is attached and
        // before writes begin to fail, and leaves one change for the reset to report.
        if (std::string_view(c.what) == "reset") {
            (void)runSync(fakeState.setDefaultServer(LocalDefaultServer::poland));
        }
        QSignalSpy heard(&fakeState, &ChangeNotifier::changed);
        fake.failWrites = true;
        const SettingsWrite write = runSync(c.change(fakeState));
        EXPECT_FALSE(write.saved());
        EXPECT_TRUE(c.changed(fakeState));
        EXPECT_EQ(heard.count(), 1);
    }
}

// While the last write of a key failed, its value set again is not "unchanged": it is
// written again, and its result again says not saved; once the file took it, the
// same value writes nothing. The first failure reports the file as unusable, once.
TEST_F(LocalSettingsStateTest, TheSameValueIsWrittenAgainWhileItsLastWriteFailed)
{
    struct Case {
        const char *what;
        std::function<QCoro::Task<SettingsWrite>(State &)> change;
        QString key;
    };
    const std::vector<Case> cases = {
        {"language", [](State &s) { return s.setLanguage(LocalLanguage::english); }, QStringLiteral("settings_language")},
        {"theme", [](State &s) { return s.setThemeMode(LocalAppThemeMode::light); }, QStringLiteral("settings_theme_mode")},
        {"auto-connect", [](State &s) { return s.setAutoConnect(true); }, QStringLiteral("settings_auto_connect")},
        {"notifications", [](State &s) { return s.setNotificationsEnabled(false); },
         QStringLiteral("settings_notifications_enabled")},
        {"default server", [](State &s) { return s.setDefaultServer(LocalDefaultServer::germany); },
         QStringLiteral("selected_server")},
        {"DNS", [](State &s) { return s.setDnsMode(LocalDnsMode::cloudflare); }, QStringLiteral("settings_dns_mode")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The report is process-wide, so it is reset for each case, and the spy goes on the
        // instance that exists after the reset. The other way round it would be listening to the
        // old one.
        UnusableSettingsFile::resetInstanceForTests();
        QSignalSpy reported(&UnusableSettingsFile::instance(), &ChangeNotifier::changed);
        FakeSettingsStore fake;
        State fakeState(fake, std::make_unique<StubLaunchAtSignIn>());
        runSync(fakeState.ensureLoaded());
        fake.failWrites = true;
        const SettingsWrite first = runSync(c.change(fakeState));
        EXPECT_FALSE(first.saved());
        EXPECT_TRUE(first.reportedTheFile);
        // The fake records a key even when its write fails, so this counts attempts. If tries is
        // 1, the repeat makes it 2, the write that succeeds makes it 3, and the last call leaves
        // it at 3, as there is nothing left to save.
        const qsizetype tries = fake.writtenKeys.count(c.key);
        const SettingsWrite again = runSync(c.change(fakeState));
        EXPECT_TRUE(again.screenSaysNotSaved()) << "not saved yet: written again";
        EXPECT_EQ(fake.writtenKeys.count(c.key), tries + 1);
        EXPECT_EQ(reported.count(), 1);

        fake.failWrites = false;
        EXPECT_TRUE(runSync(c.change(fakeState)).saved());
        EXPECT_EQ(fake.writtenKeys.count(c.key), tries + 2);
        EXPECT_TRUE(runSync(c.change(fakeState)).saved());
        EXPECT_EQ(fake.writtenKeys.count(c.key), tries + 2) << "saved: the same value writes nothing";
        EXPECT_EQ(reported.count(), 1);
    }
}

// The settings file absent in a folder that cannot be made: the choice is not lost
// when it is made again once the folder can be, and the next start reads it.
TEST_F(LocalSettingsStateTest, AValueTheFileDidNotTakeIsSavedWhenSetAgain)
{
    // A plain file named blocked stands where the folder of the settings file would have to be, so
    // the store can neither create the folder nor write into it.
    dir.writeFile(QStringLiteral("blocked"), "a file where the settings folder goes");
    const QString path = dir.filePath(QStringLiteral("blocked/preferences.json"));
    JsonFileSettingsStore blocked(path);
    State first(blocked, std::make_unique<StubLaunchAtSignIn>());
    runSync(first.ensureLoaded());
    EXPECT_FALSE(runSync(first.setDnsMode(LocalDnsMode::cloudflare)).saved());
    EXPECT_EQ(first.dnsMode(), LocalDnsMode::cloudflare) << "held for this run";
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    EXPECT_FALSE(runSync(first.setDnsMode(LocalDnsMode::cloudflare)).saved());

    // With the file out of the way the same call succeeds. The value has not changed since the
    // first try, so the write happens only because the state remembers that the last one failed.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("blocked"))));
    EXPECT_TRUE(runSync(first.setDnsMode(LocalDnsMode::cloudflare)).saved());
    JsonFileSettingsStore again(path);
    State next(again, std::make_unique<StubLaunchAtSignIn>());
    runSync(next.ensureLoaded());
    EXPECT_EQ(next.dnsMode(), LocalDnsMode::cloudflare);
}

// The load's rewrite of a switch that is always off is never read back: a file that
// takes no write still loads, and is reported.
TEST_F(LocalSettingsStateTest, AFileThatTakesNoWriteStillLoads)
{
    FakeSettingsStore fake;
    fake.values = {{"settings_kill_switch", true}, {"settings_dns_mode", "quad9"}};
    // Set before the load, since the load itself tries to write: the stored kill switch is true
    // and has to become false. That failed write must not stop the DNS mode from being taken over.
    fake.failWrites = true;
    State fakeState(fake, std::make_unique<StubLaunchAtSignIn>());
    EXPECT_NO_THROW(runSync(fakeState.ensureLoaded()));
    EXPECT_TRUE(fakeState.isLoaded());
    EXPECT_FALSE(fakeState.killSwitch());
    EXPECT_EQ(fakeState.dnsMode(), LocalDnsMode::quad9);
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
}

// Windows holds the switch and a start reads it from there: a file that does not
// take its copy neither fails the change nor hides it from the screens.
TEST_F(LocalSettingsStateTest, LaunchOnStartupThatTheFileDoesNotTakeStillHolds)
{
    FakeSettingsStore fake;
    auto task = std::make_unique<StubLaunchAtSignIn>();
    StubLaunchAtSignIn *windows = task.get();
    State fakeState(fake, std::move(task));
    runSync(fakeState.ensureLoaded());
    QSignalSpy heard(&fakeState, &ChangeNotifier::changed);
    fake.failWrites = true;
    EXPECT_NO_THROW(runSync(fakeState.setLaunchOnStartup(true)));
    EXPECT_TRUE(windows->enabled);
    EXPECT_TRUE(fakeState.launchOnStartup());
    EXPECT_EQ(heard.count(), 1);
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported()) << "the file itself is told of";
}

// The change goes to Windows first, and to field, file and listeners only after that has worked.
// So the failed switch-off below leaves field and file at true, and the signal count stays at the
// one from the first change.
TEST_F(LocalSettingsStateTest, LaunchOnStartupSwitchesTheTaskFirst)
{
    load();
    QSignalSpy changed(state.get(), &ChangeNotifier::changed);

    runSync(state->setLaunchOnStartup(true));
    EXPECT_TRUE(state->launchOnStartup());
    EXPECT_EQ(readFile()["settings_launch_on_startup"], true);
    EXPECT_EQ(startup->calls.last(), QStringLiteral("setEnabled(true)"));

    startup->failChange = true;
    // Written out as try and catch, not EXPECT_THROW, because the message is checked too.
    // ADD_FAILURE covers the case that nothing is thrown.
    try {
        runSync(state->setLaunchOnStartup(false));
        ADD_FAILURE() << "no failure";
    } catch (const WindowsStartupError &error) {
        EXPECT_STREQ(error.what(), "Windows startup change failed");
    }
    EXPECT_TRUE(state->launchOnStartup());
    EXPECT_EQ(readFile()["settings_launch_on_startup"], true);
    EXPECT_EQ(changed.count(), 1);
}

// The order counts, because the reset test compares it with the recorded writes as a list. The
// default server takes two neighbouring entries, its own key and selected_server.
const QStringList kAllKeys = {
    QStringLiteral("settings_auto_connect"),          QStringLiteral("settings_launch_on_startup"),
    QStringLiteral("settings_kill_switch"),           QStringLiteral("settings_game_mode"),
    QStringLiteral("settings_resilient_connection"),  QStringLiteral("settings_notifications_enabled"),
    QStringLiteral("settings_default_server"),        QStringLiteral("selected_server"),
    QStringLiteral("settings_protocol"),              QStringLiteral("settings_dns_mode"),
    QStringLiteral("settings_language"),              QStringLiteral("settings_theme_mode"),
};

TEST_F(LocalSettingsStateTest, ResetAtDefaultsWritesEveryKeyInOrderAndNotifiesNobody)
{
    FakeSettingsStore fake;
    auto stub = std::make_unique<StubLaunchAtSignIn>();
    StubLaunchAtSignIn *calls = stub.get();
    State fakeState(fake, std::move(stub));
    runSync(fakeState.ensureLoaded());
    fake.writes.clear();
    fake.writtenKeys.clear();
    QSignalSpy changed(&fakeState, &ChangeNotifier::changed);

    (void)runSync(fakeState.resetVpnSettings());

    // A reset writes all twelve keys even when no value changes, including language and theme,
    // whose values it does not put back.
    EXPECT_EQ(fake.writtenKeys, kAllKeys);
    EXPECT_EQ(changed.count(), 0);
    // The reset has to learn what Windows holds, since the load did not ask. It finds the task
    // off, so no setEnabled follows.
    EXPECT_EQ(calls->calls, QStringList{QStringLiteral("isEnabled")});
}

TEST_F(LocalSettingsStateTest, ResetPutsConnectionSettingsBackAndKeepsTheRest)
{
    writeFile({{"settings_resilient_connection", true}, {"settings_auto_connect", true}});
    rebuild();
    // Has to come after rebuild, which made a new stub, and before load, which reads it.
    startup->enabled = true;
    load();
    (void)runSync(state->setDefaultServer(LocalDefaultServer::germany));
    (void)runSync(state->setDnsMode(LocalDnsMode::google));
    (void)runSync(state->setLanguage(LocalLanguage::portuguese));
    (void)runSync(state->setThemeMode(LocalAppThemeMode::light));
    (void)runSync(state->setNotificationsEnabled(false));
    QSignalSpy changed(state.get(), &ChangeNotifier::changed);

    (void)runSync(state->resetVpnSettings());

    // Several fields change, but the listeners hear one signal for the whole reset and not one for
    // each key.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(startup->calls.last(), QStringLiteral("setEnabled(false)"));
    EXPECT_FALSE(startup->enabled);
    // Compared without regard to key order: earlier writes fixed the file's order.
    EXPECT_EQ(nlohmann::json::parse(readFile().dump()), (nlohmann::json{{"settings_resilient_connection", false},
                                {"settings_auto_connect", false},
                                {"settings_launch_on_startup", false},
                                {"settings_kill_switch", false},
                                {"settings_game_mode", false},
                                {"settings_notifications_enabled", false},
                                {"settings_default_server", "auto"},
                                {"selected_server", "Автовыбор"},
                                {"settings_protocol", "vless_reality"},
                                {"settings_dns_mode", "automatic"},
                                {"settings_language", "pt"},
                                {"settings_theme_mode", "light"}}));
    EXPECT_FALSE(state->autoConnect());
    EXPECT_FALSE(state->launchOnStartup());
    EXPECT_FALSE(state->resilientConnection());
    // Language, theme and notifications do not count as connection settings: the values chosen
    // above are still there after the reset.
    EXPECT_EQ(state->language(), LocalLanguage::portuguese);
}

TEST_F(LocalSettingsStateTest, ResetFailingToSwitchTheTaskOffChangesNothing)
{
    startup->enabled = true;
    load();
    (void)runSync(state->setAutoConnect(true));
    const json before = readFile();
    startup->failChange = true;

    // The reset turns the task off before it touches anything else. When that throws, no field and
    // no key has changed yet, so nothing needs to be undone.
    EXPECT_THROW(runSync(state->resetVpnSettings()), WindowsStartupError);
    EXPECT_TRUE(state->autoConnect());
    EXPECT_TRUE(state->launchOnStartup());
    EXPECT_EQ(readFile(), before);
}

// Cascade ids and display names in English or Russian are matched letter for letter, so the
// leading space before Germany already gives auto_. The stored key singapore is not a display name
// and gives auto_ as well, while SG and Сингапур lead to cascadeSg. Unknown and empty texts also
// fall back to auto_.
TEST(LocalDefaultServerTest, FromDisplayName)
{
    const QList<QPair<QString, LocalDefaultServer>> cases = {
        {QStringLiteral("node_cascade_tr"), LocalDefaultServer::cascadeTr},
        {QStringLiteral("node_cascade_sg"), LocalDefaultServer::cascadeSg},
        {QStringLiteral("Нидерланды"), LocalDefaultServer::netherlands},
        {QStringLiteral("Germany"), LocalDefaultServer::germany},
        {QStringLiteral("Франция"), LocalDefaultServer::france},
        {QStringLiteral("Poland"), LocalDefaultServer::poland},
        {QStringLiteral("USA"), LocalDefaultServer::usa},
        {QStringLiteral("United States"), LocalDefaultServer::usa},
        {QStringLiteral("США"), LocalDefaultServer::usa},
        {QStringLiteral("SG"), LocalDefaultServer::cascadeSg},
        {QStringLiteral("Сингапур"), LocalDefaultServer::cascadeSg},
        {QStringLiteral("singapore"), LocalDefaultServer::auto_},
        {QStringLiteral(" Germany"), LocalDefaultServer::auto_},
        {QStringLiteral("node_cascade_xx"), LocalDefaultServer::auto_},
        {QStringLiteral("Turkey"), LocalDefaultServer::auto_},
        {QString(), LocalDefaultServer::auto_},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(State::defaultServerFromDisplayName(text), expected) << text.toStdString();
    }
    // Unlike the function above, the id lookup has no fallback: an id in the wrong case gives no
    // value, and the caller has to decide.
    EXPECT_EQ(defaultServerCascadeFromId(QStringLiteral("node_cascade_pl")), LocalDefaultServer::cascadePl);
    EXPECT_EQ(defaultServerCascadeFromId(QStringLiteral("node_cascade_PL")), std::nullopt);
}

TEST(LocalSettingsInstanceTest, BuiltFromTheInstalledServicesAndReportsStartupTexts)
{
    FakePlatform platform;
    QtProcessRunner runner; // finds no Windows tools here
    ProcessWideStateGuard processWide; // the instance goes before the runner and the fakes
    // The runner and the path go in before the first call of instance(), which builds the state
    // from the services installed by then.
    platform.setProcessRunner(&runner);
    platform.environment.executable = QStringLiteral("C:\\Tovra\\Tovra.exe");

    State &instance = State::instance();
    EXPECT_EQ(&instance, &State::instance());
    runSync(instance.ensureLoaded());
    EXPECT_FALSE(instance.launchOnStartup());
    try {
        runSync(instance.setLaunchOnStartup(true));
        ADD_FAILURE() << "no failure";
    } catch (const WindowsStartupError &error) {
        EXPECT_STREQ(error.what(), "Windows startup change failed");
    }
    EXPECT_FALSE(instance.launchOnStartup());
}

} // namespace
} // namespace tovra
