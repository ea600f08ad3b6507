/*
 * Builds a sing-box configuration that sends each program's traffic either out of the physical
 * interface or into the AWG3 tunnel, and runs the packaged engine with it. A start first stops
 * what is left of an earlier run, then writes and checks the configuration, launches the engine,
 * records it in a journal and waits for the TUN adapter. The engine is reached through the process
 * handle while this object holds one, and otherwise through the journal, whose contents are
 * verified before use. The handle and the running flag are shared with a detached exit watcher, so
 * code that awaits must expect them to change.
 */
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_router.h"

#include "core/vpn/config/windows_tun_adapter_identity.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "core/vpn/windows/sing_box_engine.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/async/with_timeout.h"
#include "platform/bounded_json.h"
#include "platform/desktop_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// This limit bounds both waits, for the adapter to appear and for it to vanish. With a 250 ms
// pause that is at most about 120 polls, fewer in practice because each poll also runs a script.
constexpr Milliseconds kAdapterWait{30000};
constexpr Milliseconds kAdapterPoll{250};
// The first limit is the time given to a requested exit, the second the time for the exit to be
// seen after a forced kill.
constexpr Milliseconds kTerminateWait{4000};
constexpr Milliseconds kKillWait{5000};

Json text(const QString &value) { return Json(value.toStdString()); }

Json textList(const QStringList &values)
{
    Json list = Json::array();
    for (const QString &value : values) {
        list.push_back(value.toStdString());
    }
    return list;
}

// Trimmed, blanks dropped, one entry per value without regard to case (first
// spelling wins), sorted by the lower-cased value.
QStringList normalised(const QStringList &values)
{
    // For example, " B.exe", "a.exe", "b.EXE" becomes "a.exe", "B.exe". Sorting makes the
    // generated rules independent of the order in which programs were selected.
    QStringList out;
    QSet<QString> seen;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed.toLower())) {
            continue;
        }
        seen.insert(trimmed.toLower());
        out << trimmed;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    return out;
}

// Makes a regular expression that matches exactly this path in any letter case: C:\a.b becomes
// (?i)^C:\\a\.b$. Without the escaping a dot would match any character, and without the anchors a
// longer path could match too.
QString literalPattern(const QString &path)
{
    static const QString meta = QStringLiteral("\\^$.|?*+()[]{}");
    QString escaped;
    for (const QChar c : path) {
        if (meta.contains(c)) {
            escaped += QLatin1Char('\\');
        }
        escaped += c;
    }
    return QStringLiteral("(?i)^") + escaped + QLatin1Char('$');
}

// Appends nothing for a list that is empty after cleaning, so no process rule is ever written with
// an empty condition. All the rules of one call name the same outbound, so their order among
// themselves does not change the route; the order of the calls does.
void appendProcessRules(Json &rules, const QStringList &names, const char *outbound, const QStringList &paths)
{
    const QStringList cleanNames = normalised(names);
    const QStringList cleanPaths = normalised(paths);
    if (!cleanPaths.isEmpty()) {
        rules.push_back(Json{{"process_path", textList(cleanPaths)}, {"action", "route"}, {"outbound", outbound}});
    }
    if (!cleanNames.isEmpty()) {
        rules.push_back(Json{{"process_name", textList(cleanNames)}, {"action", "route"}, {"outbound", outbound}});
    }
    // The exact path rule above can miss a path reported in another letter case; these patterns
    // catch it.
    for (const QString &path : cleanPaths) {
        rules.push_back(Json{{"process_path_regex", Json::array({literalPattern(path).toStdString()})},
                             {"action", "route"},
                             {"outbound", outbound}});
    }
    // "App.exe" gives two single-name rules, "App.exe" and "app.exe"; a name already in lower case
    // gives one.
    QStringList variants;
    for (const QString &name : cleanNames) {
        for (const QString &variant : {name, name.toLower()}) {
            if (!variants.contains(variant)) {
                variants << variant;
            }
        }
    }
    for (const QString &variant : variants) {
        rules.push_back(Json{{"process_name", Json::array({variant.toStdString()})},
                             {"action", "route"},
                             {"outbound", outbound}});
    }
}

