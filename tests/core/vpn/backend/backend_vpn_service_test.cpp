/*
 * Checks how BackendVpnService turns connect, disconnect and status calls into HTTP requests and
 * how strictly it reads the answers. A test puts a canned reply into the fake backend, runs the
 * asynchronous call to its end with runSync, then looks at the result, the exception or the
 * request the backend recorded. Most connect tests start from a complete valid reply and break a
 * field or two, so that a failure points at one rule. The fixture installs the scheduler and a
 * signed-in session first, because the requests are expected to carry that session's token.
 */
#include "core/vpn/backend/backend_vpn_service.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A reply for a protocol that works with an allocation: it has allocationId and no session, and
// its port is a JSON number.
Json vlessReply()
{
    return Json::parse(R"({
        "protocol":"VLESS_REALITY","requestedProtocol":"VLESS_REALITY","allocationId":"alloc-1",
        "server":{"port":443,"profileId":"p1","serverId":"node_de_vless_1","endpoint":"de.example.net","transport":"tcp"},
        "configuration":{"type":"vless_reality","address":"de.example.net","port":443,"userUuid":"secret-uuid"}})");
}

// A reply for a protocol that works with a session. The port is text here, so the tests that
// accept this reply also cover that form. Protocol and configuration type are separate arguments
// so that a test can make them disagree; the session's own protocol and requestedProtocol stay
// WIREGUARD whatever is passed.
Json wireReply(const char *protocol, const char *type)
{
    Json reply = Json::parse(R"({
        "requestedProtocol":"WIREGUARD",
        "session":{"sessionId":"s1","serverId":"node_de_vless_1","protocol":"WIREGUARD","status":"ACTIVE","assignedIpv4":"10.8.0.2"},
        "server":{"port":"51820","profileId":"p2","serverId":"node_de_vless_1","endpoint":"de.example.net","transport":"udp"},
        "configuration":{"config":"[Interface]\nPrivateKey = secret\n"}})");
    reply["protocol"] = protocol;
    reply["configuration"]["type"] = type;
    return reply;
}

// Adds the version at the top level only. Tests put further candidates into the configuration to
// see how the two places are weighed against each other.
Json amneziaReply()
{
    Json reply = wireReply("AMNEZIAWG", "amneziawg");
    reply["protocolVersion"] = 3;
    return reply;
}

VpnClientException vpnError(const std::function<void()> &call)
{
    try {
        call();
    } catch (const VpnClientException &error) {
        return error;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "unexpected failure: " << error.what();
        return VpnClientException(QStringLiteral("OTHER"), QString::fromUtf8(error.what()));
    }
    ADD_FAILURE() << "expected a VpnClientException";
    return VpnClientException(QStringLiteral("NO_ERROR"), QString());
}

class BackendVpnServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scheduler has to be in place before the first runSync below.
        Scheduler::setInstance(&scheduler);
        // A0 is the access token that later shows up as "Bearer A0". The current session
        // generation is read at the moment of the call and passed along with the new session.
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    // The scheduler is a member of the fixture and dies with it, so the global pointer must be
    // cleared before that.
    void TearDown() override { Scheduler::setInstance(nullptr); }

    // Registers the reply, then connects. The public key is passed as " pk " on purpose: the
    // request bodies expected below contain "pk", which shows the blanks are trimmed.
    BackendVpnConnectResult connectWith(const Json &reply, const char *protocol = "VLESS_REALITY",
                                        const char *serverId = "node_de_vless_1")
    {
        backend.onJson("POST", "/api/vpn/connect", 200, reply);
        return runSync(vpn.connect(QString::fromLatin1(protocol), QStringLiteral(" pk "), QString::fromLatin1(serverId)));
    }

    FakePlatform platform;
    // Must stay above vpn, whose initializer calls backend.origin(); members are constructed in
    // the order of declaration.
    FakeBackend backend;
    ManualScheduler scheduler;
    // Constructed before SetUp stores the session, so the token cannot be fixed at construction;
    // it has to be looked up later.
    BackendVpnService vpn{BackendHttpClientOptions{.baseUrl = backend.origin()}};
};

