/*
 * Drives application startup and window centring against fake platform objects and checks the
 * effects. The fake window control logs calls as strings, and the repair and root-mounting
 * callbacks append to that same log, so one list shows the order across window, settings and UI
 * steps. Startup is expected to repair settings, prepare the window in two passes and mount the
 * root last; separate tests make chosen steps fail to show which failures stop it. The centring
 * tests skip startup and check the resulting position for given displays and cursor points.
 */
#include "app/app_startup.h"
#include "app/app_window_setup.h"

#include "engine/binary_messenger.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/fake_platform.h"
#include "core/storage/preferences_recovery.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tovra {
namespace {

class StartupSequenceTest : public testing::ManualClockTest {
protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        platform.install();
        lifecycle = std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&platform.windowControl),
            std::make_unique<MethodChannelNativeTrayBridge>(&messenger), &platform.windowControl);
    }
    void TearDown() override
    {
        // The lifecycle goes first because it was built with pointers to the fake window control
        // and the messenger, which must outlive it.
        lifecycle.reset();
        ManualClockTest::TearDown();
    }

    // The result borrows raw pointers into the fixture. The lifecycle pointer is read at the time
    // of the call, so a test that replaces the lifecycle must call this again afterwards.
    AppStartupServices services()
    {
        AppStartupServices s;
        s.window = &platform.windowControl;
        s.screens = &platform.screenInfo;
        s.lifecycle = lifecycle.get();
        s.repairSettings = [this] { platform.windowControl.calls << "repairSettings"; };
        s.mountRoot = [this] { platform.windowControl.calls << "mountRoot"; };
        return s;
    }

    // Declaration order matters: members are destroyed in reverse, so the lifecycle would still go
    // before the messenger and platform it points to.
    FakePlatform platform;
    BinaryMessenger messenger;
    std::unique_ptr<WindowsDesktopLifecycle> lifecycle;
};

TEST_F(StartupSequenceTest, RunsEveryStepInOrderAndRestoresAMaximisedFullScreenWindow)
{
    FakeWindowControl &window = platform.windowControl;
    // Starting in all three states forces the first pass through its undo branches, which is why
    // setFullScreen(false), unmaximize and restore appear in the expected log.
    window.fullScreen = true;
    window.maximized = true;
    window.minimized = true;
    window.geometry = QRectF(0, 0, 1920, 1080);
    // 1920 x 1040 visible at (0, 0): centre (960, 520) - (195, 430).
    const QStringList centring = {"bounds", "setPosition(765,90)"};
    // The two passes differ on purpose in this list. The second sets full screen off without
    // asking first, and it still asks isMaximized but logs no unmaximize, since the first pass has
    // already cleared that state.
    QStringList expected = {"repairSettings", "ensureInitialized", "setPreventClose(true)", "waitUntilReadyToShow",
                            // First pass.
                            "setTitleBarHidden(true,false)", "isFullScreen", "setFullScreen(false)", "isMaximized",
                            "unmaximize", "isMinimized", "restore", "setSize(390,860)"};
    expected << centring;
    expected << QStringList{"setMinimumSize(390,860)", "setMaximumSize(390,860)", "setBackgroundColor(#ff050b18)",
                            "setTitle(Tovra)",
                            // Second pass, started without waiting (the fakes answer at once).
                            "setTitleBarHidden(true,false)", "setResizable(false)", "setMinimizable(true)",
                            "setMaximizable(false)", "setClosable(true)", "setMinimumSize(390,860)",
                            "setMaximumSize(390,860)", "setFullScreen(false)", "isMaximized", "setSize(390,860)"};
    expected << centring;
    expected << QStringList{"show", "focus", "mountRoot"};

    testing::awaitTask(startApplication(services()), &clock);
    // Comparing the whole list means that an extra, missing or swapped call fails the test, so a
    // deliberate change to the startup order has to be mirrored above.
    EXPECT_EQ(window.calls, expected);
    // One group of three queries for each pass, as each pass centres the window anew.
    EXPECT_EQ(platform.screenInfo.calls,
              QStringList({"primaryDisplay", "allDisplays", "cursorPosition", "primaryDisplay", "allDisplays",
                           "cursorPosition"}));
    EXPECT_FALSE(window.fullScreen);
    EXPECT_FALSE(window.maximized);
    EXPECT_FALSE(window.minimized);
    EXPECT_TRUE(window.titleBarHidden);
    EXPECT_FALSE(window.resizable);
    EXPECT_FALSE(window.maximizable);
    EXPECT_EQ(window.geometry, QRectF(765, 90, 390, 860));
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    EXPECT_TRUE(window.preventClose);
    EXPECT_TRUE(lifecycle->isInitialized());
}

