/*
 * Checks the server picker from its state object up to the widgets, with a fake HTTP backend for
 * the catalogue and a virtual clock for the refresh timer. A test puts a catalogue or an error in
 * the backend, loads it through the real client and repository, and reads sections, card texts,
 * colours and the value a choice returns. The repository's cache is shared by the whole process,
 * so a test that changes the backend's answer clears the cache before it counts on the new one.
 * The screen tests reuse the same fixture and push the picker on a navigator, whose awaited result
 * tells what was chosen. Flags and status colours are checked apart from these, by pixel and by
 * theme.
 */
#include "features/servers/presentation/servers_screen.h"

#include "app/theme/app_theme.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/servers/presentation/server_location_flag.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/text_fit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The canned answers and the request count are both keyed by this exact string, query included, so
// it has to match what the repository sends.
const QString kServerCatalogPath = QStringLiteral("/api/servers?include_cascades=1");

// Keeps the order of the list, so a section can be compared with an expected list in one check.
QStringList serverIdsOf(const QList<VpnServer> &servers)
{
    QStringList ids;
    for (const VpnServer &server : servers) {
        ids.append(server.id);
    }
    return ids;
}

// Fixture for the picker's state, also the base of the screen tests. Replies travel over real
// connections in real time, while timers and heartbeat ages follow the virtual clock, so a test
// often has to move both.
class ServersPickerTest : public ::testing::Test {
protected:
    ServersPickerTest()
    {
        // Both settings are process-wide and have to be in place before a picker is built:
        // picker() makes its client without options, so it goes to the default origin set here.
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
    }

    // Builds one catalogue entry. Without a load both the percentage and the heartbeat are left
    // out, which is how a card comes to say that it has no load data; a load of 0 still counts as
    // a load.
    Json server(const char *id, const char *country, const char *status, std::optional<int> load = std::nullopt,
                const char *city = "") const
    {
        Json item{{"id", id}, {"country", country}, {"status", status}, {"city", city}};
        if (load) {
            item["loadPercent"] = *load;
            // The heartbeat is ten seconds old by the virtual clock, not the computer's, so a load
            // stays fresh however long the test really takes.
            item["lastHeartbeatAt"] = scheduler.utcNow().addSecs(-10).toString(Qt::ISODateWithMs).toStdString();
        }
        return item;
    }
    // Replaces the backend's answer for later requests. A list already loaded does not change by
    // itself: it takes another load, usually after resetCacheForTests().
    void catalog(const Json &servers) { backend.onJson("GET", kServerCatalogPath, 200, Json{{"servers", servers}}); }
    // A catalogue with each kind of card.
    void mixedCatalog()
    {
        // A country with a cascade is listed through its cascade only; Singapore's
        // direct node is the offline cascade's fallback.
        catalog(Json::array({server("node_nl_vless_1", "nl", "ONLINE", 30, "Amsterdam"),
                             server("node_fr_1", "fr", "ONLINE", 70), server("node_tr_1", "tr", "ONLINE", 90),
                             server("node_pl_vless_1", "pl", "MAINTENANCE"),
                             server("node_cascade_de", "de", "ONLINE", 50),
                             server("node_cascade_sg", "sg", "OFFLINE"), server("node_sg_vless_1", "sg", "ONLINE"),
                             server("node_us_1", "us", "ONLINE"), server("node_xx_1", "Atlantis", "ONLINE")}));
    }
    std::unique_ptr<ServersPickerState> picker(const QString &selected, const QString &protocol)
    {
        // Each picker gets its own repository and client, but the cache reset is a static call, so
        // what one picker loaded can still matter to the next one.
        return std::make_unique<ServersPickerState>(
            std::make_unique<BackendServersRepository>(std::make_shared<BackendHttpClient>()), selected, protocol);
    }
    // The language belongs to the settings singleton, not to a picker, so a state built earlier
    // gives its texts in the new language the next time it is asked.
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }
    int catalogRequests() const { return backend.callCount("GET", kServerCatalogPath); }
    // Lets real replies arrive and due virtual timers fire.
    template<typename Pred>
    bool waitFor(Pred pred)
    {
        // Gives up after ten real seconds. Virtual time does not move here: runDue() fires what is
        // already due, so a test that waits for a timer advances the scheduler first.
        return QTest::qWaitFor(
            [&] {
                scheduler.runDue();
                return pred();
            },
            10000);
    }

    FakePlatform platform;
    ManualScheduler scheduler;
    FakeBackend backend;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

