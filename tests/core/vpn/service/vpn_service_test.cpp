/*
 * Runs the VPN service through connects, disconnects, restarts and outages against a fake runtime,
 * a fake backend and a virtual clock. A test first sets what the fakes will do, then makes the
 * service, launches an operation and drives it with finish, or moves the clock when a timeout,
 * poll or retry has to fire. The result is judged from several sides: the call's own outcome, the
 * requests the backend received, the sessions left in ledger.held, and the record and owed list in
 * the settings. The settings and the ledger outlive a service, so making a second service plays an
 * application restart. Loops that share one fixture must dispose the service and empty both before
 * the next case, or a leftover session changes its counts.
 */
#include "tests/core/vpn/service/vpn_service_fixture.h"

#include "core/vpn/default_xray_runtime.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/model/windows_runtime_folder.h"
#include "core/vpn/vpn_service_factory.h"
#include "engine/async/run_sync.h"
#include "platform/trusted_file_store.h"
#include "platform/windows_tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/secret_scan.h"

#include <QDir>
#include <QFile>

namespace tovra::vpn_service_test {
namespace {

using Status = VpnConnectionStatus;
using StartOutcome = FakeXrayRuntime::StartOutcome;

// Builds the record a test seeds or expects, in full, because records are compared whole. With
// kWire and "id-1" the id goes to sessionId and allocationId stays unset; with kVless it is the
// other way round. Passing std::nullopt as the owner gives a record that names no account.
VpnActiveProvision provisionOf(const QString &protocol, const QString &id, bool pending,
                               std::optional<QString> owner = QStringLiteral("u1"))
{
    VpnActiveProvision provision;
    provision.protocol = protocol;
    // An automatic protocol counts as not wire here and would get an allocationId. Tests that need
    // an automatic record with a session id therefore build it from kWire and change the protocol
    // afterwards, or fill in the fields by hand.
    const bool wire = protocol == kWire || protocol == kAmnezia;
    if (wire) {
        provision.sessionId = id;
    } else {
        provision.allocationId = id;
    }
    provision.serverId = QStringLiteral("srv-1");
    provision.ownerUserId = std::move(owner);
    provision.pending = pending;
    return provision;
}

// --- connect -----------------------------------------------------------------

struct KeyCase {
    // Handed to connect exactly as written, so a row can carry stray blanks or rely on the service
    // to normalise the name.
    QString requested;
    // With no value the fake backend makes its own choice, which for the " auto " row is
    // WireGuard. A value forces the protocol of the reply, as the "AUTO" row does with VLESS.
    std::optional<QString> backendChooses;
    QString keyCall;       // the runtime call that made the key pair, or ""
    // When this is false the request still carries the publicKey field, as an empty string, and
    // the test checks for exactly that.
    bool sendsPublicKey;
    QString startCall;
    // The protocol the record must end with. It differs from the requested one in the automatic
    // rows, and the expected id field and the prefix of the profile link follow from it.
    QString activeProtocol;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the protocol for a
// failing case instead of the raw bytes of the struct.
void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.requested.toStdString(); }

class ConnectKeysTest : public VpnServiceTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ConnectKeysTest, EachProtocolGetsItsKeysAndStartAndEndsConfirmed)
{
    const KeyCase &c = GetParam();
    // Has to be in place before the connect is launched, because the backend decides on the
    // protocol while it answers that request.
    ledger.provisionInstead = c.backendChooses;
    service = makeService();
    auto connecting = launch(service->connect(target(c.requested)));
    ASSERT_TRUE(finish(connecting));
    // That the call ended and that it succeeded are separate checks, as finish also returns true
    // for an operation that ended in an error. The code and message are printed because the bare
    // flag would not say which step failed.
    ASSERT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString() << " "
                                        << connecting.errorMessage().toStdString();

    const QStringList calls = runtime->callsExceptStatusReads();
    // An empty keyCall equals neither name, so for VLESS and Hysteria2 both lines demand that no
    // key pair was made. A wire row demands its own generator and forbids the other one.
    EXPECT_EQ(calls.contains(QStringLiteral("generateWireGuardKeyPair")), c.keyCall == "generateWireGuardKeyPair");
    EXPECT_EQ(calls.contains(QStringLiteral("generateAmneziaWgKeyPair")), c.keyCall == "generateAmneziaWgKeyPair");

    const Json body = backend.requestsTo("POST", QStringLiteral("/api/vpn/connect")).first().json();
    // The name reaches the backend trimmed and in upper case: " auto " must arrive as "AUTO".
    EXPECT_EQ(body["protocol"], c.requested.trimmed().toUpper().toStdString());
    EXPECT_EQ(body["serverId"], "srv-1");
    EXPECT_EQ(body["publicKey"], c.sendsPublicKey ? runtime->keyPair.publicKey.toStdString() : std::string());

    // This must be an ASSERT: the next line takes the first start, and first() on an empty list is
    // invalid.
    ASSERT_EQ(runtime->starts.size(), 1);
    const auto &start = runtime->starts.first();
    EXPECT_EQ(start.kind, c.startCall);
    if (c.startCall == QLatin1String("start")) {
        EXPECT_EQ(start.label, QStringLiteral("Tovra · Нидерланды"));
        // The prefix follows the protocol the backend chose, not the one requested, so the "AUTO"
        // row answered with VLESS expects a vless link.
        EXPECT_TRUE(start.profileUri.startsWith(c.activeProtocol == kVless ? QStringLiteral("vless://")
                                                                           : QStringLiteral("hysteria2://")))
            << start.profileUri.toStdString();
    } else {
        // The private key is filled in here and never left the machine.
        EXPECT_TRUE(start.configText.contains(QStringLiteral("PrivateKey = ") + runtime->keyPair.privateKey));
        EXPECT_TRUE(start.configText.contains(QStringLiteral("DNS = 1.1.1.1, 9.9.9.9"))) << start.configText.toStdString();
        EXPECT_FALSE(start.configText.contains(QStringLiteral("<CLIENT_PRIVATE_KEY>")));
        // Searches the raw bytes of the body instead of one field, so the key would be found under
        // whatever name it was sent.
        EXPECT_FALSE(backend.requestsTo("POST", QStringLiteral("/api/vpn/connect")).first().body.contains(
            runtime->keyPair.privateKey.toUtf8()));
    }

