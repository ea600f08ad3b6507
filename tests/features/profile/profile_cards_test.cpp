/*
 * Checks the texts and actions that the profile page derives from account and access facts,
 * without a window or a backend. Each test fills in facts, calls a from() function and compares
 * the value it returns. The texts follow the language in the process-wide settings: the tables run
 * before a language is chosen and expect Russian, and the plan test then switches language and
 * converts the same facts again.
 */
#include "features/profile/data/profile_cards.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

class ProfileCardsTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the clock exists when it is registered, and
    // it is in place before a test first runs a task.
    ProfileCardsTest() { Scheduler::setInstance(&scheduler); }
    // Runs the change to its end before returning, so the next card is built in the new language.
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }

    FakePlatform platform;
    ManualScheduler scheduler;
    ProcessWideStateGuard processWide; // last: the process-wide objects go before the fakes
};

TEST_F(ProfileCardsTest, AccountNameAndSecondLine)
{
    struct Case {
        std::optional<QString> title;
        std::optional<QString> identifier;
        QString name;
        std::optional<QString> second;
    };
    const QString mail = QStringLiteral("anna@example.com");
    // Both inputs are trimmed before use: " Anna " gives "Anna", and two blanks count as missing.
    // With an identifier but no title, the name still falls back to the placeholder and the
    // identifier stays on the second line.
    const Case cases[] = {
        {QStringLiteral(" Anna "), mail, QStringLiteral("Anna"), mail},
        {mail, QStringLiteral(" anna@example.com "), mail, std::nullopt}, // the same text once
        {std::nullopt, std::nullopt, QStringLiteral("Не указано"), std::nullopt},
        {QStringLiteral("  "), QStringLiteral("  "), QStringLiteral("Не указано"), std::nullopt},
        {std::nullopt, mail, QStringLiteral("Не указано"), mail},
    };
    for (const Case &c : cases) {
        const ProfileAccountLines lines = ProfileAccountLines::from(c.title, c.identifier);
        EXPECT_EQ(lines.name, c.name);
        EXPECT_EQ(lines.identifier, c.second) << c.name.toStdString();
    }
}

TEST_F(ProfileCardsTest, PlanCardForEachAccessState)
{
    using Action = ProfilePlanCard::Action;
    // A paid plan with the trial still unused: the card offers the extra days in place of a
    // renewal, although 20 days are left.
    ProfileAccessFacts premiumNoTrial;
    premiumNoTrial.backendKnown = true;
    premiumNoTrial.canActivateTrial = true;
    premiumNoTrial.hasActiveSubscription = true;
    premiumNoTrial.plan = LocalSubscriptionPlan::premium;
    premiumNoTrial.daysLeft = 20;
    ProfileAccessFacts fresh;
    fresh.backendKnown = true;
    fresh.canActivateTrial = true;
    ProfileAccessFacts family;
    family.backendKnown = true;
    family.hasActiveSubscription = true;
    family.plan = LocalSubscriptionPlan::family;
    family.daysLeft = 12;
    // No paid subscription is set here, so the 5 in the subtitle comes from the trial's own day
    // count.
    ProfileAccessFacts onTrial;
    onTrial.backendKnown = true;
    onTrial.trialActive = true;
    onTrial.trialDaysLeft = 5;
    ProfileAccessFacts nothing;
    nothing.backendKnown = true;
    // The backend has not been heard from, so the error text takes the place of the subtitle and
    // the button leads to the plans.
    ProfileAccessFacts unknown;
    unknown.accessErrorText = QStringLiteral("no connection");
    // A copy of the family facts plus an error: title and button still follow the last known plan,
    // and just the subtitle gives way to the error text.
    ProfileAccessFacts failedRefresh = family;
    failedRefresh.hasError = true;
    failedRefresh.accessErrorText = QStringLiteral("stale");

    struct Case {
        const char *name;
        ProfileAccessFacts facts;
        const char *title;
        const char *subtitle;
        const char *button;
        Action action;
    };
    const Case cases[] = {
        {"premium, trial unused", premiumNoTrial, "Пробный период", "Можно добавить ещё 7 дней к текущей подписке.",
         "Добавить +7 дней", Action::trialDialog},
        {"new account", fresh, "Пробный период", "Можно активировать на 7 дней.", "Активировать", Action::trialDialog},
        {"family", family, "Family Premium", "Осталось: 12 дн.", "Продлить", Action::openPlans},
        {"on trial", onTrial, "Пробный период", "Осталось пробного периода: 5 дн.", "Купить", Action::openPlans},
        {"nothing", nothing, "Подписка не активна", "Подписка пока не активирована.", "Тарифы", Action::openPlans},
        {"backend unknown", unknown, "Подписка недоступна", "no connection", "Тарифы", Action::openPlans},
        {"refresh failed", failedRefresh, "Family Premium", "stale", "Продлить", Action::openPlans},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProfilePlanCard card = ProfilePlanCard::from(false, c.facts);
        EXPECT_EQ(card.title, QString::fromUtf8(c.title));
        EXPECT_EQ(card.subtitle, QString::fromUtf8(c.subtitle));
        EXPECT_EQ(card.buttonLabel, QString::fromUtf8(c.button));
        EXPECT_TRUE(card.buttonEnabled);
        EXPECT_EQ(card.action, c.action);
    }

    // Loading outranks the facts: the same family plan that gave a renewal above now gives a
    // disabled button without an action.
    const ProfilePlanCard loading = ProfilePlanCard::from(true, family);
    EXPECT_EQ(loading.title, QStringLiteral("Проверка доступа"));
    EXPECT_EQ(loading.buttonLabel, QStringLiteral("..."));
    EXPECT_FALSE(loading.buttonEnabled);
    EXPECT_EQ(loading.action, Action::none);

    // The trial labels stay English in Spanish; the rest goes through the table.
    useLanguage(LocalLanguage::spanish);
    EXPECT_EQ(ProfilePlanCard::from(false, fresh).buttonLabel, QStringLiteral("Activate"));
    EXPECT_EQ(ProfilePlanCard::from(false, premiumNoTrial).buttonLabel, QStringLiteral("Add +7 days"));
    useLanguage(LocalLanguage::english);
    // The language is read when the card is made, so unchanged facts give new words: the 12 days
    // that read "Осталось: 12 дн." before are now "12 days left."
    EXPECT_EQ(ProfilePlanCard::from(false, family).subtitle, QStringLiteral("12 days left."));
    EXPECT_EQ(ProfilePlanCard::from(false, onTrial).subtitle, QStringLiteral("Trial days left: 5."));
    EXPECT_EQ(ProfilePlanCard::from(false, family).buttonLabel, QStringLiteral("Renew"));
}

} // namespace
} // namespace tovra
