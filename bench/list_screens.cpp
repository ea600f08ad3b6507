// Opening the two long lists of the client, offscreen, in the 390 × 860 window: the
// servers screen over a catalogue of 50, 500 and 5,000 servers (served from the
// repository's cache, as within 5 s of the home screen's fetch), and the
// notifications screen over 50, 500 and 5,000 items on the fake backend. One
// iteration builds the screen, lets its list load and lays it out, and paints
// the window once; closing the screen is not timed.
#include "bench/bench_support.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/data/notification_inbox.h"
#include "features/notifications/presentation/notifications_screen.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/servers/presentation/servers_screen.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

using namespace tovra;
using Json = nlohmann::ordered_json;

namespace {

// The fakes and the window every iteration opens a screen in.
struct Stage {
    Stage()
    {
        // The servers screen is handed neither a scheduler nor a backend address, so the fakes are
        // installed process-wide here, before any screen is built. The scheduler goes in by
        // address: the stage has to outlive whatever uses it.
        Scheduler::setInstance(&scheduler);
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        runSync(LocalSettingsState::instance().ensureLoaded());
        window.resize(390, 860);
        auto *layout = new QVBoxLayout(&window);
        // Without margins the screen fills the full 390 × 860.
        layout->setContentsMargins(0, 0, 0, 0);
        window.show();
    }
    ~Stage()
    {
        // The members still exist while this body runs, so what the closed connections set off is
        // handled with scheduler and window in place. The reset comes last, to cover what those
        // events change too.
        backend.closeAllConnections();
        pumpEventTurns(scheduler, 10);
        ProcessWideStateGuard::resetAll();
    }
    // Shows `screen` in the window until `ready`, then paints the window once.
    void open(QWidget *screen, const std::function<bool()> &ready)
    {
        // The layout makes the window the screen's parent. No show() is needed: Qt shows a widget
        // added to a visible window once events run.
        window.layout()->addWidget(screen);
        // Nothing is returned about how the wait ended, so the callers compare the list's size
        // afterwards. Deferred deletes are not asked for here; close() sends them, off the clock.
        pumpEventsUntil(scheduler, ready, /*flushDeletes=*/false);
        pumpEventTurns(scheduler, 3); // layout, and what it brings into view
        QImage frame(window.size(), QImage::Format_ARGB32_Premultiplied);
        // Declared after the image and so destroyed before it: a painter must end before the
        // device it paints on goes.
        QPainter painter(&frame);
        window.render(&painter);
    }
    void close(QWidget *screen)
    {
        // Deleting the screen also takes it out of the layout, so the next one opens in an empty
        // window. Objects left to deleteLater() are then removed at once instead of piling up over
        // the iterations.
        delete screen;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Destroyed in reverse order: the window, with any screen still in it, goes before the
    // backend, the scheduler and the platform.
    FakePlatform platform;
    ManualScheduler scheduler;
    FakeBackend backend;
    QWidget window;
};

// The fields follow from the index, so each run gets the same list. Server 108 is
// node_se_vless_108, with no city (108 % 3 is 0), in MAINTENANCE (108 % 5 is 3) and at load 8 (108
// % 100); odd indexes carry no load or heartbeat.
Json catalogue(int count)
{
    static const char *const countries[] = {"nl", "de", "fr", "pl", "tr", "sg", "us", "fi", "se", "gb"};
    static const char *const statuses[] = {"ONLINE", "ONLINE", "ONLINE", "MAINTENANCE", "OFFLINE"};
    Json servers = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string country = countries[i % 10];
        Json item{{"id", "node_" + country + "_vless_" + std::to_string(i)},
                  {"country", country},
                  {"city", i % 3 == 0 ? "" : "City " + std::to_string(i)},
                  {"status", statuses[i % 5]}};
        if (i % 2 == 0) {
            item["loadPercent"] = i % 100;
            item["lastHeartbeatAt"] = "2030-01-01T00:00:00.000Z"; // fresh on the bench's clock
        }
        servers.push_back(std::move(item));
    }
    return Json{{"servers", servers}};
}

void BM_OpenServersScreen(benchmark::State &state)
{
    Stage stage;
    // Five seconds after the heartbeat written by catalogue(); the two dates must move together.
    stage.scheduler.setUtcNow(QDateTime(QDate(2030, 1, 1), QTime(0, 0, 5), Qt::UTC));
    stage.backend.onJson("GET", QStringLiteral("/api/servers?include_cascades=1"), 200, catalogue(int(state.range(0))));
    qsizetype listed = 0;
    for (auto _ : state) {
        // The id is the one catalogue() gives index 1, so the chosen server is in the list at
        // every size.
        auto *screen = new ServersScreen(QStringLiteral("node_de_vless_1"), QStringLiteral("VLESS_REALITY"));
        stage.open(screen, [screen] { return !screen->state().isLoading(); });
        listed = screen->state().servers().size();
        // A load that failed or came up short would also end the wait, and its shorter time would
        // pass for a fast opening.
        if (listed != state.range(0)) {
            state.SkipWithError("the screen did not list every server: the time is not an opening's");
            // SkipWithError does not leave the loop by itself. The screen stays in the window and
            // is deleted with it.
            break;
        }
        state.PauseTiming();
        stage.close(screen);
        state.ResumeTiming();
    }
    state.counters["servers"] = double(listed);
}
BENCHMARK(BM_OpenServersScreen)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

Json inboxItems(int count)
{
    static const char *const kinds[] = {"SUBSCRIPTION_EXPIRING", "SUPPORT_REPLY", "FAMILY_LEFT"};
    Json items = Json::array();
    // Kinds repeat every three items and senders every two, so six items in a row show every
    // pairing: item 4 is a SUPPORT_REPLY without a sender, item 5 a FAMILY_LEFT with one. All are
    // already read.
    for (int i = 0; i < count; ++i) {
        items.push_back(Json{{"id", "n" + std::to_string(i)},
                             {"kind", kinds[i % 3]},
                             {"targetId", "t" + std::to_string(i)},
                             {"senderEmail", i % 2 ? "agent@example.com" : ""},
                             {"createdAt", "2026-03-01T11:05:09.250Z"},
                             {"readAt", "2026-03-01T12:00:00Z"}});
    }
    return Json{{"items", items}};
}

void BM_OpenNotificationsScreen(benchmark::State &state)
{
    Stage stage;
    runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                QStringLiteral("d1"), QStringLiteral("u1@example.com"),
                                                QStringLiteral("u1"), AuthLocalSession::sessionGeneration()));
    stage.backend.onJson("GET", QStringLiteral("/api/notifications"), 200, inboxItems(int(state.range(0))));
    NotificationInboxOptions options;
    // Unlike the servers screen, the inbox gets the fake backend's address directly through its
    // options.
    options.http = backendClientOptions(BackendClientProfile::inbox, stage.backend.origin());
    NotificationInbox inbox(std::move(options));
    qsizetype listed = 0;
    for (auto _ : state) {
        auto *screen = new NotificationsScreen(inbox);
        // Both flags have to be clear before the opening counts as finished.
        stage.open(screen, [screen] { return !screen->isLoading() && !screen->loadRunning(); });
        listed = screen->items().size();
        if (listed != state.range(0)) {
            state.SkipWithError("the screen did not list every item: the time is not an opening's");
            break;
        }
        state.PauseTiming();
        stage.close(screen);
        state.ResumeTiming();
    }
    state.counters["items"] = double(listed);
}
BENCHMARK(BM_OpenNotificationsScreen)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Has to come before the application object is built, since Qt picks its platform plugin
    // there; it replaces a value from the environment. Widgets need a QApplication, hence the
    // template argument below.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return tovra::bench::runBenchmarksWithQt<QApplication>(argc, argv);
}
