/*
 * Drives pull-to-refresh on a real scroll area with simulated mouse and key events. The fixture
 * fills the list until it scrolls, and its callback counts refreshes, while a card at the top
 * counts the clicks that reach it. drag() presses on that card, so each gesture shows whether it
 * became a refresh, a click or neither. The later tests cover the mark during a pull, lists that
 * do not scroll, the refresh key and the replacement of the helper.
 */
#include "shared/widgets/pull_to_refresh.h"

#include "tests/shared/shared_test_support.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tovra {
namespace {

using testing::pumpTurns;

// A list item that acts on a click, as the screens' cards do.
class TapCard : public QFrame {
public:
    explicit TapCard(QWidget *parent) : QFrame(parent) { setFixedHeight(80); }
    int taps = 0;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Does not look at where the press happened: any left release that arrives inside the card
        // counts. A pull that ends over the card therefore gives 0 taps only if its release is
        // kept from the card.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            ++taps;
        }
    }
};

class PullToRefreshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        area = new QScrollArea(window.get());
        area->setWidgetResizable(true);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        card = new TapCard(content);
        column->addWidget(card);
        // Twenty rows and the 80 pixel card need more than the window's 400 pixels, which gives
        // the list something to scroll.
        for (int i = 0; i < 20; ++i) {
            column->addWidget(new QLabel(QStringLiteral("Row %1").arg(i), content));
        }
        area->setWidget(content);
        layout->addWidget(area);
        window->resize(390, 400);
        window->show();
        pull = enablePullToRefresh(area, [this] { ++refreshes; });
        pumpTurns();
    }

    // Presses on the card, moves down by `dy` in steps and releases.
    void drag(int dy, const std::function<void()> &whilePulled = {})
    {
        const QPoint start = card->rect().center();
        QTest::mousePress(card, Qt::LeftButton, {}, start);
        const int steps = 6;
        for (int i = 1; i <= steps; ++i) {
            // Integer division may round the steps in between, but the last one is exact: for a
            // `dy` of 60 the moves go to 10, 20 and so on up to 60. Positions are relative to the
            // card.
            QTest::mouseMove(card, start + QPoint(0, dy * i / steps));
        }
        // Runs after the last move and before the release, the only moment when a test can see the
        // pull in progress.
        if (whilePulled) {
            whilePulled();
        }
        QTest::mouseRelease(card, Qt::LeftButton, {}, start + QPoint(0, dy));
        pumpTurns();
    }

    QWidget *indicator() const { return area->findChild<QWidget *>(QStringLiteral("pullToRefreshIndicator")); }

    std::unique_ptr<QWidget> window;
    QScrollArea *area = nullptr;
    TapCard *card = nullptr;
    PullToRefresh *pull = nullptr;
    int refreshes = 0;
};

TEST_F(PullToRefreshTest, OnlyAPullFromTheTopPastTheThresholdRefreshesAndAPullIsNeverATap)
{
    struct Case {
        const char *name;
        int dy;
        bool scrolledDown;
        int refreshes;
        std::optional<int> taps; // unset: not what the case is about
    };
    // The threshold itself already refreshes, and 10 pixels less does not. Such a short pull is
    // still no tap, whereas movement 2 pixels under the slop remains one.
    const Case cases[] = {
        {"past_the_threshold", PullToRefresh::kThreshold + 20, false, 1, 0},
        {"exactly_the_threshold", PullToRefresh::kThreshold, false, 1, 0},
        {"short_pull_springs_back", PullToRefresh::kThreshold - 10, false, 0, 0},
        {"a_click_stays_a_click", 0, false, 0, 1},
        {"a_jitter_within_the_slop_is_a_click", PullToRefresh::kSlop - 2, false, 0, 1},
        {"an_upward_drag_is_no_pull", -(PullToRefresh::kThreshold + 20), false, 0, std::nullopt},
        {"not_at_the_top_it_is_a_scroll", PullToRefresh::kThreshold + 20, true, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        refreshes = 0;
        card->taps = 0;
        QScrollBar *bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the fixture's list must scroll";
        // One pixel away from the top is enough to make the same drag an ordinary scroll.
        bar->setValue(c.scrolledDown ? 1 : 0);
        drag(c.dy);
        bar->setValue(0);
        EXPECT_EQ(refreshes, c.refreshes);
        if (c.taps) {
            EXPECT_EQ(card->taps, *c.taps);
        }
        EXPECT_FALSE(pull->isPulling());
        EXPECT_EQ(pull->pullDistance(), 0);
        EXPECT_FALSE(indicator()->isVisible()) << "the mark goes away with the finger";
    }
}

TEST_F(PullToRefreshTest, TheMarkFollowsThePullAndAListTooShortToScrollCanBePulled)
{
    drag(PullToRefresh::kThreshold + 30, [&] {
        EXPECT_TRUE(pull->isPulling());
        // The distance equals the finger's travel, with no damping past the threshold.
        EXPECT_EQ(pull->pullDistance(), PullToRefresh::kThreshold + 30);
        // Inside this lambda a failed ASSERT leaves only the lambda; the release and the checks
        // after it still run.
        ASSERT_TRUE(indicator()->isVisible());
        EXPECT_GT(indicator()->geometry().bottom(), area->viewport()->geometry().top());
    });
    EXPECT_EQ(refreshes, 1);

    // At this height all rows fit, so the scroll bar has no range and its only position counts as
    // the top.
    window->resize(390, 2000);
    pumpTurns();
    ASSERT_EQ(area->verticalScrollBar()->maximum(), 0);
    drag(PullToRefresh::kThreshold + 5);
    EXPECT_EQ(refreshes, 2);
}

TEST_F(PullToRefreshTest, TheRefreshKeyRunsItWhileTheListIsShownAndANewHelperReplacesTheOld)
{
    window->activateWindow();
    // Key presses reach the refresh shortcut only in an active window, so the test waits for
    // activation first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_F5);
    EXPECT_EQ(refreshes, 1);

    int replaced = 0;
    // The first helper is no longer among the list's children after this call, so `pull` from
    // SetUp should not be used any more. The new callback refers to a local variable, so no
    // refresh may be triggered once the test body has ended.
    PullToRefresh *second = enablePullToRefresh(area, [&] { ++replaced; });
    EXPECT_EQ(PullToRefresh::of(area), second);
    EXPECT_EQ(area->findChildren<PullToRefresh *>().size(), 1) << "one helper per list";
    QTest::keyClick(window.get(), Qt::Key_F5);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(replaced, 1);

    area->hide();
    QTest::keyClick(window.get(), Qt::Key_F5);
    EXPECT_EQ(replaced, 1) << "a hidden list (another tab, a covered route) does not refresh";
}

} // namespace
} // namespace tovra
