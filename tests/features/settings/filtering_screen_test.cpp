/*
 * Runs the filtering screen over a real rule store, with scripted application scans, fake settings
 * and file picker, and a virtual clock. A test fills the script or the stored settings, opens the
 * screen, clicks widgets found by object name, and then compares the store's rules with what the
 * screen shows or says. Scans can be delayed or made to fail, and settings writes can be refused,
 * which brings out closing during a scan, overlapping changes and changes that last for this run
 * only. The screen refers to the store, so it must be deleted before the store is replaced. The
 * last tests put the screen under the application's root widget, where language, theme and the
 * settings notice come from.
 */
#include "features/settings/presentation/filtering_screen.h"

#include "app/theme/app_theme.h"
#include "app/vpn_client_app.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "core/storage/settings_write.h"
#include "core/storage/unusable_settings_file.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/shown_snack_bars.h"
#include "tests/support/text_fit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace tovra {
namespace {

// Discovery that answers with what the test gives it after a virtual delay, counting the scans.
struct ScanScript {
    QList<InstalledAppEntry> apps;
    // Virtual time. At zero the scan ends without suspending; above zero it waits until a test
    // advances the scheduler.
    Milliseconds delay{0};
    bool fail = false;
    // Counted when a scan starts, so a scan that fails or outlives its screen is included.
    int scans = 0;
};

// Reads a script it does not own. The fixture keeps the script at one address and resets it by
// assignment, so a test can change the answer after the screen has been built.
class ScriptedCatalog : public SplitAppCatalogService {
public:
    explicit ScriptedCatalog(ScanScript *script) : _script(script) {}
    QCoro::Task<QList<InstalledAppEntry>> loadCatalog() override
    {
        // Copied out of the object before the wait. Tests delete the screen in the middle of a
        // scan, and after the suspension this catalogue may be gone with it, so nothing below may
        // read a member.
        ScanScript *script = _script;
        ++script->scans;
        if (script->delay > Milliseconds(0)) {
            // The script is read again after this wait: a change made to it meanwhile decides how
            // the scan ends.
            co_await Scheduler::instance().sleep(script->delay);
        }
        if (script->fail) {
            throw std::runtime_error("scan failed");
        }
        QList<InstalledAppEntry> copy = script->apps; // co_return of an lvalue moves from it
        co_return copy;
    }

private:
    ScanScript *_script;
};

// Makes a catalogue entry. Without a path the entry has no executable, so autofill passes it over
// and the picker has to ask for a file.
InstalledAppEntry app(const QString &id, const QString &name, std::optional<QString> exe = std::nullopt)
{
    InstalledAppEntry entry;
    entry.appId = id;
    entry.displayName = name;
    entry.platform = QStringLiteral("windows:registry");
    entry.platformAppId = exe;
    entry.executablePath = exe;
    return entry;
}

// Holds one store, one window and at most one screen. The sheets and dialogs that the screen opens
// are placed on the window, so lookups start from the window.
class FilteringScreenTest : public ::testing::Test {
protected:
    FilteringScreenTest()
    {
        // Comes before the first store is made, so that the store and all that follows find the
        // virtual clock.
        Scheduler::setInstance(&scheduler);
        freshState();
        window.resize(390, 860);
    }
    // A new store on what the settings hold now, and no screen; for tables of cases.
    void freshState()
    {
        // The screen refers to the store that is about to be replaced, so it goes first. Deleting
        // a null pointer is harmless when no screen is open.
        delete screen.data();
        // Every path counts as existing unless a test has put it in missing. The set is read at
        // each check, so a file can disappear while the store is in use.
        state = std::make_unique<SplitTunnelingState>(platform.settings, [this](QString path) -> QCoro::Task<bool> {
            co_return !missing.contains(path);
        });
    }
    ~FilteringScreenTest() override
    {
        // The same order as in freshState(): the screen goes while its store is still alive. The
        // members are destroyed after this body has ended.
        delete screen.data();
        // A sheet or dialog the screen left open sits on the window; it goes too, and
        // the answers its awaiters get on a later turn arrive while the clock still runs.
        qDeleteAll(window.findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        pump();
        processWide.resetAll();
    }

    void open()
    {
        // Expects that no other screen is open; a test with several cases calls freshState()
        // before it opens again. The stored configuration is loaded from here, so settings have to
        // be prepared earlier.
        screen = new FilteringScreen(*state, std::make_unique<ScriptedCatalog>(&scan), &window);
        screen->resize(390, 860);
        window.show();
        screen->show();
        pump();
    }
    void pump()
    {
        pumpEventTurns(scheduler, 30, /*flushDeletes=*/false);
        scheduler.runDue();
    }
    template<typename T = QWidget>
    QList<T *> all(const QString &name) const
    {
        QList<T *> found;
        for (T *w : window.findChildren<T *>(name)) {
            // Deferred deletes are not carried out by pump(), so widgets that were replaced or
            // belong to a closed sheet can still be found as children; both conditions are needed
            // to leave them out.
            if (w->isVisibleTo(&window) && !isDisposed(w)) {
                found.append(w);
            }
        }
        return found;
    }
    // For widgets expected exactly once. None or several is recorded as a failure; with none it
    // returns null, otherwise the first one.
    template<typename T = QPushButton>
    T *one(const QString &name) const
    {
        const auto found = all<T>(name);
        EXPECT_EQ(found.size(), 1) << name.toStdString();
        return found.isEmpty() ? nullptr : found.first();
    }
    void click(const QString &name)
    {
        auto *button = one<QAbstractButton>(name);
        // In a helper, ASSERT leaves only the helper. The failure is recorded, but the test itself
        // goes on after this call.
        ASSERT_NE(button, nullptr);
        button->click();
        pump();
    }
    void shot(const QString &name)
    {
        // Under the build folder, for a look by eye.
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/filtering-screens");
        QDir().mkpath(dir);
        window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    // Depends on the mode chosen at the moment of the call, so the same call gives another list
    // after a mode button has been clicked.
    QList<AppSplitRule> rules() const { return state->visibleRulesForMode(state->config().activeMode); }
    // Puts a configuration in the settings store, as an earlier run would have left it.
    void stored(const SplitTunnelingConfig &config)
    {
        // Written as raw JSON under the store's own key, so the load goes through real parsing. It
        // has to be done before open().
        platform.settings.values[SplitTunnelingState::storageKey] = config.toRawJson().toStdString();
    }
    // Counts back from the virtual clock. A negative number gives a time ahead of it: -60 is one
    // minute in the future.
    SplitDateTime secondsAgo(int seconds) const
    {
        return SplitDateTime::fromLocal(scheduler.localNow().addSecs(-seconds));
    }
    void clickRow(const QString &appId)
    {
        // Works on the rows of the open picker that are visible now. An id without a row clicks
        // nothing and reports nothing, so the checks after the call have to show the effect.
        for (QWidget *row : all(QStringLiteral("appPickerRow"))) {
            if (row->property("appId") == appId) {
                static_cast<QPushButton *>(row)->click();
            }
        }
        pump();
    }

    // Declared first and therefore destroyed last, after the window and the store whose work may
    // still be waiting on it.
    ManualScheduler scheduler;
    FakePlatform platform;
    std::unique_ptr<SplitTunnelingState> state;
    QWidget window;
    QPointer<FilteringScreen> screen;
    ScanScript scan;
    // Short names for two fields of the script. Resetting the script by assignment keeps its
    // address, so both references stay valid and show the new values.
    QList<InstalledAppEntry> &discovered = scan.apps;
    int &scans = scan.scans;
    QSet<QString> missing;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

// A walk through the screen's main controls in one session. Each step starts from the rules the
// one before has left, so the counts go 0, 7, 6 and 0.
TEST_F(FilteringScreenTest, FirstScanChipsToggleModesAndClearing)
{
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("discord"), QStringLiteral("Discord"))};
    open();
    EXPECT_FALSE(screen->isLoading());
    EXPECT_EQ(scans, 1); // the first scan, and no silent refresh after it
    EXPECT_EQ(state->config().installedApps.size(), 2);
    EXPECT_EQ(one<QLabel>(QStringLiteral("filteringEmptyRules"))->text(),
              QStringLiteral("Пока нет выбранных приложений. Добавьте приложения вручную или используйте автозаполнение."));
    // There is nothing to clear yet, so the button must be disabled.
    EXPECT_FALSE(one(QStringLiteral("filteringClear"))->isEnabled());
    shot(QStringLiteral("filtering_empty"));

    // Seven is one more than the collapsed list shows, the smallest number that brings up the
    // toggle with its count.
    for (int i = 0; i < 7; ++i) {
        (void)runSync(state->addUserAppRule(app(QStringLiteral("app%1").arg(i), QStringLiteral("App %1").arg(i),
                                              QStringLiteral("C:\\A\\app%1.exe").arg(i)),
                                          SplitTunnelingMode::includeToVpn));
    }
    pump();
    EXPECT_EQ(all(QStringLiteral("filteringRuleChip")).size(), 6);
    EXPECT_EQ(one(QStringLiteral("filteringShowAllToggle"))->text(), QStringLiteral("Показать все (7) \u25BE"));
    shot(QStringLiteral("filtering_collapsed"));
    click(QStringLiteral("filteringShowAllToggle"));
    EXPECT_EQ(all(QStringLiteral("filteringRuleChip")).size(), 7);
    EXPECT_TRUE(one(QStringLiteral("filteringShowAllToggle"))->text().startsWith(QStringLiteral("Свернуть")));

    // Each mode keeps its own list.
    click(QStringLiteral("filteringModeExcludeFromVpn"));
    EXPECT_EQ(state->config().activeMode, SplitTunnelingMode::excludeFromVpn);
    // The seven rules were added for the include mode, so the exclude list is still empty.
    EXPECT_TRUE(all(QStringLiteral("filteringRuleChip")).isEmpty());
    click(QStringLiteral("filteringModeIncludeToVpn"));
    EXPECT_EQ(rules().size(), 7);

    // Deleting a chip removes its rule.
    ASSERT_FALSE(all<QToolButton>(QStringLiteral("filteringRuleRemove")).isEmpty());
    all<QToolButton>(QStringLiteral("filteringRuleRemove")).first()->click();
    pump();
    EXPECT_EQ(rules().size(), 6);

    // Clearing asks first; cancel changes nothing.
    click(QStringLiteral("filteringClear"));
    ASSERT_NE(currentAppDialog(screen), nullptr);
    shot(QStringLiteral("filtering_clear_dialog"));
    click(QStringLiteral("filteringClearCancel"));
    // The same six rules as before the question.
    EXPECT_EQ(rules().size(), 6);
    click(QStringLiteral("filteringClear"));
    click(QStringLiteral("filteringClearConfirm"));
    EXPECT_TRUE(rules().isEmpty());
    // The list was unfolded earlier in this test, so this shows that clearing also folds it again.
    EXPECT_FALSE(screen->showsAllRules());
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Список очищен."));
}

// Changes the file does not take hold, and the screen says each was not saved.
TEST_F(FilteringScreenTest, ChangesTheFileDoesNotTakeHoldAndAreSaidNotSaved)
{
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe"))};
    // The screen and the first rule are set up while writes still work, so that the refusals begin
    // with the probe below.
    open();
    (void)runSync(state->addUserAppRule(discovered.first(), SplitTunnelingMode::excludeFromVpn));
    pump();
    platform.settings.failWrites = true;
    // The change that finds the file unusable is told by the file's own notice (the
    // root's; below); these are the changes after it.
    (void)writeSettings([this] { platform.settings.setBool(QStringLiteral("probe"), true); });
    const QString notSaved = QStringLiteral("Изменение не сохранено: оно действует до закрытия Tovra.");

    click(QStringLiteral("filteringModeExcludeFromVpn"));
    EXPECT_EQ(state->config().activeMode, SplitTunnelingMode::excludeFromVpn);
    EXPECT_EQ(currentSnackBarText(screen), notSaved);
    // The next change must say the same sentence. Without hiding this one, the second check would
    // pass on the old message.
    hideCurrentSnackBar(screen);
    pump();

    click(QStringLiteral("filteringClear"));
    click(QStringLiteral("filteringClearConfirm"));
    EXPECT_TRUE(rules().isEmpty());
    EXPECT_EQ(currentSnackBarText(screen), notSaved) << "not \"cleared\": the list is cleared for this run only";
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    // Writes work again before the fixture is taken down.
    platform.settings.failWrites = false;
}

// An existence check that waits at the gate and then answers yes. As a free function it keeps the
// pointer in its own frame, independent of the lambda that called it.
QCoro::Task<bool> existsPastGate(FakeGate *gate)
{
    co_await gate->pass();
    co_return true;
}

// Two changes that overlap when the file first refuses a write: an application
// added while its executable is checked, and a mode chosen meanwhile. The mode's
// write is the one that found the file, which its notice (the root's) tells; the
// application's screen says it was not saved. Each is told, neither twice.
TEST_F(FilteringScreenTest, OfTwoChangesThatOverlapWhenTheFileFirstRefusesEachIsTold)
{
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe"))};
    open();
    FakeGate gate;
    gate.close();
    // Replaces the check the fixture gave to the store. With the gate closed, adding an
    // application stops between the click and the write.
    state->setExecutableExists([&gate](QString) { return existsPastGate(&gate); });
    platform.settings.failWrites = true;
    click(QStringLiteral("filteringAdd"));
    clickRow(QStringLiteral("telegram")); // waits in its executable's check
    // This write overtakes the waiting one and is the first to be refused.
    click(QStringLiteral("filteringModeExcludeFromVpn"));
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    EXPECT_EQ(currentSnackBarText(screen), QString()) << "the change that found the file is the notice's";

    // The held change now continues, meets the file that is already known to be unusable and
    // reports for itself.
    gate.open();
    pump();
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Изменение не сохранено: оно действует до закрытия Tovra."));
    EXPECT_EQ(state->config().activeMode, SplitTunnelingMode::excludeFromVpn);
    // The rule lands in the include list, the mode that was active when the row was clicked,
    // although the other mode has been chosen since.
    EXPECT_TRUE(state->hasVisibleRule(QStringLiteral("telegram"), SplitTunnelingMode::includeToVpn));
    platform.settings.failWrites = false;
}

// A load whose repair the file does not take opens with the repaired rules.
TEST_F(FilteringScreenTest, ALoadWhoseRepairIsNotSavedStillOpens)
{
    SplitTunnelingConfig config = SplitTunnelingConfig::initial();
    const InstalledAppEntry gone = app(QStringLiteral("gone"), QStringLiteral("Gone"), QStringLiteral("C:\\G\\gone.exe"));
    // A rule the user made earlier, whose file is then marked as missing. Loading has to drop it,
    // and that repair is what needs a write.
    config.includeApps.userRules = {AppSplitRule::fromInstalledApp(gone, SplitRuleSource::user)};
    stored(config);
    missing.insert(QStringLiteral("C:\\G\\gone.exe"));
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe"))};
    // Set before opening, so the refused write happens inside the load itself.
    platform.settings.failWrites = true;
    open();
    EXPECT_FALSE(screen->isLoading());
    EXPECT_TRUE(state->loaded());
    EXPECT_TRUE(rules().isEmpty()) << "the rule whose file is gone is dropped for this run";
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    platform.settings.failWrites = false;
}

TEST_F(FilteringScreenTest, AutofillReviewAddsOnlyConfirmedApps)
{
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("chatgpt"), QStringLiteral("ChatGPT"), QStringLiteral("C:\\C\\ChatGPT.exe")),
                  app(QStringLiteral("discord"), QStringLiteral("Discord")), // no executable: never proposed
                  app(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), QStringLiteral("C:\\G\\chrome.exe"))};
    open();
    click(QStringLiteral("filteringAutofill"));
    ASSERT_NE(currentBottomSheet(screen), nullptr);
    const auto boxes = all<QCheckBox>(QStringLiteral("reviewCandidate"));
    // Four applications were found and two are proposed: Telegram and ChatGPT. Discord has no
    // executable, and Chrome is not among the candidates either.
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0]->property("appId").toString(), QStringLiteral("chatgpt")); // AI before messengers
    const auto marks = all<QLabel>(QStringLiteral("reviewCategoryMark"));
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0]->text(), QStringLiteral("\u2726")); // sparkles for AI
    EXPECT_EQ(marks[1]->text(), QStringLiteral("\u2709")); // a bubble for messengers
    EXPECT_EQ(one(QStringLiteral("reviewAdd"))->text(), QStringLiteral("Добавить (2)"));
    shot(QStringLiteral("filtering_review"));
    click(QStringLiteral("reviewClearAll"));
    // Adding with nothing ticked is not possible: the button is disabled as soon as the last tick
    // is gone.
    EXPECT_FALSE(one(QStringLiteral("reviewAdd"))->isEnabled());
    // The second box is Telegram, since ChatGPT comes first. The boxes found earlier are still the
    // live ones: clearing the ticks does not rebuild the sheet.
    boxes[1]->setChecked(true);
    pump();
    click(QStringLiteral("reviewAdd"));
    pump();
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].appId, QStringLiteral("telegram"));
    // The source stays with the rule and sets it apart from one the user picked by hand.
    EXPECT_EQ(rules()[0].source, SplitRuleSource::recommended);
    // The version is recorded as applied even though one of the two proposed applications was
    // turned down.
    EXPECT_EQ(state->config().includeApps.lastRecommendedVersionApplied,
              QStringLiteral("recommended_v3_downloads_direct_include_to_vpn"));
    EXPECT_TRUE(screen->showsAllRules());
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Добавлено приложений: 1."));
}

