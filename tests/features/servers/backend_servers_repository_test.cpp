/*
 * Exercises the server catalog against a fake backend and a clock the tests move by hand. Two
 * tests go through BackendServersRepository::getServers and count HTTP requests to see when a
 * result is shared, reused or fetched again. The others skip HTTP and hand JSON to
 * serversFromBackendList or VpnServer::fromBackendJson, then check filtering, order, names, load
 * labels and selection. The scheduler and the language setting are process-wide, so the fixture
 * installs its own scheduler before a test body runs, and tests that read localized text set the
 * language first.
 */
#include "features/servers/data/backend_servers_repository.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The query string is part of the key: replies are registered and requests counted under this
// exact text.
const QString kCatalogPath = QStringLiteral("/api/servers?include_cascades=1");

// Keeps the order of the list, so comparing its result checks the sort order as well as the
// contents.
QStringList idsOf(const QList<VpnServer> &servers)
{
    QStringList ids;
    for (const VpnServer &server : servers) {
        ids.append(server.id);
    }
    return ids;
}

// Members are built in declaration order and destroyed in reverse. The guard is therefore
// constructed before the constructor body replaces the global scheduler, and destroyed while the
// scheduler, backend and platform still exist. Keep it last.
class ServersTest : public ::testing::Test {
protected:
    ServersTest() { Scheduler::setInstance(&scheduler); }

    // Returns a new client on each call, so two repositories that share a request can't owe that
    // to a common client object; what they have in common is the backend address.
    std::shared_ptr<BackendHttpClient> newClient()
    {
        return std::make_shared<BackendHttpClient>(BackendHttpClientOptions{.baseUrl = backend.origin()});
    }
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }
    // Takes an offset from the manual clock, not from real time; negative values lie in the past.
    // This keeps the freshness limits exact to the second.
    QString heartbeat(int secondsFromNow) const
    {
        return scheduler.utcNow().addSecs(secondsFromNow).toString(Qt::ISODateWithMs);
    }
    int catalogRequests() const { return int(backend.requestsTo("GET", kCatalogPath).size()); }

    FakePlatform platform;
    ManualScheduler scheduler;
    FakeBackend backend;
    ProcessWideStateGuard processWide;
};

