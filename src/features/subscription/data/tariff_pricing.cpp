/*
 * Prices a plan choice in roubles and words everything the plans screen says about it. A
 * TariffChoice resolves to a fixed table price or a linear custom formula, and a stored promo
 * quote counts only while it still agrees with that price, the duration and the plan. For the
 * access texts, PlansView::of takes one snapshot that the title, subtitle, button and status
 * functions then read, testing the loading state before the rest. Texts are written in Russian
 * directly, while the English ones pass through the app's translation functions.
 */
#include "features/subscription/data/tariff_pricing.h"

#include "app/app_strings.h"
#include "core/api/backend_error_message.h"
#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/plural_forms.h"

#include <QRegularExpression>

#include <algorithm>

namespace tovra {

namespace {

// The English literal is also the input of the translation lookup, so rewording one changes what
// is looked up. The Russian text bypasses that lookup.
QString pick(bool ru, const char *russian, const char *english)
{
    return ru ? QString::fromUtf8(russian) : translateCurrentAppString(QString::fromUtf8(english));
}

// Values are numbered by position, {0} being the first. They travel apart from the template so
// that the looked-up text stays the same whatever the numbers are, which a concatenated sentence
// would not allow.
QString fill(const char *englishTemplate, const QVariantList &values)
{
    return translateCurrentAppStringTemplate(QString::fromUtf8(englishTemplate), values);
}

QString num(qint64 value)
{
    return QString::number(value);
}

} // namespace

int standardDurationDays(StandardPlanDuration duration)
{
    switch (duration) {
    case StandardPlanDuration::oneMonth:
        return 30;
    case StandardPlanDuration::threeMonths:
        return 90;
    case StandardPlanDuration::oneYear:
        return 365;
    }
    return 30;
}

// The inverse of standardDurationDays for 30, 90 and 365. Every other length, 7 or 14 days
// included, maps to one month, so the result alone can't tell a week from a month.
StandardPlanDuration standardDurationForDays(int days)
{
    if (days == 90) {
        return StandardPlanDuration::threeMonths;
    }
    if (days == 365) {
        return StandardPlanDuration::oneYear;
    }
    return StandardPlanDuration::oneMonth;
}

QString planLanguageCode(LocalLanguage language)
{
    switch (language) {
    case LocalLanguage::russian:
        return QStringLiteral("ru");
    case LocalLanguage::english:
        return QStringLiteral("en");
    case LocalLanguage::spanish:
        return QStringLiteral("es");
    case LocalLanguage::portuguese:
        return QStringLiteral("pt");
    }
    return QStringLiteral("ru");
}

// The numeric value of the duration indexes both tables, so their columns must follow the order of
// the enumerators. A new duration needs a new column in each, otherwise the index runs past the
// end.
int standardPlanPrice(LocalSubscriptionPlan plan, StandardPlanDuration duration)
{
    static constexpr int premium[] = {399, 999, 2799};
    static constexpr int family[] = {1199, 3299, 9999};
    const int index = int(duration);
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        return premium[index];
    case LocalSubscriptionPlan::family:
        return family[index];
    case LocalSubscriptionPlan::none:
        return 0;
    }
    return 0;
}

// A fixed part plus a rate for each device, both growing with the duration. 30 days and any length
// without a case of its own use the last formula: 4 devices cost 50 * 4 + 199 = 399, which equals
// the one-month Premium price in standardPlanPrice. Changing one of the two breaks that match.
int premiumCustomPrice(int devices, int durationDays)
{
    switch (durationDays) {
    case 7:
        return 12 * devices + 71;
    case 14:
        return 24 * devices + 113;
    case 21:
        return 36 * devices + 155;
    default:
        return 50 * devices + 199;
    }
}

// A unit is an account or a device, and customPlanPrice adds them up. 4 accounts sharing 16
// devices make 20 units, so 30 days cost 50 * 20 + 199 = 1199, the one-month Family price in
// standardPlanPrice.
int familyCustomPrice(int units, int durationDays)
{
    switch (durationDays) {
    case 7:
        return 12 * units + 99;
    case 14:
        return 24 * units + 139;
    case 21:
        return 36 * units + 179;
    default:
        return 50 * units + 199;
    }
}