TEST_F(BackendVpnServiceTest, ConnectSendsTheTargetAndKeepsTheConfigurationAsReceived)
{
    // Lower case and outer blanks are deliberate. The request must carry the cleaned forms, and
    // the server check must compare the cleaned id with the one in the reply.
    const BackendVpnConnectResult result = connectWith(vlessReply(), " vless_reality ", " node_de_vless_1 ");

    const FakeRequest request = backend.lastRequest();
    EXPECT_EQ(request.header("Authorization"), "Bearer A0");
    EXPECT_TRUE(request.hasHeader("Idempotency-Key"));
    // Compared as text, so the order of the keys counts too, and so does the absence of
    // protocolVersion for a protocol other than AmneziaWG.
    EXPECT_EQ(request.body.toStdString(),
              R"({"protocol":"VLESS_REALITY","serverId":"node_de_vless_1","publicKey":"pk"})");
    EXPECT_EQ(result.protocol(), QStringLiteral("VLESS_REALITY"));
    EXPECT_EQ(result.server().serverId, QStringLiteral("node_de_vless_1"));
    EXPECT_EQ(result.allocationId(), QStringLiteral("alloc-1"));
    // The VLESS reply has neither a session nor a version, and both must come back as absent
    // rather than as empty values.
    EXPECT_FALSE(result.session());
    EXPECT_FALSE(result.protocolVersion());
    EXPECT_EQ(result.configuration(), vlessReply()["configuration"]);
}

TEST_F(BackendVpnServiceTest, AmneziaWgAsksForVersionThreeAndReadsEveryVersionField)
{
    struct Case {
        const char *name;
        std::function<void(Json &)> edit;
        std::optional<int> version; // none: fails with `message`
        const char *message;
    };
    // The base reply has 3 at the top level, and the edits add or replace candidates. Candidates
    // must agree: 3 with " 3 " passes, 3 with 2 is refused. A null counts as absent, but blank
    // text is invalid, not absent. A lone 2 is accepted although the request asks for 3, whereas 4
    // is unsupported. Of the floats, 3.0 passes as a whole number, and 3.5 and 1e300 do not.
    const Case cases[] = {
        {"top-level integer", [](Json &) {}, 3, nullptr},
        {"top 3 and configuration text \"3\"", [](Json &r) { r["configuration"]["protocol_version"] = " 3 "; }, 3, nullptr},
        {"whole float", [](Json &r) { r["protocolVersion"] = 3.0; }, 3, nullptr},
        {"version 2 in the configuration only",
         [](Json &r) { r.erase("protocolVersion"); r["configuration"]["protocolVersion"] = 2; }, 2, nullptr},
        {"null candidates are skipped",
         [](Json &r) { r["protocolVersion"] = nullptr; r["configuration"]["protocol_version"] = 3; }, 3, nullptr},
        {"3 and 2", [](Json &r) { r["configuration"]["protocol_version"] = 2; }, std::nullopt,
         "Backend AmneziaWG protocolVersion fields disagree"},
        {"text that is no number", [](Json &r) { r["protocolVersion"] = "three"; }, std::nullopt,
         "Backend AmneziaWG protocolVersion is invalid"},
        {"fraction", [](Json &r) { r["protocolVersion"] = 3.5; }, std::nullopt,
         "Backend AmneziaWG protocolVersion is invalid"},
        {"empty text", [](Json &r) { r["protocolVersion"] = " "; }, std::nullopt,
         "Backend AmneziaWG protocolVersion is invalid"},
        {"boolean", [](Json &r) { r["protocolVersion"] = true; }, std::nullopt,
         "Backend AmneziaWG protocolVersion is invalid"},
        {"beyond 64 bits", [](Json &r) { r["protocolVersion"] = 1e300; }, std::nullopt,
         "Backend AmneziaWG protocolVersion is invalid"},
        {"missing", [](Json &r) { r.erase("protocolVersion"); }, std::nullopt,
         "Backend AmneziaWG protocolVersion is missing"},
        {"version 4", [](Json &r) { r["protocolVersion"] = 4; }, std::nullopt,
         "Backend returned an unsupported AmneziaWG protocol version"},
    };
    for (const Case &c : cases) {
        Json reply = amneziaReply();
        c.edit(reply);
        if (c.version) {
            // Asked for in lower case here and in upper case in the failing branch, so both
            // spellings are covered.
            const BackendVpnConnectResult result = connectWith(reply, "amneziawg");
            EXPECT_EQ(result.protocolVersion(), c.version) << c.name;
            EXPECT_EQ(result.session()->sessionId, QStringLiteral("s1")) << c.name;
        } else {
            const VpnClientException error = vpnError([&] { connectWith(reply, "AMNEZIAWG"); });
            EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID")) << c.name;
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
        }
    }
    // This is the request of the last case, version 4. Its reply was refused, but the request had
    // already gone out with protocolVersion 3.
    EXPECT_EQ(backend.lastRequest().body.toStdString(),
              R"({"protocol":"AMNEZIAWG","serverId":"node_de_vless_1","publicKey":"pk","protocolVersion":3})");
}