QString policyInvalid() { return QStringLiteral("VPN_AMNEZIAWG3_SPLIT_POLICY_INVALID"); }

VpnClientException splitStateInvalid()
{
    return VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_STATE_INVALID"),
                              QStringLiteral("The AWG3 split state journal is invalid"));
}

// Reads an absent or non-string value as empty, which the journal reader then refuses for the
// fields it requires.
QString trimmedText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()).trimmed() : QString();
}

// Blank when unknown, which the scripts take as "not the journal's run".
QString createdText(const WindowsAwg3SplitRouterJournal &journal)
{
    return journal.processCreationTime > 0 ? QString::number(journal.processCreationTime) : QString();
}

// Gives a key for comparing paths as text, without regard to case, separators or dot segments:
// "C:\Run\..\App\X.exe" becomes "c:/app/x.exe".
QString samePathKey(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath())).toLower();
}

} // namespace

// --- configuration ---------------------------------------------------------

QString WindowsAwg3SplitConfigBuilder::buildJson(const QString &appExecutablePath, const QString &appFileName,
                                                 const QStringList &dnsServers, const WindowsAwg3RouteContext &context,
                                                 const VpnSplitTunnelPolicy &policy)
{
    // Checked here as well as in the coordinator, because this function can be called on its own.
    if (!policy.requiresProcessAwareWindowsRuntime()) {
        throw VpnClientException(policyInvalid(), QStringLiteral("AWG3 process-aware split policy is not enabled"));
    }
    QStringList dns;
    for (const QString &server : dnsServers) {
        const QString trimmed = server.trimmed();
        if (!trimmed.isEmpty() && !dns.contains(trimmed)) {
            dns << trimmed;
        }
    }
    if (dns.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_MISSING"),
                                 QStringLiteral("AWG3 split routing requires at least one DNS server"));
    }

    // The engine takes the first rule that decides a route, so order matters. Sniffing comes first
    // because the DNS rule needs the detected protocol. DNS is taken over before the process
    // rules, so lookups of directly routed programs also use the tunnel's server. IPv6 is dropped
    // before them too, so no program rule can let it out.
    Json rules = Json::array();
    rules.push_back(Json{{"action", "sniff"}});
    rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    rules.push_back(Json{{"ip_version", 6}, {"action", "reject"}, {"method", "drop"}});
    // The application itself and the policy's fixed direct programs come before the user's
    // selection. A program in both lists therefore goes direct, even in include-only mode.
    appendProcessRules(rules, {appFileName}, "direct-physical", {appExecutablePath});
    appendProcessRules(rules, policy.directProcessNames, "direct-physical", policy.directExecutablePaths);
    const char *finalOutbound = nullptr;
    // With "browser.exe" selected, the exclude mode sends it to the physical interface and the
    // rest to the tunnel; the include mode does the reverse. The disabled case throws, so the
    // final outbound is set whenever the code below is reached.
    switch (policy.mode) {
    case VpnSplitTunnelMode::excludeSelected:
        appendProcessRules(rules, policy.processNames, "direct-physical", policy.executablePaths);
        finalOutbound = "direct-awg3";
        break;
    case VpnSplitTunnelMode::includeOnly:
        appendProcessRules(rules, policy.processNames, "direct-awg3", policy.executablePaths);
        finalOutbound = "direct-physical";
        break;
    case VpnSplitTunnelMode::disabled:
        throw VpnClientException(policyInvalid(), QStringLiteral("AWG3 process-aware split policy is disabled"));
    }

    Json root = Json::object();
    root["log"] = Json{{"level", "info"}, {"timestamp", true}};
    // Only the first DNS server of the cleaned list is used. Its queries are bound to the tunnel's
    // adapter, and only IPv4 answers are asked for, in line with the dropped IPv6 traffic.
    root["dns"] = Json{{"servers", Json::array({Json{{"type", "udp"},
                                                     {"tag", "dns-awg3"},
                                                     {"server", text(dns.first())},
                                                     {"server_port", 53},
                                                     {"bind_interface", "Tovra-AWG3"}}})},
                       {"final", "dns-awg3"},
                       {"strategy", "ipv4_only"}};
    root["inbounds"] = Json::array({Json{{"type", "tun"},
                                         {"tag", "tun-in"},
                                         {"interface_name", WindowsAwg3SplitRouter::kAdapterName},
                                         {"address", Json::array({"172.20.0.1/30", "fdfe:dcba:9876::1/126"})},
                                         {"mtu", 1400},
                                         {"auto_route", true},
                                         {"strict_route", true},
                                         {"route_address", Json::array({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"})},
                                         {"route_exclude_address",
                                          Json::array({(context.endpointIpv4 + QStringLiteral("/32")).toStdString()})},
                                         {"stack", "mixed"}}});
    // Each outbound is bound to a named interface. Without the binding its connections would
    // follow the system routes, which now lead to this TUN.
    root["outbounds"] = Json::array({Json{{"type", "direct"},
                                          {"tag", "direct-physical"},
                                          {"bind_interface", text(context.physicalInterfaceName)}},
                                     Json{{"type", "direct"}, {"tag", "direct-awg3"}, {"bind_interface", "Tovra-AWG3"}}});
    root["route"] = Json{{"default_domain_resolver", "dns-awg3"}, {"rules", rules}, {"final", finalOutbound}};
    return QString::fromStdString(root.dump(2));
}

// --- journal ---------------------------------------------------------------

WindowsAwg3SplitRouterJournal WindowsAwg3SplitRouterJournal::fromJson(const Json &object)
{
    if (!object.is_object()) {
        throw splitStateInvalid();
    }
    WindowsAwg3SplitRouterJournal journal;
    journal.runId = trimmedText(object, "runId");
    const auto pid = object.find("pid");
    journal.pid = pid == object.end() ? 0 : amneziaWg3LenientInteger(*pid);
    journal.executablePath = trimmedText(object, "executablePath");
    journal.configurationPath = trimmedText(object, "configurationPath");
    journal.launcherLogPath = trimmedText(object, "launcherLogPath");
    const auto created = object.find("processCreationTime");
    // A negative or missing time becomes 0, which stands for unknown and still lets the journal
    // load.
    journal.processCreationTime = created == object.end() ? 0 : std::max<qint64>(0, amneziaWg3LenientInteger(*created));
    // The log path and the creation time may be missing; the other fields are needed to identify
    // the process and clean up after it.
    if (journal.pid <= 0 || journal.runId.isEmpty() || journal.executablePath.isEmpty()
        || journal.configurationPath.isEmpty()) {
        throw splitStateInvalid();
    }
    return journal;
}

// Writes the keys that `fromJson` reads, so a renamed key must change in both places. The adapter
// name is written as well but not read back.
Json WindowsAwg3SplitRouterJournal::toJson() const
{
    return Json{{"runId", text(runId)},
                {"pid", pid},
                {"executablePath", text(executablePath)},
                {"configurationPath", text(configurationPath)},
                {"launcherLogPath", text(launcherLogPath)},
                {"tunInterfaceName", WindowsAwg3SplitRouter::kAdapterName},
                {"processCreationTime", processCreationTime}};
}

// --- router ----------------------------------------------------------------

WindowsAwg3SplitRouter::WindowsAwg3SplitRouter(WindowsTools &tools, TrustedFileStore &files,
                                                           Scheduler &scheduler)
    : _tools(tools)
    , _files(files)
    , _scheduler(scheduler)
{
}

// The exit watcher can outlive the router. It shares this flag and leaves the router's members
// alone once the flag is false.
WindowsAwg3SplitRouter::~WindowsAwg3SplitRouter() { *_alive = false; }

QString WindowsAwg3SplitRouter::_runtimeDirectory() const
{
    return windowsRuntimeDirectory(_tools.environment(), _files,
                                   QStringLiteral("ProgramData is unavailable for AWG3 split routing"));
}

// Empty when no runtime folder can be named. Readers take that as no journal, while writing one
// then fails.
QString WindowsAwg3SplitRouter::_journalPath() const
{
    const QString folder = windowsRuntimeFolderPath(_tools.environment(), _files);
    if (folder.isEmpty()) {
        return {};
    }
    return QDir(folder).filePath(QString::fromLatin1(kJournalFileName));
}

QString WindowsAwg3SplitRouter::_packagedEngine() const
{
    return locatePackagedSingBox(_tools.environment(), QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_MISSING"),
                                 QStringLiteral("sing-box.exe is not packaged for AWG3 split routing"));
}

// Returns the journal only if every check holds; an unreadable, malformed or mismatched one gives
// the same result as none. Callers therefore act on a process or a file only from a verified
// journal.
std::optional<WindowsAwg3SplitRouterJournal> WindowsAwg3SplitRouter::readJournal() const
{
    const QString path = _journalPath();
    if (path.isEmpty() || trustedWindowsRuntimeFolder(_tools.environment(), _files).isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QByteArray> bytes = _files.readSealed(path);
    if (!bytes) {
        return std::nullopt;
    }
    WindowsAwg3SplitRouterJournal journal;
    QString engine;
    try {
        journal = WindowsAwg3SplitRouterJournal::fromJson(parseOutsideJson(bytes->toStdString()));
        engine = _packagedEngine();
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // The elevated process kills the journal's process and deletes its configuration
    // file: both must be this router's own, or the user could aim them elsewhere.
    if (samePathKey(journal.executablePath) != samePathKey(engine)) {
        return std::nullopt;
    }
    const QFileInfo configuration(QDir::fromNativeSeparators(journal.configurationPath));
    // Must accept the names that `start` makes, such as "awg3-split-config-1700000000123000.json";
    // a change to either needs the other.
    static const QRegularExpression configName(
        QRegularExpression::anchoredPattern(QStringLiteral("awg3-split-config-\\d{1,20}\\.json")));
    // The configuration has to lie in the journal's own folder. A file that no longer exists is
    // accepted, because a failed stop deletes the configuration but keeps the journal for another
    // try.
    if (samePathKey(configuration.absolutePath()) != samePathKey(QFileInfo(path).absolutePath())
        || !configName.match(configuration.fileName()).hasMatch()
        || (configuration.exists() && (!configuration.isFile() || configuration.isSymLink()))) {
        return std::nullopt;
    }
    return journal;
}

// A failed write throws, which makes `start` end the engine again: without a journal, a later run
// of the application could not identify the process.
void WindowsAwg3SplitRouter::_persistJournal(const WindowsAwg3SplitRouterJournal &journal)
{
    const QString path = _journalPath();
    if (path.isEmpty() || !_files.writeSealed(path, QByteArray::fromStdString(journal.toJson().dump()))) {
        throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_STATE_INVALID"),
                                 QStringLiteral("The AWG3 split state journal is invalid"), path);
    }
}

// Exit code 0 means that the adapter exists; every other code is read as absent.
QCoro::Task<bool> WindowsAwg3SplitRouter::_adapterExists()
{
    QString script = AmneziaWgTunnelService::adapterExistsScript(QString::fromLatin1(kAdapterName));
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.split-adapter-exists"),
                                                   std::move(script));
    co_return result.exitCode == 0;
}

namespace {

// Common head of both scripts. It ends with code 4 if the id or path is blank, and leaves
// `$process` empty if no process has that id. Windows file times count units of 100 ns, so the
// division by 10 gives whole microseconds: 1234567 becomes 123456. The time in the journal must be
// in that same unit, or no process will ever match.
const char *kIdentifyPrologue =
    "$ErrorActionPreference = 'Stop'\n"
    "$pidText = \"$env:TOVRA_AWG3_SPLIT_PID\".Trim()\n"
    "$expected = \"$env:TOVRA_AWG3_SPLIT_EXE\".Trim()\n"
    "$createdText = \"$env:TOVRA_AWG3_SPLIT_CREATED\".Trim()\n"
    "if (-not $pidText -or -not $expected) { exit 4 }\n"
    "$processId = [int]$pidText\n"
    "$process = Get-CimInstance Win32_Process -Filter \"ProcessId = $processId\" -ErrorAction SilentlyContinue\n"
    // Another run of the same engine (the main tunnel's, or one that took a freed id)
    // has the same path: only the creation time beside the id names the router's run.
    "function Test-SameRun($candidate, $createdText) {\n"
    "  if (-not $createdText -or -not $candidate.CreationDate) { return $false }\n"
    "  $created = [long][math]::Floor($candidate.CreationDate.ToFileTimeUtc() / 10)\n"
    "  return $created -eq [long]$createdText\n"
    "}\n";

} // namespace

// Exit codes: 0 for the recorded run, 1 for no such process, 2 for a path that cannot be read, 3
// for another program or another run, and 4 for missing input.
QString WindowsAwg3SplitRouter::identifyProcessScript()
{
    return QString::fromLatin1(kIdentifyPrologue)
        + QStringLiteral("if (-not $process) { exit 1 }\n"
                         "$actual = \"$($process.ExecutablePath)\".Trim()\n"
                         "if (-not $actual) { exit 2 }\n"
                         "if (-not [string]::Equals([System.IO.Path]::GetFullPath($actual), "
                         "[System.IO.Path]::GetFullPath($expected), [System.StringComparison]::OrdinalIgnoreCase)) { exit 3 }\n"
                         "if (-not (Test-SameRun $process $createdText)) { exit 3 }\n"
                         "exit 0\n");
}

// A process that is already gone counts as success, since nothing is left to end. An unreadable
// path gives 3 and another program or run gives 2; in both cases nothing is stopped.
// `Stop-Process` is reached only after path and creation time both agree.
QString WindowsAwg3SplitRouter::terminateProcessScript()
{
    return QString::fromLatin1(kIdentifyPrologue)
        + QStringLiteral("if (-not $process) { exit 0 }\n"
                         "$actual = \"$($process.ExecutablePath)\".Trim()\n"
                         "if (-not $actual) { exit 3 }\n"
                         "if (-not [string]::Equals([System.IO.Path]::GetFullPath($actual), "
                         "[System.IO.Path]::GetFullPath($expected), [System.StringComparison]::OrdinalIgnoreCase)) { exit 2 }\n"
                         "if (-not (Test-SameRun $process $createdText)) { exit 2 }\n"
                         "Stop-Process -Id $processId -Force\n"
                         "exit 0\n");
}

QCoro::Task<bool> WindowsAwg3SplitRouter::isRunning()
{
    // The held handle answers without a script. The journal is consulted when there is none, for
    // example after the application was restarted while the engine went on.
    if (_process && _running) {
        co_return true;
    }
    const auto journal = readJournal();
    if (!journal) {
        co_return false;
    }
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_SPLIT_PID"), QString::number(journal->pid)},
                                       {QStringLiteral("TOVRA_AWG3_SPLIT_EXE"), journal->executablePath},
                                       {QStringLiteral("TOVRA_AWG3_SPLIT_CREATED"), createdText(*journal)}};
    QString script = identifyProcessScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.split-identify"), std::move(script),
                                                   std::move(environment));
    // Any failing exit code reads as not running; the reason is not told apart here.
    co_return WindowsTools::succeeded(result);
}

