/*
 * Drives the update screen and the update banner through a real AppUpdater that talks to a fake
 * backend, fake platform settings and a fake host channel. The backend serves a signed catalogue
 * with one release newer than the installed build, plus the matching installer file. Tests run
 * check() and download() or click widgets, then read texts, buttons and colours by object name.
 * Two tests place the screen under the application root to follow language, theme and snack bars.
 * The updater is a process-wide instance, so SetUp installs a fresh one and TearDown resets the
 * shared state.
 */
#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "app/vpn_client_app.h"
#include "core/updates/app_updater.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "shared/widgets/app_update_banner.h"
#include "tests/core/updates/update_signing.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/shown_snack_bars.h"
#include "tests/support/temp_dir.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::testing;

namespace {

// A coroutine that finishes at once, for the callbacks that must return a task. Passed to the
// screen, false stands for a VPN that is still up and makes Install end in an error.
QCoro::Task<bool> answer(bool value)
{
    co_return value;
}

// Plays the native side of the update channel. It reports build 10, one below the build 11 in the
// catalogue, so a release is on offer; any method other than "version" is answered as not
// implemented.
QCoro::Task<EncodableValue> hostReply(MethodCall call)
{
    if (call.method == QLatin1String("version")) {
        co_return EncodableValue(makeEncodableMap({{"version", "1.0.5"}, {"build", 10}}));
    }
    throw MethodNotImplementedError();
}

class UpdatesScreenTest : public ::testing::Test {
protected:
    // The scheduler and theme go in before any updater or widget exists. The updater is built
    // last, once the catalogue, the installer and the host handler it may ask for are in place.
    void SetUp() override
    {
        Scheduler::setInstance(&scheduler);
        applyAppTheme(AppTheme::darkTheme());
        // The digest and the size in the catalogue entry are taken from these same 4096 bytes, so
        // the served file matches its entry. Changing the bytes alone keeps the test valid, since
        // both values are computed from them.
        installer = QByteArray(4096, 'i');
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
        auto entry = releaseEntry(backend.origin(), QStringLiteral("1.0.6"), 11, digest, installer.size());
        // Only English notes are given, so the Russian test can expect an empty notes label. The
        // markup in them lets the English test see whether tags are shown as text or rendered.
        entry["notesRu"] = "";
        entry["notesEn"] = "<b>Faster</b> connects";
        // The envelope is signed with the key whose public half goes into the options below; a
        // payload signed by another key would not stand for a valid catalogue.
        backend.on("GET", QStringLiteral("/app-updates/latest.json"),
                   FakeReply::text(200, key.envelope(payloadWith(entry)), "application/json"));
        backend.on("GET", QStringLiteral("/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"),
                   FakeReply::text(200, installer, "application/octet-stream"));
        hostChannel.setAsyncMethodCallHandler([](MethodCall call) { return hostReply(std::move(call)); });

        // The options point at fixture members and capture the fixture itself, so the updater must
        // not outlive it. The reset in TearDown runs while those members still exist.
        AppUpdaterOptions options;
        options.origin = backend.origin();
        options.publicKey = key.publicKeyBase64();
        options.settings = &platform.settings;
        options.updateFolder = [this] { return dir.filePath(QStringLiteral("tovra_updates")); };
        options.native = std::make_unique<NativeAppUpdate>([this] { return &messenger; });
        options.closeApplication = [] { return answer(true); };
        // Ownership moves to the process-wide slot; tests and widgets then reach the updater
        // through AppUpdater::instance().
        AppUpdater::setInstanceForTests(std::make_unique<AppUpdater>(std::move(options)));
    }
    void TearDown() override { processWide.resetAll(); }