// Takes the add sheet through search, a row without an executable, and the manual file choice,
// both refused and accepted.
TEST_F(FilteringScreenTest, PickerAddsRulesAndManualExecutables)
{
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("discord"), QStringLiteral("Discord")),
                  app(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), QStringLiteral("C:\\G\\chrome.exe"))};
    open();
    click(QStringLiteral("filteringAdd"));
    auto rows = all(QStringLiteral("appPickerRow"));
    ASSERT_EQ(rows.size(), 2); // the browser is not offered here
    shot(QStringLiteral("filtering_picker"));
    auto *search = one<QLineEdit>(QStringLiteral("appPickerSearch"));
    // The search also looks at paths: "C:\T" occurs in Telegram's executable path and in none of
    // the names.
    search->setText(QStringLiteral("C:\\T"));
    pump();
    EXPECT_EQ(all(QStringLiteral("appPickerRow")).size(), 1);
    search->setText(QStringLiteral("zzz"));
    pump();
    EXPECT_EQ(all(QStringLiteral("appPickerRow")).size(), 0);
    EXPECT_EQ(all<QLabel>(QStringLiteral("appPickerNothingFound")).size(), 1);
    // The rows have to come back, because the next step clicks one of them.
    search->clear();
    pump();

    // Discord has no executable: the dialog asks for one under its name; cancelling keeps the sheet.
    clickRow(QStringLiteral("discord"));
    // No answer has been prepared for the file picker, which stands for a cancelled dialog.
    ASSERT_EQ(platform.filePicker.requests.size(), 1);
    EXPECT_EQ(platform.filePicker.requests[0].title, QStringLiteral("Выберите EXE для Discord"));
    EXPECT_EQ(platform.filePicker.requests[0].extensions, QStringList{QStringLiteral("exe")});
    EXPECT_NE(currentBottomSheet(screen), nullptr);
    EXPECT_TRUE(rules().isEmpty());

    // The sheet stayed open after the cancelled choice, so the same row can be clicked again, this
    // time with an answer.
    platform.filePicker.answers = {QStringLiteral("C:\\Games\\Discord.exe")};
    clickRow(QStringLiteral("discord"));
    ASSERT_EQ(rules().size(), 1);
    // The chosen file becomes the executable of the Discord rule, and the rule is marked as a
    // manual entry.
    EXPECT_EQ(rules()[0].executablePath, QStringLiteral("C:\\Games\\Discord.exe"));
    EXPECT_TRUE(rules()[0].isManualEntry);

    // The manual choice reports only a rule that was really added.
    click(QStringLiteral("filteringAdd"));
    platform.filePicker.answers = {QStringLiteral("C:\\Tools\\Gone.exe")};
    // The chosen file does not exist, so the store refuses it and the number of rules must stay at
    // 1.
    missing.insert(QStringLiteral("C:\\Tools\\Gone.exe"));
    // Removes the message of the step before; otherwise the check for an empty text would read
    // that one.
    hideCurrentSnackBar(screen);
    click(QStringLiteral("appPickerChooseExe"));
    pump();
    EXPECT_EQ(currentSnackBarText(screen), QString());
    EXPECT_EQ(rules().size(), 1);
    click(QStringLiteral("filteringAdd"));
    platform.filePicker.answers = {QStringLiteral("C:\\Tools\\My App.exe")};
    click(QStringLiteral("appPickerChooseExe"));
    pump();
    // The name is the file name without its extension: "My App.exe" becomes "My App".
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("My App добавлено вручную."));
    EXPECT_EQ(rules().size(), 2);
    shot(QStringLiteral("filtering_rules"));

    // With nothing in front of ".exe" there is no name to take, so a general one is used.
    EXPECT_EQ(FilteringScreen::displayNameFromExePathForTests(QStringLiteral("C:\\x\\.exe")), QStringLiteral("Ручное приложение"));
}

