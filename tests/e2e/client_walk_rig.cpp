/*
 * Drives the real client window through whole user journeys, such as sign-up, connecting, support
 * and exit, by clicking and typing into widgets found by object name or text. The constructor and
 * start() redirect home folders, Windows folders, backend origin, keyring, file picker and toasts
 * to test doubles, and have to run before any step. A step acts through _click and _type, then
 * waits in _pumpUntil, which runs the event loop until a condition on the widgets, the VPN
 * controller or the simulated Windows holds. Steps that change the tunnel record its credentials
 * and engine pid, which exitThroughTray and the secret scans use later. Steps depend on the state
 * left by earlier ones, so their order in a test matters.
 */
#include "tests/e2e/client_walk_rig.h"

#include "app/app_startup.h"
#include "core/api/backend_http_client.h"
#include "core/updates/app_updater.h"
#include "core/vpn/model/vpn_diagnostics.h"
#include "core/vpn/vpn_controller.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "features/auth/data/auth_local_session.h"
#include "features/notifications/presentation/notification_bell_button.h"
#include "features/profile/presentation/profile_screen.h"
#include "features/settings/data/ip_check.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "platform/dbus_toast_notifier.h"
#include "platform/platform_services.h"
#include "runner/host_window.h"
#include "shared/widgets/motion.h"
#include "tests/core/vpn/windows/standin_engine.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/text_fit.h"

#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tovra {

namespace {

// Overrides of the production services the entry point installs: protected storage
// without a secret service, a file picker that answers, toasts on the private bus.
FakeProtectedStorage *walkProtectedStorage = nullptr;
FakeFilePicker *walkFilePicker = nullptr;
// Stays null until start() has made the notifier; _applicationMain keeps the production toasts
// while it is null.
ToastNotifier *walkToasts = nullptr;

// Generous: only keeps a broken run from hanging (health polls run every 5 s,
// the staff answer comes after a few seconds, a long poll holds up to 20 s).
constexpr qint64 kStepCap = 90000;

// Points the process environment at the test's folder, so it has to run before the client looks up
// its paths. HOME is the temp folder itself, and each XDG variable gets a subfolder named after it
// in lower case: XDG_DATA_HOME becomes <home>/xdg_data_home, the path start() writes
// preferences.json under.
void pointHomeAt(const TempDir &home)
{
    const QStringList vars = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    for (const QString &name : vars) {
        const QString folder = name == QLatin1String("HOME") ? home.path() : home.filePath(name.toLower());
        QDir().mkpath(folder);
        qputenv(name.toLocal8Bit(), folder.toLocal8Bit());
    }
    // The XDG convention wants the runtime folder to be accessible to its owner alone, and mkpath
    // follows the umask instead.
    QFile::setPermissions(home.filePath(QStringLiteral("xdg_runtime_dir")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Reads text from labels and buttons and gives an empty string for other widgets, so
// _visibleWithText and _shownTexts do not see line edits or custom-painted text.
QString labelText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        return label->text();
    }
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        return button->text();
    }
    return {};
}

} // namespace

// An empty windowsFolder puts the simulated Windows inside this rig's own home; a given one lets
// several client processes share it in turn. An empty backendOrigin makes start() launch a
// backend. The initialiser of _vpnWindows calls _home.filePath, so _home has to be declared before
// it.
ClientWalkRig::ClientWalkRig(const Shared &shared)
    : _origin(shared.backendOrigin)
    , _vpnWindows(shared.windowsFolder.isEmpty() ? _home.filePath(QStringLiteral("windows")) : shared.windowsFolder,
                  test::standinExecutableFolder())
    , _screens(qEnvironmentVariable("TOVRA_E2E_SCREENS"))
{
    // _applicationMain is passed to the window as a plain function and has no rig to ask, so the
    // doubles reach it through these file-level pointers. They hold one rig's members, which means
    // one live rig per process at a time.
    walkProtectedStorage = &_protectedStorage;
    walkFilePicker = &_filePicker;
}

ClientWalkRig::~ClientWalkRig()
{
    // The window goes first, and its deferred deletes are flushed while the doubles still exist,
    // since widgets being torn down may still use the services behind these pointers. Only then
    // are the pointers cleared.
    _window.reset();
    _flushDeletes();
    walkProtectedStorage = nullptr;
    walkFilePicker = nullptr;
    walkToasts = nullptr;
    qunsetenv("LOCALAPPDATA");
    qunsetenv("ProgramData");
}

// Runs the client's own entry point first and overrides afterwards, because the entry point
// installs the production services and would replace doubles set earlier. Its exit code is passed
// on unchanged.
int ClientWalkRig::_applicationMain(Engine *engine, int, const char *const *)
{
    const int code = runApplicationEntryPoint(engine);
    // Works on a copy of the installed set and changes up to three members, so the remaining
    // services stay the production ones.
    PlatformServices services = platformServices();
    services.protectedStorage = walkProtectedStorage;
    services.filePicker = walkFilePicker;
    if (walkToasts) {
        services.toasts = walkToasts;
    }
    installPlatformServices(services);
    return code;
}

