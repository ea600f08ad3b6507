// The two pieces of the connect path that grow with the user's data: resolving a
// split-tunnelling policy of 200 rules (paths, installed applications standing in,
// download clients with their helper processes) and turning a catalogue of 500
// servers into the sorted list, then filtering it for one protocol.
#include "core/vpn/split_tunnel_policy_provider.h"
#include "features/servers/data/backend_servers_repository.h"

#include <benchmark/benchmark.h>

#include <QDateTime>

#include <random>

namespace {

using namespace tovra;
using Json = nlohmann::ordered_json;

// Makes `ruleCount` include rules in three shapes, plus three direct rules. For 200 the include
// rules split into 20 download clients (i divisible by 10), 60 that name only a folder (the other
// multiples of 3) and 120 plain tools. The content depends on i alone, so runs stay comparable.
SplitTunnelingConfig policyConfig(int ruleCount)
{
    const char *const downloadClients[] = {"steam", "utorrent", "transmission", "deluge", "epic_games"};
    SplitTunnelingConfig config;
    config.activeMode = SplitTunnelingMode::includeToVpn;
    for (int i = 0; i < ruleCount; ++i) {
        AppSplitRule rule;
        rule.displayName = QStringLiteral("Application %1").arg(i);
        if (i % 10 == 0) {
            // The index steps through the five clients and wraps: i = 10 gives "utorrent::10" and
            // i = 50 is back at "steam::50". The suffix keeps the ids of one client's rules
            // distinct.
            rule.appId = QString::fromLatin1(downloadClients[(i / 10) % 5]) + QStringLiteral("::%1").arg(i);
            rule.executablePath = QStringLiteral("C:\\Program Files\\Client %1\\client%1.exe").arg(i);
        } else if (i % 3 == 0) {
            // The installed application stands in for a rule without a usable path.
            rule.appId = QStringLiteral("app_%1").arg(i);
            // A folder, not an executable: rule 3 ends in "App 3", while the installed entry with
            // the same id app_3 ends in "App 3\App3.EXE".
            rule.executablePath = QStringLiteral("C:\\Program Files\\App %1").arg(i);
            InstalledAppEntry installed;
            installed.appId = rule.appId;
            installed.executablePath = QStringLiteral("C:\\Program Files\\App %1\\App%1.EXE").arg(i);
            config.installedApps.append(installed);
        } else {
            rule.appId = QStringLiteral("app_%1").arg(i);
            // The blanks at both ends and the mixed case are part of the input; tidying them here
            // would change what the resolver is given.
            rule.executablePath = QStringLiteral("  D:\\Tools\\tool_%1\\Tool%1.exe ").arg(i);
        }
        config.includeApps.userRules.append(rule);
    }
    // A few accepted direct rules of download clients.
    for (int i = 0; i < 3; ++i) {
        // These land in excludeApps although the active mode is includeToVpn, so the resolver is
        // handed both lists. Their ids are bare names such as "steam", without a suffix.
        AppSplitRule direct;
        direct.appId = QString::fromLatin1(downloadClients[i]);
        direct.displayName = direct.appId;
        direct.source = SplitRuleSource::recommended;
        direct.executablePath = QStringLiteral("E:\\Direct\\%1.exe").arg(direct.appId);
        config.excludeApps.recommendedRules.append(direct);
    }
    return config;
}

void BM_ResolvePolicyOf200Rules(benchmark::State &state)
{
    const SplitTunnelingConfig config = policyConfig(200);
    int names = 0;
    for (auto _ : state) {
        const VpnSplitTunnelPolicy policy = SplitTunnelPolicyProvider::resolveConfig(config);
        names = int(policy.processNames.size());
        benchmark::DoNotOptimize(policy);
    }
    state.counters["processNames"] = names;
}
BENCHMARK(BM_ResolvePolicyOf200Rules)->Unit(benchmark::kMicrosecond);

Json catalogue(int count, const QDateTime &now)
{
    const char *const countries[] = {"nl", "de", "pl", "us", "sg", "fr", "tr", "Atlantis"};
    const char *const statuses[] = {"ONLINE", "ONLINE", "ONLINE", "MAINTENANCE", "OFFLINE"};
    // The seed is fixed and the standard defines the output of mt19937, so each run gets the same
    // draws. Adding, dropping or reordering a draw below shifts the later ones and makes old
    // timings incomparable.
    std::mt19937 random(20260101);
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        const char *country = countries[random() % 8];
        Json item = {{"id", "node_" + std::string(country) + "_vless_" + std::to_string(i)},
                     {"name", "Node " + std::to_string(i)},
                     {"country", country},
                     {"city", "City " + std::to_string(i % 17)},
                     {"status", statuses[random() % 5]}};
        // Every fourth server gets neither load nor heartbeat, 125 of 500. The others get a load
        // from 0 to 100 and a heartbeat at most 149 seconds before `now`.
        if (i % 4 != 0) {
            item["loadPercent"] = int(random() % 101);
            item["lastHeartbeatAt"] = now.addSecs(-int(random() % 150)).toString(Qt::ISODateWithMs).toStdString();
        }
        items.push_back(item);
    }
    // An extra sparse entry without name, city, load or heartbeat; the array therefore holds count
    // + 1 items.
    items.push_back({{"id", "node_cascade_de"}, {"country", "de"}, {"status", "ONLINE"}});
    return items;
}

void BM_CatalogueOf500ServersSortedAndFiltered(benchmark::State &state)
{
    // One fixed instant both stamps the heartbeats and serves as the current time of the
    // conversion, so their ages do not depend on when the benchmark runs.
    const QDateTime now(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    const Json items = catalogue(500, now);
    int usable = 0;
    for (auto _ : state) {
        const QList<VpnServer> servers = BackendServersRepository::serversFromBackendList(items, now);
        // Reset on each pass, so the counter reports one pass and not a sum over the iterations.
        usable = 0;
        for (const VpnServer &server : servers) {
            usable += server.canConnectWith(QStringLiteral("HYSTERIA2")) && !server.countryCode().isEmpty() ? 1 : 0;
        }
        benchmark::DoNotOptimize(usable);
    }
    state.counters["usable"] = usable;
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_CatalogueOf500ServersSortedAndFiltered)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
