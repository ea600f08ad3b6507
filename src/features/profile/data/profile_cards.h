#pragma once

#include "features/subscription/data/local_access_state.h"

#include <QString>

#include <optional>

namespace tovra {

// What the profile's account card shows: the name (or "Not set") and, below it,
// the sign-in e-mail when it says something the name does not.
struct ProfileAccountLines {
    QString name;
    std::optional<QString> identifier;

    static ProfileAccountLines from(const std::optional<QString> &profileTitle,
                                    const std::optional<QString> &userIdentifier);
};

// The access facts the plan card is worded from.
struct ProfileAccessFacts {
    bool backendKnown = false;
    bool canActivateTrial = false;
    bool trialActive = false;
    int trialDaysLeft = 0;
    bool hasActiveSubscription = false;
    LocalSubscriptionPlan plan = LocalSubscriptionPlan::none;
    int daysLeft = 0;
    bool hasError = false;
    QString accessErrorText;

    static ProfileAccessFacts of(const LocalAccessState &state);
};

// The profile's plan card: title, subtitle, and what its one button does.
struct ProfilePlanCard {
    enum class Action { none, openPlans, trialDialog };

    QString title;
    QString subtitle;
    QString buttonLabel;
    bool buttonEnabled = false;
    Action action = Action::none;

    // `loadingAccess`: the first access load has not finished yet.
    static ProfilePlanCard from(bool loadingAccess, const ProfileAccessFacts &facts);
};

} // namespace tovra
