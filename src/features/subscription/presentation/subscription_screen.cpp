/*
 * Builds the page that sells the premium and family plans and runs what its buttons start:
 * choosing a duration, customizing, promo codes, checkout and the trial. The page is not edited in
 * place: a flow changes fields of the screen or the shared access state, and _redraw() then builds
 * a new page from them. Clicks and loads go through _start() as detached coroutines, and after a
 * wait these ask a MountedGuard before they touch the screen again. _loading and _busy hold flows
 * back while another one runs. A purchase that reached the browser sets _checkoutOpened, and from
 * then on returning to the application refreshes the plan rights.
 */
#include "features/subscription/presentation/subscription_screen.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "engine/ui/shown_listener.h"
#include "features/auth/data/auth_local_session.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "features/subscription/presentation/plan_customize_dialogs.h"
#include "features/subscription/presentation/plan_widgets.h"
#include "features/subscription/presentation/trial_activation_dialog.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/motion.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tovra {

// The failures logged here are those for which the flows show no snack bar, so the log is where a
// maintainer finds them.
Q_LOGGING_CATEGORY(lcPlansScreen, "tovra.plans.screen")

namespace {

using P = LocalSubscriptionPlan;

// Least time between two refreshes caused by returning to the application. With a check at 10000
// ms, a return at 11500 ms is skipped and one at 12000 ms goes through, because the comparison is
// strict.
constexpr Milliseconds kResumeCheckInterval{2000};
// Bounds only the request for rates. The page is already drawn when it starts, so a slow answer
// delays converted prices and not the screen.
constexpr Milliseconds kRatesTimeout{8000};

// Decides whether rates are fetched at all. For any other code no request is made and
// _currencyRates keeps what it held.
bool isLocalCurrencyLanguage(const QString &code)
{
    return code == QLatin1String("en") || code == QLatin1String("es") || code == QLatin1String("pt");
}

// The day count is the last part of a duration button's object name. The animations use that name
// as their key, so the text has to come out the same on each redraw.
QString durationKey(StandardPlanDuration duration)
{
    return QString::number(standardDurationDays(duration));
}

} // namespace

SubscriptionScreen::SubscriptionScreen(QWidget *parent)
    : QWidget(parent)
    , _accessState(&LocalAccessState::instance())
    , _settings(&LocalSettingsState::instance())
{
    setObjectName(QStringLiteral("subscriptionScreen"));
    // Needed before the first _redraw(), which formats prices with it, and before the settings
    // listener, which compares new codes against it.
    _languageCode = _currentLanguageCode();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Pages and cards are thrown away on each redraw, so what the animations remember under an
    // object name is kept here, with the screen as its parent. Held by a card, it would be lost
    // just when the next card needs it.
    _motion = new MotionMemory(this);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("subscription-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The frame holds the scroll area, so the page keeps its natural height and scrolls.
    outer->addWidget(new AppPhoneFrame(_scroll, this));

    // With the screen as context object, Qt drops the connection when the screen is destroyed, so
    // the lambda cannot run on a dead one although the application object lives on.
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { _onApplicationStateChanged(state); });
    addShownListener(*_accessState, this, [this] { _onAccessStateChanged(); }); // hidden: once shown again
    _settings->addListener(this, [this] { _onSettingsChanged(); });
    ThemeRolesState::instance().addListener(this, [this] { _redraw(); });
    // Drawn before the loads begin, so there is a page to look at while they wait.
    // _loadAccessState() redraws when it ends, even after a failure, while _loadCurrencyRates()
    // redraws only when rates arrived.
    _redraw();
    _start(_loadCurrencyRates(), "currency rates");
    _start(_loadAccessState(), "access state");
}

SubscriptionScreen::~SubscriptionScreen() = default;

bool SubscriptionScreen::_isRu() const
{
    // Any language but Russian gives false here. Callers then pass the English text through
    // screenText() or a translated template, so a new text needs both a Russian and an English
    // form.
    return _settings->language() == LocalLanguage::russian;
}

QString SubscriptionScreen::_currentLanguageCode() const
{
    return planLanguageCode(_settings->language());
}

TariffChoice SubscriptionScreen::_choiceFor(LocalSubscriptionPlan plan) const
{
    // Put together anew on each call from the stored configuration and the duration picked on this
    // screen, so it is a snapshot: code that must keep to one choice across a wait has to hold on
    // to the result. Any plan other than family gets the premium duration.
    return TariffChoice{plan, customConfigForPlan(*_accessState, plan),
                        plan == P::family ? _familyDuration : _premiumDuration};
}

std::optional<BackendPaymentQuote> SubscriptionScreen::_activePromoQuote(LocalSubscriptionPlan plan) const
{
    // An entry in _promoQuotes does not lower a price by itself. It is weighed here against the
    // present choice, and the card, the promo dialog and the purchase all use this result, so they
    // agree on which code is in force. Reading the map directly would bypass that.
    const auto stored = _promoQuotes.contains(plan) ? std::optional(_promoQuotes.value(plan)) : std::nullopt;
    return activePromoQuote(stored, _choiceFor(plan));
}

void SubscriptionScreen::_start(QCoro::Task<void> action, const char *name)
{
    // The task is moved into detach(), so the caller gives it up and can neither wait for it nor
    // catch what it throws. Flows started here therefore handle their own errors. The name is
    // turned into a QString at once, as a label for the task.
    detach(std::move(action), QStringLiteral("plans screen: ") + QLatin1String(name));
}