TEST_F(StartupSequenceTest, AFailedRepairIsIgnoredButAWindowFailureStopsBeforeTheRoot)
{
    AppStartupServices s = services();
    // Throws in place of the logging callback, so mountRoot as the last entry proves that startup
    // went on after the exception.
    s.repairSettings = [] { throw PreferencesRecoveryError("cannot rename the settings file"); };
    testing::awaitTask(startApplication(s), &clock);
    EXPECT_EQ(platform.windowControl.calls.last(), QStringLiteral("mountRoot"));

    // The names cover both the early setup calls and steps inside the first pass. An error in
    // either must reach the caller.
    for (const char *failing : {"ensureInitialized", "setPreventClose", "setSize", "setTitle"}) {
        SCOPED_TRACE(failing);
        platform.windowControl.calls.clear();
        platform.windowControl.failing = {QString::fromLatin1(failing)};
        // The earlier run has already initialised the old lifecycle, so each round gets a new one.
        // It must be in place before services() is called below.
        lifecycle = std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&platform.windowControl),
            std::make_unique<MethodChannelNativeTrayBridge>(&messenger), &platform.windowControl);
        EXPECT_THROW(testing::awaitTask(startApplication(services()), &clock), std::runtime_error);
        EXPECT_FALSE(platform.windowControl.calls.contains("mountRoot"));
    }
    platform.windowControl.failing.clear();
    platform.screenInfo.fail = true;
    EXPECT_THROW(testing::awaitTask(startApplication(services()), &clock), std::runtime_error);
}

TEST_F(StartupSequenceTest, AFailingSecondPassDoesNotKeepTheRootFromMounting)
{
    // setResizable is called only in the second pass, so this failure leaves the first pass
    // untouched. The show step comes later in that same pass and is therefore never reached, yet
    // the root still mounts.
    platform.windowControl.failing = {QStringLiteral("setResizable")};
    testing::awaitTask(startApplication(services()), &clock);
    EXPECT_EQ(platform.windowControl.calls.last(), QStringLiteral("mountRoot"));
    EXPECT_FALSE(platform.windowControl.calls.contains("show"));
}

TEST_F(StartupSequenceTest, ABrokenSettingsFileIsRepairedBeforeAnythingElse)
{
    // The real repair on a real file in the fake environment's application-support folder.
    AppStartupServices s = services();
    s.repairSettings = {};
    const QString file = preferencesFilePath();
    // Opening a QFile for writing does not create missing folders.
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        // The inner scope closes the file, flushing its contents to disk before startup reads it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The closing brace is left out, which makes the JSON invalid.
        out.write("{\"settings_language\": \"en\"");
    }
    testing::awaitTask(startApplication(s), &clock);
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray("{}"));
    const QStringList backups = QFileInfo(file).dir().entryList({QStringLiteral("*.corrupt.*.bak")});
    EXPECT_EQ(backups.size(), 1);
}

TEST_F(StartupSequenceTest, ASettingsFileThatCannotBeReadIsLeftWhereItIs)
{
    AppStartupServices s = services();
    s.repairSettings = {};
    const QString file = preferencesFilePath();
    // A folder at the settings path cannot be opened as a file, and the subfolder keeps it from
    // being empty, so a plain directory removal would fail too.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));
    testing::awaitTask(startApplication(s), &clock);
    EXPECT_EQ(platform.windowControl.calls.last(), QStringLiteral("mountRoot"));
    EXPECT_TRUE(QFileInfo(file + QStringLiteral("/inside")).isDir());
    EXPECT_TRUE(QFileInfo(file).dir().entryList({QStringLiteral("*.corrupt.*"), QStringLiteral("*.recovery.*")}).isEmpty());
}

