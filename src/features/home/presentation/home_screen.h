/*
 * Declares the widget behind the Home tab, which keeps its logic in one owned HomeScreenState and
 * supplies that state's user prompts itself. HomeScreenPrompts is a private base, so outside code
 * cannot treat the screen as a prompt provider, while the screen can still pass itself on as one.
 * Questions to the user are coroutines whose answer comes back through co_await.
 */
#pragma once

#include "features/home/data/home_screen_state.h"

#include <QWidget>

#include <functional>
#include <memory>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tovra {

class ConnectingHourglass;
class FittedLabel;
class AppGlyphView;
class VpnController;

// The Home tab: the server choice, the connect button, the connection status, the
// access card and the filtering card. It only draws HomeScreenState and hands it
// the dialogs and pages; the shell's controller is never disposed here.
class HomeScreen : public QWidget, private HomeScreenPrompts {
    Q_OBJECT
public:
    HomeScreen(std::shared_ptr<VpnController> vpnController, std::function<void()> onOpenPlans,
               QWidget *parent = nullptr);
    ~HomeScreen() override;

    // A const screen still hands out a mutable state, because constness does not pass through
    // unique_ptr. The reference is valid only while the screen lives.
    HomeScreenState &state() const { return *_state; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _build();
    void _applyStyles();
    void _refresh();
    void _fitAccessButtonLabel();

    // HomeScreenPrompts
    bool isMounted() const override;
    // The texts come by value because a coroutine copies its parameters into its frame; a
    // reference could dangle once the dialog suspends.
    QCoro::Task<void> showServerUnreachableDialog(QString message) override;
    // An empty optional keeps the case of no choice apart from every TrialChoice value.
    QCoro::Task<std::optional<TrialChoice>> showTrialDialog(bool hasActiveSubscription) override;
    QCoro::Task<bool> showSubscriptionRequiredDialog() override;
    void showSnackBar(const QString &text) override;
    QCoro::Task<std::optional<QString>> chooseServer(QString selectedValue, QString protocolName) override;
    QCoro::Task<bool> showVpnErrorDialog(QString message, bool offerSupport) override;
    QCoro::Task<void> openSupport(QString subject, QString message) override;
    void afterNextFrame(std::function<void()> callback) override;

    // Members are destroyed before the QWidget base deletes its children, so the state goes away
    // before the widgets parented to this screen.
    std::unique_ptr<HomeScreenState> _state;
    // These raw pointers own nothing and start null, so code that may run before they are assigned
    // has to check them.
    QScrollArea *_scroll = nullptr;
    QFrame *_mainCard = nullptr;
    QPushButton *_serverButton = nullptr;
    QLabel *_serverName = nullptr;
    QLabel *_serverDot = nullptr;
    QLabel *_serverCaption = nullptr;
    AppGlyphView *_serverGlobe = nullptr;
    AppGlyphView *_serverChevron = nullptr;
    QPushButton *_connectButton = nullptr;
    AppGlyphView *_connectIcon = nullptr;
    FittedLabel *_connectLabel = nullptr;
    ConnectingHourglass *_hourglass = nullptr;
    AppGlyphView *_statusIcon = nullptr;
    QLabel *_statusTitle = nullptr;
    QLabel *_statusSubtitle = nullptr;
    QFrame *_accessCard = nullptr;
    AppGlyphView *_accessIcon = nullptr;
    FittedLabel *_accessTitle = nullptr;
    FittedLabel *_accessSubtitle = nullptr;
    QPushButton *_accessButton = nullptr;
    QFrame *_filteringCard = nullptr;
    QLabel *_filteringTitle = nullptr;
    QLabel *_filteringText = nullptr;
    QPushButton *_filteringButton = nullptr;
};

} // namespace tovra
