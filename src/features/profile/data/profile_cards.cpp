/*
 * Words the account card and the plan card of the profile without touching a widget, so the screen
 * only has to copy the results into labels. The access state is first flattened into plain facts,
 * and the plan card is then chosen from those facts and the loading flag alone. Title, subtitle,
 * button label and action are each picked by a separate chain of conditions, and the order inside
 * a chain decides which fact wins. The texts are resolved in the language current at the call, so
 * a language change needs the cards to be made again.
 */
#include "features/profile/data/profile_cards.h"

#include "app/app_strings.h"

namespace tovra {

namespace {

bool isRu()
{
    return currentAppLanguageIsRussian();
}

QString text(const char *russian, const char *english)
{
    return currentAppText(russian, english);
}

QString days(const char *russianPrefix, const char *englishTemplate, int value)
{
    // Russian appends the number and a fixed abbreviation to the prefix, so 5 gives "Осталось: 5
    // дн."; other languages put the number in the {0} of a translated template.
    return isRu() ? QString::fromUtf8(russianPrefix) + QString::number(value) + QString::fromUtf8(" дн.")
                  : translateCurrentAppStringTemplate(QString::fromUtf8(englishTemplate), {value});
}

} // namespace

ProfileAccountLines ProfileAccountLines::from(const std::optional<QString> &profileTitle,
                                              const std::optional<QString> &userIdentifier)
{
    ProfileAccountLines lines;
    const QString title = profileTitle.value_or(QString()).trimmed();
    lines.name = title.isEmpty() ? text("Не указано", "Not set") : title;
    const QString identifier = userIdentifier.value_or(QString()).trimmed();
    // Compared after both sides are trimmed, and against the name as shown: a title equal to the
    // identifier leaves the second line unset instead of printing the same text twice.
    if (!identifier.isEmpty() && identifier != lines.name) {
        lines.identifier = identifier;
    }
    return lines;
}

ProfileAccessFacts ProfileAccessFacts::of(const LocalAccessState &state)
{
    ProfileAccessFacts facts;
    facts.backendKnown = state.backendKnown();
    facts.canActivateTrial = state.canActivateTrial();
    facts.trialActive = state.trialActive();
    facts.trialDaysLeft = state.trialDaysLeft();
    facts.hasActiveSubscription = state.hasActiveSubscription();
    facts.plan = state.activePlan();
    facts.daysLeft = state.daysLeft();
    facts.hasError = state.errorCode().has_value();
    facts.accessErrorText = state.accessErrorText();
    return facts;
}

ProfilePlanCard ProfilePlanCard::from(bool loadingAccess, const ProfileAccessFacts &s)
{
    ProfilePlanCard card;
    // The facts are not read here. The button stays disabled and the action stays none by the
    // struct's defaults.
    if (loadingAccess) {
        card.title = text("Проверка доступа", "Access check");
        card.subtitle = text("Проверяем подписку и пробный период.", "Checking subscription and trial.");
        card.buttonLabel = QStringLiteral("...");
        return card;
    }
    // The flag alone is not enough: an active trial with 0 days left is worded as if there were
    // none.
    const bool trialRunning = s.trialActive && s.trialDaysLeft > 0;

    // An available or running trial outranks a paid plan in the title: a family subscriber who can
    // still activate one reads "Trial period", not "Family Premium".
    if (!s.backendKnown) {
        card.title = text("Подписка недоступна", "Subscription unavailable");
    } else if (s.canActivateTrial || trialRunning) {
        card.title = text("Пробный период", "Trial period");
    } else if (s.hasActiveSubscription && s.plan == LocalSubscriptionPlan::family) {
        card.title = QStringLiteral("Family Premium");
    } else if (s.hasActiveSubscription && s.plan == LocalSubscriptionPlan::premium) {
        card.title = QStringLiteral("Premium");
    } else {
        card.title = text("Подписка не активна", "No active plan");
    }

    // An error replaces the subtitle but not the title, so a known premium plan with an error
    // keeps "Premium" above the error text.
    if (!s.backendKnown || s.hasError) {
        card.subtitle = s.accessErrorText;
    } else if (s.canActivateTrial) {
        card.subtitle = s.hasActiveSubscription ? text("Можно добавить ещё 7 дней к текущей подписке.",
                                                       "You can add 7 more days to the current plan.")
                                                : text("Можно активировать на 7 дней.", "Can be activated for 7 days.");
    } else if (trialRunning) {
        card.subtitle = days("Осталось пробного периода: ", "Trial days left: {0}.", s.trialDaysLeft);
    } else if (s.hasActiveSubscription) {
        card.subtitle = days("Осталось: ", "{0} days left.", s.daysLeft);
    } else {
        card.subtitle = text("Подписка пока не активирована.", "No active subscription yet.");
    }

    // Here a subscription comes before a running trial, unlike in the title and subtitle: a user
    // with both reads the trial days left, yet the button says "Renew".
    if (s.canActivateTrial) {
        // The two trial labels stay English in every language but Russian.
        card.buttonLabel = s.hasActiveSubscription
                               ? (isRu() ? QString::fromUtf8("Добавить +7 дней") : QStringLiteral("Add +7 days"))
                               : (isRu() ? QString::fromUtf8("Активировать") : QStringLiteral("Activate"));
    } else if (s.hasActiveSubscription) {
        card.buttonLabel = text("Продлить", "Renew");
    } else if (trialRunning) {
        card.buttonLabel = text("Купить", "Buy");
    } else {
        card.buttonLabel = text("Тарифы", "Plans");
    }
    card.buttonEnabled = true;
    card.action = s.canActivateTrial ? Action::trialDialog : Action::openPlans;
    return card;
}

} // namespace tovra
