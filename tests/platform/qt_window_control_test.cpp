/*
 * Drives the window control on a real QWidget and compares its answers with the state of the
 * widget. The control's calls return tasks, which runSync takes to their end before a test looks
 * at the result. The fixture supplies a visible 500 x 500 window with a control on it; the last
 * two tests make their own, one to destroy the window early and one to leave it unshown. Closing
 * and dragging are tested through the widget's own close call and hand-made mouse events.
 */
#include "platform/qt_window_control.h"

#include "engine/async/run_sync.h"

#include <QCursor>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace tovra {
namespace {

class QtWindowControlTest : public ::testing::Test {
protected:
    // Must stay above control, whose initialiser reads this pointer. Members are destroyed in
    // reverse order, so the control also goes before its window.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QtWindowControl control{window.get()};

    void SetUp() override
    {
        window->resize(500, 500);
        window->show();
    }
};

TEST_F(QtWindowControlTest, PreventedCloseStaysOpenAndAsksInstead)
{
    QSignalSpy requests(&control, &WindowControl::closeRequested);
    runSync(control.setPreventClose(true));
    // QWidget::close returns false when the close event is refused.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(requests.count(), 1);

    runSync(control.setPreventClose(false));
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    // Still the one request from the prevented close: a close that is allowed does not ask.
    EXPECT_EQ(requests.count(), 1);
}

TEST_F(QtWindowControlTest, DestroyClosesForRealDespitePrevention)
{
    QSignalSpy requests(&control, &WindowControl::closeRequested);
    runSync(control.setPreventClose(true));
    runSync(control.destroy());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(requests.count(), 0);
    // destroy also lifts the prevention, so the flag does not outlive the window it guarded.
    EXPECT_FALSE(runSync(control.isPreventClose()));
}

TEST_F(QtWindowControlTest, ButtonChoicesKeepAHiddenTitleBarHiddenAndTheWindowVisible)
{
    runSync(control.setTitleBarHidden(true, false));
    // These choices are made while there is no title bar to show them. Qt hides a widget when its
    // window flags change, so the visibility is checked after them too.
    runSync(control.setResizable(false));
    runSync(control.setMinimizable(true));
    runSync(control.setMaximizable(false));
    runSync(control.setClosable(true));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->isVisible());

    // Bringing the title bar back must apply the choices made while it was hidden: minimise and
    // close are there, maximise is not.
    runSync(control.setTitleBarHidden(false, true));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint)) << "the earlier choice holds";
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(QtWindowControlTest, EqualLimitsAndANonResizableWindowHoldTheSize)
{
    runSync(control.setSize(QSizeF(390, 860)));
    runSync(control.setMinimumSize(QSizeF(390, 860)));
    runSync(control.setMaximumSize(QSizeF(390, 860)));
    // Equal minimum and maximum leave one allowed size, so the widget clamps this request to 390 x
    // 860.
    window->resize(800, 600);
    EXPECT_EQ(window->size(), QSize(390, 860));

    runSync(control.setResizable(false));
    // Taken alone, a minimum of 100 x 100 would allow the 200 x 200 asked for next.
    runSync(control.setMinimumSize(QSizeF(100, 100)));
    window->resize(200, 200);
    EXPECT_EQ(window->size(), QSize(390, 860)) << "limits set while not resizable must not free the size";
    // Only resizing from outside is held. The control's own setSize still works, even though 400
    // is wider than the maximum of 390 set above.
    runSync(control.setSize(QSizeF(400, 800)));
    EXPECT_EQ(runSync(control.bounds()).size(), QSizeF(400, 800));
}

TEST_F(QtWindowControlTest, ShowBringsAMinimisedOrHiddenWindowBack)
{
    runSync(control.minimize());
    EXPECT_TRUE(runSync(control.isMinimized()));
    runSync(control.show());
    EXPECT_FALSE(runSync(control.isMinimized()));
    EXPECT_TRUE(runSync(control.isVisible()));

    runSync(control.hide());
    EXPECT_FALSE(runSync(control.isVisible()));
    runSync(control.show());
    EXPECT_TRUE(runSync(control.isVisible()));
}

TEST_F(QtWindowControlTest, DraggingWithoutASystemMoveFollowsThePointerUntilRelease)
{
    runSync(control.setPosition(QPointF(50, 50)));
    const QPoint start = window->pos();
    // Puts the pointer 10, 10 inside the window corner, the offset that the drag has to keep.
    QCursor::setPos(start + QPoint(10, 10));
    runSync(control.startDragging());
    // If the platform has already moved the window, the steps below would not measure the
    // control's own pointer tracking.
    if (window->pos() != start) {
        GTEST_SKIP() << "the platform moved the window itself";
    }
    // Sends the event straight to the widget. Only the global position varies, as the local one
    // stays at 10, 10.
    const auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(10, 10), QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &event);
    };
    send(QEvent::MouseMove, start + QPoint(110, 60), Qt::LeftButton);
    // The pointer went from 10, 10 to 110, 60 relative to start, so the window moves by 100, 50.
    EXPECT_EQ(window->pos(), start + QPoint(100, 50));
    send(QEvent::MouseButtonRelease, start + QPoint(110, 60), Qt::NoButton);
    // Left is still reported as held here, so only the release before it can be what ended the
    // drag.
    send(QEvent::MouseMove, start + QPoint(300, 300), Qt::LeftButton);
    EXPECT_EQ(window->pos(), start + QPoint(100, 50));
}

TEST(QtWindowControl, CallsAfterTheWindowIsGoneFailClearly)
{
    auto window = std::make_unique<QWidget>();
    QtWindowControl control(window.get());
    // The control is now left without its window, and calls must throw instead of reaching for the
    // deleted widget.
    window.reset();
    EXPECT_THROW(runSync(control.show()), std::runtime_error);
    EXPECT_THROW(runSync(control.isVisible()), std::runtime_error);
}

TEST(QtWindowControl, WaitUntilReadyToShowRunsTheOptionsToTheirEnd)
{
    QWidget window;
    QtWindowControl control(&window);
    bool ran = false;
    // The captures live in the lambda object, not in the coroutine, so options has to outlive the
    // task; runSync ends it in time.
    const auto options = [&]() -> QCoro::Task<void> {
        co_await control.setTitle(QStringLiteral("Tovra"));
        // Set after the co_await, so it is true only if the task was run past its first suspension
        // to the end.
        ran = true;
    };
    runSync(control.waitUntilReadyToShow(options));
    EXPECT_TRUE(ran);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tovra"));
}

} // namespace
} // namespace tovra