TEST_F(BackendVpnServiceTest, HostileConnectRepliesFailWithTheFirstBrokenRule)
{
    struct Case {
        const char *name;
        std::function<Json()> reply;
        const char *message;
        // The protocol to ask for. Cases built on wireReply override it, so that the request fits
        // the reply and only the intended rule is broken.
        const char *protocol = "VLESS_REALITY";
    };
    // Combines a base reply and an edit into a function that builds the broken reply on demand.
    // Both are captured by value because the parameters are gone by the time the function runs.
    auto edited = [](std::function<Json()> base, std::function<void(Json &)> edit) {
        return [base, edit] {
            Json reply = base();
            edit(reply);
            return reply;
        };
    };
    // The messages also pin the order of the checks. An empty object lacks everything, yet the
    // complaint is about configuration, so that comes first. An unknown protocol is a mismatch
    // even when the configuration type repeats it, and the message shows it in upper case. A
    // session does not make up for an empty allocation on VLESS, and a session that is plain text
    // counts as missing. Port 4294967739 would become 443 if cut to 32 bits, so the range must be
    // checked on the wide value.
    const Case cases[] = {
        {"empty object", [] { return Json::object(); }, "Missing backend VPN object: configuration"},
        {"configuration is a list", edited(vlessReply, [](Json &r) { r["configuration"] = Json::array(); }),
         "Missing backend VPN object: configuration"},
        // Checked before the configuration's type, which is broken too.
        {"protocol is a number", edited(vlessReply, [](Json &r) { r["protocol"] = 5; r["configuration"].erase("type"); }),
         "Missing backend VPN field: protocol"},
        {"protocol is blank", edited(vlessReply, [](Json &r) { r["protocol"] = "  "; }),
         "Missing backend VPN field: protocol"},
        {"no configuration type", edited(vlessReply, [](Json &r) { r["configuration"].erase("type"); }),
         "Missing backend VPN field: type"},
        {"type of another protocol", [] { return wireReply("WIREGUARD", "amneziawg"); },
         "Backend VPN protocol/configuration mismatch: WIREGUARD", "WIREGUARD"},
        {"unknown protocol", edited(vlessReply, [](Json &r) { r["protocol"] = "openvpn"; r["configuration"]["type"] = "openvpn"; }),
         "Backend VPN protocol/configuration mismatch: OPENVPN"},
        {"session with an empty server id",
         [] { Json r = wireReply("WIREGUARD", "wireguard"); r["session"]["serverId"] = ""; return r; },
         "Missing backend VPN field: serverId", "WIREGUARD"},
        {"session without a status",
         [] { Json r = wireReply("WIREGUARD", "wireguard"); r["session"].erase("status"); return r; },
         "Missing backend VPN field: status", "WIREGUARD"},
        {"WireGuard without a session",
         [] { Json r = wireReply("WIREGUARD", "wireguard"); r["session"] = "s1"; return r; },
         "Backend wire VPN session is missing", "WIREGUARD"},
        {"VLESS with a session but an empty allocation",
         edited(vlessReply, [](Json &r) { r["allocationId"] = ""; r["session"] = wireReply("WIREGUARD", "wireguard")["session"]; }),
         "Backend VPN allocation is missing"},
        {"allocation is a number", edited(vlessReply, [](Json &r) { r["allocationId"] = 7; }),
         "Backend VPN allocation is missing"},
        {"no requested protocol", edited(vlessReply, [](Json &r) { r.erase("requestedProtocol"); }),
         "Missing backend VPN field: requestedProtocol"},
        {"server is text", edited(vlessReply, [](Json &r) { r["server"] = "node_de_vless_1"; }),
         "Missing backend VPN object: server"},
        {"port 0", edited(vlessReply, [](Json &r) { r["server"]["port"] = 0; }), "Backend VPN profile has an invalid port"},
        {"port 70000", edited(vlessReply, [](Json &r) { r["server"]["port"] = 70000; }),
         "Backend VPN profile has an invalid port"},
        {"port as words", edited(vlessReply, [](Json &r) { r["server"]["port"] = "https"; }),
         "Backend VPN profile has an invalid port"},
        {"port beyond 64 bits", edited(vlessReply, [](Json &r) { r["server"]["port"] = 1.5e300; }),
         "Backend VPN profile has an invalid port"},
        {"port 2^32 + 443 does not wrap", edited(vlessReply, [](Json &r) { r["server"]["port"] = 4294967739LL; }),
         "Backend VPN profile has an invalid port"},
        // The port is checked before the profile's texts.
        {"port and profile id broken", edited(vlessReply, [](Json &r) { r["server"] = {{"port", -1}}; }),
         "Backend VPN profile has an invalid port"},
        {"no profile id", edited(vlessReply, [](Json &r) { r["server"].erase("profileId"); }),
         "Missing backend VPN field: profileId"},
        {"no transport", edited(vlessReply, [](Json &r) { r["server"]["transport"] = nullptr; }),
         "Missing backend VPN field: transport"},
    };
    for (const Case &c : cases) {
        // The reply is built inside the call, fresh for the case, so no edit leaks into the next
        // one.
        const VpnClientException error = vpnError([&] { connectWith(c.reply(), c.protocol); });
        EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID")) << c.name;
        EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
    }

    // Accepted forms of the same fields.
    EXPECT_EQ(connectWith(wireReply("WIREGUARD", "WireGuard"), "WIREGUARD").protocol(), QStringLiteral("WIREGUARD"));
    // A port as text with blanks around it is read as 443, whereas "https" above is refused.
    Json textPort = vlessReply();
    textPort["server"]["port"] = " 443 ";
    EXPECT_NO_THROW(connectWith(textPort));
    // Only protocol and configuration are replaced. The reply keeps allocation alloc-1 and
    // requestedProtocol VLESS_REALITY, so a requestedProtocol that differs from the delivered
    // protocol does not by itself cause a refusal.
    Json hysteria = vlessReply();
    hysteria["protocol"] = "hysteria2";
    hysteria["configuration"] = {{"type", "HYSTERIA2"}, {"server", "de.example.net:443"}, {"auth", "secret"}};
    EXPECT_EQ(connectWith(hysteria, "HYSTERIA2").protocol(), QStringLiteral("HYSTERIA2"));
}