// Prepares the surroundings from the outside in: environment, preferences, backend, notification
// bus, process-wide origins, and the window last. The window has to come last because the client
// reads the rest as it comes up. A failed ASSERT returns from this method alone, so callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop the test.
void ClientWalkRig::start()
{
    pointHomeAt(_home);
    // The VPN diagnostics log goes to the runtime folder under ProgramData, as on Windows.
    qputenv("LOCALAPPDATA", _vpnWindows.localAppData().toLocal8Bit());
    qputenv("ProgramData", _vpnWindows.programData().toLocal8Bit());
    const QString theme = qEnvironmentVariable("TOVRA_E2E_THEME", QStringLiteral("dark"));
    // The language is pinned to English because the steps compare visible texts such as
    // "Protected" or "Signing out…". With TOVRA_E2E_THEME unset the theme is "dark", the same
    // default copyDiagnosticsReport expects in the report.
    _home.writeFile(QStringLiteral("xdg_data_home/Tovra/Tovra/preferences.json"),
                    QStringLiteral(R"({"settings_language":"en","settings_theme_mode":"%1"})").arg(theme).toUtf8());
    // Old pictures are removed because the file names carry a running number: a shorter or
    // reordered walk would otherwise leave shots of an earlier run among its own.
    if (!_screens.isEmpty()) {
        QDir().mkpath(_screens);
        for (const QString &old : QDir(_screens).entryList({QStringLiteral("*.png")}, QDir::Files)) {
            QFile::remove(QDir(_screens).filePath(old));
        }
    }

    // An origin passed to the constructor leaves _backend unstarted. signUp reads the e-mail code
    // from _backend's output and signOutWithTheBackendDown freezes it, so both belong in walks
    // where the rig runs its own backend.
    if (_origin.isEmpty()) {
        QString error;
        ASSERT_TRUE(_backend.start(error)) << error.toStdString();
        _origin = _backend.origin;
    }

    _bus = std::make_unique<PrivateDBusSession>();
    ASSERT_TRUE(_bus->isRunning()) << "dbus-daemon is needed for the notification service";
    // The service and the client's notifier use separate connections to the same private bus, so a
    // toast really crosses D-Bus before it is recorded. The service is registered before the
    // notifier is made.
    _notifications = std::make_unique<RecordingNotificationService>(_bus->connect(QStringLiteral("walk-notifications")),
                                                                    QStringList{QStringLiteral("body")});
    ASSERT_TRUE(_notifications->registerOnBus());
    _toasts = std::make_unique<DBusToastNotifier>(_bus->connect(QStringLiteral("walk-client")));
    // Has to be set before _buildWindow, since _applicationMain reads the pointer when the client
    // starts.
    walkToasts = _toasts.get();

    _pointTheClientAtTheBackend();
    ASSERT_NO_FATAL_FAILURE(_buildWindow());
    // Waits for the tray icon as well as the sign-in screen, because exitThroughTray later relies
    // on the tray to hide and end the window.
    ASSERT_TRUE(_pumpUntil([&] { return _window->trayIconAdded() && _visible<QWidget>(QStringLiteral("authScreen")); }))
        << "the splash hands over to sign-in";
    snapshot(QStringLiteral("sign-in"));
}

// Sets process-wide defaults that the client picks up while it is being built. It is therefore
// called before _buildWindow in start(), and again in restart() after the process-wide state was
// reset.
void ClientWalkRig::_pointTheClientAtTheBackend()
{
    BackendHttpClient::setDefaultOriginForTests(_origin);
    AppUpdater::setDefaultOriginForTests(_origin);
    // The three IP check services live under one path of the backend, for instance
    // /dev/ip-check/geo/json/ for the first. That is why checkIp expects the host of _origin as
    // the source of the answer.
    const QString ipCheck = _origin + QStringLiteral("/dev/ip-check/");
    IpCheckServices::setBuiltInForTests(IpCheckServices{QUrl(ipCheck + QStringLiteral("geo/json/")),
                                                          QUrl(ipCheck + QStringLiteral("geo-connection/")),
                                                          QUrl(ipCheck + QStringLiteral("echo/?format=json"))});
    _vpnWindows.install();
}

// The first call creates the host window and configures it; a later call, from restart(), finds it
// in place and runs build alone on the same object.
void ClientWalkRig::_buildWindow()
{
    if (!_window) {
        _window = std::make_unique<HostWindow>(EngineProject::fromDataFolder(_home.path()), &ClientWalkRig::_applicationMain);
        // A test display often has no system tray. Answering true keeps the tray path in use,
        // which start() and exitThroughTray both wait on.
        _window->setTrayAvailabilityProbe([] { return true; });
        _window->setQuitWhenDestroyed(true);
    }
    ASSERT_TRUE(_window->build(QStringLiteral("Tovra"), QPoint(0, 0), QSize(390, 860)));
}

// Qt does not deliver DeferredDelete from a plain processEvents call made outside an event loop,
// so the deletes are sent explicitly. Destroying one object can post further events and deletes,
// hence the repeated rounds rather than a single pass.
void ClientWalkRig::_flushDeletes()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// ---- account -----------------------------------------------------------------

void ClientWalkRig::signUp(const QString &email, const QString &login, const QString &password)
{
    // Registered before it is typed, so the later scans of the client's files and of the
    // diagnostics report look for it.
    _secrets.add(QStringLiteral("password"), password);
    _click(_visible<QAbstractButton>(QStringLiteral("auth-create-account")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("registrationScreen")); }));
    _type(_visible<QLineEdit>(QStringLiteral("registration-email")), email);
    _type(_visible<QLineEdit>(QStringLiteral("registration-login")), login);
    _type(_visible<QLineEdit>(QStringLiteral("registration-password")), password);
    _type(_visible<QLineEdit>(QStringLiteral("registration-repeat-password")), password);
    _click(_visible<QCheckBox>(QStringLiteral("registration-terms")));
    snapshot(QStringLiteral("registration"));
    _click(_visible<QAbstractButton>(QStringLiteral("registration-submit")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("emailCodeEntryScreen")); }));

    // The code screen shows once the backend took the request and logged the code.
    QString code;
    // The address is lowered to match the form in the backend's log and escaped because a dot or
    // plus sign in it would act as a pattern. The six digits are the pattern's one capture group.
    ASSERT_TRUE(_backend.waitForLine(QRegularExpression(QStringLiteral("email-verification code for ") +
                                                        QRegularExpression::escape(email.toLower()) +
                                                        QStringLiteral(": (\\d{6})")),
                                     code));
    _secrets.add(QStringLiteral("e-mail code"), code);
    snapshot(QStringLiteral("email-code"));
    // The field is kept in a variable since Return has to go to the same widget that received the
    // code; the key press submits it without a button.
    QLineEdit *field = _visible<QLineEdit>(QStringLiteral("email-code"));
    _type(field, code);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(_pumpUntil([&] { return _shell() != nullptr; })) << "registration ends in the signed-in shell";
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("homeScreen")); }));
    snapshot(QStringLiteral("home-after-registration"));
}

void ClientWalkRig::signOut()
{
    openTab(MainShellScreen::profile);
    _click(_visible<QAbstractButton>(QStringLiteral("profileSignOut")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QAbstractButton>(QStringLiteral("profileSignOutConfirm")); }));
    _click(_visible<QAbstractButton>(QStringLiteral("profileSignOutConfirm")));
    // Seeing the sign-in screen is not enough: the shell must be destroyed too, or a following
    // step could still find widgets of the signed-out account.
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("authScreen")) && !_shell(); }));
}