    template<typename T>
    static T *child(QWidget &root, const char *name)
    {
        return root.findChild<T *>(QString::fromLatin1(name));
    }
    // A hidden label reads as an empty string, the same as a missing one, so one comparison checks
    // both text and visibility. isVisibleTo() asks whether the label would show if the root did,
    // which works for screens that are never shown.
    static QString text(QWidget &root, const char *name)
    {
        auto *label = child<QLabel>(root, name);
        return label && label->isVisibleTo(&root) ? label->text() : QString();
    }
    // Lists the buttons in the fixed order of the names here, not by their place in the layout,
    // and marks a disabled one in its text. One list comparison thus covers which buttons show,
    // what they say and whether they can be pressed.
    static QStringList visibleButtons(QWidget &root)
    {
        QStringList out;
        for (const char *name : {"appUpdatesAllowInstall", "appUpdatesInstall", "appUpdatesDownload", "appUpdatesCheck"}) {
            auto *button = child<QPushButton>(root, name);
            if (button->isVisibleTo(&root)) {
                out << button->text() + (button->isEnabled() ? "" : " (disabled)");
            }
        }
        return out;
    }
    // Saves a picture for a person to look at; the tests do not compare it. The folder comes from
    // the environment, or from the temp directory when the variable is unset, and grab() renders
    // the widget without a visible window.
    static void savePng(QWidget &widget, const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QDir::tempPath()) + "/screenshots";
        QDir().mkpath(folder);
        widget.grab().save(folder + "/" + name + ".png");
    }

    // Members are built in this order and destroyed in reverse: the platform needs the directory's
    // path, and the host channel needs the messenger.
    TempDir dir;
    FakePlatform platform{dir.path()};
    ManualScheduler scheduler;
    FakeBackend backend;
    UpdateSigningKey key;
    BinaryMessenger messenger;
    MethodChannel hostChannel{QString::fromLatin1(kAppUpdateChannel), &messenger};
    QByteArray installer;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

TEST_F(UpdatesScreenTest, TextsAndButtonsFollowThePhaseInRussian)
{
    // The false answer is not used until Install is clicked further down.
    AppUpdatesScreen screen([] { return answer(false); });
    screen.resize(390, 860);
    EXPECT_EQ(text(screen, "appUpdatesTitle"), QStringLiteral("Обновление Tovra"));
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Проверьте наличие новой версии."));
    EXPECT_EQ(visibleButtons(screen), QStringList{QStringLiteral("Проверить обновления")});

    // With automatic download off, check() stops at the offered release. That makes the phase
    // between "available" and "ready" visible, which the default setting would run straight
    // through.
    platform.settings.setBool(QString::fromLatin1(AppUpdater::kAutoDownloadKey), false);
    runSync(AppUpdater::instance().check());
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Доступна версия 1.0.6"));
    EXPECT_EQ(text(screen, "appUpdatesInstalledVersion"), QStringLiteral("Установлена версия 1.0.5"));
    EXPECT_EQ(text(screen, "appUpdatesNotes"), QString()) << "English-only notes are not shown to a Russian reader";
    EXPECT_FALSE(child<QCheckBox>(screen, "appUpdatesAutoDownload")->isChecked());
    EXPECT_EQ(visibleButtons(screen), (QStringList{QStringLiteral("Скачать обновление"), QStringLiteral("Проверить обновления")}));

    // The download is verified against the catalogue entry, after which the download button gives
    // way to Install.
    runSync(AppUpdater::instance().download());
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Версия 1.0.6 готова к установке."));
    EXPECT_EQ(visibleButtons(screen), (QStringList{QStringLiteral("Установить"), QStringLiteral("Проверить обновления")}));

    // The VPN is up: the error shows and Install stays.
    child<QPushButton>(screen, "appUpdatesInstall")->click();
    // The click returns before the screen's callback and the updater have finished, so events are
    // pumped until the error code appears. Deferred deletes are left alone meanwhile.
    ASSERT_TRUE(pumpEventsUntil([] { return AppUpdater::instance().errorCode().has_value(); }, /*flushDeletes=*/false));
    EXPECT_EQ(text(screen, "appUpdatesError"),
              QStringLiteral("Перед установкой отключите VPN в Tovra. После обновления можно будет подключиться снова."));
    // The refusal does not discard the downloaded file: Install is still offered without another
    // download.
    EXPECT_EQ(visibleButtons(screen), (QStringList{QStringLiteral("Установить"), QStringLiteral("Проверить обновления")}));
    savePng(screen, "updates_screen_ru_vpn_active");
}

TEST_F(UpdatesScreenTest, EnglishForOtherLanguagesWithPlainTextNotesAndProgress)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::spanish));
    // Spanish is set, and the screen answers in English: its texts have a Russian form and an
    // English one for other languages.
    AppUpdatesScreen screen([] { return answer(true); });
    screen.resize(390, 860);
    AppUpdateBanner banner([](QWidget *) {});
    EXPECT_FALSE(banner.isVisibleTo(nullptr)) << "no release, no banner";

    // Holds back the installer's reply. Automatic download is on by default here, so check()
    // continues into the download and stays there until the reply is released, which gives a
    // steady state to inspect.
    HeldReply held = backend.holdNext("GET", QStringLiteral("/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"));
    // The task is kept and awaited only after the release below; running it to its end here would
    // wait for a reply that is being held.
    QCoro::Task<void> check = AppUpdater::instance().check();
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Downloading update…"));
    EXPECT_EQ(text(screen, "appUpdatesPercent"), QStringLiteral("0%"));
    EXPECT_EQ(child<QProgressBar>(screen, "appUpdatesProgress")->maximum(), 100);
    // While bytes are coming in, the check button is the one button left and it is disabled, and
    // the automatic download box is locked as well.
    EXPECT_EQ(visibleButtons(screen), QStringList{QStringLiteral("Check for updates (disabled)")});
    EXPECT_FALSE(child<QCheckBox>(screen, "appUpdatesAutoDownload")->isEnabled());
    EXPECT_EQ(text(screen, "appUpdatesNotes"), QStringLiteral("<b>Faster</b> connects"));
    // Notes come from the catalogue, so the label has to treat them as plain text; otherwise Qt
    // could take the tags for rich text.
    EXPECT_EQ(child<QLabel>(screen, "appUpdatesNotes")->textFormat(), Qt::PlainText);
    EXPECT_EQ(child<QLabel>(banner, "appUpdateBannerTitle")->text(), QStringLiteral("Update available"));
    // Unlike the title, the button goes through the app's string table and so appears in Spanish.
    // The second check makes sure that the translation exists and did not fall back to the key.
    EXPECT_EQ(child<QPushButton>(banner, "appUpdateBannerOpen")->text(), translateCurrentAppString(QStringLiteral("Open")));
    EXPECT_NE(child<QPushButton>(banner, "appUpdateBannerOpen")->text(), QStringLiteral("Open"));
    savePng(screen, "updates_screen_en_downloading");

    // Lets the reply through and then runs the same check() to its end, which now includes the
    // finished download.
    held.release();
    runSync(std::move(check));
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Version 1.0.6 is ready to install."));
    EXPECT_EQ(child<QLabel>(banner, "appUpdateBannerTitle")->text(), QStringLiteral("Update ready"));
    banner.resize(390, 64);
    savePng(banner, "update_banner_en_ready");
    savePng(screen, "updates_screen_en_ready");
}