TEST_F(BackendVpnServiceTest, AReplyForAnotherServerIsRefused)
{
    // The server id appears in two places, the profile and the session, and each is tested alone.
    // In the second reply the profile still names the requested server, so checking the profile
    // only would let it through.
    Json otherServer = vlessReply();
    otherServer["server"]["serverId"] = "node_pl_vless_1";
    Json otherSession = wireReply("WIREGUARD", "wireguard");
    otherSession["session"]["serverId"] = "node_pl_vless_1";
    for (const auto &[reply, protocol] : {std::pair{otherServer, "VLESS_REALITY"}, std::pair{otherSession, "WIREGUARD"}}) {
        const VpnClientException error = vpnError([&] { connectWith(reply, protocol); });
        // A code of its own, apart from the one for malformed replies: these replies are well
        // formed but belong to another server.
        EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_SERVER_MISMATCH"));
        EXPECT_EQ(error.message(), QStringLiteral("Backend provisioned VPN access on an unexpected server"));
    }
}

// A refused reply still names the session the backend may hold, as far as it can be
// read: where it lives first, and only ids fit to be stored and sent back.
TEST_F(BackendVpnServiceTest, ARefusedReplyTellsWhatTheBackendMayHold)
{
    struct Case {
        const char *name;
        std::function<void(Json &)> edit;
        const char *requested;
        BackendVpnHeldSession held;
    };
    // The allocation comes last with a default because only one case expects it.
    const auto held = [](std::optional<QString> protocol, std::optional<QString> server,
                         std::optional<QString> session, std::optional<QString> allocation = std::nullopt) {
        return BackendVpnHeldSession{std::move(protocol), std::move(server), std::move(session), std::move(allocation)};
    };
    const QString wire = QStringLiteral("WIREGUARD");
    const QString de = QStringLiteral("node_de_vless_1");
    const QString pl = QStringLiteral("node_pl_vless_1");
    // Each value is looked for in several places. The server comes from the session, then from the
    // profile, then from the request, as the empty reply in the last case shows. An unknown
    // protocol is replaced by the requested one, but AUTO names no concrete protocol, so nothing
    // is reported then.
    const Case cases[] = {
        {"the session on another server", [](Json &r) { r["session"]["serverId"] = "node_pl_vless_1"; }, "WIREGUARD",
         held(wire, pl, QStringLiteral("s1"))},
        {"the profile on another server, no session",
         [](Json &r) {
             // With the session gone, the profile is the next place to name a server, and it says
             // node_pl_vless_1, not the requested one.
             r.erase("session");
             r["server"]["serverId"] = "node_pl_vless_1";
         },
         "WIREGUARD", held(wire, pl, std::nullopt)},
        {"an unreadable session id",
         [](Json &r) {
             // The literal is split because "\01" would be read as a single octal escape. The
             // length 3 keeps the zero byte, which would otherwise end the string. Port 0 makes
             // sure that the reply is refused.
             r["session"]["sessionId"] = std::string("s\0" "1", 3);
             r["server"]["port"] = 0;
         },
         "WIREGUARD", held(wire, de, std::nullopt)},
        {"a session id too long to be one",
         [](Json &r) {
             // An id of 100000 characters is dropped rather than shortened, since a shortened id
             // would name a different session.
             r["session"]["sessionId"] = std::string(100000, 's');
             r["server"]["port"] = 0;
         },
         "WIREGUARD", held(wire, de, std::nullopt)},
        {"an unknown protocol: the requested one", [](Json &r) { r["protocol"] = "SHADOWSOCKS"; }, "WIREGUARD",
         held(wire, de, QStringLiteral("s1"))},
        {"an unknown protocol for AUTO: none", [](Json &r) { r["protocol"] = nullptr; }, "AUTO",
         held(std::nullopt, de, QStringLiteral("s1"))},
        {"the allocation of a refused VLESS reply",
         [](Json &r) {
             // Swaps the whole reply for a VLESS one and makes its type contradict the protocol.
             // The allocation must still be reported, and no session.
             r = vlessReply();
             r["configuration"]["type"] = "hysteria2";
         },
         "VLESS_REALITY", held(QStringLiteral("VLESS_REALITY"), de, std::nullopt, QStringLiteral("alloc-1"))},
        {"not an object at all", [](Json &r) { r = Json::object(); }, "HYSTERIA2",
         held(QStringLiteral("HYSTERIA2"), de, std::nullopt)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = wireReply("WIREGUARD", "wireguard");
        c.edit(reply);
        backend.onJson("POST", "/api/vpn/connect", 200, reply);
        try {
            // Every case asks for node_de_vless_1, so node_pl_vless_1 in the expected values can
            // only come from the reply.
            runSync(vpn.connect(QString::fromLatin1(c.requested), QStringLiteral("pk"), de));
            ADD_FAILURE() << "accepted";
        } catch (const BackendVpnConnectRefused &refused) {
            // Only the 12 characters of the prefix are compared, because the cases mix malformed
            // replies with replies for the wrong server, which have different codes.
            EXPECT_EQ(refused.code().left(12), QStringLiteral("VPN_BACKEND_"));
            EXPECT_EQ(refused.held(), c.held);
        }
    }
}

// A server id of blanks counts as none. The empty request list proves that the check comes before
// anything is sent.
TEST_F(BackendVpnServiceTest, ConnectWithoutAServerSendsNothing)
{
    const VpnClientException error =
        vpnError([&] { runSync(vpn.connect(QStringLiteral("VLESS_REALITY"), QString(), QStringLiteral("  "))); });
    EXPECT_EQ(error.code(), QStringLiteral("VPN_SERVER_REQUIRED"));
    EXPECT_EQ(error.message(), QStringLiteral("A VPN server must be selected before connecting"));
    EXPECT_TRUE(backend.requests().isEmpty());
}

// An error answer from the backend keeps its own status and code instead of becoming one of the
// client's VPN codes.
TEST_F(BackendVpnServiceTest, BackendErrorsPassThroughUnchanged)
{
    backend.onJson("POST", "/api/vpn/connect", 409,
                   R"({"code":"VPN_CONNECTION_LIMIT_EXCEEDED","message":"Too many devices"})");
    try {
        // The public key is empty and the request still goes out, so VLESS does not need one.
        runSync(vpn.connect(QStringLiteral("VLESS_REALITY"), QString(), QStringLiteral("node_de_vless_1")));
        FAIL() << "expected a BackendApiException";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.code(), QStringLiteral("VPN_CONNECTION_LIMIT_EXCEEDED"));
    }
}