void SubscriptionScreen::_showSnackBar(const QString &text)
{
    if (!isDisposed(this)) {
        showSnackBar(this, text);
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

void SubscriptionScreen::_onAccessStateChanged()
{
    _redraw();
}

void SubscriptionScreen::_onSettingsChanged()
{
    const QString code = _currentLanguageCode();
    // Changes that leave the language alone end here, which spares a rebuild of the whole page.
    if (code == _languageCode) {
        return;
    }
    // Stored before the load starts, because the load may redraw as soon as it has rates and that
    // redraw must already format for the new language. The redraw further down does not wait for
    // them: it shows the new language with the rates held so far.
    _languageCode = code;
    if (isLocalCurrencyLanguage(code)) {
        _start(_loadCurrencyRates(), "currency rates");
    }
    _redraw();
}

void SubscriptionScreen::_onApplicationStateChanged(Qt::ApplicationState state)
{
    // Activation matters only once a browser checkout was opened. The flag then stays set, so
    // later returns to the application ask as well, limited by the interval below.
    if (state != Qt::ApplicationActive || !_checkoutOpened) {
        return;
    }
    // A monotonic clock is used because the difference must not jump or turn negative when the
    // system time is changed. An empty _lastCheckoutCheckAt lets the first return after a checkout
    // through without any comparison.
    const Milliseconds now = Scheduler::instance().monotonicNow();
    if (_lastCheckoutCheckAt && now - *_lastCheckoutCheckAt < kResumeCheckInterval) {
        return;
    }
    // Stamped when the refresh starts and not when it ends, so a second activation soon afterwards
    // is held back even if the first request is still running. The refresh is started with false,
    // so it reports neither success nor failure.
    _lastCheckoutCheckAt = now;
    _start(_refreshAfterCheckout(false), "refresh after checkout");
}

QCoro::Task<void> SubscriptionScreen::_loadAccessState()
{
    // Made before the first wait. The guard lives in the coroutine's own frame, so it can still be
    // asked when the screen is gone, while reading a field at that point would be access to a
    // destroyed object. The other coroutines here follow the same pattern.
    MountedGuard guard(this);
    try {
        co_await _accessState->ensureLoaded();
    } catch (...) {
        // The settings store failed: the rights stay as they are, and the screen
        // shows them (with their error) rather than checking for ever.
        qCWarning(lcPlansScreen) << "Loading the plan rights failed";
    }
    if (!guard.mounted()) {
        co_return;
    }
    // Reached after success and after a failure alike. While the flag is set, the buy and reset
    // buttons are disabled and the flows that change or buy a plan return at once.
    _loading = false;
    _redraw();
}

QCoro::Task<void> SubscriptionScreen::_loadCurrencyRates()
{
    // The constructor starts this without looking at the language, so the test belongs here too.
    // With Russian it ends before any request is made.
    if (!isLocalCurrencyLanguage(_currentLanguageCode())) {
        co_return;
    }
    MountedGuard guard(this);
    BackendHttpClientOptions options;
    options.timeout = kRatesTimeout;
    // The service is a local of the coroutine and so stays alive in its frame while load() is
    // waited for.
    CurrencyRatesService service(options);
    const std::optional<CurrencyRatesSnapshot> rates = co_await service.load();
    // Without an answer the rates from an earlier load stay in use, and there is nothing new to
    // draw.
    if (!guard.mounted() || !rates) {
        co_return;
    }
    _currencyRates = rates;
    _redraw();
}

QCoro::Task<void> SubscriptionScreen::_refreshAfterCheckout(bool showResult)
{
    // Does nothing until a checkout was opened. The two callers differ in showResult: a return to
    // the application passes false and stays silent, the button in the checkout dialog passes true
    // and gets a message for each outcome.
    if (!_checkoutOpened) {
        co_return;
    }
    MountedGuard guard(this);
    const bool ru = _isRu();
    try {
        // No redraw is asked for here: the page follows the access state through the listener
        // added in the constructor. The result is read from that state afterwards, so a payment
        // not yet booked shows as still being processed and not as an error.
        co_await _accessState->refresh(true);
        if (!guard.mounted() || !showResult) {
            co_return;
        }
        _showSnackBar(_accessState->hasActiveSubscription()
                          ? screenText(ru, "Подписка активна. Можно подключаться.",
                                      "Your subscription is active. You can now connect.")
                          : screenText(ru, "Оплата ещё обрабатывается. Попробуйте проверить ещё раз через несколько секунд.",
                                      "Payment is still being processed. Check again in a few seconds."));
    } catch (const BackendApiException &error) {
        // A failure during a silent refresh leaves the screen as it is, and the next return to the
        // application tries again.
        if (guard.mounted() && showResult) {
            _showSnackBar(subscriptionErrorText(error, ru));
        }
    } catch (...) {
        if (guard.mounted() && showResult) {
            _showSnackBar(screenText(ru, "Не удалось обновить состояние подписки.", "Failed to refresh subscription state."));
        }
    }
}

// ---------------------------------------------------------------------------
// Card actions

QCoro::Task<void> SubscriptionScreen::_setSelectedDuration(LocalSubscriptionPlan plan, StandardPlanDuration duration)
{
    MountedGuard guard(this);
    const std::optional<LocalCustomPlanConfig> config = customConfigForPlan(*_accessState, plan);
    SettingsWrite write;
    try {
        // A stored standard configuration carries its own day count, so it is written again with
        // the new one and its limits unchanged. With no configuration nothing is stored, and the
        // choice lives only in _premiumDuration or _familyDuration, for as long as the screen
        // does.
        if (config && config->isStandard()) {
            const int days = standardDurationDays(duration);
            if (plan == P::premium) {
                write = co_await _accessState->savePremiumCustomConfig(config->devicesLimit(), days);
            } else if (plan == P::family) {
                // The family mode is optional in the configuration. One saved without a mode is
                // written back as perUser, the same default that resetting and customizing use.
                write = co_await _accessState->saveFamilyCustomConfig(
                    config->accountsLimit(), config->familyDeviceMode().value_or(LocalFamilyDeviceMode::perUser),
                    config->devicesLimit(), days);
            }
        }
    } catch (...) {
        qCWarning(lcPlansScreen) << "Saving the chosen duration failed";
        co_return; // the previous choice stays on screen
    }
    if (!guard.mounted()) {
        co_return;
    }
    // The quote was given for the former duration. It is dropped, and the new duration taken over,
    // only after the write has come back, so a write that throws leaves the price, the promo code
    // and the selected button as they were.
    _promoQuotes.remove(plan);
    (plan == P::family ? _familyDuration : _premiumDuration) = duration;
    _redraw();
    // A write can come back without throwing and still have something to report. The choice is
    // applied and drawn by then, and the text is shown on top of it.
    if (const std::optional<QString> text = settingsWriteScreenText(write, currentAppLanguage())) {
        _showSnackBar(*text);
    }
}

QCoro::Task<void> SubscriptionScreen::_resetTariff(LocalSubscriptionPlan plan)
{
    // The none test matters because the branches below take everything that is not premium for
    // family. Without it, none would overwrite the family configuration.
    if (_loading || _busy || plan == P::none) {
        co_return;
    }
    MountedGuard guard(this);
    SettingsWrite write;
    try {
        if (plan == P::premium) {
            // The two plans return to standard in different ways: premium loses its configuration
            // altogether, while family gets a standard one written in place of the old.
            write = co_await _accessState->clearPremiumCustomConfig();
        } else {
            // Read before the write so that the family keeps the device mode it had; only the
            // numbers go back. No configuration, or one without a mode, counts as perUser.
            const auto config = customConfigForPlan(*_accessState, P::family);
            const LocalFamilyDeviceMode mode =
                config ? config->familyDeviceMode().value_or(LocalFamilyDeviceMode::perUser) : LocalFamilyDeviceMode::perUser;
            // The device limit depends on the mode kept. With perUser the call is 4 accounts, 4
            // devices, 30 days; with the other mode it is 4 accounts, 16 devices, 30 days.
            write = co_await _accessState->saveFamilyCustomConfig(4, mode, mode == LocalFamilyDeviceMode::perUser ? 4 : 16, 30);
        }
    } catch (...) {
        qCWarning(lcPlansScreen) << "Resetting the plan failed";
        co_return;
    }
    if (!guard.mounted()) {
        co_return;
    }
    // The remembered duration is reset together with the configuration, because _choiceFor() reads
    // both. Left alone, a longer duration picked earlier would still be part of the choice after
    // the reset.
    _promoQuotes.remove(plan);
    (plan == P::family ? _familyDuration : _premiumDuration) = StandardPlanDuration::oneMonth;
    _redraw();
    // Reset for this run either way; one that was not saved says so instead.
    const std::optional<QString> notSaved = settingsWriteScreenText(write, currentAppLanguage());
    _showSnackBar(notSaved.value_or(screenText(_isRu(), "Настройки покупки сброшены к стандартному тарифу.",
                                               "Purchase settings reset to the standard plan.")));
}

QCoro::Task<void> SubscriptionScreen::_openCustomizeTariffDialog(LocalSubscriptionPlan plan)
{
    // The customize button is not disabled while loading or busy, unlike buy and reset, so this
    // test is what keeps its click from opening a dialog over a running purchase.
    if (_loading || _busy || plan == P::none) {
        co_return;
    }
    MountedGuard guard(this);
    const LocalCustomPlanConfig start = customizeStartConfig(*_accessState, plan);
    const bool ru = _isRu();
    auto asking = plan == P::premium ? showPremiumCustomizeDialog(this, start, ru, _currencyRates)
                                     : showFamilyCustomizeDialog(this, start, ru, _currencyRates);
    const std::optional<LocalCustomPlanConfig> result = co_await std::move(asking);
    // An empty result means the dialog was left without a configuration, and then nothing is
    // written, drawn or reported.
    if (!guard.mounted() || !result) {
        co_return;
    }
    SettingsWrite write;
    try {
        if (plan == P::premium) {
            // The day count comes from the dialog's result and is stored in the configuration;
            // _premiumDuration and _familyDuration are not touched by this flow.
            write = co_await _accessState->savePremiumCustomConfig(result->devicesLimit(), result->durationDays());
        } else {
            write = co_await _accessState->saveFamilyCustomConfig(
                result->accountsLimit(), result->familyDeviceMode().value_or(LocalFamilyDeviceMode::perUser),
                result->devicesLimit(), result->durationDays());
        }
    } catch (...) {
        qCWarning(lcPlansScreen) << "Saving the plan configuration failed";
        co_return;
    }
    if (!guard.mounted()) {
        co_return;
    }
    // Any stored quote was priced for the configuration that has just been replaced, so the user
    // has to enter the code again.
    _promoQuotes.remove(plan);
    _redraw();
    // The title is taken in its non-Russian form even for the Russian messages below, unlike the
    // titles on the cards.
    const QString title = planTitle(plan, false);
    // Read again because the dialog may have been open for a long time and the language can have
    // changed since the coroutine began.
    const bool ruNow = _isRu();
    if (const std::optional<QString> notSaved = settingsWriteScreenText(write, currentAppLanguage())) {
        _showSnackBar(*notSaved); // applied for this run only
    } else if (result->isStandard()) {
        _showSnackBar(ruNow ? QStringLiteral("Выбран стандартный тариф ") + title + QLatin1Char('.')
                            : translateCurrentAppStringTemplate(QStringLiteral("Standard {0} selected."), {title}));
    } else {
        _showSnackBar(ruNow ? QStringLiteral("Кастомный тариф для ") + title + QStringLiteral(" применён.")
                            : translateCurrentAppStringTemplate(QStringLiteral("Custom plan for {0} has been applied."),
                                                                {title}));
    }
}

// ---------------------------------------------------------------------------
// Promo code

QCoro::Task<void> SubscriptionScreen::_showPromoCodeDialog(LocalSubscriptionPlan plan)
{
    const bool ru = _isRu();
    // A custom choice is turned away before a dialog is built, so that no code is typed and
    // checked for a plan it cannot apply to.
    if (_choiceFor(plan).isCustom()) {
        _showSnackBar(screenText(ru, "Скидочные промокоды применяются к стандартным тарифам.",
                                "Discount promocodes apply to standard plans."));
        co_return;
    }
    const std::optional<BackendPaymentQuote> active = _activePromoQuote(plan);
    const QString title = ru ? QStringLiteral("Промокод · ") + planTitle(plan, ru)
                             : translateCurrentAppStringTemplate(QStringLiteral("Promo code · {0}"), {planTitle(plan, ru)});
    DialogFrame frame = makeDialogFrame(QStringLiteral("promo-dialog"), title);
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(screenText(ru, "Введите промокод, чтобы узнать цену со скидкой.",
                                               "Enter a promo code to see your discounted price."),
                                     content, QStringLiteral("promo-text")));
    auto *fieldLabel = plainLabel(screenText(ru, "Введите промокод", "Enter promo code"), content,
                                  QStringLiteral("promo-field-label"));
    fieldLabel->setProperty("tovraRole", QStringLiteral("fieldLabel"));
    frame.body->addWidget(fieldLabel);
    // Filled in only from the quote that is in force. A stored one that no longer fits the choice
    // leaves the field empty and, further down, brings no Remove button.
    auto *field = new QLineEdit(active ? active->promoCode : QString(), content);
    field->setObjectName(QStringLiteral("promo-field"));
    field->setPlaceholderText(screenText(ru, "Введите промокод", "Enter promo code"));
    // Every character in capitals while the user types.
    connect(field, &QLineEdit::textEdited, field, [field](const QString &text) {
        const int cursor = field->cursorPosition();
        // setText() emits textChanged but not textEdited, so this handler does not call itself. It
        // also moves the cursor to the end, which is why the position is saved and put back:
        // typing x after SA in SALE gives SAxLE with the cursor at 3, and without the last step it
        // would land at 5.
        field->setText(text.toUpper());
        field->setCursorPosition(cursor);
    });
    frame.body->addWidget(field);
    auto *error = plainLabel(QString(), content, QStringLiteral("promo-error"));
    error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(activeAppTheme().error)));
    error->hide();
    frame.body->addWidget(error);

    if (active) {
        auto *remove = textButton(screenText(ru, "Удалить", "Remove"), QStringLiteral("promo-remove"), content);
        // The connection belongs to the dialog content, so it can fire when the screen is already
        // gone. The QPointer turns null in that case, and the dialog is then simply closed.
        connect(remove, &QPushButton::clicked, content, [self = QPointer(this), content, plan] {
            if (self) {
                self->_promoQuotes.remove(plan);
                self->_redraw();
            }
            closeAppDialog(content);
        });
        frame.actions->addWidget(remove);
    }
    auto *close = textButton(screenText(ru, "Закрыть", "Close"), QStringLiteral("promo-close"), content);
    connect(close, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    frame.actions->addWidget(close);
    auto *apply = filledButton(screenText(ru, "Применить", "Apply"), QStringLiteral("promo-apply"), content);
    connect(apply, &QPushButton::clicked, content, [self = QPointer(this), content, field, plan] {
        if (!self) {
            closeAppDialog(content); // the screen it would price for is gone
            return;
        }
        // The check runs as a task of its own while _showPromoCodeDialog() still waits for the
        // dialog to close. The dialog thus stays open during the request and can show an error.
        self->_start(self->_applyPromoCode(content, plan, field->text()), "promo code");
    });
    // Return goes through the button and not straight to the check. QPushButton::click() does
    // nothing on a disabled button, so Return cannot start a second request while one is running.
    connect(field, &QLineEdit::returnPressed, apply, &QPushButton::click);
    frame.actions->addWidget(apply);
    field->setFocus();
    // Nothing follows this wait, so the coroutine needs no guard.
    co_await showAppDialog(this, content);
}