TEST_F(UpdatesScreenTest, AFailedDownloadStaysOfferedAndTheBannerGoesWithTheRelease)
{
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    platform.settings.setBool(QString::fromLatin1(AppUpdater::kAutoDownloadKey), false);
    AppUpdatesScreen screen([] { return answer(true); });
    QWidget shell;
    // The banner belongs to the shell, and visibility is asked relative to it, so the shell itself
    // never has to be shown.
    auto *banner = new AppUpdateBanner([](QWidget *) {}, &shell);

    runSync(AppUpdater::instance().check());
    ASSERT_TRUE(banner->isVisibleTo(&shell));
    EXPECT_EQ(child<QLabel>(*banner, "appUpdateBannerTitle")->text(), QStringLiteral("Update available"));

    // Replaces the good installer reply from SetUp. The catalogue is untouched, so the release
    // stays known while its file can no longer be fetched.
    backend.on("GET", QStringLiteral("/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"), FakeReply::json(404, "{}"));
    runSync(AppUpdater::instance().download());
    ASSERT_EQ(AppUpdater::instance().phase(), AppUpdatePhase::error);
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Could not get the update."));
    // A 404 for the file is told with the text for an invalid update, not the one about the
    // internet connection.
    EXPECT_EQ(text(screen, "appUpdatesError"), QStringLiteral("Could not verify the update. Please download it again."));
    // Download is offered again after the failure, so the user can retry without a new check.
    EXPECT_EQ(visibleButtons(screen), (QStringList{QStringLiteral("Download update"), QStringLiteral("Check for updates")}));
    EXPECT_TRUE(banner->isVisibleTo(&shell)) << "the release is still held";

    // A correctly signed catalogue that names no platform means there is no release, not an error.
    // The check therefore clears both the earlier failure and the held release, and the banner
    // goes with them.
    backend.on("GET", QStringLiteral("/app-updates/latest.json"),
               FakeReply::text(200, key.envelope(R"({"schemaVersion":1,"platforms":{}})"), "application/json"));
    runSync(AppUpdater::instance().check());
    EXPECT_EQ(text(screen, "appUpdatesStatus"), QStringLiteral("Tovra is up to date."));
    EXPECT_EQ(text(screen, "appUpdatesError"), QString());
    EXPECT_EQ(visibleButtons(screen), QStringList{QStringLiteral("Check for updates")});
    EXPECT_FALSE(banner->isVisibleTo(&shell));
    // Hiding is not the whole of it: the banner must also ask for no height, so a layout leaves no
    // gap where it was.
    EXPECT_EQ(banner->sizeHint().height(), 0);
}

