// A signed-in, connected client left alone for a day, on virtual time: the
// connection's health poll (every 5 s), the notification poll over HTTP to a
// loopback backend (every 30 s) and the server list's refresh (every 15 s) all
// run as they would, only the clock is driven by hand. What is measured is the
// memory the client keeps between the first hour and the end of the day: resident
// memory, and the heap in use (which is not blurred by pages the allocator keeps).
// The fakes' own records of calls are emptied as the day goes, so only the
// client's memory is counted.
#include "bench/bench_support.h"
#include "bench/controller_rig.h"
#include "core/api/backend_http_client.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/notifications/data/notification_alert_controller.h"
#include "features/servers/data/servers_picker_state.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_backend.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <malloc.h>

namespace {

using namespace tovra;
using Json = nlohmann::ordered_json;

double heapInUseKib()
{
    return double(mallinfo2().uordblks) / 1024;
}

// Forwards to a catalogue the day's loop keeps, so that its calls can be read.
class SharedCatalogue final : public ServersRepository {
public:
    explicit SharedCatalogue(std::shared_ptr<FakeServersRepository> servers) : _servers(std::move(servers)) {}
    QCoro::Task<QList<VpnServer>> getServers() override { return _servers->getServers(); }

private:
    std::shared_ptr<FakeServersRepository> _servers;
};

struct Day {
    bench::ControllerRig rig;
    FakePlatform platform;
    FakeBackend backend;
    std::unique_ptr<AccountLiveUpdates> live;
    std::unique_ptr<NotificationAlertController> alerts;
    std::unique_ptr<ServersPickerState> picker;

    // Which polls run: kHealth, kNotifications, kCatalogue.
    static constexpr int kHealth = 1;
    static constexpr int kNotifications = 2;
    static constexpr int kCatalogue = 4;
    int parts;

    explicit Day(int which)
        : parts(which)
    {
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        AuthLocalSession::resetForTests();
        LocalSettingsState::resetInstanceForTests();
        runSync(LocalSettingsState::instance().ensureLoaded());
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A1"), QStringLiteral("R1"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("u1@example.com"),
                                                    QStringLiteral("u1"), AuthLocalSession::sessionGeneration()));
        Json items = Json::array();
        for (int i = 0; i < 20; ++i) {
            items.push_back(Json{{"id", "n" + std::to_string(i)}, {"kind", "SUPPORT_REPLY"}, {"targetId", "t"},
                                 {"senderEmail", nullptr}, {"createdAt", "2026-01-01T10:00:00Z"},
                                 {"readAt", "2026-01-01T11:00:00Z"}});
        }
        backend.onJson("GET", "/api/notifications", 200, Json{{"items", items}});

        AccountLiveUpdatesOptions liveOptions;
        liveOptions.http = backendClientOptions(BackendClientProfile::changeFeed, backend.origin());
        live = std::make_unique<AccountLiveUpdates>(std::move(liveOptions));
        NotificationAlertControllerOptions options;
        options.inbox.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
        options.liveUpdates = live.get();
        options.imageUri = QStringLiteral("file:///opt/tovra/data/app_assets/images/tovra_notification_avatar.png");
        alerts = std::make_unique<NotificationAlertController>(std::move(options));
        if (parts & kNotifications) {
            runSync(alerts->start([] {}));
        }
        if (parts & kCatalogue) {
            picker = std::make_unique<ServersPickerState>(std::make_unique<SharedCatalogue>(rig.servers),
                                                          QStringLiteral("auto"), QStringLiteral("VLESS_REALITY"));
        }
        if (parts & kHealth) {
            rig.connect();
        }
    }
    ~Day()
    {
        picker.reset();
        alerts->dispose();
        backend.closeAllConnections();
        settle();
        alerts.reset();
        live.reset();
        LocalSettingsState::resetInstanceForTests();
        BackendHttpClient::setDefaultOriginForTests(std::nullopt);
    }

    // Replies on the loopback wire take real event-loop turns.
    void settle()
    {
        for (int i = 0; i < 50 && (i < 3 || alerts->isPolling()); ++i) {
            rig.scheduler.runDue();
            QTimer wake;
            wake.setSingleShot(true);
            wake.start(1);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            // Outside a running event loop, what was handed to deleteLater (the
            // finished replies) is deleted only when asked for.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    void runFor(std::chrono::milliseconds span)
    {
        constexpr std::chrono::milliseconds step{5000};
        for (std::chrono::milliseconds done{0}; done < span; done += step) {
            rig.scheduler.advance(step);
            settle();
            rig.service->calls.clear();
            backend.clearRequests();
            platform.settings.writes.clear();
            platform.settings.writtenKeys.clear();
            platform.protectedStorage.calls.clear();
        }
    }
};

void BM_SimulatedDayOfPolling(benchmark::State &state)
{
    for (auto _ : state) {
        Day day(int(state.range(0)));
        // The first hour fills the pools and caches a long run keeps anyway.
        day.runFor(std::chrono::hours(1));
        const double rssBefore = bench::residentKib();
        const double heapBefore = heapInUseKib();
        const int pollsBefore = day.rig.service->statusReads;
        const int refreshesBefore = day.rig.servers->calls;
        const auto notificationCalls = [&day] { return day.backend.callCount("GET", QStringLiteral("/api/notifications")); };
        const int notificationsBefore = notificationCalls();
        day.runFor(std::chrono::hours(23));
        if ((day.parts & Day::kHealth) && day.rig.controller->status() != VpnConnectionStatus::connected) {
            state.SkipWithError("the connection did not stay up");
            return;
        }
        if ((day.parts & Day::kNotifications) && notificationCalls() == notificationsBefore) {
            state.SkipWithError("the notification poll never reached the backend");
            return;
        }
        state.counters["rss_growth_KiB"] = bench::residentKib() - rssBefore;
        state.counters["heap_growth_KiB"] = heapInUseKib() - heapBefore;
        state.counters["health_polls"] = day.rig.service->statusReads - pollsBefore;
        state.counters["catalogue_refreshes"] = day.rig.servers->calls - refreshesBefore;
        state.counters["notification_calls"] = notificationCalls() - notificationsBefore;
    }
}
// All three together, then each alone (which one keeps memory).
BENCHMARK(BM_SimulatedDayOfPolling)
    ->ArgName("polls")
    ->Arg(Day::kHealth | Day::kNotifications | Day::kCatalogue)
    ->Arg(Day::kHealth)
    ->Arg(Day::kNotifications)
    ->Arg(Day::kCatalogue)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    return tovra::bench::runBenchmarksWithQt(argc, argv);
}
