// The server catalogue and the VPN session family of the development backend.
// Every configuration is made up: the addresses are from the documentation range
// 203.0.113.0/24 and every key and id is freshly drawn, so nothing here reaches
// a real tunnel.
//
// State under backend.state["vpn"]:
//   "sessions": { "<user id>": [ { "protocol", "serverId", "sessionId"?, "allocationId"? } ] }
// Every connect allocates one more, as a backend that holds what it provisioned until
// it is released (a connect sent again with the same Idempotency-Key gets its first
// answer from DevBackend and allocates nothing). GET /dev/vpn/sessions lists what is
// held for every account, so that the fault tests can ask whether anything was left
// allocated.

#include "tests/support/dev_backend/auth_routes.h"
#include "tests/support/dev_backend/dev_backend.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// One row of the fixed catalogue. The strings are literals, so the bare pointers stay valid for
// the whole run.
struct DevServer {
    // Also tells the kind of server: isCascade() goes by the "node_cascade_" prefix, so a new
    // cascade must be named that way.
    const char *id;
    const char *name;
    const char *country;
    const char *city;
    // Only "ONLINE" lets a connect through; any other value is refused with a 503.
    const char *status;
    // Sent to the client for ONLINE servers only, so the zeros of the others are never shown.
    int load;
    const char *address;
};

// A handful of countries; Germany and Singapore have cascades (which hide their
// direct nodes from the client), France is in maintenance, Turkey is offline.
const DevServer kServers[] = {
    {"node_nl_vless_1", "Amsterdam-1", "nl", "Amsterdam", "ONLINE", 34, "203.0.113.11"},
    {"node_nl_vless_2", "Amsterdam-2", "nl", "Amsterdam", "ONLINE", 61, "203.0.113.12"},
    {"node_de_vless_1", "Frankfurt-1", "de", "Frankfurt", "ONLINE", 48, "203.0.113.21"},
    {"node_cascade_de", "Frankfurt cascade", "de", "Frankfurt", "ONLINE", 22, "203.0.113.22"},
    {"node_sg_vless_1", "Singapore-1", "sg", "Singapore", "ONLINE", 40, "203.0.113.31"},
    {"node_cascade_sg", "Singapore cascade", "sg", "Singapore", "ONLINE", 55, "203.0.113.32"},
    {"node_pl_vless_1", "Warsaw-1", "pl", "Warsaw", "ONLINE", 15, "203.0.113.41"},
    {"node_us_vless_1", "Atlanta-1", "us", "Atlanta", "ONLINE", 71, "203.0.113.51"},
    {"node_fr_vless_1", "Paris-1", "fr", "Paris", "MAINTENANCE", 0, "203.0.113.61"},
    {"node_tr_vless_1", "Istanbul-1", "tr", "Istanbul", "OFFLINE", 0, "203.0.113.71"},
};

// The spelling is what clients send and get back, compared with case. The first two are held under
// an allocation id, the last two under a session id.
const char *const kProtocols[] = {"VLESS_REALITY", "HYSTERIA2", "WIREGUARD", "AMNEZIAWG"};

// Fills up in words of four bytes and cuts off the surplus, so counts that are no multiple of four
// work too: 6 draws two words and drops two bytes.
QByteArray randomBytes(int count)
{
    QByteArray data;
    while (data.size() < count) {
        const quint32 word = QRandomGenerator::system()->generate();
        data.append(reinterpret_cast<const char *>(&word), sizeof word);
    }
    data.truncate(count);
    return data;
}

// The argument counts bytes, not digits: randomHex(8) gives 16 characters.
std::string randomHex(int bytes)
{
    return randomBytes(bytes).toHex().toStdString();
}

// 32 bytes, the length of a WireGuard key, in padded base64: 44 characters.
std::string randomKey()
{
    return randomBytes(32).toBase64().toStdString();
}

