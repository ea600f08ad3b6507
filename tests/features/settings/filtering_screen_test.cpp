#include "features/settings/presentation/filtering_screen.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace tovra {
namespace {

// Discovery that answers with what the test gives it, counting the scans.
class ScriptedCatalog : public SplitAppCatalogService {
public:
    explicit ScriptedCatalog(QList<InstalledAppEntry> *apps, int *scans) : _apps(apps), _scans(scans) {}
    QCoro::Task<QList<InstalledAppEntry>> loadCatalog() override
    {
        ++*_scans;
        QList<InstalledAppEntry> copy = *_apps; // co_return of an lvalue moves from it
        co_return copy;
    }

private:
    QList<InstalledAppEntry> *_apps;
    int *_scans;
};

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

class FilteringScreenTest : public ::testing::Test {
protected:
    FilteringScreenTest()
    {
        Scheduler::setInstance(&scheduler);
        LocalSettingsState::resetInstanceForTests();
        state = std::make_unique<SplitTunnelingState>(platform.settings, [this](QString path) -> QCoro::Task<bool> {
            co_return !missing.contains(path);
        });
        window.resize(390, 860);
    }
    ~FilteringScreenTest() override
    {
        delete screen.data();
        Scheduler::setInstance(nullptr);
    }

    void open()
    {
        screen = new FilteringScreen(*state, std::make_unique<ScriptedCatalog>(&discovered, &scans), &window);
        screen->resize(390, 860);
        window.show();
        screen->show();
        pump();
    }
    void pump()
    {
        for (int i = 0; i < 30; ++i) {
            QApplication::processEvents();
            scheduler.runDue();
        }
    }
    template<typename T = QWidget>
    QList<T *> all(const QString &name) const
    {
        QList<T *> found;
        for (T *w : window.findChildren<T *>(name)) {
            if (w->isVisibleTo(&window) && !isDisposed(w)) {
                found.append(w);
            }
        }
        return found;
    }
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
        ASSERT_NE(button, nullptr);
        button->click();
        pump();
    }
    void shot(const QString &name)
    {
        const QString dir = QStringLiteral(TOVRA_SOURCE_DIR "/build-discovery/screens");
        QDir().mkpath(dir);
        window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    QList<AppSplitRule> rules() const { return state->visibleRulesForMode(state->config().activeMode); }

    ManualScheduler scheduler;
    FakePlatform platform;
    std::unique_ptr<SplitTunnelingState> state;
    QWidget window;
    QPointer<FilteringScreen> screen;
    QList<InstalledAppEntry> discovered;
    QSet<QString> missing;
    int scans = 0;
};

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
    EXPECT_FALSE(one(QStringLiteral("filteringClear"))->isEnabled());
    shot(QStringLiteral("filtering_empty"));

    for (int i = 0; i < 7; ++i) {
        runSync(state->addUserAppRule(app(QStringLiteral("app%1").arg(i), QStringLiteral("App %1").arg(i),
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
    EXPECT_EQ(rules().size(), 6);
    click(QStringLiteral("filteringClear"));
    click(QStringLiteral("filteringClearConfirm"));
    EXPECT_TRUE(rules().isEmpty());
    EXPECT_FALSE(screen->showsAllRules());
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Список очищен."));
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
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0]->property("appId").toString(), QStringLiteral("chatgpt")); // AI before messengers
    EXPECT_EQ(one(QStringLiteral("reviewAdd"))->text(), QStringLiteral("Добавить (2)"));
    shot(QStringLiteral("filtering_review"));
    click(QStringLiteral("reviewClearAll"));
    EXPECT_FALSE(one(QStringLiteral("reviewAdd"))->isEnabled());
    boxes[1]->setChecked(true);
    pump();
    click(QStringLiteral("reviewAdd"));
    pump();
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].appId, QStringLiteral("telegram"));
    EXPECT_EQ(rules()[0].source, SplitRuleSource::recommended);
    EXPECT_EQ(state->config().includeApps.lastRecommendedVersionApplied,
              QStringLiteral("recommended_v3_downloads_direct_include_to_vpn"));
    EXPECT_TRUE(screen->showsAllRules());
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("Добавлено приложений: 1."));
}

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
    search->setText(QStringLiteral("C:\\T"));
    pump();
    EXPECT_EQ(all(QStringLiteral("appPickerRow")).size(), 1);
    search->setText(QStringLiteral("zzz"));
    pump();
    EXPECT_EQ(all(QStringLiteral("appPickerRow")).size(), 0);
    EXPECT_EQ(all<QLabel>(QStringLiteral("appPickerNothingFound")).size(), 1);
    search->clear();
    pump();

    // Discord has no executable: the dialog asks for one under its name; cancelling keeps the sheet.
    for (QWidget *row : all(QStringLiteral("appPickerRow"))) {
        if (row->property("appId") == QStringLiteral("discord")) {
            static_cast<QPushButton *>(row)->click();
        }
    }
    pump();
    ASSERT_EQ(platform.filePicker.requests.size(), 1);
    EXPECT_EQ(platform.filePicker.requests[0].title, QStringLiteral("Выберите EXE для Discord"));
    EXPECT_EQ(platform.filePicker.requests[0].extensions, QStringList{QStringLiteral("exe")});
    EXPECT_NE(currentBottomSheet(screen), nullptr);
    EXPECT_TRUE(rules().isEmpty());

    platform.filePicker.answers = {QStringLiteral("C:\\Games\\Discord.exe")};
    for (QWidget *row : all(QStringLiteral("appPickerRow"))) {
        if (row->property("appId") == QStringLiteral("discord")) {
            static_cast<QPushButton *>(row)->click();
        }
    }
    pump();
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].executablePath, QStringLiteral("C:\\Games\\Discord.exe"));
    EXPECT_TRUE(rules()[0].isManualEntry);

    // The manual choice reports only a rule that was really added.
    click(QStringLiteral("filteringAdd"));
    platform.filePicker.answers = {QStringLiteral("C:\\Tools\\Gone.exe")};
    missing.insert(QStringLiteral("C:\\Tools\\Gone.exe"));
    hideCurrentSnackBar(screen);
    click(QStringLiteral("appPickerChooseExe"));
    pump();
    EXPECT_EQ(currentSnackBarText(screen), QString());
    EXPECT_EQ(rules().size(), 1);
    click(QStringLiteral("filteringAdd"));
    platform.filePicker.answers = {QStringLiteral("C:\\Tools\\My App.exe")};
    click(QStringLiteral("appPickerChooseExe"));
    pump();
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("My App добавлено вручную."));
    EXPECT_EQ(rules().size(), 2);
    shot(QStringLiteral("filtering_rules"));

    EXPECT_EQ(FilteringScreen::_displayNameFromExePath(QStringLiteral("C:\\x\\.exe")), QStringLiteral("Ручное приложение"));
}

} // namespace
} // namespace tovra
