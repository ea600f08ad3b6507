/*
 * Runs small shell scripts and /bin/cat through the process runner and checks what comes back. run
 * gives the result of a child that has ended, while start hands over a process that a test can
 * await, terminate, kill or drop. The tests about process trees share one pattern: treeScript
 * starts a background sleep, waitForGrandchild learns its pid from a file, the shell is ended, and
 * processIsGone is polled until the sleep has gone too. Those waits use qWaitFor, which keeps the
 * Qt event loop turning meanwhile.
 */
#include "platform/qt_process_runner.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "tests/support/temp_dir.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace tovra {
namespace {

ProcessRequest shell(const QString &script)
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    return request;
}

// Gone, or a zombie that nobody has reaped yet (it runs nothing any more).
bool processIsGone(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still passes this
    // check, hence the look into /proc below.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return true;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may vanish between the two checks, and then its stat file is missing.
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray line = stat.readAll();
    // The state follows the command name, which is in parentheses and may itself contain one, so
    // the last is taken. In "42 (sleep) Z 1" it is at 9 and the state at 9 + 2 = 11.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && line.mid(close + 2, 1) == "Z";
}

class QtProcessRunnerTest : public ::testing::Test {
protected:
    TempDir dir;
    QtProcessRunner runner;

    // The script's background child writes its pid to the file "grandchild".
    QString treeScript() const
    {
        // wait keeps the shell alive as the parent of the sleep, so that there is a tree of two
        // processes to kill.
        return QStringLiteral("sleep 1000 & echo $! > '%1'; wait").arg(dir.filePath(QStringLiteral("grandchild")));
    }
    qint64 waitForGrandchild() const
    {
        // The shell creates the file before echo fills it, so existing is not enough. The final
        // newline shows that the whole pid has been written.
        const bool written = QTest::qWaitFor(
            [&] { return dir.exists(QStringLiteral("grandchild")) && dir.readFile(QStringLiteral("grandchild")).endsWith('\n'); },
            30000);
        EXPECT_TRUE(written);
        return written ? dir.readFile(QStringLiteral("grandchild")).trimmed().toLongLong() : 0;
    }
};

TEST_F(QtProcessRunnerTest, ReportsExitCodesOutputAndCrashes)
{
    // One script with what its result must hold. A child ended by a signal has no exit code of its
    // own and is expected as -1 with crashed set.
    struct Case {
        const char *script;
        int exitCode;
        bool crashed;
        QByteArray out;
        QByteArray err;
    };
    // 255 is an ordinary exit code and must not pass for a crash. In the last row the shell kills
    // itself, and what it printed before must still arrive.
    const Case cases[] = {
        {"exit 0", 0, false, "", ""},
        {"exit 3", 3, false, "", ""},
        {"echo out; echo err >&2; exit 255", 255, false, "out\n", "err\n"},
        {"echo partial; kill -9 $$", -1, true, "partial\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const ProcessResult result = runSync(runner.run(shell(QString::fromLatin1(c.script))));
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.crashed, c.crashed);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.standardOutput, c.out);
        EXPECT_EQ(result.standardError, c.err);
    }
}

TEST_F(QtProcessRunnerTest, OutputThatIsNotTextComesBackByteForByte)
{
    const ProcessResult result = runSync(runner.run(shell(QStringLiteral("printf '\\377\\376\\000\\200\\r\\n'"))));
    // The length is given because the third byte is zero, where a plain C string would end after
    // two bytes.
    EXPECT_EQ(result.standardOutput, QByteArray("\xff\xfe\x00\x80\r\n", 6));
}

