/*
 * Checks what detach does with a coroutine that nobody awaits: its failure becomes a logged
 * warning or goes to a handler, and does not reach the caller. The fixture replaces Qt's message
 * handler with one that copies warnings into its list, which it reaches through a global pointer
 * because Qt accepts only a plain function. A ManualScheduler sets the moment of each delayed
 * failure, so the list can be compared before and after it.
 */
#include "engine/async/detach.h"
#include "engine/async/manual_scheduler.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

QStringList *g_messages = nullptr;
QtMessageHandler g_previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Other message types are dropped, so an empty list means that there was no warning. The
    // category is put in front to let a test check where the warning came from.
    if (g_messages && type == QtWarningMsg) {
        g_messages->append(QString::fromUtf8(context.category) + QStringLiteral(": ") + message);
    }
}

class DetachTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer is set before the handler goes in and cleared after it comes out, so collect
        // does not meet a list that is gone.
        g_messages = &messages;
        g_previousHandler = qInstallMessageHandler(collect);
    }
    void TearDown() override
    {
        qInstallMessageHandler(g_previousHandler);
        g_messages = nullptr;
    }
    QStringList messages;
};

QCoro::Task<void> throwAfter(Scheduler &clock, Milliseconds delay, const char *what)
{
    co_await clock.sleep(delay);
    throw std::runtime_error(what);
}

QCoro::Task<void> succeedAfter(Scheduler &clock, Milliseconds delay, bool *done)
{
    co_await clock.sleep(delay);
    *done = true;
}

} // namespace

TEST_F(DetachTest, LogsAFailureWithItsContextAndSwallowsIt)
{
    ManualScheduler clock;
    detach(throwAfter(clock, 10ms, "disk full"), QStringLiteral("saving settings"));
    EXPECT_TRUE(messages.isEmpty());
    // Advancing the clock resumes the coroutine, so an exception that got past detach would come
    // out of this call.
    EXPECT_NO_THROW(clock.advance(10ms));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("tovra.async: ")));
    EXPECT_TRUE(messages[0].contains(QStringLiteral("saving settings")));
    EXPECT_TRUE(messages[0].contains(QStringLiteral("disk full")));
}

TEST_F(DetachTest, ASuccessLogsNothing)
{
    ManualScheduler clock;
    bool done = false;
    detach(succeedAfter(clock, 5ms, &done), QStringLiteral("refresh"));
    clock.advance(5ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(DetachTest, AFailureThatHappensAtOnceIsSwallowedToo)
{
    auto failing = []() -> QCoro::Task<void> {
        throw std::logic_error("broken at start");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // failing() directly, before detach had been called.
        co_return;
    };
    EXPECT_NO_THROW(detach(failing(), QStringLiteral("start-up")));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("broken at start")));
}

TEST_F(DetachTest, TheHandlerFormGetsTheExceptionAndAThrowingHandlerIsContained)
{
    ManualScheduler clock;
    QString seen;
    detach(throwAfter(clock, 1ms, "refused"), [&seen](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error &e) {
            seen = QString::fromUtf8(e.what());
        }
    });
    clock.advance(1ms);
    EXPECT_EQ(seen, QStringLiteral("refused"));
    // A failure that was given to a handler is not logged as well.
    EXPECT_TRUE(messages.isEmpty());

    detach(throwAfter(clock, 1ms, "again"), [](std::exception_ptr) { throw std::runtime_error("handler broke"); });
    EXPECT_NO_THROW(clock.advance(1ms));
    // The list was empty until here, so the one message is about the handler's own exception.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("error handler")));
}