TEST(WindowCentring, PicksTheDisplayThatHoldsTheCursor)
{
    const DisplayInfo primary = FakeScreenInfo::display(QSizeF(1920, 1080), QSizeF(1920, 1040), QPointF(0, 0));
    // A second display to the right, with a task bar on its left side.
    const DisplayInfo second = FakeScreenInfo::display(QSizeF(2560, 1440), QSizeF(2500, 1440), QPointF(1920, 0));
    // A third without visible-area information.
    const DisplayInfo bare = FakeScreenInfo::display(QSizeF(1280, 1024));
    struct Case {
        const char *name;
        QList<DisplayInfo> displays;
        QPointF cursor;
        QPointF expected;
    };
    // A display matches from its left and top edges up to, but not including, its right and bottom
    // edges. The second spans x 1920 to 4480, so 1920 is inside and 4480 falls back to the
    // primary. Its visible centre is 1920 + 1250 = 3170, giving x 2975 for a window 390 wide.
    const std::vector<Case> cases = {
        {"cursor on the primary", {primary, second}, {100, 100}, {960 - 195, 520 - 430}},
        {"cursor on the second", {primary, second}, {2500, 700}, {1920 + 1250 - 195, 720 - 430}},
        {"left edge belongs to the second", {primary, second}, {1920, 0}, {1920 + 1250 - 195, 720 - 430}},
        {"right edge is outside", {primary, second}, {4480, 10}, {960 - 195, 520 - 430}},
        {"outside every display", {primary, second}, {-50, 5000}, {960 - 195, 520 - 430}},
        {"no displays listed", {}, {2500, 700}, {960 - 195, 520 - 430}},
        {"a display without a visible area", {bare}, {10, 10}, {640 - 195, 512 - 430}},
        // The second's rectangle is its full size from its visible position: y 1440 is outside.
        {"below the second", {primary, second}, {2500, 1440}, {960 - 195, 520 - 430}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeScreenInfo screens;
        // The primary is set even when the list is empty or holds another display, so the fallback
        // and a match in the list give different positions.
        screens.primary = primary;
        screens.displays = c.displays;
        screens.cursor = c.cursor;
        FakeWindowControl window;
        window.geometry = QRectF(0, 0, 390, 860);
        testing::awaitTask(centreWindow(window, screens));
        EXPECT_EQ(window.geometry.topLeft(), c.expected);
        EXPECT_EQ(screens.calls, QStringList({"primaryDisplay", "allDisplays", "cursorPosition"}));
    }
}

TEST(WindowCentring, KeepsTheTitleBarOnSmallDisplays)
{
    struct Case {
        const char *name;
        QRectF area;
        QPointF expected;
    };
    // A position that would start left of or above the area is moved to its edge. For 1280 x 720
    // the plain result is y = 360 - 430 = -70, raised to 0; below the top task bar it is 40 + 364
    // - 430 = -26, raised to 40. The narrow display is limited on both axes: x 1875 becomes 1920
    // and y -330 becomes -200.
    const std::vector<Case> cases = {
        {"1280 x 720", {0, 0, 1280, 720}, {445, 0}},
        // No rounding: an odd visible width gives a half unit; the height is too small.
        {"1367 x 768", {0, 0, 1367, 768}, {488.5, 0}},
        {"1366 x 768 below a top task bar", {0, 40, 1366, 728}, {488, 40}},
        {"exactly the window's height", {0, 0, 1024, 860}, {317, 0}},
        {"1920 x 1040", {0, 0, 1920, 1040}, {765, 90}},
        {"narrower than the window, on a second display", {1920, -200, 300, 600}, {1920, -200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(centredPosition(c.area, QSizeF(390, 860)), c.expected);
        FakeScreenInfo screens;
        screens.primary = FakeScreenInfo::display(c.area.size(), c.area.size(), c.area.topLeft());
        screens.displays = {screens.primary};
        // Far outside each area, so the primary display is used by fallback and the result must
        // equal the direct calculation above.
        screens.cursor = QPointF(-1e6, -1e6);
        FakeWindowControl window;
        window.geometry = QRectF(0, 0, 390, 860);
        testing::awaitTask(centreWindow(window, screens));
        EXPECT_EQ(window.geometry.topLeft(), c.expected);
    }
}

} // namespace
} // namespace tovra