// Opens the screen on a stored list of a known age and looks whether a scan starts. The limit
// belongs to the refreshing side: at 299 seconds nothing runs, at 300 the scan does. A time in the
// future gives a negative age and no scan.
TEST_F(FilteringScreenTest, SilentRefreshRunsOnlyWhenTheStoredListIsFiveMinutesOld)
{
    const struct {
        const char *name;
        std::optional<int> ageSeconds;
        bool refreshes;
    } cases[] = {
        {"never refreshed", std::nullopt, true},
        {"299 s", 299, false},
        {"300 s", 300, true},
        {"in the future", -60, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshState();
        scan = ScanScript{};
        // Keeps the scan running while the first checks are made, so they show that the stored
        // list is usable before the scan has ended.
        scan.delay = Milliseconds(10000);
        scan.apps = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                     app(QStringLiteral("new"), QStringLiteral("New App"), QStringLiteral("C:\\N\\new.exe"))};
        SplitTunnelingConfig config;
        // One application is stored and the scan would find two, so the size of the list tells
        // later whether the refresh was taken over.
        config.installedApps = {scan.apps[0]};
        if (c.ageSeconds) {
            config.discovery.lastCatalogRefreshAt = secondsAgo(*c.ageSeconds);
        }
        stored(config);

        open();
        // The stored list is shown at once; a refresh runs without the overlay.
        EXPECT_FALSE(screen->isLoading());
        EXPECT_FALSE(screen->isScanning());
        EXPECT_EQ(scans, c.refreshes ? 1 : 0);
        // Exactly the length of the scan: a refresh that was started ends here, and without one
        // nothing changes.
        scheduler.advance(Milliseconds(10000));
        pump();
        EXPECT_EQ(state->config().installedApps.size(), c.refreshes ? 2 : 1);
        EXPECT_EQ(currentSnackBarText(screen), QString());
    }
}

