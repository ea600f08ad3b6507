/*
 * Runs an AmneziaWG 3 tunnel as a Windows service installed by a packaged host program. start
 * validates the configuration, clears any earlier tunnel, pins a host route to the endpoint,
 * installs the service, waits for it, sets DNS and, if the policy asks for it, starts the split
 * coordinator. stop undoes this roughly in reverse, and start also calls it after a failure.
 * Between the two, members hold the verified host path, the pinned route, the configuration file
 * with its hold and the secrets to keep out of messages; a sealed record lets a later process find
 * the route.
 */
#include "core/vpn/windows/amnezia_wg/windows_amnezia_wg3_controller.h"

#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/windows/amnezia_wg/amnezia_wg3_packaged_integrity.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "engine/async/scheduler.h"
#include "platform/bounded_json.h"
#include "platform/desktop_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// 'Stop' makes a cmdlet's error end the script, so a failed step is not passed over by the next
// one; places where an absence is normal override it with SilentlyContinue. Progress records are
// silenced to keep them out of the captured output.
const char *kPreamble = "$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n";

// The bodies are read as Latin-1, so they have to stay plain ASCII.
QString script(const char *body) { return QString::fromLatin1(kPreamble) + QString::fromLatin1(body); }

VpnClientException routeFailed(const QString &message, std::any cause = {})
{
    return VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_ROUTE_FAILED"), message, std::move(cause));
}

QString hostFolderPath(const QString &base, const char *relative)
{
    // The relative parts are written with forward slashes; a base of C:/App and "amneziawg3/x.exe"
    // become C:\App\amneziawg3\x.exe on Windows.
    return QDir::toNativeSeparators(QDir::cleanPath(base + QLatin1Char('/') + QString::fromLatin1(relative)));
}

} // namespace

namespace {

const QRegularExpression &sha256Pattern()
{
    // Anchored, so the whole text must be 64 digits and not merely contain them. Only lower case
    // matches, which is why callers lower-case a digest before they test it.
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    return hex;
}

// The build settings' name of each packaged file, in the order the files are checked.
struct PackagedFile {
    const char *fileName;
    const char *setting;
    AmneziaWg3RuntimeIntegrity::File AmneziaWg3RuntimeIntegrity::*member;
};
// `setting` is a prefix that gets _SIZE or _SHA256 appended. The member pointer lets reading the
// settings and checking for gaps walk the same table, so a new file needs a row here as well as a
// check of its own in _verifyRuntimeIntegrity.
constexpr PackagedFile kPackagedFiles[] = {
    {"tunnel.dll", "TOVRA_AWG3_TUNNEL_DLL", &AmneziaWg3RuntimeIntegrity::tunnelLibrary},
    {"tovra-awg3-service-host.exe", "TOVRA_AWG3_SERVICE_HOST", &AmneziaWg3RuntimeIntegrity::serviceHost},
    {"wintun.dll", "TOVRA_AWG3_WINTUN_DLL", &AmneziaWg3RuntimeIntegrity::wintunLibrary},
};

} // namespace

bool AmneziaWg3RuntimeIntegrity::File::isSet() const
{
    // A size of 0 counts as set; a negative size, or a digest that is not 64 lower-case hex
    // digits, does not.
    return size >= 0 && sha256Pattern().match(sha256).hasMatch();
}

AmneziaWg3RuntimeIntegrity AmneziaWg3RuntimeIntegrity::fromBuildSettings(const QMap<QString, QString> &settings)
{
    AmneziaWg3RuntimeIntegrity integrity;
    for (const PackagedFile &file : kPackagedFiles) {
        const QString setting = QString::fromLatin1(file.setting);
        bool numeric = false;
        const QString sizeText = settings.value(setting + QStringLiteral("_SIZE")).trimmed();
        const qint64 size = sizeText.toLongLong(&numeric);
        const QString digest = settings.value(setting + QStringLiteral("_SHA256")).trimmed().toLower();
        // Size and digest are taken as a pair or not at all. A size of "1024" beside a digest of
        // 63 digits leaves the entry as it was constructed, and no error is raised here.
        if (numeric && size >= 0 && sha256Pattern().match(digest).hasMatch()) {
            integrity.*file.member = File{size, digest};
        }
    }
    return integrity;
}

QMap<QString, QString> AmneziaWg3RuntimeIntegrity::packagedBuildSettings()
{
    // QStringLiteral needs a string literal, so the build has to define each of these macros as
    // quoted text, the sizes included.
    return {
        {QStringLiteral("TOVRA_AWG3_SERVICE_HOST_SIZE"), QStringLiteral(TOVRA_AWG3_SERVICE_HOST_SIZE)},
        {QStringLiteral("TOVRA_AWG3_SERVICE_HOST_SHA256"), QStringLiteral(TOVRA_AWG3_SERVICE_HOST_SHA256)},
        {QStringLiteral("TOVRA_AWG3_TUNNEL_DLL_SIZE"), QStringLiteral(TOVRA_AWG3_TUNNEL_DLL_SIZE)},
        {QStringLiteral("TOVRA_AWG3_TUNNEL_DLL_SHA256"), QStringLiteral(TOVRA_AWG3_TUNNEL_DLL_SHA256)},
        {QStringLiteral("TOVRA_AWG3_WINTUN_DLL_SIZE"), QStringLiteral(TOVRA_AWG3_WINTUN_DLL_SIZE)},
        {QStringLiteral("TOVRA_AWG3_WINTUN_DLL_SHA256"), QStringLiteral(TOVRA_AWG3_WINTUN_DLL_SHA256)},
    };
}