    const VpnActiveProvision stored = recorded();
    EXPECT_EQ(stored.protocol, c.activeProtocol);
    EXPECT_FALSE(stored.pending) << "the tunnel is confirmed";
    EXPECT_EQ(stored.serverId, QStringLiteral("srv-1"));
    EXPECT_EQ(stored.ownerUserId, QStringLiteral("u1"));
    const bool wire = c.activeProtocol == kWire || c.activeProtocol == kAmnezia;
    // Exactly one of the two ids may be set. For WireGuard and AmneziaWG it is sessionId, for the
    // other two allocationId; a record with both or neither fails one of these lines.
    EXPECT_EQ(stored.sessionId.has_value(), wire);
    EXPECT_EQ(stored.allocationId.has_value(), !wire);
    EXPECT_EQ(service->lastErrorCode(), std::nullopt);
}

// An automatic request makes a WireGuard key pair in both of its rows, since the public key must
// go out before the backend has said which protocol it picks. In the last row the backend picks
// VLESS, so the pair goes unused and the plain start call is made.
INSTANTIATE_TEST_SUITE_P(
    Protocols, ConnectKeysTest,
    ::testing::Values(KeyCase{kVless, std::nullopt, "", false, "start", kVless},
                      KeyCase{kHysteria, std::nullopt, "", false, "start", kHysteria},
                      KeyCase{kWire, std::nullopt, "generateWireGuardKeyPair", true, "startWireGuard", kWire},
                      KeyCase{kAmnezia, std::nullopt, "generateAmneziaWgKeyPair", true, "startAmneziaWg3", kAmnezia},
                      KeyCase{" auto ", std::nullopt, "generateWireGuardKeyPair", true, "startWireGuard", kWire},
                      KeyCase{"AUTO", kVless, "generateWireGuardKeyPair", true, "start", kVless}));

TEST_F(VpnServiceTest, AProtocolOtherThanRequestedIsRefusedAndReleased)
{
    // The reply is complete and usable in itself; what makes it wrong is that it answers a
    // Hysteria2 request with VLESS. Only an automatic request may be answered with another
    // protocol than the one it names.
    ledger.provisionInstead = kVless;
    service = makeService();
    auto connecting = launch(service->connect(target(kHysteria)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("Backend selected VLESS_REALITY for HYSTERIA2"));
    EXPECT_EQ(service->lastErrorCode(), QStringLiteral("VPN_BACKEND_RESPONSE_INVALID"));
    ASSERT_EQ(releaseRequests(), 1);
    // The release has to name the protocol the backend provisioned, not the one asked for, as the
    // session exists under VLESS.
    EXPECT_EQ(releases().first().json()["protocol"], "VLESS_REALITY");
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    // The mismatch is found before the runtime is started, so there is no tunnel to take down,
    // just the session to give back.
    EXPECT_TRUE(runtime->starts.isEmpty());
}

struct UnusableReplyCase {
    // Used as the suffix of the generated test name, where GoogleTest accepts letters, digits and
    // underscores but no blanks.
    const char *name;
    QString protocol;
    // Spoils one part of an otherwise good connect reply, so that the expected error can be traced
    // to that part alone.
    std::function<void(Json &)> edit;
    QString code;
    QString message;
};

void PrintTo(const UnusableReplyCase &c, std::ostream *out) { *out << c.name; }

class UnusableReplyTest : public VpnServiceTest, public ::testing::WithParamInterface<UnusableReplyCase> {};

// The backend allocated a session the tunnel cannot be built from: it is released.
TEST_P(UnusableReplyTest, IsRefusedAndReleased)
{
    const UnusableReplyCase &c = GetParam();
    ledger.editReply = c.edit;
    service = makeService();
    auto connecting = launch(service->connect(target(c.protocol)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), c.code);
    EXPECT_EQ(connecting.errorMessage(), c.message);
    EXPECT_EQ(service->lastErrorCode(), c.code);
    // The reply is checked in full before any start, so the compensation is the release alone and
    // leaves no half-built tunnel.
    EXPECT_TRUE(runtime->starts.isEmpty());
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
}

// A missing config and one made of blanks give the same kind of error, so a value that is present
// but empty is not taken for a configuration. The first row keeps its configuration and changes
// the version to 2, which shows that the version is checked in its own right.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableReplyTest,
    ::testing::Values(
        UnusableReplyCase{"AmneziaWg2", kAmnezia, [](Json &reply) { reply["protocolVersion"] = 2; },
                          "VPN_AMNEZIAWG3_REQUIRED", "Tovra requires AmneziaWG protocol version 3"},
        UnusableReplyCase{"WireGuardWithoutConfig", kWire,
                          [](Json &reply) { reply["configuration"].erase("config"); }, "VPN_BACKEND_RESPONSE_INVALID",
                          "Backend WIREGUARD configuration is missing"},
        UnusableReplyCase{"AmneziaWgBlankConfig", kAmnezia,
                          [](Json &reply) { reply["configuration"]["config"] = "  \n"; },
                          "VPN_BACKEND_RESPONSE_INVALID", "Backend AMNEZIAWG configuration is missing"},
        UnusableReplyCase{"VlessWithoutRealityKey", kVless,
                          [](Json &reply) { reply["configuration"].erase("realityPublicKey"); },
                          "VPN_BACKEND_RESPONSE_INVALID", "VLESS Reality key is missing"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every member of a reply, objects and their fields, as JSON pointers.
void collectMembers(const Json &value, const std::string &at, std::vector<std::string> &out)
{
    // Ends the recursion at scalars and at lists. A list is still replaced as a whole, since its
    // parent has already added it, but its elements get no pointers of their own.
    if (!value.is_object()) {
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        // From an empty start, the key config inside configuration becomes
        // "/configuration/config". The keys are joined as they are, which needs keys without '/'
        // and '~', the two characters a JSON pointer would have to escape.
        const std::string pointer = at + "/" + it.key();
        // The member goes in before its children, so an object is itself replaced by each hostile
        // value as well as having its fields replaced one at a time.
        out.push_back(pointer);
        collectMembers(it.value(), pointer, out);
    }
}

Json nestedLists(int depth)
{
    // The innermost list counts as the first level, which is why the loop starts at 1: depth 1
    // gives [], depth 3 gives [[[]]]. A depth of 0 or less also gives [].
    Json value = Json::array();
    for (int i = 1; i < depth; ++i) {
        value = Json::array({std::move(value)});
    }
    return value;
}

// One protocol asked (and, for the automatic choice, the one provisioned) a test,
// so that the long table runs side by side.
struct AskedProtocol {
    // Becomes the suffix of the test name, hence the underscores instead of blanks.
    const char *name;
    QString requested;
    // Equal to requested for a protocol asked by name. It also picks the sample reply whose
    // members are listed, so an automatic row attacks the fields of the protocol it will really
    // receive.
    QString provisioned;
};

class VpnServiceHostileReplyTest : public VpnServiceTest, public ::testing::WithParamInterface<AskedProtocol> {};

// A reply the client refuses after the backend allocated: every field of each
// protocol's connect reply set to each hostile value, and a body past the client's
// cap, for the four protocols asked by name and for the automatic choice yielding
// each of them. Each ends with the session released, or recorded as owed with its
// release retried; never held with nothing recorded.
TEST_P(VpnServiceHostileReplyTest, AConnectReplyRefusedWhileItIsReadIsReleasedOrOwed)
{
    // Thirteen values of wrong type, size or depth. The number past 64 bits is ten times 2^64, so
    // it is parsed from text, as no integer literal could hold it, and the library keeps it as a
    // floating-point number. The text with NUL is given its length of 5, because without it the
    // string would stop after "id".
    const std::pair<const char *, Json> hostile[] = {
        {"null", nullptr},
        {"true", true},
        {"zero", 0},
        {"huge number", 1e300},
        {"past 64 bits", Json::parse("184467440737095516160")},
        {"empty text", ""},
        {"blank text", " \t "},
        {"1 MB text", std::string(1 << 20, 'x')},
        {"text with NUL", std::string("id\0-1", 5)},
        {"empty list", Json::array()},
        {"empty object", Json::object()},
        {"lists 40 deep", nestedLists(40)},
        {"lists 100 deep", nestedLists(100)},
    };
    const AskedProtocol &a = GetParam();
    // Counts the edits that ended in an error. Without the check at the end the test would still
    // pass if every hostile reply were accepted and the refusal branch never ran.
    int refused = 0;
    {
        std::vector<std::pair<std::string, std::function<void(Json &)>>> edits;
        std::vector<std::string> members;
        // This reply just supplies the member names; the backend builds its own for each connect.
        // Every member found gives thirteen edits, so ten members would make 130, plus the one for
        // the oversized body.
        collectMembers(connectReply(a.provisioned, QStringLiteral("srv-1"), QStringLiteral("id")), "", members);
        for (const std::string &member : members) {
            for (const auto &[valueName, value] : hostile) {
                // The lambda keeps references to the elements of members and hostile. Both must
                // stay in place while the edits run, which is why members is filled completely
                // before the first edit is made.
                edits.emplace_back(member + " = " + valueName,
                                   [&member, &value](Json &reply) { reply[Json::json_pointer(member)] = value; });
            }
        }
        // The padding alone is 1024 bytes longer than the client accepts, so the reply is over the
        // cap whatever its other fields weigh.
        edits.emplace_back("a body past the cap", [](Json &reply) {
            reply["padding"] = std::string(size_t(BackendHttpClient::kMaxResponseBytes) + 1024, 'x');
        });
        for (const auto &[editName, edit] : edits) {
            SCOPED_TRACE(a.requested.toStdString() + " (" + a.provisioned.toStdString() + ") " + editName);
            // Set again on each pass. A protocol asked by name must come back as itself, so the
            // override is used for the automatic choice alone.
            ledger.provisionInstead = a.requested == kAuto ? std::optional<QString>(a.provisioned) : std::nullopt;
            ledger.editReply = edit;
            service = makeService();
            auto connecting = launch(service->connect(target(a.requested)));
            ASSERT_TRUE(finish(connecting));
            // Some edits leave a reply the service can work with, and both outcomes are allowed.
            // What is tested is that neither of them loses the session.
            if (connecting.succeeded()) {
                // Accepted: released on disconnect with the ids the reply gave.
                const int releasesBefore = releaseRequests();
                ASSERT_TRUE(finish(launch(service->disconnect())));
                // Exactly one more release: none would leave the session allocated, and two would
                // mean that the accepted connect had also been compensated.
                EXPECT_EQ(releaseRequests(), releasesBefore + 1);
                EXPECT_FALSE(recorded().isRecorded());
            } else {
                ++refused;
                // A session may stay with the backend only if both halves hold: the record says
                // pending, so that a restart would find it, and a retry is already scheduled, so
                // that this run would settle it.
                const bool owed = recorded().pending && service->hasBackendCleanupScheduled();
                EXPECT_TRUE(ledger.held.empty() || owed) << connecting.errorCode().toStdString() << " "
                                                         << connecting.errorMessage().left(200).toStdString();
                // Reads as "if owed, then a protocol is recorded". A release is sent under a
                // protocol, so an owed record without one could not be turned into a request.
                EXPECT_TRUE(!owed || recorded().protocol.has_value());
            }
            // Dispose comes before the clearing because it ends the background retries; a retry
            // still running could otherwise touch the ledger or the settings of the next edit.
            ASSERT_TRUE(finish(launch(service->dispose())));
            ledger.held.clear();
            VpnProvisionStore(*settings).clear();
            // The service's backend client goes with it, and its connection too.
            service.reset();
            // Objects handed to deleteLater are freed only when their deferred delete event is
            // delivered. Sending those events here frees one client for each edit instead of
            // letting them pile up over the whole table.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    EXPECT_GT(refused, 0);
    service.reset();
}

INSTANTIATE_TEST_SUITE_P(Asked, VpnServiceHostileReplyTest,
                         ::testing::Values(AskedProtocol{"vless", kVless, kVless},
                                           AskedProtocol{"hysteria2", kHysteria, kHysteria},
                                           AskedProtocol{"wireguard", kWire, kWire},
                                           AskedProtocol{"amneziawg", kAmnezia, kAmnezia},
                                           AskedProtocol{"auto_as_wireguard", kAuto, kWire},
                                           AskedProtocol{"auto_as_amneziawg", kAuto, kAmnezia},
                                           AskedProtocol{"auto_as_vless", kAuto, kVless},
                                           AskedProtocol{"auto_as_hysteria2", kAuto, kHysteria}),
                         [](const ::testing::TestParamInfo<AskedProtocol> &info) { return std::string(info.param.name); });

// Each value is turned into settings of the fake backend by the loop of the test below, which sets
// all of them for each case so that nothing remains from the case before.
enum class Lost {
    cut,        // the connection is cut, and cut again when the request is sent once more
    hangs,      // the answer never comes
    pastTheCap, // the body runs past the client's cap and is cut off
    gateway,    // a gateway in front of the backend gave up and answered with its own page,
                // or a bare 500 with no body: no code of the backend's
};

struct LostAnswerCase {
    const char *name;
    QString protocol;
    Lost lost;
    // Expected from the failed connect. For a gateway case it is also the source of the HTTP
    // status the fake has to serve.
    QString code;
};

// A reply far past the client's cap on a body.
void padPastTheCap(Json &reply)
{
    // Adds a field and leaves the others intact, so the size is the one thing wrong with the
    // reply, and the session behind it really was provisioned.
    reply["padding"] = std::string(size_t(BackendHttpClient::kMaxResponseBytes) + 1024, 'x');
}

// The backend provisioned and its answer was lost: the session it may hold is
// released on what the request named (protocol and server), and said so in the log.
// An automatic connect names no protocol: it is released as each the choice can yield
// until one confirms it.
TEST_F(VpnServiceTest, AConnectWhoseAnswerWasLostReleasesWhatTheBackendMayHold)
{
    const LostAnswerCase cases[] = {
        {"cut", kVless, Lost::cut, "NETWORK_ERROR"},
        {"cut: a wire session", kWire, Lost::cut, "NETWORK_ERROR"},
        {"cut: the automatic choice", kAuto, Lost::cut, "NETWORK_ERROR"},
        {"never answered", kHysteria, Lost::hangs, "NETWORK_TIMEOUT"},
        {"never answered: a wire session", kAmnezia, Lost::hangs, "NETWORK_TIMEOUT"},
        {"never answered: the automatic choice", kAuto, Lost::hangs, "NETWORK_TIMEOUT"},
        {"past the cap", kVless, Lost::pastTheCap, "RESPONSE_TOO_LARGE"},
        {"past the cap: Hysteria2", kHysteria, Lost::pastTheCap, "RESPONSE_TOO_LARGE"},
        {"past the cap: a wire session", kWire, Lost::pastTheCap, "RESPONSE_TOO_LARGE"},
        {"past the cap: AmneziaWG", kAmnezia, Lost::pastTheCap, "RESPONSE_TOO_LARGE"},
        {"past the cap: the automatic choice", kAuto, Lost::pastTheCap, "RESPONSE_TOO_LARGE"},
        {"a gateway's 502", kWire, Lost::gateway, "HTTP_502"},
        {"a gateway's 503: Hysteria2", kHysteria, Lost::gateway, "HTTP_503"},
        {"a gateway's 504: the automatic choice", kAuto, Lost::gateway, "HTTP_504"},
        {"a bare 500", kVless, Lost::gateway, "HTTP_500"},
        {"a bare 500: Hysteria2", kHysteria, Lost::gateway, "HTTP_500"},
        {"a bare 500: a wire session", kWire, Lost::gateway, "HTTP_500"},
        {"a bare 500: AmneziaWG", kAmnezia, Lost::gateway, "HTTP_500"},
        {"a bare 500: the automatic choice", kAuto, Lost::gateway, "HTTP_500"},
    };
    for (const LostAnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A cut request is sent once more, so two answers have to be lost; with one, the second
        // attempt would be answered and the connect would succeed. A hanging answer ends in a
        // timeout after one.
        ledger.lostAnswers = c.lost == Lost::cut ? 2 : c.lost == Lost::hangs ? 1 : 0;
        ledger.lostAnswerHangs = c.lost == Lost::hangs;
        ledger.editReply = c.lost == Lost::pastTheCap ? std::function<void(Json &)>(padPastTheCap) : nullptr;
        ledger.gatewayFailures = c.lost == Lost::gateway ? 1 : 0;
        // Takes the status from the expected code: mid(5) drops "HTTP_", so "HTTP_503" becomes
        // 503. The 502 in the other branch belongs to cases where no gateway failure is asked for.
        ledger.gatewayStatus = c.lost == Lost::gateway ? c.code.mid(5).toInt() : 502;
        diagnostics.clear();
        // The backend keeps the requests of the earlier cases, so the checks below work on the
        // difference from these counts and not on totals.
        const int connectsBefore = connectRequests();
        const int releasesBefore = releaseRequests();
        service = makeService();
        auto connecting = launch(service->connect(target(c.protocol)));
        if (c.lost == Lost::hangs) {
            // The clock may move only once the request has arrived, as time that passes before the
            // request's timer is set would not count towards its timeout. The 21 seconds then pass
            // in steps of one.
            ASSERT_TRUE(spinUntil([&] { return connectRequests() > connectsBefore; }));
            advance(Milliseconds(21000), Milliseconds(1000));
        }
        ASSERT_TRUE(finish(connecting));
        EXPECT_EQ(connecting.errorCode(), c.code);
        // At least one and not exactly one, because a connect whose connection was cut is sent a
        // second time.
        EXPECT_GE(connectRequests() - connectsBefore, 1);
        ledger.lostAnswers = 0;
        // An automatic one: WireGuard's release, the first, confirms it.
        const QStringList released = c.protocol == kAuto ? QStringList{kWire} : QStringList{c.protocol};
        ASSERT_EQ(releaseRequests() - releasesBefore, released.size());
        for (qsizetype i = 0; i < released.size(); ++i) {
            // Offset past the releases of earlier cases: with three of them before this one, the
            // first release to look at has index 3.
            const Json release = releases()[releasesBefore + i].json();
            EXPECT_EQ(release["protocol"], released[i].toStdString());
            EXPECT_EQ(release["serverId"], "srv-1");
            EXPECT_EQ(release["sessionId"], "") << "no reply named one";
        }
        EXPECT_TRUE(ledger.held.empty());
        EXPECT_FALSE(recorded().isRecorded());
        EXPECT_TRUE(runtime->starts.isEmpty());
        // The whole list is compared, so a second line would fail too. The line carries the
        // protocol as requested, AUTO for an automatic connect, although the release itself went
        // out as WireGuard.
        EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_session_presumed protocol=%1 code=%2")
                                               .arg(c.protocol, c.code)});
        ASSERT_TRUE(finish(launch(service->dispose())));
    }
    service.reset();
}

// The backend's own 503 (with its code) refused the connect: nothing was provisioned,
// so nothing is released.
TEST_F(VpnServiceTest, ABackendsOwnServerErrorToAConnectIsARefusal)
{
    Json body = Json::object();
    // The code in the body is what tells this 503 from a gateway's. With it the backend has
    // answered for itself and refused; without it the session would be presumed to exist and a
    // release would be sent.
    body["code"] = "VPN_NODE_CONTROL_UNAVAILABLE";
    body["message"] = "The node cannot be reached";
    backend.on("POST", QStringLiteral("/api/vpn/connect"), FakeReply::json(503, body));
    service = makeService();
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_NODE_CONTROL_UNAVAILABLE"));
    EXPECT_EQ(releaseRequests(), 0);
    EXPECT_FALSE(recorded().isRecorded());
    // No line about a presumed session may appear, as that would claim something the backend has
    // ruled out.
    EXPECT_TRUE(diagnostics.isEmpty());
}

// A backend that finds wire sessions by their id alone answers 404 to a release that
// names none: no later try can name more, so the record ends at once with its log
// line (the session the backend may still hold is said so), and the next connect
// goes on.
TEST_F(VpnServiceTest, AWireReleaseWithoutASessionIdThatNoAnswerCanSettleNeverBlocksAConnect)
{
    ledger.wireReleasedOnlyById = true;
    for (const QString &protocol : {kWire, kAmnezia}) {
        SCOPED_TRACE(protocol.toStdString());
        diagnostics.clear();
        // Both attempts of the connect are cut, so no reply ever gives the client a session id to
        // release by.
        ledger.lostAnswers = 2;
        service = makeService();
        auto connecting = launch(service->connect(target(protocol)));
        ASSERT_TRUE(finish(connecting));
        EXPECT_EQ(connecting.errorCode(), QStringLiteral("NETWORK_ERROR"));
        ASSERT_GE(releaseRequests(), 1);
        EXPECT_EQ(releases().last().json()["sessionId"], "");
        // These three checks cover the places where an unsettled release could live on: the
        // record, the owed list and the retry timer. Were one of them left, it would be tried
        // again with no better chance.
        EXPECT_FALSE(recorded().isRecorded());
        EXPECT_TRUE(storedOwed().isEmpty());
        EXPECT_FALSE(service->hasBackendCleanupScheduled());
        // The order matters to a reader of the log: first that a session is presumed, then that
        // its release was given up, with the status and code that decided it.
        EXPECT_EQ(diagnostics,
                  (QStringList{QStringLiteral("backend_session_presumed protocol=%1 code=NETWORK_ERROR").arg(protocol),
                               QStringLiteral("backend_release_given_up protocol=%1 status=404 "
                                              "code=VPN_RESOURCE_NOT_FOUND")
                                   .arg(protocol)}));
        EXPECT_FALSE(ledger.held.empty()) << "what the log line tells";

        const int connectsBefore = connectRequests();
        auto again = launch(service->connect(target(protocol)));
        ASSERT_TRUE(finish(again));
        EXPECT_TRUE(again.succeeded()) << again.errorCode().toStdString();
        // One request means that the connect went straight through and was not spent on the
        // release given up before.
        EXPECT_EQ(connectRequests(), connectsBefore + 1);
        ASSERT_TRUE(finish(launch(service->dispose())));
        // The first session of this pass is never released, by design of the test, so it is taken
        // out by hand. Otherwise it would still be held in the AmneziaWG pass.
        ledger.held.clear();
        VpnProvisionStore(*settings).clear();
    }
    service.reset();
}

// While the backend is out of reach the release is owed like any other, and the
// clean-up releases it once the backend answers again.
TEST_F(VpnServiceTest, ALostAnswerWhoseReleaseIsRefusedStaysOwedUntilTheBackendAnswers)
{
    ledger.lostAnswers = 2;
    // One refusal is used up by the release made right after the failed connect, so the first
    // background retry is the one that gets through.
    ledger.refusedReleases = 1;
    service = makeService();
    auto connecting = launch(service->connect(target(kVless)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("NETWORK_ERROR"));
    // Built by hand instead of with provisionOf, which would set an id. No reply arrived, so the
    // record must have neither sessionId nor allocationId; protocol, server and owner come from
    // the request.
    VpnActiveProvision owed;
    owed.protocol = kVless;
    owed.serverId = QStringLiteral("srv-1");
    owed.ownerUserId = QStringLiteral("u1");
    owed.pending = true;
    EXPECT_EQ(recorded(), owed);
    EXPECT_FALSE(ledger.held.empty());
    EXPECT_TRUE(retryReleasesUntilSettled());
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
}

// An automatic connect whose reply does not tell the protocol: while the backend
// refuses the releases the session is recorded as owed under "AUTO" (each protocol the
// choice can yield was asked), and the next start releases it: WireGuard's release,
// the first, confirms it.
TEST_F(VpnServiceTest, AnAutomaticSessionOfUnknownProtocolIsOwedAndReleasedAsEachProtocol)
{
    // Only the protocol is spoiled. The id in the reply is still readable and is kept, which is
    // why the owed record and the later releases carry "id-1".
    ledger.editReply = [](Json &reply) { reply["protocol"] = nullptr; };
    ledger.refuseEveryRelease = true;
    service = makeService();
    auto connecting = launch(service->connect(target(kAuto)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("Missing backend VPN field: protocol"));
    VpnActiveProvision owed;
    owed.protocol = kAuto;
    owed.sessionId = QStringLiteral("id-1");
    owed.serverId = QStringLiteral("srv-1");
    owed.ownerUserId = QStringLiteral("u1");
    owed.pending = true;
    // A record under AUTO stands for a session that may be any of the four protocols. It must not
    // be narrowed to one of them while no release has been confirmed.
    EXPECT_EQ(recorded(), owed);
    EXPECT_TRUE(service->hasBackendCleanupScheduled());
    // One refused release for each of the four protocols the automatic choice can yield.
    EXPECT_EQ(releaseRequests(), 4);
    // Checks the first line alone, since the refused releases may add more. value(0) gives an
    // empty string when the list is empty, so a missing line is a failed check and not a crash.
    EXPECT_EQ(diagnostics.value(0),
              QStringLiteral("backend_session_presumed protocol=AUTO code=VPN_BACKEND_RESPONSE_INVALID"));
    ASSERT_TRUE(finish(launch(service->dispose())));
    // Dispose must not drop what it could not release: the record on disk is all that the next
    // start has to go on.
    EXPECT_EQ(recorded(), owed);
    ASSERT_FALSE(ledger.held.empty());

    ledger.refuseEveryRelease = false;
    const int releasesBefore = releaseRequests();
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
    QStringList released;
    // Starts at the count taken before the restart, so the four refused releases of the first
    // service are left out. What remains is WireGuard alone, the first one asked and confirmed.
    for (qsizetype i = releasesBefore; i < releases().size(); ++i) {
        const Json release = releases()[i].json();
        released.append(QString::fromStdString(release["protocol"].get<std::string>()));
        EXPECT_EQ(release["sessionId"], "id-1");
        EXPECT_EQ(release["serverId"], "srv-1");
    }
    EXPECT_EQ(released, QStringList{kWire});
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_FALSE(service->hasBackendCleanupScheduled());
}

TEST_F(VpnServiceTest, TheSessionIsRecordedPendingBeforeTheAdministratorCheck)
{
    // Empty means that the permission check never ran; a value holds what was on disk at that
    // moment. The ASSERT further down keeps the two apart before the value is read.
    std::optional<VpnActiveProvision> atPermission;
    // Refusing the permission makes the connect fail right after the check, so the same run also
    // shows that the pending record is cleaned up.
    runtime->permission = false;
    service = makeService();
    // Read from the file at the moment of the check, as a crash would leave it.
    runtime->onCall = [&](const QString &call) {
        if (call == QLatin1String("requestPermission")) {
            atPermission = recorded();
        }
    };
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    ASSERT_TRUE(atPermission);
    // If the record were written after the check, a crash during the prompt would leave a session
    // at the backend that no later start knows of.
    EXPECT_TRUE(atPermission->pending);
    EXPECT_EQ(atPermission->protocol, kWire);
    EXPECT_EQ(atPermission->sessionId, QStringLiteral("id-1"));

    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_PERMISSION_DENIED"));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("VPN permission was denied"));
    EXPECT_TRUE(ledger.held.empty()) << "compensated";
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_TRUE(runtime->starts.isEmpty());
}

TEST_F(VpnServiceTest, AConnectWhileTheRuntimeIsActiveFailsAndTouchesNothing)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->initialize())));
    // Set after initialize, so that the reconciliation at start is over and the connect is what
    // meets the active runtime.
    runtime->status = Status::connecting;
    auto connecting = launch(service->connect(target(kVless)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_ALREADY_ACTIVE"));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("A VPN tunnel is already active"));
    EXPECT_EQ(service->lastErrorCode(), std::nullopt) << "a refusal before provisioning records nothing";
    EXPECT_EQ(connectRequests(), 0);
    EXPECT_FALSE(QFile::exists(settingsPath)) << "nothing was written";
    // The compensation of a failed connect stops the runtime. This refusal comes before that
    // stage, otherwise it would take down the tunnel that is in use.
    EXPECT_FALSE(runtime->callsExceptStatusReads().contains(QStringLiteral("stop")));
}

struct RefusalCase {
    QString protocol;
    VpnSplitTunnelPolicy policy;
    // What the fake runtime claims to support. A row switches off one ability and leaves the other
    // on, so that the expected code has a single cause.
    bool processAware;
    bool amneziaSplit;
    QString code;
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.code.toStdString(); }

class ConnectRefusalTest : public VpnServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusalTest, RefusedBeforeTheBackendIsAsked)
{
    const RefusalCase &c = GetParam();
    runtime->processAwareSplit = c.processAware;
    runtime->amneziaWgSplit = c.amneziaSplit;
    service = makeService();
    VpnConnectOptions options = target(c.protocol);
    options.splitTunnelPolicy = c.policy;
    auto connecting = launch(service->connect(options));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), c.code);
    // The request is turned down on local facts alone, so the backend books nothing and there is
    // no session to release.
    EXPECT_EQ(connectRequests(), 0);
    EXPECT_FALSE(runtime->calls.contains(QStringLiteral("generateWireGuardKeyPair")));
}

// A policy that selects traffic by program, which is the kind that needs the two abilities checked
// here. The path and the name describe one program and count as one rule.
VpnSplitTunnelPolicy appPolicy()
{
    VpnSplitTunnelPolicy policy;
    policy.mode = VpnSplitTunnelMode::includeOnly;
    policy.executablePaths = {QStringLiteral("C:\\Apps\\game.exe")};
    policy.processNames = {QStringLiteral("game.exe")};
    policy.ruleCount = 1;
    return policy;
}

// The first row has both abilities on and splitting disabled, so only the unknown protocol can be
// the reason. The second lacks AmneziaWG splitting and the third lacks splitting by process, each
// with the other ability present.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRefusalTest,
    ::testing::Values(RefusalCase{"OPENVPN", VpnSplitTunnelPolicy::disabled(), true, true, "VPN_CLIENT_PROTOCOL_NOT_READY"},
                      RefusalCase{kAmnezia, appPolicy(), true, false, "VPN_AMNEZIAWG_WINDOWS_SPLIT_NOT_READY"},
                      RefusalCase{kWire, appPolicy(), false, true, "VPN_SPLIT_TUNNEL_WINDOWS_RUNTIME_NOT_READY"}));

