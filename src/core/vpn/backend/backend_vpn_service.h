#pragma once

#include "core/api/backend_http_client.h"
#include "core/vpn/backend/backend_vpn_models.h"
#include "core/vpn/model/vpn_connection_types.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// A connect reply that was refused while it was read or checked: the backend may
// hold a session all the same, and `held` is what the reply still tells of it.
class BackendVpnConnectRefused : public VpnClientException {
public:
    BackendVpnConnectRefused(const VpnClientException &reason, BackendVpnHeldSession held)
        : VpnClientException(reason), _held(std::move(held))
    {
    }
    const BackendVpnHeldSession &held() const { return _held; }

private:
    BackendVpnHeldSession _held;
};

// The backend's VPN endpoints: provision a session, release it, read the account's
// VPN state. All three calls are authenticated; backend and transport failures
// arrive as BackendApiException unchanged, replies that cannot be used as
// VpnClientException. Nothing is cached or retried here.
class BackendVpnService {
public:
    // Options other than the defaults only for tests.
    explicit BackendVpnService(BackendHttpClientOptions clientOptions = {});
    explicit BackendVpnService(std::shared_ptr<BackendHttpClient> client);

    // POST "/api/vpn/connect". An empty `publicKey` is sent as "" (protocols without
    // a client key). Fails with "VPN_SERVER_REQUIRED" before any request when the
    // server id is blank, and with "VPN_BACKEND_SERVER_MISMATCH" when the backend
    // provisioned another server; every failure of a reply that arrived is a
    // BackendVpnConnectRefused.
    QCoro::Task<BackendVpnConnectResult> connect(QString protocol, QString publicKey, QString serverId);

    // POST "/api/vpn/disconnect". A VLESS + REALITY or Hysteria2 allocation that the
    // backend no longer knows (404 "VPN_RESOURCE_NOT_FOUND") counts as released.
    QCoro::Task<BackendVpnDisconnectResult> disconnect(QString protocol, std::optional<QString> serverId,
                                                       std::optional<QString> sessionId);

    // GET "/api/vpn/status".
    QCoro::Task<BackendVpnStatus> getStatus();

    const std::shared_ptr<BackendHttpClient> &client() const { return _client; }

private:
    // Shared with the calls in flight, which may outlive this service.
    std::shared_ptr<BackendHttpClient> _client;
};

} // namespace tovra
