// libFuzzer target: the readers of the backend's reply bodies (sign-in, VPN,
// subscription, support, notifications). Each reader either gives a value or
// throws its own format error; nothing else may escape.
#include "core/api/backend_http_client.h"
#include "core/api/format_exception.h"
#include "core/vpn/backend/backend_vpn_models.h"
#include "core/api/json_fields.h"
#include "core/vpn/vpn_connection_types.h"
#include "features/auth/data/auth_reply_fields.h"
#include "features/notifications/data/important_notification.h"
#include "features/subscription/data/backend_subscription_models.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "features/support/data/support_models.h"
#include "platform/bounded_json.h"

#include "app/app_strings.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;
using Json = nlohmann::ordered_json;

// The notification reader picks its fallback texts by language; English, as is.
LocalLanguage tovra::currentAppLanguage()
{
    return LocalLanguage::english;
}

QString tovra::translateCurrentAppString(const QString &text)
{
    return text;
}

QString tovra::currentAppText(const char *, const char *english)
{
    return QString::fromUtf8(english);
}

// The notification service beside the reader reaches the backend; this target only
// reads bodies.
QCoro::Task<Json> BackendHttpClient::get(QString, bool)
{
    std::abort();
    co_return Json();
}

QCoro::Task<Json> BackendHttpClient::post(QString, BackendPostOptions)
{
    std::abort();
    co_return Json();
}

namespace {

template <typename Read>
void expectOnlyFormatErrors(Read read)
{
    try {
        read();
    } catch (const FormatException &) {
    } catch (const SubscriptionFormatException &) {
    } catch (const VpnClientException &) {
    } catch (const BackendApiException &) {
    }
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

void readAll(const Json &reply)
{
    expectOnlyFormatErrors([&] { readSignInReply(reply); });
    expectOnlyFormatErrors([&] { BackendVpnSession::fromJson(reply); });
    expectOnlyFormatErrors([&] { BackendVpnServerProfile::fromJson(reply); });
    expectOnlyFormatErrors([&] {
        const BackendVpnConnectResult result = BackendVpnConnectResult::fromJson(reply);
        if (result.protocol().isEmpty())
            throw FormatException("no protocol");
    });
    expectOnlyFormatErrors([&] { BackendVpnDisconnectResult::fromJson(reply); });
    expectOnlyFormatErrors([&] { BackendVpnStatus::fromJson(reply); });
    expectOnlyFormatErrors([&] {
        json_fields::trimmedText(reply, "protocol");
        json_fields::looseInteger(reply, "port");
        json_fields::finiteNumber(reply, "load");
        json_fields::wholeNumberOf(reply);
    });
    expectOnlyFormatErrors([&] {
        // A record the client stores reads back as itself.
        const BackendSubscriptionRecord record = BackendSubscriptionRecord::fromJson(reply);
        const Json stored = record.toJson();
        if (BackendSubscriptionRecord::fromJson(stored).toJson() != stored)
            fuzz::broken("a stored subscription reads back differently", QByteArray::fromStdString(reply.dump()));
    });
    expectOnlyFormatErrors([&] {
        const BackendSubscriptionAccess access = BackendSubscriptionAccess::fromJson(reply);
        const Json stored = access.toJson();
        if (BackendSubscriptionAccess::fromJson(stored).toJson() != stored)
            fuzz::broken("a stored access reads back differently", QByteArray::fromStdString(reply.dump()));
    });
    expectOnlyFormatErrors([&] { BackendSubscriptionSnapshot::fromResponses(reply, reply); });
    if (reply.is_object() && reply.contains("account")) {
        expectOnlyFormatErrors([&] { BackendSubscriptionSnapshot::fromResponses(reply["account"], reply); });
    }
    expectOnlyFormatErrors([&] { SupportTicket::fromJson(reply); });
    expectOnlyFormatErrors([&] { SupportMessage::fromJson(reply); });
    expectOnlyFormatErrors([&] { SupportTicketDetails::fromJson(reply); });
    expectOnlyFormatErrors([&] { ImportantNotification::fromJson(reply); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto reply = tryParseOutsideJson(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!reply)
        return 0;
    readAll(*reply);
    // Replies nest what they carry one level down ("data", "items", ...).
    if (reply->is_structured()) {
        for (const Json &child : *reply)
            readAll(child);
    }
    return 0;
}