// Follows one catalogue through the protocol filter, then through the split into current,
// favourite and remaining servers, including the case where the first two sections disappear.
TEST_F(ServersPickerTest, ListsOnlyWhatTheProtocolCarriesInThreeSections)
{
    mixedCatalog();
    struct Case {
        const char *protocol;
        bool cascadesListed;
    };
    for (const Case &c : {Case{"WIREGUARD", false}, Case{"AMNEZIAWG", false}, Case{"HYSTERIA2", false},
                          Case{"VLESS_REALITY", true}}) {
        // Makes each protocol start from an empty cache, so no round depends on the one before it.
        BackendServersRepository::resetCacheForTests();
        auto state = picker(QStringLiteral("node_nl_vless_1"), QString::fromLatin1(c.protocol));
        runSync(state->loadServers());
        EXPECT_FALSE(state->isLoading());
        const QStringList ids = serverIdsOf(state->servers());
        EXPECT_EQ(ids.contains(QStringLiteral("node_cascade_de")), c.cascadesListed) << c.protocol;
        // The Polish node is under maintenance and still listed: the filter goes by protocol, and
        // a server that cannot be used now keeps its card.
        EXPECT_TRUE(ids.contains(QStringLiteral("node_pl_vless_1"))) << c.protocol;
    }

    // The selection is the Russian name of the country whose code is "nl"; it must find the
    // Amsterdam node although no id was given.
    auto state = picker(QStringLiteral("Нидерланды"), QStringLiteral("WIREGUARD")); // a country selects too
    runSync(state->loadServers());
    state->toggleFavorite(QStringLiteral("node_pl_vless_1"));
    state->toggleFavorite(QStringLiteral("node_nl_vless_1")); // the current one stays in its own section
    QList<ServersPickerState::Section> sections = state->sections();
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].title, QStringLiteral("Текущий сервер"));
    EXPECT_EQ(serverIdsOf(sections[0].servers), QStringList{QStringLiteral("node_nl_vless_1")});
    EXPECT_EQ(sections[1].title, QStringLiteral("Избранные"));
    EXPECT_EQ(serverIdsOf(sections[1].servers), QStringList{QStringLiteral("node_pl_vless_1")});
    EXPECT_EQ(sections[2].title, QStringLiteral("Все серверы"));
    // Two servers have moved out, one to the current section and one to the favourites. The Dutch
    // node is a favourite as well but is counted once, so the rest is the full list less 2.
    EXPECT_EQ(sections[2].servers.size(), state->servers().size() - 2);

    // Unfavoured again, and a selection that names no listed server: one section.
    state->toggleFavorite(QStringLiteral("node_pl_vless_1"));
    // The German cascade is in the catalogue, but WireGuard's list leaves it out, which is why
    // this selection matches nothing. The new state also starts without favourites.
    auto other = picker(QStringLiteral("node_cascade_de"), QStringLiteral("WIREGUARD"));
    runSync(other->loadServers());
    sections = other->sections();
    ASSERT_EQ(sections.size(), 1);
    EXPECT_EQ(sections[0].title, QStringLiteral("Все серверы"));
    EXPECT_EQ(sections[0].servers.size(), other->servers().size());
}

