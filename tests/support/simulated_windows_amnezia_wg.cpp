// The AmneziaWG side of SimulatedWindows: the older client's tunnel service, the
// AmneziaWG 3 service host's service (recorded by the real stand-in host in the
// state folder), the endpoint host route, the route context, the adapter's DNS
// servers and the split router's process checks.
#include "tests/support/simulated_windows.h"

#include "platform/process_identity.h"
#include "tests/support/powershell_rule.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

// Exit code 1 with the message on standard error, the shape every failed check in the script
// handlers below answers with. The success paths use exitWith(0, ...) and put their answer on
// standard output instead.
ProcessResult fail(const QString &message) { return SimulatedWindows::exitWith(1, {}, message.toUtf8()); }

// A script's parameters arrive as environment variables. A variable that is not set reads as an
// empty string, which the handlers treat the same as an empty value.
QString env(const ProcessRequest &request, const char *name) { return request.environment.value(QString::fromLatin1(name)); }

bool inPrefix(const QString &address, const QString &prefix)
{
    const int bits = prefix.section(QLatin1Char('/'), 1).toInt();
    // A length of 0 needs its own case: shifting a 32-bit value by 32 is undefined in C++. The
    // mask 0 makes both sides 0, so a default route holds every address.
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (QHostAddress(address).toIPv4Address() & mask)
        == (QHostAddress(prefix.section(QLatin1Char('/'), 0, 0)).toIPv4Address() & mask);
}

int prefixLength(const QString &prefix) { return prefix.section(QLatin1Char('/'), 1).toInt(); }

// Reads the /proc link of a live process. A process that has ended gives an empty string, which
// identifyProcess() reports as "no executable path".
QString executableOf(qint64 processId)
{
    return SimulatedWindows::realProcessAlive(processId)
        ? QFileInfo(QStringLiteral("/proc/%1/exe").arg(processId)).symLinkTarget()
        : QString();
}

// The split router's check of a journal's process: 0 the expected run of the
// expected executable has the id, 1 no such process, 2 no executable path, 3 another
// executable or another run of it (the creation time differs or is not given),
// 4 a value is missing.
int identifyProcess(const ProcessRequest &request)
{
    // The codes are decided in a fixed order: missing values first, then whether the process
    // lives, then its path, then its creation time. Each later test relies on the earlier ones
    // having passed.
    const QString pidText = env(request, "TOVRA_AWG3_SPLIT_PID").trimmed();
    const QString expected = env(request, "TOVRA_AWG3_SPLIT_EXE").trimmed();
    if (pidText.isEmpty() || expected.isEmpty()) {
        return 4;
    }
    const qint64 pid = pidText.toLongLong();
    if (!SimulatedWindows::realProcessAlive(pid)) {
        return 1;
    }
    // The process can end between the liveness test and this look-up. The path is then empty and
    // the answer is 2, not 1.
    const QString actual = executableOf(pid);
    if (actual.isEmpty()) {
        return 2;
    }
    // Both paths are made absolute and compared without regard to case, as Windows compares paths,
    // although the real process here runs under /proc.
    if (QFileInfo(actual).absoluteFilePath().compare(QFileInfo(expected).absoluteFilePath(), Qt::CaseInsensitive) != 0) {
        return 3;
    }
    // Process ids are reused, so the same id and the same executable can still be another run.
    // Only an equal creation time proves it is the expected one; a missing time, or an identity
    // that can't be read, gives 3.
    const QString created = env(request, "TOVRA_AWG3_SPLIT_CREATED").trimmed();
    const auto identity = ProcessIdentity::of(pid);
    return !created.isEmpty() && identity && identity->creationTime == created.toLongLong() ? 0 : 3;
}

// Resolve-DnsName -Type A, as both endpoint scripts use it; an error message or the address.
QString resolveIpv4(const SimulatedWindows &w, const QString &host, QString &address)
{
    // An empty return value means success, and only then is `address` filled in. An IPv4 literal
    // is answered without consulting hostAddresses; an IPv6 literal is refused.
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (literal.protocol() != QAbstractSocket::IPv4Protocol) {
            return QStringLiteral("AWG3 endpoint must resolve to IPv4");
        }
        address = literal.toString();
        return {};
    }
    const QStringList found = w.hostAddresses.value(host);
    if (found.isEmpty()) {
        return QStringLiteral("AWG3 endpoint IPv4 resolution failed");
    }
    // Only the first recorded address is used, so the order a test gives in hostAddresses decides
    // which endpoint address the routes are built for.
    address = found.first();
    return {};
}

} // namespace

