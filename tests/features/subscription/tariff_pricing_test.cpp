/*
 * Checks the rules behind the tariff cards: prices, durations, promo matching, input limits and
 * the texts shown in four languages. A TariffChoice combines plan, optional configuration and
 * selected duration, and price, selector and captions are derived from it. The text functions take
 * a Russian flag, while English, Spanish and Portuguese are told apart by the language in
 * LocalSettingsState. Tests of such texts therefore use a fixture with a fake platform and set the
 * language before comparing, whereas the plain price tests need neither.
 */
#include "features/subscription/data/tariff_pricing.h"

#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using C = LocalCustomPlanConfig;
using M = LocalFamilyDeviceMode;
using P = LocalSubscriptionPlan;
using D = StandardPlanDuration;

// The language lives in a process-wide singleton, so a test that changes it touches state outside
// itself. The guard is declared after the platform and is therefore destroyed first, while the
// fake platform still exists.
class TariffTexts : public ::testing::Test {
protected:
    // Waits for the asynchronous setter to finish, so the texts compared afterwards already see
    // the new language. The result is dropped explicitly.
    void setLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }

    FakePlatform platform;
    ProcessWideStateGuard processWide;
};

// The list price must come out the same by both routes, from the plain function and from a choice
// without a configuration. Plan none costs 0 whatever the duration.
TEST(TariffPricing, StandardPriceList)
{
    struct Case {
        P plan;
        D duration;
        int price;
    };
    const Case cases[] = {
        {P::premium, D::oneMonth, 399},  {P::premium, D::threeMonths, 999}, {P::premium, D::oneYear, 2799},
        {P::family, D::oneMonth, 1199},  {P::family, D::threeMonths, 3299}, {P::family, D::oneYear, 9999},
        {P::none, D::oneYear, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(standardPlanPrice(c.plan, c.duration), c.price);
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the commas inside the braces.
        EXPECT_EQ((TariffChoice{c.plan, std::nullopt, c.duration}.priceRub()), c.price);
    }
}

TEST(TariffPricing, CustomFormulasPerDuration)
{
    struct Case {
        const char *name;
        P plan;
        C config;
        int price;
    };
    // The 30-day rows fit 199 + 50 per unit, where a unit is a device and, for families, also an
    // account: 4 devices give 399, 2 accounts with 5 shared devices 549, and 6 accounts with 6 × 7
    // = 42 devices 199 + 50 × 48 = 2599. The 14-day shared row counts 6 + 10 = 16 units in the
    // same way, 24 × 16 + 139 = 523. Standard configurations for 90 or 365 days take the list
    // price instead.
    const Case cases[] = {
        {"premium 1 device, 7 days", P::premium, C::premium(1, 7), 83},
        {"premium 4 devices, 7 days (standard, still by formula)", P::premium, C::premium(4, 7), 119},
        {"premium 6 devices, 7 days", P::premium, C::premium(6, 7), 143},
        {"premium 5 devices, 14 days", P::premium, C::premium(5, 14), 233},
        {"premium 4 devices, 21 days", P::premium, C::premium(4, 21), 299},
        {"premium 6 devices, 30 days", P::premium, C::premium(6, 30), 499},
        {"premium standard month", P::premium, C::premium(4, 30), 399},
        {"premium standard 3 months: list price", P::premium, C::premium(4, 90), 999},
        {"premium standard year: list price", P::premium, C::premium(4, 365), 2799},
        {"family 2 × 1, 7 days", P::family, C::family(2, M::perUser, 1, 7), 147},
        {"family 3 × 2, 21 days", P::family, C::family(3, M::perUser, 2, 21), 503},
        {"family 2 sharing 5, 30 days", P::family, C::family(2, M::sharedTotal, 5, 30), 549},
        {"family 6 sharing 10, 14 days", P::family, C::family(6, M::sharedTotal, 10, 14), 24 * 16 + 139},
        {"family standard month", P::family, C::family(4, M::sharedTotal, 16, 30), 1199},
        {"family 6 × 7, 30 days", P::family, C::family(6, M::perUser, 7, 30), 2599},
        {"family standard year: list price", P::family, C::family(4, M::perUser, 4, 365), 9999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The chosen duration of the card does not matter once a configuration is there.
        const TariffChoice choice{c.plan, c.config, D::oneYear};
        EXPECT_EQ(choice.priceRub(), c.price);
        // The days come from the configuration too. The card says one year throughout, yet a 7-day
        // configuration must report 7.
        EXPECT_EQ(choice.durationDays(), c.config.durationDays());
    }
}

// Whether the card offers its duration selector depends on two things: the configuration must be
// absent or standard, and its length must be one the selector can show.
TEST(TariffPricing, CardShapeFollowsTheConfiguration)
{
    // Without a configuration the card's own duration decides, and three months count as 90 days.
    const TariffChoice none{P::premium, std::nullopt, D::threeMonths};
    EXPECT_TRUE(none.showsDurationSelector());
    EXPECT_EQ(none.selectedDuration(), D::threeMonths);
    EXPECT_EQ(none.durationDays(), 90);
    EXPECT_FALSE(none.isCustom());

    // A standard configuration overrides the card: its 365 days select one year although the card
    // was set to one month.
    const TariffChoice standardYear{P::premium, C::premium(4, 365), D::oneMonth};
    EXPECT_TRUE(standardYear.showsDurationSelector());
    EXPECT_EQ(standardYear.selectedDuration(), D::oneYear);

    // Four devices are the standard number, but 7 days is not one of the selector's durations. The
    // selector disappears while the plan still does not count as custom.
    const TariffChoice standardWeek{P::premium, C::premium(4, 7), D::oneMonth};
    EXPECT_FALSE(standardWeek.showsDurationSelector());
    EXPECT_FALSE(standardWeek.isCustom());

    // Thirty days would fit the selector, but 3 accounts with 2 devices each is not the standard
    // family, so the selector stays hidden.
    const TariffChoice custom{P::family, C::family(3, M::perUser, 2, 30), D::oneMonth};
    EXPECT_FALSE(custom.showsDurationSelector());
    EXPECT_TRUE(custom.isCustom());
}

TEST(TariffPricing, PromoQuoteAppliesOnlyToWhatTheCardSells)
{
    // The base amount equals the list price of a premium month, 399. A quote that disagrees with
    // the card's price is treated as stale.
    BackendPaymentQuote quote;
    quote.plan = QStringLiteral("PREMIUM");
    quote.durationDays = 30;
    quote.baseAmountRub = 399;
    quote.finalAmountRub = 299;
    quote.promoCode = QStringLiteral("DEV100");
    const TariffChoice month{P::premium, std::nullopt, D::oneMonth};
    EXPECT_TRUE(activePromoQuote(quote, month));
    EXPECT_FALSE(activePromoQuote(std::nullopt, month));

    struct Case {
        const char *name;
        std::function<void(BackendPaymentQuote &)> change;
    };
    // Each entry changes one member of a quote that was valid before, so a rejection points to
    // that member alone.
    const Case stale[] = {
        {"empty code", [](auto &q) { q.promoCode.clear(); }},
        {"other duration", [](auto &q) { q.durationDays = 90; }},
        {"other base price", [](auto &q) { q.baseAmountRub = 400; }},
        {"other plan", [](auto &q) { q.plan = QStringLiteral("FAMILY"); }},
    };
    for (const Case &c : stale) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the changes from adding up.
        BackendPaymentQuote changed = quote;
        c.change(changed);
        EXPECT_FALSE(activePromoQuote(changed, month));
    }
    // The reverse situation: the quote is untouched and the card moves on to 90 days, so the promo
    // must no longer apply.
    EXPECT_FALSE(activePromoQuote(quote, TariffChoice{P::premium, std::nullopt, D::threeMonths}))
        << "another duration on the card";

    // The hand-off must price the same plan and duration; with a promo, its code and final amount too.
    BackendPaymentQuote handoff = quote;
    EXPECT_TRUE(handoffMatchesChoice(handoff, P::premium, 30, quote));
    // The next two checks pass no promo quote, so the mismatch in plan or duration is the sole
    // reason for the refusal.
    EXPECT_FALSE(handoffMatchesChoice(handoff, P::family, 30, std::nullopt));
    EXPECT_FALSE(handoffMatchesChoice(handoff, P::premium, 90, std::nullopt));
    handoff.finalAmountRub = 399;
    EXPECT_FALSE(handoffMatchesChoice(handoff, P::premium, 30, quote));
    EXPECT_TRUE(handoffMatchesChoice(handoff, P::premium, 30, std::nullopt)) << "amounts unchecked without a promo";
    // Starts again from the matching quote, so that the code is now the one difference and the
    // amount agrees.
    handoff = quote;
    handoff.promoCode = QStringLiteral("OTHER");
    EXPECT_FALSE(handoffMatchesChoice(handoff, P::premium, 30, quote));
}

// The discount type decides which number is shown: FIXED prints discountRub, 100 roubles here, and
// PERCENT prints discountValue, 10. The two values differ so that a mix-up would show. The sign is
// a typographic minus, not a hyphen.
TEST_F(TariffTexts, PromoDiscountLines)
{
    BackendPaymentQuote quote;
    quote.discountType = QStringLiteral("FIXED");
    quote.discountRub = 100;
    quote.discountValue = 10;
    quote.promoCode = QStringLiteral("DEV100");
    EXPECT_EQ(promoDiscountLine(quote, QStringLiteral("ru"), std::nullopt), QStringLiteral("−100 ₽ · DEV100"));
    quote.discountType = QStringLiteral("PERCENT");
    EXPECT_EQ(promoDiscountLine(quote, QStringLiteral("ru"), std::nullopt), QStringLiteral("−10% · DEV100"));
}

TEST_F(TariffTexts, PluralWords)
{
    struct Case {
        int n;
        const char *device;
        const char *account;
    };
    // Russian has three forms. Numbers ending in 1 take the first and those ending in 2 to 4 the
    // second, so 21 goes with 1 and 22 with 2. The teens are an exception and take the third form,
    // which is why 11, 12, 14 and also 111 are listed. Zero and -1 take the third form as well.
    const Case russian[] = {
        {1, "устройство", "аккаунт"},    {21, "устройство", "аккаунт"},    {2, "устройства", "аккаунта"},
        {4, "устройства", "аккаунта"},   {22, "устройства", "аккаунта"},   {0, "устройств", "аккаунтов"},
        {5, "устройств", "аккаунтов"},   {11, "устройств", "аккаунтов"},   {12, "устройств", "аккаунтов"},
        {14, "устройств", "аккаунтов"},  {111, "устройств", "аккаунтов"}, {-1, "устройств", "аккаунтов"},
    };
    for (const Case &c : russian) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(deviceWord(c.n, true), QString::fromUtf8(c.device));
        EXPECT_EQ(accountWord(c.n, true), QString::fromUtf8(c.account));
    }
    // These words stay English for Spanish and Portuguese too, which is why the summaries in the
    // next test mix "5 devices" with translated text.
    for (LocalLanguage language : {LocalLanguage::english, LocalLanguage::spanish, LocalLanguage::portuguese}) {
        setLanguage(language);
        EXPECT_EQ(deviceWord(1, false), QStringLiteral("device"));
        EXPECT_EQ(deviceWord(0, false), QStringLiteral("devices"));
        EXPECT_EQ(accountWord(2, false), QStringLiteral("accounts"));
    }
}