QCoro::Task<void> SubscriptionScreen::_applyPromoCode(QWidget *dialog, LocalSubscriptionPlan plan, QString code)
{
    // Two guards, because screen and dialog can go away independently. The answer belongs to the
    // screen and is kept even if the dialog was closed meanwhile, while errors belong to the
    // dialog. The code is taken by value so that the coroutine owns the text across the wait.
    MountedGuard screen(this);
    MountedGuard shown(dialog);
    const bool ru = _isRu();
    // These names are set in _showPromoCodeDialog(), and the pointers are used as found, so a name
    // has to be changed in both places.
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("promo-field"));
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("promo-error"));
    auto *apply = dialog->findChild<QPushButton *>(QStringLiteral("promo-apply"));
    const QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
    // Captures by reference, which holds across the wait because the locals live in the
    // coroutine's frame. The widgets behind the pointers do not, so after the wait it may be
    // called only once the dialog guard has said yes. The buttons include Close and Remove, not
    // just Apply.
    const auto setApplying = [&](bool applying) {
        field->setEnabled(!applying);
        for (QPushButton *button : buttons) {
            button->setEnabled(!applying);
        }
        apply->setText(applying ? QStringLiteral("...") : screenText(ru, "Применить", "Apply"));
    };
    const auto showError = [&](const QString &text) {
        error->setText(text);
        error->setVisible(!text.isEmpty());
    };
    // Spaces around the code are dropped, so " SALE " is checked as "SALE". Text made only of
    // spaces becomes empty and is answered in the dialog without a request.
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty()) {
        showError(screenText(ru, "Введите промокод.", "Enter a promo code."));
        co_return;
    }
    setApplying(true);
    showError(QString());
    // Fixes what is being priced at the moment of the request. If the card changes before the
    // answer comes, _activePromoQuote() weighs the stored quote against the newer choice.
    const TariffChoice choice = _choiceFor(plan);
    try {
        auto pricing = _paymentQuotes.quote(choice.config, choice.durationDays(), plan, trimmed);
        const BackendPaymentQuote quote = co_await std::move(pricing);
        if (!screen.mounted()) {
            co_return;
        }
        // Stored as answered; whether the card shows it is decided against the card.
        _promoQuotes.insert(plan, quote);
        _redraw();
        if (shown.mounted()) {
            closeAppDialog(dialog);
        }
    } catch (const BackendApiException &failure) {
        if (!shown.mounted()) {
            co_return;
        }
        // The typed code stays in the field for correction, and a quote stored earlier is
        // untouched, so a mistyped code does not cost the user the discount already in force.
        setApplying(false);
        showError(promoErrorText(failure, ru));
    } catch (...) {
        if (!shown.mounted()) {
            co_return;
        }
        setApplying(false);
        showError(screenText(ru, "Не удалось проверить промокод.", "Failed to validate the promo code."));
    }
}