void ClientWalkRig::signIn(const QString &email, const QString &password)
{
    _type(_visible<QLineEdit>(QStringLiteral("auth-email")), email);
    _type(_visible<QLineEdit>(QStringLiteral("auth-password")), password);
    snapshot(QStringLiteral("sign-in-filled"));
    _click(_visible<QAbstractButton>(QStringLiteral("auth-sign-in")));
    ASSERT_TRUE(_pumpUntil([&] { return _shell() && _visible<QWidget>(QStringLiteral("homeScreen")); }));
    // The home screen can appear before the tokens reach the keyring. Without this wait the reads
    // below could return empty strings, and the scans would have no token to look for.
    ASSERT_TRUE(_pumpUntil([&] {
        return _protectedStorage.entries.contains(QString::fromLatin1(AuthLocalSession::kAccessTokenKey));
    }));
    _secrets.add(QStringLiteral("access token"),
                 _protectedStorage.entries.value(QString::fromLatin1(AuthLocalSession::kAccessTokenKey)));
    _secrets.add(QStringLiteral("refresh token"),
                 _protectedStorage.entries.value(QString::fromLatin1(AuthLocalSession::kRefreshTokenKey)));
    snapshot(QStringLiteral("home-signed-in"));
}

// Checks that a silent backend cannot hold the user in the shell. The backend is frozen once the
// profile tab is open and is not thawed here, so steps that need its answers have to come before
// this one.
void ClientWalkRig::signOutWithTheBackendDown()
{
    openTab(MainShellScreen::profile);
    ASSERT_TRUE(_backend.freeze());
    _click(_visible<QAbstractButton>(QStringLiteral("profileSignOut")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QAbstractButton>(QStringLiteral("profileSignOutConfirm")); }));
    _click(_visible<QAbstractButton>(QStringLiteral("profileSignOutConfirm")));
    // Also ends when the shell is already gone, so that a sign-out which skips the message fails
    // at the check below at once instead of after the 90 seconds of kStepCap.
    ASSERT_TRUE(_pumpUntil([&] { return _snackText() == QStringLiteral("Signing out…") || !_shell(); }));
    EXPECT_EQ(_snackText(), QStringLiteral("Signing out…")) << "the wait shows while the backend says nothing";
    snapshot(QStringLiteral("signing-out-backend-down"));
    // Bounded by the client's own limit on the call, well below the backend
    // client's default, which held the user before.
    const qint64 bound = 2 * ProfileScreen::kSignOutTimeout.count();
    // Uses its own bound of twice the client's sign-out timeout in place of kStepCap, under which
    // a much slower sign-out would still pass.
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("authScreen")) && !_shell(); }, bound))
        << "the unanswered logout held the user on the shell";
    // Both tokens have to leave the keyring although the backend did not confirm the logout;
    // otherwise the next start could restore the session.
    EXPECT_FALSE(_protectedStorage.entries.contains(QString::fromLatin1(AuthLocalSession::kAccessTokenKey)));
    EXPECT_FALSE(_protectedStorage.entries.contains(QString::fromLatin1(AuthLocalSession::kRefreshTokenKey)));
    EXPECT_TRUE(_visible<QAbstractButton>(QStringLiteral("auth-sign-in")));
    snapshot(QStringLiteral("signed-out-backend-down"));
}

void ClientWalkRig::restart()
{
    // The first run has ended its window and its engine. The host window object
    // stays: the real platform services hold on to the first one for the
    // process's life, as a process has one window.
    ASSERT_TRUE(_window && !_window->isCreated());
    // Pending deletes of the first run are carried out before the reset, so that their destructors
    // do not touch the fresh process-wide state.
    _flushDeletes();
    // Nothing else of the first run is left but its files and the keyring.
    ProcessWideStateGuard::resetAll();
    _pointTheClientAtTheBackend();
    ASSERT_NO_FATAL_FAILURE(_buildWindow());
    // The session can come back because _protectedStorage belongs to the rig and keeps its tokens
    // across the restart, just as a keyring outlives a process.
    ASSERT_TRUE(_pumpUntil([&] { return _shell() && _visible<QWidget>(QStringLiteral("homeScreen")); }))
        << "the second start restores the session";
    EXPECT_FALSE(_visible<QWidget>(QStringLiteral("authScreen")));
    snapshot(QStringLiteral("restarted-home"));
}

// ---- screens -----------------------------------------------------------------

::testing::AssertionResult ClientWalkRig::shows(const QStringList &texts)
{
    // Both lists live outside the condition and are rebuilt on each poll, so a failure message
    // shows what was on screen at the last look. Texts are compared whole: "Auto" does not match a
    // label "Auto-select". An empty list of texts succeeds immediately.
    QStringList shown;
    QStringList missing;
    // A tab fills in as its data comes.
    if (_pumpUntil([&] {
            shown = _shownTexts();
            missing.clear();
            for (const QString &text : texts) {
                if (!shown.contains(text)) {
                    missing << text;
                }
            }
            return missing.isEmpty();
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not shown: \"" << missing.join(QStringLiteral("\", \"")).toStdString()
                                         << "\"; shown: \"" << shown.join(QStringLiteral("\", \"")).toStdString() << '"';
}

// Gives an empty string both when the badge is blank and when the bell is not visible. Callers
// that turn it into a number get 0 in either case.
QString ClientWalkRig::bellBadge() const
{
    auto *bell = _visible<NotificationBellButton>(QStringLiteral("notificationBell"));
    return bell ? bell->badgeText() : QString();
}

void ClientWalkRig::openTab(MainShellScreen::Tab tab)
{
    MainShellScreen *shell = _shell();
    ASSERT_NE(shell, nullptr);
    auto *navigation = shell->findChild<QWidget *>(QStringLiteral("mainShellNavigation"));
    ASSERT_NE(navigation, nullptr);
    const QList<QToolButton *> destinations = navigation->findChildren<QToolButton *>();
    // The button is picked by position, so an extra tool button in the navigation would shift the
    // tabs. The count check catches that before the wrong one is clicked, and keeps the index
    // within the list.
    ASSERT_EQ(destinations.size(), MainShellScreen::kTabCount);
    _click(destinations.at(tab));
    ASSERT_TRUE(_pumpUntil([&] { return shell->selectedIndex() == tab && shell->tab(tab)->isVisible(); }));
    // Indexed by the tab's enum value, so a new tab needs its name here at the matching position.
    static const char *const names[] = {"tab-home", "tab-plans", "tab-settings", "tab-profile"};
    snapshot(QString::fromLatin1(names[tab]));
}

void ClientWalkRig::openNotificationsAndBack()
{
    _click(_visible<QWidget>(QStringLiteral("notificationBell")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("notificationsScreen")); }));
    // A new account starts with the one notice the backend has for everyone.
    ASSERT_TRUE(_pumpUntil([&] { return !_shownNotificationTitles().isEmpty(); }));
    // Compares the whole list, so this step fits a new account before support has replied; after
    // openSupportTicketAndReceiveAnswer the inbox holds two titles.
    EXPECT_EQ(_shownNotificationTitles(), QStringList{QStringLiteral("Subscription expires soon")});
    snapshot(QStringLiteral("notifications"));
    _back(QStringLiteral("notifications"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("notificationsScreen")); }));
    // The badge may clear a little after the screen closes, so the check polls instead of reading
    // once.
    EXPECT_TRUE(_pumpUntil([&] { return bellBadge().isEmpty(); }))
        << "what the inbox showed counts as read; the bell shows " << bellBadge().toStdString();
}

