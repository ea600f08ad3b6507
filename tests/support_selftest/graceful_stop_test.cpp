/*
 * Drives GracefulStop against a WindowsDesktopLifecycle built on a fake platform and a manual
 * clock. The registered clean-up and the fake window control write to the same call list, so a
 * test can read from it which came first. A stop request runs the clean-up, and then either the
 * window is destroyed or the quit callback receives the exit code. start builds this arrangement
 * afresh and may be called again within a test.
 */
#include "tests/support/graceful_stop.h"

#include "engine/binary_messenger.h"
#include "shared/window/windows_desktop_lifecycle.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>

#include <unistd.h>

namespace tovra {
namespace {

// The development client told to stop by a signal leaves as the tray's Exit does:
// the exit clean-up (the VPN's disconnect) runs before the window goes, so that
// no engine is left running; only what cannot leave that way ends it at once.
class GracefulStopTest : public testing::ManualClockTest {
protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        platform.install();
        start();
    }
    void TearDown() override
    {
        // GracefulStop holds a reference to the lifecycle, so it has to go first, here and in
        // start.
        stop.reset();
        lifecycle.reset();
        ManualClockTest::TearDown();
    }
    // A running client: the lifecycle set up, the shell's disconnect registered.
    void start()
    {
        stop.reset();
        lifecycle = std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&platform.windowControl),
            std::make_unique<MethodChannelNativeTrayBridge>(&messenger), &platform.windowControl);
        testing::awaitTask(lifecycle->initialize(), &clock);
        lifecycle->registerExitCleanup(&owner, [this]() -> QCoro::Task<void> {
            platform.windowControl.calls << QStringLiteral("disconnect");
            if (cleanupFails) {
                throw std::runtime_error("the VPN stayed connected");
            }
            co_return;
        });
        // Clears whatever the set-up recorded, so the list holds only what the exit does.
        platform.windowControl.calls.clear();
        platform.windowControl.destroyed = false;
        quitCode.reset();
        stop = std::make_unique<GracefulStop>(*lifecycle, [this](int code) { quitCode = code; });
    }

    FakePlatform platform;
    BinaryMessenger messenger;
    std::unique_ptr<WindowsDesktopLifecycle> lifecycle;
    QObject owner;
    bool cleanupFails = false;
    // Stays empty until the quit callback is called, so it also shows that the process was not
    // ended directly.
    std::optional<int> quitCode;
    std::unique_ptr<GracefulStop> stop;
};

TEST_F(GracefulStopTest, ASignalDisconnectsBeforeTheWindowGoes)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start();
        ASSERT_TRUE(stop->installSignalHandlers());
        // A real signal to the test process itself. Its default action would end the whole test
        // run, so the handlers must be installed first.
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_TRUE(testing::pumpUntil([&] { return platform.windowControl.destroyed; }, &clock));
        const QStringList calls = platform.windowControl.calls;
        ASSERT_TRUE(calls.contains(QStringLiteral("disconnect"))) << calls.join(QLatin1Char(' ')).toStdString();
        EXPECT_LT(calls.indexOf(QStringLiteral("disconnect")), calls.indexOf(QStringLiteral("destroy")));
        EXPECT_EQ(quitCode, std::nullopt) << "the host ends the process once the window is gone";
        // The shell convention for death by signal: 143 for SIGTERM (15) and 130 for SIGINT (2).
        EXPECT_EQ(stop->exitCode(), 128 + signal);
    }
}

TEST_F(GracefulStopTest, AnAbandonedExitOrASecondSignalEndsTheProcessAtOnce)
{
    cleanupFails = true;
    stop->stop(SIGTERM);
    ASSERT_TRUE(testing::pumpUntil([&] { return quitCode.has_value(); }, &clock));
    EXPECT_EQ(quitCode, 128 + SIGTERM);
    EXPECT_TRUE(platform.windowControl.calls.contains(QStringLiteral("disconnect")));
    // The failed clean-up abandons the exit, so the window stays and the process ends through the
    // quit callback.
    EXPECT_FALSE(platform.windowControl.destroyed);

    // A disconnect that hangs: the second signal does not wait for it.
    start();
    auto hung = std::make_shared<bool>(false);
    lifecycle->registerExitCleanup(&owner, [hung]() -> QCoro::Task<void> {
        *hung = true;
        co_await Scheduler::instance().sleep(Milliseconds(3600000));
    });
    stop->stop(SIGINT);
    // Waits until the clean-up is really suspended, so that the second signal meets an exit in
    // progress.
    ASSERT_TRUE(testing::pumpUntil([&] { return *hung; }, &clock));
    EXPECT_EQ(quitCode, std::nullopt);
    stop->stop(SIGTERM);
    // The first signal decides the code: 130 for SIGINT, although SIGTERM ended the wait.
    EXPECT_EQ(quitCode, 128 + SIGINT);
    // Runs out the hour-long sleep so the suspended clean-up can complete before the fixture is
    // taken down.
    clock.advance(Milliseconds(3600000));
    testing::pumpTurns(&clock);
}

} // namespace
} // namespace tovra
