/*
 * Tests the framed window, its title bar and the widgets shown inside it against a fake window
 * control and a manual clock. What a click causes reaches the fake only as tasks run, so tests
 * click, pump and then look at the fake; the close button also depends on the state of the desktop
 * lifecycle. Theme calls to the native window wait for an after-frame callback, which the fixture
 * collects and runs in drawFrame(). Theme, language and lifecycle are process-wide, so state has
 * to be put back between tests.
 */
#include "shared/window/desktop_window_frame.h"

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/engine.h"
#include "engine/ui/dialogs.h"
#include "engine/engine_view.h"
#include "features/settings/data/local_settings_state.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/connecting_hourglass.h"
#include "shared/window/windows_desktop_lifecycle.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <QAccessible>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using testing::pumpUntil;

// The fakes are members, so frames built in a test body may point to them: those locals are
// destroyed before TearDown() runs. The active theme is process-wide and several tests finish on
// the light one, hence the dark theme is set both before and after each test.
class DesktopWindowFrameTest : public testing::ManualClockTest {
protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        platform.install();
        applyAppTheme(AppTheme::darkTheme());
    }
    void TearDown() override
    {
        // Has to come before the base teardown, so that the process-wide objects are reset while
        // the clock and the fake platform are still in place.
        processWide.resetAll();
        applyAppTheme(AppTheme::darkTheme());
        ManualClockTest::TearDown();
    }

    // Collects the after-frame callbacks so the test decides when "the next frame" is.
    DesktopWindowFrame::AfterNextFrame collector()
    {
        // Only stores the callback. In a test that doesn't call drawFrame(), the native theme
        // calls stay unsent and can't mix with the window calls being checked.
        return [this](std::function<void()> callback) { pendingFrames.push_back(std::move(callback)); };
    }
    void drawFrame()
    {
        // The list is taken out first, so a callback that asks for another frame adds to the list
        // for the next drawFrame() and doesn't disturb this loop. A moved-from vector has no
        // guaranteed content, hence the clear().
        auto callbacks = std::move(pendingFrames);
        pendingFrames.clear();
        for (auto &callback : callbacks) {
            callback();
        }
    }

    Engine engine; // the lifecycle's tray channel needs a messenger
    FakePlatform platform;
    std::vector<std::function<void()>> pendingFrames;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

TEST_F(DesktopWindowFrameTest, ButtonsKeepTheirRussianAccessibleNamesInEveryLanguageAndShowNoTooltip)
{
    for (const LocalLanguage language : kLocalLanguages) {
        SCOPED_TRACE(languageCode(language).toStdString());
        (void)testing::awaitTask(LocalSettingsState::instance().setLanguage(language), &clock);
        // Built after the language is set, so a name that followed the language would be picked up
        // here and fail the comparison.
        DesktopWindowFrame frame(new QWidget, nullptr, &platform.windowControl, collector());
        EXPECT_EQ(frame.minimiseButton()->accessibleName(), QStringLiteral("Свернуть"));
        EXPECT_EQ(frame.closeButton()->accessibleName(), QStringLiteral("Закрыть"));
        EXPECT_TRUE(frame.minimiseButton()->toolTip().isEmpty());
        EXPECT_TRUE(frame.closeButton()->text().isEmpty()) << "labels are for accessibility only";
        // This interface is what a screen reader asks, so the check shows that the name gets that
        // far and isn't only stored on the widget. Qt owns the returned object; it must not be
        // deleted here.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(frame.closeButton());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Button);
        EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Закрыть"));
    }
}