// Reads both the sealed record and the output of the route script. A missing or wrongly typed text
// becomes empty, a missing number 0 and a missing flag false, and the check at the end then
// decides what is indispensable. runId and bootId are not part of that check, because the script
// does not print them and _prepareEndpointBypass fills them in afterwards.
AmneziaWg3EndpointBypassState AmneziaWg3EndpointBypassState::fromJson(const Json &object)
{
    if (!object.is_object()) {
        throw routeFailed(QStringLiteral("The endpoint route state is invalid"));
    }
    AmneziaWg3EndpointBypassState state;
    const auto text = [&](const char *key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()).trimmed()
                                                     : QString();
    };
    state.destinationPrefix = text("destinationPrefix");
    state.nextHop = text("nextHop");
    const auto index = object.find("interfaceIndex");
    state.interfaceIndex = index == object.end() ? 0 : amneziaWg3LenientInteger(*index);
    const auto added = object.find("addedByController");
    // Only a real JSON true counts. The string "true" reads as false, and a route that is not
    // marked as added is not removed.
    state.addedByController = added != object.end() && added->is_boolean() && added->get<bool>();
    const auto metric = object.find("routeMetric");
    state.routeMetric = metric == object.end() ? 0 : amneziaWg3LenientInteger(*metric);
    state.policyStore = text("policyStore");
    state.runId = text("runId");
    state.bootId = text("bootId");
    static const QRegularExpression prefix(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d{1,3}(?:\\.\\d{1,3}){3}/32")));
    // Only a single-host prefix passes, so a record ending in /24 is refused and a removal cannot
    // reach a whole network. For an added route the metric and the store matter too, since
    // removeEndpointScript matches on the metric and removes from ActiveStore; a route that was
    // merely found may have metric 0, because nothing will be removed for it.
    if (!prefix.match(state.destinationPrefix).hasMatch() || state.interfaceIndex <= 0 || state.nextHop.isEmpty()
        || (state.addedByController && (state.routeMetric <= 0 || state.policyStore != u"ActiveStore"))) {
        throw routeFailed(QStringLiteral("The endpoint route state is invalid"));
    }
    return state;
}

Json AmneziaWg3EndpointBypassState::toJson() const
{
    // The keys have to match those fromJson looks up, or the record is refused or ignored when it
    // is read back.
    return Json{{"destinationPrefix", destinationPrefix.toStdString()},
                {"interfaceIndex", interfaceIndex},
                {"nextHop", nextHop.toStdString()},
                {"addedByController", addedByController},
                {"routeMetric", routeMetric},
                {"policyStore", policyStore.toStdString()},
                {"runId", runId.toStdString()},
                {"bootId", bootId.toStdString()}};
}

WindowsAmneziaWg3Controller::WindowsAmneziaWg3Controller(WindowsTools &tools, TrustedFileStore &files,
                                                         Scheduler &scheduler, Options options)
    : routeContextResolver(tools)
    , splitCoordinator(tools, files, scheduler)
    , _tools(tools)
    , _files(files)
    , _scheduler(scheduler)
    , _tunnel(tools, scheduler, QString::fromLatin1(kServiceName), QString::fromLatin1(kAdapterName),
              QStringLiteral("awg3.adapter-exists"))
    , _options(std::move(options))
{
}

// --- scripts ---------------------------------------------------------------

QString WindowsAmneziaWg3Controller::hashScript()
{
    // The path comes through the environment and -LiteralPath, so brackets in a folder name are
    // not taken as wildcards. Get-FileHash prints upper-case digits, hence the lower-casing. If
    // hashing fails, no digest is printed, and _verifyRuntimeFile refuses the file for that.
    return QStringLiteral("(Get-FileHash -Algorithm SHA256 -LiteralPath $env:TOVRA_AWG3_HASH_TARGET).Hash.ToLowerInvariant()");
}