// The fields not set here keep the Adapter defaults: status "Up", not hidden and no device
// instance id. A caller that needs a device instance fills in pnpDeviceId itself, as
// addEthernetWithDefaultRoute() does.
SimulatedWindows::Adapter SimulatedWindows::networkCard(const QString &name, int interfaceIndex, QStringList ipv4Addresses)
{
    Adapter adapter;
    adapter.name = name;
    adapter.interfaceIndex = interfaceIndex;
    adapter.ipv4Addresses = std::move(ipv4Addresses);
    return adapter;
}

void SimulatedWindows::addEthernetWithDefaultRoute()
{
    Adapter ethernet = networkCard(QStringLiteral("Ethernet"), 7, {QStringLiteral("192.168.1.23")});
    ethernet.pnpDeviceId = QStringLiteral("PCI\\VEN_8086&DEV_15F3\\1");
    adapters.append(ethernet);
    // Interface index 7 is what ties this route to the card above; bestRoute() ignores a route
    // whose index belongs to no visible adapter that is up. The metric stays at its default of 0.
    routes.append({QStringLiteral("0.0.0.0/0"), 7, QStringLiteral("192.168.1.1")});
}

std::optional<SimulatedWindows::Route> SimulatedWindows::bestRoute(const QString &ipv4Address) const
{
    const QList<Adapter> visible = visibleAdapters();
    std::optional<Route> best;
    // One pass that keeps the best route so far. With a default route and a /32 for the address,
    // the /32 wins because 32 > 0, whatever the metrics. The metric only decides between equal
    // lengths, and on a full tie the earlier route in the list stays.
    for (const Route &route : routes) {
        const bool up = std::any_of(visible.begin(), visible.end(), [&](const Adapter &adapter) {
            return adapter.interfaceIndex == route.interfaceIndex && adapter.status == QLatin1String("Up");
        });
        if (!up || !inPrefix(ipv4Address, route.destinationPrefix)) {
            continue;
        }
        const int bits = prefixLength(route.destinationPrefix);
        // With no candidate yet the length counts as -1, below any real prefix length, so even a
        // /0 route can be the first choice.
        const int bestBits = best ? prefixLength(best->destinationPrefix) : -1;
        if (!best || bits > bestBits || (bits == bestBits && route.routeMetric < best->routeMetric)) {
            best = route;
        }
    }
    return best;
}

void SimulatedWindows::useStateFolder(const QString &folder)
{
    _stateFolder = folder;
    // Both folders are created up front because opening a QFile for writing does not create
    // missing parent folders. The service and adapter writers below depend on them.
    QDir().mkpath(folder + QStringLiteral("/services"));
    QDir().mkpath(folder + QStringLiteral("/adapters"));
    engineMarkerFolder = folder + QStringLiteral("/adapters");
}

// Call useStateFolder() first, since the path is built from _stateFolder. The record is a
// whole-file replacement, so setting a state without a tunnel also clears the tunnel recorded
// earlier.
void SimulatedWindows::setService(const QString &name, const QString &state, const QString &tunnel)
{
    const QString path = _stateFolder + QStringLiteral("/services/") + name + QStringLiteral(".json");
    if (state.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QByteArray::fromStdString(Json{{"state", state.toStdString()}, {"tunnel", tunnel.toStdString()}}.dump()));
    }
}