TEST_F(ServersPickerTest, CardStatusUsabilityAndLoadColours)
{
    mixedCatalog();
    auto state = picker(QString(), QStringLiteral("VLESS_REALITY"));
    runSync(state->loadServers());
    // Returns a copy. An unknown id is recorded as a failure and gives an empty server, so the
    // remaining cases still run.
    auto find = [&](const char *id) {
        for (const VpnServer &s : state->servers()) {
            if (s.id == QLatin1String(id)) {
                return s;
            }
        }
        ADD_FAILURE() << id;
        return VpnServer{};
    };
    struct Case {
        const char *id;
        bool usable;
        const char *status;
        ServerStatusColor color;
        bool bar;
    };
    // The texts are the Russian ones, the language the fixture starts in. The bar goes with a
    // known load: entries built without a percentage have none, whether they can be used or not.
    const Case cases[] = {
        {"node_nl_vless_1", true, "Нагрузка 30%", ServerStatusColor::lightLoad, true},
        {"node_cascade_de", true, "Нагрузка 50%", ServerStatusColor::lightLoad, true},
        {"node_fr_1", true, "Нагрузка 70%", ServerStatusColor::mediumLoad, true},
        {"node_tr_1", true, "Нагрузка 90%", ServerStatusColor::heavyLoad, true},
        {"node_pl_vless_1", false, "Обслуживание", ServerStatusColor::noLoadData, false},
        // Offline, but its direct node carries it.
        {"node_cascade_sg", true, "Доступен прямой резерв", ServerStatusColor::noLoadData, false},
        {"node_us_1", true, "Нагрузка: нет данных", ServerStatusColor::noLoadData, false},
    };
    for (const Case &c : cases) {
        const VpnServer server = find(c.id);
        const ServersPickerState::CardStatus status = state->cardStatus(server);
        EXPECT_EQ(state->isUsable(server), c.usable) << c.id;
        EXPECT_EQ(status.text, QString::fromUtf8(c.status)) << c.id;
        EXPECT_EQ(status.color, c.color) << c.id;
        EXPECT_EQ(status.showLoadBar, c.bar) << c.id;
    }
    // Pairs on both sides of each limit: up to 59 is light, 60 to 84 medium, 85 and above heavy.
    // The first entry spells out std::pair so that the element type can be deduced; the bare
    // braces after it could not give one.
    for (auto [load, color] : {std::pair{0, ServerStatusColor::lightLoad}, {59, ServerStatusColor::lightLoad},
                               {60, ServerStatusColor::mediumLoad}, {84, ServerStatusColor::mediumLoad},
                               {85, ServerStatusColor::heavyLoad}, {100, ServerStatusColor::heavyLoad}}) {
        EXPECT_EQ(ServersPickerState::loadColor(load), color) << load;
    }
    // What a choice returns: a cascade's id, else the name in the current language.
    EXPECT_EQ(ServersPickerState::resultValueFor(find("node_cascade_de")), QStringLiteral("node_cascade_de"));
    EXPECT_EQ(ServersPickerState::resultValueFor(find("node_fr_1")), QStringLiteral("Франция"));
    useLanguage(LocalLanguage::english);
    // The same server as in the check before, now under its English name: the value is made when
    // asked for and not stored with the server.
    EXPECT_EQ(ServersPickerState::resultValueFor(find("node_fr_1")), QStringLiteral("France"));
    EXPECT_EQ(state->cardStatus(find("node_cascade_sg")).text, QStringLiteral("Direct backup available"));
}

// One state goes through a failed load, a retry, a failed timer refresh, the background and two
// overlapping loads. The steps build on each other: the timer part needs the list that the retry
// brought.
TEST_F(ServersPickerTest, FailuresRefreshesAndOneLoadAtATime)
{
    backend.onJson("GET", kServerCatalogPath, 503, R"({"code":"SERVICE_UNAVAILABLE","message":"down"})");
    auto state = picker(QString(), QStringLiteral("WIREGUARD"));
    runSync(state->loadServers());
    // Stops the test here when there is no error, because the next line dereferences the optional.
    ASSERT_TRUE(state->error().has_value());
    EXPECT_EQ(*state->error(), QStringLiteral("Список серверов временно недоступен."));

    // Retry: the list replaces the error.
    BackendServersRepository::resetCacheForTests();
    mixedCatalog();
    runSync(state->loadServers());
    EXPECT_FALSE(state->error());
    const int shown = int(state->servers().size());
    ASSERT_GT(shown, 0);

    // A failing refresh on the timer keeps the list and shows no error.
    backend.onJson("GET", kServerCatalogPath, 500, R"({"code":"INTERNAL","message":"boom"})");
    // Taken just before the clock moves, so the wait below can ask for exactly one more request.
    const int before = catalogRequests();
    scheduler.advance(ServersPickerState::kRefreshInterval);
    ASSERT_TRUE(waitFor([&] { return catalogRequests() == before + 1; }));
    // The request is counted when it arrives, before its answer is handled. Without this pause the
    // checks below could pass while the 500 is still on its way.
    QTest::qWait(50);
    EXPECT_FALSE(state->error());
    EXPECT_EQ(state->servers().size(), shown);
    EXPECT_FALSE(state->isLoading());

    // The same failure in the foreground is the error state; the network has its own text.
    backend.closeAllConnections();
    // Set before the picker is built. Nothing normally listens on port 1 of the loopback address,
    // so the request ends without any HTTP status, unlike the 503 and 500 above.
    BackendHttpClient::setDefaultOriginForTests(QStringLiteral("http://127.0.0.1:1"));
    auto offline = picker(QString(), QStringLiteral("WIREGUARD"));
    runSync(offline->loadServers());
    ASSERT_TRUE(offline->error().has_value());
    EXPECT_EQ(*offline->error(), QStringLiteral("Не удалось загрузить серверы. Проверьте интернет."));
    BackendHttpClient::setDefaultOriginForTests(backend.origin());

    // In the background the timer stops; back in the foreground a refresh runs at once.
    BackendServersRepository::resetCacheForTests();
    mixedCatalog();
    state->setForeground(false);
    // Read once the state is in the background. It must stand still over a virtual minute, and the
    // short real wait lets a request that was wrongly sent show up in the count.
    const int idle = catalogRequests();
    scheduler.advance(Milliseconds(60000));
    QTest::qWait(50);
    EXPECT_EQ(catalogRequests(), idle);
    // The clock is not advanced after this, so the request that follows comes from the return to
    // the foreground and not from the timer.
    state->setForeground(true);
    ASSERT_TRUE(waitFor([&] { return catalogRequests() == idle + 1; }));

    // A load asked for while one is in flight is dropped.
    BackendServersRepository::resetCacheForTests();
    // Lets the refresh started above end first. Still in flight, it could be the load that makes
    // the next one drop, and its request could blur the count.
    QTest::qWait(50);
    const int start = catalogRequests();
    // A QCoro task starts running when it is called, up to its first suspension. The first load is
    // therefore already in flight when the second is asked for, though neither has been awaited.
    QCoro::Task<void> first = state->loadServers();
    QCoro::Task<void> second = state->loadServers();
    // The dropped load is awaited first: it has to end on its own.
    runSync(std::move(second));
    runSync(std::move(first));
    EXPECT_EQ(catalogRequests(), start + 1);
}

