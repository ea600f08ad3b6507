/*
 * Turns the state of the VPN controller, the access store and the settings into the texts, colours
 * and icons of the home tab, and runs the tab's actions as coroutines. The getters keep almost
 * nothing of their own: they read the three sources anew on each call, and the listeners
 * registered by start() announce when to read again. Flags such as _loading, _checkingAccess and
 * _openingServers both shape what is shown and turn away actions that would overlap. An action may
 * outlive the tab or this object, so after a suspension it checks a QPointer to itself first and
 * _mounted() second before it touches members.
 */
#include "features/home/data/home_screen_state.h"

#include "app/app_strings.h"
#include "core/api/backend_error_message.h"
#include "core/updates/app_updater.h"
#include "core/vpn/model/vpn_error_texts.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "features/settings/data/vpn_connection_settings.h"

namespace tovra {

Q_LOGGING_CATEGORY(lcHomeScreen, "tovra.home")

namespace {

using S = VpnConnectionStatus;

void logFailure(const char *action, std::exception_ptr error)
{
    qCWarning(lcHomeScreen).noquote() << action << "failed:" << detail::describeException(error);
}

// The server choice the picker's result stands for. Beyond the Russian and English
// names, a country's name in the current language (Spanish, Portuguese) counts too,
// so a translated choice is not silently taken for the automatic one.
LocalDefaultServer defaultServerForChoice(const QString &choice)
{
    const LocalDefaultServer known = LocalSettingsState::defaultServerFromDisplayName(choice);
    // auto_ has two meanings here: the automatic choice itself, or a name the lookup did not
    // recognise. Only this value therefore goes on to the comparison with translated names.
    if (known != LocalDefaultServer::auto_) {
        return known;
    }
    // A server missing from this list is recognised only by the lookup above; its translated name
    // would end up as auto_. With Spanish active, for example, the translation of labelEn(germany)
    // matches on the second round and gives germany.
    for (const LocalDefaultServer server :
         {LocalDefaultServer::netherlands, LocalDefaultServer::germany, LocalDefaultServer::france,
          LocalDefaultServer::poland, LocalDefaultServer::usa, LocalDefaultServer::cascadeSg}) {
        if (choice == translateCurrentAppString(labelEn(server))) {
            return server;
        }
    }
    return LocalDefaultServer::auto_;
}

// Runs one user action to its end; what it throws is logged, never left to escape
// into the event loop.
QCoro::Task<void> loggingFailure(QCoro::Task<void> action, const char *name)
{
    try {
        // A QCoro task starts running when it is created, so the action has already reached its
        // first suspension by now. An exception thrown in that early part is stored in the task
        // and comes out at this co_await, so it is caught too.
        co_await std::move(action);
    } catch (...) {
        logFailure(name, std::current_exception());
    }
}

} // namespace

HomeScreenState::HomeScreenState(std::shared_ptr<VpnController> vpnController, std::function<void()> onOpenPlans,
                                 HomeScreenPrompts &prompts, LocalAccessState &access, LocalSettingsState &settings,
                                 QObject *parent)
    : ChangeNotifier(parent)
    , _vpnController(std::move(vpnController))
    , _onOpenPlans(std::move(onOpenPlans))
    , _prompts(prompts)
    , _access(&access)
    , _settings(&settings)
{
    // The controller is asked through shownServer(), so a connection that already exists shows its
    // real server from the first frame. The language is remembered as the baseline that
    // _onSettingsStateChanged() compares with.
    _selectedServer = shownServer();
    _lastLanguage = _settings->language();
}

HomeScreenState::~HomeScreenState() = default;

void HomeScreenState::start()
{
    // A second call would register each listener twice and repeat the initial load.
    if (_started) {
        return;
    }
    _started = true;
    // The listeners go in before the load because the load begins to run inside the call below;
    // changes it makes right away would otherwise go unnoticed.
    _vpnController->addListener(this, [this] { _onVpnStateChanged(); });
    _access->addListener(this, [this] { _onAccessStateChanged(); });
    _settings->addListener(this, [this] { _onSettingsStateChanged(); });
    detach(_loadInitialState(), QStringLiteral("home: initial load"));
}

// --- terms -------------------------------------------------------------------

bool HomeScreenState::isRussian() const
{
    return _settings->language() == LocalLanguage::russian;
}

QString HomeScreenState::_text(const char *russian, const char *english) const
{
    // The English text is also the lookup key for the other languages, so rewording it here
    // without the translation table loses its translations. The Russian text is used as it stands.
    return isRussian() ? QString::fromUtf8(russian) : translateCurrentAppString(QString::fromUtf8(english));
}

bool HomeScreenState::accessSettled() const
{
    // Both halves are needed: a known answer that carries an error code still counts as unsettled,
    // and ensureAccessAvailable() then asks the backend again.
    return _access->backendKnown() && !_access->errorCode();
}

bool HomeScreenState::controllerIdle() const
{
    // Queued operations count as well as the running one, so a moment between two operations is
    // not taken for idle.
    return _vpnController->activeOperationId() == 0 && _vpnController->pendingOperationCount() < 1;
}

bool HomeScreenState::lifecycleBusy() const
{
    const S status = _vpnController->status();
    return !controllerIdle() || status == S::connecting || status == S::disconnecting;
}

QString HomeScreenState::shownServer() const
{
    // A live connection may use another server than the one selected for the next connect, so the
    // connected one wins. If the controller is connected but reports no server, the selected one
    // is shown.
    if (_vpnController->status() == S::connected && _vpnController->connectedServer()) {
        return *_vpnController->connectedServer();
    }
    return _vpnController->selectedServer();
}

QString HomeScreenState::protocolName() const
{
    return vpnProtocolName(_settings->protocol());
}

QStringList HomeScreenState::dnsServers() const
{
    return vpnDnsServers(_settings->dnsMode());
}

bool HomeScreenState::isConnectionButtonBusy() const
{
    // Connecting and recovering are left out on purpose of being busy, because the button then
    // means "Cancel" and must accept a press. With an operation running, status connecting gives
    // false, while status disconnecting gives true.
    return _checkingAccess || _loading ||
           (lifecycleBusy() && !_vpnController->isRecovering() && _vpnController->status() != S::connecting);
}

bool HomeScreenState::isServerButtonEnabled() const
{
    return !_openingServers && !lifecycleBusy();
}

bool HomeScreenState::showsHourglass() const
{
    return _vpnController->isRecovering() || _vpnController->status() == S::connecting;
}

bool HomeScreenState::isConnected() const
{
    return _vpnController->status() == S::connected;
}

// --- what the tab shows ------------------------------------------------------

QString HomeScreenState::displayedServer() const
{
    const bool ru = isRussian();
    // Cascade ids are resolved before the country names. Their English label is returned
    // untranslated for every language but Russian.
    if (const auto cascade = defaultServerCascadeFromId(_selectedServer)) {
        return ru ? labelRu(*cascade) : labelEn(*cascade);
    }
    struct Alias {
        QStringList values;
        const char *russian;
        const char *english;
    };
    // The selected server may be held under its Russian or its English name, so each entry lists
    // both and the shown name follows the current language. "United States" reads "США" in Russian
    // and the translation of "USA" elsewhere. The match is exact and case-sensitive, and a name
    // found in no entry is shown unchanged.
    static const Alias aliases[] = {
        {{QStringLiteral("Нидерланды"), QStringLiteral("Netherlands")}, "Нидерланды", "Netherlands"},
        {{QStringLiteral("Германия"), QStringLiteral("Germany")}, "Германия", "Germany"},
        {{QStringLiteral("Франция"), QStringLiteral("France")}, "Франция", "France"},
        {{QStringLiteral("Польша"), QStringLiteral("Poland")}, "Польша", "Poland"},
        {{QStringLiteral("США"), QStringLiteral("USA"), QStringLiteral("United States")}, "США", "USA"},
        {{QStringLiteral("Сингапур"), QStringLiteral("Singapore"), QStringLiteral("SG")}, "Сингапур", "Singapore"},
        {{QStringLiteral("Автовыбор"), QStringLiteral("Auto-select")}, "Автовыбор", "Auto-select"},
    };
    for (const Alias &alias : aliases) {
        if (alias.values.contains(_selectedServer)) {
            return _text(alias.russian, alias.english);
        }
    }
    return _selectedServer;
}

QString HomeScreenState::serverCaption() const
{
    return isConnected() ? _text("Подключено через выбранный сервер", "Connected through the selected server")
                         : _text("Текущий сервер для подключения", "Current server for connection");
}

QString HomeScreenState::statusTitle() const
{
    const S status = _vpnController->status();
    const bool disconnected = status == S::disconnected;
    const bool noAccess = !_access->hasAccess();
    // The order of the checks decides the title: recovery outranks loading, and loading outranks
    // the access messages. The access messages appear only while disconnected, so a running
    // connection without access still reads "Protected".
    if (_vpnController->isRecovering()) {
        return _text("Переподключение...", "Reconnecting...");
    }
    if (_loading) {
        return _text("Проверка доступа...", "Checking access...");
    }
    // An unsettled state is handled before the missing access, so that a failed check is not
    // announced as a missing subscription. statusSubtitle() gives the reason in the same case.
    if (!accessSettled() && disconnected) {
        return _text("Не защищено", "Not protected");
    }
    if (noAccess && disconnected) {
        return _access->canActivateTrial() ? _text("Доступен пробный период", "Trial available")
                                           : _text("Нужна подписка", "Subscription required");
    }
    switch (status) {
    case S::connecting:
        return _text("Подключение...", "Connecting...");
    case S::connected:
        return _text("Защищено", "Protected");
    case S::disconnecting:
        return _text("Отключение...", "Disconnecting...");
    case S::error:
        return _text("Ошибка подключения", "Connection error");
    case S::disconnected:
        break;
    }
    return _text("Не защищено", "Not protected");
}

QString HomeScreenState::statusSubtitle() const
{
    const S status = _vpnController->status();
    const bool disconnected = status == S::disconnected;
    const bool noAccess = !_access->hasAccess();
    // The checks keep the order of statusTitle(), so both lines describe the same case. Recovery
    // has no text of its own here; the subtitle then follows the underlying status.
    if (_loading) {
        return _text("Проверяем состояние доступа и подписки.", "Checking access and subscription state.");
    }
    if (!accessSettled() && disconnected) {
        return _access->accessErrorText();
    }
    if (noAccess && disconnected) {
        return _access->canActivateTrial() ? _text("Доступен пробный период на 7 дней", "A 7-day trial is available")
                                           : _text("Оформите подписку, чтобы подключиться", "Purchase a plan to connect");
    }
    switch (status) {
    case S::disconnected:
        break;
    case S::connecting:
        return _text("Нажмите «Отменить», чтобы остановить подключение", "Tap Cancel to stop connecting");
    case S::connected:
        return _text("Трафик проходит через VPN", "Traffic is routed through VPN");
    case S::disconnecting:
        return _text("Отключаем защищённое соединение", "Disconnecting the secure connection");
    case S::error:
        return _text("Попробуйте сменить сервер, изменить протокол в настройках или повторить подключение",
                     "Try changing the server, changing the protocol in settings, or reconnecting");
    }
    return _text("VPN сейчас выключен", "VPN is currently off");
}

HomeStatusIcon HomeScreenState::statusIcon() const
{
    const S status = _vpnController->status();
    if (_loading) {
        return HomeStatusIcon::hourglass;
    }
    // Only a disconnected tab gets the padlock; in any other status the connection itself matters
    // more than the access.
    if (!_access->hasAccess() && status == S::disconnected) {
        return HomeStatusIcon::openPadlock;
    }
    switch (status) {
    case S::disconnected:
        return HomeStatusIcon::shieldOutline;
    case S::connecting:
        return HomeStatusIcon::hourglass;
    case S::connected:
        return HomeStatusIcon::shieldCheck;
    case S::disconnecting:
        return HomeStatusIcon::power;
    case S::error:
        return HomeStatusIcon::errorOutline;
    }
    // Reached only for a status value outside the cases above.
    return HomeStatusIcon::shieldOutline;
}

quint32 HomeScreenState::statusIconColor() const
{
    // The colour is derived from the chosen icon rather than from the status, so the two cannot
    // drift apart when the rules in statusIcon() change.
    switch (statusIcon()) {
    case HomeStatusIcon::hourglass:
    case HomeStatusIcon::openPadlock:
        return homeColors::accent;
    case HomeStatusIcon::shieldOutline:
        return homeColors::slate;
    case HomeStatusIcon::shieldCheck:
        return homeColors::green;
    case HomeStatusIcon::power:
        return homeColors::red;
    case HomeStatusIcon::errorOutline:
        return homeColors::alertRed;
    }
    return homeColors::slate;
}

QString HomeScreenState::connectButtonText() const
{
    const S status = _vpnController->status();
    // Comes before the loading check, so a connection under way is labelled "Cancel" even while
    // the first load runs.
    if (_vpnController->isRecovering() || status == S::connecting) {
        return _text("Отменить", "Cancel");
    }
    if (_loading) {
        return _text("Проверка доступа...", "Checking access...");
    }
    if (status == S::disconnected) {
        // "Get access" needs a settled answer. While access is unknown the button says "Connect",
        // and the press makes toggleConnection() refresh the access first.
        if (accessSettled() && !_access->hasAccess()) {
            return _text("Получить доступ", "Get access");
        }
        return _text("Подключиться", "Connect");
    }
    switch (status) {
    case S::connected:
        return _text("Отключиться", "Disconnect");
    case S::disconnecting:
        return _text("Отключение...", "Disconnecting...");
    // In practice the error status; connecting and disconnected have returned above.
    // toggleConnection() checks access again for such a retry, as it does for a first connect.
    default:
        return _text("Повторить", "Retry");
    }
}

quint32 HomeScreenState::connectButtonColor() const
{
    const S status = _vpnController->status();
    // The branches run parallel to connectButtonText(), so a changed condition there usually has
    // to be changed here too.
    if (_vpnController->isRecovering() || status == S::connecting) {
        return homeColors::grey;
    }
    if (_loading || status == S::disconnected) {
        return homeColors::accent;
    }
    switch (status) {
    case S::connected:
        return homeColors::red;
    case S::disconnecting:
        return homeColors::darkRed;
    default:
        return homeColors::alertRed;
    }
}

HomeConnectIcon HomeScreenState::connectButtonIcon() const
{
    // Busy is asked first because toggleConnection() ignores a press in exactly this state, so a
    // progress icon must win over the cancel cross.
    if (isConnectionButtonBusy()) {
        return HomeConnectIcon::progress;
    }
    if (showsHourglass()) {
        return HomeConnectIcon::close;
    }
    return isConnected() ? HomeConnectIcon::powerOff : HomeConnectIcon::power;
}

QString HomeScreenState::accessCardTitle() const
{
    if (_loading) {
        return _text("Проверка доступа", "Checking access");
    }
    // Asks only whether the backend is known, not accessSettled(). After a known answer with an
    // error code, the title can still say "Premium" while the subtitle shows the error text.
    if (!_access->backendKnown()) {
        return _text("Подписка недоступна", "Subscription unavailable");
    }
    // An available trial outranks a paid plan, and so does a running trial below. A subscriber
    // with 3 trial days left sees "Trial period", and accessCardSubtitle() counts those 3 days
    // rather than the days of the plan.
    if (_access->canActivateTrial()) {
        return _text("7 дней бесплатно", "7 days free");
    }
    if (_access->trialActive() && _access->trialDaysLeft() > 0) {
        return _text("Пробный период", "Trial period");
    }
    if (_access->hasActiveSubscription() && _access->activePlan() == LocalSubscriptionPlan::family) {
        return QStringLiteral("Family Premium"); // plan names are the same in every language
    }
    if (_access->hasActiveSubscription() && _access->activePlan() == LocalSubscriptionPlan::premium) {
        return QStringLiteral("Premium");
    }
    return _text("Подписка не активна", "No active plan");
}

QString HomeScreenState::accessCardSubtitle() const
{
    const auto daysLeft = [this](int days) {
        // Russian fills the number into its own text; the other languages translate the template
        // first and fill {0} afterwards, so the lookup key does not change with the number. 5
        // gives "Осталось: 5 дн." or "5 days left." in English.
        return isRussian() ? QStringLiteral("Осталось: %1 дн.").arg(days)
                           : translateCurrentAppStringTemplate(QStringLiteral("{0} days left."), {days});
    };
    if (_loading) {
        return _text("Проверяем подписку и пробный период.", "Checking subscription and trial.");
    }
    if (!accessSettled()) {
        return _access->accessErrorText();
    }
    if (_access->canActivateTrial()) {
        return _access->hasActiveSubscription() ? _text("Можно добавить к текущему тарифу.", "Can be added to the current plan.")
                                                : _text("Пробный доступ доступен.", "Trial access is available.");
    }
    if (_access->trialActive() && _access->trialDaysLeft() > 0) {
        return daysLeft(_access->trialDaysLeft());
    }
    if (!_access->hasActiveSubscription()) {
        return _text("Нет активного тарифа.", "No active plan.");
    }
    return daysLeft(_access->daysLeft());
}

QString HomeScreenState::accessCardButtonText() const
{
    const bool ru = isRussian();
    if (_loading) {
        return QStringLiteral("...");
    }
    if (!accessSettled()) {
        // The press does retry: _accessReadyForAction() refreshes an unsettled access, and once
        // that succeeds the card goes on with its usual action.
        return _text("Повторить", "Retry");
    }
    // These two stay English in every other language.
    if (_access->canActivateTrial()) {
        if (_access->hasActiveSubscription()) {
            return ru ? QStringLiteral("+7 дней") : QStringLiteral("+7 days");
        }
        return ru ? QStringLiteral("Активировать") : QStringLiteral("Activate");
    }
    // "Buy" is for a running trial without a plan behind it. With a subscription, or with neither,
    // the button reads "Plans".
    if (!_access->hasActiveSubscription() && _access->trialActive() && _access->trialDaysLeft() > 0) {
        return _text("Купить", "Buy");
    }
    return _text("Тарифы", "Plans");
}

// --- listeners ---------------------------------------------------------------

bool HomeScreenState::_mounted() const
{
    // Being mounted is a property of the tab and not of this object, which can exist without it.
    // Calling this reads a member, so a resumed coroutine must test its QPointer first.
    return _prompts.isMounted();
}

void HomeScreenState::_redraw()
{
    notifyListeners();
}

void HomeScreenState::_onVpnStateChanged()
{
    if (!_mounted()) {
        return;
    }
    // Updated before the redraw, so the listeners read the new server. This also replaces a name
    // that _openServersScreen() had set ahead of the controller.
    _selectedServer = shownServer();
    _redraw();
    _applyErrorDialogRule();
}

void HomeScreenState::_onAccessStateChanged()
{
    if (_mounted()) {
        _redraw();
    }
    // Tried even when the tab is not mounted, since access often becomes known only after the
    // load. tryAutoConnect() has its own guards, so calling it on each change is cheap.
    detach(tryAutoConnect(), QStringLiteral("home: automatic connect"));
}

void HomeScreenState::_onSettingsStateChanged()
{
    const LocalLanguage language = _settings->language();
    // The listener hears of other settings too, but only the language changes what is drawn here.
    // Protocol and DNS are read at the moment of connecting.
    if (language == _lastLanguage) {
        return;
    }
    _lastLanguage = language;
    if (_mounted()) {
        _redraw();
    }
}

void HomeScreenState::_applyErrorDialogRule()
{
    const VpnController &c = *_vpnController;
    if (c.status() != S::error || !controllerIdle()) {
        // Leaving the error state, or starting a new operation, ends the episode. The same code is
        // then reported again after a retry: error X shows a dialog, a repeated notification of X
        // shows none, connecting resets, and a new X shows a dialog once more.
        _lastVpnErrorCode.reset();
        return;
    }
    // During recovery nothing is shown, and the remembered code is kept, so an attempt to recover
    // does not by itself repeat a dialog.
    if (c.isRecovering()) {
        return;
    }
    // An error without a code gets a fixed one, so it too can be compared and is reported just
    // once.
    const QString code = c.errorCode().value_or(QStringLiteral("VPN_ERROR"));
    if (_lastVpnErrorCode == code) {
        return;
    }
    // Recorded before the frame is awaited; another notification in the meantime would otherwise
    // schedule a second dialog.
    _lastVpnErrorCode = code;
    QPointer<HomeScreenState> self(this);
    _prompts.afterNextFrame([self] {
        if (!self || !self->_mounted()) {
            return;
        }
        const VpnController &now = *self->_vpnController;
        // A frame later the error may be over or recovery may have begun, so all conditions are
        // tested again on the current state.
        if (now.status() != S::error || !self->controllerIdle() || now.isRecovering()) {
            return;
        }
        detach(self->_showVpnErrorDialog(), QStringLiteral("home: VPN error dialog"));
    });
}

// --- loading and the automatic connect ----------------------------------------

QCoro::Task<void> HomeScreenState::_loadInitialState()
{
    QPointer<HomeScreenState> self(this);
    // The copy keeps the controller alive across the suspensions even if this object is destroyed.
    // The other actions hold a copy for the same reason.
    const std::shared_ptr<VpnController> controller = _vpnController;
    // All three start at once; each records its own failures, and a failure that
    // still escapes must not keep the tab on "Checking access..." for good.
    QCoro::Task<void> settings = _settings->ensureLoaded();
    QCoro::Task<void> access = _access->ensureLoaded();
    QCoro::Task<void> status = controller->loadStatus();
    for (QCoro::Task<void> *load : {&settings, &access, &status}) {
        try {
            // Awaited one after another although all are running. Each has its own try, so one
            // failure neither skips the others nor leaves them unobserved.
            co_await std::move(*load);
        } catch (...) {
            logFailure("home: a first load", std::current_exception());
        }
    }
    if (!self || !_mounted()) {
        co_return;
    }
    // The status load may have brought a different server, so it is read again before the first
    // redraw without _loading.
    _selectedServer = shownServer();
    _loading = false;
    _redraw();
    // Access changes that arrived during the load were turned away by _loading, so the attempt has
    // to be made here.
    co_await tryAutoConnect();
}

QCoro::Task<void> HomeScreenState::tryAutoConnect()
{
    // An early return leaves _autoConnectAttempted unset, so a later access change can try again.
    // The chance is used up only when all conditions hold.
    if (_autoConnectAttempted || _checkingAccess || _loading) {
        co_return;
    }
    if (!_settings->autoConnect()) {
        co_return;
    }
    // A trial marked active with 0 days left does not count as access here.
    if (!_access->hasActiveSubscription() && !(_access->trialActive() && _access->trialDaysLeft() > 0)) {
        co_return;
    }
    if (!accessSettled()) {
        co_return;
    }
    if (_vpnController->status() != S::disconnected || !controllerIdle()) {
        co_return;
    }
    // Set before connect(), whose notifications may lead back here. It is not cleared again, so a
    // user who disconnects is not reconnected by the next access change.
    _autoConnectAttempted = true;
    const std::shared_ptr<VpnController> controller = _vpnController;
    co_await controller->connect(dnsServers(), protocolName());
}

// --- the connect button ------------------------------------------------------

QCoro::Task<void> HomeScreenState::toggleConnection()
{
    if (isConnectionButtonBusy()) {
        co_return;
    }
    QPointer<HomeScreenState> self(this);
    const std::shared_ptr<VpnController> controller = _vpnController;
    // The status is read on every call, because it can change while access is being checked. The
    // captured controller lives in the coroutine frame and stays valid across the suspension.
    const auto needsAccess = [&controller] {
        const S status = controller->status();
        return status == S::disconnected || status == S::error;
    };
    // Disconnecting and cancelling skip the check, so they work even when access has lapsed or the
    // backend cannot be reached.
    if (needsAccess()) {
        const bool available = co_await ensureAccessAvailable();
        if (!available) {
            co_return;
        }
    }
    if (!self || !_mounted()) {
        co_return;
    }
    // A settled answer can still be "no access", which leads to the dialog. If a connection came
    // up meanwhile, needsAccess() is false and toggle() is called without access.
    if (_access->hasAccess() || !needsAccess()) {
        co_await controller->toggle(dnsServers(), protocolName());
    } else {
        co_await _showAccessDialog();
    }
}

QCoro::Task<bool> HomeScreenState::ensureAccessAvailable()
{
    // The result says whether the access state is known, not whether the user has access; callers
    // must still ask hasAccess(). A call during a running check gets false at once rather than
    // waiting for it.
    if (_checkingAccess) {
        co_return false;
    }
    if (accessSettled()) {
        co_return true;
    }
    QPointer<HomeScreenState> self(this);
    _checkingAccess = true;
    _redraw();
    bool refreshFailed = false;
    try {
        co_await _access->refresh(true);
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the failure is only noted here and the
        // dialog is shown further down.
        refreshFailed = true;
    }
    if (!self) {
        co_return false;
    }
    _checkingAccess = false;
    if (!refreshFailed) {
        if (_mounted()) {
            _redraw();
        }
        // A refresh can end without throwing and still leave an error code. The result is then
        // false without a dialog, and the tab shows the error text.
        co_return accessSettled();
    }
    if (!_mounted()) {
        co_return false;
    }
    _redraw();
    std::exception_ptr dialogFailure;
    try {
        co_await _prompts.showServerUnreachableDialog(_access->accessErrorText());
    } catch (...) {
        // Held back until the state is put in order and redrawn, then thrown on to the caller.
        dialogFailure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    _checkingAccess = false;
    if (_mounted()) {
        _redraw();
    }
    if (dialogFailure) {
        std::rethrow_exception(dialogFailure);
    }
    co_return false;
}

// False while the tab still loads, when access cannot be had, or when the tab went
// away meanwhile (then `this` may be gone: the caller returns at once).
QCoro::Task<bool> HomeScreenState::_accessReadyForAction()
{
    if (_loading) {
        co_return false;
    }
    QPointer<HomeScreenState> self(this);
    const bool available = co_await ensureAccessAvailable();
    // The order matters: available and self are tested first, so _mounted() is not called on a
    // destroyed object.
    co_return available && self && _mounted();
}

QCoro::Task<void> HomeScreenState::_showAccessDialog()
{
    QPointer<HomeScreenState> self(this);
    const bool ready = co_await _accessReadyForAction();
    if (!ready) {
        co_return;
    }
    if (!_access->canActivateTrial()) {
        const bool openPlans = co_await _prompts.showSubscriptionRequiredDialog();
        // _onOpenPlans is a member, so self is tested before it. The callback may also be empty.
        if (openPlans && self && _onOpenPlans) {
            _onOpenPlans();
        }
        co_return;
    }
    const std::optional<HomeScreenPrompts::TrialChoice> choice =
        co_await _prompts.showTrialDialog(_access->hasActiveSubscription());
    // No choice means the dialog was closed without a decision, and nothing is activated.
    if (!self || !choice) {
        co_return;
    }
    if (*choice == HomeScreenPrompts::TrialChoice::buy) {
        if (_onOpenPlans) {
            _onOpenPlans();
        }
        co_return;
    }
    const bool activated = co_await _activateTrialFromUi();
    if (!activated || !self || !_mounted()) {
        co_return;
    }
    _prompts.showSnackBar(_access->hasActiveSubscription()
                              ? _text("К подписке добавлено 7 дней пробного периода.", "7 trial days were added to the plan.")
                              : _text("Пробный период на 7 дней активирован.", "7-day trial activated."));
    // The new trial may satisfy the conditions that failed before. If the access listener has
    // already used the attempt, this call returns at once, so no second connect follows.
    co_await tryAutoConnect();
}

QCoro::Task<bool> HomeScreenState::_activateTrialFromUi()
{
    QPointer<HomeScreenState> self(this);
    std::optional<BackendApiException> backendError;
    std::exception_ptr otherError;
    try {
        co_await _access->activateTrial();
        // Returns without touching members, since this object may be gone; the caller tests that
        // itself.
        co_return true;
    } catch (const BackendApiException &error) {
        backendError = error;
    } catch (...) {
        otherError = std::current_exception();
    }
    if (otherError) {
        // Not a backend answer (a broken reply, a failed cache write): still the
        // user hears that nothing was activated.
        logFailure("home: trial activation", otherError);
        // Wrapped as a backend error, so the snack bar below serves both kinds of failure. The log
        // entry above is written even if the tab has gone and nothing can be shown.
        backendError = BackendApiException(0, QStringLiteral("TRIAL_ACTIVATION_FAILED"), QString());
    }
    if (!self || !_mounted()) {
        co_return false;
    }
    _prompts.showSnackBar(backendErrorMessage(
        *backendError, _text("Не удалось активировать пробный период.", "Could not activate the trial period."),
        isRussian()));
    co_return false;
}

// --- the access card ---------------------------------------------------------

QCoro::Task<void> HomeScreenState::handleAccessCardAction()
{
    return loggingFailure(_handleAccessCardAction(), "home: access card");
}

QCoro::Task<void> HomeScreenState::_handleAccessCardAction()
{
    const bool ready = co_await _accessReadyForAction();
    if (!ready) {
        co_return;
    }
    if (_access->canActivateTrial()) {
        // The dialog checks the access again, but a settled state passes at once without another
        // request.
        co_await _showAccessDialog();
    } else if (_onOpenPlans) {
        _onOpenPlans();
    }
}

// --- the server choice -------------------------------------------------------

QCoro::Task<void> HomeScreenState::openServers()
{
    return loggingFailure(_openServersScreen(), "home: server choice");
}

QCoro::Task<void> HomeScreenState::_openServersScreen()
{
    const S status = _vpnController->status();
    // The same conditions as isServerButtonEnabled(), repeated because a press can arrive before
    // the disabled button is drawn.
    if (_openingServers || !controllerIdle() || status == S::connecting || status == S::disconnecting) {
        co_return;
    }
    QPointer<HomeScreenState> self(this);
    const std::shared_ptr<VpnController> controller = _vpnController;
    _openingServers = true;
    _redraw();
    std::exception_ptr failure;
    try {
        const std::optional<QString> choice = co_await _prompts.chooseServer(controller->selectedServer(), protocolName());
        if (self && _mounted() && choice) {
            const LocalDefaultServer server = defaultServerForChoice(*choice);
            const QString value = vpnControllerValue(server);
            // Set before the write and the controller's answer, so the tab shows the choice
            // immediately. It is the controller's value, not the picker's text; displayedServer()
            // turns it into a name.
            _selectedServer = value;
            _redraw();
            // Shown and held for this run even when the file does not take it, so
            // the connection follows it too.
            const SettingsWrite write = co_await _settings->setDefaultServer(server);
            if (self && _mounted()) {
                co_await controller->changeServer(value, dnsServers(), protocolName());
            }
            const std::optional<QString> text =
                self && _mounted() ? settingsWriteScreenText(write, _settings->language()) : std::nullopt;
            if (text) {
                _prompts.showSnackBar(*text);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        // Reset after failures and on an unmounted tab too; a flag left set would block the server
        // choice for the rest of this object's life.
        _openingServers = false;
        if (_mounted()) {
            _redraw();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// --- the VPN error dialog ----------------------------------------------------

QCoro::Task<void> HomeScreenState::_showVpnErrorDialog()
{
    if (!_mounted() || _vpnErrorDialogOpen) {
        co_return;
    }
    QPointer<HomeScreenState> self(this);
    _vpnErrorDialogOpen = true;
    // Time, server, protocol and code are taken before the dialog opens. The support request then
    // describes the failed attempt, even if the user's settings or the connection change while the
    // dialog is open.
    const QDateTime attemptTime = Scheduler::instance().localNow();
    const QString server = displayedServer();
    const QString protocol = protocolName();
    const std::optional<QString> code = _vpnController->errorCode();
    const bool ru = isRussian();
    // The hint is not in the translation table: English for every other language.
    const QString message = vpnErrorMessage(code, ru) + QStringLiteral("\n\n") +
                            (ru ? QStringLiteral("Попробуйте сменить сервер, изменить протокол в настройках или повторить "
                                                 "подключение.")
                                : QStringLiteral("Try another server, change the protocol in settings, or connect again."));
    std::exception_ptr failure;
    try {
        const bool contactSupport = co_await _prompts.showVpnErrorDialog(message, vpnErrorNeedsSupport(code));
        if (contactSupport && self && _mounted()) {
            QString appVersion;
            if (const std::optional<InstalledAppVersion> installed = AppUpdater::instance().installedVersion()) {
                appVersion = installed->version;
            }
            // Named first: g++ 12 mishandles temporaries inside a co_await expression.
            QString subject = _text("Не удаётся подключиться к VPN", "Cannot connect to VPN");
            // The language is read again here, so the request uses the one active after the
            // dialog, not the one its message was written in.
            QString description =
                vpnSupportDescription(isRussian(), attemptTime, QStringLiteral("windows"), protocol, server, appVersion);
            co_await _prompts.openSupport(std::move(subject), std::move(description));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        // Cleared before a failure is passed on; otherwise no later VPN error could open its
        // dialog.
        _vpnErrorDialogOpen = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tovra
