// What the client stores and what it reads from the backend for each protocol, as
// bytes: every stored text is read by the client's own reader and written again by
// its own writer into a fresh file, and every reply is read into the model, whose
// fields are pinned. A change to how a protocol is held inside must leave each row
// as it is.

#include "core/vpn/backend/backend_vpn_models.h"
#include "core/vpn/backend_session_ledger.h"
#include "core/vpn/vpn_provision_store.h"
#include "core/vpn/vpn_recovery.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/vpn_connection_settings.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The kind of a row picks the branch of readAndWriteAgain, and with it the form of the line that
// the row's read text must match. A new kind needs a case there and a name in kindName. The first
// four kinds are stored files and are written again. The other four are replies, which are only
// read, so their rows carry an empty written text.
enum class Kind {
    provisionRecord, // the preferences file as VpnProvisionStore writes the record
    owedReleases,    // the preferences file with the owed releases beside the record
    recoveryIntent,  // the preferences file with the stored recovery intent
    settingsFile,    // the preferences file as the settings sheet's state writes it
    connectReply,    // the backend's reply to a connect, and the record made of it
    refusedReply,    // a connect reply the client refuses: what it tells of the session held
    disconnectReply,
    statusReply,
};

// One line of the table. It stays a plain aggregate so that a row can leave out its last member: a
// round trip that gives back the same bytes needs no second copy of the text. The texts are string
// literals, so the pointers hold for the whole run.
struct Row {
    // Names the row in a failure's trace. For a refused reply it is also the protocol of the
    // request, handed to the reader of the held session. It is not compared with what was read:
    // the AUTO connect reply, for one, reads as VLESS_REALITY, the protocol the backend chose.
    const char *protocol;
    // Decides how text is taken: as a file put on disk first, or as JSON parsed straight from
    // memory.
    Kind kind;
    // The stored file or the reply, exactly.
    const char *text;
    // The model the client reads from it.
    const char *read;
    // What the client writes again from that model: none where it only reads, the
    // stored text itself when null.
    const char *written = nullptr;
};

