/*
 * Drives SplitTunnelingState against a fake settings store and a fake test for which executables
 * exist, and checks the configuration in memory, the stored text, the writes and the
 * notifications. Most tests put a configuration into the store, load the state, start operations
 * and run their tasks to the end with runSync. Loading normalises or drops rules by their
 * executables and settles rules that stand in both modes. Tests with a FakeGate hold the existence
 * tests back, so that loads and changes overlap at a chosen point. New rules and entries are
 * stamped from the manual clock.
 */
#include "core/storage/unusable_settings_file.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovra {
namespace {

const QString kKey = QString::fromLatin1(SplitTunnelingState::storageKey);
const QString kStateNow = QStringLiteral("2026-01-01T15:00:00.000");
constexpr auto include = SplitTunnelingMode::includeToVpn;
constexpr auto exclude = SplitTunnelingMode::excludeFromVpn;

// Stands in for the file system when the state asks whether an executable exists. The first
// *failuresLeft calls throw, and the exception reaches whoever awaits the task. The pointers must
// outlive the task; path is taken by value because a suspended coroutine could outlive a string it
// merely referred to.
QCoro::Task<bool> existsIn(const QSet<QString> *files, int *failuresLeft, QString path)
{
    if (*failuresLeft > 0) {
        --*failuresLeft;
        throw std::runtime_error("existence test failed");
    }
    co_return files->contains(path);
}

// The same path goes into both path fields, and the 2025 dates differ from the clock's 2026 time,
// so a test can see whether a date was kept or stamped anew.
InstalledAppEntry app(const QString &id, const QString &path, const QString &name = {})
{
    InstalledAppEntry entry;
    entry.appId = id;
    entry.displayName = name.isEmpty() ? id : name;
    entry.platform = QStringLiteral("windows:start_menu");
    entry.platformAppId = path;
    entry.executablePath = path;
    entry.firstSeenAt = *SplitDateTime::parse(QStringLiteral("2025-01-01T10:00:00"));
    entry.lastSeenAt = entry.firstSeenAt;
    return entry;
}

// The single microsecond in createdAt shows whether a repair keeps the old date in full precision.
// Passing no path leaves both path fields empty, which is how a rule without an executable is set
// up.
AppSplitRule storedRule(const QString &id, const std::optional<QString> &path, SplitRuleSource source = SplitRuleSource::user)
{
    AppSplitRule r;
    r.appId = id;
    r.displayName = id;
    r.source = source;
    r.createdAt = *SplitDateTime::parse(QStringLiteral("2025-01-01T10:00:00.000001"));
    r.updatedAt = r.createdAt;
    r.platformAppId = path;
    r.executablePath = path;
    return r;
}

QStringList ruleIdsOf(const QList<AppSplitRule> &rules)
{
    QStringList ids;
    for (const auto &r : rules) {
        ids.append(r.appId);
    }
    return ids;
}

class SplitStateTest : public ::testing::Test {
protected:
    SplitStateTest()
    {
        Scheduler::setInstance(&clock);
        existing = {QStringLiteral("C:\\Apps\\steam.exe"), QStringLiteral("C:\\Apps\\discord.exe"),
                    QStringLiteral("C:\\Apps\\chrome.exe"), QStringLiteral("C:\\Apps\\qbittorrent.exe"),
                    QStringLiteral("\\\\server\\share\\app.exe")};
    }
    ~SplitStateTest() override { Scheduler::setInstance(nullptr); }

    // Puts the text straight into the map, past the fake's write records, so preparing a test does
    // not count as a write.
    void store(const SplitTunnelingConfig &config) { settings.values[kKey.toStdString()] = config.toRawJson().toStdString(); }
    SplitTunnelingConfig stored() const
    {
        // The key must already hold a string, so a test calls this after store or after a change
        // was saved.
        return SplitTunnelingConfig::fromRawJson(QString::fromStdString(settings.values[kKey.toStdString()].get<std::string>()));
    }
    int configWrites() const { return int(settings.writtenKeys.count(kKey)); }

    // A loaded store that counts its notifications.
    SplitTunnelingState &loaded()
    {
        // Loading notifies once and may write a repair, so the counters are cleared after it and a
        // test counts its own changes alone. Call store before this, as a later ensureLoaded does
        // not load again.
        runSync(state.ensureLoaded());
        notifications = 0;
        settings.writes.clear();
        settings.writtenKeys.clear();
        return state;
    }

