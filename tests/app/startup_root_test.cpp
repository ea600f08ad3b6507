/*
 * Drives the application root through start-up and settings changes on a manual clock and a fake
 * platform: when it rebuilds, fades and restyles, what follows the splash, when a child process
 * may start, what the user is told about an unusable settings file, and how the exit clean-up
 * ends. Where the first frame matters, the widget under test is placed in an Engine's view, whose
 * frame callbacks record the order of events; elsewhere it stands alone. awaitTask runs one
 * coroutine to its end and pumpUntil keeps turning until a condition holds. The fixture's settings
 * object outlives each root built on it.
 */
#include "app/app_root_hooks.h"
#include "app/theme/app_theme.h"
#include "app/vpn_client_app.h"

#include "core/api/backend_api_exception.h"
#include "core/storage/unusable_settings_file.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/vpn_exit_disconnect.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/windows_startup_service.h"
#include "features/splash/presentation/splash_screen.h"
#include "shared/window/desktop_window_frame.h"
#include "shared/window/windows_desktop_lifecycle.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_fit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tovra {
namespace {

class StartupRootTest : public testing::ManualClockTest {
protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        platform.install();
        settings = std::make_unique<LocalSettingsState>(platform.settings, nullptr);
    }
    void TearDown() override
    {
        // The settings work on the platform's store and go first, then the process-wide objects.
        // The theme belongs to the whole application, so it is set back to dark lest a light one
        // carry over into the next test.
        settings.reset();
        processWide.resetAll();
        applyAppTheme(AppTheme::darkTheme());
        ManualClockTest::TearDown();
    }