// Automatic choice has three ends here: nothing to choose from, a server found, and a failure with
// a text. In the first and last, isSelecting() must be false again, or the screen would stay busy.
TEST_F(ServersPickerTest, AutomaticChoice)
{
    // WireGuard is left without a usable server: the Polish one is under maintenance and a cascade
    // is not for it. VLESS can take the cascade, so the same catalogue serves both cases.
    catalog(Json::array({server("node_pl_vless_1", "pl", "MAINTENANCE"), server("node_cascade_de", "de", "ONLINE")}));
    auto state = picker(QString(), QStringLiteral("WIREGUARD"));
    runSync(state->loadServers());
    // Nothing WireGuard can use: no choice, no message.
    ServersPickerState::AutoSelectOutcome outcome = runSync(state->selectBestServer());
    EXPECT_FALSE(outcome.choose);
    EXPECT_TRUE(outcome.failureText.isEmpty());
    EXPECT_FALSE(state->isSelecting());

    auto vless = picker(QString(), QStringLiteral("VLESS_REALITY"));
    runSync(vless->loadServers());
    EXPECT_TRUE(runSync(vless->selectBestServer()).choose);

    BackendServersRepository::resetCacheForTests();
    backend.onJson("GET", kServerCatalogPath, 500, R"({"code":"INTERNAL","message":"boom"})");
    // The picker still holds the list it loaded before, yet the failed request must be reported
    // and no server chosen from that list.
    outcome = runSync(vless->selectBestServer());
    EXPECT_FALSE(outcome.choose);
    EXPECT_EQ(outcome.failureText, QStringLiteral("Автовыбор сервера временно недоступен."));
    EXPECT_FALSE(vless->isSelecting());
}

