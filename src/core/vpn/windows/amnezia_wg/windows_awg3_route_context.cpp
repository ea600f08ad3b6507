/*
 * Finds the physical IPv4 route to the VPN server by running a PowerShell script and turns the
 * script's JSON into a checked context. The resolver hands over the host, refuses a failed run or
 * unreadable output, and leaves the check of the single fields to `fromJson`. Each refusal is
 * thrown as a `VpnClientException`, so a returned context has passed all the checks. The lenient
 * integer reader also serves the split router's journal.
 */
#include "core/vpn/windows/amnezia_wg/windows_awg3_route_context.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "platform/bounded_json.h"

#include <QHostAddress>

#include <cmath>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// A missing key and a value of another type both give an empty string, so callers need to test for
// blank only.
QString textField(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// The round trip through `toString` admits only the canonical dotted form: a spelling that Qt
// parses but prints differently is refused, as is an IPv6 address.
bool isIpv4(const QString &text)
{
    QHostAddress address;
    return !text.isEmpty() && address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol
        && address.toString() == text;
}

} // namespace

// Lenient integer reading shared with the state files: an integer, a number
// (truncated) or a text holding an integer.
qint64 amneziaWg3LenientInteger(const Json &value)
{
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound lies just under 2^53, so the cast cannot overflow and whole numbers in range
        // are exact. 1.9 gives 1, -1.9 gives -1, and infinity or NaN gives 0.
        return std::isfinite(number) && std::fabs(number) < 9.0e15 ? static_cast<qint64>(std::trunc(number)) : 0;
    }
    if (value.is_string()) {
        bool ok = false;
        // The whole trimmed text must be an integer: " 42 " gives 42, while "12.5" gives 0.
        const qint64 parsed = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}

WindowsAwg3RouteContext WindowsAwg3RouteContext::fromJson(const Json &object)
{
    const QString endpoint = textField(object, "endpointIpv4");
    const QString name = textField(object, "physicalInterfaceName");
    const QString gateway = textField(object, "physicalGateway");
    const QString source = textField(object, "physicalSourceAddress");
    const auto index = object.find("physicalInterfaceIndex");
    const qint64 interfaceIndex = index == object.end() ? 0 : amneziaWg3LenientInteger(*index);
    if (!isIpv4(endpoint) || name.isEmpty() || interfaceIndex <= 0 || gateway.isEmpty()
        || gateway == QLatin1String("0.0.0.0") || !isIpv4(source)) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_SPLIT_ROUTE_CONTEXT_INVALID"),
                                 QStringLiteral("The Windows physical route context is invalid"));
    }
    return WindowsAwg3RouteContext{endpoint, name};
}

WindowsAwg3RouteContextResolver::WindowsAwg3RouteContextResolver(WindowsTools &tools)
    : _tools(tools)
{
}

