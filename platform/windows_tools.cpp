/*
 * Builds and runs the command lines for Windows' own tools and for PowerShell. Static functions
 * work out absolute paths and fill in a ProcessRequest without starting anything; the coroutine
 * members hand such a request to the shared ProcessRunner and return its result unchanged. Every
 * executable path, and PowerShell's module path, starts from system32Folder(). Scripts pass
 * through powerShellArguments(), which adds the prologue and encodes the whole text.
 */
#include "platform/windows_tools.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

namespace tovra {

namespace {

// The $false asks for UTF-8 without a byte order mark, so no extra bytes precede the text on
// either pipe.
constexpr const char *kPrologue = "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
                                  "[Console]::InputEncoding = [System.Text.UTF8Encoding]::new($false)\n";
constexpr const char *kSilentProgress = "$ProgressPreference = 'SilentlyContinue'\n";

// There is no default case, so a compiler can warn when a new WindowsTool has no name here. A
// value outside the enum gives an empty name, and toolPath() would then yield just the folder and
// a backslash.
QString fileNameOf(WindowsTool tool)
{
    switch (tool) {
    case WindowsTool::Reg:
        return QStringLiteral("reg.exe");
    case WindowsTool::Taskkill:
        return QStringLiteral("taskkill.exe");
    case WindowsTool::Sc:
        return QStringLiteral("sc.exe");
    case WindowsTool::Netsh:
        return QStringLiteral("netsh.exe");
    case WindowsTool::Route:
        return QStringLiteral("route.exe");
    case WindowsTool::Where:
        return QStringLiteral("where.exe");
    case WindowsTool::Curl:
        return QStringLiteral("curl.exe");
    case WindowsTool::Pnputil:
        return QStringLiteral("pnputil.exe");
    }
    return {};
}

} // namespace

QStringList WindowsTools::programFilesFolders(const Environment &environment)
{
    QStringList folders;
#ifdef _WIN32
    Q_UNUSED(environment);
    for (const KNOWNFOLDERID &id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
        PWSTR path = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) {
            const QString folder = QString::fromWCharArray(path).trimmed();
            // On 32-bit Windows both ids name the same folder, which is then listed once; Windows
            // paths ignore case, so the comparison does too.
            if (!folder.isEmpty() && !folders.contains(folder, Qt::CaseInsensitive)) {
                folders << folder;
            }
        }
        // The buffer has to be freed whether or not the lookup succeeded; freeing null does
        // nothing.
        CoTaskMemFree(path);
    }
#else
    for (const char *name : {"ProgramFiles", "ProgramFiles(x86)"}) {
        // An unset variable becomes an empty string and is dropped by the same check as a blank
        // one.
        const QString folder = environment.variable(QString::fromLatin1(name)).value_or(QString()).trimmed();
        if (!folder.isEmpty()) {
            folders << folder;
        }
    }
#endif
    return folders;
}

// Only references are kept, so the runner and the environment must outlive this object and any
// task it has started.
WindowsTools::WindowsTools(ProcessRunner &runner, const Environment &environment)
    : _runner(runner)
    , _environment(environment)
{
}

QString WindowsTools::system32Folder()
{
#ifdef _WIN32
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // The call returns 0 on failure and, when the buffer is too small, the size it needs; only a
    // length from 1 to MAX_PATH means the buffer holds the path.
    if (length > 0 && length <= MAX_PATH) {
        QString folder = QString::fromWCharArray(buffer, int(length));
        // Callers add their own backslash, so a trailing one is removed to keep a single
        // separator.
        while (folder.endsWith(QLatin1Char('\\'))) {
            folder.chop(1);
        }
        return folder;
    }
#endif
    // Also reached on Windows when the system call fails.
    return QStringLiteral("C:\\Windows\\System32");
}

QString WindowsTools::toolPath(WindowsTool tool)
{
    return system32Folder() + QLatin1Char('\\') + fileNameOf(tool);
}

QString WindowsTools::powerShellPath()
{
    return system32Folder() + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe");
}

QString WindowsTools::powerShellModulePath()
{
    return system32Folder() + QStringLiteral("\\WindowsPowerShell\\v1.0\\Modules");
}