// Both answers must remove the card and what was pending. They differ in the rules: applying adds
// the two proposed applications, postponing adds none.
TEST_F(FilteringScreenTest, PendingUpdateCardAppliesOrPostponesTheNewRecommendations)
{
    const struct {
        const char *button;
        qsizetype rulesAfter;
    } cases[] = {{"filteringPendingApply", 2}, {"filteringPendingLater", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        freshState();
        SplitTunnelingConfig config;
        config.installedApps = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                                app(QStringLiteral("chatgpt"), QStringLiteral("ChatGPT"), QStringLiteral("C:\\C\\ChatGPT.exe"))};
        // An age of 0 seconds keeps the silent refresh from starting, so no scan can change the
        // stored list during the test.
        config.discovery.lastCatalogRefreshAt = secondsAgo(0);
        for (const InstalledAppEntry &entry : config.installedApps) {
            config.includeApps.pendingRecommendedRules.append(
                AppSplitRule::fromInstalledApp(entry, SplitRuleSource::recommended));
        }
        config.includeApps.pendingRecommendedVersion = QStringLiteral("recommended_v4");
        stored(config);

        open();
        ASSERT_EQ(all<QFrame>(QStringLiteral("filteringPendingCard")).size(), 1);
        // Looks through the labels of the card for the full sentence, whose 2 is the number of
        // pending rules.
        bool found = false;
        for (QLabel *label : one<QFrame>(QStringLiteral("filteringPendingCard"))->findChildren<QLabel *>()) {
            found |= label->text() == QStringLiteral("Доступны новые рекомендованные приложения: 2. Применить обновление?");
        }
        EXPECT_TRUE(found);
        shot(QStringLiteral("filtering_pending"));
        // The other mode has nothing pending, so its page shows no card.
        click(QStringLiteral("filteringModeExcludeFromVpn"));
        EXPECT_TRUE(all<QFrame>(QStringLiteral("filteringPendingCard")).isEmpty());
        // The two buttons are on the card, and the card is on this mode's page, so the mode has to
        // be changed back first.
        click(QStringLiteral("filteringModeIncludeToVpn"));

        click(QString::fromLatin1(c.button));
        EXPECT_TRUE(all<QFrame>(QStringLiteral("filteringPendingCard")).isEmpty());
        EXPECT_FALSE(state->hasPendingRecommendedUpdateForMode(SplitTunnelingMode::includeToVpn));
        EXPECT_EQ(rules().size(), c.rulesAfter);
        EXPECT_EQ(all(QStringLiteral("filteringRuleChip")).size(), c.rulesAfter);
    }
}

