// Every writer of the settings file over a file that takes no write (writes past
// RLIMIT_FSIZE fail, as on a full disk): what its caller gets (a result, never a
// throw), what the screen that made the change says, what the running client uses,
// that the file stays as it was, and that the file is reported once, with where it is.

#include "core/api/backend_client_profiles.h"
#include "core/api/backend_http_client.h"
#include "core/storage/preferences_recovery.h"
#include "core/updates/app_updater.h"
#include "core/storage/settings_write.h"
#include "core/storage/unusable_settings_file.h"
#include "core/vpn/vpn_provision_store.h"
#include "core/vpn/vpn_recovery.h"
#include "core/vpn/vpn_recovery_intent.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/shared_task.h"
#include "engine/async/run_sync.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/data/backend_device_identity.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/notifications/data/notification_alert_controller.h"
#include "features/notifications/data/notification_inbox.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/presentation/app_updates_screen.h"
#include "features/settings/presentation/filtering_screen.h"
#include "features/settings/presentation/settings_content.h"
#include "features/splash/presentation/splash_screen.h"
#include "tests/support/splash_start.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "features/subscription/data/local_access_state.h"
#include "platform/json_file_settings_store.h"
#include "tests/support/fake_backend.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_takes_no_write.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_vpn_service.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/screen_window.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for the app catalogue behind FilteringScreen. The list is empty because the case only
// taps a mode button, so no installed program of the machine can affect it.
class NoAppsFound final : public SplitAppCatalogService {
public:
    QCoro::Task<QList<InstalledAppEntry>> loadCatalog() override { co_return QList<InstalledAppEntry>(); }
};

// A support reply as the backend lists it, not read yet.
Json unreadItem(const std::string &id)
{
    // A null readAt is what makes the item unread. The target id is derived from the item's own
    // id, so "n1" gives "t-n1". The cases later look for the plain id, "n1" or "a1", in the
    // inbox's read marks and in the alerts' seen set.
    return Json{{"id", id},
                {"kind", "SUPPORT_REPLY"},
                {"targetId", "t-" + id},
                {"senderEmail", nullptr},
                {"createdAt", "2026-01-01T10:00:00Z"},
                {"readAt", nullptr}};
}

