/*
 * Checks the widget transitions: blocks that switch, toggles, card heights, page fades and the
 * progress mark. Each test runs twice, with full and with reduced motion, and expects the same end
 * state both times; only the way there differs. A MotionMemory carries what a slot last showed
 * from one build to the next, so a test first builds a state and then changes it.
 * finishTransitions() brings running transitions to their end, which spares the tests from waiting
 * for real durations.
 */
#include "shared/widgets/motion.h"

#include "engine/ui/snack_bar.h"
#include "shared/widgets/motion_preferences.h"
#include "shared/widgets/progress_mark.h"
#include "tests/shared/shared_test_support.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <memory>

namespace tovra {
namespace {

using testing::pumpTurns;

// Runs with the motion preference set as asked and puts it back afterwards.
class MotionTest : public ::testing::TestWithParam<bool> {
protected:
    // The owner is shown because transitions do not run in a hidden window, and a test of movement
    // would then find none. The memory is a child of the owner, so it lives across rebuilds of the
    // slot and goes away with the window.
    void SetUp() override
    {
        _before = MotionPreferences::instance().reduceMotion();
        MotionPreferences::instance().setReduceMotion(GetParam());
        owner = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(owner.get());
        slotHolder = new QWidget(owner.get());
        slotLayout = new QVBoxLayout(slotHolder);
        layout->addWidget(slotHolder);
        memory = new MotionMemory(owner.get());
        owner->resize(300, 200);
        owner->show();
    }
    void TearDown() override
    {
        // The widgets go first: a live progress mark reacts to the preference at once, so
        // restoring it earlier would still reach widgets of the finished test.
        owner.reset();
        MotionPreferences::instance().setReduceMotion(_before);
    }
    bool reduced() const { return GetParam(); }

    // Builds the slot's block for `key` the way a screen's redraw does: the new
    // one first, the old one goes later.
    SwitchingBlock *build(const QString &key)
    {
        // Takes whatever item is first in the slot as the old block, so a test that calls this
        // must not put a stretch there, which has no widget. takeAt() gives null on the first
        // build and otherwise hands over the layout item, which is deleted here, while the widget
        // is deleted later. The returned pointer is good only until the next call replaces the
        // block.
        auto *block = new SwitchingBlock(memory, QStringLiteral("price"), key, new QLabel(key), 0.08);
        if (QLayoutItem *old = slotLayout->takeAt(0)) {
            old->widget()->deleteLater();
            delete old;
        }
        slotLayout->addWidget(block);
        pumpTurns();
        return block;
    }