// Asks for any trace that needs cleaning up, which is wider than `isRunning`: a journal file
// counts even if `readJournal` would refuse it, and so does an adapter left without a process. The
// adapter comes last because that check has to run a script.
QCoro::Task<bool> WindowsAwg3SplitRouter::hasOwnedState()
{
    if (_process || _running) {
        co_return true;
    }
    const QString journal = _journalPath();
    if (!journal.isEmpty() && QFileInfo::exists(journal)) {
        co_return true;
    }
    const bool adapter = co_await _adapterExists();
    co_return adapter;
}

void WindowsAwg3SplitRouter::_watchExit(std::shared_ptr<RunningProcess> process, QString launcherLogPath,
                                        EngineSecrets secrets)
{
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
    // the coroutine frame, whereas captures would be lost with the lambda object when this method
    // returns.
    auto body = [](WindowsAwg3SplitRouter *router, std::shared_ptr<bool> alive, std::shared_ptr<RunningProcess> watched,
                   QString logPath, EngineSecrets written) -> QCoro::Task<void> {
        const ProcessResult result = co_await watched->finished();
        appendEngineLauncherLog(logPath, result, written);
        // The flag is tested first, as the router may be gone by now. The comparison keeps the
        // late exit of an old process from clearing the state of a newer one.
        if (*alive && router->_process == watched) {
            router->_running = false;
            router->_process.reset();
        }
    };
    detach(body(this, _alive, std::move(process), std::move(launcherLogPath), std::move(secrets)),
           QStringLiteral("awg3 split router exit"));
}