TEST_F(TariffTexts, LabelsAndSummariesInFourLanguages)
{
    const C premium = C::premium(5, 14);
    const C perUser = C::family(3, M::perUser, 2, 21);
    const C shared = C::family(6, M::sharedTotal, 10, 14);
    const TariffChoice threeMonths{P::premium, std::nullopt, D::threeMonths};
    const TariffChoice custom{P::premium, premium, D::oneMonth};
    const TariffChoice standardWeek{P::premium, C::premium(4, 7), D::oneMonth};
    // An empty expected string means that the text is not checked for that language, not that it
    // should be empty.
    struct Case {
        LocalLanguage language;
        QString premiumSummary, perUserSummary, sharedSummary, caption, customCaption, weekCaption, dialog, days;
    };
    // The per-user summary shows a computed total, 3 accounts × 2 devices = 6, whereas the shared
    // one prints its 10 devices as given.
    const Case cases[] = {
        {LocalLanguage::russian, "1 аккаунт · 5 устройств\n2 недели",
         "3 аккаунта · 2 устройства на пользователя\nВсего устройств: 6 · 3 недели",
         "6 аккаунтов · 10 устройств всего\n2 недели", "за 3 месяца", "2 недели · кастомный тариф", "за 1 неделя",
         "1 аккаунт · 1 устройство · 1 мес.", "45 дн."},
        {LocalLanguage::english, "1 account · 5 devices\n2 weeks",
         "3 accounts · 2 per user\nTotal devices: 6 · 3 weeks", "6 accounts · 10 devices total\n2 weeks",
         "for 3 months", "2 weeks · custom plan", "for 1 week", "1 account · 1 device · 1 mo.", "45 days"},
        {LocalLanguage::spanish, "1 cuenta · 5 devices\n2 semanas",
         "3 accounts · 2 por usuario\nTotal de dispositivos: 6 · 3 semanas", "", "por 3 meses", "", "", "", ""},
        {LocalLanguage::portuguese, "1 conta · 5 devices\n2 semanas",
         "3 accounts · 2 por usuário\nTotal de dispositivos: 6 · 3 semanas", "", "por 3 meses", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.language));
        setLanguage(c.language);
        const bool ru = c.language == LocalLanguage::russian;
        EXPECT_EQ(customSummary(P::premium, premium, ru), c.premiumSummary);
        EXPECT_EQ(customSummary(P::family, perUser, ru), c.perUserSummary);
        EXPECT_EQ(priceCaption(threeMonths, ru), c.caption);
        // sharedSummary stands for the whole group: where it is empty, as for Spanish and
        // Portuguese, the five checks below are skipped together.
        if (!c.sharedSummary.isEmpty()) {
            EXPECT_EQ(customSummary(P::family, shared, ru), c.sharedSummary);
            EXPECT_EQ(priceCaption(custom, ru), c.customCaption);
            EXPECT_EQ(priceCaption(standardWeek, ru), c.weekCaption);
            EXPECT_EQ(premiumDialogSummary(1, 30, ru), c.dialog);
            // Forty-five days matches no named period, so the label falls back to a plain number
            // of days.
            EXPECT_EQ(formatDurationLabel(45, ru), c.days);
        }
    }
    // The loop ended in Portuguese, so the language has to be set again before English texts are
    // compared.
    setLanguage(LocalLanguage::english);
    EXPECT_EQ(familyDialogSummary(6, M::sharedTotal, 10, 14, false), QStringLiteral("6 accounts · 10 devices total\n2 wk."));
    // The flag asks for Russian while the setting is English, and the flag wins. Dialog summaries
    // use short period names, such as "2 wk." where the card says "2 weeks".
    EXPECT_EQ(familyDialogSummary(2, M::perUser, 1, 30, true),
              QStringLiteral("2 аккаунта · 1 устройство на пользователя\nВсего устройств: 2 · 1 мес."));
    EXPECT_EQ(familyDialogSummary(5, M::sharedTotal, 5, 7, true), QStringLiteral("5 аккаунтов · 5 устройств всего\n1 нед."));
}