// ---------------------------------------------------------------------------
// Purchase and trial

QCoro::Task<void> SubscriptionScreen::_handlePrimaryAction(LocalSubscriptionPlan plan)
{
    // There is no wait between this test and setting _busy, so a second click on the same thread
    // cannot slip in between and start another purchase.
    if (_loading || _busy || plan == P::none) {
        co_return;
    }
    MountedGuard guard(this);
    _busy = true;
    _redraw();
    try {
        // _purchase() returns normally both when the user backs out and when the browser was
        // opened, so neither brings a message here. _busy covers the whole call, including the
        // dialogs it waits for, and the buy buttons stay disabled that long.
        co_await _purchase(plan);
    } catch (const BackendApiException &error) {
        // The error arrives after a wait, so the guard is asked even for reading the language,
        // which goes through a field of the screen.
        if (guard.mounted()) {
            _showSnackBar(subscriptionErrorText(error, _isRu()));
        }
    } catch (const SubscriptionFormatException &) {
        if (guard.mounted()) {
            _showSnackBar(screenText(_isRu(), "Не удалось открыть оплату. Попробуйте ещё раз.",
                                    "Could not open checkout. Please try again."));
        }
    } catch (...) {
        // Nothing the user can act on; the busy state must end all the same.
        qCWarning(lcPlansScreen) << "Purchase failed:" << detail::describeException(std::current_exception());
    }
    // Every exception is caught above, so each outcome comes by here. The redraw is needed because
    // a button's enabled state is set only when its card is built.
    if (guard.mounted()) {
        _busy = false;
        _redraw();
    }
}