// Raw bytes, not parsed JSON, so that even a rewrite with the same values would count as a change.
// A file that can't be opened gives the same empty array as an empty file. The comparison in the
// test therefore leans on Client's constructor having checked that it could open and fill the
// file.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One client over a real settings file; its process-wide objects go with it.
struct Client {
    // By the time this body runs, all members exist, including processWide, which is declared
    // last. The process-wide pointers set below all lead to members of this object, so a Client
    // has to outlive whatever uses them, and the destructor has to end that use first.
    Client()
    {
        Scheduler::setInstance(&scheduler);
        // Where the client keeps it, so that the report names this file.
        file = preferencesFilePath();
        // QFile creates a missing file but not a missing folder, so without this the open below
        // would fail.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile written(file);
        EXPECT_TRUE(written.open(QIODevice::WriteOnly));
        // A valid object with one known key gives the store something to load and the test real
        // bytes to compare. The sentence expected on the screens is English, as is the language
        // set here.
        written.write(R"({"settings_language": "en"})" "\n");
        // Closed before the store is made, so that the buffered bytes are on disk when the store
        // first reads the file.
        written.close();
        store = std::make_unique<JsonFileSettingsStore>(file);
        // AuthLocalSession is called without a store, so it finds one through the platform.
        // signedOut() relies on the same route when it swaps in a second store.
        platform.setSettingsStore(store.get());
        // Counts reports for the check that two or more refused writes give exactly one. The
        // context object is a member, so the connection ends with this client and a later case
        // can't raise this counter.
        UnusableSettingsFile::instance().addListener(&context, [this] { ++reports; });
        // Where the screens' own clients (the splash's restore) send their calls.
        BackendHttpClient::setDefaultOriginForTests(backend.origin());
        window.resize(390, 860);
    }
    // The order matters here: first the screens, then the controllers that may still start work,
    // then a wait for open requests, and only then the state objects. Those objects refer to the
    // store, the backend and the scheduler, which as members go after this body has finished.
    ~Client()
    {
        // Screens hold references to states such as the split tunnelling one, so they go before
        // any state is reset. Only direct children are deleted here, because each takes its own
        // children with it.
        qDeleteAll(window.findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        // Runs deletions that were posted rather than made at once, while everything those objects
        // refer to still exists.
        pumpEventTurns(scheduler, 5, /*flushDeletes=*/true);
        if (vpnController) {
            // Disposing may leave work queued on the loop, so the loop is pumped while the
            // controller still exists and the controller is released after that. It goes before
            // splitState because it was built over split().
            vpnController->dispose();
            pump();
            vpnController.reset();
        }
        // Disposed before the wait below but freed after it, so that a poll still under way can
        // end on a live object.
        if (alertController) {
            alertController->dispose();
        }
        // A request a case started runs on after the case (the inbox's reads go out
        // detached): each ends here, while its backend and the clock it waits on are
        // still this client's, not in a later case's loop on this freed clock.
        EXPECT_TRUE(pumpEventsUntil(scheduler, [] { return BackendHttpClient::requestsInFlight() == 0; }))
            << "a request of this client never ended";
        // Freed before liveUpdates, since its options hold a plain pointer to that object.
        alertController.reset();
        liveUpdates.reset();
        inboxState.reset();
        accessState.reset();
        splitState.reset();
        // The origin names this client's backend, which is about to go. Clearing it keeps the next
        // case from calling a server that no longer exists.
        BackendHttpClient::setDefaultOriginForTests(std::nullopt);
    }

    LocalSettingsState &settings()
    {
        // The client's own, whose language the screens speak.
        LocalSettingsState &state = LocalSettingsState::instance();
        // Cases come through here in their before step, their change and their check, so loading
        // has to be harmless when repeated: a second load must not drop a change that the file
        // refused.
        runSync(state.ensureLoaded());
        return state;
    }
    // The argument counts only on the call that creates the state; later calls return the existing
    // object whatever they pass. To change the answer a case must reset splitState first, as the
    // one with the missing executable does.
    SplitTunnelingState &split(bool executablesExist = true)
    {
        if (!splitState) {
            // The flag is captured by value because the probe is kept in the state and runs long
            // after this call has returned.
            splitState = std::make_unique<SplitTunnelingState>(
                *store, [executablesExist](QString) -> QCoro::Task<bool> { co_return executablesExist; });
        }
        return *splitState;
    }
    LocalAccessState &access()
    {
        if (!accessState) {
            BackendHttpClientOptions options;
            options.baseUrl = backend.origin();
            // These three hooks are inert: there is no refresh token to offer, nothing to clear
            // and no one to tell. A failed call from this object therefore can't end the session
            // through them, unlike the clients built from http(), which leave the hooks at their
            // defaults.
            options.refreshTokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
            options.sessionClearer = []() -> QCoro::Task<void> { co_return; };
            options.sessionInvalidationNotifier = [] {};
            // The user id is the "u1" that signIn() stores and that the backend's /api/auth/me
            // answer carries, so the cached access belongs to the signed-in account.
            accessState = std::make_unique<LocalAccessState>(
                *store, options, []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("u1"); });
        }
        return *accessState;
    }
    NotificationInbox &inbox()
    {
        if (!inboxState) {
            NotificationInboxOptions options;
            options.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
            options.currentUserId = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("u1"); };
            options.isAuthorized = []() -> QCoro::Task<bool> { co_return true; };
            // The same store as the rest of the client, so the read marks go to the file that
            // takes no write.
            options.settings = store.get();
            inboxState = std::make_unique<NotificationInbox>(std::move(options));
            inboxState->enter(); // the notifications screen is open: every listed item is seen
        }
        return *inboxState;
    }
    VpnController &vpn()
    {
        if (!vpnController) {
            // Two servers, so that a connected tunnel has another one to move to. The ids are what
            // changeServer() is given; the names are display texts, and the German one equals the
            // text that the settings' own server choice stores.
            auto servers = std::make_shared<FakeServersRepository>();
            servers->servers = {FakeServersRepository::server(QStringLiteral("node_nl_1"), QStringLiteral("Нидерланды")),
                                FakeServersRepository::server(QStringLiteral("node_de_1"), QStringLiteral("Германия"))};
            // Passing split() creates the split tunnelling state if there is none yet, and the
            // controller keeps using it. A case must not reset splitState while this controller is
            // alive.
            vpnController = std::make_shared<VpnController>(
                vpnService, fakeVpnControllerOptions(scheduler, *store, servers, split(),
                                                     std::make_shared<FakeNetworkIdentity>()));
        }
        return *vpnController;
    }
    // The toasts of important notifications, started over the list the backend gives.
    NotificationAlertController &alerts()
    {
        // The live updates are made first and kept as a member, because the controller gets only a
        // plain pointer to them.
        if (!alertController) {
            AccountLiveUpdatesOptions live;
            live.http = backendClientOptions(BackendClientProfile::changeFeed, backend.origin());
            liveUpdates = std::make_unique<AccountLiveUpdates>(std::move(live));
            NotificationAlertControllerOptions options;
            options.inbox.http = backendClientOptions(BackendClientProfile::inbox, backend.origin());
            options.settings = store.get();
            options.liveUpdates = liveUpdates.get();
            options.imageUri = QStringLiteral("file:///opt/tovra/avatar.png");
            alertController = std::make_unique<NotificationAlertController>(std::move(options));
            // The start is run to its end, first poll included, so the backend's list has to be
            // set up before the first call of alerts(). What that list holds decides what counts
            // as already there when the next poll comes.
            settle(alertController->start([] {}));
        }
        return *alertController;
    }
    // The poll that the controller's timer starts, run to its end.
    void pollAlerts()
    {
        // Both conditions of the wait are needed. isPolling() is also false before the timer's
        // poll has begun, and the request count rises before the answer has been handled. With 1
        // request made so far, the wait ends once a 2nd has been sent and the controller is idle
        // again.
        const auto polls = [this] { return backend.requestsTo("GET", QStringLiteral("/api/notifications")).size(); };
        const auto before = polls();
        scheduler.advance(NotificationAlertController::kPollInterval);
        EXPECT_TRUE(pumpEventsUntil(scheduler, [&] { return polls() > before && !alerts().isPolling(); }));
    }
    AppUpdater &updater()
    {
        if (!updaterState) {
            AppUpdaterOptions options;
            options.settings = store.get();
            options.updateFolder = [this] { return dir.filePath(QStringLiteral("updates")); };
            auto made = std::make_unique<AppUpdater>(std::move(options));
            // The plain pointer is taken before the move. From the next line on AppUpdater owns
            // the object as its instance, so Client only borrows it and must not delete it.
            updaterState = made.get();
            AppUpdater::setInstanceForTests(std::move(made)); // the updates screen's
        }
        return *updaterState;
    }
    // Shows a screen in the client's window.
    template<typename Screen>
    Screen *show(Screen *screen)
    {
        // The window becomes the screen's owner, and the destructor deletes it from there. Qt
        // hides a widget when its parent changes, so show() has to come after this.
        screen->setParent(&window);
        screen->resize(window.size());
        window.show();
        screen->show();
        pump();
        return screen;
    }
    void pump()
    {
        // A fixed number of turns, meant for work already queued in this process. A reply from the
        // backend may take longer; settle() and pumpEventsUntil() are there for that.
        pumpEventTurns(scheduler, 30, /*flushDeletes=*/false);
        scheduler.runDue();
    }
    // Runs `task` to its end on the client's loop, which moves on only when pumped.
    void settle(QCoro::Task<void> task)
    {
        const SharedTask<void> running(std::move(task));
        // Until it ends, not for some turns: a reply from the backend takes real turns.
        EXPECT_TRUE(pumpEventsUntil(scheduler, [&] { return running.isDone(); }, /*flushDeletes=*/false));
        // isDone() says only that the task ended. Taking the finished task through runSync hands
        // its outcome to the caller, so a failure reaches outcomeOf() instead of being lost here.
        runSync(running.task());
    }
    // Taps a control of the window and says what its screen says.
    QString tap(QWidget *screen, const QString &name)
    {
        // The control is looked up in the whole window, while the message is read from the given
        // screen. If the name isn't found the expectation fails and no click is made, so a renamed
        // control shows up as a failed check and not as a crash.
        auto *control = window.findChild<QAbstractButton *>(name);
        EXPECT_NE(control, nullptr) << name.toStdString();
        if (control) {
            control->click();
            pump();
        }
        return currentSnackBarText(screen);
    }
    // A start of the client: the splash decides over the stored session and this
    // client's backend. Says what it opened, or its error text.
    QString start()
    {
        const QString next = openedBySplash(window, scheduler);
        pump();
        return next;
    }
    BackendHttpClientOptions http() const
    {
        // Only the address is set. The session hooks stay at their defaults, which the cases that
        // end a session need: they expect the stored session itself to be gone afterwards.
        BackendHttpClientOptions options;
        options.baseUrl = backend.origin();
        return options;
    }
    // The refresh token is derived from the access token, so "A1" is stored with "R-A1". Most
    // cases call it while the file still takes writes; the session store case makes it the refused
    // change itself.
    void signIn(const QString &access)
    {
        runSync(AuthLocalSession::setBackendSession(access, QStringLiteral("R-") + access, QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }

    // Members are destroyed in reverse order, so the platform, scheduler and backend outlast what
    // uses them, and the store outlasts the states below it. Keep anything that refers to the
    // store declared after it.
    FakePlatform platform;
    ManualScheduler scheduler;
    TempDir dir;
    FakeBackend backend;
    QString file;
    std::unique_ptr<JsonFileSettingsStore> store;
    QObject context;
    int reports = 0;
    std::unique_ptr<SplitTunnelingState> splitState;
    std::unique_ptr<LocalAccessState> accessState;
    std::unique_ptr<NotificationInbox> inboxState;
    std::unique_ptr<AccountLiveUpdates> liveUpdates;
    std::unique_ptr<NotificationAlertController> alertController;
    // Borrowed: the object belongs to AppUpdater once updater() has installed it.
    AppUpdater *updaterState = nullptr;
    // Shared with the controller, so that a case can read from connectedWith which server the
    // tunnel was really given.
    std::shared_ptr<FakeVpnService> vpnService = std::make_shared<FakeVpnService>();
    std::shared_ptr<VpnController> vpnController;
    // What the change gave its caller: a settings result, or an answer of its own.
    std::optional<SettingsWrite> result;
    QString answer;
    QWidget window;
    // Declared last, so it is set up before the constructor's body touches process-wide state and
    // is the first member destroyed after the destructor's body.
    ProcessWideStateGuard processWide;
};

// What the caller of a change got: a settings write is never thrown at it.
QString outcomeOf(Client &client, const std::function<void(Client &)> &change)
{
    // The same client goes through here twice, so what the first change left must be cleared or it
    // would pass for the second one's outcome.
    client.result.reset();
    client.answer.clear();
    try {
        // No case expects either of the exception texts below, so any throw fails the comparison
        // and the message shows what was thrown. The store's refusal is caught first to give it a
        // text of its own.
        change(client);
    } catch (const SettingsStoreError &error) {
        return QStringLiteral("threw the file's refusal: ") + QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        return QStringLiteral("failed: ") + QString::fromUtf8(error.what());
    }
    // A settings result takes precedence over an answer. A change that returns nothing and sets
    // neither counts as "done", which means only that it ended without throwing.
    if (client.result) {
        return client.result->saved() ? QStringLiteral("saved") : QStringLiteral("not saved");
    }
    return client.answer.isEmpty() ? QStringLiteral("done") : client.answer;
}

// Signed out in this run and at the next start, which reads the file anew: the file
// still names the session, but protected storage keeps none of its tokens.
bool signedOut(Client &c)
{
    const bool now = !runSync(AuthLocalSession::isAuthorized()) && !runSync(AuthLocalSession::getAccessToken());
    // A second store over the same file knows nothing of the removals that the running store holds
    // in memory, so it sees what a new process would see.
    JsonFileSettingsStore nextStart(c.file);
    c.platform.setSettingsStore(&nextStart);
    const bool next = !runSync(AuthLocalSession::isAuthorized()) && c.platform.protectedStorage.entries.isEmpty();
    // The client's store has to go back before returning: nextStart is a local, and the platform
    // would otherwise be left pointing at a destroyed object.
    c.platform.setSettingsStore(c.store.get());
    return now && next;
}

// Each row of the table runs on a Client of its own. The before step prepares it with a writable
// file, the bytes are recorded, and the change is made twice while writes fail, then once more on
// a screen where there is one. After that the test checks that the change is in force, the bytes
// are the same and one report was made. A new writer of the settings file is covered by adding a
// row.
TEST(UnsavedSettings, EveryWriterKeepsTheChangeForThisRunTellsItsCallerAndTheFileIsReportedOnce)
{
    struct Case {
        const char *name;
        // May be null when a fresh client is all the case needs.
        std::function<void(Client &)> before; // with a file that takes every write
        std::function<void(Client &)> change; // made twice, with a file that takes none
        QString outcome;                      // what the caller of the change gets
        // Runs on the same client once writes work again, but before the file is compared, so it
        // must not write to the settings file itself.
        std::function<bool(Client &)> inForce;
        // The change made once more on the screen that makes it, where there is one:
        // what that screen says.
        std::function<QString(Client &)> onScreen = nullptr;
    };
    // The screens word this themselves, so a change of the text in the client has to be made here
    // too.
    const QString notSaved = QStringLiteral("The change was not saved: it applies until Tovra is closed.");
    const QString dnsKey = QString::fromLatin1(LocalSettingsState::kDnsModeKey);
    const QString serverKey = QString::fromLatin1(LocalSettingsState::kSelectedServerKey);
    VpnActiveProvision provision;
    provision.protocol = QStringLiteral("VLESS_REALITY");
    provision.allocationId = QStringLiteral("alloc-1");
    provision.ownerUserId = QStringLiteral("u1");
    provision.pending = true;
    const std::vector<Case> cases = {
        {"local settings", [](Client &c) { c.settings(); },
         [](Client &c) { c.result = runSync(c.settings().setDnsMode(LocalDnsMode::cloudflare)); }, QStringLiteral("not saved"),
         [&](Client &c) {
             // The store must give the new value as well as the state object, since other parts,
             // such as the VPN controller, are built over the store and not over this state.
             return c.settings().dnsMode() == LocalDnsMode::cloudflare
                    && c.store->getString(dnsKey) == QStringLiteral("cloudflare");
         },
         [](Client &c) {
             SettingsContentOptions options;
             options.serversRepository = [] { return std::shared_ptr<ServersRepository>(); };
             // The address lookups go to a path on the test's own backend, so showing the tab
             // sends nothing to a public service.
             const QUrl nowhere(c.backend.origin() + QStringLiteral("/nowhere"));
             options.ipCheck = std::make_shared<IpCheckService>(IpCheckServices{nowhere, nowhere, nowhere});
             options.filteringScreen = [] { return new QWidget; };
             auto *tab = c.show(new SettingsContent(nullptr, options));
             QCheckBox *autoConnect = nullptr;
             if (QWidget *row = c.window.findChild<QWidget *>(QStringLiteral("settings-switch-tile-Auto-connect"))) {
                 autoConnect = row->findChild<QCheckBox *>(QStringLiteral("settingsSwitch"));
             }
             EXPECT_NE(autoConnect, nullptr);
             if (!autoConnect) {
                 // An empty text differs from the expected sentence, so the case fails without
                 // touching the missing switch.
                 return QString();
             }
             autoConnect->click();
             c.pump();
             EXPECT_TRUE(c.settings().autoConnect());
             // This tab shows the refusal as its own error text, not in a snack bar, so tap()
             // would not find it.
             return tab->errorText().value_or(QString());
         }},
        {"server choice", [](Client &c) { c.settings(); },
         [](Client &c) { c.result = runSync(c.settings().setDefaultServer(LocalDefaultServer::germany)); },
         QStringLiteral("not saved"),
         [&](Client &c) {
             // The settings store the server's display name, whereas changing the server of a live
             // tunnel in the next case stores the id "node_de_1" under the same key.
             return c.settings().defaultServer() == LocalDefaultServer::germany
                    && c.store->getString(serverKey) == QStringLiteral("Германия");
         }},
        {"server choice of the connected tunnel",
         [](Client &c) {
             detach(c.vpn().connect({}, QStringLiteral("VLESS_REALITY")), QStringLiteral("connect"));
             c.pump();
             // The case is about a tunnel that is already up, so a failed connection here would
             // make the rest meaningless.
             EXPECT_EQ(c.vpn().status(), VpnConnectionStatus::connected);
         },
         [](Client &c) { c.settle(c.vpn().changeServer(QStringLiteral("node_de_1"), {}, QStringLiteral("VLESS_REALITY"))); },
         QStringLiteral("done"),
         [&](Client &c) {
             // Three places must agree: the controller's choice, the server the tunnel was last
             // connected with, and the stored key.
             return c.vpn().selectedServer() == QStringLiteral("node_de_1")
                    && c.vpnService->connectedWith.last().serverId == QStringLiteral("node_de_1")
                    && c.store->getString(serverKey) == QStringLiteral("node_de_1");
         }},
        {"recovery intent of the connection", [](Client &c) { c.vpn(); },
         [](Client &c) { c.settle(c.vpn().connect({}, QStringLiteral("VLESS_REALITY"))); }, QStringLiteral("done"),
         [](Client &c) {
             // The tunnel comes back after a drop in this run, to what was connected.
             const std::optional<QString> intent = c.store->getString(VpnRecovery::kIntentKey);
             // The status is checked along with the stored intent, and the intent is tested for
             // presence before it is decoded.
             return c.vpn().status() == VpnConnectionStatus::connected && intent
                    && decodeVpnRecoveryIntent(*intent).protocol == QStringLiteral("VLESS_REALITY");
         }},
        {"split tunnelling", [](Client &c) { runSync(c.split().ensureLoaded()); },
         [](Client &c) { c.result = runSync(c.split().setActiveMode(SplitTunnelingMode::excludeFromVpn)); },
         QStringLiteral("not saved"),
         [](Client &c) { return c.split().config().activeMode == SplitTunnelingMode::excludeFromVpn; },
         [](Client &c) {
             c.settings(); // loaded, as the client's root loads it
             auto *screen = c.show(new FilteringScreen(c.split(), std::make_unique<NoAppsFound>()));
             return c.tap(screen, QStringLiteral("filteringModeExcludeFromVpn"));
         }},
        {"split tunnelling load that repairs",
         [](Client &c) {
             // The first run has the executable present, so the app and its rule are saved while
             // the file still takes writes. That gives the later load something to repair.
             SplitTunnelingState &split = c.split();
             const InstalledAppEntry app = runSync(
                 split.addManualInstalledApp(QStringLiteral("Steam"), QStringLiteral("C:\\Games\\steam.exe")));
             (void)runSync(split.addUserAppRule(app, SplitTunnelingMode::includeToVpn));
             EXPECT_EQ(split.visibleIncludeAppRules().size(), 1);
             c.splitState.reset(); // the next start, where the executable is gone
             // This first call after the reset fixes the answer to "not there". The later split()
             // calls pass true by default but get this same object.
             c.split(false);
         },
         [](Client &c) { runSync(c.split().ensureLoaded()); }, QStringLiteral("done"),
         [](Client &c) { return c.split().loaded() && c.split().visibleIncludeAppRules().isEmpty(); }},
        {"session store", nullptr, [](Client &c) { c.signIn(QStringLiteral("A1")); }, QStringLiteral("done"),
         [](Client &c) {
             // The whole session stands for this run; protected storage keeps nothing of it.
             return runSync(AuthLocalSession::isAuthorized())
                    && runSync(AuthLocalSession::getAccessToken()) == QStringLiteral("A1")
                    && runSync(AuthLocalSession::getCurrentUserId()) == QStringLiteral("u1")
                    && !c.platform.protectedStorage.entries.values().contains(QStringLiteral("A1"));
         }},
        {"device identity", nullptr,
         [](Client &) { runSync(BackendDeviceIdentity::loadForAccount(QStringLiteral("ann@example.com"))); },
         QStringLiteral("done"),
         [](Client &) {
             // The two loads are compared with each other: an identity that was made anew on each
             // load because the file refused it would give two different ids.
             const BackendDeviceIdentity first =
                 runSync(BackendDeviceIdentity::loadForAccount(QStringLiteral("ann@example.com")));
             const BackendDeviceIdentity again =
                 runSync(BackendDeviceIdentity::loadForAccount(QStringLiteral("ann@example.com")));
             return !first.installationId.isEmpty() && first.installationId == again.installationId
                    && first.publicKey == again.publicKey;
         }},
        {"access cache",
         [](Client &c) {
             c.signIn(QStringLiteral("A0"));
             // The refresh needs both answers: the user, and the subscription with its access. The
             // 12 days given here are what the check expects to see.
             c.backend.onJson("GET", "/api/auth/me", 200,
                              Json{{"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"trialUsed", false}}}});
             c.backend.onJson("GET", "/api/subscriptions/me", 200,
                              Json{{"subscription", {{"id", "sub_1"}, {"plan", "PREMIUM"}, {"status", "ACTIVE"}}},
                                   {"access", {{"isActive", true}, {"daysLeft", 12}}}});
         },
         [](Client &c) { runSync(c.access().refresh()); }, QStringLiteral("done"),
         [](Client &c) {
             return !c.access().errorCode() && c.access().daysLeft() == 12 && c.access().hasActiveSubscription();
         }},
        {"notification reads",
         [](Client &c) {
             c.signIn(QStringLiteral("A0"));
             c.backend.onJson("GET", "/api/notifications", 200, Json{{"items", Json::array({unreadItem("n1")})}});
             // The inbox is open, so refreshing it marks the listed item as read and sends that to
             // the backend, which has to accept it.
             c.backend.onJson("POST", "/api/notifications/read/n1", 200, "{}");
         },
         [](Client &c) { runSync(c.inbox().refresh()); }, QStringLiteral("done"),
         [](Client &c) { return c.inbox().locallyReadIds().contains(QStringLiteral("n1")) && c.inbox().unreadCount() == 0; }},
        {"alerts already shown",
         [](Client &c) {
             c.signIn(QStringLiteral("A0"));
             c.settings();
             c.backend.onJson("GET", "/api/notifications", 200, Json{{"items", Json::array()}});
             c.alerts(); // the first poll: nothing to show yet
             // Replaces the empty list after the first poll, so "a1" is new to the polls that
             // follow. Two polls then see it, and a single toast shows that the mark was
             // remembered.
             c.backend.onJson("GET", "/api/notifications", 200, Json{{"items", Json::array({unreadItem("a1")})}});
         },
         [](Client &c) { c.pollAlerts(); }, QStringLiteral("done"),
         [](Client &c) {
             // Shown once: the mark the file did not take holds for this run.
             return c.platform.toasts.shown.size() == 1
                    && c.store->getStringList(NotificationAlertController::seenSetKey(QStringLiteral("u1")))
                           .value_or(QStringList())
                           .contains(QStringLiteral("a1"));
         }},
        {"updater", nullptr, [](Client &c) { c.result = runSync(c.updater().setAutomaticDownloads(true)); },
         QStringLiteral("not saved"),
         [](Client &c) {
             // The stored value is an optional, so comparing it with true also fails when the key
             // is missing.
             return c.updater().automaticDownloads()
                    && c.store->getBool(QString::fromLatin1(AppUpdater::kAutoDownloadKey)) == true;
         },
         [](Client &c) {
             c.settings();
             c.updater();
             auto *screen = c.show(new AppUpdatesScreen([]() -> QCoro::Task<bool> { co_return false; }));
             // Off, then on again: said each time.
             const QString off = c.tap(screen, QStringLiteral("appUpdatesAutoDownload"));
             // The first message is removed so that the second tap can't be credited with it.
             // Downloads were already on after the change, so the two taps go off and on again and
             // leave them on for the check.
             hideCurrentSnackBar(screen);
             c.pump();
             const QString on = c.tap(screen, QStringLiteral("appUpdatesAutoDownload"));
             // Equal messages are returned once, to be compared with the expected sentence.
             // Different ones are joined, so the failure shows both.
             return off == on ? on : off + QStringLiteral(" / ") + on;
         }},
        {"sign-in",
         [](Client &c) {
             // The backend names its own installation id for the device. The check looks for this
             // "srv-inst-1", which shows that the client took over the id it was given.
             c.backend.onJson("POST", "/api/auth/login", 200,
                              Json{{"accessToken", "A1"},
                                   {"refreshToken", "R1"},
                                   {"user", {{"id", "u1"}, {"email", "ann@example.com"}, {"username", "ann"}}},
                                   {"device", {{"id", "d1"}, {"installationId", "srv-inst-1"}}}});
         },
         [](Client &c) {
             BackendHttpClientOptions options;
             options.baseUrl = c.backend.origin();
             runSync(BackendAuthService(options).login(QStringLiteral("ann@example.com"), QStringLiteral("password1")));
         },
         QStringLiteral("done"),
         [](Client &c) {
             // Signed in for this run with the identity the file did not take.
             return c.backend.requests().size() == 2 && runSync(AuthLocalSession::isAuthorized())
                    && runSync(AuthLocalSession::getAccessToken()) == QStringLiteral("A1")
                    && runSync(BackendDeviceIdentity::loadForAccount(QStringLiteral("ann@example.com"))).installationId
                           == QStringLiteral("srv-inst-1")
                    && !c.platform.protectedStorage.entries.values().contains(QStringLiteral("A1"));
         }},
        {"provision record", nullptr, [&](Client &c) { VpnProvisionStore(*c.store).write(provision); },
         QStringLiteral("done"), [&](Client &c) { return VpnProvisionStore(*c.store).read() == provision; }},
        {"plan configuration", [](Client &c) { runSync(c.access().ensureLoaded()); },
         [](Client &c) { c.result = runSync(c.access().savePremiumCustomConfig(5, 30)); }, QStringLiteral("not saved"),
         [](Client &c) {
             // The 5 is the device limit passed to savePremiumCustomConfig(5, 30). The first
             // operand keeps an absent configuration from being dereferenced.
             return c.access().premiumCustomConfig() && c.access().premiumCustomConfig()->devicesLimit() == 5;
         }},
        {"plan configuration at sign-out",
         [](Client &c) { (void)runSync(c.access().savePremiumCustomConfig(5, 30)); },
         [](Client &c) { runSync(c.access().resetDemoAccess()); }, QStringLiteral("done"),
         [](Client &c) { return !c.access().premiumCustomConfig() && !c.access().premiumSelectionExplicit(); }},
        // Every clear of the session: its removals hold for this run and protected
        // storage keeps no token, so the session is gone and the clear is done.
        {"session clear", [](Client &c) { c.signIn(QStringLiteral("A1")); },
         [](Client &) { runSync(AuthLocalSession::clear()); }, QStringLiteral("done"), signedOut},
        {"start whose saved session the backend refuses",
         [](Client &c) {
             c.signIn(QStringLiteral("A1"));
             // The saved token is refused and then so is its refresh, which leaves the splash no
             // way to keep the session. With a refresh that worked, the start would not end at
             // sign-in.
             c.backend.onJson("GET", "/api/auth/me", 401, R"({"code":"UNAUTHORIZED"})");
             c.backend.onJson("POST", "/api/auth/refresh", 401, R"({"code":"REFRESH_INVALID"})");
         },
         [](Client &c) { c.answer = c.start(); }, QStringLiteral("sign-in"), signedOut},
        {"sign-out",
         [](Client &c) {
             c.signIn(QStringLiteral("A1"));
             c.backend.onJson("POST", "/api/auth/logout", 200, "{}");
         },
         [](Client &c) {
             // The profile tab leaves whatever the backend said; a sign-out that throws it logs as failed.
             (void)runSync(BackendAuthService(c.http()).logout());
             // Set only when logout() returned; if it throws, outcomeOf() gives the failure
             // instead. The second sign-out has no session left to end, which is why the check
             // wants a single logout request over both.
             c.answer = QStringLiteral("signed out");
         },
         QStringLiteral("signed out"),
         [](Client &c) { return c.backend.requestsTo("POST", QStringLiteral("/api/auth/logout")).size() == 1 && signedOut(c); }},
        {"new password",
         [](Client &c) {
             c.signIn(QStringLiteral("A1"));
             c.backend.onJson("POST", "/api/auth/password-recovery/code/confirm", 200, Json{{"success", true}});
         },
         [](Client &c) {
             // Confirming a new password ends the stored session too, so the outcome here says
             // only that the call returned, and signedOut() checks the rest.
             runSync(BackendEmailAuthService(c.http()).confirmPasswordRecovery(
                 QStringLiteral("123456"), QStringLiteral("ann@example.com"), QStringLiteral("password1")));
         },
         QStringLiteral("done"), signedOut},
        {"session the backend ends",
         [](Client &c) {
             c.signIn(QStringLiteral("A1"));
             c.backend.onJson("GET", "/api/subscriptions/me", 401, R"({"code":"UNAUTHORIZED"})");
             c.backend.onJson("POST", "/api/auth/refresh", 401, R"({"code":"REFRESH_INVALID"})");
         },
         [](Client &c) {
             // Only the backend's error answer is turned into an outcome. Any other exception goes
             // on to outcomeOf() and fails the comparison there.
             try {
                 (void)runSync(BackendHttpClient(c.http()).get(QStringLiteral("/api/subscriptions/me")));
             } catch (const BackendApiException &error) {
                 c.answer = QStringLiteral("HTTP %1").arg(error.statusCode()); // ended, then none to send
             }
         },
         QStringLiteral("HTTP 401"), signedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each round, so the next case starts with its own store, backend
        // and clock.
        auto client = std::make_unique<Client>();
        // An assertion, not an expectation: a request left over from an earlier case would make
        // the results of all later ones unreliable.
        ASSERT_EQ(BackendHttpClient::requestsInFlight(), 0) << "a request of an earlier case runs on";
        if (c.before) {
            c.before(*client);
        }
        // Taken after the before step, whose writes are meant to reach the file, so only what the
        // refused changes do is compared.
        const QByteArray before = fileBytes(client->file);
        // The report is process-wide state. If it were already made, the refused writes below
        // might add none and the count of one would prove nothing.
        ASSERT_FALSE(UnusableSettingsFile::instance().isReported());
        {
            // Writes fail for as long as this object lives. The block ends before the checks,
            // which run with normal writes again.
            const FileTakesNoWrite full;
            EXPECT_EQ(outcomeOf(*client, c.change), c.outcome);
            EXPECT_EQ(outcomeOf(*client, c.change), c.outcome) << "the same change again";
            if (c.onScreen) {
                EXPECT_EQ(c.onScreen(*client), notSaved) << "what the screen says";
            }
        }
        EXPECT_TRUE(c.inForce(*client)) << "the running client uses the change";
        // Compared after inForce has run with writes allowed, so this also catches a read that
        // quietly saves the pending change.
        EXPECT_EQ(fileBytes(client->file), before) << "the file stays as it was";
        EXPECT_EQ(client->reports, 1) << "the file is reported once";
        EXPECT_EQ(UnusableSettingsFile::path(), client->file) << "with where it is";
    }
}

} // namespace
} // namespace tovra
