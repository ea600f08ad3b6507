#include "tests/core/vpn_awg/awg_windows.h"

#include "tests/core/vpn_runtime/standin_engine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <csignal>

namespace tovra::test {

using Json = nlohmann::ordered_json;

namespace {

bool pidAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

QString executableOf(qint64 pid)
{
    return pidAlive(pid) ? QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() : QString();
}

ProcessResult fail(const QString &message) { return SimulatedWindows::exitWith(1, {}, message.toUtf8()); }

QString env(const ProcessRequest &request, const char *name) { return request.environment.value(QString::fromLatin1(name)); }

quint32 ipv4(const QString &text) { return QHostAddress(text).toIPv4Address(); }

bool inPrefix(const QString &address, const QString &prefix)
{
    const auto parts = prefix.split(QLatin1Char('/'));
    const int bits = parts.value(1).toInt();
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (ipv4(address) & mask) == (ipv4(parts.value(0)) & mask);
}

} // namespace

QString causeText(const VpnClientException &error)
{
    const QString *text = std::any_cast<QString>(&error.cause());
    return text ? *text : QString();
}

// --- runner ------------------------------------------------------------------

namespace {
// Keeps the real process alive while the caller holds it, and tells the runner when
// the caller has asked it to end.
class SharedProcess final : public RunningProcess {
public:
    SharedProcess(std::shared_ptr<RunningProcess> inner, std::shared_ptr<bool> ending)
        : _inner(std::move(inner))
        , _ending(std::move(ending))
    {
    }
    qint64 processId() const override { return _inner->processId(); }
    bool isRunning() const override { return _inner->isRunning(); }
    QCoro::Task<ProcessResult> finished() override { return _inner->finished(); }
    void terminate() override
    {
        *_ending = true;
        _inner->terminate();
    }
    void kill() override
    {
        *_ending = true;
        _inner->kill();
    }

private:
    std::shared_ptr<RunningProcess> _inner;
    std::shared_ptr<bool> _ending;
};
} // namespace

AwgProcessRunner::AwgProcessRunner(FakeProcessRunner &fake)
    : _fake(fake)
{
}

bool AwgProcessRunner::isStandin(const QString &program)
{
    return FakeProcessRunner::programMatches(program, QStringLiteral("tovra-awg3-service-host.exe"))
        || FakeProcessRunner::programMatches(program, QStringLiteral("sing-box.exe"));
}

QCoro::Task<ProcessResult> AwgProcessRunner::run(ProcessRequest request)
{
    if (!isStandin(request.program)) {
        co_return co_await _fake.run(std::move(request));
    }
    realCalls << QFileInfo(request.program).fileName() + QLatin1Char(' ') + request.arguments.join(QLatin1Char(' '));
    ++_inFlight;
    struct Done {
        int &count;
        ~Done() { --count; }
    } done{_inFlight};
    co_return co_await _real.run(std::move(request));
}

QCoro::Task<std::unique_ptr<RunningProcess>> AwgProcessRunner::start(ProcessRequest request)
{
    if (!isStandin(request.program) || fakeEngineRuns) {
        co_return co_await _fake.start(std::move(request));
    }
    realCalls << QFileInfo(request.program).fileName() + QLatin1Char(' ') + request.arguments.join(QLatin1Char(' '));
    ++_inFlight;
    std::unique_ptr<RunningProcess> started;
    try {
        started = co_await _real.start(std::move(request));
    } catch (...) {
        --_inFlight;
        throw;
    }
    --_inFlight;
    std::shared_ptr<RunningProcess> shared(std::move(started));
    auto ending = std::make_shared<bool>(false);
    _started << Started{shared, ending};
    co_return std::unique_ptr<RunningProcess>(std::make_unique<SharedProcess>(shared, ending));
}

bool AwgProcessRunner::busy() const
{
    if (_inFlight > 0) {
        return true;
    }
    for (const Started &entry : _started) {
        const auto process = entry.process.lock();
        if (!process || !process->isRunning()) {
            continue;
        }
        // Asked to end, or already dead and not yet reaped: its end is on its way.
        if (*entry.ending || !pidAlive(process->processId())) {
            return true;
        }
        bool marked = false;
        const QDir adapters(adapterDirectory);
        for (const QString &name : adapters.entryList(QDir::Files)) {
            QFile file(adapters.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed().toLongLong() == process->processId()) {
                marked = true;
            }
        }
        if (!marked) {
            return true;
        }
    }
    return false;
}

// --- model -------------------------------------------------------------------

AwgWindows::AwgWindows()
    : environment(root.path())
{
    environment.variables[QStringLiteral("LOCALAPPDATA")] = root.filePath(QStringLiteral("localappdata"));
    environment.variables[QStringLiteral("ProgramFiles")] = root.filePath(QStringLiteral("pf"));
    environment.variables[QStringLiteral("ProgramFiles(x86)")] = root.filePath(QStringLiteral("pf86"));
    environment.variables[QStringLiteral("SystemRoot")] = QStringLiteral("C:\\Windows");

    QDir().mkpath(stateFolder() + QStringLiteral("/services"));
    QDir().mkpath(stateFolder() + QStringLiteral("/adapters"));
    QDir().mkpath(hostFolder());
    QDir().mkpath(QFileInfo(engine()).absolutePath());
    QDir().mkpath(runtimeFolder());
    const QString standins = standinExecutableFolder();
    EXPECT_TRUE(QFile::copy(standins + QStringLiteral("/amneziawg3/tovra-awg3-service-host.exe"),
                            hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe")));
    EXPECT_TRUE(QFile::copy(standinSingBox(), engine()));
    root.writeFile(QStringLiteral("app/amneziawg3/tunnel.dll"), QByteArray("MZ tunnel library stand-in\n"));
    root.writeFile(QStringLiteral("app/amneziawg3/wintun.dll"), QByteArray("MZ wintun library stand-in\n"));
    root.writeFile(QStringLiteral("localappdata/Tovra/runtime/sing-box-standin.json"),
                   QByteArray::fromStdString(Json{{"adapterDirectory", (stateFolder() + QStringLiteral("/adapters")).toStdString()}}.dump()));
    runner.adapterDirectory = stateFolder() + QStringLiteral("/adapters");
    hostControls(Json{{"stateDirectory", stateFolder().toStdString()},
                      {"argsLog", (stateFolder() + QStringLiteral("/host-args.log")).toStdString()}});
    _install();
}

void AwgWindows::hostControls(const Json &controls)
{
    for (const auto &item : controls.items()) {
        _hostControls[item.key()] = item.value();
    }
    root.writeFile(QStringLiteral("app/amneziawg3/service-host-standin.json"), QByteArray::fromStdString(_hostControls.dump()));
}

QStringList AwgWindows::hostCommands() const
{
    QFile file(stateFolder() + QStringLiteral("/host-args.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines << line.trimmed().replace(QLatin1Char('\t'), QLatin1Char(' '));
    }
    return lines;
}

AmneziaWg3RuntimeIntegrity AwgWindows::integrity() const
{
    const auto file = [this](const char *name) {
        QFile f(hostFolder() + QLatin1Char('/') + QString::fromLatin1(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        return AmneziaWg3RuntimeIntegrity::File{bytes.size(),
                                                QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())};
    };
    return AmneziaWg3RuntimeIntegrity{file("tovra-awg3-service-host.exe"), file("tunnel.dll"), file("wintun.dll")};
}

void AwgWindows::setService(const QString &name, const QString &state, const QString &tunnel)
{
    const QString path = stateFolder() + QStringLiteral("/services/") + name + QStringLiteral(".json");
    if (state.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(Json{{"state", state.toStdString()}, {"tunnel", tunnel.toStdString()}}.dump()));
}

bool AwgWindows::serviceExists(const QString &name) const
{
    return QFileInfo::exists(stateFolder() + QStringLiteral("/services/") + name + QStringLiteral(".json"));
}

void AwgWindows::setAdapter(const QString &name, bool present)
{
    const QString path = stateFolder() + QStringLiteral("/adapters/") + name;
    if (!present) {
        QFile::remove(path);
        return;
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("service simulated\n");
}

bool AwgWindows::adapterExists(const QString &name) const
{
    QFile file(stateFolder() + QStringLiteral("/adapters/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray content = file.readAll().trimmed();
    if (content.startsWith("service")) {
        return true;
    }
    // An engine's adapter goes with its process, however it ended.
    return pidAlive(content.toLongLong());
}

void AwgWindows::_install()
{
    windows.handleScript(QStringLiteral("sc.query"), [this](SimulatedWindows &, const ProcessRequest &request) {
        const QString name = request.arguments.value(1);
        QFile file(stateFolder() + QStringLiteral("/services/") + name + QStringLiteral(".json"));
        if (!file.open(QIODevice::ReadOnly)) {
            return SimulatedWindows::exitWith(1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                                                    "The specified service does not exist as an installed service.\r\n");
        }
        const Json record = Json::parse(file.readAll().toStdString(), nullptr, false);
        const QString state = QString::fromStdString(record.value("state", std::string("STOPPED")));
        const QByteArray code = state == QLatin1String("RUNNING") ? "4" : "1";
        return SimulatedWindows::exitWith(0, "\r\nSERVICE_NAME: " + name.toUtf8() + "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
                                             "        STATE              : " + code + "  " + state.toUtf8() + "\r\n");
    });
    const auto adapterScript = [this](const char *name) {
        return [this, name](SimulatedWindows &, const ProcessRequest &request) {
            scriptEnvironments << request.environment;
            return SimulatedWindows::exitWith(adapterExists(QString::fromLatin1(name)) ? 0 : 1);
        };
    };
    windows.handleScript(QStringLiteral("awg.adapter-exists"), adapterScript("Tovra-AWG"));
    windows.handleScript(QStringLiteral("awg3.adapter-exists"), adapterScript("Tovra-AWG3"));
    windows.handleScript(QStringLiteral("awg3.split-adapter-exists"), adapterScript("Tovra-AWG3-Split"));

    windows.handleScript(QStringLiteral("awg.discover"), [this](SimulatedWindows &, const ProcessRequest &) {
        return SimulatedWindows::exitWith(0, discoveredClientPaths.join(QStringLiteral("\r\n")).toUtf8() + "\r\n");
    });
    windows.handleScript(QStringLiteral("awg.uninstall"), [this](SimulatedWindows &, const ProcessRequest &) {
        if (olderUninstallRemoves) {
            setService(QString::fromLatin1(WindowsAmneziaWgController::kServiceName), {});
            setAdapter(QStringLiteral("Tovra-AWG"), false);
        }
        return SimulatedWindows::exitWith(olderUninstallExit, {}, olderUninstallExit ? "Error: tunnel not found\n" : "");
    });

    windows.handleScript(QStringLiteral("awg3.hash"), [this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        const QString target = env(request, "TOVRA_AWG3_HASH_TARGET");
        hashedFiles << QFileInfo(target).fileName();
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("Get-FileHash : Cannot find path '") + target + QStringLiteral("'"));
        }
        return SimulatedWindows::exitWith(0, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toUpper() + "\r\n");
    });

    // Find-NetRoute: the most specific route, then the lowest metric.
    const auto bestRoute = [this](const QString &address) -> std::optional<SimulatedRoute> {
        std::optional<SimulatedRoute> best;
        for (const SimulatedRoute &route : routes) {
            const bool up = std::any_of(interfaces.begin(), interfaces.end(),
                                        [&](const SimulatedInterface &item) { return item.index == route.interfaceIndex; });
            if (!inPrefix(address, route.prefix) || !up) {
                continue;
            }
            const int bits = route.prefix.section(QLatin1Char('/'), 1).toInt();
            const int bestBits = best ? best->prefix.section(QLatin1Char('/'), 1).toInt() : -1;
            if (!best || bits > bestBits || (bits == bestBits && route.metric < best->metric)) {
                best = route;
            }
        }
        return best;
    };
    const auto resolve = [this](const QString &host, QString &address) -> QString {
        QHostAddress literal;
        if (literal.setAddress(host)) {
            if (literal.protocol() != QAbstractSocket::IPv4Protocol) {
                return QStringLiteral("AWG3 endpoint must resolve to IPv4");
            }
            address = literal.toString();
            return {};
        }
        const QStringList found = hostAddresses.value(host);
        if (found.isEmpty()) {
            return QStringLiteral("AWG3 endpoint IPv4 resolution failed");
        }
        address = found.first();
        return {};
    };
    const auto aliasOf = [this](int index) {
        for (const SimulatedInterface &item : interfaces) {
            if (item.index == index) {
                return item.alias;
            }
        }
        return QString();
    };

    windows.handleScript(QStringLiteral("awg3.endpoint-route"), [=, this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        QString address;
        if (const QString error = resolve(env(request, "TOVRA_AWG3_ENDPOINT_HOST").trimmed(), address); !error.isEmpty()) {
            return fail(error);
        }
        const QString prefix = address + QStringLiteral("/32");
        const auto best = bestRoute(address);
        if (!best) {
            return fail(QStringLiteral("Physical endpoint route not found"));
        }
        if (best->nextHop.trimmed().isEmpty() || best->nextHop == QLatin1String("0.0.0.0")) {
            return fail(QStringLiteral("Physical endpoint route has no gateway"));
        }
        if (aliasOf(best->interfaceIndex).contains(QRegularExpression(QStringLiteral("(?i)(AWG|WireGuard|Tovra-AWG3)")))) {
            return fail(QStringLiteral("Endpoint is already routed through a VPN adapter"));
        }
        bool same = false;
        bool other = false;
        for (const SimulatedRoute &route : routes) {
            if (route.prefix == prefix) {
                (route.interfaceIndex == best->interfaceIndex && route.nextHop == best->nextHop ? same : other) = true;
            }
        }
        bool added = false;
        if (!same) {
            if (other) {
                return fail(QStringLiteral("Conflicting endpoint /32 route already exists"));
            }
            routes << SimulatedRoute{prefix, best->interfaceIndex, best->nextHop, 1};
            added = true;
        }
        return SimulatedWindows::exitWith(0, QByteArray::fromStdString(Json{{"destinationPrefix", prefix.toStdString()},
                                                                             {"interfaceIndex", best->interfaceIndex},
                                                                             {"nextHop", best->nextHop.toStdString()},
                                                                             {"addedByController", added}}
                                                                            .dump()) + "\r\n");
    });
    windows.handleScript(QStringLiteral("awg3.endpoint-route-remove"), [this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        const QString prefix = env(request, "TOVRA_AWG3_ROUTE_PREFIX");
        const int index = env(request, "TOVRA_AWG3_ROUTE_IFINDEX").toInt();
        const QString nextHop = env(request, "TOVRA_AWG3_ROUTE_NEXTHOP");
        routes.removeIf([&](const SimulatedRoute &r) { return r.prefix == prefix && r.interfaceIndex == index && r.nextHop == nextHop; });
        return SimulatedWindows::exitWith(0);
    });
    windows.handleScript(QStringLiteral("awg3.route-context"), [=, this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        QString address;
        if (const QString error = resolve(env(request, "TOVRA_AWG3_ROUTE_CONTEXT_ENDPOINT").trimmed(), address); !error.isEmpty()) {
            return fail(error);
        }
        const auto best = bestRoute(address);
        if (!best) {
            return fail(QStringLiteral("Physical endpoint route not found"));
        }
        if (best->nextHop.trimmed().isEmpty() || best->nextHop == QLatin1String("0.0.0.0")) {
            return fail(QStringLiteral("Physical endpoint route has no gateway"));
        }
        const QString name = aliasOf(best->interfaceIndex);
        if (name.contains(QRegularExpression(QStringLiteral("(?i)(Tovra|AmneziaWG|WireGuard|Wintun|TUN)")))) {
            return fail(QStringLiteral("Endpoint route already resolves through a VPN adapter"));
        }
        QString source;
        for (const SimulatedInterface &item : interfaces) {
            if (item.index == best->interfaceIndex) {
                for (const QString &ip : item.ipv4) {
                    if (source.isEmpty() && !ip.startsWith(QLatin1String("169.254."))) {
                        source = ip;
                    }
                }
            }
        }
        if (source.isEmpty()) {
            return fail(QStringLiteral("Physical IPv4 source address not found"));
        }
        return SimulatedWindows::exitWith(0, QByteArray::fromStdString(Json{{"endpointIpv4", address.toStdString()},
                                                                             {"physicalInterfaceName", name.toStdString()},
                                                                             {"physicalInterfaceIndex", best->interfaceIndex},
                                                                             {"physicalGateway", best->nextHop.toStdString()},
                                                                             {"physicalSourceAddress", source.toStdString()}}
                                                                            .dump()));
    });
    windows.handleScript(QStringLiteral("awg3.dns-apply"), [this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        const QString alias = env(request, "TOVRA_AWG3_DNS_ALIAS");
        if (!adapterExists(alias)) {
            return fail(QStringLiteral("AWG3 DNS adapter was not found: ") + alias);
        }
        QStringList servers;
        for (const Json &item : Json::parse(env(request, "TOVRA_AWG3_DNS_SERVERS_JSON").toStdString())) {
            servers << QString::fromStdString(item.get<std::string>());
        }
        dnsServers[alias] = servers;
        return SimulatedWindows::exitWith(0);
    });
    windows.handleScript(QStringLiteral("awg3.dns-reset"), [this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        dnsServers.remove(env(request, "TOVRA_AWG3_DNS_ALIAS"));
        return SimulatedWindows::exitWith(0);
    });

    // Win32_Process by id, compared with the expected executable (the stand-in engine
    // is a real process, so /proc answers).
    const auto identify = [](const ProcessRequest &request) {
        const QString pidText = env(request, "TOVRA_AWG3_SPLIT_PID").trimmed();
        const QString expected = env(request, "TOVRA_AWG3_SPLIT_EXE").trimmed();
        if (pidText.isEmpty() || expected.isEmpty()) {
            return 4;
        }
        const qint64 pid = pidText.toLongLong();
        if (!pidAlive(pid)) {
            return 1;
        }
        const QString actual = executableOf(pid);
        if (actual.isEmpty()) {
            return 2;
        }
        return QFileInfo(actual).absoluteFilePath().compare(QFileInfo(expected).absoluteFilePath(), Qt::CaseInsensitive) == 0 ? 0 : 3;
    };
    windows.handleScript(QStringLiteral("awg3.split-identify"), [=, this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        return SimulatedWindows::exitWith(identify(request));
    });
    windows.handleScript(QStringLiteral("awg3.split-terminate"), [=, this](SimulatedWindows &, const ProcessRequest &request) {
        scriptEnvironments << request.environment;
        switch (identify(request)) {
        case 0: {
            const qint64 pid = env(request, "TOVRA_AWG3_SPLIT_PID").toLongLong();
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            for (int i = 0; i < 500 && pidAlive(pid); ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
            return SimulatedWindows::exitWith(0);
        }
        case 1:
            return SimulatedWindows::exitWith(0);
        case 2:
            return SimulatedWindows::exitWith(3, {}, "process without an executable path\n");
        case 3:
            return SimulatedWindows::exitWith(2, {}, "process id belongs to another executable\n");
        default:
            return SimulatedWindows::exitWith(4, {}, "pid or executable missing\n");
        }
    });
    windows.handleScript(QStringLiteral("taskkill.tree"), [](SimulatedWindows &, const ProcessRequest &request) {
        const qint64 pid = request.arguments.value(1).toLongLong();
        if (!pidAlive(pid)) {
            return SimulatedWindows::exitWith(128, {}, "ERROR: The process not found.\n");
        }
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        return SimulatedWindows::exitWith(0, "SUCCESS: The process has been terminated.\n");
    });
    windows.installOn(fake);
}

} // namespace tovra::test