// Resolves the host to one IPv4 address, asks Windows which route leads there now, and pins that
// choice as a /32 route. The longest prefix wins in routing, so the encrypted packets keep leaving
// through the physical interface once the tunnel brings its wider routes; without it they could be
// sent into the tunnel itself. It has to run before the tunnel is up, as it refuses an endpoint
// whose best route already uses an adapter named like a VPN one.
QString WindowsAmneziaWg3Controller::prepareEndpointScript()
{
    // Find-NetRoute returns address and route objects together, and the filter on NextHop keeps
    // the route. A /32 that already has the same interface and gateway is reused and reported as
    // not added, so it outlives the run; a different one for the same address fails the script. A
    // new route gets metric 1 and goes into ActiveStore, which a reboot empties. The last lookup
    // confirms that Windows really selects the route, and one added a moment ago is taken back if
    // it does not.
    return script(
        "$hostName = \"$env:TOVRA_AWG3_ENDPOINT_HOST\".Trim()\n"
        "$parsed = $null\n"
        "if ([System.Net.IPAddress]::TryParse($hostName, [ref]$parsed)) {\n"
        "  if ($parsed.AddressFamily -ne [System.Net.Sockets.AddressFamily]::InterNetwork) { throw 'AWG3 endpoint must resolve to IPv4' }\n"
        "  $address = $parsed.ToString()\n"
        "} else {\n"
        "  $address = Resolve-DnsName -Name $hostName -Type A | Where-Object { $_.IPAddress } |\n"
        "    Select-Object -ExpandProperty IPAddress -Unique | Select-Object -First 1\n"
        "  if (-not $address) { throw 'AWG3 endpoint IPv4 resolution failed' }\n"
        "}\n"
        "$prefix = \"$address/32\"\n"
        "$best = Find-NetRoute -RemoteIPAddress $address | Where-Object { $_.PSObject.Properties['NextHop'] } | Select-Object -First 1\n"
        "if (-not $best) { throw 'Physical endpoint route not found' }\n"
        "$index = [int]$best.InterfaceIndex\n"
        "$gateway = \"$($best.NextHop)\".Trim()\n"
        "if (-not $gateway -or $gateway -eq '0.0.0.0') { throw 'Physical endpoint route has no gateway' }\n"
        "$alias = (Get-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4).InterfaceAlias\n"
        "if (\"$alias\" -match '(?i)(AWG|WireGuard|Tovra-AWG3)') { throw 'Endpoint is already routed through a VPN adapter' }\n"
        "$existing = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -ErrorAction SilentlyContinue)\n"
        "$same = $existing | Where-Object { $_.InterfaceIndex -eq $index -and \"$($_.NextHop)\".Trim() -eq $gateway }\n"
        "$added = $false\n"
        "$metric = 0\n"
        "if (-not $same) {\n"
        "  if ($existing.Count -gt 0) { throw 'Conflicting endpoint /32 route already exists' }\n"
        "  New-NetRoute -DestinationPrefix $prefix -InterfaceIndex $index -NextHop $gateway -RouteMetric 1 -PolicyStore ActiveStore | Out-Null\n"
        "  $added = $true\n"
        "  $metric = 1\n"
        "} else {\n"
        "  $metric = [int](@($same)[0].RouteMetric)\n"
        "}\n"
        "$check = Find-NetRoute -RemoteIPAddress $address | Where-Object { $_.PSObject.Properties['NextHop'] } | Select-Object -First 1\n"
        "if (-not $check -or $check.InterfaceIndex -ne $index -or \"$($check.NextHop)\".Trim() -ne $gateway) {\n"
        "  if ($added) { Remove-NetRoute -DestinationPrefix $prefix -InterfaceIndex $index -NextHop $gateway -Confirm:$false }\n"
        "  throw 'Endpoint /32 route is not selected'\n"
        "}\n"
        "[ordered]@{ destinationPrefix = $prefix; interfaceIndex = $index; nextHop = $gateway; addedByController = $added;\n"
        "  routeMetric = $metric; policyStore = 'ActiveStore' } | ConvertTo-Json -Compress\n");
}

// One script block does the matching for the persistent check, the removal and the final look, so
// the three cannot disagree. Finding no such route is a success, so running the script again does
// no harm; a match in the persistent store ends it with exit code 0 and nothing removed.
QString WindowsAmneziaWg3Controller::removeEndpointScript()
{
    // Only the route the run added: the same gateway and metric, in the active store
    // alone. One that is kept in the persistent store as well was made by someone else.
    return script(
        "$prefix = \"$env:TOVRA_AWG3_ROUTE_PREFIX\".Trim()\n"
        "$index = [int]$env:TOVRA_AWG3_ROUTE_IFINDEX\n"
        "$gateway = \"$env:TOVRA_AWG3_ROUTE_NEXTHOP\".Trim()\n"
        "$metric = [int]$env:TOVRA_AWG3_ROUTE_METRIC\n"
        "$match = { param($r) $r.InterfaceIndex -eq $index -and \"$($r.NextHop)\".Trim() -eq $gateway -and [int]$r.RouteMetric -eq $metric }\n"
        "$persistent = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore PersistentStore -ErrorAction SilentlyContinue |\n"
        "  Where-Object { & $match $_ })\n"
        "if ($persistent.Count -gt 0) { exit 0 }\n"
        "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore ActiveStore -ErrorAction SilentlyContinue |\n"
        "  Where-Object { & $match $_ } | Remove-NetRoute -Confirm:$false\n"
        "$left = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $prefix -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { & $match $_ }\n"
        "if ($left) { throw 'Endpoint /32 route cleanup incomplete' }\n"
        "exit 0\n");
}