TEST_F(VpnServiceTest, AFailedStartIsCompensatedAndRecorded)
{
    runtime->startOutcome = StartOutcome::fails;
    service = makeService();
    auto connecting = launch(service->connect(target(kVless)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"));
    EXPECT_EQ(service->lastErrorCode(), QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"));
    EXPECT_EQ(service->lastErrorMessage(), QStringLiteral("The Tovra Windows TUN adapter did not become ready in time"));
    // The runtime is stopped even though the start failed, because a start that ran out of time
    // may have left part of the tunnel behind.
    EXPECT_EQ(runtime->callsExceptStatusReads().last(), QStringLiteral("stop"));
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    // The release went through at once, so no retry may be scheduled.
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(VpnServiceTest, TheConnectWaitsAtMost35SecondsPollingEvery200Milliseconds)
{
    runtime->startOutcome = StartOutcome::staysConnecting;
    service = makeService();
    auto connecting = launch(service->connect(target(kVless)));
    // Waits for two timers, the poll and the deadline. Moving the clock before both are set would
    // shift the times measured below.
    ASSERT_TRUE(spinUntil([&] { return !runtime->starts.isEmpty() && scheduler.pendingTimers() >= 2; }));
    // Status reads made before the wait are counted out, so the figure below covers the polling
    // alone.
    const auto readsAtStart = runtime->calls.count(QStringLiteral("getStatus"));

    // Stops one poll short of the limit. 34800 ms at one read every 200 ms gives 174 reads, and
    // the 200 ms added further down reach 35000 ms, where the connect gives up.
    advance(Milliseconds(34800));
    EXPECT_FALSE(connecting.done());
    EXPECT_EQ(runtime->calls.count(QStringLiteral("getStatus")) - readsAtStart, 174) << "one read every 200 ms";
    // Until the tunnel is confirmed the session stays pending, so a crash during the wait would
    // still lead to its release.
    EXPECT_TRUE(recorded().pending);

    advance(Milliseconds(200));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_LOCAL_START_TIMEOUT"));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("The local VPN tunnel did not become active in time"));
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    settle();
    EXPECT_EQ(scheduler.pendingTimers(), 0) << "no poll, no deadline left behind";
}

TEST_F(VpnServiceTest, ConnectedReportedOnTheStreamOrFoundByThePollEndsTheWait)
{
    runtime->startOutcome = StartOutcome::staysConnecting;
    service = makeService();
    auto first = launch(service->connect(target(kVless)));
    ASSERT_TRUE(spinUntil([&] { return scheduler.pendingTimers() >= 2; }));
    advance(Milliseconds(1000));
    // The clock stands still from here on, so it is this report and not the next poll that ends
    // the wait.
    runtime->reportStatus(Status::connected); // on the stream
    ASSERT_TRUE(finish(first));
    EXPECT_TRUE(first.succeeded()) << first.errorCode().toStdString();
    EXPECT_FALSE(recorded().pending);

    ASSERT_TRUE(finish(launch(service->disconnect())));
    auto second = launch(service->connect(target(kVless)));
    // Asks for the second start as well as for the timers, so that the clock is moved only once
    // the second connect has reached its own wait.
    ASSERT_TRUE(spinUntil([&] { return runtime->starts.size() == 2 && scheduler.pendingTimers() >= 2; }));
    runtime->status = Status::connected; // silently: only the poll sees it
    // One poll interval is enough for the change to be noticed.
    advance(Milliseconds(200));
    ASSERT_TRUE(finish(second));
    EXPECT_TRUE(second.succeeded()) << second.errorCode().toStdString();
    settle();
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(VpnServiceTest, ADisconnectDuringTheWaitCancelsTheConnectThenRuns)
{
    runtime->startOutcome = StartOutcome::staysConnecting;
    service = makeService();
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(spinUntil([&] { return scheduler.pendingTimers() >= 2; }));
    // Makes sure that there is a session to lose: without it, the empty ledger at the end would
    // prove nothing.
    ASSERT_EQ(ledger.held.size(), 1u);

    // Launched while the connect is still waiting. The connect has to finish its own clean-up
    // first, and then the disconnect runs to its end and succeeds though nothing is left to
    // release.
    auto disconnecting = launch(service->disconnect());
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_CONNECT_CANCELLED"));
    EXPECT_EQ(connecting.errorMessage(), QStringLiteral("VPN connection was cancelled"));
    EXPECT_EQ(service->lastErrorCode(), std::nullopt) << "a cancellation is no error";
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_TRUE(disconnecting.succeeded());
    EXPECT_EQ(runtime->callsExceptStatusReads().filter(QStringLiteral("stop")).size(), 2)
        << "the compensation, then the disconnect";
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    settle();
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(VpnServiceTest, AQueuedConnectCancelledBeforeItRunsNeverReachesTheBackend)
{
    runtime->startOutcome = StartOutcome::staysConnecting;
    service = makeService();
    auto first = launch(service->connect(target(kVless)));
    // Waits its turn behind the first connect, which is held in its wait for the tunnel. The
    // cancellation has to reach both the running one and the queued one.
    auto second = launch(service->connect(target(kVless)));
    ASSERT_TRUE(spinUntil([&] { return scheduler.pendingTimers() >= 2; }));
    service->cancelPendingConnect();
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(first.errorCode(), QStringLiteral("VPN_CONNECT_CANCELLED"));
    EXPECT_EQ(second.errorCode(), QStringLiteral("VPN_CONNECT_CANCELLED"));
    // The single request is the first connect's. Had the second been sent and then released, the
    // ledger would look the same, so the request count is what tells the difference.
    EXPECT_EQ(connectRequests(), 1);
    EXPECT_TRUE(ledger.held.empty());
}

// --- releases the backend refuses ----------------------------------------------

TEST_F(VpnServiceTest, ARefusedReleaseStaysOwedAndIsRetriedEvery5SecondsUntilItSucceeds)
{
    runtime->startOutcome = StartOutcome::fails;
    ledger.refusedReleases = 3; // the compensation's and two retries
    service = makeService();
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_WINDOWS_TUN_NOT_READY"));
    const VpnActiveProvision owed = recorded();
    // The same record as for a live session, but with pending set. Its id is what the retries need
    // to name the session.
    EXPECT_EQ(owed, provisionOf(kWire, QStringLiteral("id-1"), true));
    EXPECT_TRUE(service->hasBackendCleanupScheduled());
    EXPECT_EQ(releaseRequests(), 1);

    // 4900 ms and then 100 ms bracket the delay: nothing may be sent before 5 s and one release is
    // due at 5 s. The four releases fall at 0, 5, 10 and 15 s, and the last one is accepted.
    advance(Milliseconds(4900));
    EXPECT_EQ(releaseRequests(), 1) << "not before 5 s";
    advance(Milliseconds(100));
    // The backend counts a release before the client has read the refusal and set the next timer.
    // Waiting for both keeps the next advance from running ahead of a timer that does not exist
    // yet.
    ASSERT_TRUE(spinUntil([&] { return releaseRequests() == 2 && service->hasBackendCleanupScheduled(); }));
    advance(Milliseconds(5000));
    ASSERT_TRUE(spinUntil([&] { return releaseRequests() == 3 && service->hasBackendCleanupScheduled(); }));
    EXPECT_EQ(recorded(), owed);
    advance(Milliseconds(5000));
    ASSERT_TRUE(spinUntil([&] { return !recorded().isRecorded(); }));
    EXPECT_EQ(releaseRequests(), 4);
    EXPECT_TRUE(ledger.held.empty());
    settle();
    EXPECT_FALSE(service->hasBackendCleanupScheduled());
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(VpnServiceTest, ARefusedReleaseOnDisconnectIsNotReportedAndIsRetried)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kHysteria)))));
    // Set after the connect, so that the refusal meets the release of the disconnect.
    ledger.refusedReleases = 1;
    auto disconnecting = launch(service->disconnect());
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_TRUE(disconnecting.succeeded());
    // The disconnect turns the confirmed record back into a pending one. The user gets a success
    // because the tunnel is down; the release is left to the background.
    EXPECT_TRUE(recorded().pending);
    advance(Milliseconds(5000));
    ASSERT_TRUE(spinUntil([&] { return !recorded().isRecorded(); }));
    EXPECT_TRUE(ledger.held.empty());
}

// A release the backend refuses for good (403) would stay owed for ever and fail every
// later start and connect with it: it is given up once, and said so in the log.
TEST_F(VpnServiceTest, AReleaseRefusedForGoodIsGivenUpSoThatTheUserCanConnectAgain)
{
    ledger.held.insert(QStringLiteral("sess-9"));
    // Plays a session left by an earlier run: held by the backend, pending on disk, and known to
    // the service only through the settings.
    VpnProvisionStore(*settings).write(provisionOf(kWire, QStringLiteral("sess-9"), true));
    ledger.refuseEveryRelease = true;
    // The status decides what becomes of the record. A 403 will not change with time, so the
    // release is dropped after one try, while the default refusal of the fake is tried again.
    ledger.refusalStatus = 403;
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    // The start may not report the refusal, or the user would be locked out by a session that
    // cannot be released.
    EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
    EXPECT_EQ(releaseRequests(), 1);
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_FALSE(service->hasBackendCleanupScheduled());
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_release_refused status=403 code=FORBIDDEN")});

    ledger.refuseEveryRelease = false;
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
    // Still the one release from the start, so the connect did not ask again for the session that
    // was given up.
    EXPECT_EQ(releaseRequests(), 1);
}

// An automatic record whose session the backend holds as WireGuard, on a node whose
// Hysteria2 control is down (503 to that release only): WireGuard's release confirms
// the session, so neither the start nor any connect is held up by Hysteria2's answer.
TEST_F(VpnServiceTest, AnAutomaticRecordIsSettledByTheReleaseThatConfirmsIt)
{
    VpnActiveProvision record;
    record.protocol = kAuto;
    record.sessionId = QStringLiteral("s-9");
    record.serverId = QStringLiteral("srv-1");
    record.ownerUserId = QStringLiteral("u1");
    record.pending = true;
    VpnProvisionStore(*settings).write(record);
    ledger.held.insert(QStringLiteral("s-9"));
    // A trap for a service that asks all four protocols: the Hysteria2 release would be refused
    // and the record would stay owed. Stopping at WireGuard's confirmation avoids it.
    ledger.refusedProtocols.insert(kHysteria);
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_FALSE(service->hasBackendCleanupScheduled());

    // Repeated because a leftover of the old record could block a later connect even if the first
    // one passed.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto connecting = launch(service->connect(target(kAuto)));
        ASSERT_TRUE(finish(connecting));
        EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
        EXPECT_EQ(connectRequests(), attempt);
        ASSERT_TRUE(finish(launch(service->disconnect())));
    }
    EXPECT_TRUE(ledger.held.empty());
    // No release may have gone out as Hysteria2, neither for the old record nor for the three new
    // sessions.
    for (const FakeRequest &release : releases()) {
        EXPECT_NE(release.json()["protocol"], "HYSTERIA2");
    }
}

