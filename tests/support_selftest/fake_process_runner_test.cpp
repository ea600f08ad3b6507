/*
 * Checks the two fakes that replace external programs in tests: FakeProcessRunner, which answers
 * process requests from scripted results, and SimulatedWindows, which gives it handlers backed by
 * an in-memory registry and task list. Tests register answers by program or script id, run
 * requests through the coroutine interface and inspect the recorded calls. In the runner's tests
 * time moves only when the ManualScheduler is advanced, so time-outs fall on an exact millisecond.
 * Calls expected to stay pending are wrapped in a SharedTask, whose isDone can be polled before
 * the result is taken with runSync.
 */
#include "tests/support/fake_process_runner.h"

#include "platform/windows_tools.h"
#include "tests/support/simulated_windows.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/async/shared_task.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace std::chrono_literals;

namespace {

// Leaves every other field at its default. Without a timeout the runner sets no limit, so a
// hanging answer stays pending until the test ends it.
ProcessRequest requestFor(const QString &program, const QString &scriptId = {},
                          std::optional<Milliseconds> timeout = std::nullopt)
{
    ProcessRequest request;
    request.program = program;
    request.scriptId = scriptId;
    request.timeout = timeout;
    return request;
}

// The scheduler is held by reference across the suspension, so it must outlive the returned task.
QCoro::Task<ProcessResult> sleepThenExit(Scheduler &scheduler, Milliseconds delay, int code)
{
    co_await scheduler.sleep(delay);
    ProcessResult result;
    result.exitCode = code;
    co_return result;
}

class FakeProcessRunnerTest : public ::testing::Test {
protected:
    // Declared before the runner, which keeps a pointer to it, so that it is also destroyed after
    // it.
    ManualScheduler scheduler;
    FakeProcessRunner runner{&scheduler};
};

} // namespace

TEST_F(FakeProcessRunnerTest, AnswersByScriptIdThenExactProgramThenFileNameAndRecordsEverything)
{
    // All three registrations fit the same request, so the exit codes 10, 11 and 0 reveal which
    // one was chosen.
    runner.onProgram("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", FakeProcessAnswer::exit(10));
    runner.onProgram("powershell.exe", FakeProcessAnswer::exit(11));
    runner.onScript("adapter.query", FakeProcessAnswer::exit(0, "Tovra-TUN\n", "warn"));

    struct Case {
        QString program;
        QString scriptId;
        int exitCode;
    };
    // The first row matches all three and the script id wins with 0. An unknown script id falls
    // back to the exact path and gives 10. The last two rows share only the file name, which is
    // matched without regard to folder, slash style or letter case, and give 11.
    const QList<Case> cases = {
        {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "adapter.query", 0},
        {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "other.script", 10},
        {"D:\\Elsewhere\\POWERSHELL.EXE", "", 11},
        {"/usr/bin/powershell.exe", "", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.toStdString() + " / " + c.scriptId.toStdString());
        EXPECT_EQ(runSync(runner.run(requestFor(c.program, c.scriptId))).exitCode, c.exitCode);
    }

    // Sets every field the runner should record, so that one lost in the copy shows up below.
    ProcessRequest full = requestFor("C:\\x\\powershell.exe", "adapter.query", 15s);
    full.arguments = QStringList{"-NoProfile", "-Command", "-"};
    full.environment = QMap<QString, QString>{{"TOVRA_ADAPTER", "Tovra-TUN"}};
    full.workingDirectory = "C:\\x";
    full.standardInput = "Get-NetAdapter\n";
    const ProcessResult result = runSync(runner.run(full));
    EXPECT_EQ(result.standardOutput, "Tovra-TUN\n");
    EXPECT_EQ(result.standardError, "warn");

    ASSERT_EQ(runner.calls().size(), cases.size() + 1);
    const FakeProcessCall &call = runner.calls().last();
    EXPECT_EQ(call.request.program, "C:\\x\\powershell.exe");
    EXPECT_EQ(call.request.arguments, full.arguments);
    EXPECT_EQ(call.request.environment.value("TOVRA_ADAPTER"), "Tovra-TUN");
    EXPECT_EQ(call.request.workingDirectory, "C:\\x");
    EXPECT_EQ(call.request.standardInput, "Get-NetAdapter\n");
    EXPECT_EQ(call.request.timeout, std::optional<Milliseconds>(15s));
    EXPECT_EQ(call.request.scriptId, "adapter.query");
    EXPECT_TRUE(call.finished);
    EXPECT_FALSE(call.killed);
    // The script id occurs in the first row and in the full request. All five calls have the same
    // file name, so the program count includes those that a script id answered.
    EXPECT_EQ(runner.callsForScript("adapter.query").size(), 2);
    EXPECT_EQ(runner.callsForProgram("powershell.exe").size(), 5);
}