// Needs a signed-in shell, since _vpn() gives null without one. It goes from the home tab to the
// catalogue, clicks the server and confirms that home took over the choice.
void ClientWalkRig::pickServer(const QString &name)
{
    openTab(MainShellScreen::home);
    // The controller settles its first status read before a server can be chosen.
    ASSERT_TRUE(_pumpUntil([&] { return !_vpn()->state().isBusy(); }))
        << "operation " << _vpn()->activeOperationId() << " pending " << _vpn()->pendingOperationCount();
    _click(_visible<QWidget>(QStringLiteral("home-server-select-button")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("serversScreen")); }));
    QWidget *card = nullptr;
    // The condition also stores the card it found for the click below. The message, including the
    // lambda that takes a picture of the catalogue, is evaluated only when the wait fails, so a
    // normal run makes no such shot.
    ASSERT_TRUE(_pumpUntil([&] { return (card = _serverCard(name)) != nullptr; }))
        << "the catalogue shows " << name.toStdString() << "; it shows: " << [&] {
               snapshot(QStringLiteral("servers-missing"));
               return _shownServerNames().join(QStringLiteral(", ")).toStdString();
           }();
    snapshot(QStringLiteral("servers"));
    _click(card);
    // Home may show more than the bare name in this label, so containing the name is enough here,
    // while _serverCard compares the whole text.
    ASSERT_TRUE(_pumpUntil([&] {
        auto *shown = _visible<QLabel>(QStringLiteral("home-server-name"));
        return !_visible<QWidget>(QStringLiteral("serversScreen")) && shown && shown->text().contains(name);
    })) << "home shows the chosen server: " << [&] {
        auto *shown = _visible<QLabel>(QStringLiteral("home-server-name"));
        return shown ? shown->text().toStdString() : std::string("(none)");
    }();
    snapshot(QStringLiteral("server-picked"));
}

// ---- VPN -----------------------------------------------------------------------

void ClientWalkRig::connect()
{
    openTab(MainShellScreen::home);
    _click(_visible<QWidget>(QStringLiteral("home-connection-toggle-button")));
    // The first press has two valid outcomes: an account without access gets the trial offer,
    // while another one starts connecting. Waiting for either lets this step serve new and
    // existing accounts.
    ASSERT_TRUE(_pumpUntil([&] {
        return _visible<QAbstractButton>(QStringLiteral("home-trial-activate")) || _vpn()->status() != VpnConnectionStatus::disconnected;
    }));
    if (auto *activate = _visible<QAbstractButton>(QStringLiteral("home-trial-activate"))) {
        snapshot(QStringLiteral("trial-offer"));
        _click(activate);
        // With the trial granted (and auto-connect off) the user presses connect again.
        ASSERT_TRUE(_pumpUntil([&] {
            return !_visible<QWidget>(QStringLiteral("home-trial-dialog")) && !_vpn()->state().isBusy()
                && _homeStatus() == QLatin1String("Not protected");
        })) << "shown " << _homeStatus().toStdString();
        snapshot(QStringLiteral("trial-active"));
        // The button is a toggle, so it is pressed again only while the tunnel is down; a press on
        // a tunnel that has come up by itself would take it down.
        if (_vpn()->status() == VpnConnectionStatus::disconnected) {
            _click(_visible<QWidget>(QStringLiteral("home-connection-toggle-button")));
        }
    }
    // Demands agreement of the controller and the text on the home screen, since the label may
    // follow the controller with a delay.
    ASSERT_TRUE(_pumpUntil([&] { return _vpn()->status() == VpnConnectionStatus::connected && _homeStatus() == QLatin1String("Protected"); }))
        << "status " << int(_vpn()->status()) << " shown " << _homeStatus().toStdString() << " error "
        << _vpn()->errorCode().value_or(QString()).toStdString();
    EXPECT_TRUE(_vpnWindows.engineRunning());
    _recordSecretsOfTheTunnel();
    snapshot(QStringLiteral("connected"));
}