TEST(AppUpdateErrorTextTest, EveryCodeHasItsTextAndUnknownCodesFallBack)
{
    struct Case {
        const char *code;
        const char *russian;
        const char *english;
    };
    // The connection text is shared: UPDATE_NETWORK, UPDATE_DOWNLOAD and
    // UPDATE_PREVIOUS_INSTALL_FAILED expect the same sentence. A new code that needs its own
    // wording has to get a row here, or it would go unnoticed among those that share it.
    const Case cases[] = {
        {"UPDATE_INSTALL_PERMISSION_REQUIRED",
         "Разрешите установку обновлений для Tovra в открывшихся настройках, затем вернитесь и нажмите «Установить».",
         "Allow Tovra to install updates in system settings, then return and tap Install."},
        {"UPDATE_VPN_ACTIVE", "Перед установкой отключите VPN в Tovra. После обновления можно будет подключиться снова.",
         "Disconnect VPN in Tovra before installing. You can reconnect after the update."},
        {"INVALID_UPDATE", "Не удалось проверить файл обновления. Попробуйте скачать его ещё раз.",
         "Could not verify the update. Please download it again."},
        {"UPDATE_CLOSE_FAILED", "Не удалось завершить работу Tovra. Отключите VPN и повторите установку.",
         "Could not close Tovra. Disconnect VPN and try installing again."},
        {"UPDATE_SAVE_SETTINGS", "Не удалось сохранить выбор. Попробуйте ещё раз.", "Could not save your preference. Try again."},
        {"UPDATE_INSTALL_PERMISSION_OPEN",
         "Не удалось открыть настройки. Разрешите установку обновлений для Tovra в настройках Android.",
         "Could not open settings. Allow Tovra to install updates in Android settings."},
        {"UPDATE_INSTALL", "Не удалось открыть установку. Повторите попытку.", "Could not start installation. Try again."},
        {"UPDATE_INSTALL_CANCELLED", "Запуск установщика отменён. Нажмите «Установить» и разрешите запуск в окне Windows.",
         "Installer launch was cancelled. Press Install and allow it in the Windows prompt."},
        {"UPDATE_INSTALL_NOT_READY",
         "Установщик не подтвердил готовность. Tovra остаётся открыт. Повторите попытку или скачайте установщик с сайта.",
         "The installer did not confirm readiness. Tovra remains open. Try again or download the installer from the website."},
        {"UPDATE_CHECK", "Сейчас не удаётся проверить обновления. Повторите попытку позже.",
         "Update checking is temporarily unavailable. Try again later."},
        {"UPDATE_NETWORK", "Проверьте подключение к интернету и повторите попытку.", "Check your internet connection and try again."},
        {"UPDATE_DOWNLOAD", "Проверьте подключение к интернету и повторите попытку.", "Check your internet connection and try again."},
        {"UPDATE_PREVIOUS_INSTALL_FAILED", "Проверьте подключение к интернету и повторите попытку.",
         "Check your internet connection and try again."},
    };
    // The flag picks the language: true for Russian, false for English. Codes are ASCII, while the
    // Russian texts need UTF-8 decoding.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(appUpdateErrorText(QString::fromLatin1(c.code), true), QString::fromUtf8(c.russian));
        EXPECT_EQ(appUpdateErrorText(QString::fromLatin1(c.code), false), QString::fromUtf8(c.english));
    }
    // Having no code differs from having an unfamiliar one: it gives an empty string, so no error
    // line is shown.
    EXPECT_EQ(appUpdateErrorText(std::nullopt, true), QString());
    EXPECT_EQ(appUpdateErrorText(std::nullopt, false), QString());
}