TEST_F(FakeProcessRunnerTest, SequenceAnswersInTurnAndRepeatsItsLast)
{
    runner.onScriptSequence("service.state", {FakeProcessAnswer::exit(0, "START_PENDING"), FakeProcessAnswer::exit(0, "RUNNING")});
    QList<QByteArray> outputs;
    // Three runs against two answers, so the last one shows the repeat.
    for (int i = 0; i < 3; ++i) {
        outputs.append(runSync(runner.run(requestFor("sc.exe", "service.state"))).standardOutput);
    }
    EXPECT_EQ(outputs, (QList<QByteArray>{"START_PENDING", "RUNNING", "RUNNING"}));
}

TEST_F(FakeProcessRunnerTest, StartFailureAndUnscriptedCallsThrowProcessStartError)
{
    runner.onProgram("sing-box.exe", FakeProcessAnswer::startFailure("missing"));
    EXPECT_THROW(runSync(runner.run(requestFor("C:\\app\\sing-box\\sing-box.exe"))), ProcessStartError);
    EXPECT_THROW(runSync(runner.start(requestFor("C:\\app\\sing-box\\sing-box.exe"))), ProcessStartError);
    // Nothing is registered for this program or script id. The call fails like a missing
    // executable instead of returning an invented result, and is also listed as unscripted.
    EXPECT_THROW(runSync(runner.run(requestFor("taskkill.exe", "kill.engine"))), ProcessStartError);

    ASSERT_EQ(runner.calls().size(), 3);
    EXPECT_TRUE(runner.calls()[0].startFailed);
    EXPECT_TRUE(runner.calls()[1].startFailed);
    // The flag says that the call came through start rather than run, not that a process came up:
    // this one has startFailed set as well.
    EXPECT_TRUE(runner.calls()[1].started);
    ASSERT_EQ(runner.unscriptedCalls().size(), 1);
    EXPECT_EQ(runner.unscriptedCalls().first().request.scriptId, "kill.engine");

    // A handler may fail the start too.
    runner.onScript("broken", [](const ProcessRequest &) -> QCoro::Task<ProcessResult> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
        // the exception travels inside the returned task instead of escaping from the handler
        // call.
        throw ProcessStartError("no such file");
        co_return ProcessResult{};
    });
    EXPECT_THROW(runSync(runner.run(requestFor("powershell.exe", "broken"))), ProcessStartError);
}

TEST_F(FakeProcessRunnerTest, HungRunEndsTimedOutWhenItsTimeOutPassesOnTheScheduler)
{
    runner.onScript("probe", FakeProcessAnswer::hang());
    SharedTask<ProcessResult> call(runner.run(requestFor("curl.exe", "probe", 5000ms)));
    SharedTask<ProcessResult> untimed(runner.run(requestFor("curl.exe", "probe")));
    // Both calls are already hanging before the scheduler has moved, so wrapping them was enough
    // to start them.
    EXPECT_EQ(runner.hungCount(), 2);

    // Stops one millisecond short of the 5000 ms limit; the next step lands exactly on it and must
    // end the call.
    scheduler.advance(4999ms);
    EXPECT_FALSE(call.isDone());
    EXPECT_FALSE(runner.calls()[0].killed);
    scheduler.advance(1ms);
    ASSERT_TRUE(call.isDone());
    const ProcessResult result = runSync(call.task());
    // A timed-out run also counts as crashed and has a non-zero exit code, so code that looks only
    // at the exit code still sees a failure.
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.crashed);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(runner.calls()[0].killed);
    EXPECT_TRUE(runner.calls()[0].hung);

    // Without a time-out it hangs until the test ends it.
    scheduler.advance(24h);
    EXPECT_FALSE(untimed.isDone());
    // The timed-out call has left the set of hung ones, and the one without a limit remains.
    EXPECT_EQ(runner.hungCount(), 1);
    ProcessResult late;
    late.exitCode = 3;
    // Returns whether a hung call with this script id was found, which is why the same call at the
    // end of the test gives false.
    EXPECT_TRUE(runner.finishHung("probe", late));
    ASSERT_TRUE(untimed.isDone());
    EXPECT_EQ(runSync(untimed.task()).exitCode, 3);
    // Ended by the test with a result of its own, which is not recorded as a kill.
    EXPECT_FALSE(runner.calls()[1].killed);
    EXPECT_EQ(runner.hungCount(), 0);
    EXPECT_FALSE(runner.finishHung("probe", late));
}

