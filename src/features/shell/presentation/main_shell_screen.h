#pragma once

#include "core/updates/app_updater.h"
#include "features/settings/data/local_settings_types.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;
class QHBoxLayout;
class QStackedWidget;
class QToolButton;

namespace tovra {

class LocalSettingsState;
class NotificationAlertController;
class NotificationBellButton;
class VpnController;

// The signed-in frame: owns the one VPN controller for its lifetime and hands it
// to the tabs; keeps Home, Plans, Settings and Profile alive side by side under
// the update banner, with the tab's title and the notification bell above and
// the bottom navigation below. While it lives it holds the exit clean-up slot of
// the window lifecycle (so that Exit first disconnects the VPN), the account's
// live updates and the desktop alerts. Everything sits inside the session
// boundary, which returns to sign-in when the backend ends the session.
class MainShellScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTabCount = 4;
    enum Tab { home = 0, plans = 1, settings = 2, profile = 3 };

    explicit MainShellScreen(QWidget *parent = nullptr);
    ~MainShellScreen() override;

    int selectedIndex() const { return _selectedIndex; }
    // How often the shell's own frame (title, labels, selection) was drawn.
    int redrawCount() const { return _redrawCount; }
    const std::shared_ptr<VpnController> &vpnController() const { return _vpnController; }
    // The updates screen that the banner opens installs only when `vpn` says an
    // update may be installed now (canInstallAppUpdate); no once it has gone.
    static AppUpdateMayInstall mayInstallThrough(std::weak_ptr<VpnController> vpn);
    NotificationAlertController &notificationAlerts() { return *_notificationAlerts; }
    const QObject *exitCleanupOwner() const { return &_exitCleanupOwner; }
    QWidget *tab(int index) const;
    // Tests: shows the tab as a tap on its navigation item does.
    void openTabForTests(int index) { _openTab(index); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Shows the tab; nothing when it is the one shown.
    void _openTab(int index);

    QWidget *_buildHomeTab();
    QWidget *_buildSettingsTab();
    QWidget *_buildAppBar();
    QWidget *_buildBottomNavigation();
    void _rebuildBell();
    void _openNotifications();
    void _onSettingsChanged();
    void _redraw();
    void _paintTabIcons();
    void _fitTabLabels();

    LocalSettingsState *_settings;
    std::shared_ptr<VpnController> _vpnController;
    QObject _exitCleanupOwner;
    LocalLanguage _lastLanguage;
    int _selectedIndex = 0;
    std::unique_ptr<NotificationAlertController> _notificationAlerts;
    QMetaObject::Connection _settingsListener;
    int _redrawCount = 0;

    QLabel *_title = nullptr;
    QHBoxLayout *_bellSlot = nullptr;
    QPointer<NotificationBellButton> _bell;
    QStackedWidget *_tabs = nullptr;
    QWidget *_navigation = nullptr;
    QList<QToolButton *> _destinations;
    double _labelPoints = 0;
};

} // namespace tovra