// An absent value prints as a dash and a present but empty one as nothing, so allocation=- and
// allocation= stay two different results. Were both printed alike, a reader that turned a missing
// key into an empty string would go unseen.
QString orNone(const std::optional<QString> &text)
{
    return text ? *text : QStringLiteral("-");
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// Used for records read from a file and for the record made of a connect reply, so both are pinned
// in the same form. All six values go to one arg call, which fills the places in a single pass: a
// value that itself held a percent sign and a digit would not be filled in again.
QString recordLine(const VpnActiveProvision &record)
{
    return QStringLiteral("protocol=%1 session=%2 allocation=%3 server=%4 owner=%5 pending=%6")
        .arg(orNone(record.protocol), orNone(record.sessionId), orNone(record.allocationId), orNone(record.serverId),
             orNone(record.ownerUserId), yesNo(record.pending));
}

// Only the mode of the split tunnel policy shows here, as yes or no; anything else the policy
// holds could be noticed only through the bytes written again. An empty DNS list prints as dns=
// with nothing after it, while a missing fallback server prints as a dash, because the first is a
// list and the second an optional.
QString intentLine(const VpnConnectOptions &intent)
{
    return QStringLiteral("server=%1 name=%2 protocol=%3 dns=%4 fallback=%5 direct=%6 split=%7")
        .arg(intent.serverId, intent.serverName, intent.protocol, intent.dnsServers.join(QLatin1Char(',')),
             orNone(intent.directFallbackServerId), yesNo(intent.isDirectFallback),
             yesNo(intent.splitTunnelPolicy.mode != VpnSplitTunnelMode::disabled));
}

// Keeps a missing list apart from an empty one: the first gives a dash, the second a pair of empty
// brackets. The status rows depend on it, since a reply without authorizedProtocols leaves the
// VLESS_REALITY answer open, while an empty list answers it with no.
QString protocolSetLine(const std::optional<QSet<QString>> &protocols)
{
    if (!protocols) {
        return QStringLiteral("-");
    }
    // A QSet has no fixed order, and it may differ from run to run, so the names are sorted before
    // they are joined. The reply that lists vless_reality and then HYSTERIA2 therefore always
    // prints as [HYSTERIA2,VLESS_REALITY].
    QStringList names(protocols->begin(), protocols->end());
    std::sort(names.begin(), names.end());
    return QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Every name the client asks the status about.
const QStringList kAskedProtocols = {QStringLiteral("VLESS_REALITY"), QStringLiteral("HYSTERIA2"),
                                     QStringLiteral("WIREGUARD"), QStringLiteral("AMNEZIAWG"),
                                     QStringLiteral("AUTO")};

// Stands in for the system's launch at sign-in, so that loading and resetting the settings changes
// nothing on the machine running the test. The answer is a constant false, which agrees with
// settings_launch_on_startup in every settings row.
class NoLaunchAtSignIn final : public LaunchAtSignIn {
public:
    QCoro::Task<bool> isEnabled() override { co_return false; }
    // The request is dropped: a later isEnabled still says false, whatever was set.
    QCoro::Task<void> setEnabled(bool) override { co_return; }
};

// The settings below are a store over a real file, so the bytes are the file's.
class VpnProtocolRecordsTest : public ::testing::Test {
protected:
    FakePlatform platform;
    // One folder for the whole table, as the fixture is built once for the single test. The two
    // file names in it are used again by each row, which is why the test removes both before a row
    // starts.
    TempDir dir;
    // Given to both recovery objects of a recovery row. Nothing in this test drives it, so the
    // rows pin only what adoptStored and commit do by the time they return.
    ManualScheduler scheduler;

    // Puts the row's text on disk and returns its path, so the file is already there when a
    // settings store is opened on that path. The bytes go in as they stand in the literal,
    // Cyrillic server names included, up to its closing null.
    QString storedFile(const Row &row)
    {
        return dir.writeFile(QStringLiteral("stored.json"), QByteArray(row.text));
    }
    // A path apart from the stored file, so that the writer starts from nothing. If it wrote over
    // the file just read, a key that the reader lost would still be there from before, and the
    // comparison would pass without the writer having written it.
    QString writtenFile() const { return dir.filePath(QStringLiteral("written.json")); }
    QByteArray writtenBytes() const { return dir.readFile(QStringLiteral("written.json")); }

    // What one row gave: the model as a line of text, and the bytes of the file written from it.
    struct Outcome {
        QString read;
        // Without a value when no writer ran, which is not the same as a writer that left an empty
        // file. The replies leave it so, and so does a recovery intent that was not taken up.
        std::optional<QByteArray> written;
    };

    // Runs one row through the client's own reader and, for the stored kinds, its own writer. The
    // caller must have removed both files first. An exception is caught only for a refused reply,
    // where it is the expected result; in the other cases it leaves this method and fails the
    // test.
    Outcome readAndWriteAgain(const Row &row)
    {
        Outcome outcome;
        switch (row.kind) {
        case Kind::provisionRecord: {
            // The store for reading and the one for writing are two objects over two files, so
            // nothing remembered by the first can reach the second. Only the record, carried
            // between them as a value, links the two halves.
            JsonFileSettingsStore stored(storedFile(row));
            // The provision store is a temporary over the settings store and is gone after this
            // line; the record goes on by itself. It is the only thing the writer below is given.
            const VpnActiveProvision record = VpnProvisionStore(stored).read();
            outcome.read = recordLine(record);
            JsonFileSettingsStore written(writtenFile());
            VpnProvisionStore(written).write(record);
            // The file is read while the settings store is still open, so the row also needs the
            // text to be on disk as soon as write has returned. A store that put off its writing
            // until it was destroyed would give the wrong bytes here.
            outcome.written = writtenBytes();
            break;
        }
        case Kind::owedReleases: {
            JsonFileSettingsStore stored(storedFile(row));
            // The stored entries hold no key for pending, yet each row expects pending=yes: being
            // on this list already means that the release is still to be done. The writer must in
            // turn leave the flag out, or the bytes would differ.
            const QList<VpnActiveProvision> owed = VpnProvisionStore(stored).readOwed();
            QStringList lines;
            // The order of the list is part of what is pinned. In the AMNEZIAWG row the entry
            // without a session id stands first and the one with sess-4 second, both in the line
            // and in the file written again.
            for (const VpnActiveProvision &record : owed) {
                lines.append(recordLine(record));
            }
            outcome.read = lines.join(QStringLiteral(" | "));
            JsonFileSettingsStore written(writtenFile());
            VpnProvisionStore(written).writeOwed(owed);
            outcome.written = writtenBytes();
            break;
        }
        case Kind::recoveryIntent: {
            JsonFileSettingsStore stored(storedFile(row));
            // This object only reads. A second one, over the other file, does the writing, so the
            // text written comes from the intent that was returned and not from anything this one
            // kept of the stored text. The callback is given because the constructor takes one,
            // and it ignores what it is told.
            VpnRecovery reading(scheduler, stored, [](const QString &) {});
            // Empty when no stored intent was taken up. The line then reads none, which no row
            // expects, and nothing is written, so a recovery row fails on both counts.
            const std::optional<VpnConnectOptions> intent = reading.adoptStored({});
            outcome.read = intent ? intentLine(*intent) : QStringLiteral("none");
            // The intent must exist before it is dereferenced for the commit. Without one there is
            // no model to write, and the outcome keeps its missing bytes.
            if (intent) {
                JsonFileSettingsStore written(writtenFile());
                VpnRecovery writing(scheduler, written, [](const QString &) {});
                // The commit is what stores the intent. The expected file has the options as one
                // string of JSON inside the JSON file, so the order of the inner keys, and the
                // leaving out of those not set, is pinned as well: directFallbackServerId appears
                // only in the cascade row and isDirectFallback only in the WIREGUARD one.
                writing.commit(*intent, {});
                outcome.written = writtenBytes();
            }
            break;
        }
        case Kind::settingsFile: {
            // The sheet's state writes the protocol with its other connection
            // settings: what it read, put back to the defaults it stores.
            JsonFileSettingsStore stored(storedFile(row));
            // The state is declared after its store and so is destroyed before it. It takes over
            // the sign-in object, which nothing else here needs to reach.
            LocalSettingsState state(stored, std::make_unique<NoLaunchAtSignIn>());
            // The stored settings are loaded by a coroutine, and runSync waits for its end. The
            // load has to come before protocol() is asked, as the row is about the value in the
            // file.
            runSync(state.ensureLoaded());
            // Two spellings of one choice: the text kept in the file and the name used for
            // connecting. A file that says hysteria gives vless_reality and VLESS_REALITY here,
            // since the stored choice is read as the one protocol offered.
            outcome.read = QStringLiteral("protocol=%1 connects=%2")
                               .arg(storageText(state.protocol()), vpnProtocolName(state.protocol()));
            (void)runSync(state.resetVpnSettings());
            // Unlike the cases above, the state writes back into the file it was loaded from, so
            // that file is the one read. This shows in the order of the keys: where
            // settings_protocol was there it keeps its place and only its value changes, and in
            // the AUTO row, where it was missing, it is added after settings_theme_mode at the
            // end.
            outcome.written = dir.readFile(QStringLiteral("stored.json"));
            break;
        }
        case Kind::connectReply: {
            // A reply that the client refuses would throw here and fail the test, so these rows
            // also pin that each of the replies is accepted, among them the one whose port is the
            // string 8443 and whose allocation id has spaces around it.
            const BackendVpnConnectResult reply = BackendVpnConnectResult::fromJson(Json::parse(row.text));
            // The session's own server is shown beside its id, as in sess-3@srv-pl-1, because the
            // reply names a server in two places and the line prints the other one separately. The
            // rows that carry an allocation have no session and print a dash.
            const QString session =
                reply.session() ? reply.session()->sessionId + QLatin1Char('@') + reply.session()->serverId
                                : QStringLiteral("-");
            // A version is expected only in the AMNEZIAWG row, where the reply gives 3; the others
            // print a dash and not a zero.
            const QString version =
                reply.protocolVersion() ? QString::number(*reply.protocolVersion()) : QStringLiteral("-");
            // The type is taken from the configuration as the model keeps it, so its letter case
            // must survive: the HYSTERIA2 row expects protocol=HYSTERIA2 but type=Hysteria2. After
            // the bar stands the record the ledger makes of the same reply. Its owner is a dash in
            // every row, as a reply names no user, and its pending is no.
            outcome.read = QStringLiteral("protocol=%1 server=%2 session=%3 allocation=%4 version=%5 type=%6 | %7")
                               .arg(reply.protocol(), reply.server().serverId, session, orNone(reply.allocationId()),
                                    version, QString::fromStdString(reply.configuration().at("type").get<std::string>()),
                                    recordLine(BackendSessionLedger::provisionOf(reply)));
            break;
        }
        case Kind::refusedReply: {
            // Parsed outside the try block, so a mistake in the row's own JSON is an error of the
            // test and cannot pass for a refusal by the client. The parsed reply is kept because
            // it is read a second time after the refusal.
            const Json reply = Json::parse(row.text);
            // The result is not wanted, only whether the call throws. Just the client's own
            // exception counts as a refusal; one of another type goes through and fails the test.
            try {
                (void)BackendVpnConnectResult::fromJson(reply);
                // Matches no row, so a reply that the client begins to accept shows up by this
                // word in the failure.
                outcome.read = QStringLiteral("taken");
            } catch (const VpnClientException &refused) {
                // After a refusal there is no model to ask, so the session is looked for in the
                // raw reply. No reply names srv-requested, so seeing it means the request's server
                // was used, as in the AUTO row, which has no server at all. Where both are present
                // the session's server wins over the profile's: srv-us-2 and not srv-us-1 in the
                // AMNEZIAWG row.
                const BackendVpnHeldSession held = BackendVpnHeldSession::readFrom(
                    reply, QString::fromLatin1(row.protocol), QStringLiteral("srv-requested"));
                // The code of the refusal comes first, then the parts of the session that could be
                // read. Any of the four may be missing: in the AUTO row SHADOWSOCKS is not known,
                // so the protocol is a dash and not the AUTO that was asked for, while alloc-5 is
                // still held.
                outcome.read = QStringLiteral("%1 | protocol=%2 server=%3 session=%4 allocation=%5")
                                   .arg(refused.code(), orNone(held.protocol), orNone(held.serverId),
                                        orNone(held.sessionId), orNone(held.allocationId));
            }
            break;
        }
        case Kind::disconnectReply: {
            // The rows differ in what stands beside the flag: an allocation id, a null one, a
            // revoked session, a protocol in lower case. The result is the same for each of them,
            // so none of these may make the reader throw. There is no AUTO row for this kind.
            const BackendVpnDisconnectResult reply = BackendVpnDisconnectResult::fromJson(Json::parse(row.text));
            outcome.read = QStringLiteral("disconnected=%1 alreadyReleased=%2")
                               .arg(yesNo(reply.disconnected), yesNo(reply.alreadyReleased));
            break;
        }
        case Kind::statusReply: {
            const BackendVpnStatus status = BackendVpnStatus::fromJson(Json::parse(row.text));
            QStringList active;
            // Each status is asked about all five names and not just the row's own, so a row also
            // pins that the other protocols are not reported active by mistake. The order of the
            // list gives the order of the answers in the line.
            for (const QString &asked : kAskedProtocols) {
                // No value means that the reply does not tell, which is not a no. With only
                // connectedProtocols present, VLESS_REALITY prints a dash while HYSTERIA2 prints
                // no, because the first is judged by the list that is missing and the second by
                // the one that is there.
                const std::optional<bool> answer = status.isActiveForProtocol(asked);
                active.append(asked + QLatin1Char('=') + (answer ? yesNo(*answer) : QStringLiteral("-")));
            }
            outcome.read = QStringLiteral("authorized=%1 connected=%2 active: %3")
                               .arg(protocolSetLine(status.authorizedProtocols),
                                    protocolSetLine(status.connectedProtocols), active.join(QLatin1Char(' ')));
            break;
        }
        }
        return outcome;
    }
};

// The preferences file's form: two spaces a level, keys in the order written, a newline at the end.
const Row kRows[] = {
    // --- the provision record ------------------------------------------------------
    {"VLESS_REALITY", Kind::provisionRecord, R"({
  "vpn_active_protocol": "VLESS_REALITY",
  "vpn_active_allocation_id": "alloc-1",
  "vpn_active_server_id": "srv-nl-1",
  "vpn_active_owner_user_id": "user-7",
  "vpn_provision_pending": true
}
)",
     "protocol=VLESS_REALITY session=- allocation=alloc-1 server=srv-nl-1 owner=user-7 pending=yes"},
    {"HYSTERIA2", Kind::provisionRecord, R"({
  "vpn_active_protocol": "HYSTERIA2",
  "vpn_active_allocation_id": "alloc-2",
  "vpn_active_server_id": "srv-de-1",
  "vpn_active_owner_user_id": "user-7",
  "vpn_provision_pending": false
}
)",
     "protocol=HYSTERIA2 session=- allocation=alloc-2 server=srv-de-1 owner=user-7 pending=no"},
    {"WIREGUARD", Kind::provisionRecord, R"({
  "vpn_active_protocol": "WIREGUARD",
  "vpn_active_session_id": "sess-3",
  "vpn_active_server_id": "srv-pl-1",
  "vpn_active_owner_user_id": "user-7",
  "vpn_provision_pending": true
}
)",
     "protocol=WIREGUARD session=sess-3 allocation=- server=srv-pl-1 owner=user-7 pending=yes"},
    // A record of an older build: no owner.
    {"AMNEZIAWG", Kind::provisionRecord, R"({
  "vpn_active_protocol": "AMNEZIAWG",
  "vpn_active_session_id": "sess-4",
  "vpn_active_server_id": "srv-us-1",
  "vpn_provision_pending": false
}
)",
     "protocol=AMNEZIAWG session=sess-4 allocation=- server=srv-us-1 owner=- pending=no"},
    // An automatic connect whose answer was lost: only what the request named.
    {"AUTO", Kind::provisionRecord, R"({
  "vpn_active_protocol": "AUTO",
  "vpn_active_server_id": "srv-sg-1",
  "vpn_active_owner_user_id": "user-7",
  "vpn_provision_pending": true
}
)",
     "protocol=AUTO session=- allocation=- server=srv-sg-1 owner=user-7 pending=yes"},

    // --- the owed releases -----------------------------------------------------------
    {"VLESS_REALITY", Kind::owedReleases, R"({
  "vpn_owed_releases": [
    "{\"protocol\":\"VLESS_REALITY\",\"allocationId\":\"alloc-1\",\"serverId\":\"srv-nl-1\",\"ownerUserId\":\"user-7\"}"
  ]
}
)",
     "protocol=VLESS_REALITY session=- allocation=alloc-1 server=srv-nl-1 owner=user-7 pending=yes"},
    {"HYSTERIA2", Kind::owedReleases, R"({
  "vpn_owed_releases": [
    "{\"protocol\":\"HYSTERIA2\",\"allocationId\":\"alloc-2\",\"serverId\":\"srv-de-1\"}"
  ]
}
)",
     "protocol=HYSTERIA2 session=- allocation=alloc-2 server=srv-de-1 owner=- pending=yes"},
    {"WIREGUARD", Kind::owedReleases, R"({
  "vpn_owed_releases": [
    "{\"protocol\":\"WIREGUARD\",\"sessionId\":\"sess-3\",\"serverId\":\"srv-pl-1\",\"ownerUserId\":\"user-7\"}"
  ]
}
)",
     "protocol=WIREGUARD session=sess-3 allocation=- server=srv-pl-1 owner=user-7 pending=yes"},
    // A wire release without a session id, beside one with it: oldest first.
    {"AMNEZIAWG", Kind::owedReleases, R"({
  "vpn_owed_releases": [
    "{\"protocol\":\"AMNEZIAWG\",\"serverId\":\"srv-us-1\"}",
    "{\"protocol\":\"AMNEZIAWG\",\"sessionId\":\"sess-4\",\"serverId\":\"srv-us-1\",\"ownerUserId\":\"user-7\"}"
  ]
}
)",
     "protocol=AMNEZIAWG session=- allocation=- server=srv-us-1 owner=- pending=yes | "
     "protocol=AMNEZIAWG session=sess-4 allocation=- server=srv-us-1 owner=user-7 pending=yes"},
    {"AUTO", Kind::owedReleases, R"({
  "vpn_owed_releases": [
    "{\"protocol\":\"AUTO\",\"serverId\":\"srv-sg-1\",\"ownerUserId\":\"user-7\"}"
  ]
}
)",
     "protocol=AUTO session=- allocation=- server=srv-sg-1 owner=user-7 pending=yes"},

    // --- the recovery intent ---------------------------------------------------------
    // A cascade target with the direct node behind it.
    {"VLESS_REALITY", Kind::recoveryIntent, R"({
  "vpn_recovery_intent": "{\"serverId\":\"node_cascade_pl\",\"serverName\":\"Польша\",\"protocol\":\"VLESS_REALITY\",\"dnsServers\":[\"1.1.1.1\",\"1.0.0.1\"],\"directFallbackServerId\":\"srv-pl-1\"}"
}
)",
     "server=node_cascade_pl name=Польша protocol=VLESS_REALITY dns=1.1.1.1,1.0.0.1 fallback=srv-pl-1 direct=no "
     "split=no"},
    {"HYSTERIA2", Kind::recoveryIntent, R"({
  "vpn_recovery_intent": "{\"serverId\":\"srv-de-1\",\"serverName\":\"Германия\",\"protocol\":\"HYSTERIA2\",\"dnsServers\":[]}"
}
)",
     "server=srv-de-1 name=Германия protocol=HYSTERIA2 dns= fallback=- direct=no split=no"},
    // The direct node a cascade fell back to.
    {"WIREGUARD", Kind::recoveryIntent, R"({
  "vpn_recovery_intent": "{\"serverId\":\"srv-pl-1\",\"serverName\":\"Poland\",\"protocol\":\"WIREGUARD\",\"dnsServers\":[\"8.8.8.8\"],\"isDirectFallback\":true}"
}
)",
     "server=srv-pl-1 name=Poland protocol=WIREGUARD dns=8.8.8.8 fallback=- direct=yes split=no"},
    {"AMNEZIAWG", Kind::recoveryIntent, R"({
  "vpn_recovery_intent": "{\"serverId\":\"srv-us-1\",\"serverName\":\"США\",\"protocol\":\"AMNEZIAWG\",\"dnsServers\":[\"9.9.9.9\",\"149.112.112.112\"]}"
}
)",
     "server=srv-us-1 name=США protocol=AMNEZIAWG dns=9.9.9.9,149.112.112.112 fallback=- direct=no split=no"},
    {"AUTO", Kind::recoveryIntent, R"({
  "vpn_recovery_intent": "{\"serverId\":\"srv-sg-1\",\"serverName\":\"Автовыбор\",\"protocol\":\"AUTO\",\"dnsServers\":[]}"
}
)",
     "server=srv-sg-1 name=Автовыбор protocol=AUTO dns= fallback=- direct=no split=no"},

    // --- the settings file -------------------------------------------------------------
    // Only VLESS + REALITY is offered: every stored spelling is read as it, and written so.
    {"VLESS_REALITY", Kind::settingsFile, R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "vless_reality",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)",
     "protocol=vless_reality connects=VLESS_REALITY"},
    {"HYSTERIA2", Kind::settingsFile, R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "hysteria",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)",
     "protocol=vless_reality connects=VLESS_REALITY", R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "vless_reality",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)"},
    {"WIREGUARD", Kind::settingsFile, R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "wireguard",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)",
     "protocol=vless_reality connects=VLESS_REALITY", R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "vless_reality",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)"},
    {"AMNEZIAWG", Kind::settingsFile, R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "amneziawg",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)",
     "protocol=vless_reality connects=VLESS_REALITY", R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_protocol": "vless_reality",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)"},
    // The settings name no automatic protocol: a file without one (a first start),
    // with the automatic server, is written with the one offered.
    {"AUTO", Kind::settingsFile, R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark"
}
)",
     "protocol=vless_reality connects=VLESS_REALITY", R"({
  "settings_auto_connect": false,
  "settings_launch_on_startup": false,
  "settings_kill_switch": false,
  "settings_game_mode": false,
  "settings_resilient_connection": false,
  "settings_notifications_enabled": true,
  "settings_default_server": "auto",
  "selected_server": "Автовыбор",
  "settings_dns_mode": "automatic",
  "settings_language": "ru",
  "settings_theme_mode": "dark",
  "settings_protocol": "vless_reality"
}
)"},

    // --- the backend's connect replies ------------------------------------------------------
    {"VLESS_REALITY", Kind::connectReply, R"({
  "protocol": "VLESS_REALITY",
  "requestedProtocol": "VLESS_REALITY",
  "allocationId": "alloc-1",
  "server": {"profileId": "p-1", "serverId": "srv-nl-1", "endpoint": "nl.example.net", "port": 443, "transport": "tcp"},
  "configuration": {"type": "vless_reality", "uri": "vless://id@nl.example.net:443"}
})",
     "protocol=VLESS_REALITY server=srv-nl-1 session=- allocation=alloc-1 version=- type=vless_reality | "
     "protocol=VLESS_REALITY session=- allocation=alloc-1 server=srv-nl-1 owner=- pending=no",
     ""},
    // The backend's spellings in another letter case are taken.
    {"HYSTERIA2", Kind::connectReply, R"({
  "protocol": "hysteria2",
  "requestedProtocol": "HYSTERIA2",
  "allocationId": " alloc-2 ",
  "server": {"profileId": "p-2", "serverId": "srv-de-1", "endpoint": "de.example.net", "port": "8443", "transport": "udp"},
  "configuration": {"type": "Hysteria2", "uri": "hysteria2://secret@de.example.net:8443"}
})",
     "protocol=HYSTERIA2 server=srv-de-1 session=- allocation=alloc-2 version=- type=Hysteria2 | "
     "protocol=HYSTERIA2 session=- allocation=alloc-2 server=srv-de-1 owner=- pending=no",
     ""},
    {"WIREGUARD", Kind::connectReply, R"({
  "protocol": "WIREGUARD",
  "requestedProtocol": "WIREGUARD",
  "session": {"sessionId": "sess-3", "serverId": "srv-pl-1", "protocol": "WIREGUARD", "status": "ACTIVE"},
  "server": {"profileId": "p-3", "serverId": "srv-pl-1", "endpoint": "pl.example.net", "port": 51820, "transport": "udp"},
  "configuration": {"type": "wireguard", "address": "10.8.0.2/32"}
})",
     "protocol=WIREGUARD server=srv-pl-1 session=sess-3@srv-pl-1 allocation=- version=- type=wireguard | "
     "protocol=WIREGUARD session=sess-3 allocation=- server=srv-pl-1 owner=- pending=no",
     ""},
    {"AMNEZIAWG", Kind::connectReply, R"({
  "protocol": "AMNEZIAWG",
  "requestedProtocol": "AMNEZIAWG",
  "protocolVersion": 3,
  "session": {"sessionId": "sess-4", "serverId": "srv-us-1", "protocol": "AMNEZIAWG", "status": "ACTIVE"},
  "server": {"profileId": "p-4", "serverId": "srv-us-1", "endpoint": "us.example.net", "port": 51821, "transport": "udp"},
  "configuration": {"type": "amneziawg", "protocol_version": 3}
})",
     "protocol=AMNEZIAWG server=srv-us-1 session=sess-4@srv-us-1 allocation=- version=3 type=amneziawg | "
     "protocol=AMNEZIAWG session=sess-4 allocation=- server=srv-us-1 owner=- pending=no",
     ""},
    // The automatic choice: the reply tells the protocol it chose.
    {"AUTO", Kind::connectReply, R"({
  "protocol": "VLESS_REALITY",
  "requestedProtocol": "AUTO",
  "allocationId": "alloc-5",
  "server": {"profileId": "p-5", "serverId": "srv-sg-1", "endpoint": "sg.example.net", "port": 443, "transport": "tcp"},
  "configuration": {"type": "vless_reality", "uri": "vless://id@sg.example.net:443"}
})",
     "protocol=VLESS_REALITY server=srv-sg-1 session=- allocation=alloc-5 version=- type=vless_reality | "
     "protocol=VLESS_REALITY session=- allocation=alloc-5 server=srv-sg-1 owner=- pending=no",
     ""},

    // --- connect replies the client refuses: the session it may hold is still read -----------
    // A configuration of another protocol.
    {"VLESS_REALITY", Kind::refusedReply, R"({
  "protocol": "VLESS_REALITY",
  "requestedProtocol": "VLESS_REALITY",
  "allocationId": "alloc-1",
  "server": {"profileId": "p-1", "serverId": "srv-nl-1", "endpoint": "nl.example.net", "port": 443, "transport": "tcp"},
  "configuration": {"type": "hysteria2"}
})",
     "VPN_BACKEND_RESPONSE_INVALID | protocol=VLESS_REALITY server=srv-nl-1 session=- allocation=alloc-1", ""},
    // No allocation: the protocol named in another case.
    {"HYSTERIA2", Kind::refusedReply, R"({
  "protocol": "Hysteria2",
  "requestedProtocol": "HYSTERIA2",
  "server": {"profileId": "p-2", "serverId": "srv-de-1", "endpoint": "de.example.net", "port": 8443, "transport": "udp"},
  "configuration": {"type": "hysteria2"}
})",
     "VPN_BACKEND_RESPONSE_INVALID | protocol=HYSTERIA2 server=srv-de-1 session=- allocation=-", ""},
    // No session for a wire protocol; the server of the profile is held.
    {"WIREGUARD", Kind::refusedReply, R"({
  "protocol": "WIREGUARD",
  "requestedProtocol": "WIREGUARD",
  "server": {"profileId": "p-3", "serverId": "srv-pl-1", "endpoint": "pl.example.net", "port": 51820, "transport": "udp"},
  "configuration": {"type": "wireguard"}
})",
     "VPN_BACKEND_RESPONSE_INVALID | protocol=WIREGUARD server=srv-pl-1 session=- allocation=-", ""},
    // An unsupported version; the session's own server is held.
    {"AMNEZIAWG", Kind::refusedReply, R"({
  "protocol": "AMNEZIAWG",
  "requestedProtocol": "AMNEZIAWG",
  "protocolVersion": 1,
  "session": {"sessionId": "sess-4", "serverId": "srv-us-2", "protocol": "AMNEZIAWG", "status": "ACTIVE"},
  "server": {"profileId": "p-4", "serverId": "srv-us-1", "endpoint": "us.example.net", "port": 51821, "transport": "udp"},
  "configuration": {"type": "amneziawg", "protocolVersion": 1}
})",
     "VPN_BACKEND_RESPONSE_INVALID | protocol=AMNEZIAWG server=srv-us-2 session=sess-4 allocation=-", ""},
    // A protocol the client does not know, for an automatic connect: no protocol is
    // held, and the requested server is.
    {"AUTO", Kind::refusedReply, R"({
  "protocol": "SHADOWSOCKS",
  "requestedProtocol": "AUTO",
  "allocationId": "alloc-5",
  "configuration": {"type": "shadowsocks"}
})",
     "VPN_BACKEND_RESPONSE_INVALID | protocol=- server=srv-requested session=- allocation=alloc-5", ""},

    // --- the backend's disconnect replies ---------------------------------------------------
    {"VLESS_REALITY", Kind::disconnectReply,
     R"({"protocol": "VLESS_REALITY", "allocationId": "alloc-1", "disconnected": true})",
     "disconnected=yes alreadyReleased=no", ""},
    {"HYSTERIA2", Kind::disconnectReply, R"({"protocol": "HYSTERIA2", "allocationId": null, "disconnected": true})",
     "disconnected=yes alreadyReleased=no", ""},
    {"WIREGUARD", Kind::disconnectReply,
     R"({"protocol": "WIREGUARD", "session": {"sessionId": "sess-3", "serverId": "srv-pl-1", "protocol": "WIREGUARD", "status": "REVOKED"}, "disconnected": true})",
     "disconnected=yes alreadyReleased=no", ""},
    {"AMNEZIAWG", Kind::disconnectReply,
     R"({"protocol": "amneziawg", "session": {"sessionId": "sess-4", "serverId": "srv-us-1", "protocol": "AMNEZIAWG", "status": "REVOKED"}, "disconnected": true})",
     "disconnected=yes alreadyReleased=no", ""},

    // --- the backend's status replies: VLESS + REALITY is active when authorised, every
    // other protocol when connected; the lists' names in any letter case.
    {"VLESS_REALITY", Kind::statusReply,
     R"({"authorizedProtocols": ["vless_reality", "HYSTERIA2"], "connectedProtocols": []})",
     "authorized=[HYSTERIA2,VLESS_REALITY] connected=[] active: VLESS_REALITY=yes HYSTERIA2=no WIREGUARD=no "
     "AMNEZIAWG=no AUTO=no",
     ""},
    {"HYSTERIA2", Kind::statusReply, R"({"authorizedProtocols": [], "connectedProtocols": [" Hysteria2 "]})",
     "authorized=[] connected=[HYSTERIA2] active: VLESS_REALITY=no HYSTERIA2=yes WIREGUARD=no AMNEZIAWG=no AUTO=no",
     ""},
    {"WIREGUARD", Kind::statusReply,
     R"({"session": {"sessionId": "sess-3", "serverId": "srv-pl-1", "protocol": "WIREGUARD", "status": "ACTIVE"}, "authorizedProtocols": ["WIREGUARD"], "connectedProtocols": ["WIREGUARD", "VLESS_REALITY"]})",
     "authorized=[WIREGUARD] connected=[VLESS_REALITY,WIREGUARD] active: VLESS_REALITY=no HYSTERIA2=no "
     "WIREGUARD=yes AMNEZIAWG=no AUTO=no",
     ""},
    // Without the list of authorised protocols nothing tells VLESS + REALITY.
    {"AMNEZIAWG", Kind::statusReply, R"({"connectedProtocols": ["amneziawg"]})",
     "authorized=- connected=[AMNEZIAWG] active: VLESS_REALITY=- HYSTERIA2=no WIREGUARD=no AMNEZIAWG=yes AUTO=no",
     ""},
    {"AUTO", Kind::statusReply, R"({"authorizedProtocols": ["AUTO"], "connectedProtocols": ["AUTO"]})",
     "authorized=[AUTO] connected=[AUTO] active: VLESS_REALITY=no HYSTERIA2=no WIREGUARD=no AMNEZIAWG=no AUTO=yes",
     ""},
};