// Collects the credentials and the engine pid of the tunnel that is up now. It is called after
// each step that may have replaced the tunnel, because a new engine brings a new configuration and
// a new pid. It has to run while the engine does: the configuration is deleted on exit.
void ClientWalkRig::_recordSecretsOfTheTunnel()
{
    // The engine's configuration holds the tunnel's credentials while it runs.
    const QDir folder(_vpnWindows.runtimeFolder());
    // Sorted by name, and the last one is taken, should more than one configuration be in the
    // folder.
    const QStringList configs = folder.entryList({QStringLiteral("config-*.json")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(configs.isEmpty());
    QFile file(folder.filePath(configs.last()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The last argument turns exceptions off: broken JSON gives a discarded value, which the next
    // check reports as a test failure.
    const nlohmann::ordered_json config = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    static const QStringList credentialFields = {QStringLiteral("uuid"), QStringLiteral("password"),
                                                 QStringLiteral("private_key"), QStringLiteral("short_id"),
                                                 QStringLiteral("pre_shared_key")};
    // A std::function, since the lambda has to call itself by name. For
    // {"outbounds":[{"uuid":"…"}]} it goes through the outer object, the array and the inner
    // object, where the string under "uuid" is recorded as "tunnel uuid".
    std::function<void(const nlohmann::ordered_json &)> walk = [&](const nlohmann::ordered_json &node) {
        if (node.is_object()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                const QString key = QString::fromStdString(it.key());
                if (it->is_string() && credentialFields.contains(key)) {
                    const QString value = QString::fromStdString(it->get<std::string>());
                    // Very short values would turn up in files by chance and make the scan fail
                    // wrongly, so they are left out. _tunnelSecrets keeps a value that returns in
                    // a later configuration from being added twice.
                    if (value.size() >= testing::SecretScan::kMinimumLength && !_tunnelSecrets.contains(value)) {
                        _tunnelSecrets << value;
                        _secrets.add(QStringLiteral("tunnel ") + key, value);
                    }
                }
                walk(*it);
            }
        } else if (node.is_array()) {
            for (const auto &item : node) {
                walk(item);
            }
        }
    };
    walk(config);
    // The engine's process, to see it gone at the end.
    const QDir markers(_vpnWindows.windows.engineMarkerFolder);
    for (const QString &marker : markers.entryList(QDir::Files)) {
        QFile pid(markers.filePath(marker));
        if (pid.open(QIODevice::ReadOnly)) {
            // Text that is not a number becomes 0, which the check below rejects. exitThroughTray
            // uses this pid to see the real process end.
            _enginePid = pid.readAll().trimmed().toLongLong();
        }
    }
    EXPECT_GT(_enginePid, 0);
}

void ClientWalkRig::addSplitRuleWhileConnected(const QString &executableName)
{
    // Taken before the rule is added, so that the wait further down can tell the replacement
    // engine from the one already running.
    const int startsBefore = _vpnWindows.engineStarts();
    // The file dialog answers a path on the simulated Windows, where the file exists.
    const QString executable = QStringLiteral("C:\\Games\\") + executableName;
    // Makes this one path count as existing, ignoring case as Windows does. The path is taken by
    // value because a coroutine's reference parameter could dangle once it suspends.
    SplitTunnelingState::instance().setExecutableExists(
        [executable](QString path) -> QCoro::Task<bool> { co_return path.compare(executable, Qt::CaseInsensitive) == 0; });
    // Queued before the button is clicked, since the fake picker has to have its answer ready when
    // the client asks.
    _filePicker.answers.append(executable);

    openTab(MainShellScreen::home);
    _click(_visible<QWidget>(QStringLiteral("home-filtering-open")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("filteringScreen")) && _visible<QWidget>(QStringLiteral("filteringAdd")); }));
    snapshot(QStringLiteral("filtering"));
    _click(_visible<QWidget>(QStringLiteral("filteringAdd")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("appPickerChooseExe")); }));
    snapshot(QStringLiteral("app-picker"));
    _click(_visible<QWidget>(QStringLiteral("appPickerChooseExe")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("filteringRuleChip")); })) << "the rule is listed";
    snapshot(QStringLiteral("filtering-rule-added"));

    // The running tunnel is replaced by one whose engine routes the application.
    ASSERT_TRUE(_pumpUntil([&] {
        // No single condition is enough: the old tunnel is also connected, and a new engine may
        // have started before the controller has finished. Together they mean that a later engine
        // runs, its configuration names the application and the switch is complete.
        return _vpnWindows.engineStarts() > startsBefore && _tunnelCarries(executableName) && _vpn()->status() == VpnConnectionStatus::connected
            && !_vpn()->state().isBusy();
    })) << "starts " << _vpnWindows.engineStarts() << " status " << int(_vpn()->status());
    EXPECT_TRUE(_vpnWindows.engineRunning());
    _recordSecretsOfTheTunnel();
    _back(QStringLiteral("filtering"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("filteringScreen")) && _homeStatus() == QLatin1String("Protected"); }));
    snapshot(QStringLiteral("connected-with-rule"));
}

// Cuts the simulated network under a connected tunnel and restores it. The wait for
// "Reconnecting..." in between proves that the client noticed the loss; without it the second wait
// could pass on the unchanged "Protected".
void ClientWalkRig::loseAndRegainNetwork()
{
    openTab(MainShellScreen::home);
    _vpnWindows.setNetworkUp(false);
    ASSERT_TRUE(_pumpUntil([&] { return _homeStatus() == QLatin1String("Reconnecting..."); }))
        << "shown " << _homeStatus().toStdString();
    snapshot(QStringLiteral("network-lost"));
    _vpnWindows.setNetworkUp(true);
    ASSERT_TRUE(_pumpUntil([&] {
        return _homeStatus() == QLatin1String("Protected") && _vpn()->status() == VpnConnectionStatus::connected
            && !_vpn()->isRecovering();
    })) << "shown " << _homeStatus().toStdString();
    EXPECT_TRUE(_vpnWindows.engineRunning());
    // Recovery may have started another engine with another configuration, so credentials and pid
    // are read again.
    _recordSecretsOfTheTunnel();
    snapshot(QStringLiteral("network-back"));
}

// ---- support, update, exit -------------------------------------------------------

