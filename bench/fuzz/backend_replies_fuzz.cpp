// libFuzzer target: the backend's replies (sign-in, VPN, subscription, support,
// notifications) from the bytes on the wire: the client's decoding of status,
// Content-Type and body, then each reader of the body and the services' reading of
// their lists. Each reader either gives a value or throws its own format error;
// nothing else may escape. What a refused connect reply holds is read from
// anything and never fails.
#include "core/api/format_exception.h"
#include "core/api/json_fields.h"
#include "core/vpn/backend/backend_vpn_models.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "features/auth/data/auth_reply_fields.h"
#include "features/notifications/data/important_notification.h"
#include "features/subscription/data/backend_subscription_models.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "features/support/data/support_api_service.h"
#include "features/support/data/support_models.h"

#include "bench/fuzz/backend_reply_support.h"

using namespace tovra;

namespace {

template <typename Read>
void expectOnlyFormatErrors(Read read)
{
    fuzz::expectOnly<FormatException, SubscriptionFormatException, VpnClientException, BackendApiException>(read);
}

// The fields the sign-in reply is read from, in the order the client reads them.
void readSignInReply(const Json &reply)
{
    auth_reply::requiredString(reply, "accessToken");
    auth_reply::requiredString(reply, "refreshToken");
    const Json user = auth_reply::requiredMap(reply, "user");
    const Json device = auth_reply::requiredMap(reply, "device");
    auth_reply::requiredString(user, "id");
    auth_reply::requiredString(user, "email");
    auth_reply::requiredString(device, "id");
    auth_reply::text(user, "username");
    auth_reply::text(device, "installationId");
}

// An id the client may store and send back: trimmed, not empty, short, printable.
bool isHeldId(const std::optional<QString> &id)
{
    if (!id)
        return true;
    if (id->isEmpty() || id->size() > 256 || *id != id->trimmed())
        return false;
    for (const QChar c : *id) {
        if (!c.isPrint())
            return false;
    }
    return true;
}

bool isProvisionedProtocol(const QString &protocol)
{
    return protocol == QLatin1String("VLESS_REALITY") || protocol == QLatin1String("HYSTERIA2")
           || protocol == QLatin1String("WIREGUARD") || protocol == QLatin1String("AMNEZIAWG");
}

// What a refused connect reply tells of the session the backend may hold: read from
// anything without failing, for each protocol the client asks.
void readHeldSession(const Json &reply, const QByteArray &input)
{
    const QString requestedServer = QStringLiteral("srv-1");
    for (const char *requested : {"VLESS_REALITY", " wireguard ", "AUTO"}) {
        const QString asked = QString::fromLatin1(requested);
        BackendVpnHeldSession held;
        try {
            held = BackendVpnHeldSession::readFrom(reply, asked, requestedServer);
        } catch (...) {
            fuzz::broken("reading what a refused reply holds failed", input);
        }
        if (held.protocol ? !isProvisionedProtocol(*held.protocol) : asked != QLatin1String("AUTO"))
            fuzz::broken("a held session without a protocol the backend provisions", input);
        if (!held.serverId)
            fuzz::broken("a held session without the requested server to fall back on", input);
        if (!isHeldId(held.protocol) || !isHeldId(held.serverId) || !isHeldId(held.sessionId)
            || !isHeldId(held.allocationId))
            fuzz::broken("a held id that could not be stored and sent back", input);
    }
    if (!json_fields::value(reply, "session") && !json_fields::value(reply, "server")
        && BackendVpnHeldSession::readFrom(reply, QStringLiteral("AUTO"), QString()).serverId)
        fuzz::broken("a held session on a server nobody named", input);
}

void readVpnReplies(const Json &reply, const QByteArray &input)
{
    readHeldSession(reply, input);
    expectOnlyFormatErrors([&] { BackendVpnSession::fromJson(reply); });
    expectOnlyFormatErrors([&] { BackendVpnServerProfile::fromJson(reply); });
    expectOnlyFormatErrors([&] {
        const BackendVpnConnectResult result = BackendVpnConnectResult::fromJson(reply);
        const QString protocol = result.protocol();
        const bool wire = protocol == QLatin1String("WIREGUARD") || protocol == QLatin1String("AMNEZIAWG");
        if (protocol.isEmpty() || result.server().serverId.isEmpty())
            fuzz::broken("a connect result without its protocol or server", input);
        if (wire ? !result.session() : !result.allocationId())
            fuzz::broken("a connect result without what releases it", input);
        if (protocol == QLatin1String("AMNEZIAWG") && result.protocolVersion() != 2 && result.protocolVersion() != 3)
            fuzz::broken("an AmneziaWG result of another version", input);
        // Had the reply been refused, what it holds would be what it gave.
        const BackendVpnHeldSession held = BackendVpnHeldSession::readFrom(reply, QStringLiteral("AUTO"), QString());
        if (held.protocol != protocol)
            fuzz::broken("a held session of another protocol than the reply's", input);
        if (held.sessionId && (!result.session() || *held.sessionId != result.session()->sessionId))
            fuzz::broken("a held session id that is not the reply's", input);
        if (held.allocationId && held.allocationId != result.allocationId())
            fuzz::broken("a held allocation that is not the reply's", input);
    });
    expectOnlyFormatErrors([&] {
        if (!BackendVpnDisconnectResult::fromJson(reply).disconnected)
            fuzz::broken("an unconfirmed disconnection was read", input);
    });
    expectOnlyFormatErrors([&] {
        const BackendVpnStatus status = BackendVpnStatus::fromJson(reply);
        status.isActiveForProtocol(QStringLiteral("VLESS_REALITY"));
        status.isActiveForProtocol(QStringLiteral(" wireguard "));
    });
}

void readSubscriptionReplies(const Json &reply, const QByteArray &input)
{
    expectOnlyFormatErrors([&] {
        // A record the client stores reads back as itself.
        const Json stored = BackendSubscriptionRecord::fromJson(reply).toJson();
        if (BackendSubscriptionRecord::fromJson(stored).toJson() != stored)
            fuzz::broken("a stored subscription reads back differently", input);
    });
    expectOnlyFormatErrors([&] {
        const Json stored = BackendSubscriptionAccess::fromJson(reply).toJson();
        if (BackendSubscriptionAccess::fromJson(stored).toJson() != stored)
            fuzz::broken("a stored access reads back differently", input);
    });
    expectOnlyFormatErrors([&] { BackendSubscriptionSnapshot::fromResponses(reply, reply); });
    if (const Json *account = json_fields::value(reply, "account"))
        expectOnlyFormatErrors([&] { BackendSubscriptionSnapshot::fromResponses(*account, reply); });
}

void readAll(const Json &reply, const QByteArray &input)
{
    expectOnlyFormatErrors([&] { readSignInReply(reply); });
    readVpnReplies(reply, input);
    expectOnlyFormatErrors([&] {
        json_fields::trimmedText(reply, "protocol");
        json_fields::looseInteger(reply, "port");
        json_fields::finiteNumber(reply, "load");
        json_fields::wholeNumberOf(reply);
    });
    readSubscriptionReplies(reply, input);
    expectOnlyFormatErrors([&] { SupportTicket::fromJson(reply); });
    expectOnlyFormatErrors([&] { SupportMessage::fromJson(reply); });
    expectOnlyFormatErrors([&] { SupportTicketDetails::fromJson(reply); });
    expectOnlyFormatErrors([&] {
        const ImportantNotification notification = ImportantNotification::fromJson(reply);
        if (notification.id.isNull() || !notification.createdAt.isValid())
            fuzz::broken("a notification without its id or time", input);
        notification.title();
        notification.message();
    });
}

// The services read the lists out of the reply the client gave them.
void readThroughServices(const QByteArray &input)
{
    BackendHttpClient client;
    expectOnlyFormatErrors([&] {
        NotificationApiService notifications(client);
        const std::optional<QList<ImportantNotification>> listed = fuzz::runCall(notifications.list(), input);
        for (const ImportantNotification &item : *listed) {
            if (item.id.isNull())
                fuzz::broken("a listed notification without its id", input);
        }
    });
    expectOnlyFormatErrors([&] {
        SupportApiService support(client);
        fuzz::runCall(support.listTickets(), input);
        fuzz::runCall(support.getTicket(QStringLiteral("t1")), input);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input = fuzz::bytesOf(data, size);
    const std::optional<Json> reply = fuzz::replyUnderTest(data, size, input, &readThroughServices);
    if (!reply)
        return 0;
    readAll(*reply, input);
    // Replies nest what they carry one level down ("session", "server", ...).
    for (const Json &child : *reply)
        readAll(child, input);
    return 0;
}