TEST_F(ServersTest, RepositoriesOfOneBackendShareOneRequestAndReuseItForFiveSeconds)
{
    backend.onJson("GET", kCatalogPath, 200, R"({"servers":[{"id":"node_nl_vless_1","country":"nl","status":"ONLINE"}]})");
    BackendServersRepository controllerRepository(newClient());
    BackendServersRepository pickerRepository(newClient());

    // Both calls are made before either result is waited for, so the second has to join the
    // request of the first instead of reading a finished cache entry.
    QCoro::Task<QList<VpnServer>> first = controllerRepository.getServers();
    QCoro::Task<QList<VpnServer>> second = pickerRepository.getServers();
    EXPECT_EQ(idsOf(runSync(std::move(first))), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(idsOf(runSync(std::move(second))), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(catalogRequests(), 1);
    EXPECT_FALSE(backend.lastRequest().hasHeader("Authorization"));

    // The new reply makes the source of an answer visible: an nl id comes from the cache, a pl id
    // from a second request.
    backend.onJson("GET", kCatalogPath, 200, R"({"servers":[{"id":"node_pl_vless_1","country":"pl"}]})");
    scheduler.advance(Milliseconds(4900));
    EXPECT_EQ(idsOf(runSync(pickerRepository.getServers())), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(catalogRequests(), 1);

    // Every answer from the cache is the whole list, not only the first.
    EXPECT_EQ(idsOf(runSync(pickerRepository.getServers())), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(idsOf(runSync(controllerRepository.getServers())), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(catalogRequests(), 1);

    // 4900 + 100 = 5000 ms, so an entry is already expired at exactly five seconds, not just after
    // it.
    scheduler.advance(Milliseconds(100));
    EXPECT_EQ(idsOf(runSync(controllerRepository.getServers())), QStringList{QStringLiteral("node_pl_vless_1")});
    EXPECT_EQ(catalogRequests(), 2);

    // Another backend address has a cache of its own.
    FakeBackend other;
    other.onJson("GET", kCatalogPath, 200, R"({"servers":[]})");
    BackendServersRepository otherRepository(
        std::make_shared<BackendHttpClient>(BackendHttpClientOptions{.baseUrl = other.origin()}));
    EXPECT_TRUE(runSync(otherRepository.getServers()).isEmpty());
    EXPECT_EQ(other.requestsTo("GET", kCatalogPath).size(), 1);
}

TEST_F(ServersTest, AFailedFetchReachesEveryCallerAndTheNextCallFetchesAgain)
{
    backend.onJson("GET", kCatalogPath, 200, R"({"servers":[{"id":"node_nl_vless_1"}]})");
    BackendServersRepository repository(newClient());
    // Fills the cache, which then expires. The failure below must reach the callers even though an
    // older good list was once held.
    runSync(repository.getServers());
    scheduler.advance(Milliseconds(5000));

    backend.onJson("GET", kCatalogPath, 503, R"({"code":"SERVER_UNAVAILABLE","message":"down"})");
    QCoro::Task<QList<VpnServer>> first = repository.getServers();
    QCoro::Task<QList<VpnServer>> second = repository.getServers();
    // Iterates over pointers because a task can only be moved, and the elements of a braced list
    // are const and could only be copied.
    for (QCoro::Task<QList<VpnServer>> *task : {&first, &second}) {
        try {
            runSync(std::move(*task));
            ADD_FAILURE() << "expected the backend error";
        } catch (const BackendApiException &error) {
            EXPECT_EQ(error.code(), QStringLiteral("SERVER_UNAVAILABLE"));
        }
    }
    // One request for the first fill and one shared by both failing calls. The clock stands still
    // from here on, so each further request shows that the failure before it was not cached.
    EXPECT_EQ(catalogRequests(), 2);

    // One item without an id fails the whole list.
    backend.onJson("GET", kCatalogPath, 200, R"({"servers":[{"id":"a"},{"id":"  "}]})");
    try {
        runSync(repository.getServers());
        ADD_FAILURE() << "expected a format error";
    } catch (const ServerCatalogFormatException &error) {
        EXPECT_STREQ(error.what(), "Missing server field: id");
    }

    // Here "servers" is an object instead of an array, which gives an empty list, not a format
    // error. It is request number 4, after the one that failed on the missing id.
    backend.onJson("GET", kCatalogPath, 200, R"({"servers":{"id":"a"}})");
    EXPECT_TRUE(runSync(repository.getServers()).isEmpty());
    EXPECT_EQ(catalogRequests(), 4);
    // The empty answer of a reply without a list is cached like any other.
    EXPECT_TRUE(runSync(repository.getServers()).isEmpty());
    EXPECT_EQ(catalogRequests(), 4);
}

TEST_F(ServersTest, CascadesGetTheirOnlineDirectNodeAndHideTheirCountry)
{
    // A cascade hides the direct nodes of its country, whether that is written "de" or "Germany",
    // and even if the node is offline, as for sg. Atlantis is not a known country, so node_at_1
    // stays beside node_cascade_xx. Entries that are not objects are skipped without failing the
    // list.
    const Json items = Json::parse(R"([
        {"id":"node_cascade_pl","country":"pl","status":"ONLINE"},
        {"id":"node_pl_vless_1","country":"pl","status":"ONLINE"},
        {"id":"node_cascade_de","country":"de","status":"OFFLINE"},
        {"id":"node_de_vless_1","country":"de","status":"online"},
        {"id":"node_de_other","country":"Germany","status":"ONLINE"},
        {"id":"node_cascade_sg","country":"sg","status":"ONLINE"},
        {"id":"node_sg_vless_1","country":"sg","status":"OFFLINE"},
        {"id":"node_cascade_xx","country":"Atlantis","status":"ONLINE"},
        {"id":"node_at_1","country":"Atlantis","status":"ONLINE"},
        "not an object", 42, null,
        {"id":"node_nl_vless_1","country":"nl","status":"ONLINE"}])");
    const QList<VpnServer> servers = BackendServersRepository::serversFromBackendList(items, scheduler.utcNow());

    // QMap sorts by key, so the ids expected below are alphabetical and say nothing about the
    // order of the returned list. The key check also matters for the nullopt checks: operator[] on
    // an absent id would insert an empty value and let them pass.
    QMap<QString, std::optional<QString>> fallbacks;
    for (const VpnServer &server : servers) {
        fallbacks[server.id] = server.directFallbackServerId;
    }
    EXPECT_EQ(QStringList(fallbacks.keyBegin(), fallbacks.keyEnd()),
              (QStringList{"node_at_1", "node_cascade_de", "node_cascade_pl", "node_cascade_sg", "node_cascade_xx",
                           "node_nl_vless_1"}));
    EXPECT_EQ(fallbacks["node_cascade_pl"], QStringLiteral("node_pl_vless_1"));
    EXPECT_EQ(fallbacks["node_cascade_de"], std::nullopt); // its node is "online", not "ONLINE"
    EXPECT_EQ(fallbacks["node_cascade_sg"], std::nullopt); // its node is offline

    const VpnServer offlineCascade = servers[idsOf(servers).indexOf(QStringLiteral("node_cascade_pl"))];
    VpnServer withFallback = offlineCascade;
    withFallback.status = QStringLiteral("OFFLINE");
    // An offline cascade stays connectable through its direct node, but only for VLESS_REALITY,
    // compared without regard to case or outer spaces. Once the fallback is reset, the same
    // protocol is refused.
    EXPECT_TRUE(withFallback.canConnectWith(QStringLiteral(" vless_reality ")));
    EXPECT_FALSE(withFallback.canConnectWith(QStringLiteral("HYSTERIA2")));
    withFallback.directFallbackServerId.reset();
    EXPECT_FALSE(withFallback.canConnectWith(QStringLiteral("VLESS_REALITY")));
}

TEST_F(ServersTest, ServersAreNamedAfterTheirCountry)
{
    struct Case {
        const char *item;
        const char *nameEn;
        const char *nameRu;
        const char *cityRu;
        const char *code;
    };
    // The rows fix the order in which a name is chosen: known country, then the country text as
    // given, then name, then city, then the default. Values that are not strings, such as country
    // 7, count as absent. The city is translated separately and stays as written if it has no
    // translation, like Oslo.
    const Case cases[] = {
        {R"({"id":"a","country":"nl","name":"Amsterdam-1","city":"Amsterdam"})", "Netherlands", "Нидерланды",
         "Амстердам", "NL"},
        {R"({"id":"a","city":"Paris"})", "Paris", "Paris", "Париж", ""},
        {R"({"id":"a","country":" TR ","city":"ıstanbul"})", "Turkey", "Турция", "Стамбул", "TR"},
        {R"({"id":"a","country":"Türkiye","city":"Istanbul, Türkiye"})", "Turkey", "Турция", "Стамбул", "TR"},
        {R"({"id":"a","country":"Atlantis","city":"Poseidonia"})", "Atlantis", "Atlantis", "Poseidonia", ""},
        {R"({"id":"a","name":"Edge 7","city":"Oslo"})", "Edge 7", "Edge 7", "Oslo", ""},
        {R"({"id":"a","city":"Oslo","country":7})", "Oslo", "Oslo", "Oslo", ""},
        {R"({"id":"a","name":["x"]})", "Tovra server", "Сервер Tovra", "", ""},
        {R"({"id":"a","country":"us","city":"Atlanta"})", "United States", "США", "Атланта", "US"},
    };
    for (const Case &c : cases) {
        const VpnServer server = VpnServer::fromBackendJson(Json::parse(c.item));
        EXPECT_EQ(server.nameEn, QString::fromUtf8(c.nameEn)) << c.item;
        EXPECT_EQ(server.nameRu, QString::fromUtf8(c.nameRu)) << c.item;
        EXPECT_EQ(server.cityRu, QString::fromUtf8(c.cityRu)) << c.item;
        EXPECT_EQ(server.countryCode(), QString::fromLatin1(c.code)) << c.item;
    }
}

TEST_F(ServersTest, LoadFiguresAreClampedAndOnlyFreshOnesCount)
{
    struct Case {
        Json load;
        int percent;
        bool hasLoad;
    };
    // A number outside 0 to 100 is clamped for loadPercent yet does not count as a load: 150 gives
    // 100 with hasLoad false. Numeric strings are trimmed and fractions cut, so " 7.9 " gives 7.
    // 1e300 must be clamped before it becomes an int, and "inf" is rejected as no number, giving 0
    // instead of 100.
    const Case cases[] = {
        {150, 100, false}, {"42", 42, true},     {" 7.9 ", 7, true}, {-3, 0, false}, {42.7, 42, true},
        {"lots", 0, false}, {nullptr, 0, false}, {true, 0, false},   {1e300, 100, false}, {"nan", 0, false},
        {"inf", 0, false}, {Json::array({5}), 0, false},
    };
    for (const Case &c : cases) {
        const VpnServer server = VpnServer::fromBackendJson({{"id", "a"}, {"loadPercent", c.load}});
        EXPECT_EQ(server.loadPercent, c.percent) << c.load.dump();
        EXPECT_EQ(server.hasLoad, c.hasLoad) << c.load.dump();
    }

    // With false as argument the label follows the language setting, so English has to be set
    // before the English texts are compared.
    useLanguage(LocalLanguage::english);
    struct Label {
        const char *status;
        Json load;
        // Seconds relative to the manual clock; without a value the heartbeat field is left out of
        // the item.
        std::optional<int> heartbeatSeconds;
        const char *en;
        const char *ru;
    };
    // MAINTENANCE and OFFLINE win over any load figure. Otherwise the heartbeat must lie between
    // 90 seconds in the past and 30 seconds in the future, both included: -90 and 30 show the
    // load, -91 and 31 do not. A load of 0 is real data and reads "<1%", while 150 counts as no
    // data.
    const Label labels[] = {
        {"MAINTENANCE", 10, 0, "Maintenance", "Обслуживание"},
        {"OFFLINE", 10, 0, "Offline", "Недоступен"},
        {"ONLINE", 10, std::nullopt, "Load: no data", "Нагрузка: нет данных"},
        {"ONLINE", 10, 31, "Load: no data", "Нагрузка: нет данных"},
        {"ONLINE", 10, 30, "Load 10%", "Нагрузка 10%"},
        {"ONLINE", 10, -90, "Load 10%", "Нагрузка 10%"},
        {"ONLINE", 10, -91, "Load: no data", "Нагрузка: нет данных"},
        {"ONLINE", 0, 0, "Load <1%", "Нагрузка <1%"},
        {"ONLINE", 150, 0, "Load: no data", "Нагрузка: нет данных"},
        {"online", 10, 0, "Load 10%", "Нагрузка 10%"}, // the status is read in upper case
    };
    for (const Label &l : labels) {
        Json item = {{"id", "a"}, {"status", l.status}, {"loadPercent", l.load}};
        if (l.heartbeatSeconds) {
            item["lastHeartbeatAt"] = heartbeat(*l.heartbeatSeconds).toStdString();
        }
        const VpnServer server = VpnServer::fromBackendJson(item);
        EXPECT_EQ(server.trafficLoadLabel(false), QString::fromUtf8(l.en)) << item.dump();
        EXPECT_EQ(server.trafficLoadLabel(true), QString::fromUtf8(l.ru)) << item.dump();
    }

    // The argument false selects the configured language, here Spanish, while true gives Russian
    // whatever the setting is.
    useLanguage(LocalLanguage::spanish);
    const VpnServer maintenance = VpnServer::fromBackendJson({{"id", "a"}, {"status", "MAINTENANCE"}, {"country", "de"}});
    EXPECT_NE(maintenance.trafficLoadLabel(false), QStringLiteral("Maintenance"));
    EXPECT_NE(maintenance.name(false), QStringLiteral("Germany"));
    EXPECT_EQ(maintenance.name(true), QStringLiteral("Германия"));
}

TEST_F(ServersTest, TheSortIsStableAmongServersThatTie)
{
    Json items = Json::array();
    // Forty servers of one country without load figures: they share their name and tie.
    for (int i = 0; i < 40; ++i) {
        // Ids count down from 39 to 00, so a sort that fell back on the id would reverse them and
        // fail. The number of ties matters too: common std::sort implementations use insertion
        // sort on short ranges, where a few ties could keep their order by luck.
        items.push_back({{"id", QStringLiteral("node_nl_%1").arg(39 - i, 2, 10, QLatin1Char('0')).toStdString()},
                         {"country", "nl"},
                         {"status", "ONLINE"}});
    }
    const std::string fresh = heartbeat(-10).toStdString();
    items.push_back({{"id", "busy"}, {"country", "pl"}, {"status", "ONLINE"}, {"loadPercent", 80}, {"lastHeartbeatAt", fresh}});
    items.push_back({{"id", "idle"}, {"country", "us"}, {"status", "ONLINE"}, {"loadPercent", 5}, {"lastHeartbeatAt", fresh}});
    items.push_back({{"id", "down"}, {"country", "de"}, {"status", "OFFLINE"}});
    items.push_back({{"id", "stale"}, {"country", "fr"}, {"status", "ONLINE"}, {"loadPercent", 1}});

    const QStringList ids = idsOf(BackendServersRepository::serversFromBackendList(items, scheduler.utcNow()));
    // Servers with a fresh load come first, lowest load first: 5 before 80. "stale" has a load of
    // 1 but no heartbeat, so it ranks among those without data, where France precedes the
    // Netherlands. The offline server comes last although Germany would precede both.
    QStringList expected = {QStringLiteral("idle"), QStringLiteral("busy"), QStringLiteral("stale")};
    for (int i = 0; i < 40; ++i) {
        expected.append(QStringLiteral("node_nl_%1").arg(39 - i, 2, 10, QLatin1Char('0')));
    }
    expected.append(QStringLiteral("down"));
    EXPECT_EQ(ids, expected);
}

TEST_F(ServersTest, SelectionValuesMatchIdsNamesAndCountries)
{
    useLanguage(LocalLanguage::english);
    const VpnServer sg = VpnServer::fromBackendJson({{"id", "node_cascade_sg"}, {"country", "sg"}});
    // A cascade also matches the id of a direct node in its own country, and its country name in
    // Russian or English, so a saved choice still finds it when that node is hidden from the list.
    for (const char *value : {" NODE_CASCADE_SG ", "node_sg_vless_1", "Сингапур", "singapore"}) {
        EXPECT_TRUE(sg.matchesSelectedValue(QString::fromUtf8(value))) << value;
    }
    EXPECT_FALSE(sg.matchesSelectedValue(QStringLiteral("node_cascade_de")));
    const VpnServer de = VpnServer::fromBackendJson({{"id", "node_de_vless_1"}, {"country", "de"}});
    EXPECT_FALSE(de.matchesSelectedValue(QStringLiteral("node_sg_vless_1")));

    const VpnServer server = VpnServer::fromBackendJson(Json::parse(
        R"({"id":"a","country":"nl","city":" Amsterdam ","status":"online","loadPercent":12,"lastHeartbeatAt":"2026-01-01T14:59:00+03:00"})"));
    EXPECT_EQ(server.status, QStringLiteral("ONLINE"));
    EXPECT_EQ(server.cityLabel(false), QStringLiteral("Amsterdam"));
    // Compares the exact text, so the order in which toJson adds its keys is part of the check.
    // The heartbeat is written in UTC: 14:59 at +03:00 becomes 11:59Z. pingMs is 0 because the
    // input has none.
    EXPECT_EQ(server.toJson().dump(),
              R"({"id":"a","nameRu":"Нидерланды","nameEn":"Netherlands","countryRu":"Нидерланды","countryEn":"Netherlands","cityRu":"Амстердам","cityEn":"Amsterdam","pingMs":0,"status":"ONLINE","loadPercent":12,"lastHeartbeatAt":"2026-01-01T11:59:00.000Z"})");
    // An unreadable time leaves the heartbeat empty instead of failing the item.
    EXPECT_FALSE(VpnServer::fromBackendJson({{"id", "a"}, {"lastHeartbeatAt", "yesterday"}}).lastHeartbeatAt);
}

} // namespace
} // namespace tovra