// A release the start's reconciliation could not make is retried by the clean-up,
// as a refused release of a failed connect or of a disconnect is: an automatic record
// too (the node's control down for every protocol at first), and the connect goes on
// once it is settled.
TEST_F(VpnServiceTest, AReleaseTheStartCouldNotMakeIsRetriedEvery5Seconds)
{
    VpnActiveProvision automatic = provisionOf(kWire, QStringLiteral("s-9"), true);
    // Changed after the record is built, so that the id stays in sessionId, where a record made
    // directly for the automatic choice would not have it.
    automatic.protocol = kAuto;
    struct Case {
        const char *name;
        VpnActiveProvision record;
        int releasesAtStart;
    };
    const Case cases[] = {
        {"WireGuard", provisionOf(kWire, QStringLiteral("s-9"), true), 1},
        {"AUTO", automatic, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ledger.held = {QStringLiteral("s-9")};
        VpnProvisionStore(*settings).write(c.record);
        // Exactly as many refusals as the start makes releases: 1 for WireGuard, 4 for the
        // automatic record. The start thus fails completely and the first retry succeeds.
        ledger.refusedReleases = c.releasesAtStart;
        const int releasesBefore = releaseRequests();
        const int connectsBefore = connectRequests();
        service = makeService();
        auto starting = launch(service->initialize());
        ASSERT_TRUE(finish(starting));
        EXPECT_EQ(starting.errorCode(), QStringLiteral("VPN_BACKEND_UNAVAILABLE"));
        EXPECT_EQ(releaseRequests() - releasesBefore, c.releasesAtStart);
        EXPECT_TRUE(service->hasBackendCleanupScheduled());
        // A failed round must not alter the record, in particular not tie the automatic one to the
        // protocol that was asked last.
        EXPECT_EQ(recorded(), c.record);
        advance(XrayVpnService::kBackendCleanupDelay);
        ASSERT_TRUE(spinUntil([&] { return !recorded().isRecorded(); }));
        EXPECT_TRUE(ledger.held.empty());
        EXPECT_EQ(releases().last().json()["protocol"], "WIREGUARD");
        EXPECT_EQ(releases().last().json()["sessionId"], "s-9");
        // One more in both cases. The automatic retry begins with WireGuard and is confirmed
        // there, so it does not go through four releases again.
        EXPECT_EQ(releaseRequests() - releasesBefore, c.releasesAtStart + 1);

        auto connecting = launch(service->connect(target(kWire)));
        ASSERT_TRUE(finish(connecting));
        EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
        EXPECT_EQ(connectRequests() - connectsBefore, 1);
        ASSERT_TRUE(finish(launch(service->dispose())));
        service.reset();
        VpnProvisionStore(*settings).clear();
    }
}

// A backend outage of more than a minute while a release is owed: the connects that
// find it fail for its first minute of retries; then the connect goes on with a new
// session while the old one stays owed apart from it, and once the backend answers
// again the background retry releases the old one. The new one is left alone, and
// its own disconnect releases it.
TEST_F(VpnServiceTest, AReleaseThatKeepsFailingNeverBlocksConnectsForGoodAndIsStillReleased)
{
    ledger.held.insert(QStringLiteral("sess-9"));
    const VpnActiveProvision old = provisionOf(kWire, QStringLiteral("sess-9"), true);
    VpnProvisionStore(*settings).write(old);
    ledger.refuseEveryRelease = true;
    service = makeService();
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_BACKEND_UNAVAILABLE"));
    EXPECT_EQ(connectRequests(), 0);
    // The connect above made the first try, so eleven passes bring the count to twelve and the
    // record leaves its place. The bound of 20 makes a record that never moves fail the test
    // instead of looping for ever.
    for (int retry = 0; retry < 20 && recorded().isRecorded(); ++retry) {
        const int before = releaseRequests();
        advance(XrayVpnService::kBackendCleanupDelay);
        // Waits for the refusal to be dealt with, not just sent. The timer is set again after each
        // try except the one that moves the record to the owed list, hence the second condition.
        ASSERT_TRUE(spinUntil([&] {
            return releaseRequests() > before && (service->hasBackendCleanupScheduled() || !recorded().isRecorded());
        }));
    }
    EXPECT_FALSE(recorded().isRecorded());
    // The release has changed places and is not forgotten: the record is free for a new session
    // while the old one waits in the list.
    EXPECT_EQ(storedOwed(), QList<VpnActiveProvision>{old});
    EXPECT_EQ(releaseRequests(), BackendSessionLedger::kTriesHoldingConnects);
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_release_deferred protocol=WIREGUARD tries=12")});

    auto again = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(again));
    EXPECT_TRUE(again.succeeded()) << again.errorCode().toStdString();
    EXPECT_EQ(connectRequests(), 1);
    // The new session takes the record under its own id and is confirmed, although the old release
    // is still unsettled.
    EXPECT_EQ(recorded(), provisionOf(kWire, QStringLiteral("id-1"), false));
    EXPECT_EQ(ledger.held, (std::set<QString>{QStringLiteral("id-1"), QStringLiteral("sess-9")}));

    ledger.refuseEveryRelease = false;
    ASSERT_TRUE(advanceUntil([&] { return storedOwed().isEmpty(); }, Milliseconds(30000)));
    // The retry must pick the old session out of two on the same server with the same protocol.
    // Releasing without the id could end the tunnel in use.
    EXPECT_EQ(ledger.held, std::set<QString>{QStringLiteral("id-1")});
    EXPECT_EQ(releases().last().json()["sessionId"], "sess-9");
    EXPECT_EQ(recorded(), provisionOf(kWire, QStringLiteral("id-1"), false));
    EXPECT_EQ(diagnostics.last(), QStringLiteral("backend_owed_release_settled protocol=WIREGUARD"));
    settle();
    EXPECT_FALSE(service->hasBackendCleanupScheduled());

    ASSERT_TRUE(finish(launch(service->disconnect())));
    EXPECT_TRUE(ledger.held.empty());
    // Read through a freshly opened store, so this shows what is in the file and not what the
    // running service remembers.
    EXPECT_TRUE(reopenStore()->keys().isEmpty());
}