TEST_F(TariffTexts, AccessCardAndTariffRules)
{
    setLanguage(LocalLanguage::english);
    // A default PlansView is still loading. In that state there is no access button and no active
    // tariff, and the purchase button shows dots.
    PlansView loading;
    EXPECT_EQ(topAccessTitle(loading, false), QStringLiteral("Access check"));
    EXPECT_EQ(topAccessSubtitle(loading, false), QStringLiteral("Checking subscription and trial."));
    EXPECT_FALSE(topAccessButtonText(loading, false));
    EXPECT_EQ(primaryButtonText(loading, P::premium, false), QStringLiteral("..."));
    EXPECT_FALSE(isTariffActive(loading, P::premium));

    // Loading is over but the backend's rights are not known, so the title says so and the error
    // text becomes the subtitle. The views below are copied from this one and keep its "offline"
    // text.
    PlansView unknown;
    unknown.loading = false;
    unknown.accessErrorText = QStringLiteral("offline");
    EXPECT_EQ(topAccessTitle(unknown, false), QStringLiteral("Subscription unavailable"));
    EXPECT_EQ(topAccessSubtitle(unknown, false), QStringLiteral("offline"));

    // The trial offer takes over title and button although premium is already active. The
    // inherited "offline" does not appear, because the rights are known and no error code is set.
    PlansView premiumWithTrial = unknown;
    premiumWithTrial.backendKnown = true;
    premiumWithTrial.hasActiveSubscription = true;
    premiumWithTrial.activePlan = P::premium;
    premiumWithTrial.daysLeft = 12;
    premiumWithTrial.canActivateTrial = true;
    EXPECT_EQ(topAccessTitle(premiumWithTrial, false), QStringLiteral("Trial period"));
    EXPECT_EQ(topAccessSubtitle(premiumWithTrial, false), QStringLiteral("You can add 7 more days to the current plan."));
    EXPECT_EQ(topAccessButtonText(premiumWithTrial, false), QStringLiteral("Add +7 trial days"));
    premiumWithTrial.busy = true;
    EXPECT_FALSE(topAccessButtonText(premiumWithTrial, false)) << "hidden while an action runs";

    // Here hasErrorCode is set, and that lets the inherited error text into the subtitle even
    // though the rights are known.
    PlansView family = unknown;
    family.backendKnown = true;
    family.hasActiveSubscription = true;
    family.activePlan = P::family;
    family.daysLeft = 20;
    family.hasErrorCode = true;
    EXPECT_EQ(topAccessTitle(family, false), QStringLiteral("Family Premium")) << "known rights keep the title";
    EXPECT_EQ(topAccessSubtitle(family, false), QStringLiteral("offline")) << "the error shows in the subtitle";
    EXPECT_EQ(tariffStatusText(family, P::family, false), QStringLiteral("Currently active. 20 days left."));
    EXPECT_EQ(primaryButtonText(family, P::family, false), QStringLiteral("Renew"));
    // A different plan bought now waits for the current one to end, so the text names the running
    // plan and the button offers to queue instead of renew.
    EXPECT_EQ(tariffStatusText(family, P::premium, false),
              QStringLiteral("If you choose this plan now, it will start after the current Family Premium period ends."));
    EXPECT_EQ(primaryButtonText(family, P::premium, false), QStringLiteral("Queue plan"));
    EXPECT_TRUE(isTariffActive(family, P::family));
    EXPECT_FALSE(isTariffActive(family, P::premium));

    PlansView trial = unknown;
    trial.backendKnown = true;
    trial.trialActive = true;
    trial.trialDaysLeft = 5;
    EXPECT_EQ(topAccessTitle(trial, false), QStringLiteral("Trial period"));
    EXPECT_EQ(topAccessSubtitle(trial, false), QStringLiteral("Trial days left: 5."));
    // A running trial counts as premium, not as family. The button nevertheless says "Buy" and not
    // "Renew", since no paid subscription is active.
    EXPECT_TRUE(isTariffActive(trial, P::premium));
    EXPECT_FALSE(isTariffActive(trial, P::family));
    EXPECT_EQ(primaryButtonText(trial, P::premium, false), QStringLiteral("Buy"));
    EXPECT_EQ(topAccessSubtitle(trial, true), QStringLiteral("Осталось пробного периода: 5 дн."));

    setLanguage(LocalLanguage::spanish);
    // The error text is passed through as it was stored and is not translated when the language
    // changes.
    EXPECT_EQ(topAccessSubtitle(family, false), QStringLiteral("offline"));
    EXPECT_EQ(primaryButtonText(family, P::family, false), QStringLiteral("Renovar"));
    EXPECT_EQ(tariffStatusText(family, P::family, false), QStringLiteral("Activa ahora. Quedan 20 días."));
}

