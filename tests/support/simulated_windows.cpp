#include "tests/support/simulated_windows.h"

#include "platform/windows_tools.h"

namespace tovra {

namespace {
const QByteArray kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
const QByteArray kDone = "The operation completed successfully.\r\n";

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
    const QString root = slash < 0 ? out : out.left(slash);
    for (const auto &[shortName, longName] : roots) {
        if (root.compare(shortName, Qt::CaseInsensitive) == 0) {
            out = longName + (slash < 0 ? QString() : out.mid(slash));
            break;
        }
    }
    return out.toLower();
}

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
        if (registryValue(key, valueName) && !hasFlag(args, QStringLiteral("/f"))) {
            return exitWith(1, "Value " + valueName.toUtf8() + " exists, overwrite(Yes/No)? ", {});
        }
        setRegistryValue(key, valueName, data, type.isEmpty() ? QStringLiteral("REG_SZ") : type.toUpper());
        return exitWith(0, kDone);
    }
    return exitWith(1, {}, "ERROR: Invalid syntax.\r\n");
}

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

void SimulatedWindows::installOn(FakeProcessRunner &runner)
{
    _runner = &runner;
    registerOn(runner, QStringLiteral("reg.exe"), false,
               [](SimulatedWindows &windows, const ProcessRequest &request) { return windows.runReg(request); });
    for (const auto &[program, handler] : _programHandlers) {
        registerOn(runner, program, false, handler);
    }
    for (const auto &[scriptId, handler] : _scriptHandlers) {
        registerOn(runner, scriptId, true, handler);
    }
}

} // namespace tovra
