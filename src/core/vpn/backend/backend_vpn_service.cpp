/*
 * Sends the VPN connect, disconnect and status requests through one shared HTTP client and turns
 * the JSON answers into checked values. The public methods only normalise their arguments and hand
 * them to free coroutines, which work on their own copies and never touch the service object. A
 * connect reply passes one more check, so that a reply that arrived but cannot be used still tells
 * the caller what to release.
 */
#include "core/vpn/backend/backend_vpn_service.h"

#include "core/vpn/model/vpn_connection_types.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

bool isAmneziaWg(const QString &protocol)
{
    return protocol == QLatin1String("AMNEZIAWG");
}

// Only the VLESS + REALITY and Hysteria2 allocations are released idempotently by
// the backend; a missing wire session is a real failure.
bool releasedAlready(const BackendApiException &error, const QString &protocol)
{
    // Both the status and the code must match: a 404 with another code stays a failure.
    return error.statusCode() == 404 && error.code() == QLatin1String("VPN_RESOURCE_NOT_FOUND")
           && (protocol == QLatin1String("VLESS_REALITY") || protocol == QLatin1String("HYSTERIA2"));
}

// The backend answered, so it may hold a session even when the reply cannot be used.
BackendVpnConnectResult checkedConnectResult(const Json &reply, const QString &protocol, const QString &serverId)
{
    try {
        BackendVpnConnectResult result = BackendVpnConnectResult::fromJson(reply);
        // The requested id was trimmed in connect(), so the reply's id is trimmed before the exact
        // comparison.
        const bool serverMatches = result.server().serverId.trimmed() == serverId;
        // A reply without a session, or whose session has an empty server id, passes; only a
        // session that names another server is a mismatch.
        const bool sessionMatches = !result.session() || result.session()->serverId.isEmpty()
                                    || result.session()->serverId == serverId;
        if (!serverMatches || !sessionMatches) {
            // Thrown inside the try so that the catch below also attaches the held session to a
            // mismatch.
            throw VpnClientException(QStringLiteral("VPN_BACKEND_SERVER_MISMATCH"),
                                     QStringLiteral("Backend provisioned VPN access on an unexpected server"));
        }
        return result;
    } catch (const VpnClientException &refused) {
        // Reads the raw reply again, because `result` does not exist when fromJson() was what
        // failed.
        throw BackendVpnConnectRefused(refused, BackendVpnHeldSession::readFrom(reply, protocol, serverId));
    }
}

// Parameters are taken by value: the coroutine frame must own them, since connect() returns before
// the request ends.
QCoro::Task<BackendVpnConnectResult> connectOn(std::shared_ptr<BackendHttpClient> client, QString protocol,
                                               QString publicKey, QString serverId)
{
    // No request has gone out yet, so this stays a plain VpnClientException and the session ledger
    // presumes nothing to release.
    if (serverId.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_SERVER_REQUIRED"),
                                 QStringLiteral("A VPN server must be selected before connecting"));
    }
    Json body = Json::object();
    body["protocol"] = protocol.toStdString();
    body["serverId"] = serverId.toStdString();
    body["publicKey"] = publicKey.trimmed().toStdString();
    if (isAmneziaWg(protocol)) {
        body["protocolVersion"] = 3;
    }
    BackendPostOptions options{.authenticated = true, .body = std::move(body)};
    // A failure of the request itself leaves from here unwrapped; only a reply that arrived
    // reaches the check.
    const Json reply = co_await client->post(QStringLiteral("/api/vpn/connect"), std::move(options));
    co_return checkedConnectResult(reply, protocol, serverId);
}

QCoro::Task<BackendVpnDisconnectResult> disconnectOn(std::shared_ptr<BackendHttpClient> client, QString protocol,
                                                     QString serverId, QString sessionId)
{
    // Ids the caller did not have arrive here empty and are sent as "", not left out.
    Json body = Json::object();
    body["protocol"] = protocol.toStdString();
    body["sessionId"] = sessionId.toStdString();
    body["serverId"] = serverId.toStdString();
    if (isAmneziaWg(protocol)) {
        body["protocolVersion"] = 3;
    }
    BackendPostOptions options{.authenticated = true, .body = std::move(body)};
    Json reply;
    bool gone = false;
    try {
        reply = co_await client->post(QStringLiteral("/api/vpn/disconnect"), std::move(options));
    } catch (const BackendApiException &error) {
        if (!releasedAlready(error, protocol)) {
            // The ledger reads the status and code of this error to choose between retrying and
            // giving up.
            throw;
        }
        gone = true;
    }
    if (gone) {
        // Returns before fromJson(), as `reply` is still null here. The ledger takes
        // `alreadyReleased` as gone, not as a confirmed release.
        co_return BackendVpnDisconnectResult{.disconnected = true, .alreadyReleased = true};
    }
    co_return BackendVpnDisconnectResult::fromJson(reply);
}

QCoro::Task<BackendVpnStatus> statusOn(std::shared_ptr<BackendHttpClient> client)
{
    const Json reply = co_await client->get(QStringLiteral("/api/vpn/status"));
    co_return BackendVpnStatus::fromJson(reply);
}

} // namespace

BackendVpnService::BackendVpnService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

BackendVpnService::BackendVpnService(std::shared_ptr<BackendHttpClient> client) : _client(std::move(client)) {}

QCoro::Task<BackendVpnConnectResult> BackendVpnService::connect(QString protocol, QString publicKey, QString serverId)
{
    // The check runs inside the task, so that it fails like every other failure: on await.
    return connectOn(_client, protocol.trimmed().toUpper(), std::move(publicKey), serverId.trimmed());
}

QCoro::Task<BackendVpnDisconnectResult> BackendVpnService::disconnect(QString protocol,
                                                                      std::optional<QString> serverId,
                                                                      std::optional<QString> sessionId)
{
    // Upper case matters because the helpers compare exactly: " hysteria2 " becomes "HYSTERIA2".
    // An absent id and a blank one both end up empty.
    return disconnectOn(_client, protocol.trimmed().toUpper(), serverId.value_or(QString()).trimmed(),
                        sessionId.value_or(QString()).trimmed());
}

QCoro::Task<BackendVpnStatus> BackendVpnService::getStatus()
{
    return statusOn(_client);
}

} // namespace tovra