TEST_F(FakeProcessRunnerTest, CoroutineHandlerRunsOnTheSchedulerAndLosesToItsTimeOut)
{
    Scheduler *clock = &scheduler;
    // The handler sleeps on the same clock that measures the runner's time-outs, so a single
    // advance moves both.
    runner.onScript("slow", [clock](const ProcessRequest &) { return sleepThenExit(*clock, 100ms, 0); });

    // The handler needs 100 ms, so the 200 ms limit leaves room and the 50 ms limit does not.
    SharedTask<ProcessResult> inTime(runner.run(requestFor("powershell.exe", "slow", 200ms)));
    SharedTask<ProcessResult> tooSlow(runner.run(requestFor("powershell.exe", "slow", 50ms)));
    scheduler.advance(50ms);
    ASSERT_TRUE(tooSlow.isDone());
    EXPECT_FALSE(inTime.isDone());
    EXPECT_TRUE(runSync(tooSlow.task()).timedOut);
    // Brings the clock to 100 ms, when the handler finishes, still 100 ms before this call's
    // limit.
    scheduler.advance(50ms);
    ASSERT_TRUE(inTime.isDone());
    const ProcessResult result = runSync(inTime.task());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(runner.calls()[0].killed);
    EXPECT_TRUE(runner.calls()[1].killed);
}

TEST_F(FakeProcessRunnerTest, StartedProcessRunsUntilKilledOrEndedByTheTest)
{
    runner.onProgram("sing-box.exe", FakeProcessAnswer::hang());
    runner.onProgram("sing-box-version.exe", FakeProcessAnswer::exit(0, "sing-box version 1.9"));

    std::unique_ptr<RunningProcess> engine = runSync(runner.start(requestFor("C:\\app\\sing-box.exe")));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_GT(engine->processId(), 0);
    // Asked for before the kill, so that a task already waiting is seen to complete.
    SharedTask<ProcessResult> ended(engine->finished());
    EXPECT_FALSE(ended.isDone());
    // Takes effect immediately; the scheduler does not have to advance.
    engine->kill();
    ASSERT_TRUE(ended.isDone());
    const ProcessResult killed = runSync(ended.task());
    // Crashed without timedOut is how a caller tells a deliberate kill from an expired limit.
    EXPECT_TRUE(killed.crashed);
    EXPECT_FALSE(killed.timedOut);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(runner.calls()[0].killed);

    // The test can end a process itself, also after its owner let go of it.
    std::unique_ptr<RunningProcess> second = runSync(runner.start(requestFor("sing-box.exe")));
    // The handle works independently of the RunningProcess, so the test can still steer the
    // process once its owner is gone.
    const FakeProcessHandle handle = runner.startedProcesses().last();
    EXPECT_EQ(handle.processId(), second->processId());
    EXPECT_NE(second->processId(), engine->processId());
    // Must be taken before the reset below, since there is no object left to ask afterwards. The
    // task survives its owner and still receives the result given to the handle.
    SharedTask<ProcessResult> secondEnded(second->finished());
    second.reset();
    EXPECT_FALSE(handle.ownerAlive());
    handle.exit(1, "", "FATAL config");
    ASSERT_TRUE(secondEnded.isDone());
    EXPECT_EQ(runSync(secondEnded.task()).standardError, "FATAL config");

    // A started process with a time-out is killed when it passes.
    auto timed = runSync(runner.start(requestFor("sing-box.exe", {}, 1000ms)));
    scheduler.advance(1000ms);
    EXPECT_FALSE(timed->isRunning());
    // Asking for the result after the process has ended still works.
    EXPECT_TRUE(runSync(timed->finished()).timedOut);

    // A scripted result ends the process at once.
    auto quick = runSync(runner.start(requestFor("sing-box-version.exe")));
    EXPECT_FALSE(quick->isRunning());
    EXPECT_EQ(runSync(quick->finished()).standardOutput, "sing-box version 1.9");
}

// ---------------------------------------------------------------------------