// Finding the adapter and assigning the servers share one deadline of 8 seconds: an adapter that
// appears after 3 leaves 5 for the assignment, and the whole stays well below the script time-out.
// Each pass assigns and then reads back, so an error or a missing entry is tried again after 100
// ms, and the last reason ends up in the final message. Addresses are parsed before they are
// compared, so two spellings of one IPv6 address count as equal.
QString WindowsAmneziaWg3Controller::applyDnsScript()
{
    // Each server is confirmed among the adapter's servers of its own address family:
    // an IPv6 server never shows up in the IPv4 list.
    return script(
        "$alias = \"$env:TOVRA_AWG3_DNS_ALIAS\".Trim()\n"
        "if (-not $alias) { throw 'AWG3 DNS adapter alias is missing' }\n"
        "$servers = @(ConvertFrom-Json $env:TOVRA_AWG3_DNS_SERVERS_JSON | ForEach-Object { \"$_\".Trim() } | Where-Object { $_ })\n"
        "if ($servers.Count -eq 0) { throw 'No DNS servers supplied' }\n"
        "$deadline = [DateTime]::UtcNow.AddSeconds(8)\n"
        "$adapter = $null\n"
        "while (-not $adapter -and [DateTime]::UtcNow -lt $deadline) {\n"
        "  $adapter = Get-NetAdapter -Name $alias -IncludeHidden -ErrorAction SilentlyContinue\n"
        "  if (-not $adapter) { Start-Sleep -Milliseconds 100 }\n"
        "}\n"
        "if (-not $adapter) { throw \"AWG3 DNS adapter was not found: $alias\" }\n"
        "$index = $adapter.ifIndex\n"
        "$lastError = ''\n"
        "while ([DateTime]::UtcNow -lt $deadline) {\n"
        "  try {\n"
        "    Set-DnsClientServerAddress -InterfaceIndex $index -ServerAddresses $servers\n"
        "    $missing = @()\n"
        "    foreach ($server in $servers) {\n"
        "      $wanted = [System.Net.IPAddress]::Parse($server)\n"
        "      $family = if ($wanted.AddressFamily -eq [System.Net.Sockets.AddressFamily]::InterNetworkV6) { 'IPv6' } else { 'IPv4' }\n"
        "      $have = @((Get-DnsClientServerAddress -InterfaceIndex $index -AddressFamily $family).ServerAddresses |\n"
        "        ForEach-Object { [System.Net.IPAddress]::Parse($_).ToString() })\n"
        "      if ($have -notcontains $wanted.ToString()) { $missing += $server }\n"
        "    }\n"
        "    if ($missing.Count -eq 0) { exit 0 }\n"
        "    $lastError = 'DNS assignment missing: ' + ($missing -join ',')\n"
        "  } catch { $lastError = $_.Exception.Message }\n"
        "  Start-Sleep -Milliseconds 100\n"
        "}\n"
        "throw \"AWG3 DNS assignment failed on ifIndex=$index alias=$alias : $lastError\"\n");
}

// An adapter that is already gone counts as done. Resetting drops the fixed servers and returns
// the interface to automatic ones.
QString WindowsAmneziaWg3Controller::resetDnsScript()
{
    return script(
        "$adapter = Get-NetAdapter -Name \"$env:TOVRA_AWG3_DNS_ALIAS\" -IncludeHidden -ErrorAction SilentlyContinue\n"
        "if ($adapter) { Set-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -ResetServerAddresses }\n"
        "exit 0\n");
}

// --- files -----------------------------------------------------------------

QString WindowsAmneziaWg3Controller::_runtimeDirectory() const
{
    return windowsRuntimeDirectory(_tools.environment(), _files,
                                   QStringLiteral("ProgramData is unavailable for the AmneziaWG 3 runtime"));
}

QString WindowsAmneziaWg3Controller::_endpointBypassStateFile() const
{
    // Goes through _runtimeDirectory, so asking for the path may throw; _removeEndpointBypass is
    // prepared for that.
    return QDir(_runtimeDirectory()).filePath(QString::fromLatin1(kEndpointStateFileName));
}

