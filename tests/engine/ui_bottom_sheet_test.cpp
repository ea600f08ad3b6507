/*
 * Exercises a bottom sheet that is laid over a 390 by 860 window as a child widget, from opening
 * to dismissal. Each test hands a content widget to showBottomSheet, keeps the pending result in a
 * Captured, and then looks the overlay up by window or by content. Options are written by
 * position: initial, minimum and maximum fraction of the window height, then whether the user may
 * dismiss the sheet. Results and deletions are checked after settle(), while geometry and
 * fractions are read straight away.
 */
#include "engine/ui/bottom_sheet.h"
#include "tests/engine/ui_test_support.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <cmath>
#include <limits>

using namespace tovra;
using namespace tovra::testing;

namespace {

// A height of 860 turns the drag distances below into round fractions: 43 pixels are 0.05 of it
// and 86 are 0.10.
constexpr int kWidth = 390;
constexpr int kHeight = 860;

class BottomSheetTest : public UiKitTest {
protected:
    void SetUp() override
    {
        UiKitTest::SetUp();
        window = new QWidget;
        window->resize(kWidth, kHeight);
        window->show();
    }
    void TearDown() override
    {
        // Deleting the window takes along a sheet that is still open, as SetFractionIsClamped
        // leaves one. It goes before the base class tears down, the reverse of the set-up order.
        delete window;
        UiKitTest::TearDown();
    }

    // The widget is returned without a parent. Showing it places it inside the sheet, which then
    // deletes it.
    static QWidget *listContent()
    {
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        layout->addWidget(new QLabel(QStringLiteral("Detected recommendations")));
        return content;
    }

    // Drags the handle by `dy` pixels (down is positive) in a few moves, then releases.
    static void dragHandle(BottomSheetOverlay *sheet, int dy)
    {
        QWidget *handle = sheet->handle();
        // The start is taken once, in global coordinates. The handle can move as the panel changes
        // height, so positions worked out from it during the drag would shift.
        const QPointF start = handle->mapToGlobal(QPointF(handle->rect().center()));
        sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        for (int step = 1; step <= 4; ++step) {
            // Dividing by 4.0 keeps the steps fractional: a dy of -43 gives -10.75, -21.5, -32.25
            // and -43. In Qt a move has no causing button, only the ones held.
            sendMouse(handle, QEvent::MouseMove, start + QPointF(0, dy * step / 4.0), Qt::NoButton, Qt::LeftButton);
        }
        sendMouse(handle, QEvent::MouseButtonRelease, start + QPointF(0, dy), Qt::LeftButton, Qt::NoButton);
    }

    // Rounds to the nearest pixel, so 0.84 of 860, which is 722.4, becomes 722.
    static int expectedHeight(double fraction) { return int(std::lround(fraction * kHeight)); }

    QWidget *window = nullptr;
};

} // namespace

TEST_F(BottomSheetTest, OpensAnchoredToTheBottomAtTheInitialFraction)
{
    // The QPointer turns null when the content is deleted, which the last check of this test
    // relies on.
    QPointer<QWidget> content = listContent();
    Captured<QVariant> result(showBottomSheet(window, content, {0.84, 0.5, 0.95, true}));
    BottomSheetOverlay *sheet = currentBottomSheet(window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->isWindow());
    EXPECT_EQ(sheet->geometry(), window->rect());
    const QRect panel = sheet->panel()->geometry();
    // QRect::bottom() is top + height - 1, so a panel flush with the window ends at 859, not 860.
    EXPECT_EQ(panel.bottom(), kHeight - 1);
    EXPECT_EQ(panel.height(), expectedHeight(0.84));
    EXPECT_EQ(panel.width(), kWidth);
    EXPECT_TRUE(sheet->isAncestorOf(content));
    EXPECT_EQ(bottomSheetOf(content), sheet);

    // Height stays a fraction of the window when the window changes size.
    window->resize(kWidth, 1000);
    EXPECT_EQ(sheet->panel()->height(), 840);
    EXPECT_EQ(sheet->panel()->geometry().bottom(), 999);
    window->resize(kWidth, kHeight);

    // The content widget is enough to find the sheet to close, and the value passed here becomes
    // the result.
    EXPECT_TRUE(closeBottomSheet(content, QStringLiteral("chosen")));
    settle();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.value(), QVariant(QStringLiteral("chosen")));
    EXPECT_FALSE(content);
}

