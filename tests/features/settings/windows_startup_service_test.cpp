/*
 * Tests the service that makes the client start when the user signs in to Windows. The service
 * works by running PowerShell scripts for a scheduled task and reg.exe for an older Run value;
 * here a fake process runner passes those calls to a simulated Windows state. Tests put the state
 * in place, run isEnabled() or setEnabled(), and then inspect both the state and the recorded
 * calls, whose order matters. Single answers are overridden to play out failures, and one test
 * uses the real process runner.
 */
#include "features/settings/data/windows_startup_service.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "platform/qt_process_runner.h"
#include "platform/windows_tools.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/simulated_windows.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using S = WindowsStartupService;

// The Task Scheduler side of the three scripts, on the simulated Windows state;
// reg.exe is the simulation's own. A script text other than ours fails.
struct SimulatedStartup {
    // Shared by the script handlers and by the helpers below, so a test can set up a state, let
    // the service change it through processes and read the result back.
    SimulatedWindows windows;

    SimulatedStartup() { addScripts(); }

    void addScripts()
    {
        // Missing and disabled tasks both read as "disabled", which is why the service then has to
        // look at the Run value. The output ends in a Windows line break, so the service must trim
        // it.
        windows.handleScript(QString::fromLatin1(S::kReadTaskScriptId), [](SimulatedWindows &w, const ProcessRequest &r) {
            if (SimulatedWindows::powerShellScript(r) != S::readTaskScript()) {
                return SimulatedWindows::exitWith(1, {}, "unexpected script");
            }
            const auto task = w.scheduledTasks.constFind(w.startupTaskName());
            const bool enabled = task != w.scheduledTasks.constEnd() && task->enabled;
            return SimulatedWindows::exitWith(0, enabled ? "enabled\r\n" : "disabled\r\n");
        });
        windows.handleScript(QString::fromLatin1(S::kEnableTaskScriptId), [](SimulatedWindows &w, const ProcessRequest &r) {
            // The path is taken from the request's environment, as the real script does, and an
            // empty one fails the script.
            const QString executable = r.environment.value(QString::fromLatin1(S::kExecutableVariable));
            if (SimulatedWindows::powerShellScript(r) != S::enableTaskScript() || executable.isEmpty()) {
                return SimulatedWindows::exitWith(1, {}, "unexpected script");
            }
            SimulatedWindows::ScheduledTask task;
            task.name = w.startupTaskName();
            task.description = QString::fromLatin1(S::kTaskDescription);
            task.executable = executable;
            // Cuts at the last backslash: "C:\Program Files\Tovra\Tovra.exe" gives "C:\Program
            // Files\Tovra".
            task.workingDirectory = executable.left(executable.lastIndexOf(QLatin1Char('\\')));
            task.userId = w.userName;
            task.logonType = 3;
            task.runLevel = 1;
            task.triggerType = 9;
            // Counts how often this task name was registered: 1 for a new task, 2 when an existing
            // one is replaced. This lets a test tell a replacement from a task left as it was.
            task.registrations = w.hasTask(task.name) ? w.scheduledTasks.value(task.name).registrations + 1 : 1;
            w.scheduledTasks.insert(task.name, task);
            return SimulatedWindows::exitWith(0);
        });
        windows.handleScript(QString::fromLatin1(S::kDisableTaskScriptId), [](SimulatedWindows &w, const ProcessRequest &r) {
            if (SimulatedWindows::powerShellScript(r) != S::disableTaskScript()) {
                return SimulatedWindows::exitWith(1, {}, "unexpected script");
            }
            // Removing a task that is not there does nothing and still exits with 0, so disabling
            // twice succeeds.
            w.scheduledTasks.remove(w.startupTaskName());
            return SimulatedWindows::exitWith(0);
        });
    }