    ManualScheduler clock;
    FakePlatform platform; // a file that takes no write is reported with where it is
    FakeSettingsStore settings;
    QSet<QString> existing;
    int failingExistenceTests = 0;
    // Declared after the members its callback uses, so settings, existing and the failure counter
    // are built earlier and destroyed later than state. The lambda is no coroutine itself; it
    // hands pointers to existsIn, so a waiting task does not depend on the lambda's captures.
    SplitTunnelingState state{settings, [this](QString path) { return existsIn(&existing, &failingExistenceTests, path); }};
    int notifications = 0;
    QMetaObject::Connection listener = state.addListener(&state, [this] { ++notifications; });
    ProcessWideStateGuard processWide;
};

// --- loading ---------------------------------------------------------------

TEST_F(SplitStateTest, FirstStartLoadsInitialConfigWritesNothingAndNotifiesOnce)
{
    // The second ensureLoaded finds the state loaded, so there is one notification for two calls.
    // An absent key gives the initial configuration without storing it, which leaves the first
    // write to a real change.
    EXPECT_FALSE(state.loaded());
    runSync(state.ensureLoaded());
    runSync(state.ensureLoaded());
    EXPECT_TRUE(state.loaded());
    EXPECT_EQ(state.config(), SplitTunnelingConfig::initial());
    EXPECT_TRUE(settings.writes.isEmpty());
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(state.isEnabled());
}

TEST_F(SplitStateTest, BlankOrUnreadableTextGivesInitialConfigAndTheTextIsKeptBeforeItIsOverwritten)
{
    // This is valid JSON with a wrong type, so the configuration cannot be read. The text must not
    // be lost when the first change overwrites the key, so it is copied to the backup key at that
    // point and not at load.
    settings.values[kKey.toStdString()] = R"({"isEnabled":"yes"})";
    runSync(state.ensureLoaded());
    EXPECT_EQ(state.config(), SplitTunnelingConfig::initial());
    EXPECT_TRUE(settings.writes.isEmpty()) << "nothing is written at load";

    (void)runSync(state.setActiveMode(exclude));
    EXPECT_EQ(settings.values[SplitTunnelingState::unreadableBackupKey], R"({"isEnabled":"yes"})");
    EXPECT_EQ(stored().activeMode, exclude);
    (void)runSync(state.setActiveMode(include));
    // By the second change the key holds text the state wrote itself, so the backup is not written
    // again and keeps the unreadable text.
    EXPECT_EQ(settings.writtenKeys.count(QString::fromLatin1(SplitTunnelingState::unreadableBackupKey)), 1);
}

TEST_F(SplitStateTest, RepairTable)
{
    // A row is a stored configuration and what loading must make of it. written says whether the
    // repair is saved, and enabledFlag is the stored isEnabled, which starts out false in each
    // row. Where a path was repaired or a rule dropped for its path, the flag ends up true if the
    // active bucket still has a rule; a row that only settles a rule standing in both modes leaves
    // it false.
    struct Case {
        const char *name;
        SplitTunnelingMode activeMode;
        QList<AppSplitRule> includeUser;
        QList<AppSplitRule> excludeUser;
        QList<InstalledAppEntry> installed;
        bool written;
        QStringList includeAfter;
        QStringList excludeAfter;
        bool enabledFlag;
    };
    const QString steam = QStringLiteral("C:\\Apps\\steam.exe");
    const QString discord = QStringLiteral("C:\\Apps\\discord.exe");
    // Three incomplete forms: a path in platformAppId alone, a path with quotes and icon index in
    // both fields, and no path at all. The last survives only in the row where installedApps has
    // an entry with the same id to take the path from.
    AppSplitRule onlyPlatformId = storedRule(QStringLiteral("steam"), std::nullopt);
    onlyPlatformId.platformAppId = steam;
    AppSplitRule quoted = storedRule(QStringLiteral("discord"), QStringLiteral("\"C:\\Apps\\discord.exe\",0"));
    AppSplitRule pathless = storedRule(QStringLiteral("chrome"), std::nullopt);
    const Case cases[] = {
        {"all present: untouched", include, {storedRule(QStringLiteral("steam"), steam)}, {}, {}, false, {QStringLiteral("steam")}, {}, false},
        {"missing exe dropped (include)", include,
         {storedRule(QStringLiteral("gone"), QStringLiteral("C:\\Gone\\x.exe")), storedRule(QStringLiteral("steam"), steam)}, {}, {},
         true, {QStringLiteral("steam")}, {}, true},
        {"missing exe dropped (exclude), flag from the active bucket", exclude,
         {storedRule(QStringLiteral("steam"), steam)}, {storedRule(QStringLiteral("gone"), QStringLiteral("C:\\Gone\\x.exe"))}, {},
         true, {QStringLiteral("steam")}, {}, false},
        {"platform id only gets the executable path too", exclude, {}, {onlyPlatformId}, {}, true, {}, {QStringLiteral("steam")}, true},
        {"quoted path with icon index", include, {quoted}, {}, {}, true, {QStringLiteral("discord")}, {}, true},
        {"long-path form of a present file", include, {storedRule(QStringLiteral("steam"), QStringLiteral("\\\\?\\C:\\Apps\\steam.exe"))},
         {}, {}, true, {QStringLiteral("steam")}, {}, true},
        {"long-path network form of a present file", exclude, {},
         {storedRule(QStringLiteral("share"), QStringLiteral("\\\\?\\UNC\\server\\share\\app.exe"))}, {}, true, {},
         {QStringLiteral("share")}, true},
        {"path from the installed entry", include, {pathless}, {},
         {app(QStringLiteral("chrome"), QStringLiteral("C:\\Apps\\chrome.exe"))}, true, {QStringLiteral("chrome")}, {}, true},
        {"no path anywhere", include, {pathless}, {}, {}, true, {}, {}, false},
        {"relative path", include, {storedRule(QStringLiteral("x"), QStringLiteral("steam.exe"))}, {}, {}, true, {}, {}, false},
        {"both modes, include active: exclude loses it", include, {storedRule(QStringLiteral("steam"), steam)},
         {storedRule(QStringLiteral("steam"), steam), storedRule(QStringLiteral("discord"), discord)}, {}, true,
         {QStringLiteral("steam")}, {QStringLiteral("discord")}, false},
        {"both modes, exclude active: include loses it", exclude, {storedRule(QStringLiteral("steam"), steam)},
         {storedRule(QStringLiteral("steam"), steam)}, {}, true, {}, {QStringLiteral("steam")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSettingsStore settings;
        SplitTunnelingConfig config;
        config.activeMode = c.activeMode;
        config.includeApps.userRules = c.includeUser;
        config.excludeApps.userRules = c.excludeUser;
        config.installedApps = c.installed;
        settings.values[kKey.toStdString()] = config.toRawJson().toStdString();
        SplitTunnelingState repaired(settings, [this](QString path) { return existsIn(&existing, &failingExistenceTests, path); });
        runSync(repaired.ensureLoaded());
        EXPECT_EQ(ruleIdsOf(repaired.config().includeApps.userRules), c.includeAfter);
        EXPECT_EQ(ruleIdsOf(repaired.config().excludeApps.userRules), c.excludeAfter);
        // A repair is saved with one write, and a configuration that needs none is not written at
        // all, so an ordinary start leaves the file alone.
        EXPECT_EQ(settings.writtenKeys.size(), c.written ? 1 : 0);
        if (c.written) {
            EXPECT_EQ(repaired.config().toRawJson().toStdString(), settings.values[kKey.toStdString()].get<std::string>());
        }
        // Whatever the stored form was, a rule that remains has the same plain path in both
        // fields, and the file system knows it: \\?\C:\Apps\steam.exe has become
        // C:\Apps\steam.exe. createdAt is unchanged to the microsecond, so repairing a rule is not
        // the same as adding it anew.
        for (const auto &r : repaired.config().includeApps.userRules + repaired.config().excludeApps.userRules) {
            EXPECT_EQ(r.executablePath, r.platformAppId);
            EXPECT_TRUE(existing.contains(*r.executablePath));
            EXPECT_EQ(r.createdAt.toIsoString(), QStringLiteral("2025-01-01T10:00:00.000001"));
        }
        EXPECT_EQ(repaired.config().isEnabled, c.enabledFlag);
    }
}

// The active mode keeps the application. For a recommendation in the other bucket, removal is not
// the whole step: its id also goes on the dismissed list, once, although it stood in both the
// accepted and the pending list. The result is saved during the load.
TEST_F(SplitStateTest, CrossModeRepairDismissesARecommendedRuleInTheLosingBucket)
{
    SplitTunnelingConfig config;
    config.activeMode = include;
    config.includeApps.userRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"))};
    config.excludeApps.recommendedRules = {
        storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
    config.excludeApps.pendingRecommendedRules = {
        storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
    store(config);
    runSync(state.ensureLoaded());
    EXPECT_TRUE(state.config().excludeApps.recommendedRules.isEmpty());
    EXPECT_TRUE(state.config().excludeApps.pendingRecommendedRules.isEmpty());
    EXPECT_EQ(state.config().excludeApps.dismissedRecommendedRuleIds, QStringList{QStringLiteral("steam")});
    EXPECT_EQ(stored(), state.config());
}

// --- the two mended faults -------------------------------------------------

TEST_F(SplitStateTest, FailedLoadIsTriedAgainByTheNextCall)
{
    // First the store itself cannot be read. A change needs a loaded configuration, so
    // setActiveMode runs into the same error, and nobody is notified.
    settings.brokenFile = QStringLiteral("settings file is not an object");
    EXPECT_THROW(runSync(state.ensureLoaded()), SettingsStoreError);
    EXPECT_FALSE(state.loaded());
    EXPECT_THROW((void)runSync(state.setActiveMode(exclude)), SettingsStoreError);
    EXPECT_EQ(notifications, 0);

    settings.brokenFile.reset();
    SplitTunnelingConfig config;
    config.includeApps.userRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"))};
    store(config);
    // Now the text can be read, but the existence test for steam throws once. The parsed rules
    // must not stay behind, because a state that is not loaded shows the initial configuration.
    // The counter is then used up, so the next call loads normally.
    failingExistenceTests = 1;
    EXPECT_THROW(runSync(state.ensureLoaded()), std::runtime_error);
    EXPECT_FALSE(state.loaded());
    EXPECT_TRUE(state.config().includeApps.userRules.isEmpty()) << "nothing half-loaded is in force";

    runSync(state.ensureLoaded());
    EXPECT_TRUE(state.loaded());
    EXPECT_EQ(ruleIdsOf(state.visibleIncludeAppRules()), QStringList{QStringLiteral("steam")});
    EXPECT_EQ(notifications, 1);
}

// Waits at the gate before answering, so a test can keep operations suspended. *fail is read after
// the wait, which lets the test decide the outcome while the call is already under way.
QCoro::Task<bool> existsAfterGate(FakeGate *gate, const QSet<QString> *files, bool *fail, QString path)
{
    co_await gate->pass();
    if (*fail) {
        throw std::runtime_error("existence test failed");
    }
    co_return files->contains(path);
}

TEST_F(SplitStateTest, CallersShareOneLoadInFlightAndShareItsFailure)
{
    SplitTunnelingConfig config;
    config.includeApps.userRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"))};
    store(config);
    FakeGate gate;
    gate.close();
    bool fail = true;
    int calls = 0;
    state.setExecutableExists([&](QString path) {
        ++calls;
        return existsAfterGate(&gate, &existing, &fail, path);
    });

    // Tasks start running when they are created, so the load has reached the closed gate here. The
    // second operation needs a load too and joins this one: the single stored rule gives a single
    // existence test. The error then reaches both callers, and the state stays unloaded.
    auto first = state.ensureLoaded();
    auto second = state.addUserAppRule(app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")), include);
    EXPECT_EQ(calls, 1) << "one load for both callers";
    EXPECT_TRUE(state.config().includeApps.userRules.isEmpty()) << "readers see the initial configuration meanwhile";
    gate.open();
    EXPECT_THROW(runSync(std::move(first)), std::runtime_error);
    EXPECT_THROW((void)runSync(std::move(second)), std::runtime_error);
    EXPECT_FALSE(state.loaded());

    // A failed load is not remembered. The third call starts a fresh one, and the fourth joins it
    // and afterwards tests discord's own path. With the failed load that makes 1 + 1 + 1 existence
    // tests.
    fail = false;
    gate.close();
    auto third = state.ensureLoaded();
    auto fourth = state.addUserAppRule(app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")), include);
    gate.open();
    runSync(std::move(third));
    (void)runSync(std::move(fourth));
    EXPECT_EQ(calls, 3) << "a new load, then the rule's own existence test";
    EXPECT_EQ(notifications, 2) << "the load, then the new rule";
    EXPECT_EQ(ruleIdsOf(stored().includeApps.userRules), (QStringList{QStringLiteral("steam"), QStringLiteral("discord")}));
}

// The repaired rules are what this run uses; a file that does not take them is
// reported, and the load does not fail for a write it did not need.
TEST_F(SplitStateTest, ALoadWhoseRepairTheFileDoesNotTakeSucceedsWithTheRepair)
{
    SplitTunnelingConfig config;
    config.includeApps.userRules = {storedRule(QStringLiteral("gone"), QStringLiteral("C:\\Gone\\x.exe"))};
    store(config);
    settings.failWrites = true;
    runSync(state.ensureLoaded());
    EXPECT_TRUE(state.loaded());
    EXPECT_TRUE(state.config().includeApps.userRules.isEmpty());
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    settings.failWrites = false;
}

// A change the file does not take is in force, the listeners hear of it, and its
// result says it was not saved; the first one is the one that reported the file.
TEST_F(SplitStateTest, FailedWriteStillTellsTheListenersAboutTheChangeInForce)
{
    loaded();
    settings.failWrites = true;
    // The change is not taken back when the write fails. This is the first refused write, so its
    // result carries the report of the file; the next one finds the file already reported and
    // leaves it to its own screen to say so.
    const SettingsWrite mode = runSync(state.setActiveMode(exclude));
    EXPECT_FALSE(mode.saved());
    EXPECT_TRUE(mode.reportedTheFile);
    EXPECT_EQ(state.config().activeMode, exclude);
    EXPECT_EQ(notifications, 1);

    const SettingsWrite rule =
        runSync(state.addUserAppRule(app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")), include));
    EXPECT_TRUE(rule.screenSaysNotSaved());
    EXPECT_TRUE(state.hasVisibleRule(QStringLiteral("steam"), include));
    EXPECT_EQ(notifications, 2);
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
}

// Two changes that wait in their existence tests when the file first refuses a
// write: exactly one of them reported the file, whichever wrote first, and the
// other's screen says it was not saved.
TEST_F(SplitStateTest, OfChangesThatOverlapWhenTheFileFirstRefusesOnlyTheFirstWriteReportedIt)
{
    loaded();
    // loaded() comes first, so both operations wait in the existence test of their own application
    // and not in a load. Neither has tried to write when the gate opens.
    FakeGate gate;
    bool fail = false;
    state.setExecutableExists([&](QString path) { return existsAfterGate(&gate, &existing, &fail, path); });
    gate.close();
    settings.failWrites = true;
    auto first = state.addUserAppRule(app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")), include);
    auto second = state.addUserAppRule(app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")), include);
    gate.open();
    const SettingsWrite one = runSync(std::move(first));
    const SettingsWrite other = runSync(std::move(second));
    EXPECT_FALSE(one.saved());
    EXPECT_FALSE(other.saved());
    EXPECT_NE(one.reportedTheFile, other.reportedTheFile) << "exactly one is told by the file's notice";
    EXPECT_NE(one.screenSaysNotSaved(), other.screenSaysNotSaved()) << "the other's screen says so";
    EXPECT_EQ(ruleIdsOf(state.config().includeApps.userRules),
              (QStringList{QStringLiteral("steam"), QStringLiteral("discord")}));
    settings.failWrites = false;
}

// --- changes ---------------------------------------------------------------

TEST_F(SplitStateTest, AddUserAppRuleInBothModes)
{
    for (const auto mode : {include, exclude}) {
        SCOPED_TRACE(mode == include ? "include" : "exclude");
        SplitTunnelingConfig config;
        // The active mode is the opposite of the one passed in, so a rule that followed the active
        // mode instead of the argument would land in the wrong bucket.
        config.activeMode = oppositeSplitTunnelingMode(mode);
        SplitRuleBucket opposite;
        opposite.recommendedRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
        SplitRuleBucket own;
        // steam is dismissed twice here. Adding it as a user rule removes the first occurrence, so
        // steam, other, steam turns into other, steam.
        own.dismissedRecommendedRuleIds = {QStringLiteral("steam"), QStringLiteral("other"), QStringLiteral("steam")};
        own.userRules = {storedRule(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"))};
        config.includeApps = mode == include ? own : opposite;
        config.excludeApps = mode == include ? opposite : own;
        FakeSettingsStore settings;
        settings.values[kKey.toStdString()] = config.toRawJson().toStdString();
        SplitTunnelingState s(settings, [this](QString path) { return existsIn(&existing, &failingExistenceTests, path); });
        runSync(s.ensureLoaded());
        int notified = 0;
        s.addListener(&s, [&] { ++notified; });

        // Missing executable: nothing at all.
        (void)runSync(s.addUserAppRule(app(QStringLiteral("ghost"), QStringLiteral("C:\\Ghost\\ghost.exe")), mode));
        // Already visible here and absent there: nothing at all.
        (void)runSync(s.addUserAppRule(app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")), mode));
        EXPECT_EQ(notified, 0);
        EXPECT_TRUE(settings.writes.isEmpty());

        // A recommended rule of the opposite mode moves over and is dismissed there.
        InstalledAppEntry steam = app(QStringLiteral("steam"), QStringLiteral("\"C:\\Apps\\steam.exe\",0"));
        // With platformAppId empty the path comes from executablePath alone, quotes and icon index
        // included. The new rule must carry the normalised path in both fields, and its createdAt
        // comes from the clock, not from the entry's 2025 dates.
        steam.platformAppId = std::nullopt;
        (void)runSync(s.addUserAppRule(steam, mode));
        EXPECT_EQ(notified, 1);
        const SplitRuleBucket &mine = s.config().bucketForMode(mode);
        const SplitRuleBucket &theirs = s.config().bucketForMode(oppositeSplitTunnelingMode(mode));
        EXPECT_EQ(ruleIdsOf(mine.userRules), (QStringList{QStringLiteral("discord"), QStringLiteral("steam")}));
        EXPECT_EQ(mine.userRules.last().executablePath, QStringLiteral("C:\\Apps\\steam.exe"));
        EXPECT_EQ(mine.userRules.last().platformAppId, QStringLiteral("C:\\Apps\\steam.exe"));
        EXPECT_EQ(mine.userRules.last().createdAt.toIsoString(), kStateNow);
        EXPECT_EQ(mine.dismissedRecommendedRuleIds, (QStringList{QStringLiteral("other"), QStringLiteral("steam")}));
        EXPECT_TRUE(theirs.recommendedRules.isEmpty());
        EXPECT_EQ(theirs.dismissedRecommendedRuleIds, QStringList{QStringLiteral("steam")});
        EXPECT_EQ(s.config().isEnabled, false) << "the stored flag is not touched";
        EXPECT_EQ(SplitTunnelingConfig::fromRawJson(QString::fromStdString(settings.values[kKey.toStdString()].get<std::string>())),
                  s.config());
    }
}

TEST_F(SplitStateTest, AddUserAppRuleAlreadyVisibleButAlsoInTheOppositeModeOnlyMovesIt)
{
    SplitTunnelingConfig config;
    // steam starts in the include mode alone. Adding it to exclude takes it out of include as part
    // of the same change, hence one notification for both buckets.
    config.includeApps.userRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"))};
    store(config);
    loaded();
    // Put it into exclude by hand: it shows up in both buckets.
    (void)runSync(state.addUserAppRule(app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")), exclude));
    EXPECT_EQ(ruleIdsOf(state.visibleExcludeAppRules()), QStringList{QStringLiteral("steam")});
    EXPECT_TRUE(state.visibleIncludeAppRules().isEmpty());
    EXPECT_EQ(notifications, 1);
}

TEST_F(SplitStateTest, ManualApplicationsGetStableIdsAndNames)
{
    struct Case {
        QString name;
        QString path;
        QString id;
        QString displayName;
    };
    // An id is manual_ plus the lower-case path, in which a run of characters other than letters
    // and digits becomes one underscore: C:\Tools\My App.exe gives c_tools_my_app_exe. Cyrillic
    // letters count as letters. A path without letters or digits gives manual_app. The display
    // name is the trimmed name, else the file name without .exe, else Manual app, as for
    // C:\Tools\.exe.
    const Case cases[] = {
        {QStringLiteral("  "), QStringLiteral("C:\\Tools\\My App.exe"), QStringLiteral("manual_c_tools_my_app_exe"), QStringLiteral("My App")},
        {QString(), QStringLiteral(" D:/Игры/Ёлка  Тест.EXE "), QStringLiteral("manual_d_игры_ёлка_тест_exe"), QStringLiteral("Ёлка  Тест")},
        {QStringLiteral(" Мой Телеграм "), QStringLiteral("C:\\ПРОГРАММЫ\\Telegram.exe"),
         QStringLiteral("manual_c_программы_telegram_exe"), QStringLiteral("Мой Телеграм")},
        {QString(), QStringLiteral("\\\\?\\!!!"), QStringLiteral("manual_app"), QStringLiteral("!!!")},
        {QString(), QStringLiteral("C:\\Tools\\.exe"), QStringLiteral("manual_c_tools_exe"), QStringLiteral("Manual app")},
        {QString(), QStringLiteral("__.__"), QStringLiteral("manual_app"), QStringLiteral("__.__")},
    };
    loaded();
    for (const Case &c : cases) {
        const InstalledAppEntry entry = runSync(state.addManualInstalledApp(c.name, c.path));
        EXPECT_EQ(entry.appId, c.id) << c.path.toStdString();
        EXPECT_EQ(entry.displayName, c.displayName) << c.path.toStdString();
        // The path is trimmed but neither normalised nor required to exist, so even \\?\!!! is
        // accepted as an entry.
        EXPECT_EQ(entry.executablePath, c.path.trimmed());
        EXPECT_EQ(entry.platformAppId, c.path.trimmed());
        EXPECT_EQ(entry.platform, QStringLiteral("windows"));
        EXPECT_TRUE(entry.isManualEntry);
        EXPECT_TRUE(entry.isVisibleToUser);
    }
    EXPECT_EQ(notifications, int(std::size(cases)));
    EXPECT_TRUE(state.config().includeApps.userRules.isEmpty()) << "no rule is added";

    // The same executable again replaces its entry and keeps when it was first seen.
    const QString firstSeen = state.config().installedApps[0].firstSeenAt.toIsoString();
    // An hour passes so that the two dates can differ: lastSeenAt moves to 16:00 while firstSeenAt
    // stays at 15:00. The entry is found by the id made from the path, so a new name does not
    // create a second one.
    clock.advance(std::chrono::hours(1));
    const InstalledAppEntry again = runSync(state.addManualInstalledApp(QStringLiteral("Renamed"), QStringLiteral("C:\\Tools\\My App.exe")));
    EXPECT_EQ(again.firstSeenAt.toIsoString(), kStateNow);
    EXPECT_EQ(again.lastSeenAt.toIsoString(), QStringLiteral("2026-01-01T16:00:00.000"));
    QStringList names;
    for (const auto &e : state.config().installedApps) {
        names.append(e.displayName);
    }
    // Six cases leave five entries, because \\?\!!! and __.__ share the id manual_app and the
    // later one replaced the earlier. The list is ordered by display name without regard to case,
    // also after the rename.
    EXPECT_EQ(names.size(), int(std::size(cases)) - 1) << "manual_app was replaced, My App renamed";
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    EXPECT_EQ(names, sorted);
    Q_UNUSED(firstSeen);
}

TEST_F(SplitStateTest, RemoveAndClearRules)
{
    SplitTunnelingConfig config;
    config.includeApps.recommendedRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
    config.includeApps.userRules = {storedRule(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"))};
    config.includeApps.lastRecommendedVersionApplied = QStringLiteral("v3_include_to_vpn");
    config.excludeApps.dismissedRecommendedRuleIds = {QStringLiteral("old")};
    store(config);
    loaded();

    (void)runSync(state.removeAppRule(QStringLiteral("steam"), include));
    (void)runSync(state.removeAppRule(QStringLiteral("steam"), include));
    (void)runSync(state.removeAppRule(QStringLiteral("discord"), include));
    // Removing a recommended rule puts its id on the dismissed list, and doing it twice does not
    // add the id twice. The user rule discord is taken out without being listed there.
    EXPECT_EQ(state.config().includeApps.dismissedRecommendedRuleIds, QStringList{QStringLiteral("steam")});
    EXPECT_TRUE(state.visibleIncludeAppRules().isEmpty());
    EXPECT_EQ(notifications, 3) << "also when nothing was removed";

    (void)runSync(state.clearRulesForMode(exclude));
    EXPECT_EQ(notifications, 3) << "dismissed ids alone do not count";
    EXPECT_EQ(state.config().excludeApps.dismissedRecommendedRuleIds, QStringList{QStringLiteral("old")});

    (void)runSync(state.addUserAppRule(app(QStringLiteral("chrome"), QStringLiteral("C:\\Apps\\chrome.exe")), include));
    (void)runSync(state.clearRulesForMode(include));
    // Clearing a mode that has rules resets its whole bucket, including the applied version and
    // the dismissed steam. The count of five is three removals, one addition and this clearing.
    EXPECT_EQ(state.config().includeApps, SplitRuleBucket());
    EXPECT_EQ(notifications, 5);

    (void)runSync(state.resetAll());
    EXPECT_EQ(state.config(), SplitTunnelingConfig::initial());
    EXPECT_EQ(stored(), SplitTunnelingConfig::initial());
    EXPECT_EQ(notifications, 6);
}

TEST_F(SplitStateTest, DiscoveryMergeKeepsManualEntriesAndReportsRealChangesOnly)
{
    SplitTunnelingConfig config;
    // A manual entry is not among what discovery returns here, and its absence from the new
    // catalog must not delete it, whereas old, which is not marked manual, goes.
    InstalledAppEntry manual = app(QStringLiteral("manual_c_tool_exe"), QStringLiteral("C:\\Tool.exe"), QStringLiteral("Tool"));
    manual.isManualEntry = true;
    manual.platform = QStringLiteral("windows");
    config.installedApps = {app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"), QStringLiteral("Discord")),
                            app(QStringLiteral("old"), QStringLiteral("C:\\Old.exe"), QStringLiteral("Old")), manual};
    store(config);
    loaded();

    InstalledAppEntry discord = app(QStringLiteral("discord"), QString(), QStringLiteral("Discord"));
    discord.executablePath = std::nullopt;
    discord.platformAppId = std::nullopt;
    const InstalledAppEntry steam = app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), QStringLiteral("Steam"));
    const InstalledAppEntry arc = app(QStringLiteral("arc"), QStringLiteral("C:\\Apps\\arc.exe"), QStringLiteral("arc"));
    EXPECT_TRUE(runSync(state.refreshInstalledAppsCatalog({steam, discord, arc})));
    EXPECT_EQ(notifications, 1);
    QStringList ids;
    for (const auto &e : state.config().installedApps) {
        ids.append(e.appId);
    }
    // The manual entry is sorted in with the others by display name without case: arc, Discord,
    // Steam, Tool. The indexes below rely on this order.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("arc"), QStringLiteral("discord"), QStringLiteral("steam"), QStringLiteral("manual_c_tool_exe")}));
    const auto &merged = state.config().installedApps;
    EXPECT_EQ(merged[1].executablePath, QStringLiteral("C:\\Apps\\discord.exe")) << "an unknown path falls back to the old one";
    EXPECT_EQ(merged[1].firstSeenAt.toIsoString(), QStringLiteral("2025-01-01T10:00:00.000"));
    EXPECT_EQ(merged[1].lastSeenAt.toIsoString(), kStateNow);
    EXPECT_FALSE(merged[1].isNewSinceLastRefresh);
    EXPECT_TRUE(merged[2].isNewSinceLastRefresh);
    EXPECT_EQ(merged[2].firstSeenAt.toIsoString(), kStateNow);
    EXPECT_EQ(merged[3].lastSeenAt.toIsoString(), kStateNow);
    EXPECT_EQ(state.config().discovery.newAppIds, (QStringList{QStringLiteral("arc"), QStringLiteral("steam")}));

    // The same applications in another order: no change, the refresh time is still stored.
    clock.advance(std::chrono::minutes(5));
    // Order makes no difference to the comparison, so the result is false and the listeners stay
    // quiet, but one write still stores the refresh time and empties newAppIds. The installed list
    // is left as it was, and steam there keeps its isNewSinceLastRefresh flag from the earlier
    // refresh.
    settings.writes.clear();
    EXPECT_FALSE(runSync(state.refreshInstalledAppsCatalog({arc, discord, steam})));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(settings.writes.size(), 1);
    EXPECT_TRUE(stored().discovery.newAppIds.isEmpty());
    EXPECT_EQ(stored().discovery.lastCatalogRefreshAt->toIsoString(), QStringLiteral("2026-01-01T15:05:00.000"));
    EXPECT_EQ(stored().installedApps[2].isNewSinceLastRefresh, true) << "installed list kept as it was";
}

TEST_F(SplitStateTest, ReviewedRecommendedAppsComeBackAfterTheUserRemovedThem)
{
    SplitTunnelingConfig config;
    config.excludeApps.recommendedRules = {storedRule(QStringLiteral("qbittorrent"), QStringLiteral("C:\\Apps\\qbittorrent.exe"), SplitRuleSource::recommended)};
    config.excludeApps.dismissedRecommendedRuleIds = {QStringLiteral("qbittorrent"), QStringLiteral("steam")};
    config.excludeApps.pendingRecommendedRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
    config.excludeApps.pendingRecommendedVersion = QStringLiteral("pending_v");
    config.includeApps.userRules = {storedRule(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"))};
    store(config);
    loaded();

    (void)runSync(state.applyReviewedRecommendedApps({}, exclude, QStringLiteral("v")));
    (void)runSync(state.applyReviewedRecommendedApps({app(QStringLiteral("ghost"), QStringLiteral("C:\\Ghost.exe"))}, exclude, QStringLiteral("v")));
    EXPECT_EQ(notifications, 0);

    const QString version = QStringLiteral("recommended_v3_downloads_direct_exclude_from_vpn");
    (void)runSync(state.applyReviewedRecommendedApps({app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")),
                                                app(QStringLiteral("qbittorrent"), QStringLiteral("C:\\Apps\\qbittorrent.exe")),
                                                app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")),
                                                app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"))},
                                               exclude, version));
    EXPECT_EQ(notifications, 1);
    const SplitRuleBucket &bucket = state.config().excludeApps;
    // qbittorrent was in the list and keeps its place; steam and discord follow in the order
    // given, and the repeated steam is added once. Choosing an application takes it off the
    // dismissed list, and the pending list and its version go with the same change.
    EXPECT_EQ(ruleIdsOf(bucket.recommendedRules),
              (QStringList{QStringLiteral("qbittorrent"), QStringLiteral("steam"), QStringLiteral("discord")}));
    EXPECT_EQ(bucket.recommendedRules[1].source, SplitRuleSource::recommended);
    EXPECT_EQ(bucket.recommendedRules[1].createdAt.toIsoString(), kStateNow);
    EXPECT_TRUE(bucket.dismissedRecommendedRuleIds.isEmpty());
    EXPECT_TRUE(bucket.pendingRecommendedRules.isEmpty());
    EXPECT_FALSE(bucket.pendingRecommendedVersion.has_value());
    EXPECT_EQ(bucket.lastRecommendedVersionApplied, version);
    EXPECT_TRUE(state.config().includeApps.userRules.isEmpty()) << "discord moved out of the include mode";
}

TEST_F(SplitStateTest, PendingRecommendedRulesAcceptedOrDismissed)
{
    SplitTunnelingConfig config;
    config.includeApps.recommendedRules = {storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended)};
    config.includeApps.dismissedRecommendedRuleIds = {QStringLiteral("chrome")};
    config.includeApps.pendingRecommendedRules = {
        storedRule(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe"), SplitRuleSource::recommended),
        storedRule(QStringLiteral("chrome"), QStringLiteral("C:\\Apps\\chrome.exe"), SplitRuleSource::recommended),
        storedRule(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"), SplitRuleSource::recommended)};
    config.includeApps.pendingRecommendedVersion = QStringLiteral("v4");
    // Both modes get the same pending list but different accepted rules. A pending rule does not
    // count as a conflict between modes at load: steam is accepted in include, yet the exclude
    // list still holds its three entries.
    config.excludeApps = config.includeApps;
    config.excludeApps.recommendedRules = {
        storedRule(QStringLiteral("qbittorrent"), QStringLiteral("C:\\Apps\\qbittorrent.exe"), SplitRuleSource::recommended)};
    store(config);
    loaded();
    EXPECT_TRUE(state.hasPendingRecommendedUpdateForMode(include));
    EXPECT_EQ(state.pendingRecommendedRulesForMode(exclude).size(), 3);

    (void)runSync(state.acceptPendingRecommendedApps(include));
    // Of steam, chrome and discord just discord is added: steam is there already and chrome was
    // dismissed earlier. The pending version v4 becomes the applied one. Accepting again finds
    // nothing pending and notifies nobody.
    EXPECT_EQ(ruleIdsOf(state.config().includeApps.recommendedRules), (QStringList{QStringLiteral("steam"), QStringLiteral("discord")}));
    EXPECT_FALSE(state.hasPendingRecommendedUpdateForMode(include));
    EXPECT_EQ(state.config().includeApps.lastRecommendedVersionApplied, QStringLiteral("v4"));
    EXPECT_FALSE(state.config().includeApps.pendingRecommendedVersion.has_value());
    (void)runSync(state.acceptPendingRecommendedApps(include));
    EXPECT_EQ(notifications, 1);

    (void)runSync(state.dismissPendingRecommendedApps(exclude));
    EXPECT_TRUE(state.pendingRecommendedRulesForMode(exclude).isEmpty());
    EXPECT_FALSE(state.config().excludeApps.pendingRecommendedVersion.has_value());
    EXPECT_EQ(ruleIdsOf(state.config().excludeApps.recommendedRules), QStringList{QStringLiteral("qbittorrent")});
    EXPECT_EQ(notifications, 2);
}

TEST_F(SplitStateTest, IsEnabledCountsAcceptedDirectDownloadRulesInBothModes)
{
    SplitTunnelingConfig config;
    config.excludeApps.recommendedRules = {
        storedRule(QStringLiteral("qbittorrent"), QStringLiteral("C:\\Apps\\qbittorrent.exe"), SplitRuleSource::recommended)};
    // The include bucket is empty in both rounds, so with include active isEnabled is true because
    // of the exclude rule alone. The removal does not touch the local config, so store puts the
    // rule back for the second round.
    for (const auto mode : {include, exclude}) {
        config.activeMode = mode;
        store(config);
        SplitTunnelingState s(settings, [this](QString path) { return existsIn(&existing, &failingExistenceTests, path); });
        runSync(s.ensureLoaded());
        EXPECT_TRUE(s.isEnabled());
        EXPECT_EQ(s.visibleRulesForMode(include).isEmpty(), true);
        (void)runSync(s.removeAppRule(QStringLiteral("qbittorrent"), exclude));
        EXPECT_FALSE(s.isEnabled());
    }
}

TEST_F(SplitStateTest, OverlappingChangesBothTakeEffect)
{
    loaded();
    // Both operations are started before either result is taken. The second must add to the list
    // that contains steam, not to a copy from before it, or steam would be lost from the stored
    // text.
    auto first = state.addUserAppRule(app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")), include);
    auto second = state.addUserAppRule(app(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe")), include);
    (void)runSync(std::move(first));
    (void)runSync(std::move(second));
    EXPECT_EQ(ruleIdsOf(stored().includeApps.userRules), (QStringList{QStringLiteral("steam"), QStringLiteral("discord")}));
}

// Operations wait in their existence tests; whatever landed meanwhile must survive,
// because each one builds on the configuration current when it resumes.
TEST_F(SplitStateTest, ChangesThatLandWhileOthersWaitForExistenceTestsAreKept)
{
    SplitTunnelingConfig config;
    config.includeApps.userRules = {storedRule(QStringLiteral("discord"), QStringLiteral("C:\\Apps\\discord.exe"))};
    store(config);
    loaded();
    FakeGate gate;
    bool fail = false;
    state.setExecutableExists([&](QString path) { return existsAfterGate(&gate, &existing, &fail, path); });
    gate.close();

    // This operation and the next one stop at the closed gate. Removing a rule and changing the
    // mode need no existence test, so they finish while the gate is still closed.
    auto reviewed = state.applyReviewedRecommendedApps({app(QStringLiteral("steam"), QStringLiteral("C:\\Apps\\steam.exe")),
                                                        app(QStringLiteral("qbittorrent"), QStringLiteral("C:\\Apps\\qbittorrent.exe"))},
                                                       exclude, QStringLiteral("v"));
    auto added = state.addUserAppRule(app(QStringLiteral("chrome"), QStringLiteral("C:\\Apps\\chrome.exe")), include);
    (void)runSync(state.removeAppRule(QStringLiteral("discord"), include));
    (void)runSync(state.setActiveMode(exclude));
    EXPECT_EQ(notifications, 2) << "the waiting operations have not assigned yet";
    gate.open();
    (void)runSync(std::move(reviewed));
    (void)runSync(std::move(added));

    EXPECT_EQ(state.config().activeMode, exclude);
    // If a waiting operation had written back the configuration it saw at its start, discord would
    // return to include and the mode change would be undone. Here both additions and the removal
    // are in force, and four changes give four notifications.
    EXPECT_EQ(ruleIdsOf(state.config().excludeApps.recommendedRules),
              (QStringList{QStringLiteral("steam"), QStringLiteral("qbittorrent")}));
    EXPECT_EQ(ruleIdsOf(state.config().includeApps.userRules), QStringList{QStringLiteral("chrome")});
    EXPECT_EQ(stored(), state.config());
    EXPECT_EQ(notifications, 4);
}

TEST(SplitStateInstance, IsBuiltOnTheInstalledSettingsStoreAndResetForTests)
{
    // The state behind instance() uses the settings store of the installed platform, so the fake
    // must exist before the first call. setActiveMode loads by itself, and its write shows up in
    // the fake's store.
    FakePlatform platform;
    ProcessWideStateGuard processWide;
    SplitTunnelingState &first = SplitTunnelingState::instance();
    EXPECT_EQ(&first, &SplitTunnelingState::instance());
    (void)runSync(first.setActiveMode(SplitTunnelingMode::excludeFromVpn));
    EXPECT_TRUE(platform.settings.contains(kKey));
    SplitTunnelingState::resetInstanceForTests();
    EXPECT_FALSE(SplitTunnelingState::instance().loaded());
}

} // namespace
} // namespace tovra