std::optional<QString> SimulatedWindows::serviceState(const QString &name) const
{
    // A record in the state folder takes precedence over the `services` map, so a name present in
    // both is reported as the record says. The map is consulted only when there is no readable
    // record.
    if (!_stateFolder.isEmpty()) {
        QFile file(_stateFolder + QStringLiteral("/services/") + name + QStringLiteral(".json"));
        if (file.open(QIODevice::ReadOnly)) {
            // Parsing with exceptions turned off yields a discarded value for malformed text. That
            // is not an object, so the service counts as installed but STOPPED rather than
            // throwing out of a handler.
            const Json record = Json::parse(file.readAll().toStdString(), nullptr, false);
            return record.is_object() ? QString::fromStdString(record.value("state", std::string("STOPPED")))
                                      : QStringLiteral("STOPPED");
        }
    }
    if (const auto it = services.find(name); it != services.end()) {
        return it.value() ? QStringLiteral("RUNNING") : QStringLiteral("STOPPED");
    }
    return std::nullopt;
}

// The presence of the file is what marks the adapter. Its content takes the "service <service>"
// form, which tells it apart from a marker holding an engine's process id. Like setService(), this
// needs the state folder to be set.
void SimulatedWindows::setServiceAdapter(const QString &name, bool present)
{
    const QString path = _stateFolder + QStringLiteral("/adapters/") + name;
    if (!present) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write("service simulated\n");
    }
}

bool SimulatedWindows::adapterExists(const QString &name) const
{
    // Looks at names only, without regard to case and whatever the adapter's status is, so an
    // adapter that is down still exists. bestRoute() is stricter and requires "Up".
    const QList<Adapter> visible = visibleAdapters();
    return std::any_of(visible.begin(), visible.end(),
                       [&](const Adapter &adapter) { return adapter.name.compare(name, Qt::CaseInsensitive) == 0; });
}

ProcessResult SimulatedWindows::serviceQuery(const ProcessRequest &request) const
{
    // Argument 0 is the "query" verb and argument 1 the service name. A missing argument reads as
    // an empty name.
    const QString name = request.arguments.value(1);
    const std::optional<QString> state = serviceState(name);
    if (!state) {
        // 1060 is the Windows error ERROR_SERVICE_DOES_NOT_EXIST, which sc.exe also uses as its
        // exit code. It lets a caller tell a service that is not installed from one that is
        // stopped, which exits with 0.
        return exitWith(1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                              "The specified service does not exist as an installed service.\r\n");
    }
    const QByteArray code = *state == QLatin1String("RUNNING") ? "4" : "1";
    return exitWith(0, "\r\nSERVICE_NAME: " + name.toUtf8() + "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
                       "        STATE              : " + code + "  " + state->toUtf8() + "\r\n");
}