QString WindowsTools::powerShellPrologue()
{
    return QString::fromLatin1(kPrologue);
}

QString WindowsTools::encodeCommand(const QString &script)
{
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    // Low byte first, whatever the host's byte order: "A" (U+0041) gives the bytes 41 00 and the
    // text QQA=. A character outside the basic plane goes through as its two surrogate units.
    for (const QChar unit : script) {
        bytes.append(char(unit.unicode() & 0xff));
        bytes.append(char(unit.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QString WindowsTools::decodeCommand(const QString &encoded)
{
    const QByteArray bytes = QByteArray::fromBase64(encoded.toLatin1());
    QString script;
    script.reserve(bytes.size() / 2);
    // Reverses encodeCommand(). A leftover odd byte is ignored, and the uchar casts stop a byte of
    // 0x80 or more from being sign-extended into the other half of the unit.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        script.append(QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8))));
    }
    return script;
}

QStringList WindowsTools::powerShellArguments(const QString &script)
{
    // Base64 contains no spaces or quotes, so the script needs no command-line quoting, whatever
    // it contains.
    return QStringList{QStringLiteral("-NoProfile"),      QStringLiteral("-NonInteractive"),
                       QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                       QStringLiteral("-EncodedCommand"),  encodeCommand(powerShellPrologue() + script)};
}

ProcessRequest WindowsTools::powerShellRequest(PowerShellCall call)
{
    ProcessRequest request;
    request.program = powerShellPath();
    // The resulting order is prologue, progress setting, script, so both settings are in force
    // before the script's first line.
    request.arguments =
        powerShellArguments(call.silentProgress ? QString::fromLatin1(kSilentProgress) + call.script : call.script);
    request.environment = std::move(call.environment);
    // Set last: no caller's variable may widen where modules are loaded from.
    request.environment.insert(QStringLiteral("PSModulePath"), powerShellModulePath());
    request.standardInput = std::move(call.standardInput);
    request.timeout = call.timeout;
    request.scriptId = std::move(call.scriptId);
    return request;
}

ProcessRequest WindowsTools::toolRequest(WindowsTool tool, QStringList arguments, QString scriptId,
                                         std::chrono::milliseconds timeout)
{
    ProcessRequest request;
    request.program = toolPath(tool);
    request.arguments = std::move(arguments);
    request.timeout = timeout;
    request.scriptId = std::move(scriptId);
    return request;
}

// The call is taken by value so that the coroutine's frame owns it; a reference could dangle if
// the task is suspended after the caller's object is gone.
QCoro::Task<ProcessResult> WindowsTools::runPowerShell(PowerShellCall call)
{
    co_return co_await _runner.run(powerShellRequest(std::move(call)));
}

QCoro::Task<ProcessResult> WindowsTools::runTool(WindowsTool tool, QStringList arguments, QString scriptId,
                                                 std::chrono::milliseconds timeout)
{
    co_return co_await _runner.run(toolRequest(tool, std::move(arguments), std::move(scriptId), timeout));
}

QCoro::Task<ProcessResult> WindowsTools::killProcessTree(qint64 processId)
{
    // The id is passed as decimal text in an argument of its own, so 4321 gives /PID 4321 /T /F.
    QStringList arguments{QStringLiteral("/PID"), QString::number(processId), QStringLiteral("/T"), QStringLiteral("/F")};
    co_return co_await runTool(WindowsTool::Taskkill, std::move(arguments), QStringLiteral("taskkill.tree"),
                               kTreeKillTimeout);
}

QCoro::Task<ProcessResult> WindowsTools::queryService(QString serviceName, std::chrono::milliseconds timeout)
{
    QStringList arguments{QStringLiteral("query"), std::move(serviceName)};
    co_return co_await runTool(WindowsTool::Sc, std::move(arguments), QStringLiteral("sc.query"), timeout);
}

QString WindowsTools::outputCause(const ProcessResult &result)
{
    // The line feed is added even when both streams are empty, so the returned text is never
    // empty. Bytes that are not valid UTF-8 turn into replacement characters.
    return QString::fromUtf8(result.standardOutput) + QLatin1Char('\n') + QString::fromUtf8(result.standardError);
}

} // namespace tovra