TEST_F(QtProcessRunnerTest, StandardInputIsWrittenWholeAndThenClosed)
{
    QByteArray input;
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats. With 1 MiB, cat fills
    // its output pipe long before it has read everything, so input and output must be served side
    // by side or both processes would block.
    for (int i = 0; i < 1 << 20; ++i) { // larger than a pipe buffer
        input.append(static_cast<char>(i * 7));
    }
    ProcessRequest request;
    request.program = QStringLiteral("/bin/cat");
    request.standardInput = input;
    EXPECT_EQ(runSync(runner.run(request)).standardOutput, input);

    request.standardInput.clear(); // no input still ends cat's reading
    EXPECT_EQ(runSync(runner.run(request)).exitCode, 0);

    // A child that never reads its input must not take this process down with it.
    ProcessRequest ignoring = shell(QStringLiteral("exit 5"));
    // The shell exits with the input unread, so writing meets a closed pipe. That raises SIGPIPE,
    // which ends a process by default.
    ignoring.standardInput = input;
    EXPECT_EQ(runSync(runner.run(ignoring)).exitCode, 5);
}

TEST_F(QtProcessRunnerTest, AddedEnvironmentJoinsTheInheritedOneAndTheWorkingFolderIsUsed)
{
    // Covers an added variable, an inherited one and one that is overridden. pwd -P prints the
    // path with links resolved, which is why the expected folder is made canonical.
    ProcessRequest request = shell(QStringLiteral("printf '%s|%s|%s|' \"$TOVRA_VALUE\" \"$HOME\" \"$LANG\"; pwd -P"));
    // The value must arrive literally: the space, the semicolon and $(no) would change if a shell
    // expanded them on the way.
    request.environment.insert(QStringLiteral("TOVRA_VALUE"), QStringLiteral("a b;$(no)"));
    request.environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    request.workingDirectory = dir.mkpath(QStringLiteral("work"));
    const ProcessResult result = runSync(runner.run(request));
    const QByteArray expected = "a b;$(no)|" + qgetenv("HOME") + "|C.UTF-8|"
                                + QFileInfo(dir.filePath(QStringLiteral("work"))).canonicalFilePath().toUtf8() + "\n";
    EXPECT_EQ(result.standardOutput, expected);
}

TEST_F(QtProcessRunnerTest, AProgramThatCannotStartFailsAtOnce)
{
    dir.writeFile(QStringLiteral("not-executable"), "#!/bin/sh\nexit 0\n");
    const QString programs[] = {
        dir.filePath(QStringLiteral("missing")),
        dir.filePath(QStringLiteral("not-executable")),
        dir.path(), // a folder
        QString(), // a tool this system does not have
    };
    for (const QString &program : programs) {
        SCOPED_TRACE(program.toStdString());
        ProcessRequest request;
        request.program = program;
        request.timeout = Milliseconds(600000); // must not be what ends the wait
        // A failed start is an exception and not a result with some exit code, both from run and
        // from start.
        EXPECT_THROW(runSync(runner.run(request)), ProcessStartError);
        EXPECT_THROW(runSync(runner.start(request)), ProcessStartError);
    }
}

TEST_F(QtProcessRunnerTest, ATimeOutKillsTheChildAndItsChildren)
{
    ManualScheduler clock;
    // Must come before run, so that the time-out is set on this clock and not in real time.
    Scheduler::setInstance(&clock);
    ProcessRequest request = shell(treeScript());
    request.timeout = Milliseconds(5000);
    auto running = runner.run(request);
    const qint64 grandchild = waitForGrandchild();
    // The timer has to be pending before the clock moves, or the advance would not count towards
    // the 5000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.pendingTimers() > 0; }, 30000));

    // 4999 ms is one short of the limit, so the tree must still live; the next single millisecond
    // reaches 5000 and ends it.
    clock.advance(Milliseconds(4999));
    EXPECT_FALSE(processIsGone(grandchild)) << "killed before its time";
    clock.advance(Milliseconds(1));
    const ProcessResult result = runSync(std::move(running));
    // clock is local to this test, so the shared pointer to it must be cleared before it goes out
    // of scope.
    Scheduler::setInstance(nullptr);

    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.crashed);
    // The grandchild is not a child of this process, so its end may be seen a little after the
    // result and is polled for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processIsGone(grandchild); }, 30000))
        << "the grandchild " << grandchild << " survived";
}