// Draws a flag on a transparent image. At scale 1 a pixel is one unit of the 30 by 20 flag; a
// larger scale gives small details such as stars enough pixels to be tested.
QImage drawFlag(const QString &code, int scale = 1)
{
    QImage image(30 * scale, 20 * scale, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    FlagPainter(code).paint(painter, QSizeF(30 * scale, 20 * scale));
    return image;
}

// Has no fixture, so it holds its own guard for the theme it changes. Each role must give one
// fixed colour, whichever of the two themes is applied.
TEST(ServerStatusColorTest, LoadFiguresDrawInTheSameColoursInBothThemes)
{
    ProcessWideStateGuard guard;
    const std::pair<ServerStatusColor, QRgb> cases[] = {
        {ServerStatusColor::lightLoad, 0xFF49B47B},
        {ServerStatusColor::mediumLoad, 0xFFD9A441},
        {ServerStatusColor::heavyLoad, 0xFFE14D4D},
        {ServerStatusColor::noLoadData, 0xFF8B98B3},
    };
    for (bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        for (auto [role, rgba] : cases) {
            EXPECT_EQ(serverStatusColor(role).rgba(), rgba) << int(role) << " dark " << dark;
        }
    }
    // Leaves the dark theme applied, as the other tests here do when they have switched themes.
    applyAppTheme(AppTheme::darkTheme());
}

TEST(ServerLocationFlagTest, FlagsGlobeAndDimming)
{
    struct Case {
        const char *code;
        QPoint at;
        QRgb color;
    };
    // Each point lies well inside the area it tests, away from blended edges. The German stripes
    // are 20 / 3 = 6.7 units high, so 2 is in the top one and 17 in the bottom one. The thirteen
    // American stripes are about 1.54 high, so 19 falls in the last, which is red like the first.
    // Lower-case "de" gives the same colour as the unknown "XX": codes are matched with their
    // case.
    const Case cases[] = {
        {"DE", {15, 2}, 0xFF111111}, {"DE", {15, 17}, 0xFFFFCE00}, {"PL", {15, 3}, 0xFFFFFFFF},
        {"PL", {15, 16}, 0xFFDC143C}, {"NL", {15, 10}, 0xFFFFFFFF}, {"FR", {3, 10}, 0xFF002395},
        {"FR", {27, 10}, 0xFFED2939}, {"RU", {15, 10}, 0xFF0039A6}, {"TR", {2, 2}, 0xFFE30A17},
        {"SG", {25, 15}, 0xFFFFFFFF}, {"SG", {25, 3}, 0xFFEF3340}, {"US", {25, 0}, 0xFFB22234},
        {"US", {12, 19}, 0xFFB22234}, {"de", {15, 10}, 0xFF475569}, {"XX", {15, 10}, 0xFF475569},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(drawFlag(QString::fromLatin1(c.code)).pixel(c.at), c.color) << c.code << " " << c.at.x();
    }
    // The Turkish star points right: 1.4 units right of its centre is white, 2 units up is red.
    const QImage tr = drawFlag(QStringLiteral("TR"), 4);
    // The star's centre is at x 17.2, and 17.2 + 1.4 = 18.6. At scale 4 that is 74.4, which the
    // integer argument cuts to pixel 74.
    EXPECT_EQ(tr.pixel(4 * 18.6, 4 * 10), 0xFFFFFFFFu);
    EXPECT_EQ(tr.pixel(4 * 17.2, 4 * 8), 0xFFE30A17u);
    // The Singapore stars lie on a circle of radius 2.2 around (10.2, 5), the first at the top.
    const QImage sg = drawFlag(QStringLiteral("SG"), 4);
    for (int k = 0; k < 5; ++k) {
        // Steps of 72 degrees from the top; y grows downwards, hence the minus. For k = 0 the
        // point is (10.2, 2.8), pixel (40, 11) at scale 4.
        const double theta = 2 * M_PI * k / 5 - M_PI / 2;
        EXPECT_EQ(sg.pixel(int(4 * (10.2 + 2.2 * std::cos(theta))), int(4 * (5 + 2.2 * std::sin(theta)))), 0xFFFFFFFFu)
            << k;
    }
    EXPECT_EQ(sg.pixel(int(4 * 10.2), int(4 * 2.8)), 0xFFFFFFFFu);
    // The angles nearest to the bottom, at 90 degrees, are 54 for k = 2 and 126 for k = 3, so the
    // lowest point lies between two stars and shows the red field. A star set turned upside down
    // would fail here.
    EXPECT_EQ(sg.pixel(int(4 * 10.2), int(4 * 7.2)), 0xFFEF3340u); // nothing at the bottom of the circle

    EXPECT_TRUE(FlagPainter(QStringLiteral("DE")).shouldRepaint(FlagPainter(QStringLiteral("FR"))));
    EXPECT_FALSE(FlagPainter(QStringLiteral("DE")).shouldRepaint(FlagPainter(QStringLiteral("DE"))));

    ServerLocationFlag globe(QString(), true);
    EXPECT_TRUE(globe.showsGlobe());
    EXPECT_EQ(globe.drawOpacity(), 1.0);
    // With false as its second argument the flag is drawn at 0.45 instead of 1.0; its size stays
    // 30 by 20.
    ServerLocationFlag dimmed(QStringLiteral("PL"), false);
    EXPECT_FALSE(dimmed.showsGlobe());
    EXPECT_EQ(dimmed.drawOpacity(), 0.45);
    EXPECT_EQ(dimmed.size(), QSize(30, 20));
}

// Adds a navigator to the picker fixture, so the screen is opened, tapped and closed as a route
// and its result is read from the awaited push.
class ServersScreenTest : public ServersPickerTest {
protected:
    ServersScreenTest()
    {
        applyAppTheme(AppTheme::darkTheme());
        navigator.resize(390, 860);
        navigator.show();
        // An empty page goes underneath first, so that the picker is pushed on top of something it
        // can close back to.
        runSyncPush(new QWidget);
    }
    ~ServersScreenTest() override
    {
        // The routes still open end with their navigator; their awaiters are told on
        // the scheduler's next turn, while it is still this test's.
        navigatorOwner.reset();
        pump();
    }
    // A push completes when its route closes, so waiting for it here would block; it runs on its
    // own instead.
    void runSyncPush(QWidget *route) { detach(ignore(navigator.push(route)), QStringLiteral("base route")); }
    static QCoro::Task<void> ignore(QCoro::Task<QVariant> task) { co_await std::move(task); }

    // Pushes the picker; the result lands in `result` once the route closes.
    void open(const QString &selected, const QString &protocol)
    {
        closed = false;
        result = QVariant();
        screen = new ServersScreen(selected, protocol);
        // Has no captures on purpose. A coroutine's frame keeps its parameters, while captures
        // would live in the lambda object, which is gone when open() returns and long before the
        // route closes.
        auto wait = [](ServersScreenTest *test, QCoro::Task<QVariant> task) -> QCoro::Task<void> {
            test->result = co_await std::move(task);
            // Set after the result, so a test that has waited for this flag can read the result at
            // once.
            test->closed = true;
        };
        detach(wait(this, navigator.push(screen)), QStringLiteral("servers route"));
        ASSERT_TRUE(waitFor([&] { return !screen->state().isLoading(); }));
        pump();
    }
    void pump()
    {
        // Deferred deletes are not carried out, so replaced cards can still be children of the
        // screen; shown() leaves them out with isDisposed().
        pumpEventTurns(scheduler, 10, /*flushDeletes=*/false);
        scheduler.runDue();
    }
    template<typename T = QWidget>
    QList<T *> shown(const QString &name) const
    {
        QList<T *> found;
        for (T *w : screen->findChildren<T *>(name)) {
            if (w->isVisibleTo(screen) && !isDisposed(w)) {
                found.append(w);
            }
        }
        return found;
    }
    // Finds a visible card by the id in its dynamic property. Null means the server has no card,
    // which one test checks for directly.
    QWidget *card(const QString &id) const
    {
        for (QWidget *w : shown(QStringLiteral("serverCard"))) {
            if (w->property("serverId") == id) {
                return w;
            }
        }
        return nullptr;
    }
    void tap(QWidget *w)
    {
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(60, w->height() / 2));
        pump();
    }
    void shot(const QString &name)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/servers-screens");
        QDir().mkpath(folder);
        // The fit check is what can fail a test. The picture is for viewing, and the result of
        // saving it is not looked at.
        expectTextsFit(&navigator, &navigator);
        navigator.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Held by pointer so that the destructor can end it early. It has to stay above the reference,
    // which is bound to it as the members are initialised in order.
    std::unique_ptr<Navigator> navigatorOwner = std::make_unique<Navigator>();
    Navigator &navigator = *navigatorOwner;
    // Becomes null when the navigator deletes the screen, so it does not dangle after a route has
    // closed.
    QPointer<ServersScreen> screen;
    QVariant result;
    bool closed = false;
};