// Gives the trace a readable name for the kind. The switch has no default, so a compiler that
// warns about unhandled enumerators can point here when a kind is added.
const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::provisionRecord: return "provision record";
    case Kind::owedReleases: return "owed releases";
    case Kind::recoveryIntent: return "recovery intent";
    case Kind::settingsFile: return "settings file";
    case Kind::connectReply: return "connect reply";
    case Kind::refusedReply: return "refused connect reply";
    case Kind::disconnectReply: return "disconnect reply";
    case Kind::statusReply: return "status reply";
    }
    // Reached only by a value that is none of the enumerators; it gives the function a result on
    // that path too.
    return "?";
}

// The whole table is one test. A failed EXPECT lets the following rows run, so one change that
// touches several protocols is reported for each of them.
TEST_F(VpnProtocolRecordsTest, EachStoredAndRepliedTextReadsAndIsWrittenAgainByteForByte)
{
    for (const Row &row : kRows) {
        // All rows fail at the same few lines, so the trace tells which one it was, for example
        // AUTO, status reply. The first part is made a std::string because two C strings cannot be
        // joined with a plus.
        SCOPED_TRACE(std::string(row.protocol) + ", " + kindName(row.kind));
        // Both files go before each row. The settings store keeps the keys it finds in a file, so
        // a leftover written.json would mix the last row's keys into this one's and break the
        // comparison. On the first row there is nothing to remove, and the false that remove
        // returns then is of no interest.
        QFile::remove(dir.filePath(QStringLiteral("stored.json")));
        QFile::remove(writtenFile());
        const Outcome outcome = readAndWriteAgain(row);
        // The expected lines hold Cyrillic server names in UTF-8, so they are decoded as such
        // before the comparison.
        EXPECT_EQ(outcome.read, QString::fromUtf8(row.read));
        // An empty written text marks a row that only reads, while a null pointer means the stored
        // text itself. The pointer is therefore tested before its first character is looked at.
        const bool readsOnly = row.written && *row.written == '\0';
        if (readsOnly) {
            EXPECT_FALSE(outcome.written);
        } else {
            // Guards the dereference below. An ASSERT leaves the whole test, so the rows after
            // this one are not run when a writer that was expected gave nothing.
            ASSERT_TRUE(outcome.written);
            // With no written text of its own, a row demands its input back unchanged. Four of the
            // settings rows have one, because there the protocol is rewritten: wireguard in the
            // file, vless_reality after it.
            EXPECT_EQ(QString::fromUtf8(*outcome.written), QString::fromUtf8(row.written ? row.written : row.text));
        }
    }
}

} // namespace
} // namespace tovra