TEST_F(BottomSheetTest, FractionsAreKeptInOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        BottomSheetOptions given;
        double initial, min, max;
    };
    // Limits are corrected first and the initial fraction is then fitted between them. With 0.6,
    // 0.7 and 0.4 the maximum rises to the minimum of 0.7, and the initial 0.6 follows to 0.7. NaN
    // compares false with every number, so it has its own row, where the maximum is expected.
    const Case cases[] = {
        {"as given", {0.82, 0.45, 0.94, true}, 0.82, 0.45, 0.94},
        {"initial above max", {0.99, 0.5, 0.95, true}, 0.95, 0.5, 0.95},
        {"initial below min", {0.2, 0.5, 0.95, true}, 0.5, 0.5, 0.95},
        {"max below min", {0.6, 0.7, 0.4, true}, 0.7, 0.7, 0.7},
        {"outside 0..1", {2.0, -1.0, 3.0, true}, 1.0, 0.0, 1.0},
        {"not a number", {nan, 0.5, 0.9, true}, 0.9, 0.5, 0.9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *content = listContent();
        Captured<QVariant> result(showBottomSheet(window, content, c.given));
        BottomSheetOverlay *sheet = bottomSheetOf(content);
        ASSERT_NE(sheet, nullptr);
        EXPECT_DOUBLE_EQ(sheet->fraction(), c.initial);
        // options() has to return the corrected limits, not the ones passed in.
        EXPECT_DOUBLE_EQ(sheet->options().minFraction, c.min);
        EXPECT_DOUBLE_EQ(sheet->options().maxFraction, c.max);
        // Closing and settling here lets the next row start without an earlier sheet.
        closeBottomSheet(content);
        settle();
    }
}

TEST_F(BottomSheetTest, DraggingTheHandleMovesBetweenMinimumAndMaximum)
{
    struct Case {
        const char *name;
        bool dismissible;
        int dy;
        double expected; // after release
    };
    // Moving down shrinks the sheet by dy / 860. From 0.5, -43 gives 0.55 and 86 gives 0.40. A dy
    // of -800 would reach about 1.43 and stops at 0.9, while 600 would fall to about -0.20 and
    // stops at 0.3.
    const Case cases[] = {
        {"up within range", true, -43, 0.55},
        {"down within range", true, 86, 0.40},
        {"far up stops at the maximum", true, -800, 0.9},
        {"far down stops at the minimum when it cannot be dismissed", false, 600, 0.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *content = listContent();
        Captured<QVariant> result(showBottomSheet(window, content, {0.5, 0.3, 0.9, c.dismissible}));
        BottomSheetOverlay *sheet = bottomSheetOf(content);
        ASSERT_NE(sheet, nullptr);
        dragHandle(sheet, c.dy);
        EXPECT_NEAR(sheet->fraction(), c.expected, 1e-9);
        EXPECT_EQ(sheet->panel()->height(), expectedHeight(c.expected));
        EXPECT_EQ(sheet->panel()->geometry().bottom(), kHeight - 1);
        // Settling before the check gives a close started by the drag the chance to show up.
        settle();
        EXPECT_FALSE(result.done());
        closeBottomSheet(content);
        settle();
    }
}

TEST_F(BottomSheetTest, DraggingBelowTheMinimumDismissesADismissibleSheet)
{
    QPointer<QWidget> content = listContent();
    Captured<QVariant> result(showBottomSheet(window, content, {0.84, 0.5, 0.95, true}));
    BottomSheetOverlay *sheet = currentBottomSheet(window);
    // 0.84 - 0.40 = 0.44, below the minimum of 0.5.
    dragHandle(sheet, 344);
    // The sheet must stop being the current one as soon as the release is handled, before
    // settle().
    EXPECT_EQ(currentBottomSheet(window), nullptr);
    settle();
    ASSERT_TRUE(result.done());
    // A dismissal still completes the result, but with an invalid QVariant, which tells it apart
    // from a chosen value.
    EXPECT_FALSE(result.value().isValid());
    EXPECT_FALSE(content);
}

TEST_F(BottomSheetTest, ScrimTapAndEscapeDismissOnlyADismissibleSheet)
{
    struct Case {
        const char *name;
        bool dismissible;
        bool useEscape;
    };
    const Case cases[] = {
        {"tap, dismissible", true, false},
        {"tap, fixed", false, false},
        {"escape, dismissible", true, true},
        {"escape, fixed", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *content = listContent();
        Captured<QVariant> result(showBottomSheet(window, content, {0.5, 0.45, 0.94, c.dismissible}));
        BottomSheetOverlay *sheet = bottomSheetOf(content);
        if (c.useEscape) {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            // At a fraction of 0.5 the panel covers y from 430 to 859, so (10, 10) lies on the
            // scrim above it.
            QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        }
        // A tap on the sheet itself never closes it.
        QTest::mouseClick(sheet, Qt::LeftButton, Qt::NoModifier, QPoint(10, kHeight - 10));
        // settle() waits until both inputs are sent, because it can delete a dismissed sheet that
        // the second click still needs.
        settle();
        EXPECT_EQ(result.done(), c.dismissible);
        if (!c.dismissible) {
            closeBottomSheet(content);
            settle();
        }
    }
}

// Setting the fraction from code stops at the minimum even on a dismissible sheet, whereas a drag
// that far down would close it.
TEST_F(BottomSheetTest, SetFractionIsClamped)
{
    auto *content = listContent();
    Captured<QVariant> result(showBottomSheet(window, content, {0.5, 0.45, 0.94, true}));
    BottomSheetOverlay *sheet = bottomSheetOf(content);
    sheet->setFraction(0.1);
    EXPECT_DOUBLE_EQ(sheet->fraction(), 0.45);
    sheet->setFraction(1.0);
    EXPECT_DOUBLE_EQ(sheet->fraction(), 0.94);
    EXPECT_FALSE(result.done()) << "only a drag below the minimum dismisses";
}