// Open under the root when the settings change: texts and the error colour follow.
TEST_F(UpdatesScreenTest, AnOpenScreenTakesTheNewLanguageAndThemeFromTheRoot)
{
    // Language and theme are set before the root is built, so the first checks see known values
    // whatever the defaults are.
    LocalSettingsState &settings = LocalSettingsState::instance();
    (void)runSync(settings.setLanguage(LocalLanguage::russian));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::dark));
    // The root takes a factory and builds the screen itself, which is why the screen has to be
    // looked up after some event turns.
    auto app = std::make_unique<VpnClientApp>(&settings, [] { return new AppUpdatesScreen([] { return answer(false); }); });
    VpnClientApp &root = *app;
    root.resize(390, 860);
    root.show();
    pumpEventTurns(scheduler, 3, /*flushDeletes=*/false);
    auto *screen = root.findChild<AppUpdatesScreen *>();
    ASSERT_NE(screen, nullptr);
    auto *title = child<QLabel>(*screen, "appUpdatesTitle");
    auto *error = child<QLabel>(*screen, "appUpdatesError");
    ASSERT_NE(error, nullptr);
    // Style sheet colours reach a widget's palette when it is polished. The label may not have
    // been painted yet, so polishing is forced before the colour is read.
    title->ensurePolished();
    EXPECT_EQ(title->text(), QStringLiteral("Обновление Tovra"));
    EXPECT_EQ(title->palette().color(title->foregroundRole()), AppTheme::darkTheme().appBarForeground);
    // The error colour sits in the label's own style sheet and not in a palette role, so it is
    // checked by looking for the colour's name.
    EXPECT_TRUE(error->styleSheet().contains(AppTheme::darkTheme().error.name()));

    (void)runSync(settings.setLanguage(LocalLanguage::english));
    (void)runSync(settings.setThemeMode(LocalAppThemeMode::light));
    // Delivers the events that carry the new language and theme to the open screen. The title and
    // error pointers are still used below, so the screen must update its labels in place and not
    // rebuild them.
    QCoreApplication::processEvents();
    title->ensurePolished();
    EXPECT_EQ(title->text(), QStringLiteral("Tovra updates"));
    EXPECT_EQ(title->palette().color(title->foregroundRole()), AppTheme::lightTheme().appBarForeground);
    EXPECT_TRUE(error->styleSheet().contains(AppTheme::lightTheme().error.name()));
    EXPECT_EQ(visibleButtons(*screen), QStringList{QStringLiteral("Check for updates")});
    // The root's own route ends with it; its awaiter is told on the scheduler's next turn.
    app.reset();
    scheduler.runDue();
}

// Under the root, the choice that finds that the file takes no write shows the
// file's own notice, with its path, and nothing over it; each choice after it is
// said not saved.
TEST_F(UpdatesScreenTest, TheChoiceThatFindsTheFileUnusableShowsOnlyTheFilesNotice)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    (void)runSync(settings.setLanguage(LocalLanguage::english));
    auto app = std::make_unique<VpnClientApp>(&settings, [] { return new AppUpdatesScreen([] { return answer(false); }); });
    app->resize(390, 860);
    app->show();
    pumpEventTurns(scheduler, 3, /*flushDeletes=*/false);
    auto *autoDownload = app->findChild<QCheckBox *>(QStringLiteral("appUpdatesAutoDownload"));
    ASSERT_NE(autoDownload, nullptr);
    // Set after the root is up and the language is saved, so the click is the first write the file
    // refuses.
    platform.settings.failWrites = true;
    autoDownload->click();
    pumpEventTurns(scheduler, 3, /*flushDeletes=*/false);
    // Exactly one message may show: the notice about the file, without the screen's own "not
    // saved" message on top of it.
    const QStringList first = shownSnackBarTexts(*app);
    ASSERT_EQ(first.size(), 1) << first.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(first.first().startsWith(QStringLiteral("Settings cannot be saved: the file ")));
    // Clears the first notice so that the next list holds just what the second click brings up.
    dismissSnackBars(*app);
    autoDownload->click();
    pumpEventTurns(scheduler, 3, /*flushDeletes=*/false);
    // The file is already known to be unusable, so this choice gets the short message: it holds
    // until the app closes.
    EXPECT_EQ(shownSnackBarTexts(*app), QStringList{QStringLiteral("The change was not saved: it applies until Tovra is closed.")});
    platform.settings.failWrites = false;
    app.reset();
    scheduler.runDue();
}

} // namespace