TEST_F(DesktopWindowFrameTest, BarLayoutAndButtonActions)
{
    FakeWindowControl &window = platform.windowControl;
    testing::awaitTask(WindowsDesktopLifecycle::instance().initialize(), &clock);
    DesktopWindowFrame frame(nullptr, nullptr, &window, collector());
    frame.resize(390, 860);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(frame.titleBar()->height(), 36);
    EXPECT_EQ(frame.minimiseButton()->size(), QSize(46, 36));
    // QRect::right() is left + width - 1, so 389 is the last column of a 390 wide frame, and the +
    // 1 below means that the buttons touch with neither gap nor overlap.
    EXPECT_EQ(frame.closeButton()->geometry().right(), 389) << "close sits at the right edge";
    EXPECT_EQ(frame.minimiseButton()->geometry().right() + 1, frame.closeButton()->geometry().left());
    EXPECT_EQ(frame.child()->size(), QSize(0, 0)) << "no content: an empty 0 x 0 box";

    window.calls.clear();
    QTest::mouseClick(frame.minimiseButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return window.minimized; }, &clock));

    // Set by hand so that the hide is a real change: with visible already false, the wait below
    // would end at once and prove nothing.
    window.visible = true;
    QTest::mouseClick(frame.closeButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return !window.visible; }, &clock));
    EXPECT_FALSE(window.destroyed) << "close hides to the tray";

    QWidget *drag = frame.findChild<QWidget *>(QStringLiteral("desktopWindowDragArea"));
    ASSERT_NE(drag, nullptr);
    // The drag has to begin on the press itself: the count is awaited before the button is
    // released and without a mouse move.
    QTest::mousePress(drag, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    ASSERT_TRUE(pumpUntil([&] { return window.dragCount == 1; }, &clock));
    QTest::mouseRelease(drag, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
}

// A dialog that came up by itself covers the content only: the close button is
// what a click there hits, it hides the window to the tray, and the dialog is
// still there when the window is shown again.
TEST_F(DesktopWindowFrameTest, CloseHidesToTheTrayWhileADialogIsOpen)
{
    FakeWindowControl &window = platform.windowControl;
    testing::awaitTask(WindowsDesktopLifecycle::instance().initialize(), &clock);
    const QString folder = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QDir::currentPath())
        + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto *content = new QWidget;
        DesktopWindowFrame frame(content, nullptr, &window, collector());
        frame.resize(390, 860);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        auto *dialogText = new QLabel(QStringLiteral("Не удалось подключиться к VPN."));
        dialogText->setTextFormat(Qt::PlainText);
        dialogText->setMargin(24);
        // Not dismissible: only its own button would close it.
        const auto awaitDialog = [](QCoro::Task<QVariant> dialog) -> QCoro::Task<void> { co_await std::move(dialog); };
        // The dialog's task lasts as long as the dialog is open, so it runs detached while the
        // test goes on. The wrapper takes the task by value, which keeps it in the coroutine's own
        // frame, and drops the QVariant result.
        detach(awaitDialog(showAppDialog(content, dialogText, false)), QStringLiteral("test dialog"));
        testing::pumpTurns(&clock);
        ASSERT_NE(currentAppDialog(content), nullptr);
        const QImage image = frame.grab().toImage();
        EXPECT_TRUE(image.save(folder + (dark ? QStringLiteral("/frame_dialog_dark.png") : QStringLiteral("/frame_dialog_light.png"))));
        EXPECT_EQ(image.pixelColor(5, 10).rgb(), activeAppTheme().appBarBackground.rgb()) << "no scrim over the bar";

        const QPoint closeCentre = frame.closeButton()->mapTo(&frame, frame.closeButton()->rect().center());
        // childAt() gives the topmost child at that point, so a scrim over the bar would be found
        // here instead of the button. The click below goes to this result because QTest sends a
        // click straight to the widget it is given, whatever covers it.
        QWidget *hit = frame.childAt(closeCentre);
        ASSERT_EQ(hit, frame.closeButton()) << "a click there reaches the close button";
        window.visible = true;
        QTest::mouseClick(hit, Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return !window.visible; }, &clock));
        EXPECT_FALSE(window.destroyed);
        EXPECT_NE(currentAppDialog(content), nullptr) << "the dialog waits for the window's return";
        // The dialog is closed and its detached task pumped before the frame goes out of scope at
        // the end of this pass; the next theme then starts without a dialog.
        closeAppDialog(dialogText);
        testing::pumpTurns(&clock);
    }
}