TEST_F(BackendVpnServiceTest, DisconnectSendsTheSessionAndNeedsAConfirmation)
{
    backend.onJson("POST", "/api/vpn/disconnect", 200, R"({"protocol":"AMNEZIAWG","disconnected":true})");
    // No session id is known here. It is sent as empty text instead of being left out, as the
    // expected body shows, and AmneziaWG again adds protocolVersion 3.
    EXPECT_TRUE(runSync(vpn.disconnect(QStringLiteral(" amneziawg "), QStringLiteral(" node_de "), std::nullopt))
                    .disconnected);
    EXPECT_EQ(backend.lastRequest().body.toStdString(),
              R"({"protocol":"AMNEZIAWG","sessionId":"","serverId":"node_de","protocolVersion":3})");
    EXPECT_TRUE(backend.lastRequest().hasHeader("Idempotency-Key"));

    struct Case {
        const char *name;
        const char *reply;
        const char *message;
    };
    // Only the JSON value true confirms; false, the text "true" and the number 1 do not. The
    // broken session is refused even though disconnected is true, so a session in the reply is
    // validated whenever it is present.
    const Case cases[] = {
        {"no protocol", R"({"disconnected":true})", "Missing backend VPN field: protocol"},
        {"broken session", R"({"protocol":"WIREGUARD","disconnected":true,"session":{"sessionId":"s1"}})",
         "Missing backend VPN field: serverId"},
        {"disconnected false", R"({"protocol":"WIREGUARD","disconnected":false})",
         "Backend did not confirm VPN disconnection"},
        {"disconnected as text", R"({"protocol":"WIREGUARD","disconnected":"true"})",
         "Backend did not confirm VPN disconnection"},
        {"disconnected as 1", R"({"protocol":"WIREGUARD","disconnected":1})",
         "Backend did not confirm VPN disconnection"},
    };
    for (const Case &c : cases) {
        backend.onJson("POST", "/api/vpn/disconnect", 200, c.reply);
        const VpnClientException error = vpnError(
            [&] { runSync(vpn.disconnect(QStringLiteral("WIREGUARD"), QStringLiteral("n"), QStringLiteral("s1"))); });
        EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID")) << c.name;
        EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
    }
}