TEST_F(ServersScreenTest, CardsChooseAndStarsInEveryLanguageAndTheme)
{
    mixedCatalog();
    open(QStringLiteral("node_nl_vless_1"), QStringLiteral("VLESS_REALITY"));
    // The catalogue has nine entries. The direct Singapore node is represented by its cascade,
    // which leaves eight cards.
    EXPECT_EQ(shown(QStringLiteral("serverCard")).size(), 8);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("serversSectionTitle")).first()->text(), QStringLiteral("Текущий сервер"));
    EXPECT_EQ(shown(QStringLiteral("serverSelectedMark")).size(), 1);

    // An unusable card does nothing; its star still works.
    tap(card(QStringLiteral("node_pl_vless_1")));
    EXPECT_FALSE(closed);
    auto *star = card(QStringLiteral("node_pl_vless_1"))->findChild<QToolButton *>(QStringLiteral("serverFavorite"));
    EXPECT_EQ(star->toolTip(), QStringLiteral("Добавить в избранное"));
    star->click();
    pump();
    EXPECT_TRUE(screen->state().isFavorite(QStringLiteral("node_pl_vless_1")));
    // Looked up again because marking a favourite moves the card to another section, and the
    // earlier pointer may belong to a card that has been replaced.
    star = card(QStringLiteral("node_pl_vless_1"))->findChild<QToolButton *>(QStringLiteral("serverFavorite"));
    EXPECT_EQ(star->toolTip(), QStringLiteral("Убрать из избранного"));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("serversSectionTitle"))[1]->text(), QStringLiteral("Избранные"));

    for (bool dark : {true, false}) {
        applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        for (LocalLanguage language : kLocalLanguages) {
            useLanguage(language);
            // No server has this id, so the favourites section stays as it was.
            screen->state().toggleFavorite(QStringLiteral("x")); // redraw in the new language
            pump();
            shot(QStringLiteral("servers_%1_%2").arg(dark ? "dark" : "light").arg(int(language)));
        }
    }
    applyAppTheme(AppTheme::darkTheme());

    // A cascade card returns its id.
    useLanguage(LocalLanguage::english);
    tap(card(QStringLiteral("node_cascade_de")));
    ASSERT_TRUE(waitFor([&] { return closed; }));
    EXPECT_EQ(result.toString(), QStringLiteral("node_cascade_de"));

    // Favourites do not outlive the screen; a direct server returns its English name.
    open(QStringLiteral("node_nl_vless_1"), QStringLiteral("WIREGUARD"));
    // The Polish server was starred on the first screen. This is a new screen with a new state, so
    // the star must be gone.
    EXPECT_FALSE(screen->state().isFavorite(QStringLiteral("node_pl_vless_1")));
    EXPECT_EQ(card(QStringLiteral("node_cascade_de")), nullptr);
    tap(card(QStringLiteral("node_fr_1")));
    ASSERT_TRUE(waitFor([&] { return closed; }));
    EXPECT_EQ(result.toString(), QStringLiteral("France"));
}

