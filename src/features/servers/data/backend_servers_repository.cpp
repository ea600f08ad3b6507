/*
 * Fetches the server catalogue over HTTP and turns it into the filtered, ranked list that
 * getServers() returns. A call finds its cache entry by base URL, then reuses the stored list,
 * joins the running request or starts a new one. fetchAndCache() parses the reply through
 * serversFromBackendList() and updates the entry before its waiters resume. The entries are
 * process-wide state, held by shared pointer so that a running fetch keeps its own.
 */
#include "features/servers/data/backend_servers_repository.h"

#include "core/api/json_fields.h"
#include "engine/async/shared_task.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// servers and fetchedAt are written together after a successful reply. A default inFlight means
// that no request is running.
struct ServersCacheEntry {
    std::optional<QList<VpnServer>> servers;
    std::optional<Milliseconds> fetchedAt; // monotonic
    SharedTask<QList<VpnServer>> inFlight;
};

std::map<QString, std::shared_ptr<ServersCacheEntry>> &cacheByBaseUrl()
{
    static std::map<QString, std::shared_ptr<ServersCacheEntry>> cache;
    return cache;
}

// Takes both pointers by value, so the request can finish after the repository that started it is
// gone.
QCoro::Task<QList<VpnServer>> fetchAndCache(std::shared_ptr<BackendHttpClient> client,
                                            std::shared_ptr<ServersCacheEntry> entry)
{
    QList<VpnServer> servers;
    try {
        const Json reply = co_await client->get(QStringLiteral("/api/servers?include_cascades=1"), false);
        const Json *items = json_fields::value(reply, "servers");
        // A reply without a "servers" array counts as success: the empty list is cached like any
        // other.
        if (items && items->is_array()) {
            servers = BackendServersRepository::serversFromBackendList(*items, Scheduler::instance().utcNow());
        }
    } catch (...) {
        // Clearing the task lets the next call try again; left in place, it would hand this same
        // failure to later callers.
        entry->inFlight = {};
        throw;
    }
    entry->servers = servers;
    entry->fetchedAt = Scheduler::instance().monotonicNow();
    entry->inFlight = {};
    co_return servers;
}

} // namespace

BackendServersRepository::BackendServersRepository(std::shared_ptr<BackendHttpClient> client, Milliseconds cacheTime)
    : _client(std::move(client)), _cacheTime(cacheTime)
{
}

QString BackendServersRepository::directFallbackFor(const QString &cascadeId)
{
    static const QHash<QString, QString> map = {
        {QStringLiteral("node_cascade_sg"), QStringLiteral("node_sg_vless_1")},
        {QStringLiteral("node_cascade_pl"), QStringLiteral("node_pl_vless_1")},
        {QStringLiteral("node_cascade_de"), QStringLiteral("node_de_vless_1")},
        {QStringLiteral("node_cascade_tr"), QStringLiteral("node_tr_vless_1")},
        {QStringLiteral("node_cascade_us"), QStringLiteral("node_us_vless_1")},
    };
    // An unknown id gives an empty string, which the caller reads as "no fallback".
    return map.value(cascadeId);
}

QList<VpnServer> BackendServersRepository::serversFromBackendList(const Json &items, const QDateTime &utcNow)
{
    if (!items.is_array()) {
        return {};
    }
    // Compared as sent: an "online" status does not make a node a fallback.
    QSet<QString> onlineIds;
    // A separate pass, because a cascade may come before its direct node in the list.
    for (const Json &item : items) {
        if (json_fields::optionalText(item, "status") == QLatin1String("ONLINE")) {
            onlineIds.insert(json_fields::trimmedText(item, "id"));
        }
    }

    QList<VpnServer> all;
    all.reserve(qsizetype(items.size()));
    for (const Json &item : items) {
        if (!item.is_object()) {
            continue;
        }
        std::optional<QString> fallback;
        const QString direct = directFallbackFor(json_fields::trimmedText(item, "id"));
        // node_cascade_pl gets node_pl_vless_1 only if that node is in this same reply with status
        // ONLINE.
        if (!direct.isEmpty() && onlineIds.contains(direct)) {
            fallback = direct;
        }
        all.append(VpnServer::fromBackendJson(item, std::move(fallback)));
    }

    QSet<QString> cascadeCountries;
    for (const VpnServer &server : all) {
        if (server.isCascade()) {
            const QString code = server.countryCode();
            if (!code.isEmpty()) {
                cascadeCountries.insert(code);
            }
        }
    }

    // The sort moves small keys, not servers.
    struct Ranked {
        qsizetype index;
        bool online;
        bool fresh;
        int load;
    };
    std::vector<Ranked> kept;
    kept.reserve(size_t(all.size()));
    for (qsizetype i = 0; i < all.size(); ++i) {
        const VpnServer &server = all[i];
        // A cascade hides the direct servers of its country, even when the cascade is offline.
        // Servers with an empty country code stay, since the set holds no empty code.
        if (server.isCascade() || !cascadeCountries.contains(server.countryCode())) {
            kept.push_back({i, server.isOnline(), server.hasFreshTrafficLoadAt(utcNow), server.loadPercent});
        }
    }
    // Stable: servers of one country share their name, and the automatic choice
    // takes the first of them.
    std::stable_sort(kept.begin(), kept.end(), [&all](const Ranked &a, const Ranked &b) {
        if (a.online != b.online) {
            return a.online;
        }
        if (a.fresh != b.fresh) {
            return a.fresh;
        }
        // Both are equally fresh here, and stale loads are not compared. Online servers with fresh
        // 20, fresh 70 and stale 5 come out in that order.
        if (a.fresh && a.load != b.load) {
            return a.load < b.load;
        }
        return all[a.index].nameEn < all[b.index].nameEn;
    });

    QList<VpnServer> result;
    result.reserve(qsizetype(kept.size()));
    for (const Ranked &ranked : kept) {
        // Moving out must wait until the sort is done, as its comparison still reads nameEn from
        // these servers.
        result.append(std::move(all[ranked.index]));
    }
    return result;
}

QCoro::Task<QList<VpnServer>> BackendServersRepository::getServers()
{
    std::shared_ptr<ServersCacheEntry> &slot = cacheByBaseUrl()[_client->baseUrl()];
    if (!slot) {
        slot = std::make_shared<ServersCacheEntry>();
    }
    std::shared_ptr<ServersCacheEntry> entry = slot;
    // With the default 5000 ms, a list stored at 10000 is reused at 14999 and fetched again at
    // 15000.
    if (entry->servers && entry->fetchedAt
        && Scheduler::instance().monotonicNow() - *entry->fetchedAt < _cacheTime) {
        // A named copy: QCoro's forwarding return_value would move an lvalue out of the cache.
        QList<VpnServer> cached = *entry->servers;
        co_return cached;
    }
    if (!entry->inFlight.isValid()) {
        SharedTask<QList<VpnServer>> fetch(fetchAndCache(_client, entry));
        // A fetch that ended at once has already stored its result.
        if (!fetch.isDone()) {
            // Storing a finished task would leave it there for good, since the fetch has already
            // done its clearing, and calls after expiry would get its old result.
            entry->inFlight = fetch;
        }
        co_return co_await fetch;
    }
    // Waits on a copy because the fetch empties inFlight before it returns.
    SharedTask<QList<VpnServer>> shared = entry->inFlight;
    co_return co_await shared;
}

void BackendServersRepository::resetCacheForTests()
{
    cacheByBaseUrl().clear();
}

} // namespace tovra