// For VLESS and Hysteria2, an allocation the backend cannot find leaves nothing to release, so the
// call succeeds. For WireGuard and AmneziaWG the same answer remains an error.
TEST_F(BackendVpnServiceTest, AnAllocationTheBackendNoLongerKnowsIsReleased)
{
    struct Case {
        const char *protocol;
        int status;
        const char *code;
        bool released;
    };
    // Status and code must both match. HYSTERIA2 with 404 and VPN_RESOURCE_NOT_FOUND is released,
    // but changing the status to 410, or the code to NOT_FOUND, lets the error through.
    const Case cases[] = {
        {"HYSTERIA2", 404, "VPN_RESOURCE_NOT_FOUND", true},
        {"vless_reality", 404, "VPN_RESOURCE_NOT_FOUND", true},
        {"WIREGUARD", 404, "VPN_RESOURCE_NOT_FOUND", false},
        {"AMNEZIAWG", 404, "VPN_RESOURCE_NOT_FOUND", false},
        {"HYSTERIA2", 410, "VPN_RESOURCE_NOT_FOUND", false},
        {"HYSTERIA2", 404, "NOT_FOUND", false},
    };
    for (const Case &c : cases) {
        Json body = {{"code", c.code}, {"message", "gone"}};
        backend.onJson("POST", "/api/vpn/disconnect", c.status, body);
        const QString protocol = QString::fromLatin1(c.protocol);
        if (c.released) {
            // Here disconnected is true without any confirmation in the body, which holds just a
            // code and a message.
            EXPECT_TRUE(runSync(vpn.disconnect(protocol, QStringLiteral("n"), QStringLiteral("s"))).disconnected)
                << c.protocol;
            continue;
        }
        try {
            runSync(vpn.disconnect(protocol, QStringLiteral("n"), QStringLiteral("s")));
            ADD_FAILURE() << c.protocol << " " << c.status << " " << c.code;
        } catch (const BackendApiException &error) {
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.code(), QString::fromLatin1(c.code));
        }
    }
}

