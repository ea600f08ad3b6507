/*
 * Sets up the service's surroundings for a test: a virtual clock, a signed-in user, a settings
 * file and a scripted backend whose replies follow the ledger. A connect request adds an id to the
 * ledger before its answer is chosen, and a release request takes ids out, so a test can compare
 * what the backend holds with what the file records. The service runs only while the test drives
 * it: settle lets work finish without moving the clock, and advance moves the clock in steps while
 * serving the backend.
 */
#include "tests/core/vpn/service/vpn_service_fixture.h"

#include "core/api/backend_http_client.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "engine/async/run_sync.h"
#include "tests/support/event_pump.h"

namespace tovra::vpn_service_test {

namespace {

// A missing field and one that is not a string both give an empty string, so the handlers below
// treat them like an empty value.
QString text(const Json &value, const char *key)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

FakeReply backendError(int status, const char *code)
{
    Json body = Json::object();
    body["code"] = code;
    body["message"] = "scripted backend refusal";
    return FakeReply::json(status, body);
}

VpnServiceTest::VpnServiceTest()
{
    // Comes first, so that the sign-in and everything after it find the virtual clock as the
    // global scheduler.
    Scheduler::setInstance(&scheduler);
    runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                QStringLiteral("Ann"), AuthLocalSession::sessionGeneration()));
    settings = reopenStore();

    backend.onRequest("POST", QStringLiteral("/api/vpn/connect"), [this](const FakeRequest &request) {
        const Json body = request.json();
        const QString requested = text(body, "protocol");
        // A request for AUTO gives WIREGUARD, or HYSTERIA2 if provisionInstead says so; the reply
        // still names AUTO as the requested protocol.
        QString protocol = ledger.provisionInstead.value_or(requested);
        if (protocol == QLatin1String("AUTO")) {
            protocol = QStringLiteral("WIREGUARD");
        }
        const QString id = QStringLiteral("id-%1").arg(ledger.nextId++);
        // The id is held before any failure is chosen, so a connect whose answer is lost still
        // leaves something to release. With lostAnswers at 2, a request and its repeat leave id-1
        // and id-2 both held.
        ledger.held.insert(id);
        ledger.serverOf[id] = text(body, "serverId");
        Json reply = connectReply(protocol, text(body, "serverId"), id);
        reply["requestedProtocol"] = requested.toStdString();
        if (ledger.editReply) {
            ledger.editReply(reply);
        }
        // Gateway failures are used up before lost answers if a test sets both.
        if (ledger.gatewayFailures > 0) {
            --ledger.gatewayFailures;
            if (ledger.gatewayStatus == 500) {
                return FakeReply::empty(500);
            }
            return FakeReply::text(ledger.gatewayStatus, "<html><body>Bad Gateway</body></html>", "text/html");
        }
        if (ledger.lostAnswers > 0) {
            --ledger.lostAnswers;
            // An hour of real time: far past the client's time-out on the virtual clock.
            return ledger.lostAnswerHangs ? FakeReply::json(200, reply).withDelay(3600 * 1000) : FakeReply::connectionReset();
        }
        return FakeReply::json(200, reply);
    });
    backend.onRequest("POST", QStringLiteral("/api/vpn/disconnect"), [this](const FakeRequest &request) {
        // A hanging release neither uses up a refusal nor touches the ledger.
        if (ledger.releasesHang) {
            // An hour of real time: far past the client's time-out on the virtual clock.
            return backendError(503, "VPN_BACKEND_UNAVAILABLE").withDelay(3600 * 1000);
        }
        if (ledger.refuseEveryRelease || ledger.refusedReleases > 0) {
            // Clamped at 0 because refuseEveryRelease also leads here when no counted refusal is
            // left.
            ledger.refusedReleases = std::max(0, ledger.refusedReleases - 1);
            return backendError(ledger.refusalStatus, ledger.refusalStatus == 503 ? "VPN_BACKEND_UNAVAILABLE" : "FORBIDDEN");
        }
        const Json body = request.json();
        const QString protocol = text(body, "protocol");
        if (ledger.refusedProtocols.count(protocol) > 0) {
            return backendError(503, "VPN_BACKEND_UNAVAILABLE");
        }
        const bool wire = protocol == QLatin1String("WIREGUARD") || protocol == QLatin1String("AMNEZIAWG");
        if (wire && ledger.wireReleasedOnlyById && text(body, "sessionId").isEmpty()) {
            return backendError(404, "VPN_RESOURCE_NOT_FOUND");
        }
        // Sessions are released by their session id; allocations, and a release that
        // names no session, by their server: everything the account holds there.
        const QString sessionId = wire ? text(body, "sessionId") : QString();
        if (sessionId.isEmpty()) {
            const QString server = text(body, "serverId");
            // The protocol is not compared: with id-1 and id-2 on srv-1, one release by that
            // server removes both, whatever they were allocated for.
            const auto erased = std::erase_if(ledger.held, [&](const QString &id) {
                const auto known = ledger.serverOf.find(id);
                return (known == ledger.serverOf.end() ? QStringLiteral("srv-1") : known->second) == server;
            });
            // Releasing the same thing twice ends here or in the branch below: the second request
            // finds nothing and gets 404.
            if (erased == 0) {
                return backendError(404, "VPN_RESOURCE_NOT_FOUND");
            }
        } else if (ledger.held.erase(sessionId) == 0) {
            return backendError(404, "VPN_RESOURCE_NOT_FOUND");
        }
        Json reply = Json::object();
        reply["protocol"] = protocol.toStdString();
        reply["disconnected"] = true;
        return FakeReply::json(200, reply);
    });
    serveStatus({statusReply("[]")});
}