    // Clears the task first, so the outcome does not depend on what was there before; when exists
    // is false, enabled has no effect. The old path differs from the one the service registers, so
    // a test can see whether the task was rewritten.
    void setTask(bool exists, bool enabled = true)
    {
        windows.scheduledTasks.remove(windows.startupTaskName());
        if (exists) {
            SimulatedWindows::ScheduledTask task;
            task.name = windows.startupTaskName();
            task.enabled = enabled;
            task.executable = QStringLiteral("C:\\Old\\Tovra.exe");
            windows.scheduledTasks.insert(task.name, task);
        }
    }
    bool taskExists() const { return windows.hasTask(windows.startupTaskName()); }
    // Gives a default task when none is registered, so check taskExists() first where absence
    // matters.
    SimulatedWindows::ScheduledTask task() const { return windows.scheduledTasks.value(windows.startupTaskName()); }

    void setRunValue(bool present)
    {
        if (present) {
            windows.setRegistryValue(QString::fromLatin1(SimulatedWindows::kRunKey), QStringLiteral("Tovra"),
                                     QStringLiteral("\"C:\\Old\\Tovra.exe\""));
        } else {
            windows.removeRegistryValue(QString::fromLatin1(SimulatedWindows::kRunKey), QStringLiteral("Tovra"));
        }
    }
    bool runValue() const
    {
        return windows.registryValue(QString::fromLatin1(SimulatedWindows::kRunKey), QStringLiteral("Tovra")).has_value();
    }
};

// Runs the task to its end and turns the service's own error into its text. Any other exception
// type passes through and fails the test, and success gives a text that no expected failure uses.
std::string failureOf(QCoro::Task<void> task)
{
    try {
        runSync(std::move(task));
    } catch (const WindowsStartupError &error) {
        return error.what();
    }
    return "no failure";
}

// The same for isEnabled(), whose task carries a bool; the value is dropped, as callers here want
// the failure text.
std::string failureOf(QCoro::Task<bool> task)
{
    try {
        runSync(std::move(task));
    } catch (const WindowsStartupError &error) {
        return error.what();
    }
    return "no failure";
}

class WindowsStartupServiceTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    FakeProcessRunner runner{&scheduler};
    FakeEnvironment environment;
    SimulatedStartup windows;
    // Built from the runner and the environment declared above it, so it must stay below them.
    // Tests change environment after this point and expect the service to follow.
    WindowsStartupService service{runner, environment};

    WindowsStartupServiceTest()
    {
        environment.executable = QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe");
        // Routes the runner's calls to the simulation; answers set later with onScript() take
        // precedence for their script.
        windows.windows.installOn(runner);
    }

    // The ids in call order, so a test can pin the exact sequence of steps.
    QStringList scriptIds() const
    {
        QStringList ids;
        for (const FakeProcessCall &call : runner.calls()) {
            ids.append(call.request.scriptId);
        }
        return ids;
    }
};

// One starting state for isEnabled(). registryQueried records whether the Run value should be
// looked up at all, which the result alone cannot show.
struct StateCase {
    const char *name;
    bool taskExists;
    bool taskEnabled;
    bool runValue;
    bool expected;
    bool registryQueried;
};

TEST_F(WindowsStartupServiceTest, IsEnabledReadsTheTaskThenTheLegacyValue)
{
    // An enabled task settles the question, so the registry is not asked. In the other rows the
    // Run value decides: a disabled task together with a Run value still counts as enabled.
    const QList<StateCase> cases = {
        {"nothing", false, true, false, false, true},
        {"task_disabled", true, false, false, false, true},
        {"task_enabled", true, true, false, true, false},
        {"legacy_value_only", false, true, true, true, true},
        {"task_disabled_with_legacy_value", true, false, true, true, true},
    };
    for (const StateCase &c : cases) {
        // The runner keeps calls from earlier rows, so without this the count below would add up
        // across the table.
        runner.clearCalls();
        windows.setTask(c.taskExists, c.taskEnabled);
        windows.setRunValue(c.runValue);
        EXPECT_EQ(runSync(service.isEnabled()), c.expected) << c.name;
        EXPECT_EQ(runner.callsForScript(QString::fromLatin1(S::kRegQueryScriptId)).size(), c.registryQueried ? 1 : 0)
            << c.name;
    }
}

// One answer of the read script. An empty optional in enabled means the call must fail with the
// text in failure; otherwise failure is unused.
struct ReadTaskCase {
    const char *name;
    FakeProcessAnswer answer;
    std::optional<bool> enabled;
    const char *failure;
};