// An absent list means unknown and gives no value, while a list that lacks the protocol gives
// false. VLESS is looked up in authorizedProtocols and WireGuard in connectedProtocols.
TEST_F(BackendVpnServiceTest, StatusReadsTheProtocolListsStrictly)
{
    struct Case {
        const char *name;
        const char *reply;
        std::optional<bool> vless;     // none: the answer cannot be told
        std::optional<bool> wireguard;
        const char *message = nullptr; // set: the reply fails
    };
    // With only connectedProtocols holding VLESS_REALITY, VLESS stays unknown and WireGuard is
    // false. The general connected flag does not settle either answer. Repeated names are
    // harmless, but one bad entry, such as the 3 after WIREGUARD, spoils the whole reply instead
    // of being skipped.
    const Case cases[] = {
        {"no lists", R"({"connected":true})", std::nullopt, std::nullopt},
        {"empty lists", R"({"authorizedProtocols":[],"connectedProtocols":[]})", false, false},
        {"names in any case and blanks",
         R"({"authorizedProtocols":[" vless_reality "],"connectedProtocols":["wireguard","WIREGUARD"]})", true, true},
        {"VLESS reads only the authorised list", R"({"connectedProtocols":["VLESS_REALITY"]})", std::nullopt, false},
        {"authorised null", R"({"authorizedProtocols":null})", {}, {},
         "Invalid backend VPN protocol list: authorizedProtocols"},
        {"connected as text", R"({"connectedProtocols":"WIREGUARD"})", {}, {},
         "Invalid backend VPN protocol list: connectedProtocols"},
        {"a number in the list", R"({"connectedProtocols":["WIREGUARD",3]})", {}, {},
         "Invalid backend VPN protocol list: connectedProtocols"},
        {"a blank name", R"({"authorizedProtocols":[" "]})", {}, {},
         "Invalid backend VPN protocol list: authorizedProtocols"},
        {"a broken session", R"({"session":{"sessionId":"s1","serverId":"n","protocol":"WIREGUARD"}})", {}, {},
         "Missing backend VPN field: status"},
    };
    for (const Case &c : cases) {
        backend.onJson("GET", "/api/vpn/status", 200, c.reply);
        if (c.message) {
            const VpnClientException error = vpnError([&] { runSync(vpn.getStatus()); });
            EXPECT_EQ(error.code(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID")) << c.name;
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
            continue;
        }
        const BackendVpnStatus status = runSync(vpn.getStatus());
        // The name asked for is cleaned as well, hence the leading blank and the lower case.
        EXPECT_EQ(status.isActiveForProtocol(QStringLiteral(" vless_reality")), c.vless) << c.name;
        EXPECT_EQ(status.isActiveForProtocol(QStringLiteral("WIREGUARD")), c.wireguard) << c.name;
    }
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer A0");

    // A long list is read in full.
    Json many = {{"connectedProtocols", Json::array()}};
    // HYSTERIA2 goes in after 20000 other names, so a reader that stopped early would answer
    // false.
    for (int i = 0; i < 20000; ++i) {
        many["connectedProtocols"].push_back("P" + std::to_string(i));
    }
    many["connectedProtocols"].push_back("HYSTERIA2");
    backend.onJson("GET", "/api/vpn/status", 200, many);
    // Compared with true because the result is an optional: testing it as a condition would also
    // pass for a value of false.
    EXPECT_EQ(runSync(vpn.getStatus()).isActiveForProtocol(QStringLiteral("HYSTERIA2")), true);
}

} // namespace
} // namespace tovra