// `plan` alone selects the formula; it isn't checked against config.isFamily(), so the caller must
// pass a configuration of the same plan.
int customPlanPrice(LocalSubscriptionPlan plan, const LocalCustomPlanConfig &config)
{
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        return premiumCustomPrice(config.devicesLimit(), config.durationDays());
    case LocalSubscriptionPlan::family:
        return familyCustomPrice(config.accountsLimit() + config.totalDevices(), config.durationDays());
    case LocalSubscriptionPlan::none:
        return 0;
    }
    return 0;
}

int TariffChoice::durationDays() const
{
    return config ? config->durationDays() : standardDurationDays(chosenDuration);
}

// Three sources, in this order: the fixed table when there is no configuration, the fixed table
// again for a standard configuration longer than 30 days, and the custom formula for the rest. The
// formulas have no rate of their own for 90 or 365 days, so a long standard configuration must be
// caught before it reaches them.
int TariffChoice::priceRub() const
{
    if (!config) {
        return standardPlanPrice(plan, chosenDuration);
    }
    if (config->isStandard() && config->durationDays() > 30) {
        // Relies on the configuration holding a sold duration: above 30 days these are 90 and 365,
        // so whatever is not 90 is priced as a year.
        const auto duration =
            config->durationDays() == 90 ? StandardPlanDuration::threeMonths : StandardPlanDuration::oneYear;
        return standardPlanPrice(plan, duration);
    }
    return customPlanPrice(plan, *config);
}

// The selector offers only StandardPlanDuration values. A standard configuration of 7, 14 or 21
// days has no entry there and selectedDuration() would show it as one month, so the selector is
// hidden for it.
bool TariffChoice::showsDurationSelector() const
{
    return !config || (config->isStandard() && config->durationDays() >= 30);
}

StandardPlanDuration TariffChoice::selectedDuration() const
{
    return config ? standardDurationForDays(config->durationDays()) : chosenDuration;
}

// Having a configuration is not enough: one that equals the standard plan is treated as the plan
// itself, as in priceCaption.
bool TariffChoice::isCustom() const
{
    return config && !config->isStandard();
}

// The configuration stored for the plan wins. Without one, the configuration of the active
// subscription stands in, but only until the selection is marked explicit; from then on the empty
// result means the standard plan, and an active custom configuration must not override it.
std::optional<LocalCustomPlanConfig> customConfigForPlan(const LocalAccessState &access, LocalSubscriptionPlan plan)
{
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        if (access.premiumCustomConfig()) {
            return access.premiumCustomConfig();
        }
        return access.premiumSelectionExplicit() ? std::nullopt : access.activePremiumConfig();
    case LocalSubscriptionPlan::family:
        if (access.familyCustomConfig()) {
            return access.familyCustomConfig();
        }
        return access.familySelectionExplicit() ? std::nullopt : access.activeFamilyConfig();
    case LocalSubscriptionPlan::none:
        return std::nullopt;
    }
    return std::nullopt;
}

// Gives the configuration to start editing from, so unlike customConfigForPlan it can't be empty.
// `none` falls to the Premium default along with Premium.
LocalCustomPlanConfig customizeStartConfig(const LocalAccessState &access, LocalSubscriptionPlan plan)
{
    if (auto config = customConfigForPlan(access, plan)) {
        return *config;
    }
    return plan == LocalSubscriptionPlan::family ? LocalCustomPlanConfig::defaultFamily()
                                                 : LocalCustomPlanConfig::defaultPremium();
}

QString planTitle(LocalSubscriptionPlan plan, bool ru)
{
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        return QStringLiteral("Premium");
    case LocalSubscriptionPlan::family:
        return QStringLiteral("Family Premium");
    case LocalSubscriptionPlan::none:
        return pick(ru, "Без тарифа", "No plan");
    }
    return {};
}

