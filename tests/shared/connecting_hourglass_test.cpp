/*
 * Checks the geometry function against figures worked out by hand for chosen points of a cycle,
 * then drives the widget on the fixture's manual clock. The geometry depends on the cycle value
 * alone: the first 0.8 of the cycle runs the sand, the last 0.2 turns the glass. The widget turns
 * elapsed time into that value over 3 s, so the widget tests advance the clock and read value()
 * back. Being shown and the process-wide motion setting together decide whether it animates.
 */
#include "shared/widgets/connecting_hourglass.h"

#include "shared/widgets/motion_preferences.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tovra {
namespace {

constexpr double kEps = 1e-9;

TEST(HourglassGeometry, SandStreamAndFlipFollowTheCycle)
{
    // r is sqrt(1 - p), because a triangle's area goes with the square of its height: the sand
    // left above and the empty space left below both have the share r * r = 1 - p. At p = 0.5, r
    // is about 0.707, so the upper surface is at 5.90 and the lower one at 16.10.
    struct Case {
        double t;
        double sand;         // p
        double flip;         // radians
        double upperSandTop; // 10.5 - 6.5 r
        double lowerSandTop; // 18 - 6.5 (1 - r)
        bool stream;
    };
    const double pi = std::numbers::pi;
    const std::vector<Case> cases = {
        // Start: upper bulb full (the rectangle covers the whole triangle), lower empty, no stream.
        {0.0, 0.0, 0.0, 4.0, 18.0, false},
        // Just inside the stream window.
        {0.02, 0.025, 0.0, 10.5 - 6.5 * std::sqrt(0.975), 18 - 6.5 * (1 - std::sqrt(0.975)), true},
        // Half the sand has run (also the reduced-motion pose).
        {0.4, 0.5, 0.0, 10.5 - 6.5 * std::sqrt(0.5), 18 - 6.5 * (1 - std::sqrt(0.5)), true},
        // Sand run out, the turn starts.
        {0.8, 1.0, 0.0, 10.5, 11.5, false},
        {0.9, 1.0, pi / 2, 10.5, 11.5, false},
        // End: turned by half a turn.
        {1.0, 1.0, pi, 10.5, 11.5, false},
        // Out-of-range values are limited.
        {-0.5, 0.0, 0.0, 4.0, 18.0, false},
        {1.5, 1.0, pi, 10.5, 11.5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        const HourglassGeometry g = hourglassGeometry(c.t);
        EXPECT_NEAR(g.sandProgress, c.sand, kEps);
        EXPECT_NEAR(g.flipAngle, c.flip, kEps);
        EXPECT_NEAR(g.upperSand.top(), c.upperSandTop, kEps);
        // The rectangles reach past the bulbs, whose upper tip is at 10.5 and lower base at 18.
        // With its top at that edge a rectangle covers none of its triangle, which is how an empty
        // bulb is expressed.
        EXPECT_NEAR(g.upperSand.bottom(), 11, kEps);
        EXPECT_NEAR(g.lowerSand.top(), c.lowerSandTop, kEps);
        EXPECT_NEAR(g.lowerSand.bottom(), 19, kEps);
        EXPECT_EQ(g.streamVisible, c.stream);
        EXPECT_EQ(g.upperBulb, QPolygonF({QPointF(5, 4), QPointF(17, 4), QPointF(11, 10.5)}));
        EXPECT_EQ(g.lowerBulb, QPolygonF({QPointF(11, 11.5), QPointF(17, 18), QPointF(5, 18)}));
        EXPECT_EQ(g.topCap, QLineF(4, 2, 18, 2));
        EXPECT_EQ(g.bottomCap, QLineF(4, 20, 18, 20));
        if (c.stream) {
            EXPECT_EQ(g.stream.p1(), QPointF(11, 10.5));
            EXPECT_NEAR(g.stream.p2().y(), c.lowerSandTop, kEps) << "the stream ends on the lower sand";
        }
    }
}

TEST(HourglassGeometry, TenGrainsFallPerCycleFromTheNeckToTheSand)
{
    // The grain restarts at the neck every tenth of the sand's run.
    EXPECT_NEAR(hourglassGeometry(0.4).grain.y(), 11.5, kEps) << "p = 0.5: a new grain at the neck";
    // t = 0.44 gives p = 0.55, half way through the sixth grain's fall. The lower sand is then at
    // 11.5 + 6.5 r, so the grain has covered half of 6.5 r.
    EXPECT_NEAR(hourglassGeometry(0.4 + 0.8 * 0.05).grain.y(), 11.5 + 0.5 * 6.5 * std::sqrt(1 - 0.55), 1e-6);
    EXPECT_NEAR(hourglassGeometry(0.8 * 0.35).grain.y(), 11.5 + 0.5 * 6.5 * std::sqrt(1 - 0.35), 1e-6);
    EXPECT_EQ(hourglassGeometry(0.4).grain.x(), 11);
}

TEST(HourglassGeometry, EaseInOutCubicIsSymmetricAndLimited)
{
    EXPECT_DOUBLE_EQ(easeInOutCubic(0), 0);
    EXPECT_DOUBLE_EQ(easeInOutCubic(0.5), 0.5);
    EXPECT_DOUBLE_EQ(easeInOutCubic(1), 1);
    EXPECT_DOUBLE_EQ(easeInOutCubic(0.25), 1 - easeInOutCubic(0.75));
    EXPECT_DOUBLE_EQ(easeInOutCubic(2), 1);
}

class ConnectingHourglassWidget : public testing::ManualClockTest {
protected:
    void TearDown() override
    {
        // The motion setting belongs to a singleton and a test can end with reduced motion on, so
        // shared state is reset here, ahead of the base fixture's own teardown.
        ProcessWideStateGuard::resetAll();
        ManualClockTest::TearDown();
    }
};

TEST_F(ConnectingHourglassWidget, RunsAThreeSecondCycleOnVirtualTime)
{
    ConnectingHourglass glass;
    EXPECT_EQ(glass.size(), QSize(22, 22));
    glass.show();
    EXPECT_TRUE(glass.isAnimating());
    clock.advance(Milliseconds(1200));
    EXPECT_NEAR(glass.value(), 0.4, 0.01);
    // The first frame past 3 s (frames come every 16 ms).
    clock.advance(Milliseconds(1808));
    // 1200 + 1808 is 3008 ms, or 188 frames, so the value is 8 / 3000, about 0.003.
    EXPECT_LT(glass.value(), 0.01) << "one cycle later it starts again";
}

TEST_F(ConnectingHourglassWidget, AHiddenGlassStopsTicksAndGoesOnWhereItStoppedWhenShown)
{
    QWidget page;
    auto *glass = new ConnectingHourglass(&page);
    page.show();
    clock.advance(Milliseconds(608));
    const double before = glass->value();
    EXPECT_NEAR(before, 0.2, 0.01);

    page.hide();
    EXPECT_FALSE(glass->isAnimating());
    EXPECT_EQ(clock.pendingTimers(), 0);
    // If hidden time counted, the value after showing again would come from 608 + 5000 + 608 ms,
    // about 0.07 instead of about 0.4.
    clock.advance(Milliseconds(5000));
    EXPECT_DOUBLE_EQ(glass->value(), before);

    // A change of the motion setting while hidden starts nothing.
    MotionPreferences::instance().setReduceMotion(true);
    EXPECT_FALSE(glass->isAnimating());
    MotionPreferences::instance().setReduceMotion(false);
    EXPECT_FALSE(glass->isAnimating());
    page.show();
    EXPECT_TRUE(glass->isAnimating());
    clock.advance(Milliseconds(608));
    EXPECT_NEAR(glass->value(), before + 0.2, 0.01);
}

TEST_F(ConnectingHourglassWidget, ReducedMotionHoldsTheGlassHalfRunThrough)
{
    MotionPreferences::instance().setReduceMotion(true);
    ConnectingHourglass glass;
    glass.show();
    EXPECT_FALSE(glass.isAnimating());
    EXPECT_DOUBLE_EQ(glass.value(), kHourglassReducedMotionValue);
    // Half the sand run means that the held value is 0.8 * 0.5 = 0.4.
    EXPECT_DOUBLE_EQ(hourglassGeometry(glass.value()).sandProgress, 0.5);
    clock.advance(Milliseconds(2000));
    EXPECT_DOUBLE_EQ(glass.value(), kHourglassReducedMotionValue);

    // The setting changes while shown: the animation starts, and a later change stops it again.
    MotionPreferences::instance().setReduceMotion(false);
    EXPECT_TRUE(glass.isAnimating());
    MotionPreferences::instance().setReduceMotion(true);
    EXPECT_FALSE(glass.isAnimating());
    EXPECT_DOUBLE_EQ(glass.value(), kHourglassReducedMotionValue);
}

} // namespace
} // namespace tovra