TEST_F(DesktopWindowFrameTest, CloseWhileAnExitIsInProgressLeavesTheWindowAlone)
{
    FakeWindowControl &window = platform.windowControl;
    WindowsDesktopLifecycle &lifecycle = WindowsDesktopLifecycle::instance();
    testing::awaitTask(lifecycle.initialize(), &clock);
    QObject owner;
    FakeGate gate;
    gate.close();
    // The closed gate holds this cleanup, and with it the exit, half way, so that the click below
    // falls into that state.
    lifecycle.registerExitCleanup(&owner, [&gate]() -> QCoro::Task<void> { co_await gate.pass(); });
    auto exiting = lifecycle.requestExit();
    ASSERT_TRUE(lifecycle.exitInProgress());

    DesktopWindowFrame frame(new QWidget, nullptr, &window, collector());
    window.visible = true;
    window.calls.clear();
    QTest::mouseClick(frame.closeButton(), Qt::LeftButton);
    // Gives an unwanted hide the time to reach the fake; checked right after the click, the window
    // could still look untouched.
    testing::pumpTurns(&clock);
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(window.calls.contains("hide"));
    lifecycle.unregisterExitCleanup(&owner);
    // The cleanup refers to the gate, a local of this test, so it is released and pumped before
    // the test returns instead of staying suspended on a destroyed gate.
    gate.open();
    testing::pumpTurns(&clock);
}