    std::unique_ptr<QWidget> owner;
    QWidget *slotHolder = nullptr;
    QVBoxLayout *slotLayout = nullptr;
    MotionMemory *memory = nullptr;

private:
    bool _before = false;
};

TEST_P(MotionTest, ABlockSwitchesOnlyWhenItsKeyChangesAndEndsOnTheNewBlockInPlace)
{
    EXPECT_FALSE(build(QStringLiteral("100"))->isSwitching()) << "the first build has nothing to switch from";
    EXPECT_FALSE(build(QStringLiteral("100"))->isSwitching()) << "the same key is the same block";

    // The key went from "100" to "120", so this build has something to switch from. With reduced
    // motion the new block must stand in place at once.
    SwitchingBlock *changed = build(QStringLiteral("120"));
    EXPECT_EQ(changed->isSwitching(), !reduced());
    if (!reduced()) {
        EXPECT_NE(changed->block()->graphicsEffect(), nullptr);
        EXPECT_GT(changed->block()->y(), 0) << "the new block rises from below";
    }
    finishTransitions(owner.get());
    EXPECT_FALSE(changed->isSwitching());
    EXPECT_EQ(changed->block()->graphicsEffect(), nullptr);
    // Filling the whole holder means that no offset from the rise is left over.
    EXPECT_EQ(changed->block()->geometry(), changed->rect());
    // The cast relies on build(), which always passes a QLabel as the content.
    EXPECT_EQ(static_cast<QLabel *>(changed->block())->text(), QStringLiteral("120"));
}

// A block whose content grows once laid out (a label's text or font set later)
// makes its holder grow too, so its last lines are not cut off.
TEST_P(MotionTest, ABlockThatGrowsAfterItWasLaidOutGetsItsNewHeight)
{
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(QStringLiteral("short"), content);
    label->setWordWrap(true);
    column->addWidget(label);
    auto *block = new SwitchingBlock(memory, QStringLiteral("note"), QStringLiteral("one"), content);
    slotLayout->addWidget(block);
    slotLayout->addStretch(1); // the block gets only the height it asks for
    pumpTurns();
    // Taken after the layout has settled with the short text, so the growth below can come only
    // from the longer one.
    const int before = block->height();

    label->setText(QStringLiteral("A note long enough to wrap over several lines at this width, so that the block "
                                  "needs more room than it was first given when it was laid out."));
    pumpTurns();
    EXPECT_GT(block->height(), before);
    // Growing a little would satisfy the check above; this one asks for the full height that the
    // wrapped text needs at the block's width.
    EXPECT_GE(block->height(), content->heightForWidth(block->width()));
}

TEST_P(MotionTest, AToggleDrawsItsEndStateAndMovesThereOnlyFromTheOtherState)
{
    struct Case {
        const char *name;
        bool on;
        double firstDrawn; // with motion allowed
    };
    // The order of the rows matters, as each starts from the state the previous one left in the
    // memory. For "switched_off" the remembered state is on: with motion the first value drawn is
    // 1.0 and the last 0.0, while with reduced motion the first is 0.0 already.
    const Case cases[] = {
        {"first_build_on", true, 1.0},      // nothing remembered: the end state
        {"still_on", true, 1.0},            // unchanged
        {"switched_off", false, 1.0},       // starts from on
        {"switched_on_again", true, 0.0},   // starts from off
    };
    QWidget tile;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<double> drawn;
        animateToggle(memory, QStringLiteral("tile"), &tile, c.on, kSelectionFillDuration,
                      [&drawn](double t) { drawn.append(t); });
        ASSERT_FALSE(drawn.isEmpty());
        EXPECT_EQ(drawn.first(), reduced() ? (c.on ? 1.0 : 0.0) : c.firstDrawn);
        // The tile is not a child of the owner, so it is passed itself. Ending the transition here
        // also matters for `drawn`, which the callback holds by reference and which goes away with
        // this turn of the loop.
        finishTransitions(&tile);
        EXPECT_EQ(drawn.last(), c.on ? 1.0 : 0.0);
    }
    // Halfway between the two colours each channel is halved here: 200, 100 and 50 give 100, 50
    // and 25.
    EXPECT_EQ(mixColors(QColor(0, 0, 0), QColor(200, 100, 50), 0.5), QColor(100, 50, 25));
}

TEST_P(MotionTest, ACardMovesFromItsOldHeightAndEndsAtItsOwn)
{
    slotLayout->addStretch(1); // cards keep their own height, as in a screen's column
    QFrame *shown = nullptr;
    struct Case {
        const char *name;
        int lines;
        bool moves; // with motion allowed
    };
    // Each row is compared with the card of the row before it: 2 lines after 2 do not move, 5
    // after 2 grow and 1 after 5 shrinks.
    const Case cases[] = {
        {"first_build", 2, false},
        {"same_height", 2, false},
        {"grows", 5, true},
        {"shrinks", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The new card is built in full before the old one goes, as a screen's redraw does.
        auto *card = new QFrame;
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(12, 12, 12, 12); // as a screen's cards have
        for (int i = 0; i < c.lines; ++i) {
            column->addWidget(new QLabel(QStringLiteral("line %1").arg(i)));
        }
        const int oldHeight = shown ? shown->height() : 0;
        animateHeight(memory, QStringLiteral("card"), card);
        const bool moves = c.moves && !reduced();
        // A maximum height below Qt's default limit is the sign of a running transition, since the
        // card's height is held by its size limits meanwhile.
        EXPECT_EQ(card->maximumHeight() < QWIDGETSIZE_MAX, moves);
        if (moves) {
            EXPECT_EQ(card->maximumHeight(), oldHeight) << "starts where the old card was";
        }
        if (shown) {
            slotLayout->removeWidget(shown);
            shown->deleteLater();
        }
        // Goes in at index 0 to stay above the stretch. The old card was taken out of the layout
        // first, because until its deferred deletion it would still claim space there.
        slotLayout->insertWidget(0, card);
        pumpTurns();
        finishTransitions(owner.get());
        pumpTurns();
        // Both limits must be back at QWidget's defaults, or content added to the card later would
        // be cut off at the height where the transition ended.
        EXPECT_EQ(card->minimumHeight(), 0);
        EXPECT_EQ(card->maximumHeight(), QWIDGETSIZE_MAX);
        EXPECT_EQ(card->height(), column->totalSizeHint().height());
        shown = card;
    }
}

TEST_P(MotionTest, AFadedInPageEndsOpaqueAndALaterFadeTakesOver)
{
    QWidget *page = slotHolder;
    fadeIn(page);
    EXPECT_EQ(page->graphicsEffect() != nullptr, !reduced());
    // Starts while the first fade may still be running. QWidget deletes an installed effect when
    // another is set, so a fade must not go on using an effect that a later one has replaced.
    fadeIn(page);
    finishTransitions(owner.get());
    EXPECT_EQ(page->graphicsEffect(), nullptr) << "the end state draws the page as it is";
}

// Hidden to the tray the screens still redraw on every refresh; nothing of that
// moves, so the hidden window is not woken for animation frames.
TEST_P(MotionTest, NothingMovesInAWindowHiddenToTheTray)
{
    // The key, the card's height and the visible window are set up before hiding, so there is an
    // old state that a transition could start from.
    build(QStringLiteral("100"));
    auto *card = new QFrame;
    auto *column = new QVBoxLayout(card);
    column->addWidget(new QLabel(QStringLiteral("one line")));
    slotLayout->addWidget(card);
    animateHeight(memory, QStringLiteral("card"), card);
    pumpTurns();
    owner->hide();

    SwitchingBlock *changed = build(QStringLiteral("120"));
    EXPECT_FALSE(changed->isSwitching());
    EXPECT_EQ(changed->block()->graphicsEffect(), nullptr);

    auto *taller = new QFrame;
    auto *tallerColumn = new QVBoxLayout(taller);
    for (int i = 0; i < 4; ++i) {
        tallerColumn->addWidget(new QLabel(QStringLiteral("line %1").arg(i)));
    }
    animateHeight(memory, QStringLiteral("card"), taller);
    EXPECT_EQ(taller->maximumHeight(), QWIDGETSIZE_MAX) << "no height transition from the old card";
    // This card was never put into a layout and has no parent, so the test has to delete it.
    delete taller;

    QList<double> drawn;
    auto *tile = new QWidget(slotHolder);
    // Only leaves "on" in the memory. The second call then has a real change to show, yet must
    // draw 0.0 once and nothing in between.
    animateToggle(memory, QStringLiteral("tile"), tile, true, kSelectionFillDuration, [](double) {});
    animateToggle(memory, QStringLiteral("tile"), tile, false, kSelectionFillDuration,
                  [&drawn](double t) { drawn.append(t); });
    EXPECT_EQ(drawn, QList<double>{0.0}) << "the end state at once";

    fadeIn(slotHolder);
    EXPECT_EQ(slotHolder->graphicsEffect(), nullptr);
    // Looks for animation objects anywhere under the owner, which also catches one that was
    // started without visible effect.
    EXPECT_TRUE(owner->findChildren<QVariantAnimation *>().isEmpty());
}

TEST_P(MotionTest, TheProgressSnackBarShowsItsMarkBeforeTheTextAndTurnsOnlyWithMotion)
{
    // The long duration of a minute keeps the bar from running out during the test.
    SnackBar *bar = showProgressSnackBar(owner.get(), QStringLiteral("Creating ticket…"), Milliseconds(60000));
    pumpTurns();
    EXPECT_EQ(currentSnackBarText(owner.get()), QStringLiteral("Creating ticket…"));
    auto *mark = bar->findChild<ProgressMark *>();
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_LT(mark->geometry().right(), bar->findChild<QLabel *>()->geometry().left());
    EXPECT_EQ(mark->isTurning(), !reduced());
    // Flips the preference while the mark is alive, so each run sees the change in one direction:
    // turning stops with full motion and starts with reduced. TearDown restores the value from
    // before the test.
    MotionPreferences::instance().setReduceMotion(!reduced());
    EXPECT_EQ(mark->isTurning(), reduced()) << "a change of the preference applies at once";
    hideCurrentSnackBar(owner.get());
}

// The suffix tells the two runs apart in the test names, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Motion, MotionTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ReducedMotion" : "FullMotion"; });

} // namespace
} // namespace tovra
