/*
 * Runs the desktop window's lifecycle against a fake window and an in-process messenger, with
 * virtual time. Host calls travel through the messenger to the handler that `initialize` installs;
 * an exit request then runs the registered cleanup and the final window steps, and the fake window
 * records what was done. Closing the window hides it instead of ending the application. The tests
 * follow the exit from both ends, the reply the host gets and the window's state, and check that a
 * failed exit can be tried again. Replies and hiding arrive through the event loop, so tests pump
 * it before they look.
 */
#include "shared/window/windows_desktop_lifecycle.h"

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tovra {
namespace {

using testing::pumpUntil;

// What the host got back for one call on "tovra/window_lifecycle".
struct HostReply {
    // Stays `none` until one of the three callbacks runs, which is how `waitFor` knows that a
    // reply has come. `value` is filled on success, `code` and `message` on error.
    enum Kind { none, success, error, notImplemented } kind = none;
    EncodableValue value;
    QString code;
    QString message;
};

class WindowLifecycleTest : public testing::ManualClockTest {
protected:
    // The base goes first, so the virtual clock is already the current scheduler when the
    // lifecycle is built.
    void SetUp() override
    {
        ManualClockTest::SetUp();
        // Starts switched off, so a test can see `initialize` switch it on.
        window.preventClose = false;
        lifecycle = std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&window),
            std::make_unique<MethodChannelNativeTrayBridge>(&messenger), &window);
    }
    void TearDown() override
    {
        // Destroyed before the base pumps its last turns and puts the previous scheduler back, so
        // the lifecycle does not outlive the virtual clock's time as the current one.
        lifecycle.reset();
        ManualClockTest::TearDown();
    }

    void initialize() { runAwait(lifecycle->initialize()); }

    // Pumps until the task ends and rethrows its exception, which lets a test use `EXPECT_THROW`
    // on an asynchronous call.
    void runAwait(QCoro::Task<void> task) { testing::awaitTask(std::move(task), &clock); }

    // The host's side of the channel: sends one call and collects the reply.
    std::shared_ptr<HostReply> hostCalls(const QString &method)
    {
        // Shared with the callbacks, so a reply that arrives late still has somewhere to go. The
        // function returns without waiting, and a test can hold one call open while it sends
        // another.
        auto reply = std::make_shared<HostReply>();
        host.invokeMethod(method, EncodableValue(),
                          std::make_unique<MethodResultFunctions>(
                              [reply](const EncodableValue &v) {
                                  reply->kind = HostReply::success;
                                  reply->value = v;
                              },
                              [reply](const QString &code, const QString &message, const EncodableValue &) {
                                  reply->kind = HostReply::error;
                                  reply->code = code;
                                  reply->message = message;
                              },
                              [reply] { reply->kind = HostReply::notImplemented; }));
        return reply;
    }

    // Returns false if pumping ends without a reply. Any kind of reply counts, so tests check the
    // kind separately.
    bool waitFor(const std::shared_ptr<HostReply> &reply)
    {
        return pumpUntil([&] { return reply->kind != HostReply::none; }, &clock);
    }

    FakeWindowControl window;
    BinaryMessenger messenger;
    // Uses the same messenger as the bridge under test, so calls sent here reach its handler. It
    // takes the messenger's address and is declared after it.
    MethodChannel host{QStringLiteral("tovra/window_lifecycle"), &messenger};
    std::unique_ptr<WindowsDesktopLifecycle> lifecycle;
};