// An IPv4 literal is used as it is, and a name is resolved to its first A record. `Find-NetRoute`
// returns address objects as well as routes, hence the filter before the sort by metric. A route
// through an adapter with a VPN-like name is refused, because direct traffic bound to it would not
// leave by the physical link. Of the adapter's addresses, link-local and duplicate ones are
// dropped, and those not marked `SkipAsSource` come first.
QString WindowsAwg3RouteContextResolver::captureScript()
{
    return QStringLiteral(
        "$ErrorActionPreference = 'Stop'\n"
        "$ProgressPreference = 'SilentlyContinue'\n"
        "$hostName = \"$env:TOVRA_AWG3_ROUTE_CONTEXT_ENDPOINT\".Trim()\n"
        "if (-not $hostName) { throw 'AWG3 endpoint is missing' }\n"
        "$parsed = $null\n"
        "if ([System.Net.IPAddress]::TryParse($hostName, [ref]$parsed)) {\n"
        "  if ($parsed.AddressFamily -ne [System.Net.Sockets.AddressFamily]::InterNetwork) { throw 'AWG3 endpoint must resolve to IPv4' }\n"
        "  $address = $parsed.ToString()\n"
        "} else {\n"
        "  $address = Resolve-DnsName -Name $hostName -Type A | Where-Object { $_.IPAddress } |\n"
        "    Select-Object -ExpandProperty IPAddress -Unique | Select-Object -First 1\n"
        "  if (-not $address) { throw 'AWG3 endpoint IPv4 resolution failed' }\n"
        "}\n"
        "$route = Find-NetRoute -RemoteIPAddress $address |\n"
        "  Where-Object { $_.CimClass.CimClassName -eq 'MSFT_NetRoute' -or ($_.PSObject.Properties['DestinationPrefix'] -and $_.PSObject.Properties['NextHop']) } |\n"
        "  Sort-Object RouteMetric, InterfaceMetric | Select-Object -First 1\n"
        "if (-not $route) { throw 'Physical endpoint route not found' }\n"
        "$index = [int]$route.InterfaceIndex\n"
        "$gateway = \"$($route.NextHop)\".Trim()\n"
        "if (-not $gateway -or $gateway -eq '0.0.0.0') { throw 'Physical endpoint route has no gateway' }\n"
        "$adapter = Get-NetAdapter -InterfaceIndex $index -IncludeHidden\n"
        "$name = \"$($adapter.Name)\".Trim()\n"
        "if ($name -match '(?i)(Tovra|AmneziaWG|WireGuard|Wintun|TUN)') { throw 'Endpoint route already resolves through a VPN adapter' }\n"
        "$source = Get-NetIPAddress -InterfaceIndex $index -AddressFamily IPv4 |\n"
        "  Where-Object { $_.IPAddress -and $_.IPAddress -notlike '169.254.*' -and \"$($_.AddressState)\" -ne 'Duplicate' } |\n"
        "  Sort-Object SkipAsSource, PrefixLength | Select-Object -First 1\n"
        "if (-not $source) { throw 'Physical IPv4 source address not found' }\n"
        "[ordered]@{ endpointIpv4 = $address; physicalInterfaceName = $name; physicalInterfaceIndex = $index;\n"
        "  physicalGateway = $gateway; physicalSourceAddress = $source.IPAddress } | ConvertTo-Json -Compress\n");
}

QCoro::Task<WindowsAwg3RouteContext> WindowsAwg3RouteContextResolver::capture(QString endpointHost)
{
    const QString host = endpointHost.trimmed();
    if (host.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_INVALID"),
                                 QStringLiteral("The AmneziaWG 3 endpoint is missing"));
    }
    // The host travels in an environment variable, so the script text stays constant and no
    // character of the host is parsed as PowerShell.
    QMap<QString, QString> environment{{QStringLiteral("TOVRA_AWG3_ROUTE_CONTEXT_ENDPOINT"), host}};
    QString script = captureScript();
    const ProcessResult result =
        co_await AmneziaWgTunnelService::runScript(_tools, QString::fromLatin1(kScriptId), std::move(script),
                                                   std::move(environment));
    // One code covers a failed run, unreadable JSON and a non-object; wrong field values get the
    // separate code from `fromJson`.
    const QString code = QStringLiteral("VPN_AMNEZIAWG3_SPLIT_ROUTE_CONTEXT_FAILED");
    if (!WindowsTools::succeeded(result)) {
        throw VpnClientException(code, QStringLiteral("The physical Windows route context could not be captured"),
                                 WindowsTools::outputCause(result));
    }
    Json object;
    try {
        object = parseOutsideJson(QString::fromUtf8(result.standardOutput).trimmed().toStdString());
    } catch (const JsonInputError &error) {
        throw VpnClientException(code, QStringLiteral("The physical route context returned invalid metadata"),
                                 QString::fromUtf8(error.what()));
    }
    if (!object.is_object()) {
        throw VpnClientException(code, QStringLiteral("The physical route context is incomplete"));
    }
    co_return WindowsAwg3RouteContext::fromJson(object);
}

} // namespace tovra