// The spelling that quotes carry in their `plan` field. activePromoQuote and handoffMatchesChoice
// compare against it exactly, so it must stay upper case and untranslated. `none` gives an empty
// name here, whereas planKeyName gives "none".
QString planQuoteName(LocalSubscriptionPlan plan)
{
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        return QStringLiteral("PREMIUM");
    case LocalSubscriptionPlan::family:
        return QStringLiteral("FAMILY");
    case LocalSubscriptionPlan::none:
        return {};
    }
    return {};
}

QString planKeyName(LocalSubscriptionPlan plan)
{
    switch (plan) {
    case LocalSubscriptionPlan::premium:
        return QStringLiteral("premium");
    case LocalSubscriptionPlan::family:
        return QStringLiteral("family");
    case LocalSubscriptionPlan::none:
        return QStringLiteral("none");
    }
    return QStringLiteral("none");
}

QString deviceWord(qint64 count, bool ru)
{
    if (!ru) {
        return englishPlural(count, QStringLiteral("device"), QStringLiteral("devices"));
    }
    return russianPlural(count, QStringLiteral("устройство"), QStringLiteral("устройства"), QStringLiteral("устройств"));
}

QString accountWord(qint64 count, bool ru)
{
    if (!ru) {
        return englishPlural(count, QStringLiteral("account"), QStringLiteral("accounts"));
    }
    return russianPlural(count, QStringLiteral("аккаунт"), QStringLiteral("аккаунта"), QStringLiteral("аккаунтов"));
}

QString durationLongLabel(StandardPlanDuration duration, bool ru)
{
    switch (duration) {
    case StandardPlanDuration::oneMonth:
        return pick(ru, "1 месяц", "1 month");
    case StandardPlanDuration::threeMonths:
        return pick(ru, "3 месяца", "3 months");
    case StandardPlanDuration::oneYear:
        return pick(ru, "1 год", "1 year");
    }
    return {};
}

QString durationShortLabel(StandardPlanDuration duration, bool ru)
{
    switch (duration) {
    case StandardPlanDuration::oneMonth:
        return pick(ru, "1 мес.", "1 mo.");
    case StandardPlanDuration::threeMonths:
        return pick(ru, "3 мес.", "3 mo.");
    case StandardPlanDuration::oneYear:
        return pick(ru, "1 год", "1 year");
    }
    return {};
}

QString formatDurationLabel(int days, bool ru)
{
    switch (days) {
    case 7:
        return pick(ru, "1 неделя", "1 week");
    case 14:
        return pick(ru, "2 недели", "2 weeks");
    case 21:
        return pick(ru, "3 недели", "3 weeks");
    case 30:
        return pick(ru, "1 месяц", "1 month");
    case 90:
        return pick(ru, "3 месяца", "3 months");
    case 365:
        return pick(ru, "1 год", "1 year");
    default:
        // Only for lengths that are not sold, such as 45, which reads "45 дн." in Russian. The
        // abbreviation avoids choosing a plural form.
        return ru ? num(days) + QStringLiteral(" дн.") : fill("{0} days", {days});
    }
}

// Everything except 7, 14 and 21 days reads as one month, 90 and 365 included. Use
// formatDurationLabel where longer durations can occur.
QString dialogDurationLabel(int days, bool ru)
{
    switch (days) {
    case 7:
        return pick(ru, "1 нед.", "1 wk.");
    case 14:
        return pick(ru, "2 нед.", "2 wk.");
    case 21:
        return pick(ru, "3 нед.", "3 wk.");
    default:
        return pick(ru, "1 мес.", "1 mo.");
    }
}

// A standard configuration is captioned like the plain plan, and only a differing one gets the
// custom suffix. For 14 days in Russian that is "за 2 недели" against "2 недели · кастомный
// тариф".
QString priceCaption(const TariffChoice &choice, bool ru)
{
    // Lower-cased in the language shown (the English word of a label is already lower case).
    if (!choice.config || choice.config->isStandard()) {
        const QString label = (!choice.config ? durationLongLabel(choice.chosenDuration, ru)
                                              : formatDurationLabel(choice.config->durationDays(), ru))
                                  .toLower();
        return ru ? QStringLiteral("за ") + label : fill("for {0}", {label});
    }
    const QString label = formatDurationLabel(choice.config->durationDays(), ru).toLower();
    return ru ? label + QStringLiteral(" · кастомный тариф") : fill("{0} · custom plan", {label});
}