QCoro::Task<void> WindowsAwg3SplitRouter::start(QString configJson)
{
    // Ends an earlier run and waits for its adapter to go. If that fails, the error leaves here
    // and no second engine is started.
    co_await stop(false);
    const QString engineExecutable = _packagedEngine();
    const QString folder = _runtimeDirectory();
    // Milliseconds times 1000, so 1700000000123 gives 1700000000123000: 16 digits, within the 1 to
    // 20 that `readJournal` accepts.
    const QString runId = QString::number(_scheduler.utcNow().toMSecsSinceEpoch() * 1000);
    const QString configuration =
        QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("awg3-split-config-") + runId + QStringLiteral(".json")));
    const QString launcherLog =
        QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("awg3-split-launcher-") + runId + QStringLiteral(".log")));

    const EngineSecrets secrets = EngineSecrets::ofConfiguration(configJson);
    std::exception_ptr failure;
    try {
        // Remembered before the write, so that the rollback also removes a file left by a write
        // that failed.
        _configurationFile = configuration;
        // Held until the router stops: the elevated engine reads it at the check and
        // again when it runs, and the user must not change it in between.
        _configurationHold = _files.writeHeld(configuration, configJson.toUtf8());
        if (!_configurationHold) {
            throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_CONFIG_INVALID"),
                                     QStringLiteral("The generated AWG3 split configuration is invalid"), configuration);
        }
        SingBoxEngine engine(_tools.runner(), engineExecutable);
        // The elevated engine opens the file by path at each of its two reads: the
        // folder is checked again before each.
        _runtimeDirectory();
        const ProcessResult check = co_await engine.check(configuration);
        if (check.exitCode != 0) {
            throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_CONFIG_INVALID"),
                                     QStringLiteral("The generated AWG3 split configuration is invalid"),
                                     engineOutputCause(check, secrets));
        }
        _runtimeDirectory();
        std::unique_ptr<RunningProcess> started = co_await engine.run(configuration, QDir::toNativeSeparators(folder));
        std::shared_ptr<RunningProcess> process(std::move(started));
        // Both members are set before the watcher starts, because it clears them only if it finds
        // its own process there.
        _process = process;
        _running = true;
        _watchExit(process, launcherLog, secrets);
        // The id and creation time exist only once the engine runs, so the journal follows the
        // launch. From here on, another instance of the router can find the process.
        _persistJournal(WindowsAwg3SplitRouterJournal{runId, process->processId(), engineExecutable, configuration,
                                                      launcherLog, process->identity().creationTime});

        const Milliseconds deadline = _scheduler.monotonicNow() + kAdapterWait;
        bool ready = false;
        while (_scheduler.monotonicNow() < deadline) {
            // Both members can change during the awaits below: the watcher clears them on an exit,
            // and a concurrent stop takes the process away. Checking on each turn reports an early
            // exit at once instead of after the full wait.
            if (!_running || _process != process) {
                throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_RUNTIME_EXITED"),
                                         QStringLiteral("The AWG3 split router exited before TUN was ready"));
            }
            const bool adapter = co_await _adapterExists();
            if (adapter) {
                ready = true;
                break;
            }
            co_await _scheduler.sleep(kAdapterPoll);
        }
        if (!ready) {
            throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_TUN_NOT_READY"),
                                     QStringLiteral("The AWG3 process-policy TUN did not become ready in time"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Runs outside the handler because a coroutine cannot await in one. It ignores its own
        // errors so that the first failure is the one reported.
        co_await stop(true);
        std::rethrow_exception(failure);
    }
}