// Each kind of scan is left hanging, the screen is deleted, and the scan is then allowed to end.
// If the store is still there, it must take the result; if it is gone too, the scan must end
// without using it.
TEST_F(FilteringScreenTest, ClosingTheScreenDuringAScanStillUpdatesTheStore)
{
    enum class Scan { first, autofill, silent };
    const struct {
        const char *name;
        Scan scan; // without a stored list the first scan runs behind the spinner
        bool storeGoesToo; // the app ends while the scan runs
    } cases[] = {
        {"first scan", Scan::first, false},         {"autofill scan", Scan::autofill, false},
        {"silent scan", Scan::silent, false},       {"first scan, app ends", Scan::first, true},
        {"autofill scan, app ends", Scan::autofill, true}, {"silent scan, app ends", Scan::silent, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows have written a catalogue to these settings. Without clearing them, a later
        // "first scan" row would find a stored list and show no spinner.
        platform.settings.values = nlohmann::ordered_json::object();
        freshState();
        scan = ScanScript{};
        scan.apps = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe"))};
        if (c.scan != Scan::first) {
            SplitTunnelingConfig config;
            config.installedApps = {app(QStringLiteral("old"), QStringLiteral("Old"), QStringLiteral("C:\\O\\old.exe"))};
            // 600 seconds is past the limit of 300, so opening starts the silent scan. With 0 it
            // does not, and the scan counted in the autofill rows is the one from the button.
            config.discovery.lastCatalogRefreshAt = secondsAgo(c.scan == Scan::silent ? 600 : 0);
            stored(config);
        }
        scan.delay = Milliseconds(10000);
        open();
        if (c.scan == Scan::autofill) {
            click(QStringLiteral("filteringAutofill"));
            ASSERT_TRUE(screen->isScanning());
            EXPECT_TRUE(one<QFrame>(QStringLiteral("filteringScanningOverlay"))->isVisible());
        } else if (c.scan == Scan::first) {
            // Makes sure that the scan really is waiting; with a finished scan, deleting the
            // screen would prove nothing.
            ASSERT_TRUE(screen->isLoading());
        }
        EXPECT_EQ(scans, 1);

        // The screen goes before the store it refers to, while the scan is suspended in its
        // ten-second sleep.
        delete screen.data();
        if (c.storeGoesToo) {
            state.reset();
        }
        // The sleep ends now, and the code after it runs without the screen.
        scheduler.advance(Milliseconds(10000));
        pump();
        if (c.storeGoesToo) {
            continue; // the scan ends with nothing to write to, and touches nothing
        }
        bool hasTelegram = false;
        for (const InstalledAppEntry &entry : state->config().installedApps) {
            // Telegram comes from the scan alone. The stored list held at most "old", so finding
            // it proves that the result reached the store.
            hasTelegram |= entry.appId == QStringLiteral("telegram");
        }
        EXPECT_TRUE(hasTelegram);
        // A finished autofill scan would normally open its review on the window. With the screen
        // gone, neither a sheet nor a message may appear there.
        EXPECT_TRUE(window.findChildren<BottomSheetOverlay *>().isEmpty());
        EXPECT_TRUE(window.findChildren<SnackBar *>().isEmpty());
    }
}

// The script keeps failing through the whole test. What changes is whether the store has
// applications to fall back on, first none and then one.
TEST_F(FilteringScreenTest, FailedScansKeepTheStoredList)
{
    scan.fail = true;
    open();
    // The first scan failed: the empty list is shown, and the review cannot go on.
    EXPECT_FALSE(screen->isLoading());
    EXPECT_EQ(all<QLabel>(QStringLiteral("filteringEmptyRules")).size(), 1);
    click(QStringLiteral("filteringAutofill"));
    EXPECT_FALSE(screen->isScanning());
    // Autofill scanned again and failed with an empty store, so it gives the reason and opens no
    // sheet.
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Не удалось получить список приложений."));
    EXPECT_EQ(currentBottomSheet(screen), nullptr);

    // With applications stored, a failed scan goes on with them.
    runSync(state->refreshInstalledAppsCatalog(
        {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe"))}));
    pump();
    // Clears away the failure message of the first attempt before the second one.
    hideCurrentSnackBar(screen);
    click(QStringLiteral("filteringAutofill"));
    ASSERT_NE(currentBottomSheet(screen), nullptr);
    EXPECT_EQ(all<QCheckBox>(QStringLiteral("reviewCandidate")).size(), 1);
}

// Opens each of the three sheets, checks its height limits and then drags it off the screen.
TEST_F(FilteringScreenTest, SheetsOpenAtTheirHeightsAndDraggingOneAwayAnswersNothing)
{
    // Each button needs something to offer: Telegram serves the add sheet and the review, Chrome
    // the browser sheet, which would not open without a browser.
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), QStringLiteral("C:\\G\\chrome.exe"))};
    open();
    const struct {
        const char *button;
        double initial, min, max;
    } cases[] = {
        {"filteringAdd", 0.82, 0.45, 0.94},
        {"filteringChooseBrowser", 0.82, 0.45, 0.94},
        {"filteringAutofill", 0.84, 0.5, 0.95},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        click(QString::fromLatin1(c.button));
        BottomSheetOverlay *sheet = currentBottomSheet(screen);
        ASSERT_NE(sheet, nullptr);
        EXPECT_DOUBLE_EQ(sheet->fraction(), c.initial);
        EXPECT_DOUBLE_EQ(sheet->options().minFraction, c.min);
        EXPECT_DOUBLE_EQ(sheet->options().maxFraction, c.max);
        // Asks for more than is allowed; the sheet must stop at its own maximum, 0.94 or 0.95.
        sheet->setFraction(1.0);
        EXPECT_DOUBLE_EQ(sheet->fraction(), c.max);

        // Dragged below its minimum the sheet goes away with no answer: nothing is added or said.
        const qreal top = sheet->handle()->mapToGlobal(QPointF(0, 0)).y();
        sheet->beginDrag(top);
        // A full window height is more than the sheet can measure, with at most 0.95 of it, so the
        // drag ends below the minimum in all three cases.
        sheet->dragTo(top + window.height());
        sheet->endDrag();
        pump();
        // One virtual second for the sheet to finish closing before the check that none is open.
        scheduler.advance(Milliseconds(1000));
        pump();
        EXPECT_EQ(currentBottomSheet(screen), nullptr);
        EXPECT_TRUE(rules().isEmpty());
        EXPECT_EQ(currentSnackBarText(screen), QString());
    }
}

TEST_F(FilteringScreenTest, BrowserPickerOffersOnlyBrowsersAndAddPickerOnlyOrdinaryApps)
{
    // Both extra entries have an executable like Telegram, so their flags are what keeps them out
    // of the pickers.
    InstalledAppEntry hidden = app(QStringLiteral("hidden"), QStringLiteral("Hidden"), QStringLiteral("C:\\H\\hidden.exe"));
    hidden.isVisibleToUser = false;
    InstalledAppEntry system = app(QStringLiteral("system"), QStringLiteral("System Tool"), QStringLiteral("C:\\S\\tool.exe"));
    system.isSystemApp = true;
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  hidden, system};
    open();

    click(QStringLiteral("filteringChooseBrowser"));
    // Without any browser the button gives a message instead of opening an empty sheet.
    EXPECT_EQ(currentBottomSheet(screen), nullptr);
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Браузеры не найдены."));

    // Puts a browser into the store directly, with no new scan; the open screen has to notice the
    // change by itself.
    runSync(state->refreshInstalledAppsCatalog(
        {discovered[0], hidden, system,
         app(QStringLiteral("chrome"), QStringLiteral("Google Chrome"), QStringLiteral("C:\\G\\chrome.exe"))}));
    pump();
    click(QStringLiteral("filteringChooseBrowser"));
    ASSERT_NE(currentBottomSheet(screen), nullptr);
    ASSERT_EQ(all(QStringLiteral("appPickerRow")).size(), 1);
    EXPECT_EQ(all(QStringLiteral("appPickerRow"))[0]->property("appId").toString(), QStringLiteral("chrome"));
    // The browser sheet has no button for choosing a file by hand, unlike the add sheet.
    EXPECT_TRUE(all(QStringLiteral("appPickerChooseExe")).isEmpty());
    shot(QStringLiteral("filtering_browser_picker"));
    clickRow(QStringLiteral("chrome"));
    scheduler.advance(Milliseconds(1000));
    pump();
    EXPECT_EQ(currentBottomSheet(screen), nullptr); // added, so the sheet closed
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].appId, QStringLiteral("chrome"));

    // The add picker: no browser, no hidden or system application.
    click(QStringLiteral("filteringAdd"));
    QStringList offered;
    for (QWidget *row : all(QStringLiteral("appPickerRow"))) {
        offered.append(row->property("appId").toString());
    }
    EXPECT_EQ(offered, QStringList{QStringLiteral("telegram")});
    clickRow(QStringLiteral("telegram"));
    scheduler.advance(Milliseconds(1000));
    pump();

    // A rule of the active mode shows a check and cannot be added twice; the other mode can take it.
    const struct {
        const char *mode;
        bool enabled;
    } modes[] = {{"filteringModeIncludeToVpn", false}, {"filteringModeExcludeFromVpn", true}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.mode);
        click(QString::fromLatin1(m.mode));
        click(QStringLiteral("filteringAdd"));
        // Of the four stored applications Telegram is the one left: the hidden, the system and the
        // browser entries are not offered in either mode.
        ASSERT_EQ(all(QStringLiteral("appPickerRow")).size(), 1);
        EXPECT_EQ(all(QStringLiteral("appPickerRow"))[0]->isEnabled(), m.enabled);
        EXPECT_EQ(all<QLabel>(QStringLiteral("appPickerChecked")).size(), m.enabled ? 0 : 1);
        // The sheet is closed without an answer, so the second round does not find the first one's
        // sheet still open.
        closeBottomSheet(currentBottomSheet(screen)->findChild<QWidget *>(QStringLiteral("appPickerSheet")));
        scheduler.advance(Milliseconds(1000));
        pump();
    }
}