VpnServiceTest::~VpnServiceTest()
{
    // Dispose has to finish while the clock, backend and settings still exist, and the service
    // goes before the global scheduler is cleared. A test that has already reset the service skips
    // this.
    if (service) {
        auto disposing = launch(service->dispose());
        finish(disposing);
    }
    service.reset();
    Scheduler::setInstance(nullptr);
}

std::shared_ptr<XrayVpnService> VpnServiceTest::makeService(bool disconnectOnDispose)
{
    XrayVpnServiceOptions options;
    options.disconnectOnDispose = disconnectOnDispose;
    options.scheduler = &scheduler;
    // Not owned by the service: a test that replaces settings must drop the services built on the
    // old store first.
    options.settings = settings.get();
    // Reads currentUser when asked, so a test can switch the user after the service is built.
    options.currentUserId = [this]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> user = currentUser;
        co_return user;
    };
    // Decided here once; setting the flag after makeService has no effect on that service.
    if (useDiagnosticsLog) {
        options.recordDiagnostics = [](const QString &line) { VpnDiagnostics::record(line); };
    } else {
        options.recordDiagnostics = [this](const QString &line) { diagnostics.append(line); };
    }
    options.backend.baseUrl = backend.origin();
    return std::make_shared<XrayVpnService>(runtime, std::move(options));
}

std::unique_ptr<JsonFileSettingsStore> VpnServiceTest::reopenStore() const
{
    return std::make_unique<JsonFileSettingsStore>(settingsPath);
}

VpnActiveProvision VpnServiceTest::recorded() const
{
    // Reads through a new store, so the result is what reached the file and not what the service's
    // own store has in memory.
    auto fresh = reopenStore();
    return VpnProvisionStore(*fresh).read();
}

VpnConnectOptions VpnServiceTest::target(const QString &protocol, const QString &serverId)
{
    VpnConnectOptions options;
    options.serverId = serverId;
    options.serverName = QStringLiteral("Нидерланды");
    options.protocol = protocol;
    options.dnsServers = {QStringLiteral("9.9.9.9"), QStringLiteral("1.1.1.1")};
    options.splitTunnelPolicy = VpnSplitTunnelPolicy::disabled();
    return options;
}

QString VpnServiceTest::wireTemplate(bool amnezia)
{
    QString text = QStringLiteral("[Interface]\nPrivateKey = <CLIENT_PRIVATE_KEY>\nAddress = 10.8.0.2/32\n");
    // These lines must come before the Peer header to belong to the Interface section.
    if (amnezia) {
        text += QStringLiteral("Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 20\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n");
    }
    text += QStringLiteral("\n[Peer]\nPublicKey = c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n"
                           "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n");
    return text;
}