QCoro::Task<void> SubscriptionScreen::_purchase(LocalSubscriptionPlan plan)
{
    MountedGuard guard(this);
    const bool ru = _isRu();
    // Plan configuration and day count are taken once, so the hand-off request, the comparison and
    // the browser address all describe the same purchase even if the access state changes during
    // the waits.
    const TariffChoice choice = _choiceFor(plan);
    const int days = choice.durationDays();
    // Without a configuration the family plan counts as 4 accounts, the same number _resetTariff()
    // writes.
    const int accounts = choice.config ? choice.config->accountsLimit() : 4;

    const auto &limits = _accessState->currentFamilyLimits();
    // Warns only when the purchase would shrink the family. With a current limit of 6, a choice of
    // 4 asks first and a choice of 6 or more does not; without known limits there is nothing to
    // compare. The limits are read before any wait and not used after one.
    if (plan == P::family && limits && accounts < limits->accountsLimit()) {
        DialogFrame frame = makeDialogFrame(QStringLiteral("family-warning"),
                                            screenText(ru, "Уменьшение семьи", "Reducing your family plan"));
        const QString text =
            ru ? QStringLiteral("Если вы владелец семьи и в ней больше ") + QString::number(accounts) +
                     QStringLiteral(" аккаунтов, после оплаты будут удалены участники, добавленные последними. Владелец "
                                    "останется. Лишние VPN-подключения будут отключены, а распределение может измениться.")
               : translateCurrentAppStringTemplate(
                     QStringLiteral("If you own a family with more than {0} accounts, the most recently added members "
                                    "will be removed after payment. The owner stays. Excess VPN connections will be "
                                    "disconnected and allocations may change."),
                     {accounts});
        frame.body->addWidget(plainLabel(text, frame.content, QStringLiteral("family-warning-text")));
        // These two labels are Russian or English only.
        auto *cancel = textButton(ru ? QStringLiteral("Отмена") : QStringLiteral("Cancel"),
                                  QStringLiteral("family-warning-cancel"), frame.content);
        auto *proceed = filledButton(ru ? QStringLiteral("Продолжить") : QStringLiteral("Continue"),
                                     QStringLiteral("family-warning-continue"), frame.content);
        QWidget *content = frame.content;
        connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
        connect(proceed, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
        frame.actions->addWidget(cancel);
        frame.actions->addWidget(proceed);
        const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content);
        // The answer is empty when the dialog closes without one of its buttons. Comparing with
        // true treats that like Cancel, so only Continue goes on to payment.
        if (answer != true || !guard.mounted()) {
            co_return;
        }
    }

    // Read after the warning, so it is the code in force when the payment begins. From here the
    // same value goes into the request, the comparison and the address.
    const std::optional<BackendPaymentQuote> promo = _activePromoQuote(plan);
    const QString promoCode = promo ? promo->promoCode : QString();
    auto handingOff = _paymentQuotes.createCheckoutHandoff(choice.config, days, plan, promoCode);
    const BackendCheckoutHandoff handoff = co_await std::move(handingOff);
    // The price comes from the backend, so its quote is compared with plan, days and promo code
    // before the browser opens. On a mismatch the exception ends the purchase with nothing opened,
    // and _handlePrimaryAction() shows its general checkout message.
    if (!handoffMatchesChoice(handoff.quote, plan, days, promo)) {
        throw SubscriptionFormatException(
            translateCurrentAppString(QStringLiteral("Backend checkout handoff pricing does not match the selected tariff"))
                .toStdString());
    }
    // From here to the guard test below, the code uses only locals and functions that do not
    // belong to the screen. That is why it can carry on without asking the guard: a screen closed
    // now does not stop the browser from opening. Code added in between that reads a field needs a
    // test first.
    const std::optional<QString> email = co_await AuthLocalSession::getCurrentUserIdentifier();
    // The address carries the hand-off token and the e-mail: it goes to the browser and nowhere else.
    const QUrl address = buildSubscriptionCheckoutUri(choice.config, days, email, handoff.handoff, plan,
                                                      promo ? std::optional(promo->promoCode) : std::nullopt);
    auto opening = openExternalUrl(address);
    const bool opened = co_await std::move(opening);
    // Thrown as a backend error with status 0, although no request failed, so that it takes the
    // same way to a message as the other checkout errors.
    if (!opened) {
        throw BackendApiException(0, QStringLiteral("CHECKOUT_OPEN_FAILED"),
                                  translateCurrentAppString(QStringLiteral("Could not open Tovra checkout")));
    }
    if (!guard.mounted()) {
        co_return; // closed meanwhile: there is no screen left to refresh on resume
    }
    // Set only after the browser has opened, since this flag is what lets a return to the
    // application start a refresh. Clearing the stamp keeps an earlier checkout from interfering:
    // a check made one second ago would otherwise suppress the first return from this one.
    _checkoutOpened = true;
    _lastCheckoutCheckAt.reset();

    DialogFrame frame = makeDialogFrame(QStringLiteral("checkout-dialog"),
                                        screenText(ru, "Оплата открыта в браузере", "Checkout opened in browser"));
    frame.body->addWidget(plainLabel(
        screenText(ru, "Завершите оплату через ЮKassa, затем вернитесь в Tovra. Мы проверим статус оплаты и обновим подписку.",
                  "Complete the YooKassa payment, then return to Tovra. We will check your payment and update your "
                  "subscription."),
        frame.content, QStringLiteral("checkout-dialog-text")));
    QWidget *content = frame.content;
    auto *later = textButton(screenText(ru, "Позже", "Later"), QStringLiteral("checkout-later"), content);
    auto *check = filledButton(screenText(ru, "Проверить подписку", "Check subscription"), QStringLiteral("checkout-check"),
                               content);
    connect(later, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
    connect(check, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    frame.actions->addWidget(later);
    frame.actions->addWidget(check);
    // The purchase stays busy until this dialog is answered. A return from the browser can refresh
    // the rights behind it meanwhile, silently, and the Check button then asks once more and shows
    // the outcome.
    const std::optional<bool> checkNow = co_await showAppDialogFor<bool>(this, content);
    if (checkNow == true && guard.mounted()) {
        // Runs on after the busy state has ended.
        _start(_refreshAfterCheckout(true), "check subscription");
    }
}

QCoro::Task<void> SubscriptionScreen::_handleTopAccessAction()
{
    if (_loading || _busy || !_accessState->canActivateTrial()) {
        co_return;
    }
    MountedGuard guard(this);
    const bool ru = _isRu();
    const std::optional<TrialActivationChoice> choice =
        co_await showTrialActivationDialog(this, _accessState->hasActiveSubscription(), ru);
    // Comparing the optional with activate also covers an empty one, so closing the dialog counts
    // as declining.
    if (!guard.mounted() || choice != TrialActivationChoice::activate) {
        co_return;
    }
    // Set once the user has confirmed, just before the request, so a declined dialog needs no
    // redraw and no cleanup.
    _busy = true;
    _redraw();
    try {
        co_await _accessState->activateTrial();
        if (guard.mounted()) {
            _showSnackBar(screenText(_isRu(), "Пробный период активирован.", "The trial period is active."));
        }
    } catch (const BackendApiException &error) {
        if (guard.mounted()) {
            _showSnackBar(subscriptionErrorText(error, _isRu()));
        }
    } catch (...) {
        qCWarning(lcPlansScreen) << "Trial activation failed:" << detail::describeException(std::current_exception());
    }
    // Reached after success and after both kinds of failure, so the buttons come back in each
    // case.
    if (guard.mounted()) {
        _busy = false;
        _redraw();
    }
}

// ---------------------------------------------------------------------------
// Layout

void SubscriptionScreen::_redraw()
{
    if (isDisposed(this)) {
        return;
    }
    ++_redrawCount;
    // One snapshot for all three cards, so they cannot disagree about loading, busy or the active
    // plan within one page.
    const PlansView view = PlansView::of(*_accessState, _loading, _busy);
    const AppTheme &theme = activeAppTheme();
    // Read before the page is swapped, since the scroll bar belongs to the area and its range
    // follows the widget inside. It is put back at the end, so a redraw after a click does not
    // throw the user back to the top.
    const int position = _scroll->verticalScrollBar()->value();

    // Created without a parent; setWidget() at the end makes the scroll area its owner. The cards
    // get the page as parent when they are added to its layout.
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("subscription-page"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 12);
    column->setSpacing(18);
    column->addWidget(_buildTopAccessCard(view));
    column->addWidget(_buildTariffCard(P::premium, view));
    column->addWidget(_buildTariffCard(P::family, view));
    QFrame *note = sectionCard(QStringLiteral("plans-note-card"), theme);
    note->layout()->addWidget(plainLabel(
        screenText(_isRu(),
                  "Если уже активен другой платный тариф, новый тариф не заменяет его мгновенно. Он начнет действовать "
                  "после окончания текущего периода.",
                  "If another paid plan is already active, the new plan does not replace it instantly. It will start "
                  "after the current period ends."),
        note, QStringLiteral("plans-note")));
    column->addWidget(note);
    column->addStretch(1);

    // The old page may hold the button whose click asked for this redraw.
    if (QWidget *old = _scroll->takeWidget()) {
        // takeWidget() hands ownership back, so the page must be deleted here. It returns null on
        // the first redraw, when there is no page yet.
        old->deleteLater();
    }
    // Called only after the old page was taken out. QScrollArea deletes a widget still in place at
    // once, which would destroy a button in the middle of its own click.
    _scroll->setWidget(page);
    _scroll->verticalScrollBar()->setValue(position);
}

QWidget *SubscriptionScreen::_buildTopAccessCard(const PlansView &view)
{
    const bool ru = _isRu();
    const AppTheme &theme = activeAppTheme();
    QFrame *card = sectionCard(QStringLiteral("top-access-card"), theme);
    auto *title = plainLabel(topAccessTitle(view, ru), card, QStringLiteral("top-access-title"));
    setLabelFont(title, 18, true);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
    card->layout()->addWidget(title);
    card->layout()->addWidget(plainLabel(topAccessSubtitle(view, ru), card, QStringLiteral("top-access-subtitle")));
    // The card has a button only when there is a text for it, and its click always leads to the
    // trial. _handleTopAccessAction() tests again whether a trial is possible, because the page
    // may be older than the access state.
    if (const auto text = topAccessButtonText(view, ru)) {
        auto *button = outlinedButton(*text, QStringLiteral("top-access-button"), card);
        connect(button, &QPushButton::clicked, this, [this] { _start(_handleTopAccessAction(), "trial"); });
        card->layout()->addWidget(button);
    }
    return card;
}

QWidget *SubscriptionScreen::_buildDurationSelector(LocalSubscriptionPlan plan, const TariffChoice &choice)
{
    const bool ru = _isRu();
    const AppTheme &theme = activeAppTheme();
    const QString key = planKeyName(plan);
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("tariff-duration-") + key);
    // The selector names this one frame, so the border does not spread to other frames. It relies
    // on the object name set just before.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 14px; background: transparent; }")
                           .arg(box->objectName(), cssColor(theme.divider)));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(4);
    for (StandardPlanDuration duration : kStandardPlanDurations) {
        const bool selected = duration == choice.selectedDuration();
        auto *segment = new QPushButton(durationShortLabel(duration, ru), box);
        segment->setObjectName(QStringLiteral("tariff-duration-%1-%2").arg(key, durationKey(duration)));
        segment->setCheckable(true);
        segment->setChecked(selected);
        // Ignored makes the layout disregard the width of the text, and with equal stretch all
        // buttons get the same width, however long a translated label is.
        segment->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The object name is the key under which the previous state is remembered, so it has to be
        // set before this call. The callback can run after this function has returned, so it holds
        // its own copy of the theme.
        animateToggle(_motion, segment->objectName(), segment, selected, kSelectionFillDuration,
                      [segment, theme](double t) { segment->setStyleSheet(choiceSegmentStyle(theme, t)); });
        // The duration is captured by value, as each button has to keep the one from its own pass
        // of the loop.
        connect(segment, &QPushButton::clicked, this, [this, plan, duration] {
            _start(_setSelectedDuration(plan, duration), "duration");
        });
        row->addWidget(segment, 1);
    }
    return box;
}