TEST_F(WindowsStartupServiceTest, TaskStateFromExitCodeAndOutput)
{
    // Blanks around the word are tolerated, but case and extra lines are not: "Enabled" and a
    // two-line answer are errors, not guesses. The exit code is judged before the output, so
    // "enabled" with exit code 1 fails with the read error.
    const QList<ReadTaskCase> cases = {
        {"enabled_with_blanks", FakeProcessAnswer::exit(0, "  enabled\r\n"), true, ""},
        {"disabled", FakeProcessAnswer::exit(0, "disabled\n"), false, ""},
        {"other_case", FakeProcessAnswer::exit(0, "Enabled\n"), std::nullopt, "Unexpected Windows startup state"},
        {"empty", FakeProcessAnswer::exit(0, ""), std::nullopt, "Unexpected Windows startup state"},
        {"two_lines", FakeProcessAnswer::exit(0, "enabled\ndisabled\n"), std::nullopt, "Unexpected Windows startup state"},
        {"non_zero_exit", FakeProcessAnswer::exit(1, "enabled\n"), std::nullopt, "Cannot read Windows startup task"},
        {"cannot_start", FakeProcessAnswer::startFailure(), std::nullopt, "Cannot read Windows startup task"},
    };
    // Without a Run value, a false result can come from nothing but the task's answer.
    windows.setRunValue(false);
    for (const ReadTaskCase &c : cases) {
        runner.onScript(QString::fromLatin1(S::kReadTaskScriptId), c.answer);
        if (c.enabled) {
            EXPECT_EQ(runSync(service.isEnabled()), *c.enabled) << c.name;
        } else {
            EXPECT_EQ(failureOf(service.isEnabled()), c.failure) << c.name;
        }
    }
}

TEST_F(WindowsStartupServiceTest, HungTaskReadIsKilledAtItsTimeOut)
{
    runner.onScript(QString::fromLatin1(S::kReadTaskScriptId), FakeProcessAnswer::hang());
    // The call is started before the clock moves, so its process is already running when the
    // timeout is reached.
    auto reading = service.isEnabled();
    scheduler.advance(S::kPowerShellTimeout);
    EXPECT_EQ(failureOf(std::move(reading)), "Cannot read Windows startup task");
    // One recorded call means that the hung read was neither repeated nor followed by a registry
    // query.
    ASSERT_EQ(runner.calls().size(), 1);
    EXPECT_TRUE(runner.calls().first().killed);
}

// One answer of reg.exe to the query; an empty optional means the call must fail.
struct RegistryCase {
    const char *name;
    FakeProcessAnswer answer;
    std::optional<bool> enabled;
};

TEST_F(WindowsStartupServiceTest, LegacyValueFromRegQuery)
{
    // A hit needs the value name and the type REG_SZ, in any letter case, so REG_EXPAND_SZ or a
    // bare name does not count. Exit code 1 is the normal "not found" answer and reads as
    // disabled. Any other failure is an error even if the output looks like a hit, so a broken
    // query is not taken for "off".
    const QList<RegistryCase> cases = {
        {"value_present", FakeProcessAnswer::exit(0, "HKEY_CURRENT_USER\\...\\Run\r\n    Tovra    REG_SZ    C:\\Tovra.exe\r\n"), true},
        {"any_case_anywhere", FakeProcessAnswer::exit(0, "x tovra\treg_sz\tC:\\a.exe"), true},
        {"other_type", FakeProcessAnswer::exit(0, "    Tovra    REG_EXPAND_SZ    C:\\Tovra.exe\r\n"), false},
        {"name_without_type", FakeProcessAnswer::exit(0, "Tovra"), false},
        {"not_found", FakeProcessAnswer::exit(1, "", "ERROR: not found"), false},
        {"other_failure", FakeProcessAnswer::exit(5, "Tovra    REG_SZ    x"), std::nullopt},
        {"cannot_start", FakeProcessAnswer::startFailure(), std::nullopt},
    };
    // With no task, isEnabled() has to go on to the registry, so each row's answer is actually
    // used.
    windows.setTask(false);
    for (const RegistryCase &c : cases) {
        runner.onScript(QString::fromLatin1(S::kRegQueryScriptId), c.answer);
        if (c.enabled) {
            EXPECT_EQ(runSync(service.isEnabled()), *c.enabled) << c.name;
        } else {
            EXPECT_EQ(failureOf(service.isEnabled()), "Cannot read Windows startup setting") << c.name;
        }
    }
}