Json VpnServiceTest::connectReply(const QString &protocol, const QString &serverId, const QString &id)
{
    Json server = Json::object();
    server["port"] = 443;
    server["profileId"] = "profile-1";
    server["serverId"] = serverId.toStdString();
    server["endpoint"] = "node.example.net";
    server["transport"] = "udp";

    Json configuration = Json::object();
    Json reply = Json::object();
    reply["protocol"] = protocol.toStdString();
    if (protocol == QLatin1String("VLESS_REALITY")) {
        configuration["type"] = "vless_reality";
        configuration["address"] = "203.0.113.5";
        configuration["port"] = 443;
        configuration["userUuid"] = "0b6f3c1e-2a4d-4c8e-9f10-6a7b8c9d0e1f";
        configuration["serverName"] = "www.example.com";
        configuration["clientFingerprint"] = "chrome";
        configuration["realityPublicKey"] = "pbk-value";
        configuration["shortId"] = "ab12";
        // The place of the id depends on the protocol: allocationId here and for HYSTERIA2,
        // session.sessionId for the wire protocols. The release handler matches this by reading a
        // session id for wire protocols only.
        reply["allocationId"] = id.toStdString();
    } else if (protocol == QLatin1String("HYSTERIA2")) {
        configuration["type"] = "hysteria2";
        configuration["server"] = "203.0.113.6:8443";
        configuration["auth"] = "hy-secret";
        Json tls = Json::object();
        tls["sni"] = "hy.example.com";
        tls["insecure"] = false;
        configuration["tls"] = tls;
        reply["allocationId"] = id.toStdString();
    } else {
        const bool amnezia = protocol == QLatin1String("AMNEZIAWG");
        configuration["type"] = amnezia ? "amneziawg" : "wireguard";
        configuration["config"] = wireTemplate(amnezia).toStdString();
        Json session = Json::object();
        session["sessionId"] = id.toStdString();
        session["serverId"] = serverId.toStdString();
        session["protocol"] = protocol.toStdString();
        session["status"] = "active";
        reply["session"] = session;
        if (amnezia) {
            reply["protocolVersion"] = 3;
        }
    }
    reply["configuration"] = configuration;
    reply["requestedProtocol"] = protocol.toStdString();
    reply["server"] = server;
    return reply;
}

// Both arguments are JSON array text, such as ["WIREGUARD"]; text that does not parse throws. The
// connected flag is true even when both arrays are empty.
FakeReply VpnServiceTest::statusReply(const char *authorized, const char *connected)
{
    Json body = Json::object();
    body["connected"] = true;
    body["authorizedProtocols"] = Json::parse(authorized);
    body["connectedProtocols"] = Json::parse(connected);
    return FakeReply::json(200, body);
}

void VpnServiceTest::settle()
{
    // A few turns with the backend, then until every exchange it does not hold has
    // ended: a reply on its way takes longer on a busy machine.
    pumpEventTurns(scheduler, 20, /*flushDeletes=*/false);
    backend.letExchangesEnd(scheduler);
    // Ended exchanges may have queued work on the scheduler; this runs what is due without moving
    // the clock.
    scheduler.runDue();
}

// Each round moves the clock by one cleanup delay and waits for the release it sets off. With one
// refusal left, the first round is refused and schedules another, and the second is accepted.
// Returns true at once if nothing is scheduled, and false if a retry is still scheduled after ten
// rounds.
bool VpnServiceTest::retryReleasesUntilSettled()
{
    for (int retry = 0; retry < 10 && service->hasBackendCleanupScheduled(); ++retry) {
        // Counted before the clock moves, since the request may already go out during advance.
        const int before = releaseRequests();
        advance(XrayVpnService::kBackendCleanupDelay);
        // A new request alone is not enough: until its answer is handled no retry may be scheduled
        // yet, and the loop would end too early.
        spinUntil([&] { return releaseRequests() > before && (service->hasBackendCleanupScheduled() || !recorded().pending); });
    }
    return !service->hasBackendCleanupScheduled();
}

void VpnServiceTest::advance(Milliseconds by, Milliseconds step)
{
    Milliseconds left = by;
    while (left > Milliseconds(0)) {
        // The last step is cut to what remains: 250 ms in steps of 100 runs as 100, 100 and 50. A
        // step must be above zero, or the loop would not end.
        const Milliseconds now = std::min(step, left);
        // Replies under way arrive before the clock moves, so a client time-out does not overtake
        // an answer that is merely slow in real time.
        backend.letExchangesEnd(scheduler);
        scheduler.advance(now);
        left -= now;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        scheduler.runDue();
    }
}

} // namespace tovra::vpn_service_test