// No release is answered: a connect the user presses while the background retries
// owed releases waits for one short release at most (the one in flight), and an
// automatic connect whose own answer was cut fails once one short release of what it
// may hold has timed out (its other protocols are owed, tried in the background).
// Counted on the virtual clock from the press.
TEST_F(VpnServiceTest, AConnectWaitsForOneShortReleaseAtMostWhileReleasesTimeOut)
{
    struct Case {
        const char *name;
        QString protocol;
        // How many releases are already in the owed list when the service starts. Three of them
        // would take three timeouts if a connect had to wait for the whole round.
        int owedBefore;
        int lostAnswers;
        // In the first case the owed list does not stand in the way of the connect. In the second
        // the connect's own answer was lost, so it has to fail, but quickly.
        bool connects;
    };
    const Case cases[] = {
        {"behind the owed list's round", kWire, 3, 0, true},
        {"its own answer cut", kAuto, 0, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<VpnActiveProvision> owed;
        for (int i = 1; i <= c.owedBefore; ++i) {
            owed.append(provisionOf(kWire, QStringLiteral("s-%1").arg(i), true));
        }
        VpnProvisionStore(*settings).writeOwed(owed);
        ledger.releasesHang = true;
        service = makeService();
        ASSERT_TRUE(finish(launch(service->initialize())));
        if (c.owedBefore > 0) {
            // Makes sure that a background release is hanging when the connect is pressed, which
            // is the worst moment for it. Pressed earlier, the connect would have nothing to wait
            // for.
            ASSERT_TRUE(advanceUntil([&] { return releaseRequests() > 0; }, Milliseconds(6000)));
        }
        ledger.lostAnswers = c.lostAnswers;
        const Milliseconds pressed = scheduler.monotonicNow();
        auto connecting = launch(service->connect(target(c.protocol)));
        ASSERT_TRUE(advanceUntil([&] { return connecting.done(); }, Milliseconds(120000)));
        // One release timeout plus a second of slack. Waiting for two releases in a row would
        // already go over it.
        EXPECT_LE(scheduler.monotonicNow() - pressed, BackendSessionLedger::kReleaseTimeout + Milliseconds(1000));
        EXPECT_EQ(connecting.succeeded(), c.connects) << connecting.errorCode().toStdString();

        ledger.releasesHang = false;
        ASSERT_TRUE(advanceUntil([&] { return storedOwed().isEmpty() && !recorded().pending; }, Milliseconds(60000)));
        // With a connect that succeeded its own session must remain, and nothing else. With one
        // that failed the backend must hold nothing, although its session was never named in a
        // reply.
        EXPECT_EQ(ledger.held.size(), c.connects ? 1u : 0u);
        ASSERT_TRUE(finish(launch(service->dispose())));
        service.reset();
        ledger.held.clear();
        VpnProvisionStore(*settings).clear();
    }
}

// A release-only outage with a connect and a disconnect again and again: each release
// is refused, the connects that find it fail until its twelve tries have passed (the
// user presses again), then it joins the owed list and the connect goes on. After forty
// cycles every release is still owed, those of one server as one entry (one release
// settles them), and once the backend answers again it holds nothing.
TEST_F(VpnServiceTest, FortyConnectAndDisconnectCyclesInAReleaseOnlyOutageLeaveNothingAllocated)
{
    struct Case {
        const char *name;
        bool newServers;
        // The release of the last cycle is still in the record and the other 39 are in the list.
        // On separate servers they make 39 entries; on one server they merge into a single entry.
        int owedBesideTheRecord;
    };
    const Case cases[] = {
        {"each on a new server", true, 39},
        {"all on one server", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ledger.refuseEveryRelease = true;
        diagnostics.clear();
        service = makeService();
        for (int cycle = 1; cycle <= 40; ++cycle) {
            SCOPED_TRACE(cycle);
            const QString server = c.newServers ? QStringLiteral("srv-%1").arg(cycle) : QStringLiteral("srv-1");
            bool connected = false;
            // A press that finds the earlier release still owed uses up one of its tries and
            // fails. Twenty presses are more than the twelve tries, so a connect that still fails
            // after them is blocked for good.
            for (int press = 0; press < 20 && !connected; ++press) {
                auto connecting = launch(service->connect(target(kVless, server)));
                ASSERT_TRUE(finish(connecting));
                connected = connecting.succeeded();
            }
            ASSERT_TRUE(connected);
            ASSERT_TRUE(finish(launch(service->disconnect())));
        }
        // The backend counts 40 sessions in both cases. Merging shortens the client's list but
        // does not reduce what has to be released.
        EXPECT_EQ(ledger.held.size(), 40u);
        EXPECT_TRUE(recorded().pending);
        EXPECT_EQ(storedOwed().size(), c.owedBesideTheRecord);
        EXPECT_TRUE(diagnostics.filter(QStringLiteral("backend_release_dropped")).isEmpty());

        ledger.refuseEveryRelease = false;
        // Waits for the backend first and for the client's own lists after that, since the backend
        // acts on a release before the client has read the answer.
        ASSERT_TRUE(advanceUntil([&] { return ledger.held.empty(); }, Milliseconds(600000), Milliseconds(1000)))
            << ledger.held.size();
        ASSERT_TRUE(advanceUntil([&] { return storedOwed().isEmpty() && !recorded().isRecorded(); },
                                 Milliseconds(600000), Milliseconds(1000)));
        ASSERT_TRUE(finish(launch(service->dispose())));
        service.reset();
        ledger.held.clear();
    }
}

// A second outage on top of an owed release, and a restart while both are owed: the
// first never holds a connect back; the second session's release on disconnect holds
// connects back for its minute and then joins the first; a new start reads both
// without waiting on either, and once the backend answers both are released.
TEST_F(VpnServiceTest, AnOutageOnTopOfAnOwedReleaseKeepsBothAcrossARestartUntilEachIsReleased)
{
    ledger.held.insert(QStringLiteral("sess-9"));
    const VpnActiveProvision first = provisionOf(kWire, QStringLiteral("sess-9"), true);
    // Written to the owed list and not to the record, as a release that has already used up its
    // time for holding connects back.
    VpnProvisionStore(*settings).writeOwed({first});
    ledger.refuseEveryRelease = true;
    service = makeService();
    // Goes through on the first attempt, though every release is refused at this point.
    auto connecting = launch(service->connect(target(kHysteria)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
    auto disconnecting = launch(service->disconnect());
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_TRUE(disconnecting.succeeded());
    // Hysteria2 sessions are identified by allocationId, so the two owed entries carry different
    // id fields, and both have to survive the restart.
    const VpnActiveProvision second = provisionOf(kHysteria, QStringLiteral("id-1"), true);
    EXPECT_EQ(recorded(), second);

    auto held = launch(service->connect(target(kHysteria)));
    ASSERT_TRUE(finish(held));
    EXPECT_EQ(held.errorCode(), QStringLiteral("VPN_BACKEND_UNAVAILABLE")) << "within its minute";
    // 70 s leaves room for the retries every 5 s that use up the twelve tries of the second
    // release.
    ASSERT_TRUE(advanceUntil([&] { return !recorded().isRecorded(); }, Milliseconds(70000)));
    // The new entry goes behind the old one. The order is kept on disk, and the log lines at the
    // end of the test follow it.
    EXPECT_EQ(storedOwed(), (QList<VpnActiveProvision>{first, second}));
    ASSERT_TRUE(finish(launch(service->dispose())));
    EXPECT_EQ(storedOwed(), (QList<VpnActiveProvision>{first, second}));

    ledger.refuseEveryRelease = false;
    diagnostics.clear();
    service = makeService();
    const int releasesBefore = releaseRequests();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
    EXPECT_EQ(releaseRequests(), releasesBefore) << "the start waits on no owed release";
    ASSERT_TRUE(advanceUntil([&] { return storedOwed().isEmpty(); }, Milliseconds(10000)));
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_EQ(diagnostics, (QStringList{QStringLiteral("backend_owed_release_settled protocol=WIREGUARD"),
                                        QStringLiteral("backend_owed_release_settled protocol=HYSTERIA2")}));
    EXPECT_TRUE(reopenStore()->keys().isEmpty());
}

class AlreadyReleasedTest : public VpnServiceTest, public ::testing::WithParamInterface<QString> {};

// The backend forgot the session (404 VPN_RESOURCE_NOT_FOUND): it is released for
// every protocol, so an owed record can never block later connects.
TEST_P(AlreadyReleasedTest, ASessionTheBackendNoLongerKnowsCountsAsReleased)
{
    // The id is written to the settings but never put in ledger.held, so the fake backend does not
    // know it and answers that there is no such resource.
    VpnProvisionStore(*settings).write(provisionOf(GetParam(), QStringLiteral("forgotten"), true));
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
    // One request settles it. Unlike a refusal, this answer means that the goal is already
    // reached, so neither a retry nor an owed entry follows.
    EXPECT_EQ(releaseRequests(), 1);
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_FALSE(service->hasBackendCleanupScheduled());

    auto connecting = launch(service->connect(target(GetParam())));
    ASSERT_TRUE(finish(connecting));
    EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Protocols, AlreadyReleasedTest, ::testing::Values(kVless, kHysteria, kWire, kAmnezia));

// u1's release is owed when u1 signs out and u2 signs in (each sign-in its own
// service), before or after the record's first minute: u2's token never asks for it
// and it never holds u2's connects back, but it is kept, passed over for as long as
// u2 is signed in, and released once u1 signs in again.
TEST_F(VpnServiceTest, ASessionOfAnotherAccountIsKeptForItsOwnerWithoutSpendingThisAccountsToken)
{
    struct Case {
        const char *name;
        Milliseconds beforeSignOut;
        QStringList logged; // by u2's service
    };
    // With no wait the release is still in the record when u2 starts, so u2's service has to move
    // it aside and logs that. After 70 s u1's own service has already moved it to the owed list,
    // and u2's has nothing to report.
    const Case cases[] = {
        {"within the record's first minute", Milliseconds(0),
         {QStringLiteral("backend_release_awaits_owner protocol=WIREGUARD")}},
        {"after it", Milliseconds(70000), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ledger.held.clear();
        currentUser = QStringLiteral("u1");
        service = makeService();
        ASSERT_TRUE(finish(launch(service->connect(target(kWire)))));
        // Taken while the session is active, because the checks below must still recognise it
        // after the record has passed to u2's session.
        const QString theirs = *recorded().sessionId;
        ledger.refuseEveryRelease = true;
        ASSERT_TRUE(finish(launch(service->disconnect())));
        advance(c.beforeSignOut, Milliseconds(1000));
        // Owed exactly once, whichever of the two places holds it by now.
        EXPECT_EQ(storedOwed().size() + (recorded().isRecorded() ? 1 : 0), 1);
        ASSERT_TRUE(finish(launch(service->dispose())));

        currentUser = QStringLiteral("u2");
        // Cleared before u2's service is made, so the list compared below holds nothing that u1's
        // service wrote.
        diagnostics.clear();
        service = makeService();
        const int releasesBefore = releaseRequests();
        auto connecting = launch(service->connect(target(kWire)));
        ASSERT_TRUE(finish(connecting));
        EXPECT_TRUE(connecting.succeeded()) << connecting.errorCode().toStdString();
        EXPECT_EQ(releaseRequests(), releasesBefore) << "u2's token never asks for u1's session";
        EXPECT_EQ(diagnostics, c.logged);
        ledger.refuseEveryRelease = false;
        // The backend would accept a release again from here on. Ten minutes without a request
        // show that the entry is passed over because of its owner and not because of the outage.
        advance(Milliseconds(600000), Milliseconds(1000));
        EXPECT_EQ(releaseRequests(), releasesBefore);
        ASSERT_EQ(storedOwed().size(), 1);
        EXPECT_EQ(storedOwed().first().sessionId, theirs);
        ASSERT_TRUE(finish(launch(service->disconnect())));
        // u2's disconnect releases u2's session and leaves u1's alone, though both are WireGuard
        // sessions on the same server.
        EXPECT_EQ(ledger.held, std::set<QString>{theirs});
        ASSERT_TRUE(finish(launch(service->dispose())));

        currentUser = QStringLiteral("u1");
        diagnostics.clear();
        service = makeService();
        ASSERT_TRUE(finish(launch(service->initialize())));
        // Until the client has read the answer too, not only the backend acted on it.
        ASSERT_TRUE(advanceUntil([&] { return ledger.held.empty() && storedOwed().isEmpty() && !diagnostics.isEmpty(); },
                                 Milliseconds(10000)));
        EXPECT_EQ(releases().last().json()["sessionId"], theirs.toStdString());
        EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_owed_release_settled protocol=WIREGUARD")});
        EXPECT_TRUE(reopenStore()->keys().isEmpty());
        ASSERT_TRUE(finish(launch(service->dispose())));
        service.reset();
    }

    // A record of an older build names no owner: it is released as before.
    VpnProvisionStore(*settings).write(provisionOf(kWire, QStringLiteral("old"), true, std::nullopt));
    ledger.held = {QStringLiteral("old")};
    service = makeService();
    auto connecting = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_TRUE(connecting.succeeded());
    EXPECT_EQ(releases().last().json()["sessionId"], "old");
    EXPECT_EQ(ledger.held.count(QStringLiteral("old")), 0u);
}

// --- reconciliation at start -----------------------------------------------------

struct ReconcileCase {
    const char *name;
    bool pending;
    bool tunnelUp;
    // Follows from tunnelUp alone in the table below: a running tunnel keeps its session whether
    // it was pending or confirmed, and a missing one gets it released either way.
    bool released;
};

void PrintTo(const ReconcileCase &c, std::ostream *out) { *out << c.name; }

class ReconcileTest : public VpnServiceTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileTest, ARecordedSessionIsKeptWithItsTunnelOrReleasedWithoutIt)
{
    const ReconcileCase &c = GetParam();
    ledger.held.insert(QStringLiteral("sess-7"));
    VpnProvisionStore(*settings).write(provisionOf(kAmnezia, QStringLiteral("sess-7"), c.pending));
    // Has the fake runtime find a running tunnel when it initialises, as after a crash of the
    // application that left the tunnel up.
    runtime->adoptsTunnelOnInitialize = c.tunnelUp;
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_TRUE(starting.succeeded());
    if (c.released) {
        EXPECT_EQ(releaseRequests(), 1);
        const Json body = releases().first().json();
        EXPECT_EQ(body["protocol"], "AMNEZIAWG");
        EXPECT_EQ(body["sessionId"], "sess-7");
        EXPECT_EQ(body["serverId"], "srv-1");
        // AmneziaWG is bound to protocol version 3 in the release as well as in the connect.
        EXPECT_EQ(body["protocolVersion"], 3);
        EXPECT_TRUE(ledger.held.empty());
        EXPECT_FALSE(recorded().isRecorded());
        EXPECT_TRUE(reopenStore()->keys().isEmpty()) << "every key is removed";
    } else {
        EXPECT_EQ(releaseRequests(), 0);
        // Expected with pending false in both kept cases. A session recorded as pending whose
        // tunnel is found running counts as confirmed from then on.
        EXPECT_EQ(recorded(), provisionOf(kAmnezia, QStringLiteral("sess-7"), false));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconcileTest,
                         ::testing::Values(ReconcileCase{"PendingWithTunnel", true, true, false},
                                           ReconcileCase{"PendingWithoutTunnel", true, false, true},
                                           ReconcileCase{"ConfirmedWithTunnel", false, true, false},
                                           ReconcileCase{"ConfirmedWhoseTunnelDied", false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VpnServiceTest, AFailedInitialisationIsRetriedByTheNextOperation)
{
    runtime->initializeError = VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_INVALID"),
                                                  QStringLiteral("The packaged Windows tunnel runtime failed validation"));
    service = makeService();
    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_EQ(starting.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_INVALID"));
    runtime->initializeError.reset();
    auto connecting = launch(service->connect(target(kVless)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_TRUE(connecting.succeeded());
    // The failed attempt is not remembered: the connect initialises the runtime again and then
    // carries on, so the user does not have to restart the application.
    EXPECT_EQ(runtime->calls.count(QStringLiteral("initialize")), 2);
}

// --- disconnect without an engine ----------------------------------------------------

TEST_F(VpnServiceTest, DisconnectSucceedsWhenTheRuntimeCannotInitialiseAndNothingIsOwed)
{
    runtime->initializeError = VpnClientException(QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"),
                                                  QStringLiteral("sing-box.exe is not packaged with the Windows application"));
    service = makeService();
    auto disconnecting = launch(service->disconnect());
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_TRUE(disconnecting.succeeded()) << disconnecting.errorCode().toStdString();
    // With no record there is nothing to ask the backend, so the disconnect succeeds without any
    // request.
    EXPECT_EQ(backend.requests().size(), 0);

    // Something recorded is released; once it is, nothing is owed either.
    ledger.held.insert(QStringLiteral("a-1"));
    // Written behind the back of the running service. It is still released, so the disconnect goes
    // by what the settings say at that moment.
    VpnProvisionStore(*settings).write(provisionOf(kVless, QStringLiteral("a-1"), true));
    auto again = launch(service->disconnect());
    ASSERT_TRUE(finish(again));
    EXPECT_TRUE(again.succeeded());
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());

    // Owed and refused: the disconnect cannot claim a clean state.
    ledger.held.insert(QStringLiteral("a-2"));
    ledger.refuseEveryRelease = true;
    VpnProvisionStore(*settings).write(provisionOf(kVless, QStringLiteral("a-2"), true));
    auto refused = launch(service->disconnect());
    ASSERT_TRUE(finish(refused));
    // The error reported is the runtime's, not the refused release's. The release stays pending
    // with a retry scheduled.
    EXPECT_EQ(refused.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"));
    EXPECT_TRUE(recorded().pending);
    EXPECT_TRUE(service->hasBackendCleanupScheduled());
}

// The factory's own runtime where no engine is packaged and no Windows tool can start
// (a Linux build): connect fails at once with a clear code and disconnect succeeds.
// Dispose still asks for the tunnel adapter to be gone; PowerShell cannot start here,
// so it fails with that instead of claiming a clean state. Nothing hangs, nothing runs.
TEST_F(VpnServiceTest, TheFactorysServiceWithoutAnEngineFailsToConnectAndStillDisconnects)
{
    FakeProcessRunner nothingStarts; // every program fails to start
    platform.environment.variables.insert(QStringLiteral("LOCALAPPDATA"), dir.filePath(QStringLiteral("local")));
    platform.environment.variables.insert(QStringLiteral("ProgramData"), dir.filePath(QStringLiteral("programdata")));
    // The environment and the process runner are put in place before the factory is called, so
    // that the service it makes works with the test folders and cannot start a real program.
    platform.install();
    platform.setProcessRunner(&nothingStarts);
    auto made = VpnServiceFactory::create([this](const QString &line) { diagnostics.append(line); });
    ASSERT_TRUE(std::dynamic_pointer_cast<XrayVpnService>(made));
    auto connecting = launch(made->connect(target(kVless)));
    ASSERT_TRUE(finish(connecting));
    EXPECT_EQ(connecting.errorCode(), QStringLiteral("VPN_WINDOWS_RUNTIME_MISSING"));
    auto disconnecting = launch(made->disconnect());
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_TRUE(disconnecting.succeeded()) << disconnecting.errorCode().toStdString();
    // Neither the connect nor the disconnect may even try to start a program. Dispose is the first
    // to do so, which is why this is checked before it.
    EXPECT_TRUE(nothingStarts.calls().isEmpty());
    auto disposing = launch(made->dispose());
    ASSERT_TRUE(finish(disposing));
    ASSERT_TRUE(disposing.state->error);
    // Rethrown to check the type of the exception: it has to be the failed process start itself,
    // not one of the service's own errors.
    EXPECT_THROW(std::rethrow_exception(disposing.state->error), ProcessStartError);
    for (const FakeProcessCall &call : nothingStarts.calls()) {
        EXPECT_EQ(call.request.program, WindowsTools::powerShellPath());
        EXPECT_TRUE(call.startFailed);
    }
}

TEST_F(VpnServiceTest, AFailedStopFailsTheDisconnectButTheSessionIsStillReleased)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kVless)))));
    // Set after the connect, so that it is the stop of the disconnect that fails.
    runtime->stopError = VpnClientException(QStringLiteral("VPN_LOCAL_STOP_FAILED"),
                                            QStringLiteral("The Windows tunnel could not be stopped safely"));
    auto disconnecting = launch(service->disconnect());
    ASSERT_TRUE(finish(disconnecting));
    EXPECT_EQ(disconnecting.errorCode(), QStringLiteral("VPN_LOCAL_STOP_FAILED"));
    EXPECT_EQ(service->lastErrorCode(), QStringLiteral("VPN_LOCAL_STOP_FAILED"));
    // A failed stop does not cut the disconnect short. The backend's session is given back even
    // though the local tunnel may still be up, and the error is reported after that.
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());
}

// --- status ---------------------------------------------------------------------------

TEST_F(VpnServiceTest, TwoInactiveAnswersAfterAConfirmationEndTheSession)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kVless)))));
    // One reply for each of the seven reads: two inactive before any confirmation, one active, one
    // inactive, one active, two inactive. Only the last pair follows a confirmation without a
    // break, so the session ends at the seventh read.
    serveStatus({statusReply("[]"), statusReply("[]"), statusReply("[\"VLESS_REALITY\"]"), statusReply("[]"),
                 statusReply("[\"VLESS_REALITY\"]"), statusReply("[]"), statusReply("[]")});
    const auto read = [&] {
        auto reading = launch(service->getStatus());
        EXPECT_TRUE(finish(reading));
        // A read that failed has no value and turns into error, a status none of the checks
        // expects, so it cannot pass unnoticed.
        return reading.state->value.value_or(Status::error);
    };
    EXPECT_EQ(read(), Status::connected) << "never confirmed: inactive is not believed";
    EXPECT_EQ(read(), Status::connected);
    EXPECT_EQ(read(), Status::connected) << "confirmed";
    EXPECT_EQ(read(), Status::connected) << "one inactive answer";
    EXPECT_EQ(read(), Status::connected) << "active again resets the count";
    EXPECT_EQ(read(), Status::connected) << "one inactive answer";
    EXPECT_TRUE(diagnostics.isEmpty());
    EXPECT_FALSE(runtime->callsExceptStatusReads().contains(QStringLiteral("stop")));

    EXPECT_EQ(read(), Status::disconnected) << "the second in a row";
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_inactive_confirmed protocol=VLESS_REALITY")});
    EXPECT_EQ(runtime->callsExceptStatusReads().last(), QStringLiteral("stop"));
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_EQ(releaseRequests(), 0) << "the backend already ended it";
}