// Chooses between three layouts: Premium with its single account, Family with devices per user,
// and Family with a shared total. Only the per-user layout needs a separate total, because there
// devicesLimit() counts the devices of one account: 3 accounts with 2 devices each show a total of
// 6.
QString customSummary(LocalSubscriptionPlan plan, const LocalCustomPlanConfig &config, bool ru)
{
    const QString duration = formatDurationLabel(config.durationDays(), ru);
    const int d = config.devicesLimit();
    const int a = config.accountsLimit();
    if (plan == LocalSubscriptionPlan::premium) {
        return ru ? QStringLiteral("1 аккаунт · ") + num(d) + QLatin1Char(' ') + deviceWord(d, true) +
                        QLatin1Char('\n') + duration
                  : fill("1 account · {0} {1}\n{2}", {d, deviceWord(d, false), duration});
    }
    // An empty mode compares unequal to perUser, so a configuration without a mode continues to
    // the shared layout rather than failing.
    if (config.familyDeviceMode() == LocalFamilyDeviceMode::perUser) {
        const int total = config.totalDevices();
        return ru ? num(a) + QLatin1Char(' ') + accountWord(a, true) + QStringLiteral(" · ") + num(d) +
                        QLatin1Char(' ') + deviceWord(d, true) + QStringLiteral(" на пользователя\nВсего устройств: ") +
                        num(total) + QStringLiteral(" · ") + duration
                  : fill("{0} {1} · {2} per user\nTotal devices: {3} · {4}",
                         {a, accountWord(a, false), d, total, duration});
    }
    return ru ? num(a) + QLatin1Char(' ') + accountWord(a, true) + QStringLiteral(" · ") + num(d) +
                    QStringLiteral(" устройств всего\n") + duration
              : fill("{0} {1} · {2} devices total\n{3}", {a, accountWord(a, false), d, duration});
}

// Works from the raw dialog values, before a configuration exists, and puts the duration on the
// same line, where customSummary breaks the line. The values are shown as given, without clamping.
QString premiumDialogSummary(int devices, int durationDays, bool ru)
{
    const QString duration = dialogDurationLabel(durationDays, ru);
    return ru ? QStringLiteral("1 аккаунт · ") + num(devices) + QLatin1Char(' ') + deviceWord(devices, true) +
                    QStringLiteral(" · ") + duration
              : fill("1 account · {0} {1} · {2}", {devices, deviceWord(devices, false), duration});
}

QString familyDialogSummary(int accounts, LocalFamilyDeviceMode mode, int deviceValue, int durationDays, bool ru)
{
    const QString duration = dialogDurationLabel(durationDays, ru);
    if (mode == LocalFamilyDeviceMode::perUser) {
        // There is no configuration to ask for totalDevices() yet, so the total is computed from
        // the edited values: 4 accounts with 3 devices each give 12.
        const int total = accounts * deviceValue;
        return ru ? num(accounts) + QLatin1Char(' ') + accountWord(accounts, true) + QStringLiteral(" · ") +
                        num(deviceValue) + QLatin1Char(' ') + deviceWord(deviceValue, true) +
                        QStringLiteral(" на пользователя\nВсего устройств: ") + num(total) + QStringLiteral(" · ") +
                        duration
                  : fill("{0} {1} · {2} per user\nTotal devices: {3} · {4}",
                         {accounts, accountWord(accounts, false), deviceValue, total, duration});
    }
    return ru ? num(accounts) + QLatin1Char(' ') + accountWord(accounts, true) + QStringLiteral(" · ") +
                    num(deviceValue) + QStringLiteral(" устройств всего\n") + duration
              : fill("{0} {1} · {2} devices total\n{3}", {accounts, accountWord(accounts, false), deviceValue, duration});
}