// Registers one handler per script id. The handlers take the simulation as a parameter and read
// its state when they are called, so a test may change adapters, routes or services after
// installing them.
void SimulatedWindows::installAmneziaWgTools()
{
    handleScript(QStringLiteral("sc.query"), [](SimulatedWindows &w, const ProcessRequest &r) { return w.serviceQuery(r); });
    handleScript(QStringLiteral("taskkill.tree"), [](SimulatedWindows &w, const ProcessRequest &r) { return w.taskkill(r); });
    for (const char *name : {"Tovra-AWG", "Tovra-AWG3", "Tovra-AWG3-Split"}) {
        const QString adapter = QString::fromLatin1(name);
        const QString id = adapter == QLatin1String("Tovra-AWG")  ? QStringLiteral("awg.adapter-exists")
            : adapter == QLatin1String("Tovra-AWG3")              ? QStringLiteral("awg3.adapter-exists")
                                                                  : QStringLiteral("awg3.split-adapter-exists");
        // The adapter name is captured by value because the handler runs long after the loop
        // variable is gone. Exit code 0 means present and 1 absent.
        handleScript(id, [adapter](SimulatedWindows &w, const ProcessRequest &) {
            return exitWith(w.adapterExists(adapter) ? 0 : 1);
        });
    }

    // The older client.
    handleScript(QStringLiteral("awg.discover"), [](SimulatedWindows &w, const ProcessRequest &) {
        return exitWith(0, w.olderAmneziaWg.discoveredPaths.join(QStringLiteral("\r\n")).toUtf8() + "\r\n");
    });
    handleScript(QStringLiteral("awg.uninstall"), [](SimulatedWindows &w, const ProcessRequest &) {
        // Removal and exit code are set independently, so a test can play an uninstall that
        // reports success yet leaves the service, or one that fails after removing it.
        if (w.olderAmneziaWg.uninstallRemoves) {
            w.setService(QStringLiteral("AmneziaWGTunnel$Tovra-AWG"), {});
            w.setServiceAdapter(QStringLiteral("Tovra-AWG"), false);
        }
        const int exitCode = w.olderAmneziaWg.uninstallExitCode;
        return exitWith(exitCode, {}, exitCode ? "Error: tunnel not found\n" : "");
    });

    // Get-FileHash prints upper-case hex.
    handleScript(QStringLiteral("awg3.hash"), [](SimulatedWindows &, const ProcessRequest &request) {
        const QString target = env(request, "TOVRA_AWG3_HASH_TARGET");
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("Get-FileHash : Cannot find path '") + target + QStringLiteral("'"));
        }
        return exitWith(0, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toUpper() + "\r\n");
    });

    // Returns the name of the first visible adapter with this index, or an empty string. The
    // handlers below capture this lambda by value, since it is a local of this function and they
    // outlive it.
    const auto aliasOf = [](const SimulatedWindows &w, int index) {
        for (const Adapter &adapter : w.visibleAdapters()) {
            if (adapter.interfaceIndex == index) {
                return adapter.name;
            }
        }
        return QString();
    };

    handleScript(QStringLiteral("awg3.endpoint-route"), [aliasOf](SimulatedWindows &w, const ProcessRequest &request) {
        QString address;
        if (const QString error = resolveIpv4(w, env(request, "TOVRA_AWG3_ENDPOINT_HOST").trimmed(), address); !error.isEmpty()) {
            return fail(error);
        }
        // The endpoint gets a host route of its own through the physical gateway, so that its
        // traffic stays outside the tunnel when a wider route later points into it.
        const QString prefix = address + QStringLiteral("/32");
        const auto best = w.bestRoute(address);
        if (!best) {
            return fail(QStringLiteral("Physical endpoint route not found"));
        }
        if (best->nextHop.trimmed().isEmpty() || best->nextHop == QLatin1String("0.0.0.0")) {
            return fail(QStringLiteral("Physical endpoint route has no gateway"));
        }
        if (aliasOf(w, best->interfaceIndex).contains(QRegularExpression(QStringLiteral("(?i)(AWG|WireGuard|Tovra-AWG3)")))) {
            return fail(QStringLiteral("Endpoint is already routed through a VPN adapter"));
        }
        // Sorts existing /32 routes for the endpoint into two kinds: the same adapter and gateway
        // as the best route, or anything else. `same` keeps the metric of the first match. A
        // differing route is a conflict only when no matching one exists.
        std::optional<int> same;
        bool other = false;
        for (const Route &route : w.routes) {
            if (route.destinationPrefix == prefix) {
                if (route.interfaceIndex == best->interfaceIndex && route.nextHop == best->nextHop) {
                    same = same.value_or(route.routeMetric);
                } else {
                    other = true;
                }
            }
        }
        bool added = false;
        if (!same) {
            if (other) {
                return fail(QStringLiteral("Conflicting endpoint /32 route already exists"));
            }
            // On a first call with only the default route, this adds the /32 with metric 1 and
            // reports addedByController true. On a second call that /32 is itself the best route,
            // so `same` is 1, nothing is added and addedByController is false. The caller can thus
            // tell its own route from one that was already there.
            w.routes << Route{prefix, best->interfaceIndex, best->nextHop, 1};
            added = true;
        }
        return exitWith(0, QByteArray::fromStdString(Json{{"destinationPrefix", prefix.toStdString()},
                                                          {"interfaceIndex", best->interfaceIndex},
                                                          {"nextHop", best->nextHop.toStdString()},
                                                          {"addedByController", added},
                                                          {"routeMetric", same.value_or(1)},
                                                          {"policyStore", "ActiveStore"}}
                                                         .dump()) + "\r\n");
    });
    handleScript(QStringLiteral("awg3.endpoint-route-remove"), [](SimulatedWindows &w, const ProcessRequest &request) {
        const QString prefix = env(request, "TOVRA_AWG3_ROUTE_PREFIX");
        const int index = env(request, "TOVRA_AWG3_ROUTE_IFINDEX").toInt();
        const QString nextHop = env(request, "TOVRA_AWG3_ROUTE_NEXTHOP");
        // Without a metric (as an older removal sent it) any metric matches.
        const QString metric = env(request, "TOVRA_AWG3_ROUTE_METRIC");
        // Prefix, adapter and gateway must all match, so a route to the same endpoint through
        // another gateway stays. Removing a route that is already gone also succeeds, which makes
        // the call repeatable.
        w.routes.removeIf([&](const Route &r) {
            return r.destinationPrefix == prefix && r.interfaceIndex == index && r.nextHop == nextHop
                && (metric.isEmpty() || r.routeMetric == metric.toInt());
        });
        return exitWith(0);
    });
    handleScript(QStringLiteral("awg3.route-context"), [aliasOf](SimulatedWindows &w, const ProcessRequest &request) {
        QString address;
        if (const QString error = resolveIpv4(w, env(request, "TOVRA_AWG3_ROUTE_CONTEXT_ENDPOINT").trimmed(), address);
            !error.isEmpty()) {
            return fail(error);
        }
        // Read-only counterpart of the endpoint-route handler: the same look-up and gateway
        // checks, but it changes no route and only describes the physical path.
        const auto best = w.bestRoute(address);
        if (!best) {
            return fail(QStringLiteral("Physical endpoint route not found"));
        }
        if (best->nextHop.trimmed().isEmpty() || best->nextHop == QLatin1String("0.0.0.0")) {
            return fail(QStringLiteral("Physical endpoint route has no gateway"));
        }
        const QString name = aliasOf(w, best->interfaceIndex);
        // A wider pattern than the endpoint-route handler uses: it also rejects names containing
        // "Tovra", "Wintun" or "TUN", in any letter case.
        if (name.contains(QRegularExpression(QStringLiteral("(?i)(Tovra|AmneziaWG|WireGuard|Wintun|TUN)")))) {
            return fail(QStringLiteral("Endpoint route already resolves through a VPN adapter"));
        }
        QString source;
        for (const Adapter &adapter : w.visibleAdapters()) {
            if (adapter.interfaceIndex != best->interfaceIndex) {
                continue;
            }
            // Takes the first address outside 169.254.x.x, the link-local range a card gives
            // itself when it gets no address from the network. A card with only such addresses
            // ends in the error below.
            for (const QString &ip : adapter.ipv4Addresses) {
                if (source.isEmpty() && !ip.startsWith(QLatin1String("169.254."))) {
                    source = ip;
                }
            }
        }
        if (source.isEmpty()) {
            return fail(QStringLiteral("Physical IPv4 source address not found"));
        }
        return exitWith(0, QByteArray::fromStdString(Json{{"endpointIpv4", address.toStdString()},
                                                          {"physicalInterfaceName", name.toStdString()},
                                                          {"physicalInterfaceIndex", best->interfaceIndex},
                                                          {"physicalGateway", best->nextHop.toStdString()},
                                                          {"physicalSourceAddress", source.toStdString()}}
                                                         .dump()));
    });
    handleScript(QStringLiteral("awg3.dns-apply"), [](SimulatedWindows &w, const ProcessRequest &request) {
        const QString alias = env(request, "TOVRA_AWG3_DNS_ALIAS");
        if (!w.adapterExists(alias)) {
            return fail(QStringLiteral("AWG3 DNS adapter was not found: ") + alias);
        }
        QStringList servers;
        // Expects a JSON array of strings. Malformed text or an item of another type throws here,
        // because this parse, unlike the one in serviceState(), keeps exceptions on.
        for (const Json &item : Json::parse(env(request, "TOVRA_AWG3_DNS_SERVERS_JSON").toStdString())) {
            servers << QString::fromStdString(item.get<std::string>());
        }
        // The servers are recorded before they are verified, so a failure further down still
        // leaves them set on the adapter.
        w.dnsServers[alias] = servers;
        // Windows lists each server under its own address family only; the script
        // looks each one up in the family it picks for it.
        const QStringList familyRule =
            powershell::statement(SimulatedWindows::powerShellScript(request), QStringLiteral("\\$family = ([^\\n]+)"),
                                  "DNS address family rule");
        if (familyRule.isEmpty()) {
            return fail(QStringLiteral("unknown DNS address family rule"));
        }
        // The two forms of the rule that can be evaluated: a choice between two quoted names by a
        // condition, or one fixed quoted name.
        static const QRegularExpression choice(QStringLiteral("^if \\((.+)\\) \\{ '(\\w+)' \\} else \\{ '(\\w+)' \\}$"));
        static const QRegularExpression fixed(QStringLiteral("^'(\\w+)'$"));
        QStringList missing;
        for (const QString &server : servers) {
            const bool v6 = QHostAddress(server).protocol() == QAbstractSocket::IPv6Protocol;
            // Stands in for the script's $wanted address object. Only its AddressFamily property
            // is offered, so that is all a condition can test.
            const QMap<QString, QString> wanted{
                {QStringLiteral("AddressFamily"), v6 ? QStringLiteral("[System.Net.Sockets.AddressFamily]::InterNetworkV6")
                                                     : QStringLiteral("[System.Net.Sockets.AddressFamily]::InterNetwork")}};
            QString family;
            if (const auto m = choice.match(familyRule[0]); m.hasMatch()) {
                family = powershell::condition(m.captured(1), QStringLiteral("wanted"), &wanted) ? m.captured(2)
                                                                                                 : m.captured(3);
            } else if (const auto m = fixed.match(familyRule[0]); m.hasMatch()) {
                family = m.captured(1);
            } else {
                // A rule in neither form fails the running test. The family also stays empty, so
                // the server counts as missing and the script answers with an error.
                ADD_FAILURE() << "the simulated Windows cannot evaluate " << familyRule[0].toStdString();
            }
            // For example, with the fixed rule 'IPv4' and one server of each family, the IPv4
            // server is found but the IPv6 one is looked up in the wrong family, and the error
            // names it. A rule that chooses by the address's own family finds both.
            if (family != (v6 ? QLatin1String("IPv6") : QLatin1String("IPv4"))) {
                missing << server;
            }
        }
        if (!missing.isEmpty()) {
            return fail(QStringLiteral("AWG3 DNS assignment failed on alias=%1 : DNS assignment missing: %2")
                            .arg(alias, missing.join(QLatin1Char(','))));
        }
        return exitWith(0);
    });
    handleScript(QStringLiteral("awg3.dns-reset"), [](SimulatedWindows &w, const ProcessRequest &request) {
        // Forgets the adapter's servers altogether instead of storing an empty list. An alias with
        // none recorded is no error.
        w.dnsServers.remove(env(request, "TOVRA_AWG3_DNS_ALIAS"));
        return exitWith(0);
    });

    // Win32_Process by id, compared with the expected executable (the stand-in engine
    // is a real process, so /proc answers).
    handleScript(QStringLiteral("awg3.split-identify"), [](SimulatedWindows &, const ProcessRequest &request) {
        return exitWith(identifyProcess(request));
    });
    handleScript(QStringLiteral("awg3.split-terminate"), [](SimulatedWindows &w, const ProcessRequest &request) {
        // The identity check comes first so that a reused process id never leads to killing an
        // unrelated process. Its codes are not passed on as they are: a missing path (2) exits
        // with 3, and another executable or run (3) exits with 2.
        switch (identifyProcess(request)) {
        case 0: {
            const qint64 pid = env(request, "TOVRA_AWG3_SPLIT_PID").toLongLong();
            w.killRealProcess(pid);
            // Stop-Process returns once the process is gone (on a busy machine the
            // killed child may take a while to be scheduled and die).
            QDeadlineTimer bound(30000);
            // Events are processed while waiting so that Qt work on this thread goes on, and the
            // short sleep keeps the loop from using a whole core. The bound of 30 seconds stops a
            // process that won't end from hanging the test.
            while (realProcessAlive(pid) && !bound.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                QThread::msleep(1);
            }
            return exitWith(0);
        }
        case 1:
            // A process that is already gone is what the caller wanted, so this counts as success.
            return exitWith(0);
        case 2:
            return exitWith(3, {}, "process without an executable path\n");
        case 3:
            return exitWith(2, {}, "process id belongs to another executable\n");
        default:
            return exitWith(4, {}, "pid or executable missing\n");
        }
    });
}

} // namespace tovra