TEST_F(VpnServiceTest, TheEndOfAnInactiveSessionIsWrittenToTheDiagnosticsLog)
{
    platform.environment.variables.insert(QStringLiteral("ProgramData"), dir.filePath(QStringLiteral("programdata")));
    QDir().mkpath(dir.filePath(QStringLiteral("programdata")));
    platform.install();
    // Chosen before the service is made, so that its lines go to the real log file and not to the
    // list the other tests read.
    useDiagnosticsLog = true;
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kHysteria)))));
    // Two replies for three reads: the first confirms the session, and the second has to answer
    // twice to give the two inactive answers in a row that end it.
    serveStatus({statusReply("[]", "[\"HYSTERIA2\"]"), statusReply("[]", "[]")});
    for (int read = 0; read < 3; ++read) {
        ASSERT_TRUE(finish(launch(service->getStatus())));
    }
    // Waits for the log to finish its pending writes; reading the file earlier could miss the last
    // line.
    runSync(VpnDiagnostics::idle());
    QFile logFile(QDir(windowsRuntimeFolderPath(platform.environment, TrustedFileStore::platform()))
                      .filePath(QStringLiteral("client-state.log")));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    // Only the end of the file is compared, since other text comes before the message on the line.
    EXPECT_TRUE(log.endsWith(QStringLiteral(" backend_inactive_confirmed protocol=HYSTERIA2\n"))) << log.toStdString();
    EXPECT_FALSE(recorded().isRecorded());
    testing::SecretScan secrets;
    secrets.add(QStringLiteral("Hysteria2 password"), QStringLiteral("hy-secret"));
    EXPECT_TRUE(secrets.folderIsClean(dir.filePath(QStringLiteral("programdata"))));
}