QWidget *SubscriptionScreen::_buildTariffCard(LocalSubscriptionPlan plan, const PlansView &view)
{
    const bool ru = _isRu();
    const AppTheme &theme = activeAppTheme();
    const QString key = planKeyName(plan);
    const TariffChoice choice = _choiceFor(plan);
    const bool active = isTariffActive(view, plan);
    QFrame *card = sectionCard(QStringLiteral("tariff-card-") + key, theme);
    // Moves the border between the inactive and the active look. At t = 0 it has the divider
    // colour and width 1.0, at t = 0.5 an even mix and 1.2, at t = 1 the primary colour and 1.4.
    animateToggle(_motion, card->objectName(), card, active, kBlockSwitchDuration, [card, theme](double t) {
        card->setStyleSheet(sectionCardStyle(card->objectName(), theme, mixColors(theme.divider, theme.primary, t),
                                             1.0 + 0.4 * t));
    });
    // Relies on sectionCard() giving the card a vertical box layout. The cast is unchecked, so
    // another layout type there would break the calls below.
    auto *layout = static_cast<QVBoxLayout *>(card->layout());

    auto *header = new QHBoxLayout;
    auto *title = plainLabel(planTitle(plan, ru), card, QStringLiteral("tariff-title-") + key);
    setLabelFont(title, 26, true);
    header->addWidget(title, 1);
    if (active) {
        auto *badge = plainLabel(screenText(ru, "Активен", "Active"), card, QStringLiteral("tariff-active-") + key);
        badge->setWordWrap(false);
        setLabelFont(badge, 12, true);
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 10px; padding: 3px 10px; }")
                                 .arg(cssColor(theme.primary), cssColor(theme.filledButtonText)));
        header->addWidget(badge, 0, Qt::AlignTop);
    }
    layout->addLayout(header);
    layout->addWidget(plainLabel(plan == P::premium ? screenText(ru, "Для одного пользователя\nдо 4 устройств",
                                                                "For one user\nup to 4 devices")
                                                    : screenText(ru, "Для семьи или группы\nгибкая настройка участников и устройств",
                                                                "For family or group\nflexible setup of members and devices"),
                                 card, QStringLiteral("tariff-description-") + key));

    if (choice.showsDurationSelector()) {
        auto *label = plainLabel(screenText(ru, "Срок", "Duration"), card, QStringLiteral("tariff-duration-label-") + key);
        setLabelFont(label, 14, true);
        layout->addWidget(label);
        layout->addWidget(_buildDurationSelector(plan, choice));
    }
    // Shown for any stored configuration, including a standard one, which the badge then names as
    // such. The family card therefore keeps this box after a reset, because _resetTariff() writes
    // a configuration for it.
    if (choice.config) {
        auto *box = new QFrame(card);
        box->setObjectName(QStringLiteral("tariff-config-") + key);
        box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 14px; background: transparent; }"
                                          " QFrame#%1 QLabel { border: none; }")
                               .arg(box->objectName(), cssColor(theme.divider)));
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(12, 10, 12, 10);
        boxLayout->setSpacing(6);
        auto *badge = plainLabel(choice.config->isStandard() ? screenText(ru, "Стандартный тариф", "Standard plan")
                                                             : screenText(ru, "Кастомный тариф", "Custom plan"),
                                 box, QStringLiteral("tariff-config-badge-") + key);
        setLabelFont(badge, 12, true);
        badge->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
        boxLayout->addWidget(badge);
        auto *summary = plainLabel(customSummary(plan, *choice.config, ru), box, QStringLiteral("tariff-summary-") + key);
        setLabelFont(summary, 14, true);
        boxLayout->addWidget(summary);
        auto *hint = plainLabel(screenText(ru,
                                          "Этот тариф будет использоваться при покупке или продлении. Изменить параметры "
                                          "можно через «Настроить тариф».",
                                          "This plan will be used for purchase or renewal. You can change it through "
                                          "“Customize plan”."),
                                box, QStringLiteral("tariff-config-note-") + key);
        setLabelFont(hint, 12, false);
        boxLayout->addWidget(hint);
        layout->addWidget(box);
    }

    // The price block.
    const std::optional<BackendPaymentQuote> promo = _activePromoQuote(plan);
    const int listPrice = choice.priceRub();
    // The quote's amount replaces the list price instead of being subtracted from it. With a list
    // price of 500 and a quote of 400, the large label shows 400 and the struck-out one below
    // shows 500.
    const int price = promo ? promo->finalAmountRub : listPrice;
    const QString caption = priceCaption(choice, ru);
    // The price, the discount lines and the caption get a widget of their own, so that
    // SwitchingBlock can exchange them as one piece while the rest of the card stays still.
    auto *priceBlock = new QWidget;
    auto *priceColumn = new QVBoxLayout(priceBlock);
    priceColumn->setContentsMargins(0, 0, 0, 0);
    priceColumn->setSpacing(card->layout()->spacing());
    auto *priceLabel = plainLabel(formatSubscriptionPrice(price, _languageCode, _currencyRates), priceBlock,
                                  QStringLiteral("tariff-price-") + key);
    setLabelFont(priceLabel, 30, true);
    priceLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
    priceColumn->addWidget(priceLabel);
    if (promo) {
        auto *old = plainLabel(formatSubscriptionPrice(listPrice, _languageCode, _currencyRates), priceBlock,
                               QStringLiteral("tariff-old-price-") + key);
        QFont font = old->font();
        font.setStrikeOut(true);
        old->setFont(font);
        priceColumn->addWidget(old);
        auto *discount = plainLabel(promoDiscountLine(*promo, _languageCode, _currencyRates), priceBlock,
                                    QStringLiteral("tariff-discount-") + key);
        discount->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
        priceColumn->addWidget(discount);
    }
    priceColumn->addWidget(plainLabel(caption, priceBlock, QStringLiteral("tariff-caption-") + key));
    if (const auto note = subscriptionCurrencyDisclosure(_languageCode, _currencyRates)) {
        auto *disclosure = plainLabel(*note, priceBlock, QStringLiteral("tariff-disclosure-") + key);
        setLabelFont(disclosure, 11, false);
        keepWholeLines(disclosure);
        priceColumn->addWidget(disclosure);
    }
    // Tells one content of the price block from another: a change of amount, code, caption or
    // language gives a new key. The amount is the one before conversion, so the arrival of
    // currency rates changes the text but not the key.
    const QString blockKey = QStringList{key, QString::number(price), promo ? promo->promoCode : QString(), caption,
                                         _languageCode}
                                 .join(QLatin1Char('_'));
    layout->addWidget(new SwitchingBlock(_motion, QStringLiteral("tariff-price-block-") + key, blockKey, priceBlock,
                                         0.08, kBlockSwitchDuration, card));
    layout->addWidget(plainLabel(tariffStatusText(view, plan, ru), card, QStringLiteral("tariff-status-") + key));

    const QString promoText = promo ? (ru ? QStringLiteral("Промокод ") + promo->promoCode + QStringLiteral(" применён")
                                          : translateCurrentAppStringTemplate(QStringLiteral("Promo {0} applied"),
                                                                              {promo->promoCode}))
                                    : screenText(ru, "Есть промокод? Ввести", "Have a promo code? Enter");
    auto *promoButton = textButton(promoText, QStringLiteral("promo-tariff-") + key, card);
    connect(promoButton, &QPushButton::clicked, this, [this, plan] { _start(_showPromoCodeDialog(plan), "promo dialog"); });
    layout->addWidget(promoButton, 0, Qt::AlignLeft);

    auto *buy = filledButton(primaryButtonText(view, plan, ru), QStringLiteral("buy-tariff-") + key, card);
    // Enabled or not is decided only while the card is built, so code that changes _loading or
    // _busy has to call _redraw() for the buttons to follow.
    buy->setEnabled(!_loading && !_busy);
    connect(buy, &QPushButton::clicked, this, [this, plan] { _start(_handlePrimaryAction(plan), "purchase"); });
    layout->addWidget(buy);
    auto *customize = outlinedButton(screenText(ru, "Настроить тариф", "Customize plan"),
                                     QStringLiteral("customize-tariff-") + key, card);
    connect(customize, &QPushButton::clicked, this,
            [this, plan] { _start(_openCustomizeTariffDialog(plan), "customize"); });
    layout->addWidget(customize);
    // Offered only for a choice that differs from the standard. Once _resetTariff() has run, the
    // redraw builds the card without this button.
    if (choice.isCustom()) {
        auto *reset = textButton(QStringLiteral("\u21BA  ") +
                                     screenText(ru, "Сбросить к стандартному тарифу", "Reset to standard plan"),
                                 QStringLiteral("reset-tariff-") + key, card);
        reset->setEnabled(!_loading && !_busy);
        connect(reset, &QPushButton::clicked, this, [this, plan] { _start(_resetTariff(plan), "reset"); });
        layout->addWidget(reset, 0, Qt::AlignLeft);
    }
    // Built in full first, so that its own height is known.
    animateHeight(_motion, card->objectName(), card, kBlockSwitchDuration);
    return card;
}

} // namespace tovra