TEST_F(WindowLifecycleTest, CloseHidesToTheTrayAndBeforeInitializeTheChannelAnswersNothing)
{
    // No handler is installed yet, so the channel itself answers `notImplemented`.
    const auto early = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(early));
    EXPECT_EQ(early->kind, HostReply::notImplemented);

    initialize();
    EXPECT_TRUE(window.preventClose);
    window.visible = true;
    EXPECT_TRUE(window.requestClose()) << "close prevention keeps the window";
    // The request returns before the window is hidden, so the hiding is waited for.
    ASSERT_TRUE(pumpUntil([&] { return !window.visible; }, &clock));
    EXPECT_FALSE(window.destroyed);
    EXPECT_FALSE(window.closed);

    // A second initialize subscribes nothing twice.
    window.calls.clear();
    initialize();
    EXPECT_TRUE(window.calls.isEmpty());
}

TEST_F(WindowLifecycleTest, ExitWithoutCleanupDestroysTheWindowAndRepliesTrue)
{
    initialize();
    // Drops what `initialize` recorded, so the list below holds the exit's steps alone.
    window.calls.clear();
    const auto reply = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(reply));
    EXPECT_EQ(reply->kind, HostReply::success);
    EXPECT_EQ(reply->value, EncodableValue(true));
    // The order matters: close prevention is lifted first, then the window is destroyed.
    EXPECT_EQ(window.calls, QStringList({"setPreventClose(false)", "destroy"}));
    EXPECT_TRUE(window.destroyed);
    EXPECT_TRUE(lifecycle->exitInProgress());

    // After the exit the handler is gone.
    const auto late = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(late));
    EXPECT_EQ(late->kind, HostReply::notImplemented);
}

TEST_F(WindowLifecycleTest, OtherMethodsAreNotImplementedAndChangeNothing)
{
    initialize();
    window.calls.clear();
    // "ExitRequested" differs from the real name in one letter's case, which shows that names are
    // matched exactly.
    for (const char *method : {"exit", "ExitRequested", "installWindows", ""}) {
        SCOPED_TRACE(method);
        const auto reply = hostCalls(QString::fromLatin1(method));
        ASSERT_TRUE(waitFor(reply));
        EXPECT_EQ(reply->kind, HostReply::notImplemented);
    }
    EXPECT_TRUE(window.calls.isEmpty());
    EXPECT_FALSE(lifecycle->exitInProgress());
}

TEST_F(WindowLifecycleTest, FailingCleanupShowsAndFocusesTheWindowAndKeepsRunning)
{
    initialize();
    QObject owner;
    int runs = 0;
    lifecycle->registerExitCleanup(&owner, [&runs]() -> QCoro::Task<void> {
        ++runs;
        throw std::runtime_error("VPN did not reach the disconnected state before application Exit.");
        // Not reached, but a `co_return` in the body makes the lambda a coroutine. The exception
        // is then stored in the task and surfaces when it is awaited, not at the call.
        co_return;
    });
    // Hidden beforehand, so that coming back into view is a visible change.
    window.visible = false;
    window.calls.clear();
    const auto reply = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(reply));
    EXPECT_EQ(reply->kind, HostReply::success) << "an abandoned exit still replies true";
    EXPECT_EQ(runs, 1);
    // No `setPreventClose(false)` appears: the cleanup runs before the final steps, and its
    // failure stops the exit ahead of them.
    EXPECT_EQ(window.calls, QStringList({"show", "focus"}));
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(window.destroyed);
    EXPECT_TRUE(window.preventClose);
    EXPECT_FALSE(lifecycle->exitInProgress());

    // Close still hides, and Exit can be chosen again.
    EXPECT_TRUE(window.requestClose());
    ASSERT_TRUE(pumpUntil([&] { return !window.visible; }, &clock));
    const auto again = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(again));
    // A failed cleanup stays registered and runs again on the next attempt.
    EXPECT_EQ(runs, 2);
}