TEST_F(VpnServiceTest, AFailedBackendStatusLeavesTheRuntimeStatus)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kWire)))));
    backend.on("GET", QStringLiteral("/api/vpn/status"), FakeReply::json(500, "{\"code\":\"INTERNAL\"}"));
    auto reading = launch(service->getStatus());
    ASSERT_TRUE(finish(reading));
    // A backend that cannot tell the status is not taken for one that says inactive, so the tunnel
    // is still reported as connected.
    EXPECT_EQ(reading.state->value, Status::connected);

    // Reads of one generation share one request.
    const int before = int(backend.requestsTo("GET", QStringLiteral("/api/vpn/status")).size());
    // Both reads are launched before either is finished. Run one after the other they would make
    // two requests.
    auto first = launch(service->getStatus());
    auto second = launch(service->getStatus());
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(int(backend.requestsTo("GET", QStringLiteral("/api/vpn/status")).size()) - before, 1);
}

struct ProbeCase {
    QString protocol;
    // Empty means that no probe was made. That is a different answer from false, which says that
    // the probe ran and failed.
    std::optional<bool> expected;
};

void PrintTo(const ProbeCase &c, std::ostream *out) { *out << c.protocol.toStdString(); }

class ProbeTest : public VpnServiceTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, OnlyAVlessSessionIsProbed)
{
    // False instead of true, so that the test also catches a service that confuses a failed probe
    // with a missing one.
    runtime->probeAnswer = false;
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(GetParam().protocol)))));
    auto probing = launch(service->probeConnectedDataPlane());
    ASSERT_TRUE(finish(probing));
    ASSERT_TRUE(probing.succeeded());
    EXPECT_EQ(*probing.state->value, GetParam().expected);
    // Asks whether there is an answer, not what it says: for VLESS the expected value is false and
    // the runtime must still have been called.
    EXPECT_EQ(runtime->calls.contains(QStringLiteral("probeConnectedDataPlane")), GetParam().expected.has_value());
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProbeTest,
                         ::testing::Values(ProbeCase{kVless, false}, ProbeCase{kHysteria, std::nullopt},
                                           ProbeCase{kWire, std::nullopt}, ProbeCase{kAmnezia, std::nullopt}));

