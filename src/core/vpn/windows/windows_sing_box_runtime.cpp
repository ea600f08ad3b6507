/*
 * Drives the Windows tunnel through its whole life, either as a sing-box process of its own or
 * through one of two AmneziaWG service controllers. initialize() checks the engine, takes over
 * running services and ends leftover engines; the sing-box starts then go through _prepareStart()
 * and _runStartAttempts(), which write, check, run and probe one configuration per attempt.
 * _process marks the engine that is currently owned: a stop takes it out first, by which the exit
 * watcher tells a wanted end from a sudden one. Configuration path, file hold, secrets and log
 * paths belong to the current attempt, and _deleteSensitiveConfig() clears the sensitive part.
 */
#include "core/vpn/windows/windows_sing_box_runtime.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "engine/async/detach.h"
#include "engine/async/with_timeout.h"
#include "platform/bounded_json.h"
#include "platform/desktop_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tovra {

namespace {

// The role test looks at the token of this process, so an administrator account that runs
// unelevated gets 5. The caller takes any code other than 0 as a no.
const char kPermission[] = R"PS(
$identity = [System.Security.Principal.WindowsIdentity]::GetCurrent()
$principal = New-Object System.Security.Principal.WindowsPrincipal($identity)
if ($principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)) { exit 0 }
exit 5
)PS";

// Every running engine, whoever started it; the client decides which are its own.
const char kEngineList[] = R"PS(
$ErrorActionPreference = 'Stop'
$found = @(Get-CimInstance Win32_Process -Filter "Name = 'sing-box.exe'" -ErrorAction SilentlyContinue | ForEach-Object {
    [pscustomobject]@{ processId = [int64]$_.ProcessId; executablePath = "$($_.ExecutablePath)"; commandLine = "$($_.CommandLine)" }
})
ConvertTo-Json -InputObject $found -Compress -Depth 2
exit 0
)PS";

// The engine ended before its adapter came up: the start is tried once more.
struct WindowsTunStartupExited {};

// The cause has no fixed type: start failures carry text, stop() puts in an exception_ptr. Whoever
// reads it must test for the type.
VpnClientException error(const char *code, const char *message, std::any cause = {})
{
    return VpnClientException(QString::fromLatin1(code), QString::fromLatin1(message), std::move(cause));
}