TEST(SimulatedWindows, RegExeQueriesAddsAndDeletesRunValues)
{
    // Declared before the runner that its handlers are installed on, so it is destroyed last.
    SimulatedWindows windows;
    FakeProcessRunner runner;
    windows.installOn(runner);
    windows.setRegistryValue(SimulatedWindows::kRunKey, "Tovra", "C:\\Program Files\\Tovra\\Tovra.exe");

    // Runs reg.exe with the given arguments through the fake, so each check below reads like a
    // command line.
    auto reg = [&](QStringList arguments) {
        ProcessRequest request;
        request.program = "C:\\Windows\\System32\\reg.exe";
        request.arguments = std::move(arguments);
        request.scriptId = "startup.reg"; // no handler for it: reg.exe answers
        return runSync(runner.run(request));
    };
    const QString run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    // The reply must match byte for byte: the key is printed with its long hive name although the
    // query used HKCU, and four spaces separate the columns.
    const ProcessResult found = reg({"query", run, "/v", "Tovra"});
    EXPECT_EQ(found.exitCode, 0);
    EXPECT_EQ(found.standardOutput,
              "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
              "    Tovra    REG_SZ    C:\\Program Files\\Tovra\\Tovra.exe\r\n\r\n");
    // The long hive name, lower case, a trailing backslash and a differently cased value name must
    // all lead to the same entry.
    EXPECT_EQ(reg({"query", "hkey_current_user\\software\\microsoft\\windows\\currentversion\\run\\", "/v", "TOVRA"}).exitCode, 0);
    EXPECT_EQ(reg({"query", run, "/v", "Other"}).exitCode, 1);
    EXPECT_EQ(reg({"delete", run, "/v", "Tovra"}).exitCode, 1); // would ask without /f
    EXPECT_TRUE(windows.registryValue(run, "Tovra"));
    EXPECT_EQ(reg({"delete", run, "/v", "Tovra", "/f"}).exitCode, 0);
    EXPECT_FALSE(windows.registryValue(run, "Tovra"));
    // The value is already gone, so /f does not turn a second delete into a success.
    EXPECT_EQ(reg({"delete", run, "/v", "Tovra", "/f"}).exitCode, 1);
    const ProcessResult missing = reg({"query", run, "/v", "Tovra"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.standardError.startsWith("ERROR:"));

    EXPECT_EQ(reg({"add", run, "/v", "Tovra", "/t", "REG_SZ", "/d", "C:\\new.exe", "/f"}).exitCode, 0);
    // The value was added as "Tovra", and the lookup ignores case here as well.
    EXPECT_EQ(windows.registryValue(run, "tovra")->data, "C:\\new.exe");
}

TEST(SimulatedWindows, ScriptHandlersWorkOnTheStateAndSeeTheDecodedScript)
{
    SimulatedWindows windows;
    FakeProcessRunner runner;
    windows.installOn(runner);
    // Registered after installOn: still reaches the runner.
    windows.handleScript("test.startup.enable", [](SimulatedWindows &w, const ProcessRequest &request) {
        // Builds the task from both channels of the request: the path from the environment and the
        // run level from the decoded script text.
        SimulatedWindows::ScheduledTask task;
        task.name = w.startupTaskName();
        task.executable = request.environment.value("TOVRA_STARTUP_EXECUTABLE");
        task.runLevel = SimulatedWindows::powerShellScript(request).contains("RunLevel = 1") ? 1 : 0;
        w.scheduledTasks.insert(task.name, task);
        return SimulatedWindows::exitWith(0);
    });

    // The accented letter lies outside ASCII and the check mark outside Latin-1, so a lossy
    // encoding step would change the script.
    const QString script = QStringLiteral("$definition.Principal.RunLevel = 1\n# caf\u00e9 \u2713");
    // As the tools layer sends it: the script after its UTF-8 prologue, encoded.
    const ProcessRequest request = WindowsTools::powerShellRequest(
        {QStringLiteral("test.startup.enable"), script, std::chrono::milliseconds(60000),
         {{QStringLiteral("TOVRA_STARTUP_EXECUTABLE"), QStringLiteral("C:\\Users\\O'Brien\\Tovra\\Tovra.exe")}}, {}});
    EXPECT_EQ(request.program, QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // Equality with the original text shows that decoding also removes the prologue.
    EXPECT_EQ(SimulatedWindows::powerShellScript(request), script);
    EXPECT_EQ(runSync(runner.run(request)).exitCode, 0);

    ASSERT_TRUE(windows.hasTask(windows.startupTaskName()));
    const auto task = windows.scheduledTasks.value(windows.startupTaskName());
    // The apostrophe would end a single-quoted PowerShell string; carried in an environment
    // variable, the path needs no quoting.
    EXPECT_EQ(task.executable, "C:\\Users\\O'Brien\\Tovra\\Tovra.exe");
    EXPECT_EQ(task.runLevel, 1);
    EXPECT_TRUE(task.name.startsWith("Tovra-S-1-5-21-"));
}