// --- dispose --------------------------------------------------------------------------

TEST_F(VpnServiceTest, DisposeDisconnectsOnceAndLaterCallsAreRefused)
{
    service = makeService();
    ASSERT_TRUE(finish(launch(service->connect(target(kWire)))));
    auto first = launch(service->dispose());
    // The second dispose and the connect are launched before the first dispose has finished. The
    // second must share its outcome, and the connect must be refused instead of queueing behind
    // the shutdown.
    auto second = launch(service->dispose());
    auto late = launch(service->connect(target(kWire)));
    ASSERT_TRUE(finish(first));
    ASSERT_TRUE(finish(second));
    ASSERT_TRUE(finish(late));
    EXPECT_TRUE(first.succeeded());
    EXPECT_TRUE(second.succeeded());
    EXPECT_EQ(late.errorMessage(), QStringLiteral("The VPN service is shutting down"));
    EXPECT_EQ(late.errorCode(), QStringLiteral("VPN_SERVICE_DISPOSED"));
    EXPECT_EQ(runtime->calls.count(QStringLiteral("dispose")), 1);
    EXPECT_TRUE(runtime->disposed);
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_FALSE(recorded().isRecorded());

    auto starting = launch(service->initialize());
    ASSERT_TRUE(finish(starting));
    EXPECT_EQ(starting.errorCode(), QStringLiteral("VPN_SERVICE_DISPOSED"));
    // Unlike the other calls, a status read after dispose does not fail. It answers disconnected,
    // so a caller that still polls needs no special handling.
    auto reading = launch(service->getStatus());
    ASSERT_TRUE(finish(reading));
    EXPECT_EQ(reading.state->value, Status::disconnected);
}

TEST_F(VpnServiceTest, DisposeWithoutDisconnectKeepsTheSessionForTheNextStart)
{
    service = makeService(/*disconnectOnDispose=*/false);
    ASSERT_TRUE(finish(launch(service->connect(target(kAmnezia)))));
    ASSERT_TRUE(finish(launch(service->dispose())));
    // Without a stop the tunnel keeps running, so its session has to stay allocated and recorded
    // as confirmed. The next start can then match the two.
    EXPECT_FALSE(runtime->callsExceptStatusReads().contains(QStringLiteral("stop")));
    EXPECT_EQ(ledger.held.size(), 1u);
    EXPECT_EQ(recorded(), provisionOf(kAmnezia, QStringLiteral("id-1"), false));
}

TEST_F(VpnServiceTest, DisposeEndsTheRetriesOfAnOwedRelease)
{
    runtime->startOutcome = StartOutcome::fails;
    ledger.refuseEveryRelease = true;
    service = makeService();
    // The connect itself fails here. The ASSERT checks that it ended, and its refused release is
    // what leaves the retry behind.
    ASSERT_TRUE(finish(launch(service->connect(target(kVless)))));
    ASSERT_TRUE(service->hasBackendCleanupScheduled());
    ASSERT_TRUE(finish(launch(service->dispose())));
    EXPECT_FALSE(service->hasBackendCleanupScheduled());
    settle();
    // A timer left after dispose could fire into a service that is gone, so the retry has to be
    // cancelled and not just ignored.
    EXPECT_EQ(scheduler.pendingTimers(), 0);
    EXPECT_TRUE(recorded().pending) << "still owed, for the next start";
}

} // namespace
} // namespace tovra::vpn_service_test
