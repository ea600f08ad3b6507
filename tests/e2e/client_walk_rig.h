#pragma once

// The whole client as a user meets it: the real host window with the real
// application start-up, a throwaway HOME, the development backend as a real child,
// the VPN on a simulated Windows with the stand-in engine as a real child, and a
// notification service of its own on a private D-Bus session. Steps click and type
// on the real widgets and wait, turning the event loop, until what the user would
// see is there. With TOVRA_E2E_SCREENS set, each step leaves a picture of the
// window there ("NN-step.png").

#include "features/shell/presentation/main_shell_screen.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/recording_notification_service.h"
#include "tests/support/secret_scan.h"
#include "tests/support/simulated_windows_vpn.h"
#include "tests/support/temp_dir.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAbstractButton;
class QLabel;

namespace tovra {

class DBusToastNotifier;
class HostWindow;
class VpnController;

class ClientWalkRig {
public:
    // What outlives one client process, for a test that starts the client again in
    // a process of its own: the simulated Windows folder (with LOCALAPPDATA and the
    // engine's run folder) and the backend. Empty: the rig's own.
    struct Shared {
        QString windowsFolder;
        QString backendOrigin;
    };
    explicit ClientWalkRig(const Shared &shared = {});
    ~ClientWalkRig();

    // Backend, notification service, simulated Windows, then the host window up to
    // the sign-in screen. Fails (gtest) on the way.
    void start();

    // --- account
    // Needs the rig's own backend, which shows the e-mail code.
    void signUp(const QString &email, const QString &login, const QString &password);
    void signOut();
    void signIn(const QString &email, const QString &password);
    // With the backend frozen (it takes connections and never answers): the wait
    // shows, and the user is on sign-in within the client's own bound on the
    // logout call, signed out.
    void signOutWithTheBackendDown();
    // A second start of the client on the same data folder and keyring, after the
    // first one ended: it opens the main shell, signed in.
    void restart();

    // --- screens
    void openTab(MainShellScreen::Tab tab);
    void openNotificationsAndBack();
    // The card of a country (as the picker names it).
    void pickServer(const QString &name);
    // Every text of `texts` is on a label or button of the window (waiting while
    // the screen fills in); the failure names those missing and what is shown.
    ::testing::AssertionResult shows(const QStringList &texts);
    // The count on the bell's badge (empty when there is none).
    QString bellBadge() const;

    // --- VPN
    // Toggles on; the trial dialog of a new account is answered with Activate.
    void connect();
    // Adds an application rule (through the file picker) while connected and waits
    // for the tunnel to be replaced with one that carries it.
    void addSplitRuleWhileConnected(const QString &executableName);
    void loseAndRegainNetwork();

    // --- the rest
    // A support ticket; the backend's staff answer brings a notification and its toast.
    void openSupportTicketAndReceiveAnswer(const QString &subject, const QString &message);
    void checkForUpdate();
    // Settings' IP check: the development backend's stand-in services answer.
    void checkIp();
    // The report goes to the clipboard: what it says of the settings and the
    // rule, without a secret.
    void copyDiagnosticsReport(const QString &executableName);
    // Confirmed while connected: the server is back to its default and the
    // tunnel is replaced by one without the rule.
    void resetVpnSettings(const QString &executableName, const QString &pickedServer);
    // Hides to the tray and chooses Exit there.
    void exitThroughTray();

    // Every file the client wrote (HOME and XDG folders, the simulated LOCALAPPDATA
    // and ProgramData with the engine's run folder), against the secrets the walk used.
    ::testing::AssertionResult clientFilesHoldNoSecret() const;

    // The first time the screen said "Protected" while the tunnel was not up (empty: never).
    QString falseConnectedSighting() const { return _falseConnected; }

    // Saves the window as "NN-<name>.png" when pictures were asked for.
    void snapshot(const QString &name);

private:
    bool _pumpUntil(const std::function<bool()> &done, qint64 cap = 0);
    void _watchShownStatus();
    QWidget *_root() const;
    template<typename T>
    T *_visible(const QString &name) const;
    QWidget *_visibleWithText(const QString &text) const;
    QStringList _shownTexts() const;
    // The one place that knows how the lists draw their entries.
    QStringList _shownServerNames() const;
    QWidget *_serverCard(const QString &name) const;
    QStringList _shownNotificationTitles() const;
    // The text of the snack bar on screen, empty when there is none.
    QString _snackText() const;
    bool _tunnelCarries(const QString &executableName) const;
    void _flushDeletes();
    void _buildWindow();
    void _pointTheClientAtTheBackend();
    void _click(QWidget *widget);
    void _type(QWidget *field, const QString &text);
    void _back(const QString &appBarPrefix);
    MainShellScreen *_shell() const;
    VpnController *_vpn() const;
    QString _homeStatus() const;
    void _recordSecretsOfTheTunnel();
    static int _applicationMain(class Engine *engine, int argc, const char *const *argv);

    TempDir _home;
    DevBackendProcess _backend;
    QString _origin;
    std::unique_ptr<PrivateDBusSession> _bus;
    std::unique_ptr<RecordingNotificationService> _notifications;
    std::unique_ptr<DBusToastNotifier> _toasts;
    SimulatedWindowsVpn _vpnWindows;
    FakeProtectedStorage _protectedStorage;
    FakeFilePicker _filePicker;
    std::unique_ptr<HostWindow> _window;
    testing::SecretScan _secrets;
    QStringList _tunnelSecrets; // the tunnel credentials already added to the scan
    QString _falseConnected;
    QString _screens;
    int _shot = 0;
    qint64 _enginePid = 0;
};

} // namespace tovra