// A quote holds only for the exact purchase it was computed for. Comparing the base amount also
// catches changes the other fields can't show: going from 4 to 5 Premium devices for 30 days
// leaves plan and duration alone but moves the price from 399 to 449. The stored quote itself is
// not altered, so returning to the earlier choice makes it count again.
std::optional<BackendPaymentQuote> activePromoQuote(const std::optional<BackendPaymentQuote> &stored,
                                                    const TariffChoice &choice)
{
    if (!stored || stored->promoCode.isEmpty() || stored->durationDays != choice.durationDays() ||
        stored->baseAmountRub != choice.priceRub() || stored->plan != planQuoteName(choice.plan)) {
        return std::nullopt;
    }
    return stored;
}

// A FIXED discount is an amount of money and is formatted in the currency of the language through
// `rates`. Every other type is shown as a percentage taken from discountValue, so a new kind of
// discount needs its own branch here.
QString promoDiscountLine(const BackendPaymentQuote &quote, const QString &languageCode,
                          const std::optional<CurrencyRatesSnapshot> &rates)
{
    // U+2212 is the typographic minus sign, not the ASCII hyphen.
    const QString minus = QString(QChar(0x2212));
    if (quote.discountType == QLatin1String("FIXED")) {
        return minus + formatSubscriptionPrice(quote.discountRub, languageCode, rates) + QStringLiteral(" · ") +
               quote.promoCode;
    }
    return minus + num(quote.discountValue) + QStringLiteral("% · ") + quote.promoCode;
}

// Tells whether a prepared payment still belongs to what is selected. Without a promo, plan and
// duration decide alone. With one, the code and the final amount must agree too, so a payment
// prepared at another discount is not taken for this one.
bool handoffMatchesChoice(const BackendPaymentQuote &handoffQuote, LocalSubscriptionPlan plan, int durationDays,
                          const std::optional<BackendPaymentQuote> &promo)
{
    if (handoffQuote.plan != planQuoteName(plan) || handoffQuote.durationDays != durationDays) {
        return false;
    }
    return !promo ||
           (handoffQuote.promoCode == promo->promoCode && handoffQuote.finalAmountRub == promo->finalAmountRub);
}

// Copies the values out of the access state, so the texts built from one view agree with each
// other even if the state changes later. `loading` and `busy` are not part of that state and come
// from the caller.
PlansView PlansView::of(const LocalAccessState &access, bool loading, bool busy)
{
    PlansView view;
    view.loading = loading;
    view.busy = busy;
    view.backendKnown = access.backendKnown();
    view.hasErrorCode = access.errorCode().has_value();
    view.hasActiveSubscription = access.hasActiveSubscription();
    view.canActivateTrial = access.canActivateTrial();
    view.activePlan = access.activePlan();
    view.daysLeft = access.daysLeft();
    view.trialActive = access.trialActive();
    view.trialDaysLeft = access.trialDaysLeft();
    view.accessErrorText = access.accessErrorText();
    return view;
}

QString topAccessTitle(const PlansView &view, bool ru)
{
    if (view.loading) {
        return pick(ru, "Проверка доступа", "Access check");
    }
    if (!view.backendKnown) {
        return pick(ru, "Подписка недоступна", "Subscription unavailable");
    }
    // The trial is tested before the subscription: a subscriber who can still activate a trial
    // sees the trial title, matching the offer in topAccessSubtitle and topAccessButtonText. A
    // trial with 0 days left no longer counts.
    if (view.canActivateTrial || (view.trialActive && view.trialDaysLeft >= 1)) {
        return pick(ru, "Пробный период", "Trial period");
    }
    if (view.hasActiveSubscription) {
        return planTitle(view.activePlan, ru);
    }
    return pick(ru, "Подписка не активна", "No active plan");
}

