#pragma once

#include "core/vpn/vpn_controller.h"
#include "engine/change_notifier.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/local_access_state.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcHomeScreen)

// What the home tab's state needs from its view: the dialogs, the snack bar, the
// pages it opens and the next frame. The screen implements it; tests script it.
class HomeScreenPrompts {
public:
    enum class TrialChoice { activate, buy };

    virtual ~HomeScreenPrompts() = default;

    // Still shown (not closed or being torn down).
    virtual bool isMounted() const = 0;
    // "Could not reach the server" with `message`; completes once closed.
    virtual QCoro::Task<void> showServerUnreachableDialog(QString message) = 0;
    // Nothing for "Cancel" or a dismissal.
    virtual QCoro::Task<std::optional<TrialChoice>> showTrialDialog(bool hasActiveSubscription) = 0;
    // True for "Open plans".
    virtual QCoro::Task<bool> showSubscriptionRequiredDialog() = 0;
    virtual void showSnackBar(const QString &text) = 0;
    // The server picker's result: "Автовыбор", a cascade id or a server's name; nothing when closed.
    virtual QCoro::Task<std::optional<QString>> chooseServer(QString selectedValue, QString protocolName) = 0;
    // True for "Contact support" (offered only with `offerSupport`).
    virtual QCoro::Task<bool> showVpnErrorDialog(QString message, bool offerSupport) = 0;
    // The support page with its new ticket prefilled; completes when it is closed.
    virtual QCoro::Task<void> openSupport(QString subject, QString message) = 0;
    virtual void afterNextFrame(std::function<void()> callback) = 0;
};

// Colours that carry a state on the home tab (ARGB).
namespace homeColors {
inline constexpr quint32 accent = 0xFFD9A441;
inline constexpr quint32 green = 0xFF2E8B57;
inline constexpr quint32 slate = 0xFF8B98B3;
inline constexpr quint32 grey = 0xFF9CA3AF;
inline constexpr quint32 red = 0xFFE14D4D;
inline constexpr quint32 darkRed = 0xFFC53D3D;
inline constexpr quint32 alertRed = 0xFFFF5A5F;
} // namespace homeColors

enum class HomeStatusIcon { hourglass, openPadlock, shieldOutline, shieldCheck, power, errorOutline };
enum class HomeConnectIcon { progress, close, powerOff, power };

// The home tab without widgets: what it reads of the controller, the access rights
// and the settings, what it shows for each state, the one automatic connect, the
// connect button's access check, the access card's action, the server choice and
// the rule that shows a VPN error once per code. It never disposes the controller.
class HomeScreenState final : public ChangeNotifier {
    Q_OBJECT
public:
    HomeScreenState(std::shared_ptr<VpnController> vpnController, std::function<void()> onOpenPlans,
                    HomeScreenPrompts &prompts, LocalAccessState &access, LocalSettingsState &settings,
                    QObject *parent = nullptr);
    ~HomeScreenState() override;

    // Starts listening and the initial load.
    void start();

    const VpnController &controller() const { return *_vpnController; }
    const LocalAccessState &access() const { return *_access; }
    const QString &selectedServer() const { return _selectedServer; }
    bool isLoading() const { return _loading; }
    bool autoConnectAttempted() const { return _autoConnectAttempted; }
    bool isOpeningServers() const { return _openingServers; }
    bool isCheckingAccess() const { return _checkingAccess; }
    bool isVpnErrorDialogOpen() const { return _vpnErrorDialogOpen; }
    const std::optional<QString> &lastVpnErrorCode() const { return _lastVpnErrorCode; }

    bool isRussian() const;
    bool accessSettled() const;
    bool controllerIdle() const;
    bool lifecycleBusy() const;
    QString shownServer() const;
    // Read from the settings at each use, never kept.
    QString protocolName() const;
    QStringList dnsServers() const;

    // The connect button is disabled and shows a spinner; it stays pressable as
    // "Cancel" while connecting or recovering.
    bool isConnectionButtonBusy() const;
    bool isServerButtonEnabled() const;
    bool isAccessCardButtonEnabled() const { return !_loading; }
    bool showsHourglass() const;
    bool isConnected() const;

    QString displayedServer() const;
    QString serverCaption() const;
    QString statusTitle() const;
    QString statusSubtitle() const;
    HomeStatusIcon statusIcon() const;
    quint32 statusIconColor() const;
    QString connectButtonText() const;
    quint32 connectButtonColor() const;
    HomeConnectIcon connectButtonIcon() const;
    QString accessCardTitle() const;
    QString accessCardSubtitle() const;
    QString accessCardButtonText() const;

    // The connect button. The controller ends its own failures; one of an access
    // prompt reaches the caller (the button's detach logs it).
    QCoro::Task<void> toggleConnection();
    // The other actions; each ends its own failures (logged) and clears its flags.
    QCoro::Task<void> handleAccessCardAction();
    QCoro::Task<void> openServers();

    // Parts of the actions, open to tests.
    QCoro::Task<void> tryAutoConnect();
    QCoro::Task<bool> ensureAccessAvailable();

private:
    bool _mounted() const;
    void _redraw();
    void _onVpnStateChanged();
    void _onAccessStateChanged();
    void _onSettingsStateChanged();
    void _applyErrorDialogRule();
    QCoro::Task<void> _loadInitialState();
    QCoro::Task<bool> _accessReadyForAction();
    QCoro::Task<void> _showAccessDialog();
    QCoro::Task<bool> _activateTrialFromUi();
    QCoro::Task<void> _handleAccessCardAction();
    QCoro::Task<void> _openServersScreen();
    QCoro::Task<void> _showVpnErrorDialog();
    QString _text(const char *russian, const char *english) const;

    std::shared_ptr<VpnController> _vpnController;
    std::function<void()> _onOpenPlans;
    HomeScreenPrompts &_prompts;
    LocalAccessState *_access;
    LocalSettingsState *_settings;

    QString _selectedServer;
    bool _loading = true;
    bool _autoConnectAttempted = false;
    bool _openingServers = false;
    LocalLanguage _lastLanguage = LocalLanguage::russian;
    bool _vpnErrorDialogOpen = false;
    std::optional<QString> _lastVpnErrorCode;
    bool _checkingAccess = false;
    bool _started = false;
};

} // namespace tovra
