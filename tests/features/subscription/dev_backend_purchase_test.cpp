// A purchase walked through the development backend that `scripts/run` starts:
// sign-in, rights, trial, rates, quote, hand-off, the opened checkout address, the
// paid plan, then a family with an invitation and an allocation.
#include "features/auth/data/backend_auth_service.h"
#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/family_api_service.h"
#include "features/subscription/data/local_access_state.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_platform.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Later steps build on what earlier ones left in the backend process and the session, so their
// order matters: the quote's configuration becomes the paid plan, and the family is created under
// that plan.
TEST(DevBackendPurchaseTest, TrialQuoteCheckoutPaidPlanAndFamily)
{
    // Declared first and so destroyed last, after the access state that works on its settings.
    FakePlatform platform;
    DevBackendProcess backend;
    QString error;
    // Nothing below can work without the process, so a failed start ends the test here and prints
    // its reason.
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const BackendHttpClientOptions options{.baseUrl = backend.origin};
    BackendAuthService auth(options);
    runSync(auth.login(QStringLiteral("demo@tovra.test"), QStringLiteral("demo-password-1")));

    LocalAccessState access(platform.settings, options);
    runSync(access.ensureLoaded());
    // Having no access means something only once the backend has answered, hence the check before
    // it.
    EXPECT_TRUE(access.backendKnown());
    EXPECT_FALSE(access.hasAccess());
    EXPECT_TRUE(access.canActivateTrial());
    runSync(access.activateTrial());
    EXPECT_TRUE(access.trialActive());
    EXPECT_EQ(access.trialDaysLeft(), 7);
    EXPECT_TRUE(access.trialUsed());
    EXPECT_FALSE(access.canActivateTrial());

    const std::optional<CurrencyRatesSnapshot> rates = runSync(CurrencyRatesService(options).load());
    ASSERT_TRUE(rates);
    EXPECT_FALSE(rates->stale) << "the backend's own rates, not the built-in ones";
    // 1199 shown as $14.45 corresponds to a rate of roughly 83 to the dollar, taken from the
    // loaded snapshot.
    EXPECT_EQ(formatSubscriptionPrice(1199, QStringLiteral("en"), rates), QStringLiteral("$14.45"));

    BackendPaymentQuoteService payments(options);
    const LocalCustomPlanConfig family = LocalCustomPlanConfig::family(3, LocalFamilyDeviceMode::sharedTotal, 9, 30);
    const BackendPaymentQuote quote =
        runSync(payments.quote(family, 30, LocalSubscriptionPlan::family, QStringLiteral(" dev10 ")));
    // 50 × 12 + 199 = 799. The tenth taken off is an integer division, 79 rather than 79.9, which
    // leaves 720.
    EXPECT_EQ(quote.baseAmountRub, 50 * (3 + 9) + 199);
    EXPECT_EQ(quote.finalAmountRub, quote.baseAmountRub - quote.baseAmountRub / 10);
    // The code was passed as " dev10 " and comes back trimmed and in capitals.
    EXPECT_EQ(quote.promoCode, QStringLiteral("DEV10"));
    // An unknown code raises an error instead of giving a quote without a discount.
    EXPECT_THROW(runSync(payments.quote(family, 30, LocalSubscriptionPlan::family, QStringLiteral("nope"))),
                 BackendApiException);

    const BackendCheckoutHandoff handoff =
        runSync(payments.createCheckoutHandoff(family, 30, LocalSubscriptionPlan::family, QStringLiteral("dev10")));
    EXPECT_EQ(handoff.quote.finalAmountRub, quote.finalAmountRub);
    const QUrl checkout = buildSubscriptionCheckoutUri(family, 30, runSync(AuthLocalSession::getCurrentUserIdentifier()),
                                                       handoff.handoff, LocalSubscriptionPlan::family, QStringLiteral("dev10"));
    EXPECT_TRUE(runSync(openExternalUrl(checkout)));
    // Stops the test before first() is called on an empty list.
    ASSERT_EQ(platform.urlLauncher.launched.size(), 1);
    const QUrl opened = platform.urlLauncher.launched.first();
    EXPECT_EQ(opened.scheme(), QStringLiteral("https"));
    // The token sits in the fragment, which a browser does not send to the server with its
    // request. The email goes in the query.
    EXPECT_EQ(opened.fragment(QUrl::FullyEncoded), QStringLiteral("handoff=") + handoff.handoff);
    EXPECT_EQ(QUrlQuery(opened).queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded), QStringLiteral("demo@tovra.test"));
    EXPECT_FALSE(backend.output().contains(handoff.handoff)) << "the token is not logged";

    // Back from the browser: the paid plan arrives with the next refresh.
    runSync(access.refresh(true));
    EXPECT_EQ(access.activePlan(), LocalSubscriptionPlan::family);
    EXPECT_TRUE(access.hasActiveSubscription());
    // The limits must equal the very configuration that was quoted: three accounts sharing nine
    // devices for 30 days.
    EXPECT_EQ(access.currentFamilyLimits(), family);
    EXPECT_EQ(access.activeFamilyConfig(), family);

    FamilyApiService familyApi(options);
    // Having no family is an empty result here, not an exception.
    EXPECT_FALSE(runSync(familyApi.getMineOrNull()));
    const FamilySnapshot created = runSync(familyApi.create());
    ASSERT_EQ(created.members.size(), 1);
    EXPECT_TRUE(created.members[0].isOwner());
    // With an empty email the member can be found by user id alone.
    EXPECT_TRUE(created.currentMember(*runSync(AuthLocalSession::getCurrentUserId()), QString()));
    runSync(familyApi.invite(QStringLiteral(" Friend@Example.com ")));
    const FamilySnapshot withInvite = runSync(familyApi.getMine());
    // The owner and the pending invitation both count as live, and the invited address is stored
    // trimmed and in lower case.
    ASSERT_EQ(withInvite.liveMembers().size(), 2);
    EXPECT_EQ(withInvite.members[1].email, QStringLiteral("friend@example.com"));
    const FamilySnapshot allocated = runSync(familyApi.setAllocation(withInvite.members[0].id, 2));
    ASSERT_EQ(allocated.allocations.size(), 1);
    EXPECT_EQ(allocated.allocationFor(withInvite.members[0].id)->connectionLimit, 2);
    EXPECT_TRUE(runSync(familyApi.clearAllocation(withInvite.members[0].id)).allocations.isEmpty());
    // The list holds invitations addressed to the signed-in user, so the one just sent to somebody
    // else is not in it.
    EXPECT_TRUE(runSync(familyApi.incoming()).isEmpty());
    runSync(familyApi.close());
    EXPECT_FALSE(runSync(familyApi.getMineOrNull()));
}

} // namespace
} // namespace tovra