QString topAccessSubtitle(const PlansView &view, bool ru)
{
    if (view.loading) {
        return pick(ru, "Проверяем подписку и пробный период.", "Checking subscription and trial.");
    }
    // Wider than the test in topAccessTitle: an error code replaces the subtitle even when the
    // backend state is known, so the title may name a plan while this line explains the error.
    if (!view.backendKnown || view.hasErrorCode) {
        return view.accessErrorText;
    }
    if (view.canActivateTrial) {
        return view.hasActiveSubscription
                   ? pick(ru, "Можно добавить ещё 7 дней к текущей подписке.", "You can add 7 more days to the current plan.")
                   : pick(ru, "Можно активировать на 7 дней.", "Can be activated for 7 days.");
    }
    // As in the title, a running trial hides the days of a subscription that is active at the same
    // time.
    if (view.trialActive && view.trialDaysLeft > 0) {
        return ru ? QStringLiteral("Осталось пробного периода: ") + num(view.trialDaysLeft) + QStringLiteral(" дн.")
                  : fill("Trial days left: {0}.", {view.trialDaysLeft});
    }
    if (view.hasActiveSubscription) {
        return ru ? QStringLiteral("Осталось: ") + num(view.daysLeft) + QStringLiteral(" дн.")
                  : fill("{0} days left.", {view.daysLeft});
    }
    return pick(ru, "Подписка пока не активирована.", "No active subscription yet.");
}

// None means that no button is shown. Both `loading` and `busy` suppress it, so the trial can't be
// requested from here while another operation runs.
std::optional<QString> topAccessButtonText(const PlansView &view, bool ru)
{
    if (view.loading || view.busy || !view.canActivateTrial) {
        return std::nullopt;
    }
    return view.hasActiveSubscription ? pick(ru, "Добавить +7 дней пробного периода", "Add +7 trial days")
                                      : pick(ru, "Активировать пробный период", "Activate trial period");
}

// A running trial counts as Premium, and it is tested apart from the subscription. With Family
// active and 3 trial days left, both plans are therefore reported active.
bool isTariffActive(const PlansView &view, LocalSubscriptionPlan plan)
{
    if (view.loading) {
        return false;
    }
    if (view.hasActiveSubscription && view.activePlan == plan) {
        return true;
    }
    return plan == LocalSubscriptionPlan::premium && view.trialActive && view.trialDaysLeft >= 1;
}

// The order of the tests carries the meaning. An active subscription is settled first, for this
// plan or for another, so the trial texts below are reached only without one. A running trial then
// goes before one that can still be activated.
QString tariffStatusText(const PlansView &view, LocalSubscriptionPlan plan, bool ru)
{
    if (view.loading) {
        return pick(ru, "Проверяем текущее состояние подписки.", "Checking current subscription state.");
    }
    if (view.hasActiveSubscription && view.activePlan == plan) {
        return ru ? QStringLiteral("Сейчас активен. Осталось: ") + num(view.daysLeft) + QStringLiteral(" дн.")
                  : fill("Currently active. {0} days left.{1}", {view.daysLeft, QString()});
    }
    // The case of the same plan has returned above, so another plan is active here and the text
    // names that plan, not `plan`.
    if (view.hasActiveSubscription) {
        const QString title = planTitle(view.activePlan, ru);
        return ru ? QStringLiteral("Если выбрать этот тариф сейчас, он начнет действовать после окончания текущего периода ") +
                        title + QLatin1Char('.')
                  : fill("If you choose this plan now, it will start after the current {0} period ends.", {title});
    }
    if (view.trialActive && view.trialDaysLeft > 0) {
        return pick(ru, "Пробный период уже активен. При покупке его оставшиеся дни суммируются со сроком подписки.",
                    "The trial period is already active. When you buy a plan, the remaining trial days are added to "
                    "the subscription period.");
    }
    if (view.canActivateTrial) {
        return pick(ru, "Пробный период на 7 дней доступен отдельно и не пропадёт после покупки.",
                    "A 7-day trial is available separately and will not disappear after purchase.");
    }
    return pick(ru, "Подписка пока не активирована.", "No active subscription yet.");
}