// A start's failure as its caller reads it: a VpnClientException as it is, anything
// else as VPN_LOCAL_START_FAILED with `message`.
[[noreturn]] void rethrowAsStartFailure(std::exception_ptr failure, const char *message)
{
    // VpnClientException is matched first and thrown on unchanged, so that its own code reaches
    // the caller. Of a standard exception only the text survives, as the cause; anything else
    // leaves no cause.
    try {
        std::rethrow_exception(failure);
    } catch (const VpnClientException &) {
        throw;
    } catch (const std::exception &other) {
        throw error("VPN_LOCAL_START_FAILED", message, QString::fromUtf8(other.what()));
    } catch (...) {
        throw error("VPN_LOCAL_START_FAILED", message);
    }
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// "C:\Program Files\Tovra\Tovra.exe" -> "Tovra.exe"
QString windowsFileName(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return normal.section(QLatin1Char('/'), -1);
}

enum class KeyLabel { privateKey, publicKey };

// Finds a key on a line of its own behind its label, in any case and with ":" or "=": "PrivateKey:
// ..." and "private key = ..." both match. A key is 32 bytes in Base64, hence 43 characters and
// one "=". The first matching line counts; without one the answer is empty and engineKeyPair()
// falls back to unlabelled keys.
std::optional<QString> labelledKey(const QString &output, KeyLabel label)
{
    // Compiled once: the output of every key pair the engine makes is read with them.
    const auto patternOf = [](const char *name) {
        // In multiline mode "$" stands before the line feed only, so the carriage return of a
        // Windows line end has to be allowed for.
        return QRegularExpression(QStringLiteral("^[ \\t]*%1(?:[ \\t]*key)?[ \\t]*[:=][ \\t]*([A-Za-z0-9+/]{43}=)[ \\t]*\\r?$")
                                      .arg(QLatin1String(name)),
                                  QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    };
    static const QRegularExpression privatePattern = patternOf("private");
    static const QRegularExpression publicPattern = patternOf("public");
    const auto match = (label == KeyLabel::privateKey ? privatePattern : publicPattern).match(output);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

// Comparable form of a Windows path: "/" separators, no "." or "..", lower case.
QString pathKey(const QString &path)
{
    QString normal = path.trimmed();
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // cleanPath also drops doubled and trailing slashes: "C:\Data\.\Run\" becomes "c:/data/run".
    return QDir::cleanPath(normal).toLower();
}

// A Windows command line split as its programs read it, for the plain forms a
// ProcessRunner writes: blanks separate, double quotes group.
QStringList commandLineWords(const QString &commandLine)
{
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (const QChar c : commandLine) {
        if (c == QLatin1Char('"')) {
            // The quote itself is dropped but counts as the start of a word, so "" yields an empty
            // word and is not lost. With quotes around a path, "C:\A B\x.exe" stays one word
            // despite its blank. A backslash has no special meaning here.
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            // Several blanks in a row end one word only and produce no empty ones.
            if (inWord) {
                words.append(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.append(word);
    }
    return words;
}

const QRegularExpression &configurationName()
{
    // Must fit the names that _attemptConfiguration() gives. The pattern is anchored, so the whole
    // name has to match: config-17.json does, config-17.json.bak does not.
    static const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("config-\\d{1,20}\\.json")));
    return name;
}

} // namespace

const QString &WindowsSingBoxRuntime::permissionScript()
{
    static const QString script = QString::fromUtf8(kPermission);
    return script;
}

const QString &WindowsSingBoxRuntime::engineListScript()
{
    static const QString script = QString::fromUtf8(kEngineList);
    return script;
}

bool WindowsSingBoxRuntime::isLeftoverEngine(const QString &executablePath, const QString &commandLine,
                                             const QString &engine, const QString &runtimeFolder)
{
    // Windows may withhold the path of a process; without one the engine is never taken for ours.
    // Name and location alone are not enough either: the command line below must fit as well.
    if (executablePath.trimmed().isEmpty() || pathKey(executablePath) != pathKey(engine)) {
        return false;
    }
    const QStringList words = commandLineWords(commandLine);
    // Exactly the four words of an engine start: program, run, -c, configuration. One more option
    // and the process is left alone.
    if (words.size() != 4 || words[1] != QLatin1String("run") || words[2] != QLatin1String("-c")) {
        return false;
    }
    const QString configuration = pathKey(words[3]);
    const qsizetype slash = configuration.lastIndexOf(QLatin1Char('/'));
    // The file must lie directly in the folder. For "C:\Run", "C:\Run\config-17.json" is accepted,
    // while "C:\Run\old\config-17.json" fails on the folder and "C:\Run\config-a.json" on the
    // name.
    return slash > 0 && configuration.left(slash) == pathKey(runtimeFolder)
        && configurationName().match(configuration.mid(slash + 1)).hasMatch();
}

QList<qint64> WindowsSingBoxRuntime::leftoverEngineIds(const QString &listOutput, const QString &engine,
                                                       const QString &runtimeFolder)
{
    const nlohmann::ordered_json processes = parseOutsideJson(listOutput.toStdString());
    // The script hands its array over with -InputObject, so one engine or none still comes out as
    // a list; anything else means that the output cannot be used.
    if (!processes.is_array()) {
        throw std::runtime_error("not a list");
    }
    QList<qint64> leftovers;
    for (const nlohmann::ordered_json &process : processes) {
        // value() gives null for a missing field, which fails the type test. An incomplete entry
        // is thus skipped and does not spoil the rest of the list.
        if (!process.is_object() || !process.value("processId", nlohmann::ordered_json()).is_number_integer()
            || !process.value("executablePath", nlohmann::ordered_json()).is_string()
            || !process.value("commandLine", nlohmann::ordered_json()).is_string()) {
            continue;
        }
        const qint64 pid = process["processId"].get<qint64>();
        if (pid > 0
            && isLeftoverEngine(QString::fromStdString(process["executablePath"].get<std::string>()),
                                QString::fromStdString(process["commandLine"].get<std::string>()), engine,
                                runtimeFolder)) {
            leftovers.append(pid);
        }
    }
    return leftovers;
}

WindowsSingBoxRuntime::WindowsSingBoxRuntime(Services services)
    : _tools(services.tools)
    , _random(services.random)
    , _scheduler(services.scheduler)
    , _files(services.files ? *services.files : TrustedFileStore::platform())
    , _recordDiagnostics(services.recordDiagnostics)
    , _amneziaWgController(services.amneziaWg ? std::move(services.amneziaWg)
                                              : std::make_unique<NotInstalledAmneziaWgServiceController>())
    , _amneziaWg3Controller(services.amneziaWg3 ? std::move(services.amneziaWg3)
                                                : std::make_unique<NotInstalledAmneziaWg3ServiceController>())
    , _executor(services.tools, services.scheduler)
    , _probes(_executor, services.recordDiagnostics)
    , _endpointResolver(std::move(services.lookup), services.scheduler)
{
}

WindowsSingBoxRuntime::~WindowsSingBoxRuntime()
{
    // Goes first: the exit watcher and the background log work hold weak references to it and stop
    // touching this object once it has expired.
    _alive.reset();
    // A runtime dropped without dispose() still must not leave credentials behind.
    _deleteSensitiveConfig();
}

void WindowsSingBoxRuntime::_ensureNotDisposed() const
{
    if (_disposed) {
        throw error("VPN_RUNTIME_DISPOSED", "The Windows VPN runtime has already been disposed");
    }
}

QString WindowsSingBoxRuntime::_runtimeFolder() const
{
    // Determined anew on each call and not remembered, since _runStartAttempts() calls it
    // repeatedly just for the check.
    return windowsRuntimeDirectory(_tools.environment(), _files,
                                   QStringLiteral("ProgramData is unavailable for the Windows tunnel runtime"),
                                   _recordDiagnostics);
}

void WindowsSingBoxRuntime::_record(const QString &message) const
{
    recordDiagnostics(_recordDiagnostics, message);
}

void WindowsSingBoxRuntime::_emit(VpnConnectionStatus status)
{
    // The status is kept even when nobody can be told any more, so getStatus() still answers with
    // the latest one after the stream was closed.
    _status = status;
    if (!_disposed && !_statusStream.isClosed()) {
        _statusStream.add(status);
    }
}

bool WindowsSingBoxRuntime::_engineRunning() const
{
    return _process && _process->isRunning();
}

// --- initialise, permission, keys ------------------------------------------

QCoro::Task<void> WindowsSingBoxRuntime::initialize()
{
    // The flag is set only at the very end. A call that failed part-way leaves it false, and the
    // next one does all the steps again.
    if (!_initialized) {
        _ensureNotDisposed();
        const QString executable =
            locatePackagedSingBox(_tools.environment(), QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"),
                                  QStringLiteral("sing-box.exe is not packaged with the Windows application"));
        SingBoxEngine engine(_tools.runner(), executable);
        const ProcessResult version = co_await engine.version();
        if (!SingBoxEngine::isValidVersion(version)) {
            throw error("VPN_WINDOWS_RUNTIME_INVALID", "The packaged Windows tunnel runtime failed validation",
                        redactSingBoxOutput(QString::fromUtf8(version.standardError), {}));
        }
        // These services run outside this process and may still carry a tunnel that an earlier run
        // of the client began.
        const bool older = co_await _amneziaWgController->isRunning();
        const bool awg3 = co_await _amneziaWg3Controller->isRunning();
        if (older && awg3) {
            // Set before the throw although the initialisation fails: stop() does not call
            // initialize() and needs this value to know that both services must be stopped.
            _activeKind = ActiveKind::bothAmneziaWg;
            throw error("VPN_AMNEZIAWG_WINDOWS_STATE_CONFLICT", "Both AWG2 and AWG3 Windows services are active");
        }
        co_await _endLeftoverEngines(executable);
        _singBoxExecutable = executable;
        _engine.emplace(_tools.runner(), executable);
        // A running service is taken over as connected. The status is set directly and not
        // emitted, so listeners get no event; getStatus() shows it.
        if (awg3) {
            _activeKind = ActiveKind::amneziaWg3;
            _status = VpnConnectionStatus::connected;
        } else if (older) {
            _activeKind = ActiveKind::amneziaWg;
            _status = VpnConnectionStatus::connected;
        }
        _initialized = true;
    }
}

// A run that crashed left its engine running on a configuration that holds the
// tunnel's credentials, on a backend session the service no longer counts as held.
// Nothing proves that tunnel still carries traffic, and its process is no child of
// ours to watch or stop, so it is ended rather than adopted; the files go with it.
QCoro::Task<void> WindowsSingBoxRuntime::_endLeftoverEngines(QString engine)
{
    // Without a runtime folder no engine can run on a configuration of ours. Earlier
    // versions ran theirs in the user's own folder.
    QStringList folders;
    for (const QString &folder : {windowsRuntimeFolderPath(_tools.environment(), _files),
                                  legacyWindowsRuntimeFolderPath(_tools.environment())}) {
        if (!folder.isEmpty()) {
            folders << QDir::toNativeSeparators(folder);
        }
    }
    QList<qint64> leftovers;
    try {
        if (folders.isEmpty()) {
            throw std::runtime_error("no runtime folder");
        }
        ProcessRequest request = WindowsTools::powerShellRequest({.scriptId = QString::fromLatin1(kEngineListScriptId),
                                                                  .script = engineListScript(),
                                                                  .timeout = kEngineListTimeout,
                                                                  .silentProgress = true});
        const WindowsProbeCommandResult listed = co_await _executor.run(std::move(request), kEngineListTimeout);
        // Thrown only to reach the handler below, which records the reason; a scan that failed
        // leaves the list empty or partly filled and the work goes on.
        if (listed.timedOut || listed.exitCode != 0) {
            throw std::runtime_error("exit " + std::to_string(listed.exitCode));
        }
        for (const QString &folder : folders) {
            for (const qint64 pid : leftoverEngineIds(listed.standardOutput, engine, folder)) {
                // Guards against ending a process twice when both folders lead to the same match.
                if (!leftovers.contains(pid)) {
                    leftovers.append(pid);
                }
            }
        }
    } catch (const std::exception &failure) {
        // Starting stays possible; the next start's adapter check still guards the shared adapter.
        if (!folders.isEmpty()) {
            _record(QStringLiteral("leftover_engine_scan_failed reason=%1").arg(QString::fromUtf8(failure.what())));
        }
    }
    for (const qint64 pid : leftovers) {
        bool ended = false;
        try {
            // Each engine is tried on its own: if the kill tool cannot be started, ok=false is
            // recorded and the next one has its turn.
            const ProcessResult killed = co_await _tools.killProcessTree(pid);
            ended = WindowsTools::succeeded(killed);
        } catch (const ProcessStartError &) {
        }
        _record(QStringLiteral("leftover_engine_ended pid=%1 ok=%2").arg(pid).arg(boolText(ended)));
    }
    // Comes after the kills, so that an engine that was ended no longer writes to the log that is
    // now redacted. It also runs when the scan failed.
    _removeLeftoverConfigs();
}

// The configuration of a run that crashed goes, and first the engine log beside it
// is redacted with the values of that configuration, which nothing else still holds;
// a log whose redaction a crash cut off, its configuration already gone, goes too.
void WindowsSingBoxRuntime::_removeLeftoverConfigs()
{
    removeLegacyWindowsRuntimeFiles(_tools.environment(), _files, configurationName());
    const QString folder = trustedWindowsRuntimeFolder(_tools.environment(), _files, _recordDiagnostics);
    // An empty answer means that there is no folder to work in, so nothing in it is read or
    // deleted.
    if (folder.isEmpty()) {
        return;
    }
    const QDir runtime(folder);
    // What a redaction cut off by a crash left: the file it was writing, and, when
    // the configuration whose values it needs is gone, the log.
    static const QRegularExpression unfinished(
        QRegularExpression::anchoredPattern(QStringLiteral("sing-box-(\\d{1,20})\\.log\\..+")));
    for (const QString &name : runtime.entryList({QStringLiteral("sing-box-*.log.*")}, QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch match = unfinished.match(name);
        const QString engineLog = runtime.filePath(QStringLiteral("sing-box-%1.log").arg(match.captured(1)));
        // The file filter is wider than the pattern, so names without a plain number are passed
        // over, as are logs this process is working on right now.
        if (!match.hasMatch() || isEngineLogRedactionRunning(engineLog)) {
            continue;
        }
        // With sing-box-17.log.tmp present and config-17.json gone, both the partial file and
        // sing-box-17.log are removed. If config-17.json is still there, only the partial file
        // goes and the loop below redacts the log from the start.
        QFile::remove(runtime.filePath(name));
        if (!QFileInfo::exists(runtime.filePath(QStringLiteral("config-%1.json").arg(match.captured(1))))
            && QFile::remove(engineLog)) {
            _record(QStringLiteral("leftover_engine_log_removed file=%1").arg(QFileInfo(engineLog).fileName()));
        }
    }
    for (const QString &name : runtime.entryList({QStringLiteral("config-*.json")}, QDir::Files | QDir::Hidden)) {
        const QString path = runtime.filePath(name);
        // The configuration of the current attempt must survive. The paths are compared through
        // pathKey() because the stored one has native separators and this one has slashes.
        if (!configurationName().match(name).hasMatch() || (_configPath && pathKey(path) == pathKey(*_configPath))) {
            continue;
        }
        // The number ties the files of one run together: config-17.json gives 17 and so
        // sing-box-17.log.
        const QString ts = name.mid(int(qstrlen("config-"))).chopped(int(qstrlen(".json")));
        const QString engineLog = runtime.filePath(QStringLiteral("sing-box-%1.log").arg(ts));
        QFile configuration(path);
        // Without a log, with its redaction already under way or with an unreadable configuration,
        // there is nothing left to take from the file, so it is deleted at once.
        if (!QFileInfo::exists(engineLog) || isEngineLogRedactionRunning(engineLog)
            || !configuration.open(QIODevice::ReadOnly)) {
            QFile::remove(path);
            continue;
        }
        EngineSecrets secrets = EngineSecrets::ofConfiguration(QString::fromUtf8(configuration.readAll()));
        configuration.close();
        _record(QStringLiteral("leftover_engine_log_redacted file=%1").arg(QFileInfo(engineLog).fileName()));
        // The deletion is handed over as a callback and not done here: until the log is finished,
        // this file is the only source of the values, and a crash in between must leave it for the
        // next run. The second callback copies the sink and a weak reference, so it does not need
        // this object to be alive.
        redactEngineRunInBackground(std::nullopt, {}, engineLog, std::move(secrets), [path] { QFile::remove(path); },
                                    [alive = std::weak_ptr<bool>(_alive), sink = _recordDiagnostics](const QString &line) {
                                        if (!alive.expired()) {
                                            recordDiagnostics(sink, line);
                                        }
                                    });
    }
}

QCoro::Task<bool> WindowsSingBoxRuntime::requestPermission()
{
    co_await initialize();
    if (!_isAdministrator) {
        // Callers that ask at the same time share one check; a finished one whose answer was not
        // kept is replaced by a new one.
        if (!_administratorCheck || _administratorCheck->isDone()) {
            _administratorCheck.emplace(_checkAdministrativePermission());
        }
        // A copy, because another caller may replace the member while this one waits.
        SharedTask<bool> check = *_administratorCheck;
        const bool answer = co_await check; // a failed check is not cached
        // A no is kept as well as a yes: the elevation of a running process does not change, so
        // asking again would bring nothing new.
        _isAdministrator = answer;
    }
    co_return *_isAdministrator;
}

QCoro::Task<bool> WindowsSingBoxRuntime::_checkAdministrativePermission()
{
    ProcessRequest request = WindowsTools::powerShellRequest({.scriptId = QString::fromLatin1(kPermissionScriptId),
                                                              .script = permissionScript(),
                                                              .timeout = kPermissionCheckTimeout,
                                                              .silentProgress = true});
    const WindowsProbeCommandResult result = co_await _executor.run(std::move(request), kPermissionCheckTimeout);
    // An exception and not false: a slow machine would otherwise be remembered as lacking the
    // permission for the rest of the run.
    if (result.timedOut) {
        throw std::runtime_error("the administrator check timed out");
    }
    co_return result.exitCode == 0;
}

QCoro::Task<WireGuardKeyPair> WindowsSingBoxRuntime::generateWireGuardKeyPair()
{
    co_return co_await _generateKeyPair();
}

QCoro::Task<WireGuardKeyPair> WindowsSingBoxRuntime::generateAmneziaWgKeyPair()
{
    // Both kinds of tunnel use the same key format, so one generator serves them.
    co_return co_await _generateKeyPair();
}

QCoro::Task<WireGuardKeyPair> WindowsSingBoxRuntime::_generateKeyPair()
{
    co_await initialize();
    const ProcessResult result = co_await _engine->generateWireGuardKeyPair();
    if (!WindowsTools::succeeded(result)) {
        throw error("VPN_WIREGUARD_KEY_GENERATION_FAILED", "Unable to generate a WireGuard key pair",
                    redactSingBoxOutput(QString::fromUtf8(result.standardError), {}));
    }
    co_return engineKeyPair(QString::fromUtf8(result.standardOutput));
}

WireGuardKeyPair WindowsSingBoxRuntime::engineKeyPair(const QString &output)
{
    QString privateKey = labelledKey(output, KeyLabel::privateKey).value_or(QString());
    QString publicKey = labelledKey(output, KeyLabel::publicKey).value_or(QString());
    // If either label is missing, both keys are taken from the unlabelled matches, so a labelled
    // key is not paired with a stray one. The first match is taken as the private key and the
    // second as the public key. With fewer than two matches the values stay as they were, possibly
    // empty, and go to the validation like that.
    if (privateKey.isEmpty() || publicKey.isEmpty()) {
        static const QRegularExpression bare(QStringLiteral("[A-Za-z0-9+/]{43}="));
        QStringList found;
        for (auto it = bare.globalMatch(output); it.hasNext();) {
            found.append(it.next().captured(0));
        }
        if (found.size() >= 2) {
            privateKey = found[0];
            publicKey = found[1];
        }
    }
    return WireGuardKeyPair::validated(privateKey, publicKey);
}

// --- starts -------------------------------------------------------------------

QCoro::Task<void> WindowsSingBoxRuntime::start(QStringList dnsServers, QString label, QString profileUri,
                                               VpnSplitTunnelPolicy policy)
{
    Q_UNUSED(label); // the profile URI carries it
    // Decided from the profile as given, before its host is replaced.
    const bool isolated = WindowsTunAdapterIdentity::needsIsolatedAdapter(profileUri);
    co_await _prepareStart(isolated);
    // Still before the connecting status is emitted: a profile that is invalid or cannot be
    // resolved throws to the caller and leaves the status as it was.
    QString resolved = co_await _endpointResolver.resolve(profileUri);
    EngineStart engineStart{StartInput::profileUri, std::move(resolved), std::move(dnsServers), std::move(policy),
                            isolated};
    co_await _runStartAttempts(std::move(engineStart));
}

QCoro::Task<void> WindowsSingBoxRuntime::startWireGuard(QString configText, QStringList dnsServers,
                                                        VpnSplitTunnelPolicy policy)
{
    // WireGuard runs on the shared adapter, so its leftovers are cleared here and each attempt
    // keeps the same name.
    co_await _prepareStart(false);
    EngineStart engineStart{StartInput::wireGuardText, std::move(configText), std::move(dnsServers), std::move(policy),
                            false};
    co_await _runStartAttempts(std::move(engineStart));
}

QCoro::Task<void> WindowsSingBoxRuntime::_prepareStart(bool isolatedAdapter)
{
    co_await initialize();
    // Tested after initialize(), which may just have found a running service and set the kind.
    if (_process || _activeKind == ActiveKind::amneziaWg || _activeKind == ActiveKind::amneziaWg3) {
        throw error("VPN_ALREADY_ACTIVE", "The Windows tunnel process is already active");
    }
    // Only the shared name is known at this point. An isolated adapter gets a new name in every
    // attempt, and its absence is checked there.
    if (!isolatedAdapter) {
        _tunInterfaceName = WindowsTunAdapterIdentity::defaultName();
        co_await _waitForTunAdapterAbsent();
    }
}

// Up to two attempts: an engine that ended before its adapter came up gets a second.
// Whatever failed, also before a configuration was written, the start ends in a
// status of its own: it never stays at connecting.
QCoro::Task<void> WindowsSingBoxRuntime::_runStartAttempts(EngineStart start)
{
    _emit(VpnConnectionStatus::connecting);
    _stopExpected = false;
    // Until the start has decided, an engine that ends is its attempt's to handle:
    // the exit watcher then reports nothing of its own.
    _startInProgress = true;
    std::exception_ptr failure;
    try {
        // Inside the try, so that a missing folder also ends in the error status and not in
        // connecting.
        const QString folder = _runtimeFolder();
        // The loop has no limit of its own: it is left by the break after success or by an
        // exception from _endFailedAttempt(), which returns only after attempt 0.
        for (int attempt = 0;; ++attempt) {
            if (start.isolatedAdapter) {
                _tunInterfaceName = WindowsTunAdapterIdentity::isolatedName(_random);
                co_await _waitForTunAdapterAbsent();
            }
            // Built anew for each attempt, since the adapter name and the time in the file names
            // may have changed.
            const AttemptConfiguration configuration = _attemptConfiguration(start, folder);
            bool earlyExit = false;
            // C++ allows no co_await inside a catch handler. The handlers therefore only note what
            // happened, and the cleanup, which has to wait, follows after them.
            std::exception_ptr attemptFailure;
            try {
                // The elevated engine opens the file by path at each of its two reads:
                // the folder is checked again before each.
                _runtimeFolder();
                _holdConfiguration(configuration);
                const ProcessResult checked = co_await _engine->check(configuration.path);
                _requireValidConfiguration(checked);
                _runtimeFolder();
                std::shared_ptr<RunningProcess> process = co_await _engine->run(configuration.path, folder);
                const qint64 pid = process->processId();
                // Comes before the two waits, so that an exit during them is seen by the watcher
                // and a failure finds the process to stop.
                _adoptEngine(process, attempt);
                co_await _waitForTunAdapter(pid);
                co_await _waitForDataPlane(pid);
                break;
            } catch (const WindowsTunStartupExited &) {
                earlyExit = true;
            } catch (...) {
                attemptFailure = std::current_exception();
            }
            co_await _endFailedAttempt(attempt, earlyExit, attemptFailure);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the result is emitted: from here on the end of the engine is the exit
    // watcher's to report.
    _startInProgress = false;
    _emit(failure ? VpnConnectionStatus::error : VpnConnectionStatus::connected);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The configuration of one attempt, for the adapter it runs on, named after its start
// time like the engine's and the launcher's logs beside it.
WindowsSingBoxRuntime::AttemptConfiguration WindowsSingBoxRuntime::_attemptConfiguration(const EngineStart &start,
                                                                                         const QString &folder)
{
    const QDir runtime(folder);
    // Milliseconds times 1000: 1700000000000 becomes 1700000000000000, which gives
    // config-1700000000000000.json and the log names with the same number.
    // _removeLeftoverConfigs() relies on that number to find the log of a configuration.
    const QString ts = QString::number(_scheduler.utcNow().toMSecsSinceEpoch() * 1000);
    const QString engineLogPath = QDir::toNativeSeparators(runtime.filePath(QStringLiteral("sing-box-%1.log").arg(ts)));
    const QString controlPath = QDir::toNativeSeparators(_tools.environment().executablePath());
    const QString controlName = windowsFileName(controlPath);
    AttemptConfiguration configuration;
    configuration.path = QDir::toNativeSeparators(runtime.filePath(QStringLiteral("config-%1.json").arg(ts)));
    // The WireGuard builder gets no adapter name, in keeping with _prepareStart(), which chose the
    // default one for it.
    configuration.text = start.kind == StartInput::profileUri
        ? _configBuilder.buildJson(controlPath, controlName, start.dnsServers, engineLogPath, start.input, start.policy,
                                   _tunInterfaceName)
        : _configBuilder.buildWireGuardJson(start.input, controlPath, controlName, start.dnsServers, engineLogPath,
                                            start.policy);
    // Secrets and log paths are set before the file is written and the engine started, so that a
    // failed check can be reported with them and the exit watcher can copy them.
    _engineSecrets = EngineSecrets::ofConfiguration(configuration.text);
    _engineLogPath = engineLogPath;
    _launcherLogPath = QDir::toNativeSeparators(runtime.filePath(QStringLiteral("launcher-%1.log").arg(ts)));
    return configuration;
}

void WindowsSingBoxRuntime::_holdConfiguration(const AttemptConfiguration &configuration)
{
    // Set before the write: if that fails half-way, the cleanup still knows which file to delete.
    _configPath = configuration.path;
    // Held until the engine has ended: the user could otherwise change what the
    // check passed (its log output, say) before the elevated engine reads it.
    _configHold = _files.writeHeld(configuration.path, configuration.text.toUtf8());
    if (!_configHold) {
        throw std::runtime_error("cannot write the tunnel configuration: " + configuration.path.toStdString());
    }
}

void WindowsSingBoxRuntime::_requireValidConfiguration(const ProcessResult &checked) const
{
    if (!WindowsTools::succeeded(checked)) {
        throw error("VPN_WINDOWS_CONFIG_INVALID", "The generated Windows tunnel configuration is invalid",
                    engineOutputCause(checked, _engineSecrets));
    }
}

void WindowsSingBoxRuntime::_adoptEngine(const std::shared_ptr<RunningProcess> &process, int attempt)
{
    // Process and kind are in place before the watcher starts, because it compares its process
    // with this member and may find the engine already ended.
    _process = process;
    _record(QStringLiteral("engine_started pid=%1 attempt=%2 tun=%3")
                .arg(process->processId())
                .arg(attempt)
                .arg(_tunInterfaceName));
    _activeKind = ActiveKind::singBox;
    _watchProcessExit(process);
}

// Ends what a failed attempt left. Returns only when the engine ended before its
// adapter came up on the first attempt: the next one then starts on a clean adapter.
QCoro::Task<void> WindowsSingBoxRuntime::_endFailedAttempt(int attempt, bool earlyExit, std::exception_ptr failure)
{
    // Whatever the reason, the engine is ended and the configuration deleted before anything is
    // decided, so a retry never meets the old process as the owned one.
    try {
        co_await _stopProcessAndCleanup();
    } catch (...) {
        // The start's own failure says more; an adapter left behind is caught by
        // the next absence check.
    }
    if (earlyExit && attempt == 0) {
        _record(QStringLiteral("early_tun_exit retry=1"));
        co_await _scheduler.sleep(kEarlyExitRetryDelay);
        // Needed although the cleanup has waited too: a failure there was swallowed, and here it
        // ends the start with its own code.
        co_await _waitForTunAdapterAbsent();
    } else if (earlyExit) {
        // The second early exit is final. WindowsTunStartupExited never leaves the start; callers
        // see this code in its place.
        throw error("VPN_WINDOWS_RUNTIME_EXITED", "The Windows tunnel process exited before TUN was ready");
    } else {
        rethrowAsStartFailure(failure, "The Windows tunnel could not be started");
    }
}

QCoro::Task<void> WindowsSingBoxRuntime::_waitForTunAdapter(qint64 processId)
{
    const bool isolated = _tunInterfaceName != WindowsTunAdapterIdentity::defaultName();
    // With a log path the probe also waits for the engine's start line; on the shared adapter the
    // state of the adapter alone decides.
    const std::optional<QString> logPath = isolated ? _engineLogPath : std::nullopt;
    const WindowsRuntimeProbeResult result = co_await _probes.waitForTunAdapter(_tunInterfaceName, logPath, processId);
    if (result.status != WindowsRuntimeProbeStatus::ready) {
        // The probe may time out just as the engine ends, so the process is asked as well.
        // _engineRunning() stands before the id comparison because the exit watcher may have
        // cleared _process. These cases count as an early exit and may be retried; an engine that
        // still runs without an adapter is not given a second attempt.
        if (result.status == WindowsRuntimeProbeStatus::tunnelExited || !_engineRunning()
            || _process->processId() != processId) {
            throw WindowsTunStartupExited{};
        }
        throw error("VPN_WINDOWS_TUN_NOT_READY", "The Tovra Windows TUN adapter did not become ready in time",
                    result.output);
    }
}

QCoro::Task<void> WindowsSingBoxRuntime::_waitForDataPlane(qint64 processId)
{
    const WindowsRuntimeProbeResult result = co_await _probes.waitForDataPlane(kDataPlaneWait, processId);
    if (result.status != WindowsRuntimeProbeStatus::ready) {
        // The same test as for the adapter, but with an ordinary error: the adapter was up
        // already, so there is no retry.
        if (result.status == WindowsRuntimeProbeStatus::tunnelExited || !_engineRunning()
            || _process->processId() != processId) {
            throw error("VPN_WINDOWS_RUNTIME_EXITED", "The Windows tunnel process exited before networking was ready");
        }
        // The finding about a bypass tool only changes the code; message and probe output are the
        // same in both cases.
        throw error(result.dpiBypassDetected ? "VPN_WINDOWS_DPI_BYPASS_DETECTED" : "VPN_WINDOWS_DATA_PLANE_NOT_READY",
                    "The VPN tunnel started, but DNS or HTTPS traffic did not become ready", result.output);
    }
}

QCoro::Task<void> WindowsSingBoxRuntime::_waitForTunAdapterAbsent()
{
    // Works on the name that is current now, so it has to be set before the call. It removes as
    // well as waits, and the script refuses while an engine runs. For this probe ready means that
    // the adapter is gone.
    const WindowsRuntimeProbeResult result = co_await _probes.waitForTunAdapterAbsent(_tunInterfaceName);
    if (result.status != WindowsRuntimeProbeStatus::ready) {
        throw error("VPN_WINDOWS_TUN_CLEANUP_PENDING",
                    "The previous Tovra TUN adapter has not been removed yet. Wait a few seconds and try again.",
                    result.output);
    }
}

QCoro::Task<void> WindowsSingBoxRuntime::startAmneziaWg3(QString configText, VpnSplitTunnelPolicy policy)
{
    co_await initialize();
    if (_process || _activeKind == ActiveKind::amneziaWg || _activeKind == ActiveKind::amneziaWg3) {
        throw error("VPN_ALREADY_ACTIVE", "The Windows tunnel runtime is already active");
    }
    _emit(VpnConnectionStatus::connecting);
    std::exception_ptr failure;
    try {
        co_await _amneziaWg3Controller->start(std::move(configText), std::move(policy));
    } catch (...) {
        // Kept for after the handler, where the kind and the status are reset before the failure
        // is passed on.
        failure = std::current_exception();
    }
    if (failure) {
        _activeKind = ActiveKind::none;
        _emit(VpnConnectionStatus::error);
        // Does not return, so the lines below are reached only after a successful start.
        rethrowAsStartFailure(failure, "The Windows AmneziaWG 3 tunnel could not be started");
    }
    _activeKind = ActiveKind::amneziaWg3;
    _emit(VpnConnectionStatus::connected);
}

// --- stop ---------------------------------------------------------------------

QCoro::Task<void> WindowsSingBoxRuntime::stop()
{
    if (_activeKind == ActiveKind::amneziaWg || _activeKind == ActiveKind::amneziaWg3
        || _activeKind == ActiveKind::bothAmneziaWg) {
        _emit(VpnConnectionStatus::disconnecting);
        // Kept so that a failure of one service does not stop the other from being asked.
        std::exception_ptr failure;
        // Both services at once: each is stopped, the AmneziaWG 3 one first.
        if (_activeKind != ActiveKind::amneziaWg) {
            try {
                co_await _amneziaWg3Controller->stop();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (_activeKind != ActiveKind::amneziaWg3) {
            try {
                co_await _amneziaWgController->stop();
            } catch (...) {
                // The first failure is the one reported.
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        // The kind is left as it is, so that a repeated stop() addresses the same services again.
        if (failure) {
            _emit(VpnConnectionStatus::error);
            throw error("VPN_LOCAL_STOP_FAILED", "The Windows AmneziaWG tunnel could not be stopped safely", failure);
        }
        _activeKind = ActiveKind::none;
        _emit(VpnConnectionStatus::disconnected);
    } else if (!_process) {
        _deleteSensitiveConfig();
        co_await _waitForTunAdapterAbsent();
        _activeKind = ActiveKind::none;
        _emit(VpnConnectionStatus::disconnected);
    } else {
        _emit(VpnConnectionStatus::disconnecting);
        // Set before the engine is asked to end, so the watcher records the exit as expected.
        _stopExpected = true;
        std::exception_ptr failure;
        try {
            co_await _stopProcessAndCleanup();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            _emit(VpnConnectionStatus::error);
            // By now _process is empty, so another stop() takes the branch above and tries the
            // removal of the adapter again.
            throw error("VPN_LOCAL_STOP_FAILED", "The Windows tunnel could not be stopped safely", failure);
        }
        _activeKind = ActiveKind::none;
        _emit(VpnConnectionStatus::disconnected);
    }
}

QCoro::Task<void> WindowsSingBoxRuntime::_stopProcessAndCleanup()
{
    // Cleared first: the exit watcher then only logs the end it sees.
    std::shared_ptr<RunningProcess> process = std::exchange(_process, nullptr);
    bool survived = false;
    // A null process means that an attempt failed before its engine ran; only the file and the
    // adapter are left to deal with then.
    if (process) {
        // Two steps with one grace period each: first a request to end, then the whole process
        // tree is killed. At worst the waiting takes twice kStopGracePeriod, besides the kill
        // itself.
        process->terminate();
        bool graceExpired = false;
        try {
            co_await waitForProcessExit(process, kStopGracePeriod, _scheduler);
        } catch (const TimeoutError &) {
            graceExpired = true;
        }
        if (graceExpired) {
            try {
                co_await _tools.killProcessTree(process->processId());
            } catch (const ProcessStartError &) {
                // The wait below tells whether the engine is gone.
            }
            try {
                co_await waitForProcessExit(process, kStopGracePeriod, _scheduler);
            } catch (const TimeoutError &) {
                survived = true;
            }
        }
    }
    // Credentials never outlive the engine, even when it could not be ended.
    _deleteSensitiveConfig();
    // Thrown before the adapter wait, whose script would refuse to remove anything while the
    // engine runs.
    if (survived) {
        throw std::runtime_error("the tunnel engine did not end after taskkill");
    }
    co_await _waitForTunAdapterAbsent();
}

// Once per run, before its configuration goes: a crash between the two would leave a
// log that nothing could redact and nothing would know to remove.
void WindowsSingBoxRuntime::_markEngineLogRedaction(const std::optional<QString> &engineLog)
{
    // One mark per log path: several cleanups can pass here for the same run, and a log that was
    // never written needs none.
    if (!engineLog || _markedEngineLog == engineLog || !QFileInfo::exists(*engineLog)) {
        return;
    }
    _markedEngineLog = engineLog;
    if (!markEngineLogRedaction(*engineLog)) {
        // Without the mark a crash could leave the log unredacted for good, so it is given up
        // entirely; the record tells whether that worked.
        const bool removed = QFile::remove(*engineLog);
        _record(QStringLiteral("%1 file=%2 reason=mark_failed")
                    .arg(removed ? QStringLiteral("engine_log_removed") : QStringLiteral("engine_log_not_removed"),
                         QFileInfo(*engineLog).fileName()));
    }
}

// May run several times for one attempt, from a stop, the exit watcher and the destructor; with
// the path already cleared it does nothing more to the file.
void WindowsSingBoxRuntime::_deleteSensitiveConfig()
{
    // The exit watcher took its copy of the values when the engine started.
    _engineSecrets = {};
    // Let go before the removal, since on Windows an open handle can keep a file from being
    // deleted.
    _configHold.reset();
    if (_configPath) {
        if (QFileInfo::exists(*_configPath)) {
            _markEngineLogRedaction(_engineLogPath);
        }
        QFile::remove(*_configPath);
        // The path is forgotten only when the file is really gone, so a failed removal is tried
        // again by the next cleanup.
        if (!QFile::exists(*_configPath)) {
            _configPath.reset();
        }
    }
}

// --- exit watcher -------------------------------------------------------------

void WindowsSingBoxRuntime::_watchProcessExit(const std::shared_ptr<RunningProcess> &process)
{
    detach(_onProcessExit(process, _alive), QStringLiteral("tunnel engine exit watcher"));
}

QCoro::Task<void> WindowsSingBoxRuntime::_onProcessExit(std::shared_ptr<RunningProcess> process,
                                                        std::weak_ptr<bool> alive)
{
    // Copied before the first wait: a cleanup empties the secrets, and the next attempt overwrites
    // the paths while this coroutine is still waiting for the old engine.
    const std::optional<QString> launcherLog = _launcherLogPath;
    const std::optional<QString> engineLog = _engineLogPath;
    const EngineSecrets secrets = _engineSecrets;
    const ProcessResult result = co_await process->finished();
    std::function<void(const QString &)> report;
    // The object may have been destroyed during the wait, so no member is touched until this test
    // has passed; the values used without it are local copies.
    if (!alive.expired()) {
        // A runtime already gone marked the log as its configuration went.
        _markEngineLogRedaction(engineLog);
        report = [alive, sink = _recordDiagnostics](const QString &line) {
            if (!alive.expired()) {
                recordDiagnostics(sink, line);
            }
        };
    }
    // On a worker: the engine's log grows with the connections it carried, and a
    // stop or the client's Exit go on without waiting for it.
    redactEngineRunInBackground(launcherLog, result, engineLog, secrets, {}, std::move(report));
    if (!alive.expired()) {
        // False when a stop or a failed attempt has already taken the process out, or when a newer
        // engine is in its place. The exit is then recorded only, and the state of the newer one
        // stays untouched.
        const bool owned = _process == process;
        _record(QStringLiteral("engine_exited pid=%1 code=%2 expected=%3 owned=%4")
                    .arg(process->processId())
                    .arg(result.exitCode)
                    .arg(boolText(_stopExpected), boolText(owned)));
        if (owned) {
            _process.reset();
            _activeKind = ActiveKind::none;
            _deleteSensitiveConfig();
            // A stop or a running start emits its own final status; a second one from here would
            // contradict it.
            if (!_stopExpected && !_startInProgress) {
                bool adapterGone = true;
                try {
                    co_await _waitForTunAdapterAbsent();
                } catch (...) {
                    adapterGone = false;
                }
                // Asked once more because the adapter wait was another point at which the object
                // could go.
                if (!alive.expired()) {
                    // Disconnected needs both a clean exit and a removed adapter: code 0 with the
                    // adapter gone gives disconnected, code 0 with the adapter left, or code 1 in
                    // either case, gives error.
                    _emit(!adapterGone || result.exitCode != 0 ? VpnConnectionStatus::error
                                                               : VpnConnectionStatus::disconnected);
                }
            }
        }
    }
}

// --- status, probe, dispose ----------------------------------------------------------

QCoro::Task<VpnConnectionStatus> WindowsSingBoxRuntime::getStatus()
{
    // For an engine of our own the status is the one last set, as its exit is watched. The
    // services can end without notice, so they are asked each time, and their answer is returned
    // without being stored.
    VpnConnectionStatus status = _status;
    if (_activeKind == ActiveKind::amneziaWg3) {
        status = co_await _amneziaWg3Controller->isRunning() ? VpnConnectionStatus::connected
                                                             : VpnConnectionStatus::disconnected;
    } else if (_activeKind == ActiveKind::amneziaWg) {
        status = co_await _amneziaWgController->isRunning() ? VpnConnectionStatus::connected
                                                            : VpnConnectionStatus::disconnected;
    } else if (_activeKind == ActiveKind::bothAmneziaWg) {
        const bool current = co_await _amneziaWg3Controller->isRunning();
        const bool older = co_await _amneziaWgController->isRunning();
        // One running service is enough, as traffic may still go through it.
        status = current || older ? VpnConnectionStatus::connected : VpnConnectionStatus::disconnected;
    }
    co_return status;
}

QCoro::Task<std::optional<bool>> WindowsSingBoxRuntime::probeConnectedDataPlane()
{
    // Empty means no statement: there is no engine of ours, it changed during the probe, or the
    // probe itself failed. Callers must not read that as false.
    std::optional<bool> answer;
    if (_activeKind == ActiveKind::singBox && _process) {
        // Holds the process object across the wait, during which _process may be cleared or
        // replaced.
        const std::shared_ptr<RunningProcess> process = _process;
        const WindowsRuntimeProbeResult result = co_await _probes.waitForDataPlane(kConnectedProbeWait, process->processId());
        // The result belongs to the engine that was probed; if another one or none is held now, it
        // says nothing about the present tunnel.
        if (_process == process) {
            switch (result.status) {
            case WindowsRuntimeProbeStatus::ready:
                answer = true;
                break;
            case WindowsRuntimeProbeStatus::timeout:
            case WindowsRuntimeProbeStatus::tunnelExited:
                answer = false;
                break;
            case WindowsRuntimeProbeStatus::failed:
                break;
            }
        }
    }
    co_return answer;
}

QCoro::Task<void> WindowsSingBoxRuntime::dispose()
{
    if (!_disposed) {
        std::exception_ptr failure;
        try {
            // Runs before _disposed is set, since _emit() is silent afterwards and listeners would
            // miss the last status.
            co_await stop();
        } catch (...) {
            failure = std::current_exception();
        }
        // Disposed also when the stop failed: the stream is closed in any case, and the failure is
        // passed on only after that.
        _disposed = true;
        _statusStream.close();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace tovra