void ClientWalkRig::openSupportTicketAndReceiveAnswer(const QString &subject, const QString &message)
{
    // Both counts are taken before the ticket exists, so toasts and unread notices of earlier
    // steps do not pass for the answer. An empty badge counts as 0.
    const qsizetype toastsBefore = _notifications->received.size();
    const int unreadBefore = bellBadge().toInt();
    openTab(MainShellScreen::profile);
    _click(_visible<QWidget>(QStringLiteral("profileSupport")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("supportScreen")); }));
    // An account without tickets offers the button of the empty page, one with tickets the regular
    // button; the click below takes whichever is visible.
    ASSERT_TRUE(_pumpUntil([&] {
        return _visible<QWidget>(QStringLiteral("supportEmptyCreate")) || _visible<QWidget>(QStringLiteral("supportNewTicket"));
    }));
    snapshot(QStringLiteral("support"));
    QWidget *create = _visible<QWidget>(QStringLiteral("supportEmptyCreate"));
    _click(create ? create : _visible<QWidget>(QStringLiteral("supportNewTicket")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("createTicketDialog")); }));
    _type(_visible<QLineEdit>(QStringLiteral("createTicketSubject")), subject);
    _type(_visible<QWidget>(QStringLiteral("createTicketMessage")), message);
    snapshot(QStringLiteral("support-new-ticket"));
    _click(_visible<QWidget>(QStringLiteral("createTicketSend")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("supportTicketScreen")); })) << "the new ticket opens";
    snapshot(QStringLiteral("support-ticket"));

    // The staff answer comes a few seconds later, with a notification and its toast.
    ASSERT_TRUE(_pumpUntil([&] { return _notifications->received.size() > toastsBefore; })) << "a toast was shown";
    const auto &toast = _notifications->received.last();
    EXPECT_EQ(toast.appName, QStringLiteral("Tovra"));
    EXPECT_EQ(toast.summary, QStringLiteral("Support replied"));
    EXPECT_EQ(toast.body, QStringLiteral("Open Tovra to view."));
    ASSERT_TRUE(_pumpUntil([&] {
        int bubbles = 0;
        // Each visible bubble adds 1. Two are needed: the user's own message and the answer.
        for (QWidget *bubble : _root()->findChildren<QWidget *>(QStringLiteral("supportMessageBubble"))) {
            bubbles += bubble->isVisible();
        }
        return bubbles >= 2;
    })) << "the answer is in the conversation";
    snapshot(QStringLiteral("support-answered"));
    _back(QStringLiteral("supportTicket"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("supportTicketScreen")); }));
    _back(QStringLiteral("support"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("supportScreen")); }));

    // The bell counts it and leads to it.
    ASSERT_TRUE(_pumpUntil([&] { return bellBadge() == QString::number(unreadBefore + 1); }))
        << "the bell shows " << bellBadge().toStdString() << ", " << unreadBefore << " before the answer";
    _click(_visible<QWidget>(QStringLiteral("notificationBell")));
    // The exact list and its order are compared, so this step expects an account whose inbox held
    // just the expiry notice.
    const QStringList inbox = {QStringLiteral("Support replied"), QStringLiteral("Subscription expires soon")};
    ASSERT_TRUE(_pumpUntil([&] { return _shownNotificationTitles() == inbox; }))
        << "the inbox lists, newest first: " << _shownNotificationTitles().join(QStringLiteral(", ")).toStdString();
    snapshot(QStringLiteral("notifications-with-answer"));
    _back(QStringLiteral("notifications"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("notificationsScreen")); }));
}

void ClientWalkRig::checkForUpdate()
{
    openTab(MainShellScreen::settings);
    QWidget *tile = _visibleWithText(QStringLiteral("Tovra updates"));
    ASSERT_NE(tile, nullptr);
    _click(tile);
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("appUpdatesScreen")); }));
    AppUpdater &updater = AppUpdater::instance();
    // A check may already be running when the screen opens; the button is pressed once that one is
    // over, so the result below belongs to this press.
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QAbstractButton>(QStringLiteral("appUpdatesCheck")) && updater.phase() != AppUpdatePhase::checking; }));
    _click(_visible<QAbstractButton>(QStringLiteral("appUpdatesCheck")));
    // The development backend offers a newer signed build: it is fetched and verified.
    ASSERT_TRUE(_pumpUntil([&] {
        // Stops at any of the three outcomes, so that an error or a "current" answer is reported
        // right away with its code rather than after the full step cap.
        return updater.phase() == AppUpdatePhase::ready || updater.phase() == AppUpdatePhase::error
            || updater.phase() == AppUpdatePhase::current;
    }));
    EXPECT_EQ(updater.phase(), AppUpdatePhase::ready) << updater.errorCode().value_or(QString()).toStdString();
    EXPECT_TRUE(_visible<QWidget>(QStringLiteral("appUpdatesInstall"))) << "the verified installer can be installed";
    snapshot(QStringLiteral("updates"));
    _back(QStringLiteral("appUpdates"));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("appUpdatesScreen")); }));
}

void ClientWalkRig::checkIp()
{
    openTab(MainShellScreen::settings);
    _click(_visibleWithText(QStringLiteral("Check IP")));
    ASSERT_TRUE(_pumpUntil([&] {
        // A failed check shows a snack bar instead of the dialog. Accepting both here lets the
        // next line report that text without waiting for the cap.
        return _visible<QWidget>(QStringLiteral("ipCheckResultDialog")) || !_snackText().isEmpty();
    }));
    ASSERT_TRUE(_visible<QWidget>(QStringLiteral("ipCheckResultDialog"))) << "the check failed: " << _snackText().toStdString();
    // A line that is not shown reads as "(none)", which gives a plain mismatch in the comparison
    // instead of a null access.
    const auto line = [&](const char *key) {
        auto *label = _visible<QLabel>(QStringLiteral("ipResult-") + QString::fromLatin1(key));
        return label ? label->text() : QStringLiteral("(none)");
    };
    // The first service's answer, as the development backend gives it.
    EXPECT_EQ(line("ip"), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(line("country"), QStringLiteral("Netherlands"));
    EXPECT_EQ(line("city"), QStringLiteral("Amsterdam"));
    EXPECT_EQ(line("provider"), QStringLiteral("Tovra development backend"));
    EXPECT_EQ(line("source"), QUrl(_origin).host());
    snapshot(QStringLiteral("ip-check"));
    _click(_visible<QWidget>(QStringLiteral("ipResultClose")));
    ASSERT_TRUE(_pumpUntil([&] { return !_visible<QWidget>(QStringLiteral("ipCheckResultDialog")); }));
}

void ClientWalkRig::copyDiagnosticsReport(const QString &executableName)
{
    openTab(MainShellScreen::settings);
    // Cleared first, so that text left by an earlier copy cannot satisfy the checks.
    QGuiApplication::clipboard()->clear();
    _click(_visibleWithText(QStringLiteral("Copy logs")));
    ASSERT_TRUE(_pumpUntil([&] { return _snackText() == QLatin1String("Diagnostic information copied."); }))
        << "the snack bar says: " << _snackText().toStdString();
    snapshot(QStringLiteral("report-copied"));
    const QString report = QGuiApplication::clipboard()->text();
    const QStringList lines = report.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("Tovra diagnostics"));
    const QString theme = qEnvironmentVariable("TOVRA_E2E_THEME", QStringLiteral("dark"));
    // These are compared as complete lines of the report. The filtering line requires that
    // addSplitRuleWhileConnected has run and that the rule is still in force.
    for (const QString &expected : {QStringLiteral("Language: en"), QStringLiteral("Theme: ") + theme,
                                    QStringLiteral("App filtering active: true")}) {
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << " in:\n" << report.toStdString();
    }
    EXPECT_FALSE(report.contains(executableName)) << "the report counts rules without naming them";
    EXPECT_TRUE(_secrets.bytesAreClean(QStringLiteral("the diagnostics report"), report.toUtf8()));
}