// A missing, malformed or outdated record all give nothing, and no error reaches the caller: a bad
// record must not keep the user from connecting or disconnecting. _removeEndpointBypass deletes
// the file in those cases too.
std::optional<AmneziaWg3EndpointBypassState> WindowsAmneziaWg3Controller::_loadEndpointBypassState() const
{
    try {
        // The elevated stop removes the route this names: a record the user could have
        // written would let it delete a route of theirs.
        const std::optional<QByteArray> bytes = _files.readSealed(_endpointBypassStateFile());
        if (!bytes) {
            return std::nullopt;
        }
        const AmneziaWg3EndpointBypassState state =
            AmneziaWg3EndpointBypassState::fromJson(parseOutsideJson(bytes->toStdString()));
        // A record of a run whose route is already gone names only a route of the
        // same address that someone else may have added since: one whose run ended
        // here, or one of an earlier boot (a reboot took its route away). A record
        // without a boot, as earlier versions wrote it, cannot show that its route
        // still stands, so it is only cleared: at worst our route stays until the
        // next reboot, never is a route of the user's removed.
        const QString boot = _files.bootId();
        // The empty boot is tested on its own: if the current boot id cannot be read, a record
        // without one would otherwise compare as equal and pass.
        if (state.runId.isEmpty() || _endedRuns.contains(state.runId) || boot.isEmpty() || state.bootId != boot) {
            return std::nullopt;
        }
        return state;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void WindowsAmneziaWg3Controller::_persistEndpointBypassState(const AmneziaWg3EndpointBypassState &state)
{
    const QString path = _endpointBypassStateFile();
    // A failed write is an error and not a warning, because without the record a later process
    // could not find the route to remove it.
    if (!_files.writeSealed(path, QByteArray::fromStdString(state.toJson().dump()))) {
        throw routeFailed(QStringLiteral("The physical route to the AmneziaWG 3 endpoint could not be prepared"), path);
    }
}

void WindowsAmneziaWg3Controller::_deleteConfiguration()
{
    // Released first, because Windows can refuse to delete a file that is still held open.
    _configurationHold.reset();
    if (_configurationFile) {
        // The path was stored with backslashes for the host's command line, while Qt's file
        // functions work with forward slashes.
        QFile::remove(QDir::fromNativeSeparators(*_configurationFile));
        _configurationFile.reset();
    }
    // A run that ended between writing its configuration and the service taking it
    // left the private key behind, here or in the user's folder of earlier versions;
    // only files of our own name pattern go.
    static const QRegularExpression leftover(
        QRegularExpression::anchoredPattern(QStringLiteral("Tovra-AWG3-\\d+\\.conf")));
    removeLegacyWindowsRuntimeFiles(_tools.environment(), _files, leftover);
    const QString folder = trustedWindowsRuntimeFolder(_tools.environment(), _files);
    // Without a folder that passes as trusted there is nothing to search, and the file named above
    // has been dealt with already.
    if (folder.isEmpty()) {
        return;
    }
    const QDir runtime(folder);
    for (const QString &name : runtime.entryList({QStringLiteral("Tovra-AWG3-*.conf")}, QDir::Files | QDir::Hidden)) {
        // The name filter is only a coarse first pass. It would also let through
        // "Tovra-AWG3-notes.conf", which the pattern refuses because only digits may stand before
        // the extension.
        if (leftover.match(name).hasMatch()) {
            QFile::remove(runtime.filePath(name));
        }
    }
}

// --- host ------------------------------------------------------------------

QCoro::Task<void> WindowsAmneziaWg3Controller::_verifyRuntimeFile(QString path, AmneziaWg3RuntimeIntegrity::File expected)
{
    const QString name = QFileInfo(QDir::fromNativeSeparators(path)).fileName();
    const QString code = QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID");
    const QString message = QStringLiteral("The packaged AmneziaWG 3 Windows runtime failed integrity validation");
    // The size is compared first because it costs no child process. A file that does not exist has
    // size 0 in Qt and normally fails here already.
    const qint64 actualSize = QFileInfo(QDir::fromNativeSeparators(path)).size();
    if (actualSize != expected.size) {
        throw VpnClientException(code, message,
                                 name + QStringLiteral(" length mismatch: expected=") + QString::number(expected.size)
                                     + QStringLiteral(" actual=") + QString::number(actualSize));
    }
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_HASH_TARGET"), path}};
    QString body = hashScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.hash"), std::move(body),
                                                   std::move(environment));
    const QString digest = QString::fromUtf8(result.standardOutput).trimmed().toLower();
    // Three things have to hold: the run succeeded, its output is nothing but a digest, and that
    // digest is the expected one. Both sides are lower case by now, so a plain comparison is
    // enough.
    if (!WindowsTools::succeeded(result) || !sha256Pattern().match(digest).hasMatch()
        || digest != expected.sha256) {
        throw VpnClientException(code, message,
                                 name + QStringLiteral(" SHA-256 mismatch: expected=") + expected.sha256
                                     + QStringLiteral(" actual=") + digest + QStringLiteral(" stderr=")
                                     + QString::fromUtf8(result.standardError));
    }
}

// Looks for gaps in the expected values first, so an incomplete build fails before any hash is
// computed, and then checks the host and the two libraries beside it. It runs when the host is
// located and once more in start, just before the install.
QCoro::Task<void> WindowsAmneziaWg3Controller::_verifyRuntimeIntegrity(QString hostExecutable)
{
    // A build without the packaged files' sizes and digests runs none of them.
    for (const PackagedFile &file : kPackagedFiles) {
        if (!(_options.integrity.*file.member).isSet()) {
            const QString setting = QString::fromLatin1(file.setting);
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_INTEGRITY_INVALID"),
                                     QStringLiteral("The packaged AmneziaWG 3 Windows runtime failed integrity validation"),
                                     QString::fromLatin1(file.fileName)
                                         + QStringLiteral(" has no expected size and SHA-256 in this build (set ")
                                         + setting + QStringLiteral("_SIZE and ") + setting + QStringLiteral("_SHA256)"));
        }
    }
    const QString folder = QFileInfo(QDir::fromNativeSeparators(hostExecutable)).absolutePath();
    // The libraries are taken from the host's own folder, not from a search path, so the files
    // checked are those that lie next to the program to be started.
    const auto file = [&](const char *name) { return QDir::toNativeSeparators(QDir(folder).filePath(QString::fromLatin1(name))); };
    co_await _verifyRuntimeFile(file("tunnel.dll"), _options.integrity.tunnelLibrary);
    co_await _verifyRuntimeFile(hostExecutable, _options.integrity.serviceHost);
    co_await _verifyRuntimeFile(file("wintun.dll"), _options.integrity.wintunLibrary);
}

QCoro::Task<QString> WindowsAmneziaWg3Controller::_locateHostExecutable()
{
    const QString ownFolder = QFileInfo(_tools.environment().executablePath()).absolutePath();
    QStringList candidates{hostFolderPath(ownFolder, "amneziawg3/tovra-awg3-service-host.exe")};
    // Folders below the current directory depend on where the process was started, so they are
    // tried only when the option asks for them, and after the packaged folder.
    if (_options.developmentCandidates) {
        const QString cwd = QDir::currentPath();
        candidates << hostFolderPath(cwd, "windows/amneziawg3/tovra-awg3-service-host.exe")
                   << hostFolderPath(cwd, "app/windows/amneziawg3/tovra-awg3-service-host.exe")
                   << hostFolderPath(cwd, "build/windows/x64/runner/Release/amneziawg3/tovra-awg3-service-host.exe");
    }
    for (const QString &candidate : candidates) {
        const QFileInfo host(QDir::fromNativeSeparators(candidate));
        const QDir folder = host.absoluteDir();
        // A folder counts only when all three files are in it; an incomplete one is passed over
        // for the next candidate.
        if (host.isFile() && QFileInfo(folder.filePath(QStringLiteral("tunnel.dll"))).isFile()
            && QFileInfo(folder.filePath(QStringLiteral("wintun.dll"))).isFile()) {
            const QString absolute = QDir::toNativeSeparators(host.absoluteFilePath());
            // A complete folder that fails this check ends the search with its error. Later
            // candidates are not tried, so a damaged runtime is reported and not quietly replaced
            // by another copy.
            co_await _verifyRuntimeIntegrity(absolute);
            co_return absolute;
        }
    }
    throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_RUNTIME_MISSING"),
                             QStringLiteral("The packaged AmneziaWG 3 Windows runtime is incomplete"),
                             candidates.join(QStringLiteral("; ")));
}

