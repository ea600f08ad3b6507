#pragma once

// The Windows side of tests: state that simulated tools read and change, answered
// through a FakeProcessRunner. reg.exe (query, add, delete on REG_SZ / REG_DWORD
// values) is built in; the PowerShell scripts of each feature get their handlers
// from that feature's tests, by script id, working on the state here.
//
//   SimulatedWindows windows;
//   windows.setRegistryValue(SimulatedWindows::kRunKey, "Tovra", "C:\\Old\\Tovra.exe");
//   windows.handleScript("startup.read-task", [](SimulatedWindows &w, const ProcessRequest &) { ... });
//   windows.installOn(runner);
//
// The object must outlive every call the runner answers for it.

#include "tests/support/fake_process_runner.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace tovra {

class SimulatedWindows {
public:
    using ToolHandler = std::function<ProcessResult(SimulatedWindows &, const ProcessRequest &)>;

    static constexpr const char *kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

    // --- state -------------------------------------------------------------

    QString userSid = QStringLiteral("S-1-5-21-3623811015-3361044348-30300820-1013");
    QString userName = QStringLiteral("TOVRA-PC\\tester");

    struct ScheduledTask {
        QString name;
        bool enabled = true;
        QString description;
        QString executable;
        QString workingDirectory;
        QString arguments;
        QString userId;
        int logonType = 3;
        int runLevel = 0;
        int triggerType = 9;
        int registrations = 1; // how many times a definition was registered under this name
    };
    // Tasks in the scheduler's root folder, by name.
    QMap<QString, ScheduledTask> scheduledTasks;
    bool hasTask(const QString &name) const { return scheduledTasks.contains(name); }
    // The name the launch-at-sign-in task gets for `userSid`.
    QString startupTaskName() const { return QStringLiteral("Tovra-") + userSid; }

    struct RegistryValue {
        QString type = QStringLiteral("REG_SZ");
        QString data;
    };
    // Key paths are compared without regard to case, with HKCU / HKLM expanded.
    void setRegistryValue(const QString &key, const QString &name, const QString &data,
                          const QString &type = QStringLiteral("REG_SZ"));
    std::optional<RegistryValue> registryValue(const QString &key, const QString &name) const;
    bool removeRegistryValue(const QString &key, const QString &name);

    // Anything else a simulated tool keeps (adapters, services, ...), by name.
    nlohmann::ordered_json named = nlohmann::ordered_json::object();

    // --- tools -------------------------------------------------------------

    // Answers calls with this script id (or to this program) from the state.
    void handleScript(const QString &scriptId, ToolHandler handler);
    void handleProgram(const QString &program, ToolHandler handler);
    // Registers every handler (and reg.exe) on `runner`; handlers added later are registered too.
    void installOn(FakeProcessRunner &runner);

    // reg.exe against the registry above, with reg.exe's exit codes and output.
    ProcessResult runReg(const ProcessRequest &request);

    // The caller's script text of a "powershell.exe ... -EncodedCommand <base64 UTF-16LE>"
    // call, after the tools layer's fixed UTF-8 prologue; empty when the request carries
    // none or the prologue is missing.
    static QString powerShellScript(const ProcessRequest &request);
    static ProcessResult exitWith(int exitCode, const QByteArray &standardOutput = {}, const QByteArray &standardError = {});

    static QString normalisedKey(const QString &key);

private:
    void registerOn(FakeProcessRunner &runner, const QString &key, bool script, ToolHandler handler);

    QMap<QString, QMap<QString, RegistryValue>> _registry; // normalised key -> lower-case name -> value
    QMap<QString, QString> _registryKeySpelling;           // normalised key -> spelling as first written
    QMap<QString, QString> _registryNameSpelling;          // key + "\n" + lower-case name -> spelling
    QList<QPair<QString, ToolHandler>> _scriptHandlers;
    QList<QPair<QString, ToolHandler>> _programHandlers;
    FakeProcessRunner *_runner = nullptr;
};

} // namespace tovra
