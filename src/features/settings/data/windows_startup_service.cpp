/*
 * Reads and changes launch at sign-in by running PowerShell scripts for the scheduled task and the
 * reg tool for the older Run value. Each script is a shared preamble followed by one body.
 * setEnabled() changes the task, reads it back, deletes a Run value if there is one and then asks
 * isEnabled() for the final state. A step that fails throws WindowsStartupError and leaves the
 * steps before it in place.
 */
#include "features/settings/data/windows_startup_service.h"

#include <QDir>
#include <QRegularExpression>

namespace tovra {

namespace {

// Stops at the first error; finds the task of this user or nothing when it is absent.
const char *const kPreamble = R"ps($ErrorActionPreference = 'Stop'
$service = New-Object -ComObject 'Schedule.Service'
$service.Connect()
$folder = $service.GetFolder('\')
$taskName = 'Tovra-' + [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
function Get-TovraTask {
    try {
        return $folder.GetTask($taskName)
    } catch {
        $inner = $_.Exception
        while ($null -ne $inner) {
            if ($inner.HResult -eq -2147024894 -or $inner.HResult -eq -2147216625) {
                return $null
            }
            $inner = $inner.InnerException
        }
        throw
    }
}
)ps";

// Prints one of two words, which _taskEnabled() compares literally. A missing task and a disabled
// one both read as 'disabled'.
const char *const kReadTask = R"ps($task = Get-TovraTask
if ($null -ne $task -and $task.Enabled) {
    Write-Output 'enabled'
} else {
    Write-Output 'disabled'
}
)ps";

// Uses $service, $folder and $taskName from the preamble. The variable name and the description
// are spelled out here as well as in kExecutableVariable and kTaskDescription, so each pair must
// be changed together. The battery settings let the client start and keep running on battery
// power, and PT0S sets no limit on its running time.
const char *const kEnableTask = R"ps($executable = $env:TOVRA_STARTUP_EXECUTABLE
if ([string]::IsNullOrEmpty($executable)) {
    throw 'The executable path is missing'
}
$user = [System.Security.Principal.WindowsIdentity]::GetCurrent().Name
$definition = $service.NewTask(0)
$definition.RegistrationInfo.Description = 'Launch Tovra when this user signs in'
$definition.Principal.UserId = $user
$definition.Principal.LogonType = 3
$definition.Principal.RunLevel = 1
$definition.Settings.Enabled = $true
$definition.Settings.DisallowStartIfOnBatteries = $false
$definition.Settings.StopIfGoingOnBatteries = $false
$definition.Settings.MultipleInstances = 2
$definition.Settings.ExecutionTimeLimit = 'PT0S'
$trigger = $definition.Triggers.Create(9)
$trigger.UserId = $user
$trigger.Enabled = $true
$action = $definition.Actions.Create(0)
$action.Path = $executable
$action.WorkingDirectory = [System.IO.Path]::GetDirectoryName($executable)
[void]$folder.RegisterTaskDefinition($taskName, $definition, 6, $user, $null, 3)
)ps";

// The null check makes an absent task a success, so turning the setting off twice works both
// times.
const char *const kDisableTask = R"ps($task = Get-TovraTask
if ($null -ne $task) {
    $folder.DeleteTask($taskName, 0)
}
)ps";

// A missing result means that the tool could not start. The exit code counts only once a time-out
// and a crash are ruled out.
bool succeeded(const std::optional<ProcessResult> &result)
{
    return result && !result->timedOut && !result->crashed && result->exitCode == 0;
}

} // namespace

// `environment` is kept by reference, so it must outlive the service; the executable path is read
// from it at each enabling.
WindowsStartupService::WindowsStartupService(ProcessRunner &runner, const Environment &environment)
    : _tools(runner, environment)
    , _environment(environment)
{
}

// The preamble must come first, since the body calls Get-TovraTask, which is defined there.
QString WindowsStartupService::readTaskScript()
{
    return QString::fromUtf8(kPreamble) + QString::fromUtf8(kReadTask);
}

QString WindowsStartupService::enableTaskScript()
{
    return QString::fromUtf8(kPreamble) + QString::fromUtf8(kEnableTask);
}

QString WindowsStartupService::disableTaskScript()
{
    return QString::fromUtf8(kPreamble) + QString::fromUtf8(kDisableTask);
}

