/*
 * Answers the client's calls to Windows tools without Windows: reg.exe works on a registry kept in
 * memory, scripts are told apart by id, and taskkill.exe and sing-box.exe act on simulated or real
 * processes. Handlers are stored here and passed to a FakeProcessRunner at once or when installOn
 * is called, so either order works. The tunnel tools share one view of processes and adapters:
 * engineRun adds an adapter, visibleAdapters works out which exist now, and the readiness, probe
 * and cleanup coroutines poll that view on the scheduler's clock until it settles or their time
 * runs out.
 */
#include "tests/support/simulated_windows.h"

#include "platform/windows_tools.h"
#include "tests/support/powershell_rule.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace tovra {

namespace {
const QByteArray kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
const QByteArray kDone = "The operation completed successfully.\r\n";

// Gives the argument after the first match of the flag. A flag in last place has nothing after it
// and gives an empty string, the same as a flag that is absent, so callers that must tell these
// apart also ask hasFlag.
QString argumentAfter(const QStringList &arguments, const QString &flag)
{
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i].compare(flag, Qt::CaseInsensitive) == 0) {
            return arguments[i + 1];
        }
    }
    return {};
}

bool hasFlag(const QStringList &arguments, const QString &flag)
{
    for (const QString &argument : arguments) {
        if (argument.compare(flag, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}
} // namespace

// Makes one lookup key out of the spellings reg.exe accepts: "HKCU\Software\Tovra\" and
// "hkey_current_user\software\tovra" both become the latter. Every access to _registry goes
// through this form, and a key stored in another form would not be found.
QString SimulatedWindows::normalisedKey(const QString &key)
{
    QString out = key.trimmed();
    while (out.endsWith(QLatin1Char('\\'))) {
        out.chop(1);
    }
    static const QList<QPair<QString, QString>> roots = {
        {QStringLiteral("HKCU"), QStringLiteral("HKEY_CURRENT_USER")},
        {QStringLiteral("HKLM"), QStringLiteral("HKEY_LOCAL_MACHINE")},
        {QStringLiteral("HKCR"), QStringLiteral("HKEY_CLASSES_ROOT")},
        {QStringLiteral("HKU"), QStringLiteral("HKEY_USERS")},
        {QStringLiteral("HKCC"), QStringLiteral("HKEY_CURRENT_CONFIG")},
    };
    const qsizetype slash = out.indexOf(QLatin1Char('\\'));
    // The root is compared as a whole word, so a key without any backslash is handled as a bare
    // root and an unknown root passes through, lower-cased only.
    const QString root = slash < 0 ? out : out.left(slash);
    for (const auto &[shortName, longName] : roots) {
        if (root.compare(shortName, Qt::CaseInsensitive) == 0) {
            out = longName + (slash < 0 ? QString() : out.mid(slash));
            break;
        }
    }
    return out.toLower();
}

// Lookups use lower-case names, while output shows the spelling given by the caller. The key keeps
// the spelling of its first write; a value name takes that of its latest write. After a write to
// "HKCU\Software\Tovra", a query prints "HKEY_CURRENT_USER\Software\Tovra".
void SimulatedWindows::setRegistryValue(const QString &key, const QString &name, const QString &data, const QString &type)
{
    const QString normal = normalisedKey(key);
    if (!_registryKeySpelling.contains(normal)) {
        QString spelling = key.trimmed();
        while (spelling.endsWith(QLatin1Char('\\'))) {
            spelling.chop(1);
        }
        // reg.exe prints the long root name.
        const QString longRoot = normalisedKey(spelling.section(QLatin1Char('\\'), 0, 0)).toUpper();
        const qsizetype slash = spelling.indexOf(QLatin1Char('\\'));
        _registryKeySpelling.insert(normal, longRoot + (slash < 0 ? QString() : spelling.mid(slash)));
    }
    _registry[normal].insert(name.toLower(), RegistryValue{type, data});
    _registryNameSpelling.insert(normal + QLatin1Char('\n') + name.toLower(), name);
}

std::optional<SimulatedWindows::RegistryValue> SimulatedWindows::registryValue(const QString &key, const QString &name) const
{
    const auto keyIt = _registry.find(normalisedKey(key));
    if (keyIt == _registry.end()) {
        return std::nullopt;
    }
    const auto valueIt = keyIt->find(name.toLower());
    if (valueIt == keyIt->end()) {
        return std::nullopt;
    }
    return *valueIt;
}

// The key itself stays when its last value goes, so a later query of the key still succeeds and
// prints just the heading. False means that the key or the value was not there.
bool SimulatedWindows::removeRegistryValue(const QString &key, const QString &name)
{
    const auto keyIt = _registry.find(normalisedKey(key));
    return keyIt != _registry.end() && keyIt->remove(name.toLower()) > 0;
}

ProcessResult SimulatedWindows::exitWith(int exitCode, const QByteArray &standardOutput, const QByteArray &standardError)
{
    ProcessResult result;
    result.exitCode = exitCode;
    result.standardOutput = standardOutput;
    result.standardError = standardError;
    return result;
}

// Covers query, delete and add, with the key expected as the second argument. Failures give exit
// code 1 with the text on standard error, except where reg.exe would ask a question: that prompt
// goes to standard output. Key names are matched through normalisedKey, so the caller's spelling
// is free.
ProcessResult SimulatedWindows::runReg(const ProcessRequest &request)
{
    const QStringList &args = request.arguments;
    if (args.size() < 2) {
        return exitWith(1, {}, "ERROR: Invalid syntax.\r\n");
    }
    const QString operation = args[0].toLower();
    const QString key = args[1];
    const QString normal = normalisedKey(key);
    const bool wantsValue = hasFlag(args, QStringLiteral("/v"));
    const QString valueName = argumentAfter(args, QStringLiteral("/v"));

    // Formats one value as a query prints it, with the name as it was written. If no spelling was
    // recorded, the lower-case name is shown.
    auto line = [&](const QString &lowerName, const RegistryValue &value) {
        const QString spelling = _registryNameSpelling.value(normal + QLatin1Char('\n') + lowerName, lowerName);
        return QStringLiteral("    %1    %2    %3\r\n").arg(spelling, value.type, value.data).toUtf8();
    };

    if (operation == QLatin1String("query")) {
        const auto keyIt = _registry.find(normal);
        if (keyIt == _registry.end()) {
            return exitWith(1, {}, kNotFound);
        }
        QByteArray out = "\r\n" + _registryKeySpelling.value(normal).toUtf8() + "\r\n";
        // With /v a missing value fails the whole query, though the key exists. Without it every
        // value of the key is listed, possibly none.
        if (wantsValue) {
            const auto valueIt = keyIt->find(valueName.toLower());
            if (valueIt == keyIt->end()) {
                return exitWith(1, {}, kNotFound);
            }
            out += line(valueName.toLower(), *valueIt);
        } else {
            for (auto it = keyIt->begin(); it != keyIt->end(); ++it) {
                out += line(it.key(), it.value());
            }
        }
        return exitWith(0, out + "\r\n");
    }
    if (operation == QLatin1String("delete")) {
        if (!wantsValue) {
            return exitWith(1, {}, "ERROR: Deleting whole keys is not simulated.\r\n");
        }
        if (!hasFlag(args, QStringLiteral("/f"))) {
            // Without /f reg.exe asks on the console; nothing answers it here.
            return exitWith(1, "Delete the registry value " + valueName.toUtf8() + " (Yes/No)? ", {});
        }
        if (!removeRegistryValue(key, valueName)) {
            return exitWith(1, {}, kNotFound);
        }
        return exitWith(0, kDone);
    }
    if (operation == QLatin1String("add")) {
        if (!wantsValue) {
            return exitWith(1, {}, "ERROR: Adding bare keys is not simulated.\r\n");
        }
        const QString type = argumentAfter(args, QStringLiteral("/t"));
        const QString data = argumentAfter(args, QStringLiteral("/d"));
        // Overwriting needs /f, as the prompt would get no answer; the old value stays in place. A
        // new value is added without it.
        if (registryValue(key, valueName) && !hasFlag(args, QStringLiteral("/f"))) {
            return exitWith(1, "Value " + valueName.toUtf8() + " exists, overwrite(Yes/No)? ", {});
        }
        // The type is stored in capitals, so "/t reg_dword" is printed as REG_DWORD, and a missing
        // /t means REG_SZ.
        setRegistryValue(key, valueName, data, type.isEmpty() ? QStringLiteral("REG_SZ") : type.toUpper());
        return exitWith(0, kDone);
    }
    return exitWith(1, {}, "ERROR: Invalid syntax.\r\n");
}

// Returns the body of the script without the shared prologue, so rules can be looked up in it. The
// result is empty when the request carries no encoded command or when the decoded text does not
// start with the prologue.
QString SimulatedWindows::powerShellScript(const ProcessRequest &request)
{
    const QString encoded = argumentAfter(request.arguments, QStringLiteral("-EncodedCommand"));
    if (encoded.isEmpty()) {
        return {};
    }
    const QString script = WindowsTools::decodeCommand(encoded);
    const QString prologue = WindowsTools::powerShellPrologue();
    if (!script.startsWith(prologue)) {
        return {};
    }
    return script.mid(prologue.size());
}

// Wraps a handler so that it receives this simulation along with the request. The wrapper captures
// `this`, so the simulation must stay alive, and at the same address, while the runner can still
// call it.
void SimulatedWindows::registerOn(FakeProcessRunner &runner, const QString &key, bool script, ToolHandler handler)
{
    auto answer = FakeProcessAnswer::fromSync([this, handler = std::move(handler)](const ProcessRequest &request) {
        return handler(*this, request);
    });
    if (script) {
        runner.onScript(key, std::move(answer));
    } else {
        runner.onProgram(key, std::move(answer));
    }
}

void SimulatedWindows::handleScript(const QString &scriptId, ToolHandler handler)
{
    // A second handler for the same id takes the place of the first in the stored list. A copy is
    // stored before the original is moved to the runner, so a later installOn on another runner
    // has it too.
    _scriptHandlers.removeIf([&](const auto &entry) { return entry.first == scriptId; });
    _scriptHandlers.append({scriptId, handler});
    if (_runner) {
        registerOn(*_runner, scriptId, true, std::move(handler));
    }
}

void SimulatedWindows::handleProgram(const QString &program, ToolHandler handler)
{
    _programHandlers.removeIf([&](const auto &entry) { return entry.first == program; });
    _programHandlers.append({program, handler});
    if (_runner) {
        registerOn(*_runner, program, false, std::move(handler));
    }
}

// Same as registerOn, but for handlers that return a task and may therefore wait on the clock
// before they answer.
void SimulatedWindows::registerAsyncOn(FakeProcessRunner &runner, const QString &key, bool script, AsyncToolHandler handler)
{
    auto answer = FakeProcessAnswer::from([this, handler = std::move(handler)](const ProcessRequest &request) {
        return handler(*this, request);
    });
    if (script) {
        runner.onScript(key, std::move(answer));
    } else {
        runner.onProgram(key, std::move(answer));
    }
}

void SimulatedWindows::handleScriptAsync(const QString &scriptId, AsyncToolHandler handler)
{
    _asyncScriptHandlers.removeIf([&](const auto &entry) { return entry.first == scriptId; });
    _asyncScriptHandlers.append({scriptId, handler});
    if (_runner) {
        registerAsyncOn(*_runner, scriptId, true, std::move(handler));
    }
}

void SimulatedWindows::handleProgramAsync(const QString &program, AsyncToolHandler handler)
{
    _asyncProgramHandlers.removeIf([&](const auto &entry) { return entry.first == program; });
    _asyncProgramHandlers.append({program, handler});
    if (_runner) {
        registerAsyncOn(*_runner, program, false, std::move(handler));
    }
}

// Keeps the runner's address, so the runner must outlive the use of this object: fakeProcesses
// reads the started processes from it, and handlers added later are registered on it directly. The
// built-in reg.exe goes in before the stored program handlers, so a test's own reg.exe handler is
// registered after it.
void SimulatedWindows::installOn(FakeProcessRunner &runner)
{
    _runner = &runner;
    for (const auto &[program, handler] : _asyncProgramHandlers) {
        registerAsyncOn(runner, program, false, handler);
    }
    for (const auto &[scriptId, handler] : _asyncScriptHandlers) {
        registerAsyncOn(runner, scriptId, true, handler);
    }
    registerOn(runner, QStringLiteral("reg.exe"), false,
               [](SimulatedWindows &windows, const ProcessRequest &request) { return windows.runReg(request); });
    for (const auto &[program, handler] : _programHandlers) {
        registerOn(runner, program, false, handler);
    }
    for (const auto &[scriptId, handler] : _scriptHandlers) {
        registerOn(runner, scriptId, true, handler);
    }
}

// --- the tunnel runtime's view ----------------------------------------------

namespace {

using std::chrono::milliseconds;

QString environmentValue(const ProcessRequest &request, const char *name)
{
    return request.environment.value(QString::fromLatin1(name));
}

} // namespace

bool SimulatedWindows::realProcessAlive(qint64 processId)
{
    // Signal 0 delivers nothing and just tests whether the process can be signalled. Ids of zero
    // or below are turned away first, because kill would take them as process groups.
    if (processId <= 0 || ::kill(static_cast<pid_t>(processId), 0) != 0) {
        return false;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // A killed child that its parent has not yet collected still answers signal 0, so state Z
        // counts as dead. In "42 (a) b) Z 1" the name itself holds a parenthesis, hence the search
        // for the last one; the state letter stands two characters after it.
        const qsizetype close = text.lastIndexOf(')');
        if (close >= 0 && close + 2 < text.size() && text[close + 2] == 'Z') {
            return false;
        }
    }
    return true;
}

namespace {

// Splits at both kinds of slash, since requests carry Windows paths while the tests run where a
// backslash is an ordinary character.
QString fileNameOf(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normal.section(QLatin1Char('/'), -1);
}

bool isEngineRun(const ProcessRequest &request)
{
    return fileNameOf(request.program).compare(QLatin1String("sing-box.exe"), Qt::CaseInsensitive) == 0
        && !request.arguments.isEmpty() && request.arguments.first() == QLatin1String("run");
}

// The command line Windows shows for a process that `request` started.
QString windowsCommandLine(const ProcessRequest &request)
{
    // Words with a space get quotes, so the program "C:\Program Files\T\sing-box.exe" with the
    // argument run is shown as "C:\Program Files\T\sing-box.exe" in quotes, followed by a bare
    // run.
    const auto quoted = [](const QString &word) {
        return word.contains(QLatin1Char(' ')) ? QLatin1Char('"') + word + QLatin1Char('"') : word;
    };
    QStringList words{quoted(request.program)};
    for (const QString &argument : request.arguments) {
        words.append(quoted(argument));
    }
    return words.join(QLatin1Char(' '));
}

// "Tovra-TUN" and the numbered duplicates Windows makes of a device name ("Tovra-TUN #2").
bool deviceNameMatches(const QString &friendlyName, const QString &name)
{
    // The name is escaped so that its characters are taken literally. "Tovra-TUN #2" matches
    // "Tovra-TUN", but "Tovra-TUN-a1" does not, so the cleanup of one tunnel leaves another's
    // adapter alone.
    const QRegularExpression pattern(QStringLiteral("^%1(?: #\\d+)?$").arg(QRegularExpression::escape(name)));
    return pattern.match(friendlyName).hasMatch();
}

// Asks for a full path with a drive letter: "C:\Windows\System32\curl.exe" passes, a bare
// "curl.exe" does not. This makes a test fail when the client relies on the search path to find
// the tool.
bool isSystem32Tool(const QString &path, const QString &tool)
{
    return path.endsWith(QStringLiteral("\\System32\\") + tool, Qt::CaseInsensitive)
        && (path.size() > 2 && path[1] == QLatin1Char(':'));
}

} // namespace

// Time in the simulated tools is read and waited for through this clock, so a test that sets
// `scheduler` controls their timeouts as well.
Scheduler &SimulatedWindows::clock() const
{
    return scheduler ? *scheduler : Scheduler::instance();
}

QList<FakeProcessHandle> SimulatedWindows::fakeProcesses() const
{
    return _runner ? _runner->startedProcesses() : QList<FakeProcessHandle>{};
}

bool SimulatedWindows::processAlive(qint64 processId) const
{
    // A simulated process decides the answer alone, even after it has ended. Its id could also
    // belong to some real process of the machine, which must not make it look alive.
    for (const FakeProcessHandle &handle : fakeProcesses()) {
        if (handle.processId() == processId) {
            return handle.isRunning();
        }
    }
    for (const Process &process : processes) {
        if (process.processId == processId) {
            return true;
        }
    }
    return realProcessAlive(processId);
}

// Names are given without ".exe". Listed processes are checked for any name; the other two
// sources, simulated runs and marker files, can hold nothing but engines and are therefore asked
// for sing-box alone.
bool SimulatedWindows::processRunning(const QString &name) const
{
    for (const Process &process : processes) {
        if (process.name.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    if (name.compare(QLatin1String("sing-box"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    for (const FakeProcessHandle &handle : fakeProcesses()) {
        if (handle.isRunning() && isEngineRun(handle.request())) {
            return true;
        }
    }
    if (!engineMarkerFolder.isEmpty()) {
        const QDir folder(engineMarkerFolder);
        for (const QString &entry : folder.entryList(QDir::Files)) {
            QFile marker(folder.filePath(entry));
            if (marker.open(QIODevice::ReadOnly) && realProcessAlive(marker.readAll().trimmed().toLongLong())) {
                return true;
            }
        }
    }
    return false;
}

// Works out the adapters that exist at this moment from three sources: the listed ones, those of
// simulated engines and those of marker files. The result is a copy, so a change to an adapter
// must be made in `adapters` itself.
QList<SimulatedWindows::Adapter> SimulatedWindows::visibleAdapters() const
{
    QList<Adapter> out;
    const milliseconds now = clock().monotonicNow();
    for (const Adapter &adapter : adapters) {
        // A removal takes effect after its delay: removed at 10 s with a delay of 2 s, the adapter
        // is visible until just before 12 s. Without a delay it stays for good, which lets a test
        // reach the cleanup's timeout.
        if (!adapter.removedAt || !adapter.removalDelay || now < *adapter.removedAt + *adapter.removalDelay) {
            out.append(adapter);
        }
    }
    int index = 60;
    const auto addEngineAdapter = [&](const QString &name, qint64 processId) {
        Adapter adapter;
        adapter.name = name;
        adapter.interfaceIndex = ++index;
        adapter.pnpDeviceId = QStringLiteral("SWD\\Wintun\\{%1}").arg(processId);
        adapter.ipv4Addresses = {QStringLiteral("172.19.0.1")};
        out.append(adapter);
    };
    for (auto it = engineAdapters.begin(); it != engineAdapters.end(); ++it) {
        // Entries are not erased when an engine ends; they stop being shown because their process
        // is no longer alive.
        if (processAlive(it.value())) {
            addEngineAdapter(it.key(), it.value());
        }
    }
    if (!engineMarkerFolder.isEmpty()) {
        const QDir folder(engineMarkerFolder);
        for (const QString &entry : folder.entryList(QDir::Files)) {
            QFile marker(folder.filePath(entry));
            if (!marker.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray content = marker.readAll().trimmed();
            if (content.startsWith("service")) {
                addEngineAdapter(entry, 0); // goes when its service removes it
                continue;
            }
            const qint64 processId = content.toLongLong();
            if (realProcessAlive(processId)) {
                addEngineAdapter(entry, processId);
            }
        }
    }
    return out;
}

// Polls every 250 ms for up to 30 s until the named adapter is usable and the engine has logged
// its start. Exit code 0 means ready, 2 that the engine is gone, 3 that time ran out and 1 that
// the script's rule was not recognised.
QCoro::Task<ProcessResult> SimulatedWindows::tunReady(ProcessRequest request)
{
    const QString name = environmentValue(request, "TOVRA_TUN_NAME");
    const qint64 processId = environmentValue(request, "TOVRA_ENGINE_PID").toLongLong();
    const QString logPath = environmentValue(request, "TOVRA_ENGINE_LOG_PATH");
    // The script treats the shared name and a per-run name differently, so the rule is read out of
    // the script the client really sent. A change to the rule there changes the outcome here
    // without an edit to this simulation.
    const bool isolated = name != QLatin1String("Tovra-TUN");
    // Which adapter state counts as usable, for an isolated and for the shared name.
    const QStringList usableWhen = powershell::statement(
        powerShellScript(request),
        QStringLiteral("if \\(\\$isolated\\) \\{ \\$usable = (.+?) \\} else \\{ \\$usable = (.+?) \\}"),
        "readiness rule");
    if (usableWhen.size() != 2) {
        co_return exitWith(1, {}, "unknown readiness rule\r\n");
    }
    const milliseconds started = clock().monotonicNow();
    std::optional<ProcessResult> result;
    while (!result && clock().monotonicNow() - started < milliseconds(30000)) {
        // Checked before the adapter on each round, so a dead engine ends the wait at once with 2
        // instead of using up the 30 s.
        if (!processAlive(processId)) {
            result = exitWith(2);
            break;
        }
        // Without a log path there is nothing to wait for, and the adapter's state decides alone.
        // With one, a file that cannot be opened yet counts as not started.
        bool logged = true;
        if (!logPath.isEmpty()) {
            QFile log(logPath);
            logged = log.open(QIODevice::ReadOnly) && log.readAll().contains("sing-box started (");
        }
        for (const Adapter &adapter : visibleAdapters()) {
            if (adapter.name == name && !adapter.hidden) {
                const QMap<QString, QString> properties{{QStringLiteral("Name"), adapter.name},
                                                        {QStringLiteral("Status"), adapter.status}};
                // The first captured rule belongs to the isolated branch and the second to the
                // shared one, in the order in which the pattern names them.
                const bool usable =
                    powershell::condition(usableWhen[isolated ? 0 : 1], QStringLiteral("adapter"), &properties);
                if (usable && logged) {
                    result = exitWith(0);
                }
            }
        }
        if (!result) {
            co_await clock().sleep(milliseconds(250));
        }
    }
    co_return result ? *result : exitWith(3, {}, "Tovra TUN adapter was not ready\r\n");
}

// Tries every 500 ms, within the limit the request gives, whether HTTPS works through a tunnel. A
// missing limit reads as 0, so the loop does not run and the timeout answer comes at once. Exit
// code 4 stands for an unusable curl, 2 for an ended engine and 3 for the timeout.
QCoro::Task<ProcessResult> SimulatedWindows::dataPlane(ProcessRequest request)
{
    const QString curl = environmentValue(request, "TOVRA_CURL_PATH");
    const qint64 processId = environmentValue(request, "TOVRA_ENGINE_PID").toLongLong();
    const milliseconds limit(environmentValue(request, "TOVRA_PROBE_LIMIT_MS").toLongLong());
    const milliseconds started = clock().monotonicNow();
    std::optional<ProcessResult> result;
    if (!curlAvailable || !isSystem32Tool(curl, QStringLiteral("curl.exe"))) {
        result = exitWith(4, {}, "curl.exe is unavailable\r\n");
    }
    while (!result && clock().monotonicNow() - started < limit) {
        if (!processAlive(processId)) {
            result = exitWith(2);
            break;
        }
        bool tunnelUp = false;
        for (const Adapter &adapter : visibleAdapters()) {
            tunnelUp = tunnelUp || (adapter.name.startsWith(QLatin1String("Tovra-TUN")) && adapter.status == QLatin1String("Up"));
        }
        // Reachable HTTPS is not enough: without a tunnel adapter that is up, the probe would go
        // out past the tunnel and prove nothing.
        if (httpsReachable && tunnelUp) {
            result = exitWith(0);
        } else {
            co_await clock().sleep(milliseconds(500));
        }
    }
    co_return result ? *result
                     : exitWith(3, {}, "HTTPS readiness probe timed out; last_curl_exit=" + QByteArray::number(curlFailureExitCode) + "\r\n");
}

// Removes what is left of a tunnel and waits until it is gone. Exit code 0 means that no adapter
// is present, 4 that the removal was refused or failed, and 3 that one is still there after 30 s.
// Hidden adapters count here, unlike in tunReady, because a hidden leftover has to be removed too.
QCoro::Task<ProcessResult> SimulatedWindows::tunAbsent(ProcessRequest request)
{
    const QString name = environmentValue(request, "TOVRA_TUN_NAME");
    const QString pnputil = environmentValue(request, "TOVRA_PNPUTIL_PATH");
    const auto present = [&] {
        QList<Adapter> out;
        for (const Adapter &adapter : visibleAdapters()) {
            if (adapter.name == name || deviceNameMatches(adapter.name, name)) {
                out.append(adapter);
            }
        }
        return out;
    };
    std::optional<ProcessResult> result;
    const QList<Adapter> found = present();
    // An absent adapter is success whatever else holds, so a running engine or a wrong pnputil
    // path matters only when there is something to remove.
    if (found.isEmpty()) {
        result = exitWith(0);
    } else if (processRunning(QStringLiteral("sing-box"))) {
        result = exitWith(4, {}, "Tovra TUN cleanup refused: sing-box is still running.\r\n");
    } else if (!isSystem32Tool(pnputil, QStringLiteral("pnputil.exe"))) {
        result = exitWith(4, {}, "The term 'pnputil' is not recognized\r\n");
    } else {
        bool identified = false;
        for (const Adapter &adapter : found) {
            identified = identified || !adapter.pnpDeviceId.isEmpty();
        }
        if (!identified) {
            result = exitWith(4, {}, "Tovra TUN device instance could not be identified.\r\n");
        }
        // Goes through the listed adapters by reference to mark them. Those of engines are not in
        // this list and disappear with their owner. A set `result` stops further removals, and an
        // adapter already marked is skipped, so a repeated cleanup neither records it twice nor
        // restarts its delay.
        for (Adapter &adapter : adapters) {
            if (result || adapter.pnpDeviceId.isEmpty() || adapter.removedAt
                || !(adapter.name == name || deviceNameMatches(adapter.name, name))) {
                continue;
            }
            if (adapter.pnputilExitCode != 0) {
                result = exitWith(4, {}, "Tovra TUN removal failed; pnputil exit=" + QByteArray::number(adapter.pnputilExitCode) + "\r\n");
                break;
            }
            pnputilRemovals.append(adapter.pnpDeviceId);
            adapter.removedAt = clock().monotonicNow();
        }
    }
    const milliseconds started = clock().monotonicNow();
    // The removal above only starts the delay, so its effect is awaited here. An adapter that
    // leaves after 2 s is noticed at the next 250 ms step.
    while (!result && clock().monotonicNow() - started < milliseconds(30000)) {
        if (present().isEmpty()) {
            result = exitWith(0);
        } else {
            co_await clock().sleep(milliseconds(250));
        }
    }
    co_return result ? *result : exitWith(3, {}, "Tovra TUN adapter is still present\r\n");
}

// Acts as one "sing-box run": reads the config, brings up the adapter after a delay, logs the
// start line and then lasts until it is stopped. tunReady looks for both the adapter and that
// line.
QCoro::Task<ProcessResult> SimulatedWindows::engineRun(ProcessRequest request)
{
    // Called while start() hands the process out: the newest started process is this run.
    const FakeProcessHandle self = fakeProcesses().isEmpty() ? FakeProcessHandle() : fakeProcesses().last();
    const int run = ++engine.runs;
    // The config path is the third argument, after run and its flag; a shorter list gives an empty
    // path. An unreadable or malformed file leaves the interface name empty, as parsing is told
    // not to throw, and the run ends with exit code 1.
    const QString configPath = request.arguments.value(2);
    QString interfaceName;
    QString logPath;
    QFile config(configPath);
    if (config.open(QIODevice::ReadOnly)) {
        const auto json = nlohmann::ordered_json::parse(config.readAll().toStdString(), nullptr, false);
        if (json.is_object()) {
            for (const auto &inbound : json.value("inbounds", nlohmann::ordered_json::array())) {
                if (inbound.value("type", "") == "tun") {
                    interfaceName = QString::fromStdString(inbound.value("interface_name", ""));
                }
            }
            if (json.contains("log")) {
                logPath = QString::fromStdString(json["log"].value("output", ""));
            }
        }
    }
    std::optional<ProcessResult> result;
    if (interfaceName.isEmpty()) {
        result = exitWith(1, {}, "FATAL[0000] decode config: no tun inbound\n");
    } else if (run <= engine.earlyExitRuns) {
        co_await clock().sleep(milliseconds(200));
        result = exitWith(engine.exitCode, {}, "FATAL[0000] start inbound/tun[tun-in]: simulated early exit\n");
    }
    if (!result) {
        if (engine.ignoresTerminate) {
            self.setIgnoresTerminate(true);
        }
        co_await clock().sleep(engine.adapterDelay);
        // The engine may have been stopped during the delay; then it leaves no adapter and no
        // start line.
        if (self.isRunning()) {
            if (engine.createsAdapter) {
                engineAdapters.insert(interfaceName, self.processId());
            }
            QFile log(logPath);
            if (!logPath.isEmpty() && log.open(QIODevice::WriteOnly | QIODevice::Append)) {
                log.write("+0000 INFO sing-box started (0.01s)\n");
            }
        }
        // Runs until it is terminated or killed; that end is what the caller sees.
        while (self.isRunning()) {
            co_await clock().sleep(milliseconds(500));
        }
        result = exitWith(0);
    }
    co_return *result;
}

ProcessResult SimulatedWindows::networkIdentity(const ProcessRequest &request) const
{
    // Which adapter of a default route is left out.
    const QStringList skipWhen = powershell::statement(
        powerShellScript(request), QStringLiteral("\\n\\s*if \\((.*\\$adapter.*)\\) \\{ continue \\}"),
        "physical adapter filter");
    if (skipWhen.isEmpty()) {
        return exitWith(1, {}, "unknown physical adapter filter\r\n");
    }
    QStringList keys;
    const QList<Adapter> visible = visibleAdapters();
    for (const Route &route : routes) {
        if (route.destinationPrefix != QLatin1String("0.0.0.0/0")) {
            continue;
        }
        for (const Adapter &adapter : visible) {
            const QMap<QString, QString> properties{{QStringLiteral("Name"), adapter.name},
                                                    {QStringLiteral("Status"), adapter.status}};
            // The filter comes from the client's own script, and an adapter that meets it is left
            // out, as `continue` does there. A route whose interface has no visible adapter adds
            // nothing.
            if (adapter.interfaceIndex != route.interfaceIndex
                || powershell::condition(skipWhen[0], QStringLiteral("adapter"), &properties)) {
                continue;
            }
            for (const QString &address : adapter.ipv4Addresses) {
                keys.append(QStringLiteral("%1|%2|%3").arg(route.interfaceIndex).arg(route.nextHop, address));
            }
        }
    }
    keys.sort(Qt::CaseInsensitive);
    keys.removeDuplicates();
    return exitWith(0, keys.join(QLatin1Char(';')).toUtf8());
}

// Win32_Process of every "sing-box.exe": the simulated engines of this run with the
// command line Windows would show for them, the listed processes named so and the
// real engines recorded on this simulation that still run.
ProcessResult SimulatedWindows::engineList() const
{
    // Starts as an array so that no engine at all is printed as [] rather than null. Each braced
    // group of name and value pairs becomes one object in it.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FakeProcessHandle &handle : fakeProcesses()) {
        if (!handle.isRunning() || !isEngineRun(handle.request())) {
            continue;
        }
        list.push_back({{"processId", handle.processId()},
                        {"executablePath", handle.request().program.toStdString()},
                        {"commandLine", windowsCommandLine(handle.request()).toStdString()}});
    }
    for (const Process &process : processes + recordedRealEngines()) {
        if (process.name.compare(QLatin1String("sing-box"), Qt::CaseInsensitive) == 0) {
            list.push_back({{"processId", process.processId},
                            {"executablePath", process.executablePath.toStdString()},
                            {"commandLine", process.commandLine.toStdString()}});
        }
    }
    return exitWith(0, QByteArray::fromStdString(list.dump()) + "\r\n");
}

// Writes a real engine's identity to "<id>.json", so that any simulation over the same folder can
// list it, even after this object is gone. Does nothing without a folder or a valid id.
void SimulatedWindows::recordRealEngine(const ProcessIdentity &identity, const ProcessRequest &request)
{
    if (realEngineFolder.isEmpty() || identity.processId <= 0) {
        return;
    }
    QDir folder(realEngineFolder);
    folder.mkpath(QStringLiteral("."));
    // Records of ended engines are cleared first. The name minus its last five characters is the
    // id: "4321.json" gives 4321, and the file goes unless that engine still runs.
    QList<qint64> running;
    for (const Process &engine : recordedRealEngines()) {
        running << engine.processId;
    }
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        if (!running.contains(name.chopped(5).toLongLong())) {
            folder.remove(name);
        }
    }
    const nlohmann::ordered_json record = {{"processId", identity.processId},
                                           {"creationTime", identity.creationTime},
                                           {"executablePath", request.program.toStdString()},
                                           {"commandLine", windowsCommandLine(request).toStdString()}};
    QFile file(folder.filePath(QStringLiteral("%1.json").arg(identity.processId)));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QByteArray::fromStdString(record.dump()));
    }
}

// Reads the records back and keeps those whose process still lives. A file that cannot be read, is
// malformed or lacks a field is passed over, so one bad record does not hide the others.
QList<SimulatedWindows::Process> SimulatedWindows::recordedRealEngines() const
{
    QList<Process> engines;
    if (realEngineFolder.isEmpty()) {
        return engines;
    }
    const QDir folder(realEngineFolder);
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const auto record = nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
        // value() throws on anything but an object, so the is_object() test must stay first in the
        // condition below, where it keeps this helper from being called.
        const auto field = [&record](const char *key) { return record.value(key, nlohmann::ordered_json()); };
        if (!record.is_object() || !field("processId").is_number_integer() || !field("creationTime").is_number_integer()
            || !field("executablePath").is_string() || !field("commandLine").is_string()) {
            continue;
        }
        const ProcessIdentity recorded{record["processId"].get<qint64>(), record["creationTime"].get<qint64>()};
        // A later process that got the same id is not the engine.
        const std::optional<ProcessIdentity> live = ProcessIdentity::of(recorded.processId);
        // A creation time of 0 in the record cannot be compared, so the id alone decides then.
        // Otherwise id and creation time must both match the live process.
        if (!live || (recorded.creationTime != 0 && *live != recorded) || !realProcessAlive(recorded.processId)) {
            continue;
        }
        engines.append({recorded.processId, QStringLiteral("sing-box"),
                        QString::fromStdString(field("executablePath").get<std::string>()),
                        QString::fromStdString(field("commandLine").get<std::string>())});
    }
    return engines;
}

// Looks for the id among the simulated processes, then the listed ones, then the real ones, and
// ends the first it finds. Both /F and /T are required, and an unknown id gives exit code 128.
// Simulated processes come first for the same reason as in processAlive: their ids may coincide
// with real ones.
ProcessResult SimulatedWindows::taskkill(const ProcessRequest &request)
{
    const qint64 processId = argumentAfter(request.arguments, QStringLiteral("/PID")).toLongLong();
    if (!hasFlag(request.arguments, QStringLiteral("/F")) || !hasFlag(request.arguments, QStringLiteral("/T"))) {
        return exitWith(1, {}, "ERROR: The process could not be terminated (only /T /F is simulated).\r\n");
    }
    for (const FakeProcessHandle &handle : fakeProcesses()) {
        if (handle.processId() == processId && handle.isRunning()) {
            handle.kill();
            return exitWith(0, "SUCCESS: The process with PID " + QByteArray::number(processId) + " has been terminated.\r\n");
        }
    }
    if (processes.removeIf([processId](const Process &process) { return process.processId == processId; }) > 0) {
        return exitWith(0, "SUCCESS: The process with PID " + QByteArray::number(processId) + " has been terminated.\r\n");
    }
    if (realProcessAlive(processId)) {
        killRealProcess(processId);
        return exitWith(0, "SUCCESS: The process with PID " + QByteArray::number(processId) + " has been terminated.\r\n");
    }
    return exitWith(128, {}, "ERROR: The process \"" + QByteArray::number(processId) + "\" not found.\r\n");
}

void SimulatedWindows::killRealProcess(qint64 processId)
{
    // The callback runs before the signal, while the process still exists, so a test can still
    // look at it.
    if (realProcessKilled) {
        realProcessKilled(processId);
    }
    ::kill(static_cast<pid_t>(processId), SIGKILL);
    // A killed engine's adapter goes with it.
    if (!engineMarkerFolder.isEmpty()) {
        QDir folder(engineMarkerFolder);
        for (const QString &entry : folder.entryList(QDir::Files)) {
            QFile marker(folder.filePath(entry));
            // The marker's content must equal the killed id, so the adapters of other engines
            // stay, as do "service" markers, which read as 0.
            if (marker.open(QIODevice::ReadOnly) && marker.readAll().trimmed().toLongLong() == processId) {
                marker.close();
                folder.remove(entry);
            }
        }
    }
}

// Registers the tools the tunnel runtime calls. With simulateEngine false, sing-box.exe gets no
// handler here, so a test can supply its own engine. May be called before or after installOn,
// since the handlers are stored as well as registered.
void SimulatedWindows::installVpnRuntimeTools(bool simulateEngine)
{
    // The request is moved into the coroutine, which goes on using it after this lambda has
    // returned; a reference could dangle once it waits.
    handleScriptAsync(QString::fromLatin1(kTunReadyScriptId),
                      [](SimulatedWindows &w, ProcessRequest r) { return w.tunReady(std::move(r)); });
    handleScriptAsync(QString::fromLatin1(kDataPlaneScriptId),
                      [](SimulatedWindows &w, ProcessRequest r) { return w.dataPlane(std::move(r)); });
    handleScriptAsync(QString::fromLatin1(kTunAbsentScriptId),
                      [](SimulatedWindows &w, ProcessRequest r) { return w.tunAbsent(std::move(r)); });
    // Exit code 0 with the marker text reports a match for either process name, and 1 reports
    // none.
    handleScript(QString::fromLatin1(kDpiBypassScriptId), [](SimulatedWindows &w, const ProcessRequest &) {
        return w.processRunning(QStringLiteral("winws")) || w.processRunning(QStringLiteral("winws2"))
            ? exitWith(0, "TOVRA_WINWS_PRESENT\r\n")
            : exitWith(1);
    });
    handleScript(QString::fromLatin1(kNetworkIdentityScriptId),
                 [](SimulatedWindows &w, const ProcessRequest &r) { return w.networkIdentity(r); });
    handleScript(QString::fromLatin1(kEngineListScriptId),
                 [](SimulatedWindows &w, const ProcessRequest &) { return w.engineList(); });
    handleScript(QString::fromLatin1(kAdminCheckScriptId),
                 [](SimulatedWindows &w, const ProcessRequest &) { return exitWith(w.isAdministrator ? 0 : 5); });
    handleProgram(QStringLiteral("taskkill.exe"),
                  [](SimulatedWindows &w, const ProcessRequest &r) { return w.taskkill(r); });
    if (simulateEngine) {
        // Only run lasts; the other commands have their answer ready at once. An unknown command
        // gets the usage text and exit code 2.
        handleProgramAsync(QStringLiteral("sing-box.exe"), [](SimulatedWindows &w, ProcessRequest r) -> QCoro::Task<ProcessResult> {
            const QString command = r.arguments.value(0);
            if (command == QLatin1String("run")) {
                return w.engineRun(std::move(r));
            }
            ProcessResult result = exitWith(2, {}, "usage: sing-box version | generate | check | run\n");
            if (command == QLatin1String("version")) {
                result = exitWith(0, w.engine.versionOutput);
            } else if (command == QLatin1String("check")) {
                result = exitWith(w.engine.checkExitCode, w.engine.checkOutput, w.engine.checkError);
                // Called once the answer is fixed, so the hook can change the config file between
                // check and run without affecting this check.
                if (w.engine.afterCheck) {
                    w.engine.afterCheck(r.arguments.value(2));
                }
            } else if (command == QLatin1String("generate")) {
                result = exitWith(0, "PrivateKey: yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                     "PublicKey: xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n");
            }
            // Wraps the finished result in a task. It is passed as a parameter, which the
            // coroutine copies into its own frame, whereas a capture would be lost with the
            // temporary lambda.
            return [](ProcessResult value) -> QCoro::Task<ProcessResult> { co_return value; }(result);
        });
    }
}

} // namespace tovra
