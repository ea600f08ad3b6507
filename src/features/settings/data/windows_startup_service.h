#pragma once

#include "platform/desktop_services.h"
#include "platform/process_runner.h"
#include "platform/windows_tools.h"

#include <QCoro/QCoroTask>

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace tovra {

// A launch-at-sign-in step failed; the message is one of the fixed texts below.
class WindowsStartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the client starts when the user signs in. The settings state talks to
// this, so that tests can stand in for the whole mechanism.
class LaunchAtSignIn {
public:
    virtual ~LaunchAtSignIn() = default;
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<void> setEnabled(bool enabled) = 0;
};

// Starts the client at sign-in through a Task Scheduler task "Tovra-<SID>" that
// runs the executable with the highest run level; the older Run value "Tovra" is
// still read as enabled and removed whenever the setting changes.
class WindowsStartupService : public LaunchAtSignIn {
public:
    // The executable path reaches the registration script only in this variable:
    // PowerShell quoting cannot be trusted with a path (it also ends a single-quoted
    // string at U+2018..U+201B).
    static constexpr const char *kExecutableVariable = "TOVRA_STARTUP_EXECUTABLE";
    static constexpr const char *kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char *kRunValueName = "Tovra";
    static constexpr const char *kTaskDescription = "Launch Tovra when this user signs in";

    static constexpr const char *kReadTaskScriptId = "startup-task-read";
    static constexpr const char *kEnableTaskScriptId = "startup-task-enable";
    static constexpr const char *kDisableTaskScriptId = "startup-task-disable";
    static constexpr const char *kRegQueryScriptId = "startup-run-value-query";
    static constexpr const char *kRegDeleteScriptId = "startup-run-value-delete";

    static constexpr std::chrono::milliseconds kPowerShellTimeout{60000};
    static constexpr std::chrono::milliseconds kRegTimeout{15000};

    WindowsStartupService(ProcessRunner &runner, const Environment &environment);

    // True when the task exists and is enabled, or else when the Run value exists.
    QCoro::Task<bool> isEnabled() override;
    // Completes when the change is made and confirmed; throws WindowsStartupError.
    QCoro::Task<void> setEnabled(bool enabled) override;

    static QString readTaskScript();
    static QString enableTaskScript();
    static QString disableTaskScript();

private:
    QCoro::Task<std::optional<ProcessResult>> _reg(QStringList arguments, QString scriptId);
    QCoro::Task<std::optional<ProcessResult>> _powershell(QString scriptId, QString script,
                                                          QMap<QString, QString> environment);
    QCoro::Task<bool> _taskEnabled();
    QCoro::Task<bool> _legacyEnabled();

    WindowsTools _tools;
    const Environment &_environment;
};

} // namespace tovra