TEST_F(DesktopWindowFrameTest, HoverColoursFollowTheTheme)
{
    struct Case {
        bool dark;
        QColor idleIcon;
        QColor minimiseHover;
    };
    // int(255 * 0.88) is 224, which reads back as 0.878, and int(255 * 0.08) is 20, which reads
    // back as 0.078. Hence the tolerance of 0.01 on alpha below.
    const std::vector<Case> cases = {
        {true, QColor(255, 255, 255, int(255 * 0.88)), QColor(255, 255, 255, int(255 * 0.08))},
        {false, QColor::fromRgba(0xFF111827), QColor(0, 0, 0, int(255 * 0.08))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dark);
        applyAppTheme(c.dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        DesktopWindowFrame frame(new QWidget, nullptr, &platform.windowControl, collector());
        WindowControlButton *close = frame.closeButton();
        WindowControlButton *minimise = frame.minimiseButton();
        EXPECT_NEAR(close->iconColor().alphaF(), c.idleIcon.alphaF(), 0.01);
        // QColor::rgb() reports an opaque colour whatever the alpha is, so alpha needs its own
        // comparison.
        EXPECT_EQ(close->iconColor().rgb(), c.idleIcon.rgb());
        EXPECT_EQ(close->hoverBackground(), QColor::fromRgba(0xFFC42B1C));
        EXPECT_EQ(minimise->hoverBackground().rgb(), c.minimiseHover.rgb());
        EXPECT_NEAR(minimise->hoverBackground().alphaF(), 0.08, 0.01);

        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // sendEvent() returns after the handler has run, and no time is given to an animation
        // before the checks: isHovered() and iconColor() have to change at once, not at the end of
        // the hover animation.
        QApplication::sendEvent(close, &enter);
        EXPECT_TRUE(close->isHovered());
        EXPECT_EQ(close->iconColor(), QColor(Qt::white)) << "the close icon turns white under the pointer";
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(close, &leave);
        EXPECT_FALSE(close->isHovered());
    }
    EXPECT_EQ(WindowControlButton::kHoverAnimationMs, 120);
}

TEST_F(DesktopWindowFrameTest, NativeWindowFollowsTheThemeAfterTheNextFrameAndOnlyOnChange)
{
    FakeWindowControl &window = platform.windowControl;
    DesktopWindowFrame frame(new QWidget, nullptr, &window, collector());
    EXPECT_TRUE(window.calls.isEmpty()) << "nothing before the frame is drawn";
    drawFrame();
    ASSERT_TRUE(pumpUntil([&] { return window.calls.size() == 2; }, &clock));
    EXPECT_EQ(window.calls, QStringList({"setBrightnessDark(true)", "setBackgroundColor(#ff050b18)"}));

    window.calls.clear();
    // Whether or not build() asks for a frame, running it has to send nothing and leave no further
    // callback waiting.
    frame.build(); // same theme
    drawFrame();
    testing::pumpTurns(&clock);
    EXPECT_TRUE(window.calls.isEmpty());
    EXPECT_TRUE(pendingFrames.empty());

    applyAppTheme(AppTheme::lightTheme());
    QEvent rebuild(QEvent::LanguageChange);
    // The event is handled before sendEvent() returns, so the empty list below shows that a
    // rebuild sends nothing itself and leaves the calls to the next frame.
    QApplication::sendEvent(&frame, &rebuild);
    EXPECT_TRUE(window.calls.isEmpty());
    drawFrame();
    ASSERT_TRUE(pumpUntil([&] { return window.calls.size() == 2; }, &clock));
    EXPECT_EQ(window.calls, QStringList({"setBrightnessDark(false)", "setBackgroundColor(#fff3f4f6)"}));
}

TEST_F(DesktopWindowFrameTest, StackedRoutesSyncTheirOneNativeWindowOnce)
{
    FakeWindowControl &window = platform.windowControl;
    DesktopWindowFrame first(new QWidget, nullptr, &window, collector());
    drawFrame();
    ASSERT_TRUE(pumpUntil([&] { return window.calls.size() == 2; }, &clock));

    window.calls.clear();
    // This frame hasn't sent anything yet, so its silence means that the last theme sent is
    // remembered beyond the single frame.
    DesktopWindowFrame pushed(new QWidget, nullptr, &window, collector());
    drawFrame();
    testing::pumpTurns(&clock);
    EXPECT_TRUE(window.calls.isEmpty()) << "a pushed route with the same theme sends nothing";

    applyAppTheme(AppTheme::lightTheme());
    for (QWidget *frame : {static_cast<QWidget *>(&first), static_cast<QWidget *>(&pushed)}) {
        QEvent rebuild(QEvent::LanguageChange);
        QApplication::sendEvent(frame, &rebuild);
    }
    drawFrame();
    // Waiting for at least two calls and then pumping on lets a second pair from the other frame
    // show up, which the exact list below would reject.
    ASSERT_TRUE(pumpUntil([&] { return window.calls.size() >= 2; }, &clock));
    testing::pumpTurns(&clock);
    EXPECT_EQ(window.calls, QStringList({"setBrightnessDark(false)", "setBackgroundColor(#fff3f4f6)"}));
}

TEST_F(DesktopWindowFrameTest, NoTooltipEverShowsInEitherTheme)
{
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark);
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        // A plain button outside any DesktopWindowFrame, so tooltips have to be held back for the
        // application and not just for the frame's own buttons.
        QPushButton button(QStringLiteral("Go"));
        button.setToolTip(QStringLiteral("Should never show"));
        button.resize(100, 40);
        button.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
        QHelpEvent help(QEvent::ToolTip, QPoint(10, 10), button.mapToGlobal(QPoint(10, 10)));
        // Qt's default answer to a ToolTip event is to show the widget's text. Sending the event
        // directly avoids waiting for the pointer to rest on the button.
        QApplication::sendEvent(&button, &help);
        testing::pumpTurns(&clock);
        EXPECT_FALSE(QToolTip::isVisible());
    }
}

TEST_F(DesktopWindowFrameTest, PhoneFrameKeepsContentInACentredColumn)
{
    struct Case {
        int width;
        int childWidth;
        int childLeft;
    };
    // Up to 420 the column fills the frame. At 800 it stays 420 wide, which leaves (800 - 420) / 2
    // = 190 on each side.
    for (const Case c : {Case{390, 390, 0}, Case{420, 420, 0}, Case{800, 420, 190}}) {
        SCOPED_TRACE(c.width);
        AppPhoneFrame frame(new QWidget);
        frame.resize(c.width, 600);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        EXPECT_EQ(frame.child()->width(), c.childWidth);
        EXPECT_EQ(frame.child()->x(), c.childLeft);
        EXPECT_EQ(frame.child()->height(), 600) << "the height is not limited";
    }
}

