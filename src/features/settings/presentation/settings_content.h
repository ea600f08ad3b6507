#pragma once

#include "core/storage/settings_write.h"
#include "core/vpn/vpn_controller.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/settings/data/ip_check.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tovra {

class LocalSettingsState;
class VpnSettingsChange;
struct IpCheckResult;

// What the tab reaches outside itself; each has a production default.
struct SettingsContentOptions {
    // The catalogue the default-server sheet asks for online cascades.
    // Default: a BackendServersRepository over a new BackendHttpClient.
    std::function<std::shared_ptr<ServersRepository>()> serversRepository;
    // Default: the built-in services over the network.
    std::shared_ptr<IpCheckService> ipCheck;
    // The page "App filtering" opens. Default: a FilteringScreen.
    std::function<QWidget *()> filteringScreen;
};

// The main shell's Settings tab: the local settings in five section cards, the
// selection sheets, the IP check, the updates screen, the diagnostics report and
// the VPN settings reset. Server, protocol and DNS changes go to the shell's
// controller, and are refused while it changes the connection. The tab does not
// own the controller and never disposes it.
class SettingsContent : public QWidget {
    Q_OBJECT
public:
    SettingsContent(std::shared_ptr<VpnController> vpnController, QWidget *parent = nullptr);
    SettingsContent(std::shared_ptr<VpnController> vpnController, SettingsContentOptions options,
                    QWidget *parent = nullptr);
    ~SettingsContent() override;

    // The shell hands over another controller: the busy rule follows it from now on.
    void setVpnController(std::shared_ptr<VpnController> vpnController);
    const std::shared_ptr<VpnController> &vpnController() const { return _vpnController; }

    bool isLoading() const { return _loading; }
    bool isStartupBusy() const { return _startupBusy; }
    // The tab's one error text: set while the last change made here was not saved.
    std::optional<QString> errorText() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    bool _vpnLifecycleBusy() const;
    void _onSettingsChanged();
    void _onVpnStateChanged();
    void _listenToController();
    QCoro::Task<void> _loadSettings();
    void _redraw();
    // Server, protocol and DNS take taps or not; nothing else changes with the busy rule.
    void _applyVpnLifecycleBusy();
    void _setSettingsNotSaved(bool notSaved);
    void _showErrorText();
    // Awaits a settings change made from the tab and gives what the tab says of it,
    // which its error text shows too: nothing when it was saved, or when the file's
    // own notice tells it. Any failure but the file's passes on.
    static QCoro::Task<std::optional<QString>> _noteSave(QPointer<SettingsContent> self,
                                                         QCoro::Task<SettingsWrite> change);
    static QCoro::Task<void> _noteSwitch(QPointer<SettingsContent> self, QCoro::Task<SettingsWrite> change);

    QWidget *_buildSectionCard(const QString &name, const QString &title, const QString &description,
                               const QList<QWidget *> &rows);

    // Row actions
    void _openFiltering();
    void _openUpdates();
    QCoro::Task<void> _setStartup(bool value);
    QCoro::Task<void> _showThemeSheet();
    QCoro::Task<void> _showLanguageSheet();
    QCoro::Task<void> _showDnsSheet();
    QCoro::Task<void> _showProtocolSheet();
    QCoro::Task<void> _showDefaultServerSheet();
    QCoro::Task<bool> _finishVpnLifecycleOperation(std::shared_ptr<VpnSettingsChange> change);
    QCoro::Task<void> _checkIp();
    QCoro::Task<void> _showIpResultDialog(IpCheckResult result);
    QCoro::Task<void> _copyDiagnostics();
    QCoro::Task<void> _confirmResetVpnSettings();
    void _showMessage(const QString &text);

    LocalSettingsState &_settings;
    std::shared_ptr<VpnController> _vpnController;
    SettingsContentOptions _options;
    bool _loading = true;
    bool _startupBusy = false;
    bool _lastVpnLifecycleBusy = false;
    bool _settingsNotSaved = false;
    QMetaObject::Connection _settingsListener;
    QMetaObject::Connection _vpnListener;

    QVBoxLayout *_body = nullptr;
    QPointer<QWidget> _content;
    QWidget *_errorBar = nullptr;
    QLabel *_error = nullptr;
    // The rows that refuse taps while the controller is busy, with the action each takes otherwise.
    QList<QPair<QPointer<QWidget>, std::function<void()>>> _busyGuardedRows;
};

} // namespace tovra