// Shapes 32 random hex digits into a version 4 UUID. Digits 12 and 16 are skipped, and a fixed "4"
// (the version) and "a" (the variant) stand in their places, which keeps the groups at 8, 4, 4, 4
// and 12.
std::string randomUuid()
{
    const std::string hex = randomHex(16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" + hex.substr(17, 3) + "-"
           + hex.substr(20, 12);
}

// The result points into the static table, so it needs no freeing and does not expire; null means
// an unknown id.
const DevServer *findServer(const std::string &id)
{
    for (const DevServer &server : kServers) {
        if (id == server.id) {
            return &server;
        }
    }
    return nullptr;
}

bool isCascade(const DevServer &server)
{
    // rfind with position 0 tests for a prefix: it can match at the start only and does not search
    // the rest.
    return std::string(server.id).rfind("node_cascade_", 0) == 0;
}

// A missing field and one of another type both read as empty, so a handler cannot tell them apart
// from an empty string.
std::string textField(const Json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json serverJson(const DevServer &server)
{
    Json item = {{"id", server.id},         {"name", server.name},
                 {"country", server.country}, {"city", server.city},
                 {"status", server.status},   {"dns", "1.1.1.1"}};
    // Servers that are not online get neither load nor heartbeat, so a client must cope with both
    // fields missing. The heartbeat is worked out per request and is always five seconds old.
    if (std::string(server.status) == "ONLINE") {
        item["loadPercent"] = server.load;
        item["lastHeartbeatAt"] =
            QDateTime::currentDateTimeUtc().addSecs(-5).toString(Qt::ISODateWithMs).toStdString();
    }
    return item;
}

// Builds the text of a WireGuard configuration. The private key stays a placeholder because the
// client sent only its public key; the client has to put in its own. The peer's key is newly drawn
// on each call, so two connects to one server get different keys.
std::string wireConfig(const DevServer &server, int port, bool amnezia)
{
    std::string text = "[Interface]\nPrivateKey = <CLIENT_PRIVATE_KEY>\nAddress = 10.66.0.2/32\nDNS = 1.1.1.1\nMTU = 1380\n";
    // These lines belong to the [Interface] section, so they must be added before [Peer] is
    // started below.
    if (amnezia) {
        text += "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nH1 = 1020304050\nH2 = 1121314151\n"
                "H3 = 1222324252\nH4 = 1323334353\n";
    }
    text += "\n[Peer]\nPublicKey = " + randomKey() + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + server.address
            + ":" + std::to_string(port) + "\nPersistentKeepalive = 25\n";
    return text;
}

// Gives the stored list itself, so changes through the reference last. Asking is enough to create
// an empty list for the user, even from the status route; an empty list counts as no session
// everywhere.
Json &sessionsOf(DevBackend &backend, const QString &userId)
{
    Json &sessions = backend.state["vpn"]["sessions"][userId.toStdString()];
    if (!sessions.is_array()) {
        sessions = Json::array();
    }
    return sessions;
}

// Checks the request from the protocol to the key, then builds the reply and the record together
// and stores the record last. A refused connect therefore allocates nothing. The order decides
// which error a client sees: an unknown protocol on an unknown server gives 400, not 404.
LoopbackReply connectReply(DevBackend &backend, const QString &userId, const Json &body)
{
    Json &sessions = sessionsOf(backend, userId);
    const std::string protocol = textField(body, "protocol");
    const std::string serverId = textField(body, "serverId");
    const std::string publicKey = textField(body, "publicKey");
    // Compares the text, not the pointers, because protocol is a std::string. An empty or missing
    // protocol fails here as well.
    if (std::find(std::begin(kProtocols), std::end(kProtocols), protocol) == std::end(kProtocols)) {
        return DevBackend::error(400, QStringLiteral("VPN_PROTOCOL_CONFIGURATION_INVALID"),
                                 QStringLiteral("Unknown VPN protocol"));
    }
    const DevServer *server = findServer(serverId);
    if (!server) {
        return DevBackend::error(404, QStringLiteral("VPN_RESOURCE_NOT_FOUND"), QStringLiteral("Unknown server"));
    }
    if (std::string(server->status) != "ONLINE") {
        return DevBackend::error(503, QStringLiteral("SERVER_UNAVAILABLE"), QStringLiteral("Server is not online"));
    }
    // Comes after the status check, so a cascade that is not online would answer 503 whatever the
    // protocol.
    if (isCascade(*server) && protocol != "VLESS_REALITY") {
        return DevBackend::error(409, QStringLiteral("VPN_PROTOCOL_RUNTIME_UNAVAILABLE"),
                                 QStringLiteral("Cascades carry VLESS + REALITY only"));
    }
    const bool wire = protocol == "WIREGUARD" || protocol == "AMNEZIAWG";
    // Only the decoded length is checked: 32 bytes, normally 44 base64 characters. The key is not
    // stored or echoed, and for the other two protocols it is ignored.
    if (wire && QByteArray::fromBase64(QByteArray::fromStdString(publicKey)).size() != 32) {
        return DevBackend::error(400, QStringLiteral("VPN_PROTOCOL_CONFIGURATION_INVALID"),
                                 QStringLiteral("A WireGuard public key is required"));
    }

    // The record is what the backend holds and later lists or releases; the reply is what the
    // client gets. The ids drawn below go into both, so that the client can name what it holds.
    Json record = {{"protocol", protocol}, {"serverId", serverId}};
    Json reply = {{"protocol", protocol}, {"requestedProtocol", protocol}};
    // Stays 443 for VLESS and Hysteria2; the WireGuard branch sets 51820. The reply's "server"
    // block reads it afterwards, so it must be settled by then.
    int port = 443;
    if (protocol == "VLESS_REALITY") {
        // The REALITY key is 32 bytes in URL-safe base64 without padding, so 43 characters, and
        // the short id is 8 hex digits.
        reply["configuration"] = {{"type", "vless_reality"},
                                  {"address", server->address},
                                  {"port", port},
                                  {"userUuid", randomUuid()},
                                  {"serverName", "www.example.com"},
                                  {"clientFingerprint", "chrome"},
                                  {"realityPublicKey", randomBytes(32).toBase64(QByteArray::Base64UrlEncoding |
                                                                                QByteArray::OmitTrailingEquals)
                                                           .toStdString()},
                                  {"encryption", "none"},
                                  {"network", "tcp"},
                                  {"flow", "xtls-rprx-vision"},
                                  {"shortId", randomHex(4)}};
    } else if (protocol == "HYSTERIA2") {
        reply["configuration"] = {{"type", "hysteria2"},
                                  {"server", std::string(server->address) + ":" + std::to_string(port)},
                                  {"auth", randomHex(16)},
                                  {"tls", {{"sni", "www.example.com"}, {"insecure", false}}}};
    } else {
        // Only WIREGUARD and AMNEZIAWG get here, as other names were refused above. Both share one
        // text format, and the flag adds the AmneziaWG lines.
        port = 51820;
        const bool amnezia = protocol == "AMNEZIAWG";
        reply["configuration"] = {{"type", amnezia ? "amneziawg" : "wireguard"},
                                  {"config", wireConfig(*server, port, amnezia)}};
        if (amnezia) {
            reply["protocolVersion"] = 3;
        }
    }
    // Each record gets exactly one of the two ids. The disconnect and status routes rely on this:
    // only WireGuard-type records have a "sessionId", so they test for it before use.
    if (wire) {
        const std::string sessionId = "dev_session_" + randomHex(8);
        record["sessionId"] = sessionId;
        reply["session"] = {{"sessionId", sessionId},
                            {"serverId", serverId},
                            {"protocol", protocol},
                            {"status", "ACTIVE"},
                            {"assignedIpv4", "10.66.0.2"}};
    } else {
        const std::string allocationId = "dev_alloc_" + randomHex(8);
        record["allocationId"] = allocationId;
        reply["allocationId"] = allocationId;
    }
    reply["server"] = {{"port", port},
                       {"profileId", "dev_profile_" + std::string(server->id)},
                       {"serverId", serverId},
                       {"endpoint", server->address},
                       {"transport", wire ? "udp" : "tcp"}};
    // Always appends, even when the user already holds the same protocol on the same server;
    // nothing is replaced.
    sessions.push_back(record);
    return DevBackend::json(200, reply);
}

LoopbackReply unauthorized()
{
    return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
}

// Malformed JSON, arrays and plain values all become an empty object. A connect then fails as an
// unknown protocol (400) and a disconnect as nothing found (404).
Json parsedBody(const LoopbackRequest &request)
{
    Json body = Json::parse(request.body.toStdString(), nullptr, false);
    return body.is_object() ? body : Json::object();
}

// The session routes share the per-user lists: connect appends, disconnect filters, status sums up
// one user's list and the /dev route reads them all. The handlers hold the backend by reference,
// so it must live as long as its routes.
void installVpnRoutes(DevBackend &backend)
{
    backend.route("GET", QStringLiteral("/api/servers"), [](const LoopbackRequest &request) {
        // Only the exact value "1" adds the cascades. Without it 8 of the 10 servers are listed,
        // among them those in maintenance or offline.
        const bool withCascades = request.queryValue(QStringLiteral("include_cascades")) == QLatin1String("1");
        Json servers = Json::array();
        for (const DevServer &server : kServers) {
            if (withCascades || !isCascade(server)) {
                servers.push_back(serverJson(server));
            }
        }
        return DevBackend::json(200, {{"servers", servers}});
    });

    backend.route("POST", QStringLiteral("/api/vpn/connect"), [&backend](const LoopbackRequest &request) {
        const std::optional<QString> userId = devAuthenticatedUserId(backend, request);
        if (!userId) {
            return unauthorized();
        }
        return connectReply(backend, *userId, parsedBody(request));
    });

    backend.route("POST", QStringLiteral("/api/vpn/disconnect"), [&backend](const LoopbackRequest &request) {
        const std::optional<QString> userId = devAuthenticatedUserId(backend, request);
        if (!userId) {
            return unauthorized();
        }
        const Json body = parsedBody(request);
        const std::string protocol = textField(body, "protocol");
        const std::string sessionId = textField(body, "sessionId");
        const std::string serverId = textField(body, "serverId");
        // Released by the session id when one is named, else by protocol and server.
        Json &sessions = sessionsOf(backend, *userId);
        // Collects what stays and swaps it in at the end, so nothing is erased from the list while
        // it is being walked, and a request that matches nothing changes nothing.
        Json kept = Json::array();
        for (const Json &held : sessions) {
            // The protocol must match in every case; each id narrows the match only when it is
            // given. With two WIREGUARD sessions held, naming a session id releases that one,
            // while the protocol alone releases both. A record without a session id reads as empty
            // here, so a named id never matches it.
            const bool matches = held["protocol"] == protocol
                                 && (sessionId.empty() || held.value("sessionId", std::string()) == sessionId)
                                 && (serverId.empty() || held["serverId"] == serverId);
            if (!matches) {
                kept.push_back(held);
            }
        }
        // Equal sizes mean that nothing matched, so a second disconnect of the same session
        // answers 404.
        if (kept.size() == sessions.size()) {
            return DevBackend::error(404, QStringLiteral("VPN_RESOURCE_NOT_FOUND"),
                                     QStringLiteral("No VPN session of this protocol"));
        }
        // sessions refers to the stored list, so this assignment is what releases the sessions.
        sessions = std::move(kept);
        return DevBackend::json(200, {{"protocol", protocol}, {"disconnected", true}});
    });

    backend.route("GET", QStringLiteral("/api/vpn/status"), [&backend](const LoopbackRequest &request) {
        const std::optional<QString> userId = devAuthenticatedUserId(backend, request);
        if (!userId) {
            return unauthorized();
        }
        const Json &sessions = sessionsOf(backend, *userId);
        Json reply = {{"connected", false},
                      {"authorizedProtocols", Json::array()},
                      {"connectedProtocols", Json::array()}};
        // Without records the loop does not run, and the reply stays at "connected": false with
        // empty lists.
        for (const Json &record : sessions) {
            reply["connected"] = true;
            // Names each protocol once, in the order of first connection: two WIREGUARD sessions
            // and one HYSTERIA2 give two entries.
            if (std::find(reply["connectedProtocols"].begin(), reply["connectedProtocols"].end(), record["protocol"])
                == reply["connectedProtocols"].end()) {
                reply["connectedProtocols"].push_back(record["protocol"]);
            }
            // The test for an empty list keeps a second VLESS session from adding the name again.
            if (record["protocol"] == "VLESS_REALITY" && reply["authorizedProtocols"].empty()) {
                reply["authorizedProtocols"].push_back("VLESS_REALITY");
            }
            // There is one "session" field for all records, so the latest one with a session id
            // wins. VLESS and Hysteria2 records never fill it.
            if (record.contains("sessionId")) {
                reply["session"] = {{"sessionId", record["sessionId"]},
                                    {"serverId", record["serverId"]},
                                    {"protocol", record["protocol"]},
                                    {"status", "ACTIVE"}};
            }
        }
        return DevBackend::json(200, reply);
    });

    // Asks for no sign-in and covers all accounts, so a test can look at the held sessions without
    // being any of the users.
    backend.route("GET", QStringLiteral("/dev/vpn/sessions"), [&backend](const LoopbackRequest &) {
        Json held = Json::array();
        const Json &accounts = backend.state["vpn"]["sessions"];
        // Before the first use of the session routes the value is null, not an object, and the
        // answer is an empty list.
        if (accounts.is_object()) {
            for (auto account = accounts.begin(); account != accounts.end(); ++account) {
                // A user whose sessions were all released still has an empty list here, which adds
                // no rows.
                for (const Json &record : account.value()) {
                    Json entry = {{"userId", account.key()}, {"protocol", record["protocol"]},
                                  {"serverId", record["serverId"]}};
                    // Copies whichever id the record has, so each row tells by its field name
                    // which kind of allocation is held.
                    for (const char *id : {"sessionId", "allocationId"}) {
                        if (record.contains(id)) {
                            entry[id] = record[id];
                        }
                    }
                    held.push_back(entry);
                }
            }
        }
        return DevBackend::json(200, {{"sessions", held}});
    });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(vpn, tovra::installVpnRoutes);
