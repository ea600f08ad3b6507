// The real host window with the real application start-up and services: the app
// mounts, close hides to the tray, the tray's Exit ends the window with code 0.
// And the real executable with the app module, offscreen, up to its first frame.
#include "runner/host_window.h"

#include "app/app_startup.h"
#include "app/theme/app_theme.h"
#include "app/vpn_client_app.h"
#include "engine/engine_view.h"
#include "tests/support/event_pump.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QCoreApplication>
#include <QMenu>
#include <QProcess>
#include <QDeadlineTimer>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <optional>

namespace tovra {
namespace {

int realApplicationMain(Engine *engine, int, const char *const *)
{
    return runApplicationEntryPoint(engine);
}

QString buildDir()
{
    return qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QCoreApplication::applicationDirPath());
}

void pointHomeAt(QProcessEnvironment *env, const TempDir &home)
{
    const QStringList vars = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    for (const QString &name : vars) {
        const QString folder = name == QLatin1String("HOME") ? home.path() : home.filePath(name.toLower());
        QDir().mkpath(folder);
        if (env) {
            env->insert(name, folder);
        } else {
            qputenv(name.toLocal8Bit(), folder.toLocal8Bit());
        }
    }
}

TEST(AppInHostWindow, MountsHidesOnCloseAndExitsFromTheTrayWithCodeZero)
{
    TempDir home;
    pointHomeAt(nullptr, home); // the settings file goes to a throwaway folder

    HostWindow window(EngineProject::fromDataFolder(home.path()), &realApplicationMain);
    window.setTrayAvailabilityProbe([] { return true; });
    window.setQuitWhenDestroyed(true);
    QSignalSpy quit(&window, &HostWindow::quitRequested);
    ASSERT_TRUE(window.build(QStringLiteral("Tovra"), QPoint(0, 0), QSize(390, 860)));

    ASSERT_TRUE(pumpEventsUntil([&] {
        return window.isVisible() && window.engine()
            && qobject_cast<VpnClientApp *>(window.engine()->view()->rootWidget());
    })) << "the application root is mounted and the window shown";
    ASSERT_TRUE(pumpEventsUntil([&] { return window.windowFlags().testFlag(Qt::FramelessWindowHint); }));
    // The tray icon follows the first frame.
    ASSERT_TRUE(pumpEventsUntil([&] { return window.trayMenu() != nullptr && window.trayIconAdded(); }));
    EXPECT_EQ(window.size(), QSize(390, 860));
    EXPECT_EQ(window.minimumSize(), QSize(390, 860));
    EXPECT_EQ(window.maximumSize(), QSize(390, 860));
    // Nobody is signed in: the splash hands over to the sign-in screen.
    ASSERT_TRUE(pumpEventsUntil([&] { return window.findChild<QWidget *>(QStringLiteral("authScreen")) != nullptr; }));

    window.close();
    ASSERT_TRUE(pumpEventsUntil([&] { return !window.isVisible(); }));
    EXPECT_TRUE(window.isCreated()) << "close hides to the tray";
    EXPECT_EQ(quit.count(), 0);

    window.restoreFromTray();
    ASSERT_TRUE(pumpEventsUntil([&] { return window.isVisible(); }));
    // Exit is usually chosen while the window sits hidden in the tray.
    window.close();
    ASSERT_TRUE(pumpEventsUntil([&] { return !window.isVisible(); }));

    QAction *exit = nullptr;
    for (QAction *action : window.trayMenu()->actions()) {
        if (action->text() == QLatin1String("Exit")) {
            exit = action;
        }
    }
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    ASSERT_TRUE(pumpEventsUntil([&] { return quit.count() == 1; })) << "Exit ends the hidden window";
    EXPECT_EQ(quit.at(0).at(0).toInt(), 0);
    EXPECT_FALSE(window.isCreated());
    // The gone navigator settles its routes' awaiters on a later turn; they end here
    // instead of staying suspended past the test, where LeakSanitizer counts them.
    pumpEventTurns(3);
}

// The saved settings load only after the splash has already routed to sign-in;
// the sign-in screen must still end up in the saved language and theme.
TEST(AppInHostWindow, SignInShowsTheSavedLanguageAndThemeLoadedAfterIt)
{
    TempDir home;
    pointHomeAt(nullptr, home);
    const QString folder = home.filePath(QStringLiteral("xdg_data_home")) + QStringLiteral("/Tovra/Tovra");
    QDir().mkpath(folder);
    QFile preferences(folder + QStringLiteral("/preferences.json"));
    ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
    preferences.write(R"({"settings_language":"en","settings_theme_mode":"light"})");
    preferences.close();

    // The window ends before the test does and the loop turns once more: what the
    // screens hand to a later turn as they go (their awaiters' answers) runs then.
    struct EndedBeforeTheTest {
        std::optional<HostWindow> window;
        ~EndedBeforeTheTest()
        {
            window.reset();
            pumpEventTurns(5);
        }
    } ending;
    HostWindow &window = ending.window.emplace(EngineProject::fromDataFolder(home.path()), &realApplicationMain);
    window.setTrayAvailabilityProbe([] { return true; });
    ASSERT_TRUE(window.build(QStringLiteral("Tovra"), QPoint(0, 0), QSize(390, 860)));
    ASSERT_TRUE(pumpEventsUntil([&] { return window.findChild<QWidget *>(QStringLiteral("authScreen")) != nullptr; }));
    auto *screen = window.findChild<QWidget *>(QStringLiteral("authScreen"));
    const QString lightTitle = cssColor(AppTheme::lightTheme().bodyLarge);
    auto *title = screen->findChild<QLabel *>(QStringLiteral("authTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(pumpEventsUntil([&] {
        return title->text() == QLatin1String("Sign in") && title->styleSheet().contains(lightTitle);
    })) << title->text().toStdString() << " " << title->styleSheet().toStdString();
    auto *signIn = screen->findChild<QPushButton *>(QStringLiteral("auth-sign-in"));
    ASSERT_NE(signIn, nullptr);
    EXPECT_EQ(signIn->text(), QStringLiteral("Sign in"));
    EXPECT_TRUE(activeAppTheme() == AppTheme::lightTheme());
}