QCoro::Task<void> WindowsAmneziaWg3Controller::initialize()
{
    // Both start and stop come through here. The path is stored only after the check has passed,
    // so a failed attempt is repeated on the next call, while a successful one is not searched for
    // again.
    if (!_hostExecutable) {
        const QString located = co_await _locateHostExecutable();
        _hostExecutable = located;
    }
    // Picks up a route that an earlier process pinned during the same boot and did not remove, so
    // that the next stop can take it away.
    if (!_endpointBypass) {
        _endpointBypass = _loadEndpointBypassState();
    }
}

// --- service ---------------------------------------------------------------

QCoro::Task<bool> WindowsAmneziaWg3Controller::serviceExists()
{
    const bool exists = co_await _tunnel.exists();
    co_return exists;
}

QCoro::Task<bool> WindowsAmneziaWg3Controller::isRunning()
{
    const bool service = co_await _tunnel.isRunning();
    if (!service) {
        co_return false;
    }
    const bool owned = co_await splitCoordinator.hasOwnedState();
    // No owned split state means a tunnel without split routing, and the service alone decides.
    // With such state the router must run as well: a live service with a dead router reads as not
    // running.
    if (!owned) {
        co_return true;
    }
    const bool router = co_await splitCoordinator.isRunning();
    co_return router;
}

QCoro::Task<void> WindowsAmneziaWg3Controller::_waitForTunnelRemoval()
{
    // Judges the outcome and not the uninstall command, so a service that Windows removes with a
    // delay still counts once it and its adapter are gone.
    co_await _tunnel.waitForRemoval({QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_CLEANUP_PENDING"),
                                     QStringLiteral("The previous Tovra AmneziaWG 3 service or adapter has not been "
                                                    "removed yet. Wait a few seconds and try again.")});
}

// Drops blanks, brings each address into Qt's own spelling and removes repeats while keeping the
// order, so the first server stays first. One bad entry refuses the whole list instead of being
// skipped.
QStringList WindowsAmneziaWg3Controller::_validatedDnsServers(const QStringList &servers)
{
    QStringList out;
    for (const QString &entry : servers) {
        const QString trimmed = entry.trimmed();
        if (trimmed.isEmpty()) {
            continue;
        }
        // Written-out forms only: Qt's parser would take "010.1.1.1" as octal and
        // "1.1" as 1.0.0.1, and the tunnel would get another server than the text names.
        QHostAddress address;
        if (!isLiteralIpAddress(trimmed) || !address.setAddress(trimmed)) {
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_INVALID"),
                                     QStringLiteral("The AmneziaWG 3 DNS configuration is invalid"), trimmed);
        }
        const QString canonical = address.toString();
        // Compared after the conversion, so a long and a short spelling of the same IPv6 address
        // leave one entry.
        if (!out.contains(canonical)) {
            out << canonical;
        }
    }
    // Also reached when the list held nothing but blanks. Starting without DNS servers is refused
    // here, before anything on the system has changed.
    if (out.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_MISSING"),
                                 QStringLiteral("The AmneziaWG 3 configuration does not contain DNS servers"));
    }
    return out;
}

QCoro::Task<void> WindowsAmneziaWg3Controller::_prepareEndpointBypass(QString host, QString runId)
{
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_INVALID"),
                                 QStringLiteral("The AmneziaWG 3 endpoint is missing"));
    }
    // The host name reaches the script as an environment value, so whatever the configuration
    // contains is not parsed as script text.
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_ENDPOINT_HOST"), trimmed}};
    QString body = prepareEndpointScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.endpoint-route"), std::move(body),
                                                   std::move(environment));
    if (!WindowsTools::succeeded(result)) {
        throw routeFailed(QStringLiteral("The physical route to the AmneziaWG 3 endpoint could not be prepared"),
                          WindowsTools::outputCause(result));
    }
    Json object;
    try {
        object = parseOutsideJson(QString::fromUtf8(result.standardOutput).trimmed().toStdString());
    } catch (const JsonInputError &error) {
        throw routeFailed(QStringLiteral("The endpoint route probe returned invalid metadata"), QString::fromUtf8(error.what()));
    }
    if (!object.is_object()) {
        throw routeFailed(QStringLiteral("The endpoint route probe returned incomplete metadata"));
    }
    AmneziaWg3EndpointBypassState state = AmneziaWg3EndpointBypassState::fromJson(object);
    // The script knows nothing of runs or boots. These two marks later tell a record whose route
    // may still stand from one that has outlived its run or a reboot.
    state.runId = runId;
    state.bootId = _files.bootId();
    // Stored in memory before the record is written: if the write throws, start calls stop, and
    // stop still knows the route and can remove it.
    _endpointBypass = state;
    _persistEndpointBypassState(state);
}