// The same failure can read differently depending on the function: a network error has one wording
// for subscriptions and promo codes and another for family actions. Unknown codes end in a general
// message for that area.
TEST_F(TariffTexts, ErrorTexts)
{
    setLanguage(LocalLanguage::english);
    // Builds an exception from status and code with an empty last argument, so the expected texts
    // cannot have come from a message sent by the backend.
    const auto error = [](int status, const char *code) { return BackendApiException(status, QString::fromLatin1(code), {}); };
    EXPECT_EQ(subscriptionErrorText(error(0, "NETWORK_TIMEOUT"), false), QStringLiteral("The server is temporarily unavailable."));
    EXPECT_EQ(subscriptionErrorText(error(401, "AUTH_SESSION_REQUIRED"), true), QStringLiteral("Сессия истекла. Выполните вход заново."));
    EXPECT_EQ(subscriptionErrorText(error(0, "CHECKOUT_OPEN_FAILED"), false), QStringLiteral("Failed to open the Tovra checkout page."));
    EXPECT_EQ(subscriptionErrorText(error(409, "TRIAL_ALREADY_USED"), false),
              QStringLiteral("The trial has already been used. Choose a subscription."));
    EXPECT_EQ(subscriptionErrorText(error(500, "HTTP_500"), false), QStringLiteral("The operation failed. Please try again."));
    EXPECT_EQ(promoErrorText(error(400, "PROMOCODE_DISABLED"), false), QStringLiteral("The promo code is invalid."));
    EXPECT_EQ(promoErrorText(error(0, "NETWORK_ERROR"), false), QStringLiteral("The server is temporarily unavailable."));
    EXPECT_EQ(familyErrorText(error(429, "FAMILY_ACCOUNT_LIMIT"), false),
              QStringLiteral("The family account limit has been reached.")) << "a family code wins over 429";
    // The code is not a known one here, so the status 429 decides, in contrast to the check
    // before.
    EXPECT_EQ(familyErrorText(error(429, "SLOW_DOWN"), false), QStringLiteral("Too many requests. Please try again later."));
    EXPECT_EQ(familyErrorText(error(0, "NETWORK_ERROR"), false),
              QStringLiteral("Could not reach the server. Check your connection and try again."));
    EXPECT_EQ(familyErrorText(error(500, "HTTP_500"), true), QStringLiteral("Не удалось обновить семью. Попробуйте ещё раз."));
}