TEST_F(WindowLifecycleTest, ASecondExitWhileTheCleanupRunsIsIgnored)
{
    initialize();
    QObject owner;
    FakeGate gate;
    // Holds the cleanup at `gate.pass()`, which keeps the first exit in progress for as long as
    // the test needs.
    gate.close();
    int runs = 0;
    lifecycle->registerExitCleanup(&owner, [&]() -> QCoro::Task<void> {
        ++runs;
        co_await gate.pass();
    });
    const auto first = hostCalls(QStringLiteral("exitRequested"));
    // Waits for the cleanup to start and not for the reply, which cannot come while the gate is
    // shut.
    ASSERT_TRUE(pumpUntil([&] { return runs == 1; }, &clock));
    const auto second = hostCalls(QStringLiteral("exitRequested"));
    ASSERT_TRUE(waitFor(second));
    // The second request gets its reply at once, without waiting for the first exit or starting
    // the cleanup again.
    EXPECT_EQ(second->kind, HostReply::success);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(window.destroyed);
    // Close and hide do nothing while exiting.
    window.visible = true;
    window.requestClose();
    runAwait(lifecycle->hideToTray());
    EXPECT_TRUE(window.visible);

    gate.open();
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(window.destroyed);
}

TEST_F(WindowLifecycleTest, AFailedFinalStepLeavesTheApplicationAbleToExitAgain)
{
    for (const char *failing : {"destroy", "setPreventClose"}) {
        SCOPED_TRACE(failing);
        // The fixture's lifecycle goes first, because its replacement is bound to the same
        // messenger.
        lifecycle.reset();
        FakeWindowControl w;
        lifecycle = std::make_unique<WindowsDesktopLifecycle>(
            std::make_unique<WindowManagerDesktopWindowActions>(&w),
            std::make_unique<MethodChannelNativeTrayBridge>(&messenger), &w);
        initialize();
        // Set after `initialize`, which has to switch close prevention on without failing.
        w.failing = {QString::fromLatin1(failing)};
        w.visible = false;

        EXPECT_THROW(runAwait(lifecycle->requestExit()), std::runtime_error) << "the caller learns of the failure";
        EXPECT_FALSE(lifecycle->exitInProgress()) << "the exit flag must not stay set";
        EXPECT_FALSE(w.destroyed);
        EXPECT_TRUE(w.visible) << "the window comes back";
        EXPECT_TRUE(w.focused);
        if (QString::fromLatin1(failing) == QLatin1String("destroy")) {
            // By the time `destroy` fails, `setPreventClose(false)` has already run, so true here
            // means that prevention was switched back on.
            EXPECT_TRUE(w.preventClose) << "close prevention is armed again";
        }

        w.failing.clear();
        // The tray handler is armed again: Exit from the tray now goes through.
        const auto reply = hostCalls(QStringLiteral("exitRequested"));
        ASSERT_TRUE(waitFor(reply));
        EXPECT_EQ(reply->kind, HostReply::success);
        EXPECT_TRUE(w.destroyed);
        // The lifecycle holds a pointer to `w`, which ends with this pass of the loop, so it must
        // be gone before then.
        lifecycle.reset();
    }
}

TEST_F(WindowLifecycleTest, OnlyTheOwnerThatRegisteredCanUnregister)
{
    initialize();
    QObject first;
    QObject second;
    QStringList ran;
    lifecycle->registerExitCleanup(&first, [&]() -> QCoro::Task<void> {
        ran << "first";
        co_return;
    });
    // There is one slot for a cleanup: this registration replaces the first one, and the exit
    // below runs "second" alone.
    lifecycle->registerExitCleanup(&second, [&]() -> QCoro::Task<void> {
        ran << "second";
        co_return;
    });
    // The owner's address identifies the registration, so a late call from a replaced owner has no
    // effect.
    lifecycle->unregisterExitCleanup(&first);
    EXPECT_TRUE(lifecycle->hasExitCleanup()) << "the replaced owner cannot clear the new pair";
    runAwait(lifecycle->requestExit());
    EXPECT_EQ(ran, QStringList({"second"}));

    lifecycle->unregisterExitCleanup(&second);
    EXPECT_FALSE(lifecycle->hasExitCleanup());
}

} // namespace
} // namespace tovra