// Asks the process to end, waits up to 4 seconds, then kills its whole tree and waits up to 5
// more. If the exit is still not seen, the second timeout is not caught here and reaches `stop` as
// a failure.
QCoro::Task<void> WindowsAwg3SplitRouter::_endHeldProcess(std::shared_ptr<RunningProcess> process)
{
    process->terminate();
    bool exited = false;
    try {
        co_await withTimeout(process->finished(), kTerminateWait, _scheduler);
        exited = true;
    } catch (const TimeoutError &) {
    }
    if (exited) {
        co_return;
    }
    const ProcessResult killed = co_await _tools.killProcessTree(process->processId());
    if (killed.exitCode != 0) {
        throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_STOP_FAILED"),
                                 QStringLiteral("The AWG3 split router process could not be stopped"),
                                 WindowsTools::outputCause(killed));
    }
    co_await withTimeout(process->finished(), kKillWait, _scheduler);
}

// Ends a process known only from the journal. A refusal by the script, because the id now belongs
// to something else or cannot be checked, becomes an exception, which makes `stop` keep the
// journal.
QCoro::Task<void> WindowsAwg3SplitRouter::_endJournalProcess(WindowsAwg3SplitRouterJournal journal)
{
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_SPLIT_PID"), QString::number(journal.pid)},
                                       {QStringLiteral("TOVRA_AWG3_SPLIT_EXE"), journal.executablePath},
                                       {QStringLiteral("TOVRA_AWG3_SPLIT_CREATED"), createdText(journal)}};
    QString script = terminateProcessScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.split-terminate"), std::move(script),
                                                   std::move(environment));
    if (!WindowsTools::succeeded(result)) {
        throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_STALE_PROCESS_UNSAFE"),
                                 QStringLiteral("A stale AWG3 split process could not be safely identified and removed"),
                                 WindowsTools::outputCause(result));
    }
}