TEST(TovraExecutable, StartsOffscreenWithTheAppModuleAndDrawsItsFirstFrame)
{
    const QString program = buildDir() + QStringLiteral("/Tovra");
    if (!QFile::exists(program) || !QFile::exists(buildDir() + QStringLiteral("/data/app.so"))) {
        GTEST_SKIP() << "Tovra or data/app.so not built";
    }
    TempDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    pointHomeAt(&env, home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TOVRA_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000));
    QByteArray out;
    while (!out.contains("tovra: first frame") && process.state() == QProcess::Running
           && process.waitForReadyRead(30000)) {
        out += process.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains("tovra: first frame")) << out.toStdString()
                                                    << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.state(), QProcess::Running) << "the process keeps running after its first frame";
    process.kill();
    process.waitForFinished(10000);
}

// A display of the test's own: Xvfb picks a free display number and prints it once
// it accepts clients.
class XvfbDisplay {
public:
    ~XvfbDisplay()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished(5000);
            }
        }
    }

    // The display name (":N"), or empty with the reason in `why`.
    QString start(QString *why)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            *why = QStringLiteral("Xvfb is not installed (scripts/install-deps installs it)");
            return {};
        }
        _process.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray out;
        QDeadlineTimer deadline(30000);
        while (!out.contains('\n') && _process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            _process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
            out += _process.readAllStandardOutput();
        }
        const QByteArray number = out.trimmed();
        if (number.isEmpty()) {
            *why = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(_process.readAllStandardError());
            return {};
        }
        return QLatin1Char(':') + QString::fromLatin1(number);
    }

private:
    QProcess _process;
};

// The saved language and theme reach the sign-in screen of the real executable on a
// real X display, as the user sees it: texts and pixels come from the window itself
// (its snapshot hook), not from a model of it.
TEST(TovraExecutable, OnARealDisplayTheSignInScreenShowsTheSavedLanguageAndTheme)
{
    const QString program = buildDir() + QStringLiteral("/Tovra");
    if (!QFile::exists(program) || !QFile::exists(buildDir() + QStringLiteral("/data/app.so"))) {
        GTEST_SKIP() << "Tovra or data/app.so not built";
    }
    XvfbDisplay xvfb;
    QString why;
    const QString display = xvfb.start(&why);
    if (display.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }

    TempDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    pointHomeAt(&env, home);
    home.writeFile(QStringLiteral("xdg_data_home/Tovra/Tovra/preferences.json"),
                   R"({"settings_language":"en","settings_theme_mode":"light"})");
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString snapshot = home.filePath(QStringLiteral("snapshot"));
    env.insert(QStringLiteral("TOVRA_WINDOW_SNAPSHOT"), snapshot);

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000));

    // Each snapshot line means a whole pair of files; the screen may still be on its
    // way (splash, settings loading), so wait for the one that shows sign-in.
    const auto showsSignIn = [](const QString &dump) {
        bool title = false;
        bool button = false;
        for (const QString &line : dump.split(QLatin1Char('\n'))) {
            title = title || (line.startsWith(QLatin1String("authTitle\t")) && line.endsWith(QLatin1String("\tSign in")));
            button = button || (line.startsWith(QLatin1String("auth-sign-in\t")) && line.endsWith(QLatin1String("\tSign in")));
        }
        return title && button;
    };
    QString dump;
    QByteArray out;
    QDeadlineTimer deadline(90000);
    while (!showsSignIn(dump) && process.state() == QProcess::Running && !deadline.hasExpired()) {
        if (!process.canReadLine()) {
            process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
            continue;
        }
        const QByteArray line = process.readLine();
        out += line;
        if (line.startsWith("tovra: snapshot")) {
            QFile file(snapshot + QStringLiteral(".txt"));
            dump = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }
    }
    ASSERT_TRUE(showsSignIn(dump)) << "last snapshot:\n" << dump.toStdString() << "\nstdout:\n" << out.toStdString()
                                   << "\nstderr:\n" << process.readAllStandardError().toStdString();

    // The light palette: the window is drawn mostly in the light page colour, and
    // nowhere in the dark one.
    const QImage image = QImage(snapshot + QStringLiteral(".png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(390, 860));
    const QRgb light = AppTheme::lightTheme().pageBackground.rgb();
    const QRgb dark = AppTheme::darkTheme().pageBackground.rgb();
    qint64 lightPixels = 0;
    qint64 darkPixels = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            lightPixels += pixel == light;
            darkPixels += pixel == dark;
        }
    }
    EXPECT_GT(lightPixels, qint64(image.width()) * image.height() / 3) << "light page colour " << lightPixels;
    EXPECT_EQ(darkPixels, 0);

    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace
} // namespace tovra
