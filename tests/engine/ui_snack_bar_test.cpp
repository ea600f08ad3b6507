/*
 * Checks the message bar at the foot of a window: its place, timing, replacement, text format,
 * resizing and the notices it sends. The fixture shows a 390 by 860 window with a child screen;
 * tests pass the screen, and the bar attaches itself to the window. Time moves only through the
 * virtual clock, and a bar that has ended stops being the current one before settle() deletes its
 * object.
 */
#include "engine/ui/snack_bar.h"
#include "tests/engine/ui_test_support.h"

#include <QLabel>
#include <QPointer>

using namespace tovra;
using namespace tovra::testing;
using namespace std::chrono_literals;

namespace {

class SnackBarTest : public UiKitTest {
protected:
    void SetUp() override
    {
        UiKitTest::SetUp();
        window = new QWidget;
        window->resize(390, 860);
        screen = new QWidget(window);
        window->show();
    }
    void TearDown() override
    {
        // A bar still up is a child of the window and goes with it, while the virtual clock is
        // still the scheduler.
        delete window;
        UiKitTest::TearDown();
    }

    QWidget *window = nullptr;
    QWidget *screen = nullptr;
};

} // namespace

TEST_F(SnackBarTest, ShowsAtTheBottomOfTheWindowAndHidesAfterItsDuration)
{
    QPointer<SnackBar> bar = showSnackBar(screen, QStringLiteral("The list was cleared."));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->parentWidget(), window);
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("The list was cleared."));
    const QRect r = bar->geometry();
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1: the window's own
    // last row is 859.
    EXPECT_EQ(r.bottom(), 860 - SnackBar::kMargin - 1);
    EXPECT_EQ(r.left(), SnackBar::kMargin);
    EXPECT_EQ(r.width(), 390 - 2 * SnackBar::kMargin);
    EXPECT_GT(r.height(), 0);

    // No duration was passed, so this pins the default: still up at 3999 ms, gone at 4000 ms.
    clock.advance(3999ms);
    EXPECT_EQ(currentSnackBar(screen), bar.data());
    clock.advance(1ms);
    EXPECT_EQ(currentSnackBar(screen), nullptr);
    EXPECT_EQ(currentSnackBarText(screen), QString());
    settle();
    EXPECT_FALSE(bar);
}

TEST_F(SnackBarTest, ANewerMessageReplacesTheShownOneAndKeepsItsOwnTime)
{
    QPointer<SnackBar> first = showSnackBar(screen, QStringLiteral("first"));
    clock.advance(3000ms);
    // The first bar would end at 4000 ms. This one starts at 3000 ms and lasts 2000 ms, so it must
    // live until 5000 ms.
    QPointer<SnackBar> second = showSnackBar(screen, QStringLiteral("second"), 2000ms);
    EXPECT_EQ(currentSnackBarText(screen), QStringLiteral("second"));
    EXPECT_TRUE(first && first->isDismissed());
    // The dismissed bar may still await its deletion, so it is discounted if it exists; exactly
    // one other bar may remain.
    EXPECT_EQ(window->findChildren<SnackBar *>().size() - (first ? 1 : 0), 1);

    clock.advance(1000ms); // the first one's time ends here; it must not take the second with it
    EXPECT_EQ(currentSnackBar(screen), second.data());
    clock.advance(1000ms);
    EXPECT_EQ(currentSnackBar(screen), nullptr);
    settle();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST_F(SnackBarTest, TextIsShownAsPlainText)
{
    const QString text = QStringLiteral("<b>Mail</b> <img src=x> & co");
    SnackBar *bar = showSnackBar(screen, text);
    auto *label = bar->findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    // QLabel's default format guesses rich text from tags, which would hide them from the user.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), text);
    EXPECT_EQ(bar->text(), text);
}

TEST_F(SnackBarTest, FollowsTheWindowSizeAndCanBeHiddenEarly)
{
    SnackBar *bar = showSnackBar(screen, QStringLiteral("Apps added: 3."));
    window->resize(500, 700);
    // There is no settle() in between: the bar has to have followed by the time resize() returns.
    EXPECT_EQ(bar->geometry().bottom(), 700 - SnackBar::kMargin - 1);
    EXPECT_EQ(bar->geometry().width(), 500 - 2 * SnackBar::kMargin);

    hideCurrentSnackBar(screen);
    EXPECT_EQ(currentSnackBar(screen), nullptr);
    EXPECT_EQ(clock.pendingTimers(), 0) << "its timer went with it";
}

// A bar marked as the floor (a bottom navigation) stays usable: the snack bar sits
// above it while it is shown, and those who watch hear where the snack bar went.
TEST_F(SnackBarTest, StaysAboveAShownFloorBarAndTellsItsWatchers)
{
    auto *navigation = new QWidget(window);
    navigation->setGeometry(0, 860 - 72, 390, 72);
    navigation->show();
    setSnackBarFloor(navigation);
    int heard = 0;
    QObject watcher;
    watchSnackBars(screen, &watcher, [&] { ++heard; });

    struct Case {
        const char *name;
        bool floorShown;
        int expectedBottom;
    };
    // The shown floor starts at row 788. A gap of 8 rows, 780 to 787, leaves 779 as the bar's last
    // row.
    const Case cases[] = {
        {"above the shown floor", true, 860 - 72 - 8 - 1},
        {"at the window's foot when the floor is hidden", false, 860 - SnackBar::kMargin - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        navigation->setVisible(c.floorShown);
        // Reset after the visibility change, so that only notices from showing the bar are
        // counted.
        heard = 0;
        QPointer<SnackBar> bar = showSnackBar(screen, QStringLiteral("VPN settings have been reset."));
        EXPECT_EQ(bar->geometry().bottom(), c.expectedBottom);
        EXPECT_GE(heard, 1);
        // The bar's geometry is in window coordinates, the reported area in those of the screen.
        EXPECT_EQ(currentSnackBarArea(screen), bar->geometry().translated(-screen->pos()));
        if (c.floorShown) {
            EXPECT_FALSE(bar->geometry().intersects(navigation->geometry()));
            EXPECT_EQ(window->childAt(navigation->geometry().center()), navigation) << "a tap reaches the bar";
        }
        heard = 0;
        bar->dismiss();
        EXPECT_GE(heard, 1);
        EXPECT_TRUE(currentSnackBarArea(screen).isEmpty());
        settle();
    }
}