    FakePlatform platform;
    std::unique_ptr<LocalSettingsState> settings;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

TEST_F(StartupRootTest, RebuildsOnlyWhenTheLanguageOrTheThemeModeChanges)
{
    VpnClientApp root(settings.get(), [] { return new QLabel(QStringLiteral("first")); });
    // Lets the root's start-up work run first, so the 0 below shows that starting alone does not
    // count as a rebuild.
    testing::pumpTurns(&clock);
    EXPECT_EQ(root.rebuildCount(), 0);
    EXPECT_TRUE(activeAppTheme().dark);

    // rebuilds is the running total after the step, not the number the step itself causes.
    struct Step {
        const char *what;
        std::function<QCoro::Task<SettingsWrite>()> change;
        int rebuilds;
        bool dark;
    };
    // Only a real change of language or theme raises the total: English set a second time leaves
    // it at 1, and the steps for other settings leave it where it was.
    const std::vector<Step> steps = {
        {"unrelated setting", [&] { return settings->setAutoConnect(true); }, 0, true},
        {"language", [&] { return settings->setLanguage(LocalLanguage::english); }, 1, true},
        {"same language again", [&] { return settings->setLanguage(LocalLanguage::english); }, 1, true},
        {"theme light", [&] { return settings->setThemeMode(LocalAppThemeMode::light); }, 2, false},
        {"protocol", [&] { return settings->setDnsMode(LocalDnsMode::google); }, 2, false},
        {"theme dark", [&] { return settings->setThemeMode(LocalAppThemeMode::dark); }, 3, true},
        {"language spanish", [&] { return settings->setLanguage(LocalLanguage::spanish); }, 4, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        (void)testing::awaitTask(step.change(), &clock);
        EXPECT_EQ(root.rebuildCount(), step.rebuilds);
        EXPECT_EQ(activeAppTheme().dark, step.dark);
        EXPECT_EQ(currentThemeRoles(), activeAppTheme().themeRoles()) << "overlay roles follow the theme";
    }
    EXPECT_EQ(root.lastLanguage(), LocalLanguage::spanish);
}

TEST_F(StartupRootTest, ThemeChangeFadesTheOldLookOutOverTwoHundredMilliseconds)
{
    VpnClientApp root(settings.get(), [] { return new QLabel(QStringLiteral("first")); });
    root.resize(390, 860);
    root.show();
    testing::pumpTurns(&clock);
    // Searched for anew at each use, because the fade leaves the root when it ends and a kept
    // pointer could not show that.
    const auto fade = [&] { return root.findChild<ThemeCrossFade *>(); };

    // A language change redraws without a fade.
    (void)testing::awaitTask(settings->setLanguage(LocalLanguage::english), &clock);
    EXPECT_EQ(fade(), nullptr);

    (void)testing::awaitTask(settings->setThemeMode(LocalAppThemeMode::light), &clock);
    ASSERT_NE(fade(), nullptr);
    EXPECT_FALSE(activeAppTheme().dark) << "the new theme is in force under the fade";
    EXPECT_TRUE(fade()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(fade()->geometry(), root.rect());
    // Half of the 200 ms, so the opacity should be near 0.5; the bounds 0.4 and 0.6 leave room for
    // the frame steps.
    clock.advance(Milliseconds(100));
    ASSERT_NE(fade(), nullptr);
    EXPECT_GT(fade()->opacity(), 0.4);
    EXPECT_LT(fade()->opacity(), 0.6);
    clock.advance(Milliseconds(116)); // the first frame at or past 200 ms ends it
    testing::pumpTurns(&clock);
    EXPECT_EQ(fade(), nullptr);
    EXPECT_EQ(clock.pendingTimers(), 0) << "nothing keeps ticking once the fade is over";

    // A second switch during a fade starts over from the look of that moment, with one fade only.
    (void)testing::awaitTask(settings->setThemeMode(LocalAppThemeMode::dark), &clock);
    // A quarter of the 200 ms, so the first fade is still running when the theme switches again.
    clock.advance(Milliseconds(50));
    (void)testing::awaitTask(settings->setThemeMode(LocalAppThemeMode::light), &clock);
    testing::pumpTurns(&clock);
    EXPECT_EQ(root.findChildren<ThemeCrossFade *>().size(), 1);
    // The old fade, had it simply gone on, would be at about 0.75 after its 50 ms. A value above
    // 0.9 can only come from one that has just started.
    EXPECT_GT(fade()->opacity(), 0.9);

    // A hidden root has nothing to fade.
    clock.advance(Milliseconds(300));
    testing::pumpTurns(&clock);
    root.hide();
    (void)testing::awaitTask(settings->setThemeMode(LocalAppThemeMode::dark), &clock);
    EXPECT_EQ(fade(), nullptr);
}

TEST_F(StartupRootTest, LoadedSettingsPickTheLightThemeOnlyForLight)
{
    // "sepia" is a stored value that names no known theme. It has to lead to dark, which is why
    // the expected flag is simply "not light".
    for (const char *stored : {"light", "dark", "sepia"}) {
        SCOPED_TRACE(stored);
        platform.settings.values[LocalSettingsState::kThemeModeKey] = stored;
        // A new state for each round, so that the value stored just above is the one it loads.
        auto state = std::make_unique<LocalSettingsState>(platform.settings, nullptr);
        VpnClientApp root(state.get(), [] { return new QWidget; });
        ASSERT_TRUE(testing::pumpUntil([&] { return state->isLoaded(); }, &clock));
        EXPECT_EQ(activeAppTheme().dark, QByteArray(stored) != "light");
    }
}

TEST_F(StartupRootTest, EveryRouteSitsInsideTheWindowFrameAndHooksFollowTheRoot)
{
    QStringList events;
    AppRootHooks::instance().add({QStringLiteral("updater"), [&] { events << "start"; }, [&] { events << "stop"; }});
    {
        // Building the root runs the start hook at once. The inner block exists to destroy the
        // root before the last check, which expects the stop hook to have run.
        VpnClientApp root(settings.get(), [] { return new QLabel(QStringLiteral("first")); });
        EXPECT_EQ(events, QStringList({"start"}));
        EXPECT_EQ(root.windowTitle(), QStringLiteral("Tovra"));
        ASSERT_TRUE(testing::pumpUntil([&] { return root.navigator()->depth() == 1; }, &clock));
        QWidget *first = root.navigator()->top();
        // The navigator's top is the route's own widget, and its parent is the frame around it. A
        // pushed route is checked the same way, so the title bar is not limited to the first
        // screen.
        EXPECT_NE(qobject_cast<DesktopWindowFrame *>(first->parentWidget()), nullptr);
        auto *second = new QLabel(QStringLiteral("second"));
        auto pushed = root.navigator()->push(second);
        EXPECT_NE(qobject_cast<DesktopWindowFrame *>(second->parentWidget()), nullptr);
    }
    EXPECT_EQ(events, QStringList({"start", "stop"}));
}

// The splash decides by itself what follows it.
TEST_F(StartupRootTest, SplashOpensSignInOrTheShellAfterTheRestore)
{
    // How the fake session restore behaves. notCalled is for the signed-out case, in which
    // restoreSession must not run at all.
    enum class Restore { notCalled, ok, unauthorized, offline };
    struct Case {
        const char *name;
        bool signedIn;
        Restore restore;
        const char *expected;
        bool cleared;
    };
    // Of the two failures only the 401 ends the session, so it clears the stored one and opens
    // sign-in. Being offline says nothing about the session: the shell opens and nothing is
    // cleared.
    const std::vector<Case> cases = {
        {"nobody signed in", false, Restore::notCalled, "signIn", false},
        {"restored", true, Restore::ok, "shell", false},
        {"backend ended the session", true, Restore::unauthorized, "signIn", true},
        {"offline", true, Restore::offline, "shell", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool cleared = false;
        bool restoreCalled = false;
        SplashScreen::Routing routing;
        const bool signedIn = c.signedIn;
        const Restore restore = c.restore;
        routing.isSignedIn = [signedIn]() -> QCoro::Task<bool> { co_return signedIn; };
        routing.restoreSession = [restore, &restoreCalled]() -> QCoro::Task<void> {
            restoreCalled = true;
            if (restore == Restore::unauthorized) {
                throw BackendApiException(401, QStringLiteral("AUTH_SESSION_EXPIRED"), QStringLiteral("expired"));
            }
            // Status 0 is no HTTP status; together with its code it marks a request that got no
            // answer.
            if (restore == Restore::offline) {
                throw BackendApiException(0, QStringLiteral("NETWORK_ERROR"), QStringLiteral("offline"));
            }
            co_return;
        };
        routing.clearSession = [&cleared]() -> QCoro::Task<void> {
            cleared = true;
            co_return;
        };
        routing.makeSignIn = [] {
            auto *w = new QWidget;
            w->setObjectName(QStringLiteral("signIn"));
            return w;
        };
        routing.makeMainShell = [] {
            auto *w = new QWidget;
            w->setObjectName(QStringLiteral("shell"));
            return w;
        };
        Navigator navigator;
        auto pushed = navigator.push(new SplashScreen(routing));
        // Waits for whatever replaces the splash rather than for the expected screen, so that a
        // wrong choice fails the name check below with both names instead of running into the
        // wait's limit.
        ASSERT_TRUE(testing::pumpUntil(
            [&] { return navigator.top() && navigator.top()->objectName() != QLatin1String("splashScreen"); },
            &clock));
        EXPECT_EQ(navigator.top()->objectName(), QString::fromLatin1(c.expected));
        EXPECT_EQ(navigator.depth(), 1) << "the splash replaced itself";
        EXPECT_EQ(cleared, c.cleared);
        EXPECT_EQ(restoreCalled, c.restore != Restore::notCalled);
    }
}

// The screen after the splash is not built before the window's first frame: the
// splash alone is drawn first, and the route follows.
TEST_F(StartupRootTest, WithAnEngineTheSplashChoosesItsRouteOnlyAfterTheFirstFrame)
{
    Engine engine;
    QStringList order;
    engine.view()->addNextFrameCallback([&order] { order << QStringLiteral("frame"); });
    SplashScreen::Routing routing;
    // Nobody is signed in, so the restore and main-shell parts of the routing are not needed and
    // stay unset.
    routing.isSignedIn = []() -> QCoro::Task<bool> { co_return false; };
    routing.makeSignIn = [&order] {
        order << QStringLiteral("sign-in built");
        return new QWidget;
    };
    auto *navigator = new Navigator;
    engine.view()->setRootWidget(navigator);
    auto pushed = navigator->push(new SplashScreen(routing));
    // One callback is registered before the splash is pushed and one after it, so anything the
    // splash registers for the same frame lies between them. "sign-in built" must still come last:
    // the splash has to wait until the frame is over, not merely act in one of its callbacks.
    engine.view()->addNextFrameCallback([&order] { order << QStringLiteral("frame, last callback"); });
    clock.runDue(); // the application's own turns alone draw no frame
    EXPECT_TRUE(order.isEmpty());
    ASSERT_TRUE(testing::pumpUntil([&] { return order.size() == 3; }, &clock));
    EXPECT_EQ(order, (QStringList{QStringLiteral("frame"), QStringLiteral("frame, last callback"),
                                  QStringLiteral("sign-in built")}));
}

// Before the window's first frame the root styles only what the splash shows; the
// whole style sheet, in the stored theme, follows that frame on screen. Without an
// engine, or once shown, the whole one comes at once.
TEST_F(StartupRootTest, TheWholeStyleSheetFollowsTheFirstFrameOnScreen)
{
    // Stored and loaded before any root exists, so each root starts in the light theme and the
    // later restyle cannot be confused with a change of theme.
    platform.settings.values[LocalSettingsState::kThemeModeKey] = "light";
    testing::awaitTask(settings->ensureLoaded(), &clock);
    {
        // Kept in its own block so that this root is gone before the engine below exists.
        VpnClientApp early(settings.get(), [] { return new QLabel(QStringLiteral("first")); });
        EXPECT_EQ(qApp->styleSheet(), AppTheme::lightTheme().styleSheet()) << "no engine, no first frame to wait for";
    }

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    Engine engine;
    layout->addWidget(engine.view());
    window.resize(390, 860);
    // A hidden view draws frames too, and they run next-frame callbacks. The flag proves that such
    // a frame has passed, so finding the splash's sheet still in force afterwards is not just a
    // matter of checking too early.
    bool framed = false;
    engine.view()->addNextFrameCallback([&] { framed = true; });
    auto *root = new VpnClientApp(settings.get(), [] { return new QLabel(QStringLiteral("first")); });
    engine.view()->setRootWidget(root);
    EXPECT_EQ(qApp->styleSheet(), AppTheme::lightTheme().splashStyleSheet());
    EXPECT_TRUE(activeAppTheme() == AppTheme::lightTheme()) << "palette and colours are the whole theme's";
    ASSERT_TRUE(testing::pumpUntil([&] { return framed; }, &clock));
    // A few more turns, so that a restyle wrongly queued by the hidden frame would have run before
    // the check.
    testing::pumpTurns(&clock);
    EXPECT_EQ(qApp->styleSheet(), AppTheme::lightTheme().splashStyleSheet()) << "the hidden frame is not the one";

    window.show();
    ASSERT_TRUE(testing::pumpUntil([&] { return qApp->styleSheet() == AppTheme::lightTheme().styleSheet(); }, &clock));
    // The whole sheet replaces the short one without a rebuild; the counter is for changes of
    // language or theme.
    EXPECT_EQ(root->rebuildCount(), 0);
    EXPECT_TRUE(AppTheme::lightTheme().styleSheet().contains(AppTheme::lightTheme().splashStyleSheet()))
        << "the splash's part is the same in the whole sheet";
}

// The root loads the settings at once, but asks Windows about launch at sign-in (a
// child process) only after the window's first frame on screen, whether the window
// was still hidden when the root was built or not; its answer then reaches the
// settings.
TEST_F(StartupRootTest, NoProcessStartsBeforeTheFirstFrameOnScreen)
{
    for (const bool shownFirst : {false, true}) {
        SCOPED_TRACE(shownFirst ? "window shown before the root" : "window hidden at first");
        auto state = std::make_unique<LocalSettingsState>(platform.settings, nullptr);
        FakeProcessRunner runner;
        QStringList order;
        // The answer for any script not named below. The two that are named get answers of their
        // own.
        runner.setFallback(FakeProcessAnswer::exit(1));
        // Answers that the task is enabled, which is what later turns launchOnStartup() true. It
        // also notes the moment it ran, so that its place relative to the first frame can be
        // compared.
        runner.onScript(WindowsStartupService::kReadTaskScriptId,
                        FakeProcessAnswer::fromSync([&order](const ProcessRequest &) {
                            order << QStringLiteral("process");
                            return ProcessResult{0, false, false, "enabled\n", {}};
                        }));
        runner.onScript(WindowsStartupService::kEnableTaskScriptId, FakeProcessAnswer::exit(0));
        platform.setProcessRunner(&runner);

        {
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            Engine engine;
            layout->addWidget(engine.view());
            window.resize(390, 860);
            if (shownFirst) {
                window.show();
            }
            bool framed = false;
            // The two callbacks differ: this one fires on any frame, even of a hidden window,
            // while the next waits for a frame on screen.
            engine.view()->addNextFrameCallback([&] { framed = true; });
            engine.view()->addNextShownFrameCallback([&order] { order << QStringLiteral("first frame"); });
            auto *root = new VpnClientApp(state.get(), [] { return new QLabel(QStringLiteral("first")); });
            engine.view()->setRootWidget(root);
            EXPECT_TRUE(runner.calls().isEmpty()) << "a process started as the root was built";
            // Both conditions are needed: the settings must be loaded and a frame must have
            // passed, so that in the hidden round only the missing frame on screen can still hold
            // the process back.
            ASSERT_TRUE(testing::pumpUntil([&] { return framed && state->isLoaded(); }, &clock));
            // Checked only for the hidden window. One shown from the start may have had its frame
            // on screen by now, and then a process is allowed; for that round the recorded order
            // is what counts.
            if (!shownFirst) {
                testing::pumpTurns(&clock);
                EXPECT_TRUE(runner.calls().isEmpty()) << "a process started before the first frame on screen";
                EXPECT_FALSE(state->launchOnStartup());
                window.show();
            }
            // The setting turns true only through the process's answer, so this wait also proves
            // that the process did run.
            ASSERT_TRUE(testing::pumpUntil([&] { return state->launchOnStartup(); }, &clock));
            ASSERT_FALSE(order.isEmpty());
            EXPECT_EQ(order.first(), QStringLiteral("first frame"));
            // The enabled answer is followed by one run of the enable script, not by repeated
            // ones.
            EXPECT_EQ(runner.callsForScript(WindowsStartupService::kEnableTaskScriptId).size(), 1);
        }
        // The window and the engine are gone; work they left behind runs now, while the state and
        // the runner still exist. The runner belongs to this round alone, so the platform has to
        // let go of it before the round ends.
        testing::pumpTurns(&clock);
        state.reset();
        platform.setProcessRunner(nullptr);
    }
}

// Qt's message handler is a plain function pointer and cannot capture, so the function below finds
// the test's list through this global. While it is null, messages are dropped.
QStringList *capturedLines = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedLines) {
        capturedLines->append(message);
    }
}

// Sign-in follows with the defaults and nothing is written over the file; the log
// names the cause once, and the user is told once that nothing is saved, and where
// the file is.
TEST_F(StartupRootTest, AnUnusableSettingsFileLeadsToSignInAndIsToldOnceWithWhereItIs)
{
    // Kept apart from the full message so that the log can be searched for exactly this text and
    // its lines counted.
    const QString cause = QStringLiteral("file to open is a directory");
    platform.settings.brokenFile = QStringLiteral("cannot read the settings file preferences.json: ") + cause;
    // A profile folder with a long name: the notice must wrap the path to show it whole.
    platform.environment.applicationSupport =
        QStringLiteral(R"(C:\Users\Aleksandra.Konstantinova\AppData\Local\Tovra\Tovra)");
    SplashScreen::Routing routing; // the real signed-in test, which reads the settings
    bool restored = false;
    routing.restoreSession = [&restored]() -> QCoro::Task<void> {
        restored = true;
        co_return;
    };
    routing.makeSignIn = [] {
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("signIn"));
        return w;
    };
    routing.makeMainShell = [] {
        auto *w = new QWidget;
        w->setObjectName(QStringLiteral("shell"));
        return w;
    };
    QStringList lines;
    capturedLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    {
        VpnClientApp root(settings.get(), [&] { return new SplashScreen(routing); });
        root.resize(390, 860);
        root.show();
        Navigator *navigator = root.navigator();
        // Kept in a variable and asserted further down: an assertion here would leave the test
        // with the message handler still installed and capturedLines pointing at a list that no
        // longer exists.
        const bool left = testing::pumpUntil(
            [&] { return navigator->findChild<QWidget *>(QStringLiteral("signIn")) != nullptr; }, &clock);
        // Every later reader meets the same file: no more lines, no second notice.
        EXPECT_THROW(testing::awaitTask(settings->ensureLoaded(), &clock), SettingsStoreError);
        testing::pumpTurns(&clock);
        // Put back before the first assertion, which may return early.
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
        ASSERT_TRUE(left);
        EXPECT_FALSE(restored);
        EXPECT_TRUE(platform.settings.writes.isEmpty()) << "nothing is written over a file that could not be read";

        EXPECT_EQ(lines.filter(cause).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        const QString notice = currentSnackBarText(navigator).remove(QChar(0x200B)); // where it may wrap
        // No stored language could be read, so the notice comes in the default one, Russian.
        EXPECT_TRUE(notice.contains(QStringLiteral("Настройки не сохраняются"))) << notice.toStdString();
        EXPECT_TRUE(notice.contains(QDir::toNativeSeparators(UnusableSettingsFile::path()))) << notice.toStdString();
        EXPECT_TRUE(UnusableSettingsFile::path().endsWith(QStringLiteral("preferences.json")));
        // Pictures of both themes are left beside the test program to be looked at. The check
        // itself is expectTextsFit, together with whether the picture could be saved.
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/startup-root");
        QDir().mkpath(shots);
        for (const bool dark : {true, false}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            testing::pumpTurns(&clock);
            expectTextsFit(&root, &root);
            EXPECT_TRUE(root.grab().save(shots + (dark ? QStringLiteral("/unusable-settings-dark.png")
                                                       : QStringLiteral("/unusable-settings-light.png"))));
        }
        hideCurrentSnackBar(navigator);
        testing::pumpTurns(&clock);
    }
    testing::pumpTurns(&clock);
}

// A profile folder named with characters outside the basic plane and combining
// marks: the notice wraps the path only between whole characters, in both themes.
TEST_F(StartupRootTest, TheNoticeDrawsAPathOfAnyCharactersWhole)
{
    platform.settings.brokenFile = QStringLiteral("cannot read the settings file preferences.json: denied");
    // The folder name is built from characters that take several UTF-16 units: an e followed by
    // the combining accent U+0301, twenty letters of two units each, and five groups of a hand
    // with its skin tone and a flag. Each group has four code points, thus eight units. A break
    // inside any of these would damage what is drawn, and the repeats make the path long enough to
    // have to wrap at a width of 390.
    platform.environment.applicationSupport = QStringLiteral("C:\\Users\\Zo\u0065\u0301") +
                                              QStringLiteral("\U0001D4B6").repeated(20) +
                                              QStringLiteral("\U0001F44D\U0001F3FD\U0001F1F7\U0001F1FA").repeated(5) +
                                              QStringLiteral("\\AppData\\Local\\Tovra\\Tovra");
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    {
        VpnClientApp root(settings.get(), [] { return new QWidget; });
        root.resize(390, 860);
        root.show();
        Navigator *navigator = root.navigator();
        const bool told = testing::pumpUntil([&] { return !currentSnackBarText(navigator).isEmpty(); }, &clock);
        // As in the test before, the handler goes back before the assertion can end the test.
        qInstallMessageHandler(previous);
        ASSERT_TRUE(told);
        // Keeps the zero-width spaces, because the places where they stand are what the next
        // checks look at. They are taken out only to compare the path as a whole.
        const QString drawn = currentSnackBarText(navigator);
        EXPECT_TRUE(drawn.isValidUtf16()) << "no place to wrap inside a surrogate pair";
        EXPECT_FALSE(drawn.contains(QStringLiteral("\u200B\u0301"))) << "nor before a combining mark";
        expectWrapsOnlyBetweenCharacters(drawn);
        EXPECT_TRUE(QString(drawn).remove(QChar(0x200B)).contains(QDir::toNativeSeparators(UnusableSettingsFile::path())));
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/startup-root");
        QDir().mkpath(shots);
        for (const bool dark : {true, false}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            // The root follows the settings' theme; the file takes no write, the run keeps the value.
            (void)testing::awaitTask(settings->setThemeMode(dark ? LocalAppThemeMode::dark : LocalAppThemeMode::light),
                                     &clock);
            ASSERT_TRUE(testing::pumpUntil([&] { return activeAppTheme().dark == dark; }, &clock));
            clock.advance(Milliseconds(300)); // past the cross-fade
            testing::pumpTurns(&clock);
            // The same text, wrap places included, has to be on screen after the switch: a change
            // of theme may neither drop the notice nor word it anew.
            EXPECT_EQ(currentSnackBarText(navigator), drawn);
            expectTextsFit(&root, &root);
            EXPECT_TRUE(root.grab().save(shots + (dark ? QStringLiteral("/unusable-settings-any-characters-dark.png")
                                                       : QStringLiteral("/unusable-settings-any-characters-light.png"))));
        }
        hideCurrentSnackBar(navigator);
        testing::pumpTurns(&clock);
    }
    qInstallMessageHandler(previous);
    testing::pumpTurns(&clock);
}

// The load reports a file that takes no write while it rewrites a switch, before it
// has read the language: the notice still comes in the language the screens show.
TEST_F(StartupRootTest, TheNoticeOfAFileThatTakesNoWriteIsInTheLanguageTheScreensShow)
{
    // The stored language is English while the default is Russian, so a notice worded before the
    // language was read would be caught by its text.
    platform.settings.values = nlohmann::ordered_json::parse(R"({"settings_language":"en","settings_kill_switch":true})");
    platform.settings.failWrites = true;
    {
        VpnClientApp root(settings.get(), [] { return new QWidget; });
        root.resize(390, 860);
        root.show();
        Navigator *navigator = root.navigator();
        ASSERT_TRUE(testing::pumpUntil([&] { return !currentSnackBarText(navigator).isEmpty(); }, &clock));
        const QString notice = currentSnackBarText(navigator).remove(QChar(0x200B));
        // Compares only the beginning, since the path of the file comes next.
        EXPECT_TRUE(notice.startsWith(QStringLiteral("Settings cannot be saved: the file "))) << notice.toStdString();
        EXPECT_EQ(settings->language(), LocalLanguage::english);
        hideCurrentSnackBar(navigator);
        testing::pumpTurns(&clock);
    }
    platform.settings.failWrites = false;
    testing::pumpTurns(&clock);
}

// Plays the VPN's part with a fixed outcome. It records its log line before it throws or returns,
// because the test later looks for that line on disk.
class ScriptedDisconnect : public VpnExitDisconnect {
public:
    Outcome outcome;
    bool throws = false;
    int calls = 0;
    QCoro::Task<Outcome> disconnectForExit() override
    {
        ++calls;
        VpnDiagnostics::record(QStringLiteral("disconnected reason=exit"));
        // Thrown inside a coroutine, so it surfaces where the task is awaited and not at the call
        // itself.
        if (throws) {
            throw std::runtime_error("disconnect failed");
        }
        co_return outcome;
    }
};

TEST_F(StartupRootTest, TheExitCleanupFailsUnlessTheVpnEndsDisconnected)
{
    struct Case {
        const char *name;
        VpnExitDisconnect::Outcome outcome;
        bool throws;
        const char *error; // nullptr: the clean-up succeeds
    };
    // An outcome holds whether the VPN is disconnected and an optional error text. The text is
    // trimmed, so "  Tunnel engine did not stop \n" appears without its blanks after the prefix. A
    // text of blanks only counts as none and gives the general message. An exception from the
    // disconnect itself passes through with its own words.
    const std::vector<Case> cases = {
        {"disconnected", {true, std::nullopt}, false, nullptr},
        {"error message", {false, QStringLiteral("  Tunnel engine did not stop \n")}, false,
         "VPN cleanup before application Exit failed: Tunnel engine did not stop"},
        {"blank message", {false, QStringLiteral("   ")}, false,
         "VPN did not reach the disconnected state before application Exit."},
        {"no message", {false, std::nullopt}, false,
         "VPN did not reach the disconnected state before application Exit."},
        {"disconnect throws", {true, std::nullopt}, true, "disconnect failed"},
    };
    // The diagnostics log lies under ProgramData, so a temporary folder keeps the test away from
    // the machine's own log.
    TempDir programData;
    platform.environment.variables[QStringLiteral("ProgramData")] = programData.path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a log, so a line found below was written by this case.
        QFile::remove(VpnDiagnostics::logFilePath());
        auto vpn = std::make_shared<ScriptedDisconnect>();
        vpn->outcome = c.outcome;
        vpn->throws = c.throws;
        std::string message;
        try {
            testing::awaitTask(disconnectForApplicationExit(vpn), &clock);
        } catch (const std::exception &error) {
            message = error.what();
        }
        // An empty message means that nothing was thrown, the expected result when error is null.
        EXPECT_EQ(message, c.error ? std::string(c.error) : std::string());
        EXPECT_EQ(vpn->calls, 1);
        if (!c.error) {
            // The window goes right after: the disconnect's line is already on disk.
            QFile log(VpnDiagnostics::logFilePath());
            ASSERT_TRUE(log.open(QIODevice::ReadOnly));
            // The blank in front allows for whatever the log puts before the text; ending with the
            // line break means the line is complete and nothing was written after it.
            EXPECT_TRUE(log.readAll().endsWith(" disconnected reason=exit\n"));
        }
    }
}

} // namespace
} // namespace tovra