// Once renewal and first purchase are ruled out, what remains is an active subscription to a
// different plan, hence the queue text. tariffStatusText explains the same case at length.
QString primaryButtonText(const PlansView &view, LocalSubscriptionPlan plan, bool ru)
{
    if (view.loading || view.busy) {
        return QStringLiteral("...");
    }
    if (view.hasActiveSubscription && view.activePlan == plan) {
        return pick(ru, "Продлить", "Renew");
    }
    if (!view.hasActiveSubscription) {
        return pick(ru, "Купить", "Buy");
    }
    return pick(ru, "Поставить в очередь", "Queue plan");
}

// Codes with a wording of their own are matched first. The rest go to backendErrorMessage together
// with a general text for a failed operation. promoErrorText ends here as well, so a change to
// these texts also shows up for promo codes.
QString subscriptionErrorText(const BackendApiException &error, bool ru)
{
    const QString &code = error.code();
    if (code == QLatin1String("NETWORK_TIMEOUT") || code == QLatin1String("NETWORK_ERROR")) {
        return pick(ru, "Сервер временно недоступен.", "The server is temporarily unavailable.");
    }
    if (code == QLatin1String("AUTH_SESSION_EXPIRED") || code == QLatin1String("AUTH_SESSION_REQUIRED")) {
        return pick(ru, "Сессия истекла. Выполните вход заново.", "The session has expired. Sign in again.");
    }
    if (code == QLatin1String("CHECKOUT_OPEN_FAILED")) {
        return pick(ru, "Не удалось открыть страницу оплаты Tovra.", "Failed to open the Tovra checkout page.");
    }
    return backendErrorMessage(error, pick(ru, "Операция не выполнена. Попробуйте ещё раз.", "The operation failed. Please try again."),
                               ru);
}

// Handles just the codes that concern a promo code. Timeouts, expired sessions and unknown codes
// pass on to subscriptionErrorText, so they read the same as in a purchase.
QString promoErrorText(const BackendApiException &error, bool ru)
{
    const QString &code = error.code();
    if (code == QLatin1String("PROMOCODE_EXPIRED")) {
        return pick(ru, "Срок действия промокода истёк.", "The promo code has expired.");
    }
    if (code == QLatin1String("PROMOCODE_NOT_ACTIVE")) {
        return pick(ru, "Промокод ещё не активен.", "The promo code is not active yet.");
    }
    if (code == QLatin1String("PROMOCODE_LIMIT_REACHED")) {
        return pick(ru, "Лимит использований исчерпан.", "The promo code usage limit is exhausted.");
    }
    if (code == QLatin1String("PROMOCODE_ALREADY_REDEEMED")) {
        return pick(ru, "Этот промокод уже использован аккаунтом.", "This account has already used the promo code.");
    }
    if (code == QLatin1String("PROMOCODE_NOT_APPLICABLE")) {
        return pick(ru, "Промокод не подходит для выбранного тарифа или срока.",
                    "The promo code does not apply to this plan or duration.");
    }
    if (code == QLatin1String("PROMOCODE_DISABLED") || code == QLatin1String("PROMOCODE_INVALID")) {
        return pick(ru, "Промокод недействителен.", "The promo code is invalid.");
    }
    return subscriptionErrorText(error, ru);
}