// Repeats the main steps in English. The language is set before the screen is built, and at the
// end it changes while the screen is open.
TEST_F(FilteringScreenTest, EnglishTexts)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("discord"), QStringLiteral("Discord"))};
    open();
    EXPECT_EQ(one<QLabel>(QStringLiteral("filteringTitle"))->text(), QStringLiteral("App filtering"));
    EXPECT_EQ(one<QLabel>(QStringLiteral("filteringEmptyRules"))->text(),
              QStringLiteral("No selected apps yet. Add apps manually or use autofill."));
    EXPECT_EQ(one(QStringLiteral("filteringAutofill"))->text(), QStringLiteral("Autofill (beta)"));

    click(QStringLiteral("filteringAutofill"));
    // Discord has no executable, so Telegram is the single candidate.
    EXPECT_EQ(one(QStringLiteral("reviewAdd"))->text(), QStringLiteral("Add (1)"));
    click(QStringLiteral("reviewAdd"));
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Apps added: 1."));
    EXPECT_EQ(one<QFrame>(QStringLiteral("filteringRuleChip"))->toolTip(), QStringLiteral("Recommended"));

    click(QStringLiteral("filteringAdd"));
    clickRow(QStringLiteral("discord"));
    ASSERT_EQ(platform.filePicker.requests.size(), 1);
    EXPECT_EQ(platform.filePicker.requests[0].title, QStringLiteral("Choose EXE for Discord"));
    // The file choice had no answer, which leaves the sheet open; it has to go before the add
    // button is used again.
    closeBottomSheet(currentBottomSheet(screen)->findChild<QWidget *>(QStringLiteral("appPickerSheet")));
    scheduler.advance(Milliseconds(1000));
    pump();
    click(QStringLiteral("filteringAdd"));
    platform.filePicker.answers = {QStringLiteral("C:\\Tools\\My App.exe")};
    click(QStringLiteral("appPickerChooseExe"));
    pump();
    // A file chosen without a row has no application to name, so the title is the general one.
    EXPECT_EQ(platform.filePicker.requests.last().title, QStringLiteral("Choose app EXE"));
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("My App was added manually."));

    // Five more rules join Telegram and My App, which makes the 7 in the text below, one above the
    // collapsed limit of 6.
    for (int i = 0; i < 5; ++i) {
        (void)runSync(state->addUserAppRule(app(QStringLiteral("app%1").arg(i), QStringLiteral("App %1").arg(i),
                                          QStringLiteral("C:\\A\\app%1.exe").arg(i)),
                                      SplitTunnelingMode::includeToVpn));
    }
    pump();
    // The review opened the list fully.
    EXPECT_EQ(one(QStringLiteral("filteringShowAllToggle"))->text(), QStringLiteral("Collapse \u25B4"));
    click(QStringLiteral("filteringShowAllToggle"));
    EXPECT_EQ(one(QStringLiteral("filteringShowAllToggle"))->text(), QStringLiteral("Show all (7) \u25BE"));
    click(QStringLiteral("filteringClear"));
    click(QStringLiteral("filteringClearConfirm"));
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("The list was cleared."));
    shot(QStringLiteral("filtering_english"));

    // A change of language redraws the open screen, as the root asks it to.
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::russian));
    // This screen stands in a plain window without the application's root, so the event is sent by
    // hand; sendEvent delivers it before it returns.
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(screen, &languageChange);
    pump();
    EXPECT_EQ(one<QLabel>(QStringLiteral("filteringTitle"))->text(), QStringLiteral("Фильтрация приложений"));
    EXPECT_EQ(one(QStringLiteral("filteringAutofill"))->text(), QStringLiteral("Автозаполнение (beta)"));
}