// Expects a connected tunnel that carries the rule and a server chosen by hand; otherwise the
// reset would have nothing visible to undo. The checks of both come before the click.
void ClientWalkRig::resetVpnSettings(const QString &executableName, const QString &pickedServer)
{
    ASSERT_TRUE(_tunnelCarries(executableName));
    const int startsBefore = _vpnWindows.engineStarts();
    openTab(MainShellScreen::settings);
    EXPECT_TRUE(shows({pickedServer}));
    _click(_visibleWithText(QStringLiteral("Reset VPN settings")));
    ASSERT_TRUE(_pumpUntil([&] { return _visible<QWidget>(QStringLiteral("resetVpnSettingsConfirm")); }));
    snapshot(QStringLiteral("reset-confirm"));
    _click(_visible<QWidget>(QStringLiteral("resetVpnSettingsConfirm")));
    ASSERT_TRUE(_pumpUntil([&] { return _snackText() == QLatin1String("VPN settings have been reset."); }))
        << "the snack bar says: " << _snackText().toStdString();
    EXPECT_TRUE(shows({QStringLiteral("Auto-select")})) << "the server is back to its default";
    snapshot(QStringLiteral("reset-done"));
    ASSERT_TRUE(_pumpUntil([&] {
        // The same kind of wait as for adding a rule, with the rule's absence demanded: the tunnel
        // has to be rebuilt without the application and be up again.
        return _vpnWindows.engineStarts() > startsBefore && !_tunnelCarries(executableName)
            && _vpn()->status() == VpnConnectionStatus::connected && !_vpn()->state().isBusy();
    })) << "starts " << _vpnWindows.engineStarts() << " status " << int(_vpn()->status());
    _recordSecretsOfTheTunnel();
    openTab(MainShellScreen::home);
    EXPECT_EQ(_homeStatus(), QStringLiteral("Protected"));
}

// Expects a connected tunnel whose pid was recorded. It first closes the window, which must only
// hide it, then triggers Exit in the tray menu and checks that the tunnel, the engine process, its
// marker and its configuration are gone.
void ClientWalkRig::exitThroughTray()
{
    openTab(MainShellScreen::home);
    // Holds a share of the controller, because the shell that owns it is destroyed during the exit
    // and the status is still read afterwards.
    std::shared_ptr<VpnController> vpn = _shell()->vpnController();
    // The spy has to listen before Exit is triggered, or a signal sent at once would be missed.
    QSignalSpy quit(_window.get(), &HostWindow::quitRequested);
    _window->close();
    ASSERT_TRUE(_pumpUntil([&] { return !_window->isVisible(); })) << "close hides to the tray";
    EXPECT_EQ(vpn->status(), VpnConnectionStatus::connected) << "hiding keeps the tunnel";
    QAction *exit = nullptr;
    for (QAction *action : _window->trayMenu()->actions()) {
        if (action->text() == QLatin1String("Exit")) {
            exit = action;
        }
    }
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    ASSERT_TRUE(_pumpUntil([&] { return quit.count() == 1; }))
        << "Exit ends the window; VPN status " << int(vpn->status()) << " busy " << vpn->state().isBusy()
        << " engine " << _vpnWindows.engineRunning() << " window created " << _window->isCreated() << " markers "
        << QDir(_vpnWindows.windows.engineMarkerFolder).entryList(QDir::Files).join(QLatin1Char(',')).toStdString();
    // The signal's first argument is the exit code; 0 means an orderly end.
    EXPECT_EQ(quit.at(0).at(0).toInt(), 0);
    EXPECT_EQ(vpn->status(), VpnConnectionStatus::disconnected) << "the tunnel went down first";
    EXPECT_FALSE(_vpnWindows.engineRunning());
    ASSERT_GT(_enginePid, 0);
    // The marker and the process are separate evidence: the process itself may take a moment
    // longer to disappear, so this one is polled.
    EXPECT_TRUE(_pumpUntil([&] { return !SimulatedWindows::realProcessAlive(_enginePid); })) << "the engine child is gone";
    EXPECT_TRUE(QDir(_vpnWindows.windows.engineMarkerFolder).entryList(QDir::Files).isEmpty()) << "no adapter left";
    EXPECT_TRUE(QDir(_vpnWindows.runtimeFolder()).entryList({QStringLiteral("config-*.json")}, QDir::Files).isEmpty())
        << "the configuration with credentials is deleted";
}

::testing::AssertionResult ClientWalkRig::clientFilesHoldNoSecret() const
{
    // Without a log the scan would pass merely because the client wrote nothing, so its absence
    // counts as a failure.
    if (!QFileInfo::exists(VpnDiagnostics::logFilePath())) {
        return ::testing::AssertionFailure() << "no diagnostics log at " << VpnDiagnostics::logFilePath().toStdString();
    }
    // HOME holds the XDG folders (settings, caches, the diagnostics log); the
    // simulated Windows folder holds LOCALAPPDATA and ProgramData with the engine's run folder.
    return _secrets.folderIsClean(_home.path());
}

// ---- helpers ---------------------------------------------------------------------

void ClientWalkRig::snapshot(const QString &name)
{
    // Without TOVRA_E2E_SCREENS no picture is taken, and the check for cut-off texts at the end is
    // skipped as well.
    if (_screens.isEmpty() || !_window) {
        return;
    }
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    // The step's end state: a card still growing to its height is no cut-off.
    finishTransitions(_window.get());
    QCoreApplication::processEvents();
    ++_shot;
    // The number is padded to two digits so that the files sort in walk order: the first shot is
    // 01-sign-in.png. The counter runs on across restart().
    const QString file = QStringLiteral("%1-%2.png").arg(_shot, 2, 10, QLatin1Char('0')).arg(name);
    const QString path = QDir(_screens).filePath(file);
    EXPECT_TRUE(_window->grab().save(path)) << path.toStdString();
    // What the picture shows is whole: no label or button cuts its text.
    SCOPED_TRACE(file.toStdString());
    expectTextsFit(_window.get(), _window.get());
}