TEST_F(TariffTexts, NumberInputRules)
{
    setLanguage(LocalLanguage::english);
    struct Case {
        const char *text;
        // The number if the input is accepted, otherwise the message to show the user.
        std::variant<int, QString> result;
    };
    const QString integer = QStringLiteral("Enter an integer.");
    const QString range = QStringLiteral("Enter a number from 1 to 6.");
    // Two messages separate text that is no integer from an integer outside the limits. The
    // 23-digit number gets the range message although it does not fit an int, since it was typed
    // correctly. Blanks around the number and a leading plus are accepted, but "- 2" with a blank
    // after the sign is not an integer.
    const Case cases[] = {
        {" 5 ", 5}, {"1", 1}, {"6", 6}, {"+3", 3}, {"0", range}, {"7", range}, {"-2", range},
        {"99999999999999999999999", range}, {"", integer}, {"abc", integer}, {"5a", integer}, {"2.5", integer},
        {"- 2", integer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseBoundedInteger(QString::fromUtf8(c.text), 1, 6, false), c.result);
    }
    // The outer parentheses protect the comma in the template arguments from the macro. With other
    // limits the same digit is judged anew: 9 is fine for 3 to 21 but would fail for 1 to 6.
    EXPECT_EQ(parseBoundedInteger(QStringLiteral("9"), 3, 21, true), (std::variant<int, QString>(9)));
    EXPECT_EQ(parseBoundedInteger(QStringLiteral("x"), 3, 21, true), (std::variant<int, QString>(QStringLiteral("Введите целое число."))));
    EXPECT_EQ(parseBoundedInteger(QStringLiteral("2"), 3, 21, true),
              (std::variant<int, QString>(QStringLiteral("Введите число от 3 до 21."))));
}

TEST(TariffPricing, FamilyDeviceBoundsAndDates)
{
    // A shared total lies between one device per account and seven per account. With 3 accounts
    // the ceiling is 3 × 7 = 21, so 28 drops to 21, and with 5 accounts the floor is 5, so 4 rises
    // to 5. A per-user value is capped at 7 whatever the number of accounts.
    EXPECT_EQ(boundFamilyDeviceValue(M::sharedTotal, 28, 3), 21);
    EXPECT_EQ(boundFamilyDeviceValue(M::sharedTotal, 4, 5), 5);
    EXPECT_EQ(boundFamilyDeviceValue(M::perUser, 7, 2), 7);
    EXPECT_EQ(boundFamilyDeviceValue(M::perUser, 20, 4), 7);
    EXPECT_EQ(boundFamilyDeviceValue(M::sharedTotal, 4, 4), 4);
    // The input is in local time, so the expected text holds in whatever time zone the test runs.
    // Day, month, hour and minute are padded to two digits.
    EXPECT_EQ(formatFamilyDateTime(QDateTime(QDate(2026, 3, 5), QTime(9, 7), Qt::LocalTime)),
              QStringLiteral("05.03.2026 09:07"));
}

} // namespace
} // namespace tovra