QCoro::Task<void> WindowsAmneziaWg3Controller::_removeEndpointBypass()
{
    // Taken out of the member at once, so a second call does not try to remove the same route
    // again from memory.
    std::optional<AmneziaWg3EndpointBypassState> state = std::exchange(_endpointBypass, std::nullopt);
    QString stateFile;
    try {
        // No runtime folder means no record to read or delete, but a route known from memory is
        // still removed below.
        stateFile = _endpointBypassStateFile();
    } catch (const VpnClientException &) {
    }
    // Needed when initialize failed before it came to the record, for example because the packaged
    // files did not pass their check.
    if (!state && !stateFile.isEmpty()) {
        state = _loadEndpointBypassState();
    }
    std::exception_ptr failure;
    // Noted before the removal and whatever its outcome. If the record file cannot be deleted
    // afterwards, _loadEndpointBypassState still ignores it in this process, and a route of the
    // same address that someone adds later is left alone.
    if (state && !state->runId.isEmpty() && !_endedRuns.contains(state->runId)) {
        _endedRuns << state->runId;
    }
    // A route that existed before the run was only borrowed and stays.
    if (state && state->addedByController) {
        try {
            QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_ROUTE_PREFIX"), state->destinationPrefix},
                                               {QStringLiteral("TOVRA_AWG3_ROUTE_IFINDEX"), QString::number(state->interfaceIndex)},
                                               {QStringLiteral("TOVRA_AWG3_ROUTE_NEXTHOP"), state->nextHop},
                                               {QStringLiteral("TOVRA_AWG3_ROUTE_METRIC"), QString::number(state->routeMetric)}};
            QString body = removeEndpointScript();
            const ProcessResult result = co_await AmneziaWgTunnelService::runScript(
                _tools, QStringLiteral("awg3.endpoint-route-remove"), std::move(body), std::move(environment));
            if (!WindowsTools::succeeded(result)) {
                throw VpnClientException(
                    QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_ROUTE_CLEANUP_FAILED"),
                    QStringLiteral("The temporary physical route to the AmneziaWG 3 endpoint could not be removed"),
                    WindowsTools::outputCause(result));
            }
        } catch (...) {
            // Kept until the record has been deleted too, so that a failed script does not leave
            // the file behind.
            failure = std::current_exception();
        }
    }
    if (!stateFile.isEmpty()) {
        QFile::remove(stateFile);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> WindowsAmneziaWg3Controller::_applyTunnelDns(QStringList servers)
{
    // The list travels as JSON in one environment variable.
    Json list = Json::array();
    for (const QString &server : servers) {
        list.push_back(server.toStdString());
    }
    // The adapter is looked up by the tunnel name, the same one that start passes to the host at
    // install.
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_DNS_ALIAS"), QString::fromLatin1(kTunnelName)},
                                       {QStringLiteral("TOVRA_AWG3_DNS_SERVERS_JSON"), QString::fromStdString(list.dump())}};
    QString body = applyDnsScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.dns-apply"), std::move(body),
                                                   std::move(environment));
    if (!WindowsTools::succeeded(result)) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_DNS_APPLY_FAILED"),
                                 QStringLiteral("The DNS servers could not be assigned to the AmneziaWG 3 adapter"),
                                 WindowsTools::outputCause(result));
    }
}

QCoro::Task<void> WindowsAmneziaWg3Controller::_resetTunnelDns()
{
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_DNS_ALIAS"), QString::fromLatin1(kTunnelName)}};
    QString body = resetDnsScript();
    try {
        // The result is not looked at, so a script that fails does not hold up the teardown any
        // more than one that cannot be started.
        co_await AmneziaWgTunnelService::runScript(_tools, QStringLiteral("awg3.dns-reset"), std::move(body),
                                                   std::move(environment));
    } catch (const std::exception &) {
        // The adapter goes away with the service; a reset that cannot run is harmless.
    }
}

// --- start and stop ----------------------------------------------------------