QString familyErrorText(const BackendApiException &error, bool ru)
{
    struct Entry {
        const char *code;
        const char *russian;
        const char *english;
    };
    // Matched by exact code, and the first hit wins, so each code should appear once. The three
    // sign-in codes share one text and must be edited together.
    static constexpr Entry kTexts[] = {
        {"AUTH_SESSION_REQUIRED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {"AUTH_REQUIRED", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {"AUTH_TOKEN_INVALID", "Сеанс входа завершён. Войдите в аккаунт снова.", "Your session has expired. Sign in again."},
        {"FAMILY_SUBSCRIPTION_REQUIRED", "Для создания семьи нужен активный Family Premium.",
         "An active Family Premium subscription is required."},
        {"FAMILY_OWNER_REQUIRED", "Эта операция доступна только владельцу семьи.",
         "Only the family owner can perform this operation."},
        {"FAMILY_INVITATION_INVALID", "Приглашение недействительно или истекло.", "The invitation is invalid or expired."},
        {"FAMILY_INVITATION_EMAIL_MISMATCH", "Приглашение создано для другого email.",
         "The invitation was created for another email."},
        {"FAMILY_MEMBERSHIP_EXISTS", "Аккаунт уже состоит в активной семье.",
         "The account already belongs to an active family."},
        {"FAMILY_COMPOSITION_LOCKED",
         "Состав семьи временно заблокирован. Интервал — 1 час; после третьего изменения за сутки — 1 сутки.",
         "Family composition is temporarily locked: 1 hour between changes, 24 hours after the third daily change."},
        {"FAMILY_ACCOUNT_LIMIT", "Лимит аккаунтов семьи исчерпан.", "The family account limit has been reached."},
        {"FAMILY_ALLOCATION_LIMIT", "Распределение превышает общий лимит подключений.",
         "The allocation exceeds the shared connection limit."},
        {"FAMILY_ALLOCATION_MODE_INVALID", "Ручное распределение доступно только в общем режиме.",
         "Manual allocation is available only in shared mode."},
        {"FAMILY_OWNER_MUTATION_FORBIDDEN", "Владелец не может удалить себя или выйти из семьи.",
         "The owner cannot remove themselves or leave the family."},
        {"FAMILY_NOT_FOUND", "Семья не найдена.", "Family not found."},
    };
    // Translation happens only for the entry that matches, since the table holds plain literals
    // and not finished strings.
    for (const Entry &entry : kTexts) {
        if (error.code() == QLatin1String(entry.code)) {
            return pick(ru, entry.russian, entry.english);
        }
    }
    if (error.code() == QLatin1String("NETWORK_TIMEOUT") || error.code() == QLatin1String("NETWORK_ERROR")) {
        return backendErrorMessage(error, QString(), ru);
    }
    return backendErrorMessage(
        error, pick(ru, "Не удалось обновить семью. Попробуйте ещё раз.", "Could not update your family. Please try again."), ru);
}

// Returns the number or the message to show instead of it, so the caller must check which
// alternative it holds. Text that is not an integer and a number out of range get different
// messages: "4.5" and an empty field get the first, 9 with bounds 1 to 6 gets the second.
std::variant<int, QString> parseBoundedInteger(const QString &text, int min, int max, bool ru)
{
    // Anchored so that the whole text must match; "5 шт" is refused rather than read as 5. [0-9]
    // admits ASCII digits only, and a leading sign is allowed.
    static const QRegularExpression integer(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    const QString trimmed = text.trimmed();
    if (!integer.match(trimmed).hasMatch()) {
        return pick(ru, "Введите целое число.", "Enter an integer.");
    }
    // A number too long for 64 bits is still an integer, only out of range.
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok || value < min || value > max) {
        return ru ? QStringLiteral("Введите число от ") + num(min) + QStringLiteral(" до ") + num(max) + QLatin1Char('.')
                  : fill("Enter a number from {0} to {1}.", {min, max});
    }
    // The cast can't lose anything, because the value lies between two int bounds.
    return int(value);
}

// In shared mode the bounds follow the number of accounts, one to seven devices for each: 3
// accounts allow 3 to 21, so a value of 2 becomes 3 and 30 becomes 21. The value must be bounded
// again whenever the accounts change. `accounts` must not be negative, as std::clamp requires its
// lower bound not to exceed the upper one.
int boundFamilyDeviceValue(LocalFamilyDeviceMode mode, int value, int accounts)
{
    if (mode == LocalFamilyDeviceMode::perUser) {
        return std::clamp(value, LocalCustomPlanConfig::kMinDevicesPerUser, LocalCustomPlanConfig::kMaxDevicesPerUser);
    }
    return std::clamp(value, accounts, accounts * LocalCustomPlanConfig::kMaxDevicesPerUser);
}

// Shown in the time zone of the device, so the same instant can read differently on two machines.
// The result carries no zone and is meant for display, not for storing or parsing back.
QString formatFamilyDateTime(const QDateTime &instant)
{
    return instant.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

} // namespace tovra