// The adapter can remain for a moment after its process has ended. Without this wait, the next
// start could take the old adapter, which has the same name, for its own and report ready too
// early.
QCoro::Task<void> WindowsAwg3SplitRouter::_waitForAdapterAbsent()
{
    const Milliseconds deadline = _scheduler.monotonicNow() + kAdapterWait;
    while (_scheduler.monotonicNow() < deadline) {
        const bool adapter = co_await _adapterExists();
        if (!adapter) {
            co_return;
        }
        co_await _scheduler.sleep(kAdapterPoll);
    }
    throw VpnClientException(QStringLiteral("VPN_AWG3_SPLIT_TUN_CLEANUP_PENDING"),
                             QStringLiteral("The previous AWG3 split TUN has not been removed yet"));
}

QCoro::Task<void> WindowsAwg3SplitRouter::stop(bool ignoreErrors)
{
    // Taken out before the first await, so the watcher and other callers no longer see this
    // process as current.
    std::shared_ptr<RunningProcess> process = std::exchange(_process, nullptr);
    _running = false;
    // Read before anything is deleted, since the file's contents are needed for both the process
    // and the configuration path.
    const auto journal = readJournal();

    std::exception_ptr failure;
    try {
        // The held process takes precedence, so the journal is not used to end a process when a
        // handle is at hand.
        if (process) {
            co_await _endHeldProcess(process);
        } else if (journal) {
            co_await _endJournalProcess(*journal);
        }
        co_await _waitForAdapterAbsent();
    } catch (...) {
        failure = std::current_exception();
    }

    // The hold is released before the removal, because on Windows a file that is still open may
    // refuse to be deleted.
    _configurationHold.reset();
    if (_configurationFile) {
        QFile::remove(QDir::fromNativeSeparators(*_configurationFile));
        _configurationFile.reset();
    }
    // Covers the configuration of a run that another instance started. If it is the file removed
    // above, this second removal simply finds nothing.
    if (journal) {
        QFile::remove(QDir::fromNativeSeparators(journal->configurationPath));
    }
    // After a failure the journal stays, even when errors are ignored, so that a later stop can
    // still find the process and try again.
    if (!failure) {
        const QString path = _journalPath();
        if (!path.isEmpty()) {
            QFile::remove(path);
        }
    }
    if (failure && !ignoreErrors) {
        std::rethrow_exception(failure);
    }
}

} // namespace tovra