TEST_F(QtProcessRunnerTest, AStartedProcessCanBeAwaitedOrKilledWithItsChildren)
{
    auto quick = runSync(runner.start(shell(QStringLiteral("echo done; exit 4"))));
    EXPECT_GT(quick->processId(), 0);
    // The shell may have ended before this call; its result and output must be there all the same.
    const ProcessResult ended = runSync(quick->finished());
    EXPECT_EQ(ended.exitCode, 4);
    EXPECT_EQ(ended.standardOutput, QByteArray("done\n"));
    EXPECT_FALSE(quick->isRunning());

    auto engine = runSync(runner.start(shell(treeScript())));
    const qint64 grandchild = waitForGrandchild();
    EXPECT_TRUE(engine->isRunning());
    engine->kill();
    const ProcessResult killed = runSync(engine->finished());
    EXPECT_TRUE(killed.crashed);
    // A kill on request also counts as crashed, and only timedOut tells it from a time-out.
    EXPECT_FALSE(killed.timedOut);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processIsGone(grandchild); }, 30000));
}

TEST_F(QtProcessRunnerTest, AStartedProcessKnowsItsCreationTimeSoARecordNamesThatRunOnly)
{
    // exec replaces the shell by sleep, so the pid belongs to the sleeping program itself and
    // there is no tree.
    auto child = runSync(runner.start(shell(QStringLiteral("exec sleep 60"))));
    const ProcessIdentity identity = child->identity();
    EXPECT_EQ(identity.processId, child->processId());
    EXPECT_TRUE(identity.isKnown());
    // Looking the pid up in the system must give the identity that start recorded. A pid alone can
    // be used again by a later process.
    EXPECT_EQ(ProcessIdentity::of(child->processId()), std::optional<ProcessIdentity>(identity));
    child->kill();
    runSync(child->finished());
    EXPECT_FALSE(ProcessIdentity::of(child->processId()).has_value());
    EXPECT_FALSE(ProcessIdentity::of(0).has_value());
}

TEST_F(QtProcessRunnerTest, TerminateAsksTheChildToEndAndAChildMayIgnoreIt)
{
    const QString ready = dir.filePath(QStringLiteral("ready"));
    // The scripts create this file after setting their trap. A TERM sent earlier would meet the
    // default action and end the shell. Removing the file lets the second script use the same
    // name.
    const auto waitReady = [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(ready); }, 30000));
        QFile::remove(ready);
    };
    // A shell runs its trap only once the current foreground command ends, so short sleeps keep
    // the answer to TERM quick.
    auto polite = runSync(runner.start(shell(
        QStringLiteral("trap 'echo bye; exit 7' TERM; : > '%1'; while :; do sleep 0.05; done").arg(ready))));
    waitReady();
    polite->terminate();
    const ProcessResult ended = runSync(polite->finished());
    EXPECT_EQ(ended.exitCode, 7);
    EXPECT_FALSE(ended.crashed);
    EXPECT_EQ(ended.standardOutput, QByteArray("bye\n"));

    auto stubborn = runSync(runner.start(shell(
        QStringLiteral("trap '' TERM; : > '%1'; while :; do sleep 0.05; done").arg(ready))));
    waitReady();
    stubborn->terminate();
    // Real time in which a wrongly fatal TERM could take effect; checking at once would prove
    // nothing.
    QTest::qWait(300);
    EXPECT_TRUE(stubborn->isRunning());
    // SIGKILL cannot be trapped, so this ends even a child that ignores TERM.
    stubborn->kill();
    EXPECT_TRUE(runSync(stubborn->finished()).crashed);
}

TEST_F(QtProcessRunnerTest, DroppingAStartedProcessKillsItsTree)
{
    // Declared outside the block because the pid is needed after engine has gone. Leaving the
    // block is the only thing here that ends the process.
    qint64 grandchild = 0;
    {
        auto engine = runSync(runner.start(shell(treeScript())));
        grandchild = waitForGrandchild();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return processIsGone(grandchild); }, 30000));
}

} // namespace
} // namespace tovra
