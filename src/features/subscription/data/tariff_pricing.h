#pragma once

// Prices, labels and the rule-driven texts of the plans screen and its dialogs,
// as pure functions: the screens only draw what these give.

#include "core/api/backend_api_exception.h"
#include "features/settings/data/local_settings_types.h"
#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/local_access_state.h"
#include "features/subscription/data/local_custom_plan_config.h"

#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace tovra {

// The durations the plan cards offer without a configuration.
enum class StandardPlanDuration { oneMonth, threeMonths, oneYear };
inline constexpr std::array<StandardPlanDuration, 3> kStandardPlanDurations = {
    StandardPlanDuration::oneMonth, StandardPlanDuration::threeMonths, StandardPlanDuration::oneYear};
// The durations a customised plan is sold for, in the dialogs' order.
inline constexpr std::array<int, 4> kCustomPlanDurations = {7, 14, 21, 30};

int standardDurationDays(StandardPlanDuration duration);
// 90 → three months, 365 → one year, anything else → one month.
StandardPlanDuration standardDurationForDays(int days);

// "ru", "en", "es", "pt".
QString planLanguageCode(LocalLanguage language);

// Whole roubles. The plan `none` costs 0.
int standardPlanPrice(LocalSubscriptionPlan plan, StandardPlanDuration duration);
int premiumCustomPrice(int devices, int durationDays);
// `units` is the accounts plus the family's device total.
int familyCustomPrice(int units, int durationDays);
int customPlanPrice(LocalSubscriptionPlan plan, const LocalCustomPlanConfig &config);

// What a card sells: a saved (or active) configuration, else the standard plan
// with the duration chosen on the card.
struct TariffChoice {
    LocalSubscriptionPlan plan = LocalSubscriptionPlan::premium;
    std::optional<LocalCustomPlanConfig> config;
    StandardPlanDuration chosenDuration = StandardPlanDuration::oneMonth;

    int durationDays() const;
    int priceRub() const;
    // A standard configuration of 30 days or more, or none: the duration selector shows.
    bool showsDurationSelector() const;
    // The segment the selector marks.
    StandardPlanDuration selectedDuration() const;
    // A configuration that is not standard: the reset button shows, promo codes do not apply.
    bool isCustom() const;
};

// The configuration the plans screen uses for a plan (none = the standard plan).
std::optional<LocalCustomPlanConfig> customConfigForPlan(const LocalAccessState &access, LocalSubscriptionPlan plan);
// The same with the plan's default added: where a customize dialog starts.
LocalCustomPlanConfig customizeStartConfig(const LocalAccessState &access, LocalSubscriptionPlan plan);

// "Premium", "Family Premium", "Без тарифа" / "No plan".
QString planTitle(LocalSubscriptionPlan plan, bool ru);
// "PREMIUM" / "FAMILY" as a quote names the plan; empty for none.
QString planQuoteName(LocalSubscriptionPlan plan);
// "premium", "family", "none": the keys of the cards' controls.
QString planKeyName(LocalSubscriptionPlan plan);

QString deviceWord(qint64 count, bool ru);
QString accountWord(qint64 count, bool ru);

QString durationLongLabel(StandardPlanDuration duration, bool ru);
QString durationShortLabel(StandardPlanDuration duration, bool ru);
// "1 неделя" / "1 week" ... "1 год" / "1 year", otherwise N days.
QString formatDurationLabel(int days, bool ru);
// The dialogs' short labels: "1 wk." ... "1 mo." (every other value is one month).
QString dialogDurationLabel(int days, bool ru);

QString priceCaption(const TariffChoice &choice, bool ru);
// The two-line summary of a card's configuration.
QString customSummary(LocalSubscriptionPlan plan, const LocalCustomPlanConfig &config, bool ru);
// The summaries under the dialogs' prices.
QString premiumDialogSummary(int devices, int durationDays, bool ru);
QString familyDialogSummary(int accounts, LocalFamilyDeviceMode mode, int deviceValue, int durationDays, bool ru);

// The plan's promo quote when it still prices exactly what the card sells.
std::optional<BackendPaymentQuote> activePromoQuote(const std::optional<BackendPaymentQuote> &stored,
                                                    const TariffChoice &choice);
// The discount line of an applied promo ("−100 ₽ · CODE", "−10% · CODE").
QString promoDiscountLine(const BackendPaymentQuote &quote, const QString &languageCode,
                          const std::optional<CurrencyRatesSnapshot> &rates);
// The hand-off prices what the card sells (and, with a promo, at the promo's price).
bool handoffMatchesChoice(const BackendPaymentQuote &handoffQuote, LocalSubscriptionPlan plan, int durationDays,
                          const std::optional<BackendPaymentQuote> &promo);

// What the plans screen reads of the rights, besides its own flags.
struct PlansView {
    bool loading = true;
    bool busy = false;
    bool backendKnown = false;
    bool hasErrorCode = false;
    bool hasActiveSubscription = false;
    bool canActivateTrial = false;
    LocalSubscriptionPlan activePlan = LocalSubscriptionPlan::none;
    int daysLeft = 0;
    bool trialActive = false;
    int trialDaysLeft = 0;
    QString accessErrorText;

    static PlansView of(const LocalAccessState &access, bool loading, bool busy);
};

QString topAccessTitle(const PlansView &view, bool ru);
QString topAccessSubtitle(const PlansView &view, bool ru);
// None: no button.
std::optional<QString> topAccessButtonText(const PlansView &view, bool ru);
bool isTariffActive(const PlansView &view, LocalSubscriptionPlan plan);
QString tariffStatusText(const PlansView &view, LocalSubscriptionPlan plan, bool ru);
QString primaryButtonText(const PlansView &view, LocalSubscriptionPlan plan, bool ru);

// Error texts of the plans screen, the promo dialog and the family screen.
QString subscriptionErrorText(const BackendApiException &error, bool ru);
QString promoErrorText(const BackendApiException &error, bool ru);
QString familyErrorText(const BackendApiException &error, bool ru);

// The number dialog's check of its field: the number, or the error text to show.
std::variant<int, QString> parseBoundedInteger(const QString &text, int min, int max, bool ru);

// The family dialog's device value kept within its mode's range for `accounts`.
int boundFamilyDeviceValue(LocalFamilyDeviceMode mode, int value, int accounts);

// "05.03.2026 09:07" in local time.
QString formatFamilyDateTime(const QDateTime &instant);

} // namespace tovra