TEST_F(WindowsStartupServiceTest, EnablingRegistersTheTaskAndRemovesTheLegacyValue)
{
    // Starts from an installation that still uses the Run value, so enabling has to move it over
    // to the task.
    windows.setRunValue(true);

    runSync(service.setEnabled(true));

    EXPECT_TRUE(windows.taskExists());
    EXPECT_FALSE(windows.runValue());
    const SimulatedWindows::ScheduledTask task = windows.task();
    EXPECT_EQ(task.executable, environment.executable);
    EXPECT_EQ(task.workingDirectory, QStringLiteral("C:\\Program Files\\Tovra"));
    EXPECT_EQ(task.runLevel, 1);
    // Register the task, read it back to confirm, look for the Run value, delete it, and read once
    // more to confirm the whole change. The last step needs no second registry query because the
    // enabled task already answers it.
    EXPECT_EQ(scriptIds(), (QStringList{S::kEnableTaskScriptId, S::kReadTaskScriptId, S::kRegQueryScriptId,
                                        S::kRegDeleteScriptId, S::kReadTaskScriptId}));

    const ProcessRequest &enable = runner.calls().at(0).request;
    EXPECT_EQ(enable.program, QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // Five fixed arguments and then the encoded script; the size check guards the index used
    // below.
    ASSERT_EQ(enable.arguments.size(), 6);
    EXPECT_EQ(enable.arguments.mid(0, 5),
              (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                           QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                           QStringLiteral("-EncodedCommand")}));
    // The decoded command is the prologue that the tools layer puts in front, followed by the
    // service's own script. The prologue is cut off so that the rest can be compared exactly.
    const QString fullScript = WindowsTools::decodeCommand(enable.arguments.at(5));
    ASSERT_TRUE(fullScript.startsWith(WindowsTools::powerShellPrologue()));
    const QString script = fullScript.mid(WindowsTools::powerShellPrologue().size());
    EXPECT_EQ(script, S::enableTaskScript());
    EXPECT_TRUE(script.startsWith(QStringLiteral("$ErrorActionPreference = 'Stop'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("'Launch Tovra when this user signs in'")));
    EXPECT_TRUE(script.contains(QStringLiteral("RegisterTaskDefinition($taskName, $definition, 6, $user, $null, 3)")));

    const ProcessRequest &remove = runner.calls().at(3).request;
    EXPECT_EQ(remove.program, QStringLiteral("C:\\Windows\\System32\\reg.exe"));
    EXPECT_EQ(remove.arguments,
              (QStringList{QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                           QStringLiteral("/v"), QStringLiteral("Tovra"), QStringLiteral("/f")}));
    // Every child process needs a time limit, or a hung tool would block the change. take()
    // removes PSModulePath from the copy, so whatever remains is an extra variable, and that is
    // accepted for the enable script alone.
    for (const FakeProcessCall &call : runner.calls()) {
        EXPECT_TRUE(call.request.timeout.has_value()) << call.request.scriptId.toStdString();
        QMap<QString, QString> added = call.request.environment;
        if (call.request.program == WindowsTools::powerShellPath()) {
            EXPECT_EQ(added.take(QStringLiteral("PSModulePath")), WindowsTools::powerShellModulePath());
        }
        if (call.request.scriptId != QLatin1String(S::kEnableTaskScriptId)) {
            EXPECT_TRUE(added.isEmpty()) << call.request.scriptId.toStdString();
        }
    }
}

TEST_F(WindowsStartupServiceTest, ToolsNeverComeFromTheEnvironment)
{
    // The client runs elevated: a user-set SystemRoot or windir must not choose what it starts.
    environment.variables = {{QStringLiteral("SystemRoot"), QStringLiteral("D:\\WINDOWS\\")},
                             {QStringLiteral("windir"), QStringLiteral("E:\\Win")},
                             {QStringLiteral("PSModulePath"), QStringLiteral("C:\\Users\\me\\Modules")}};
    // With neither a task nor a Run value, isEnabled() goes through PowerShell and then reg.exe,
    // so both program paths are covered in one call.
    windows.setTask(false);
    windows.setRunValue(false);
    EXPECT_FALSE(runSync(service.isEnabled()));
    ASSERT_EQ(runner.calls().size(), 2);
    EXPECT_EQ(runner.calls().at(0).request.program,
              QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // The module path is fixed too, since PowerShell would otherwise load modules from the folder
    // the user's variable names.
    EXPECT_EQ(runner.calls().at(0).request.environment.value(QStringLiteral("PSModulePath")),
              QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\Modules"));
    EXPECT_EQ(runner.calls().at(1).request.program, QStringLiteral("C:\\Windows\\System32\\reg.exe"));
}

TEST_F(WindowsStartupServiceTest, ExecutablePathTravelsOnlyInAnEnvironmentVariable)
{
    // A single quote and U+2019 would each end a single-quoted PowerShell string.
    const QString path = QStringLiteral("C:\\Users\\O'Brien\\Tovra\u2019s \u2018copy\u201b\\Tovra.exe");
    environment.executable = path;

    runSync(service.setEnabled(true));

    EXPECT_EQ(windows.task().executable, path);
    const ProcessRequest &enable = runner.calls().at(0).request;
    EXPECT_EQ(enable.environment.value(QStringLiteral("TOVRA_STARTUP_EXECUTABLE")), path);
    const QString script = SimulatedWindows::powerShellScript(enable);
    // Looks for pieces of the path, including the form with a doubled quote that escaping would
    // produce. Finding any of them would mean the path had been pasted into the script text.
    for (const QString &part : {QStringLiteral("O'Brien"), QStringLiteral("O''Brien"), QStringLiteral("Users"),
                                QStringLiteral("\u2019"), QStringLiteral("\u2018"), QStringLiteral("copy")}) {
        EXPECT_FALSE(script.contains(part)) << part.toStdString();
    }
    EXPECT_TRUE(script.contains(QStringLiteral("$env:TOVRA_STARTUP_EXECUTABLE")));
}

TEST_F(WindowsStartupServiceTest, UnregistrablePathsAreRefusedBeforeAnyChild)
{
    // An empty path, a double quote, a line feed and a carriage return are each turned down.
    for (const QString &path : {QString(), QStringLiteral("C:\\a\"b\\Tovra.exe"), QStringLiteral("C:\\a\nb\\Tovra.exe"),
                                QStringLiteral("C:\\a\rb\\Tovra.exe")}) {
        environment.executable = path;
        EXPECT_EQ(failureOf(service.setEnabled(true)), "Executable path cannot be registered for startup");
    }
    // The check comes before the first process, so a refused path leaves the existing startup
    // setup untouched.
    EXPECT_TRUE(runner.calls().isEmpty());

    // Disabling does not need the path.
    environment.executable.clear();
    runSync(service.setEnabled(false));
}

TEST_F(WindowsStartupServiceTest, DisablingRemovesTaskAndLegacyValue)
{
    windows.setTask(true);
    windows.setRunValue(true);
    runSync(service.setEnabled(false));
    EXPECT_FALSE(windows.taskExists());
    EXPECT_FALSE(windows.runValue());
    // Disabling starts with the script itself, without first asking whether a task exists.
    EXPECT_EQ(SimulatedWindows::powerShellScript(runner.calls().at(0).request), S::disableTaskScript());
    // Only the module path the tools layer always sets.
    EXPECT_EQ(runner.calls().at(0).request.environment,
              (QMap<QString, QString>{{QStringLiteral("PSModulePath"), WindowsTools::powerShellModulePath()}}));

    // With nothing registered it succeeds and only removes what is there.
    runner.clearCalls();
    runSync(service.setEnabled(false));
    // No delete call appears, as the query finds no Run value. The final check takes two calls
    // here, unlike when enabling: a task that reads as disabled sends isEnabled() on to the
    // registry.
    EXPECT_EQ(scriptIds(), (QStringList{S::kDisableTaskScriptId, S::kReadTaskScriptId, S::kRegQueryScriptId,
                                        S::kReadTaskScriptId, S::kRegQueryScriptId}));
}

TEST_F(WindowsStartupServiceTest, EnablingTwiceReplacesTheTask)
{
    runSync(service.setEnabled(true));
    environment.executable = QStringLiteral("D:\\New\\Tovra.exe");
    runSync(service.setEnabled(true));
    // The first call registers the task and the second replaces it, so the count goes from 1 to 2
    // and the new path wins.
    EXPECT_EQ(windows.task().registrations, 2);
    EXPECT_EQ(windows.task().executable, QStringLiteral("D:\\New\\Tovra.exe"));
}

// One failing step of setEnabled(): enable gives the direction, and scriptId names the step whose
// answer is replaced.
struct ChangeFailureCase {
    const char *name;
    bool enable;
    const char *scriptId;
    FakeProcessAnswer answer;
    const char *failure;
};

TEST_F(WindowsStartupServiceTest, ChangeFailures)
{
    // Exit code 0 is not trusted by itself. When the replaced answer does nothing, the state stays
    // as it was and the read afterwards catches it: enabling with no task reads "disabled" and
    // fails as not confirmed. A task that is wrong is reported right after the script, while a Run
    // value that outlives its deletion is found by the final check and has its own text.
    const QList<ChangeFailureCase> cases = {
        {"enable_script_fails", true, S::kEnableTaskScriptId, FakeProcessAnswer::exit(1), "Windows startup change failed"},
        {"enable_script_cannot_start", true, S::kEnableTaskScriptId, FakeProcessAnswer::startFailure(),
         "Windows startup change failed"},
        {"disable_script_fails", false, S::kDisableTaskScriptId, FakeProcessAnswer::exit(2),
         "Windows startup change failed"},
        {"task_not_there_afterwards", true, S::kEnableTaskScriptId, FakeProcessAnswer::exit(0),
         "Windows startup task change was not confirmed"},
        {"task_still_there_afterwards", false, S::kDisableTaskScriptId, FakeProcessAnswer::exit(0),
         "Windows startup task change was not confirmed"},
        {"legacy_value_not_removed", true, S::kRegDeleteScriptId, FakeProcessAnswer::exit(1),
         "Could not remove legacy startup entry"},
        {"legacy_value_comes_back", false, S::kRegDeleteScriptId, FakeProcessAnswer::exit(0),
         "Windows startup change was not confirmed"},
    };
    for (const ChangeFailureCase &c : cases) {
        // Drops the previous row's override and installs the simulation again, so that just one
        // step misbehaves in each row.
        runner.clearAnswers();
        windows.windows.installOn(runner);
        // Starts from the opposite of the requested state, so a script that reports success
        // without acting leaves something for the confirmation to find.
        windows.setTask(!c.enable);
        windows.setRunValue(true);
        runner.onScript(QString::fromLatin1(c.scriptId), c.answer);
        EXPECT_EQ(failureOf(service.setEnabled(c.enable)), c.failure) << c.name;
    }
}

TEST_F(WindowsStartupServiceTest, FailedLegacyRemovalLeavesTheRegisteredTask)
{
    windows.setRunValue(true);
    runner.onScript(QString::fromLatin1(S::kRegDeleteScriptId), FakeProcessAnswer::exit(1));
    EXPECT_EQ(failureOf(service.setEnabled(true)), "Could not remove legacy startup entry");
    // The task is registered before the Run value is touched, and a failed removal does not undo
    // it. Startup therefore keeps working, and setEnabled(true) can be called again to finish the
    // removal.
    EXPECT_TRUE(windows.taskExists());
    EXPECT_TRUE(windows.runValue());
}

TEST(WindowsStartupServiceOnThisSystemTest, MissingToolsReportTheFixedTexts)
{
    // Uses the real runner, so it expects a system where the fixed Windows paths cannot be
    // started. The service must then give the same texts as for a failed script, with no detail
    // from the system.
    QtProcessRunner runner;
    FakeEnvironment environment;
    environment.executable = QStringLiteral("C:\\Tovra\\Tovra.exe");
    WindowsStartupService service(runner, environment);
    EXPECT_EQ(failureOf(service.isEnabled()), "Cannot read Windows startup task");
    EXPECT_EQ(failureOf(service.setEnabled(true)), "Windows startup change failed");
}

} // namespace
} // namespace tovra