TEST_F(ServersScreenTest, AutoSelectErrorRetryAndEmpty)
{
    mixedCatalog();
    open(QString(), QStringLiteral("WIREGUARD"));
    auto autoSelect = shown<QPushButton>(QStringLiteral("servers-auto-select-button"));
    ASSERT_EQ(autoSelect.size(), 1);
    autoSelect.first()->click();
    ASSERT_TRUE(waitFor([&] { return closed; }));
    // What comes back is the fixed word for automatic choice and not the id or name of a server.
    EXPECT_EQ(result.toString(), QString::fromUtf8("Автовыбор"));

    BackendServersRepository::resetCacheForTests();
    backend.onJson("GET", kServerCatalogPath, 500, R"({"code":"INTERNAL","message":"<b>boom</b>"})");
    open(QString(), QStringLiteral("WIREGUARD"));
    auto errors = shown<QLabel>(QStringLiteral("serversError"));
    ASSERT_EQ(errors.size(), 1);
    // The message in the backend's answer contains markup. Plain text format makes sure that a
    // label never renders such tags.
    EXPECT_EQ(errors.first()->textFormat(), Qt::PlainText);
    shot(QStringLiteral("servers_error_dark"));
    applyAppTheme(AppTheme::lightTheme());
    pump();
    shot(QStringLiteral("servers_error_light"));

    // Both the new answer and the empty cache have to be ready before the click, since the retry
    // starts loading at once.
    catalog(Json::array());
    BackendServersRepository::resetCacheForTests();
    shown<QPushButton>(QStringLiteral("serversRetry")).first()->click();
    ASSERT_TRUE(waitFor([&] { return !shown(QStringLiteral("serversEmpty")).isEmpty(); }));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("serversEmpty")).first()->text(), QStringLiteral("Нет доступных серверов."));
}

} // namespace
} // namespace tovra