// Open under the root when the settings change: the screen takes the new language
// and its title the new theme's colour, whenever it was built.
TEST_F(FilteringScreenTest, AnOpenScreenTakesTheNewLanguageAndThemeFromTheRoot)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    (void)runSync(settings.setLanguage(LocalLanguage::russian));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::dark));
    // The root builds the screen through this function and owns it, so the fixture's own pointer
    // stays null. The local name hides the helper app() from here on.
    auto app = std::make_unique<VpnClientApp>(
        &settings, [this] { return new FilteringScreen(*state, std::make_unique<ScriptedCatalog>(&scan)); });
    VpnClientApp &root = *app;
    root.resize(390, 860);
    root.show();
    pump();
    auto *title = root.findChild<QLabel *>(QStringLiteral("filteringTitle"));
    ASSERT_NE(title, nullptr);
    // Colours from a style sheet reach the palette when the widget is polished, so this comes
    // before the palette is read.
    title->ensurePolished();
    EXPECT_EQ(title->text(), QStringLiteral("Фильтрация приложений"));
    EXPECT_EQ(title->palette().color(title->foregroundRole()), AppTheme::darkTheme().appBarForeground);

    (void)runSync(settings.setLanguage(LocalLanguage::english));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::light));
    pump();
    // The label found before the change is read again: the screen has to update it in place, and
    // it needs polishing once more for the new theme's colour.
    title->ensurePolished();
    EXPECT_EQ(title->text(), QStringLiteral("App filtering"));
    EXPECT_EQ(title->palette().color(title->foregroundRole()), AppTheme::lightTheme().appBarForeground);
    // The root's own route ends with it; its awaiter is told on the scheduler's next turn.
    app.reset();
    pump();
}