TEST_F(DesktopWindowFrameTest, LogoCardIsSixteenByNineWithTheLogoAtSeventyPercent)
{
    AppLogoHeader header;
    EXPECT_TRUE(header.logoLoaded()) << "the logo is compiled in";
    EXPECT_EQ(header.accessibleName(), QStringLiteral("Tovra logo"));
    header.resize(358, header.heightForWidth(358));
    // 358 * 9 / 16 is 201.375, which becomes 201 whole pixels. At a width of 500, seventy percent
    // would be 350, so there the limit of 282 decides and the logo stays centred at 250.
    EXPECT_EQ(header.height(), 201);
    EXPECT_NEAR(header.logoRect().width(), 358 * 0.7, 0.01);
    header.resize(500, header.heightForWidth(500));
    EXPECT_NEAR(header.logoRect().width(), 282, 0.01) << "at most 282 wide";
    EXPECT_NEAR(header.logoRect().center().x(), 250, 0.01);
}

TEST_F(DesktopWindowFrameTest, LogoIsReadAsAnImageAndTheHourglassIsPassedOver)
{
    AppLogoHeader header;
    ConnectingHourglass glass;
    QAccessibleInterface *logo = QAccessible::queryAccessibleInterface(&header);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->role(), QAccessible::Graphic);
    EXPECT_EQ(logo->text(QAccessible::Name), QStringLiteral("Tovra logo"));
    QAccessibleInterface *hourglass = QAccessible::queryAccessibleInterface(&glass);
    ASSERT_NE(hourglass, nullptr);
    EXPECT_TRUE(hourglass->state().invisible);
}

// Renders the framed window in both themes for a look by eye; the files land in
// the build folder ("screenshots/").
TEST_F(DesktopWindowFrameTest, ScreenshotOfTheFramedWindowInBothThemes)
{
    const QString folder = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR", QDir::currentPath())
        + QStringLiteral("/screenshots");
    // QImage::save() doesn't create folders, so without this the save below fails in a fresh build
    // folder. mkpath() also succeeds when the folder exists.
    QDir().mkpath(folder);
    for (const bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(16, 24, 16, 24);
        // The widgets and the row are created without a parent; adding them to the column, which
        // is installed on content, makes content the parent of the widgets and so their owner.
        column->addWidget(new AppLogoHeader);
        column->addSpacing(24);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *glass = new ConnectingHourglass;
        row->addWidget(glass);
        auto *label = new QLabel(QStringLiteral("Подключение…"));
        label->setTextFormat(Qt::PlainText);
        row->addWidget(label);
        row->addStretch(1);
        column->addLayout(row);
        column->addStretch(1);
        auto *button = new QPushButton(QStringLiteral("Подключиться"));
        column->addWidget(button);
        auto *outlined = new QPushButton(QStringLiteral("Выбрать сервер"));
        outlined->setProperty("tovraRole", QStringLiteral("outlined"));
        column->addWidget(outlined);
        DesktopWindowFrame frame(new AppPhoneFrame(content), nullptr, &platform.windowControl, collector());
        frame.resize(390, 860);
        frame.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
        // Puts the hourglass at 1200 / 3000 = 0.4 of its cycle, with half the sand run. As the
        // clock is manual, the pose doesn't depend on how fast the test runs.
        clock.advance(Milliseconds(1200));
        const QImage image = frame.grab().toImage();
        const QString path = folder + (dark ? QStringLiteral("/frame_dark.png") : QStringLiteral("/frame_light.png"));
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // The page and the bar are painted in the theme's colours.
        const AppTheme &theme = activeAppTheme();
        // x = 5 lies in the content's left margin of 16, so no child widget covers the page colour
        // there. The bar is 36 high: row 10 is inside it and row 35 is its last.
        EXPECT_EQ(image.pixelColor(5, 500).rgb(), theme.pageBackground.rgb());
        EXPECT_EQ(image.pixelColor(5, 10).rgb(), theme.appBarBackground.rgb());
        EXPECT_EQ(image.pixelColor(5, 35).rgb(), theme.divider.rgb()) << "1 px border under the bar";
    }
}

} // namespace
} // namespace tovra