QCoro::Task<void> WindowsAmneziaWg3Controller::start(QString configText, VpnSplitTunnelPolicy policy)
{
    // Everything before the stop below only reads and checks, so a bad configuration or DNS list
    // is refused while a tunnel that may be running is left untouched.
    co_await initialize();
    AmneziaWgQuickConfig::validate(configText);
    const WireGuardQuickConfig config = WireGuardQuickConfig::parse(configText);
    const QStringList dnsServers = _validatedDnsServers(config.dnsServers);
    const bool splitRouting = policy.requiresProcessAwareWindowsRuntime();

    // Errors are ignored because the wait that follows gives the real answer: if the old service
    // or adapter is still there after the time limit, it throws, and nothing of the new run has
    // been written yet.
    co_await stop(true);
    co_await _waitForTunnelRemoval();

    // Milliseconds scaled by 1000, so a time of 1234 gives the id 1234000. The id ends up in the
    // route record and is compared with the runs this process has ended.
    const QString runId = QString::number(_scheduler.utcNow().toMSecsSinceEpoch() * 1000);
    // C++ allows no co_await inside a catch handler, so the exception is kept here and the cleanup
    // runs after the handler.
    std::exception_ptr failure;
    try {
        // Comes before the service is installed, because the script needs to see the physical
        // route as the best one.
        co_await _prepareEndpointBypass(config.endpointHost, runId);
        std::optional<WindowsAwg3RouteContext> context;
        if (splitRouting) {
            // Captured while the tunnel does not exist yet, and only for split routing; the
            // coordinator call further down dereferences it under the same condition.
            context = co_await routeContextResolver.capture(config.endpointHost);
        }
        const QString folder = _runtimeDirectory();
        // The name is made of digits only, which is the form _deleteConfiguration accepts as its
        // own, so a file left by a crash is found on a later call.
        const QString path = QDir::toNativeSeparators(QDir(folder).filePath(
            QStringLiteral("Tovra-AWG3-") + QString::number(_scheduler.utcNow().toMSecsSinceEpoch() * 1000)
            + QStringLiteral(".conf")));
        // Remembered before the write, so that the cleanup also removes a file that was written
        // only in part.
        _configurationFile = path;
        // Kept until the service is gone: the host may quote the text whenever it fails.
        _tunnelSecrets = EngineSecrets::ofConfiguration(configText);
        // The text holds the tunnel's private key, and the SYSTEM service reads it only
        // when it starts: held until then, so that no hook line gets in after the check.
        _configurationHold = _files.writeHeld(path, configText.toUtf8());
        if (!_configurationHold) {
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED"),
                                     QStringLiteral("The native AmneziaWG 3 tunnel service could not be installed"), path);
        }
        // The host runs as SYSTEM and its folder was checked when it was found; the
        // files, and the folder it reads the configuration from, are checked again
        // right before it is trusted with the tunnel.
        co_await _verifyRuntimeIntegrity(*_hostExecutable);
        _runtimeDirectory();
        QStringList arguments{QStringLiteral("--install"), QString::fromLatin1(kServiceName),
                              QString::fromLatin1(kTunnelName), path};
        const ProcessResult installed =
            co_await AmneziaWgTunnelService::runProgram(_tools, QStringLiteral("awg3.host-install"),
                                                        *_hostExecutable, std::move(arguments));
        // A run that hit its time limit has exit code -1 and fails here as well. The output goes
        // into the cause only after the configuration's secrets have been taken out.
        if (installed.exitCode != 0) {
            throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_START_FAILED"),
                                     QStringLiteral("The native AmneziaWG 3 tunnel service could not be installed"),
                                     engineOutputCause(installed, _tunnelSecrets));
        }
        // A successful install does not yet mean a working tunnel: the steps below need the
        // adapter, which appears some time after the service starts.
        co_await _tunnel.waitUntilActive(
            {QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_SERVICE_NOT_READY"),
             QStringLiteral("The AmneziaWG 3 service or adapter did not become active in time")});
        co_await _applyTunnelDns(dnsServers);
        if (splitRouting) {
            // Comes last because it builds on the active tunnel and its DNS servers; an error here
            // takes the whole tunnel down again through the handler below.
            co_await splitCoordinator.start(dnsServers, *context, policy);
        }
        // The service has read the file by now, so the private key does not stay on disk for the
        // life of the tunnel. _tunnelSecrets stays, as the uninstall output may still quote the
        // text.
        _deleteConfiguration();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Called with errors ignored, so a problem during cleanup cannot replace the failure that
        // caused it, which is the one the caller needs.
        co_await stop(true);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> WindowsAmneziaWg3Controller::stop(bool ignoreErrors)
{
    // Each step runs even if an earlier one failed, and the first error is the one reported. If
    // the uninstall and the wait after it both fail, the caller gets the uninstall's error, which
    // is nearer to the cause.
    std::exception_ptr first;
    const auto remember = [&first](std::exception_ptr error) {
        if (!first) {
            first = error;
        }
    };
    bool initialized = false;
    try {
        co_await initialize();
        initialized = true;
    } catch (...) {
        remember(std::current_exception());
    }
    // Without a verified host the service cannot be uninstalled, so this block is skipped; the
    // configuration file and the route are still cleaned up below.
    if (initialized) {
        try {
            // Goes first, while the tunnel it works on still exists.
            co_await splitCoordinator.stop();
        } catch (...) {
            remember(std::current_exception());
        }
        // Has to precede the uninstall, because the adapter whose servers are reset disappears
        // with the service.
        co_await _resetTunnelDns();
        try {
            QStringList arguments{QStringLiteral("--uninstall"), QString::fromLatin1(kServiceName)};
            co_await _tunnel.uninstall(QStringLiteral("awg3.host-uninstall"), *_hostExecutable, std::move(arguments),
                                       {QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_STOP_FAILED"),
                                        QStringLiteral("The native AmneziaWG 3 service could not be removed")},
                                       _tunnelSecrets);
        } catch (...) {
            remember(std::current_exception());
        }
        try {
            // Also runs when the uninstall has thrown, so stop returns only after the removal was
            // seen or the wait ran out.
            co_await _waitForTunnelRemoval();
        } catch (...) {
            remember(std::current_exception());
        }
    }
    // Placed after the wait, when a removed service can no longer need the file. It also runs
    // after errors, so that the private key does not stay behind.
    _deleteConfiguration();
    // The secrets are dropped only after a fully successful removal. Otherwise a later stop may
    // run the host again, and its output would still have to be cleared of them.
    if (initialized && !first) {
        _tunnelSecrets = {};
    }
    std::exception_ptr routeFailure;
    try {
        // The route goes last: while the tunnel still stood, removing it could send the encrypted
        // packets into the tunnel.
        co_await _removeEndpointBypass();
    } catch (...) {
        routeFailure = std::current_exception();
    }
    // Decides only about reporting; by this point each step has been attempted.
    if (ignoreErrors) {
        co_return;
    }
    if (first) {
        std::rethrow_exception(first);
    }
    // Reported only when nothing went wrong earlier, since a tunnel that could not be removed
    // matters more than a leftover route.
    if (routeFailure) {
        std::rethrow_exception(routeFailure);
    }
}

} // namespace tovra