// Runs the client's event loop on this thread until the condition holds, and returns false when
// the time is up. The condition is tested before the clock, so one that already holds succeeds
// without handling events, and it is tested at least once. A cap of 0 or less means kStepCap.
bool ClientWalkRig::_pumpUntil(const std::function<bool()> &done, qint64 cap)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        // Looks at the status on every round, so a wrong "Protected" that lasts only between two
        // steps can be noticed too.
        _watchShownStatus();
        if (done()) {
            return true;
        }
        if (elapsed.elapsed() > (cap > 0 ? cap : kStepCap)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Closed screens are often removed with deleteLater. Without this line they would stay in
        // the widget tree, and waits such as the one for !_shell() would run out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Remembers the first moment at which home claims "Protected" while the controller is not
// connected or no engine runs. Later cases do not overwrite it, so the earliest one is kept.
void ClientWalkRig::_watchShownStatus()
{
    if (!_falseConnected.isEmpty() || !_shell()) {
        return;
    }
    // A hidden window says nothing: it redraws when it is shown again.
    auto *label = _window->findChild<QLabel *>(QStringLiteral("home-status-title"));
    if (label && label->isVisible() && label->text() == QLatin1String("Protected")
        && (_vpn()->status() != VpnConnectionStatus::connected || !_vpnWindows.engineRunning())) {
        _falseConnected = QStringLiteral("controller status %1, engine running %2")
                              .arg(int(_vpn()->status()))
                              .arg(_vpnWindows.engineRunning());
    }
}

QWidget *ClientWalkRig::_root() const { return _window.get(); }

// Takes the first visible match, since hidden pages in the tree can hold widgets of the same name.
// In Qt a widget inside a hidden parent is not visible either. Nothing found gives null, which
// serves as a condition in waits and is caught by _click and _type.
template<typename T>
T *ClientWalkRig::_visible(const QString &name) const
{
    if (!_window) {
        return nullptr;
    }
    for (T *widget : _window->findChildren<T *>(name)) {
        if (widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

// Matches the complete text and takes the first hit in tree order. It uses _window unchecked, so
// the window has to exist.
QWidget *ClientWalkRig::_visibleWithText(const QString &text) const
{
    for (QWidget *widget : _window->findChildren<QWidget *>()) {
        if (widget->isVisible() && labelText(widget) == text) {
            return widget;
        }
    }
    return nullptr;
}

QStringList ClientWalkRig::_shownTexts() const
{
    QStringList shown;
    for (QWidget *widget : _window->findChildren<QWidget *>()) {
        const QString text = labelText(widget);
        if (widget->isVisible() && !text.isEmpty()) {
            shown << text;
        }
    }
    return shown;
}

QStringList ClientWalkRig::_shownServerNames() const
{
    QStringList shown;
    for (QLabel *label : _root()->findChildren<QLabel *>(QStringLiteral("serverName"))) {
        // Hidden entries are listed too, with a mark, so that the message about a missing server
        // tells a filtered-out one from one that was not loaded.
        shown << label->text() + (label->isVisible() ? QString() : QStringLiteral(" (hidden)"));
    }
    return shown;
}

// Returns the label with the name, not the card around it. A click on it reaches the card because
// Qt passes a mouse event that a widget ignores on to its parent.
QWidget *ClientWalkRig::_serverCard(const QString &name) const
{
    for (QLabel *label : _root()->findChildren<QLabel *>(QStringLiteral("serverName"))) {
        if (label->isVisible() && label->text() == name) {
            return label;
        }
    }
    return nullptr;
}

// Searches inside the notifications screen alone and gives an empty list while that is closed.
// Titles come in tree order, which the inbox comparison relies on.
QStringList ClientWalkRig::_shownNotificationTitles() const
{
    QStringList titles;
    auto *screen = _visible<QWidget>(QStringLiteral("notificationsScreen"));
    if (!screen) {
        return titles;
    }
    for (QLabel *title : screen->findChildren<QLabel *>(QStringLiteral("notificationTitle"))) {
        if (title->isVisible()) {
            titles << title->text();
        }
    }
    return titles;
}

QString ClientWalkRig::_snackText() const
{
    auto *text = _visible<QLabel>(QStringLiteral("tovra-snack-bar-text"));
    return text ? text->text() : QString();
}

// Looks for the name as plain bytes in the engine configurations. One match is enough, so while a
// tunnel is being replaced and two files exist, the answer stays true until the last one with the
// name is gone.
bool ClientWalkRig::_tunnelCarries(const QString &executableName) const
{
    const QDir folder(_vpnWindows.runtimeFolder());
    for (const QString &name : folder.entryList({QStringLiteral("config-*.json")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(executableName.toUtf8())) {
            return true;
        }
    }
    return false;
}

// A null widget fails the test here, but the ASSERT returns from this method only; the calling
// step goes on and usually ends at its next wait.
void ClientWalkRig::_click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    QCoreApplication::processEvents();
}

// Types at the cursor without clearing the field, so it is meant for fields that are still empty.
void ClientWalkRig::_type(QWidget *field, const QString &text)
{
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, text);
}

void ClientWalkRig::_back(const QString &appBarPrefix)
{
    // Back buttons are named after their screen: "notifications" gives notificationsBack.
    _click(_visible<QWidget>(appBarPrefix + QStringLiteral("Back")));
}

// Null before sign-in and after sign-out, which the steps use as the sign of a session. It does
// not look at visibility, so the shell is also found while the window is hidden in the tray.
MainShellScreen *ClientWalkRig::_shell() const
{
    return _window ? _window->findChild<MainShellScreen *>(QStringLiteral("mainShellScreen")) : nullptr;
}

// Null without a shell, so steps that use the result directly need a signed-in client. The plain
// pointer is for immediate use; exitThroughTray takes the shared one because it outlasts the
// shell.
VpnController *ClientWalkRig::_vpn() const
{
    MainShellScreen *shell = _shell();
    return shell ? shell->vpnController().get() : nullptr;
}

// Reads the label even when home is hidden, unlike _watchShownStatus, so steps open the home tab
// or wait for the screen above it to close when they mean what the user sees.
QString ClientWalkRig::_homeStatus() const
{
    auto *label = _window ? _window->findChild<QLabel *>(QStringLiteral("home-status-title")) : nullptr;
    return label ? label->text() : QString();
}

} // namespace tovra