// Passes on what the tool reported, a non-zero exit code included, since for a query that code is
// an answer.
QCoro::Task<std::optional<ProcessResult>> WindowsStartupService::_reg(QStringList arguments, QString scriptId)
{
    // A tool that cannot start counts as a failed run; the caller names the step.
    try {
        co_return co_await _tools.runTool(WindowsTool::Reg, std::move(arguments), std::move(scriptId), kRegTimeout);
    } catch (const ProcessStartError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<ProcessResult>> WindowsStartupService::_powershell(QString scriptId, QString script,
                                                                             QMap<QString, QString> environment)
{
    PowerShellCall call{std::move(scriptId), std::move(script), kPowerShellTimeout, std::move(environment), {}};
    try {
        co_return co_await _tools.runPowerShell(std::move(call));
    } catch (const ProcessStartError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> WindowsStartupService::_taskEnabled()
{
    QString scriptId = QString::fromLatin1(kReadTaskScriptId);
    QString script = readTaskScript();
    const auto result = co_await _powershell(std::move(scriptId), std::move(script), {});
    if (!succeeded(result)) {
        throw WindowsStartupError("Cannot read Windows startup task");
    }
    const QString state = QString::fromUtf8(result->standardOutput).trimmed();
    if (state == QLatin1String("enabled")) {
        co_return true;
    }
    if (state == QLatin1String("disabled")) {
        co_return false;
    }
    // Other output is an error and not "disabled": a wrong false here would confirm a switch-off
    // that did not happen.
    throw WindowsStartupError("Unexpected Windows startup state");
}

QCoro::Task<bool> WindowsStartupService::_legacyEnabled()
{
    QStringList arguments{QStringLiteral("query"), QString::fromLatin1(kRunKey), QStringLiteral("/v"),
                          QString::fromLatin1(kRunValueName)};
    const auto result = co_await _reg(std::move(arguments), QString::fromLatin1(kRegQueryScriptId));
    if (!result || result->timedOut || result->crashed) {
        throw WindowsStartupError("Cannot read Windows startup setting");
    }
    // Exit code 1 is read as an absent value and not as a failure, which is why succeeded() does
    // not serve here.
    if (result->exitCode == 1) {
        co_return false;
    }
    if (result->exitCode != 0) {
        throw WindowsStartupError("Cannot read Windows startup setting");
    }
    // Looks for the name and type columns, as in "Tovra    REG_SZ    " followed by a path, and
    // does not compare the path itself. A value of another type does not count as enabled.
    static const QRegularExpression valueLine(QStringLiteral("Tovra\\s+REG_SZ\\s+"),
                                              QRegularExpression::CaseInsensitiveOption);
    co_return valueLine.match(QString::fromUtf8(result->standardOutput)).hasMatch();
}

QCoro::Task<bool> WindowsStartupService::isEnabled()
{
    // Each result is named first: g++ 12 resumes a garbage continuation when a
    // co_await that completes later stands in an if condition.
    const bool taskEnabled = co_await _taskEnabled();
    if (taskEnabled) {
        co_return true;
    }
    const bool legacyEnabled = co_await _legacyEnabled();
    co_return legacyEnabled;
}

QCoro::Task<void> WindowsStartupService::setEnabled(bool enabled)
{
    QMap<QString, QString> variables;
    if (enabled) {
        const QString path = QDir::toNativeSeparators(_environment.executablePath());
        // Checked before a process runs, so a refusal changes nothing on the system. An empty
        // path, a double quote or a line break is refused.
        if (path.isEmpty() || path.contains(QLatin1Char('"')) || path.contains(QLatin1Char('\n'))
            || path.contains(QLatin1Char('\r'))) {
            throw WindowsStartupError("Executable path cannot be registered for startup");
        }
        variables.insert(QString::fromLatin1(kExecutableVariable), path);
    }

    QString scriptId = QString::fromLatin1(enabled ? kEnableTaskScriptId : kDisableTaskScriptId);
    QString script = enabled ? enableTaskScript() : disableTaskScript();
    const auto changed = co_await _powershell(std::move(scriptId), std::move(script), std::move(variables));
    if (!succeeded(changed)) {
        throw WindowsStartupError("Windows startup change failed");
    }
    // The task is confirmed before the Run value is touched: if this step throws, an existing Run
    // value is still there to start the client.
    const bool taskEnabled = co_await _taskEnabled();
    if (taskEnabled != enabled) {
        throw WindowsStartupError("Windows startup task change was not confirmed");
    }

    const bool legacyEnabled = co_await _legacyEnabled();
    // Removed in both directions. After enabling, it would be a second start command beside the
    // task; after disabling, it would keep isEnabled() true.
    if (legacyEnabled) {
        QStringList arguments{QStringLiteral("delete"), QString::fromLatin1(kRunKey), QStringLiteral("/v"),
                              QString::fromLatin1(kRunValueName), QStringLiteral("/f")};
        const auto removed = co_await _reg(std::move(arguments), QString::fromLatin1(kRegDeleteScriptId));
        if (!succeeded(removed)) {
            throw WindowsStartupError("Could not remove legacy startup entry");
        }
    }

    // The last check covers both mechanisms. For false, the task must be off and the Run value
    // gone; for true, the enabled task is enough.
    const bool nowEnabled = co_await isEnabled();
    if (nowEnabled != enabled) {
        throw WindowsStartupError("Windows startup change was not confirmed");
    }
}

} // namespace tovra
