#pragma once

#include "core/api/backend_http_client.h"
#include "core/servers/servers_repository.h"
#include "engine/async/scheduler.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace tovra {

// The backend's server catalogue. One cache per process and backend address,
// shared by every repository: an answer is reused while younger than the cache
// time (monotonic clock), and callers in the meantime share one request.
//
// The list comes sorted: online first, then servers with a fresh load by load,
// then by English name; servers that tie keep the backend's order, so the
// automatic choice among a country's servers is the same on every fetch.
class BackendServersRepository final : public ServersRepository {
public:
    static constexpr Milliseconds kCacheTime{5000};

    explicit BackendServersRepository(std::shared_ptr<BackendHttpClient> client, Milliseconds cacheTime = kCacheTime);

    // Backend failures (BackendApiException) and items without an id
    // (ServerCatalogFormatException) reach every caller of that fetch; the previous
    // list stays cached, but stale, so the next call fetches again.
    QCoro::Task<QList<VpnServer>> getServers() override;

    // The cascade id's direct node ("node_cascade_de" -> "node_de_vless_1"), or empty.
    static QString directFallbackFor(const QString &cascadeId);

    // Filters and sorts raw catalogue items as a fetch does (`utcNow` decides which
    // loads are fresh). Throws ServerCatalogFormatException.
    static QList<VpnServer> serversFromBackendList(const nlohmann::ordered_json &items, const QDateTime &utcNow);

    // Forgets every cached list and fetch (tests only).
    static void resetCacheForTests();

private:
    std::shared_ptr<BackendHttpClient> _client;
    Milliseconds _cacheTime;
};

} // namespace tovra