// Under the root, the change that finds that the file takes no write shows the
// file's own notice, with its path, and nothing over it; each change after it is
// said not saved.
TEST_F(FilteringScreenTest, TheChangeThatFindsTheFileUnusableShowsOnlyTheFilesNotice)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    (void)runSync(settings.setLanguage(LocalLanguage::english));
    auto app = std::make_unique<VpnClientApp>(
        &settings, [this] { return new FilteringScreen(*state, std::make_unique<ScriptedCatalog>(&scan)); });
    app->resize(390, 860);
    app->show();
    pump();
    // Clicks the exclude choice that is visible and not about to be deleted, and returns after the
    // first one; having found none is a failure.
    const auto chooseExclude = [&] {
        // The one on screen now: a redraw builds the cards anew.
        for (auto *choice : app->findChildren<QPushButton *>(QStringLiteral("filteringModeExcludeFromVpn"))) {
            if (choice->isVisibleTo(app.get()) && !isDisposed(choice)) {
                choice->click();
                pump();
                return;
            }
        }
        ADD_FAILURE() << "no mode choice";
    };
    // Refused from here on, after the root has opened and the language has been saved.
    platform.settings.failWrites = true;
    chooseExclude();
    const QStringList first = shownSnackBarTexts(*app);
    // Counts all messages on show and not just the top one, so a second message above or below the
    // notice would fail the test.
    ASSERT_EQ(first.size(), 1) << first.join(QStringLiteral(" | ")).toStdString();
    // The path between the two fixed parts depends on where the settings are, so just the
    // beginning and the end are compared.
    EXPECT_TRUE(first.first().startsWith(QStringLiteral("Settings cannot be saved: the file ")));
    EXPECT_TRUE(first.first().endsWith(QStringLiteral(" cannot be used.")));
    // The next check reads all messages again and must not meet this one.
    dismissSnackBars(*app);
    pump();
    // The exclude mode is already active, yet choosing it again must still be answered with the
    // message about the change not being saved.
    chooseExclude();
    EXPECT_EQ(shownSnackBarTexts(*app), QStringList{QStringLiteral("The change was not saved: it applies until Tovra is closed.")});
    platform.settings.failWrites = false;
    // The root and its screen go before the fixture's store, and the pump then lets the waiting
    // routes end.
    app.reset();
    pump();
}

// Under the root's style sheet the mode choices stay outlined choices on the card
// in both themes: a filled button's colour would hide the primary-coloured marks
// that tell the chosen mode.
TEST_F(FilteringScreenTest, ModeChoicesAreOutlinedOnTheCardUnderTheAppStyle)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    (void)runSync(settings.setLanguage(LocalLanguage::english));
    // Each theme gets a root of its own, built after the theme was set and taken down before the
    // next round.
    for (const LocalAppThemeMode mode : {LocalAppThemeMode::dark, LocalAppThemeMode::light}) {
        (void)runSync(settings.setThemeMode(mode));
        const AppTheme &theme = mode == LocalAppThemeMode::dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
        SCOPED_TRACE(mode == LocalAppThemeMode::dark ? "dark" : "light");
        auto app = std::make_unique<VpnClientApp>(
            &settings, [this] { return new FilteringScreen(*state, std::make_unique<ScriptedCatalog>(&scan)); });
        app->resize(390, 860);
        app->show();
        pump();
        for (const char *name : {"filteringModeIncludeToVpn", "filteringModeExcludeFromVpn"}) {
            auto *choice = app->findChild<QPushButton *>(QString::fromLatin1(name));
            ASSERT_NE(choice, nullptr) << name;
            // A format without transparency makes each pixel opaque, so it can equal the theme's
            // colour exactly.
            const QImage image = choice->grab().toImage().convertToFormat(QImage::Format_RGB32);
            qint64 filled = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    filled += QColor(image.pixel(x, y)) == theme.filledButtonBackground;
                }
            }
            // The marks may use this colour, so some pixels are allowed, but fewer than a tenth: a
            // button of 300 by 100 has 30000 pixels and may have up to 2999 of them. A filled
            // button would have far more.
            EXPECT_LT(filled, qint64(image.width()) * image.height() / 10) << name;
        }
        app.reset();
        pump();
    }
}

// The screen, its review and picker sheets and its question, in each language and
// theme: every label and button whole, each button's label inside its pill.
TEST_F(FilteringScreenTest, EveryButtonLabelFitsInEachLanguageAndTheme)
{
    // One application with an executable and one without, so the review has a candidate and the
    // picker shows both kinds of row.
    discovered = {app(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("C:\\T\\Telegram.exe")),
                  app(QStringLiteral("discord"), QStringLiteral("Discord"))};
    const std::pair<LocalLanguage, const char *> languages[] = {
        {LocalLanguage::russian, "ru"}, {LocalLanguage::english, "en"}, {LocalLanguage::spanish, "es"},
        {LocalLanguage::portuguese, "pt"}};
    for (const auto &[language, code] : languages) {
        for (const bool dark : {true, false}) {
            const QString name = QStringLiteral("buttons_%1_%2").arg(QLatin1String(code), dark ? "dark" : "light");
            SCOPED_TRACE(name.toStdString());
            (void)runSync(LocalSettingsState::instance().setLanguage(language));
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            // Deletes the last round's screen, so the new one is built in the language and theme
            // just set. The settings are kept.
            freshState();
            open();
            // Lets the layout settle first, then tests the whole window, since sheets and dialogs
            // are placed on it and not inside the screen.
            const auto check = [&](const QString &step) {
                pump();
                expectTextsFit(&window, &window);
                shot(name + QLatin1Char('_') + step);
            };
            check(QStringLiteral("empty"));
            click(QStringLiteral("filteringAutofill"));
            check(QStringLiteral("review"));
            click(QStringLiteral("reviewAdd"));
            // Gives the review a virtual second to close, or it would still cover the rules in
            // this step.
            scheduler.advance(Milliseconds(1000));
            check(QStringLiteral("rules"));
            click(QStringLiteral("filteringAdd"));
            check(QStringLiteral("picker"));
            closeBottomSheet(currentBottomSheet(screen)->findChild<QWidget *>(QStringLiteral("appPickerSheet")));
            scheduler.advance(Milliseconds(1000));
            pump();
            click(QStringLiteral("filteringClear"));
            check(QStringLiteral("clear"));
            // Confirming also prepares the next round: the rules are kept in the shared settings,
            // and its "empty" step needs them gone.
            click(QStringLiteral("filteringClearConfirm"));
            // Five virtual seconds let the dialog and any message go. They sit on the window,
            // where replacing the screen would not remove them.
            scheduler.advance(Milliseconds(5000));
            pump();
        }
    }
    // The last round ends in the light theme, so the dark one is put back.
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
