/*
 * Drives the subscription screen through clicks, typed text, language changes and app state
 * signals, and checks labels, snack bars, dialogs, stored configurations and the requests that
 * reach the fake backend. A test usually registers replies, opens the screen, acts on it by object
 * name and pumps the event loop until a condition holds. A reply has to be registered before the
 * step that requests it, since the screen asks as soon as it opens or a button is pressed. The
 * tests share the screen pointer kept by their test class, and custom plan settings pass through
 * the shared access state, which the cards and dialogs read back.
 */
#include "tests/features/subscription_screens/plans_screens_fixture.h"

#include "features/subscription/presentation/subscription_screen.h"
#include "shared/widgets/motion.h"
#include "shared/widgets/motion_preferences.h"

#include <QGuiApplication>
#include <QUrlQuery>

namespace tovra {
namespace {

using P = LocalSubscriptionPlan;

// Builds the quote object that the promo and hand-off replies carry. The rouble discount is
// derived, so base 399 and final 299 give 100, which agrees with the default FIXED type and value.
// A percentage quote has to pass its own type and value: 399 to 359 goes with PERCENT and 10. With
// equal amounts the derived discount is 0 while the default value stays 100.
Json quoteReply(const char *plan, int days, int base, int finalAmount, const char *code, const char *type = "FIXED",
                int value = 100)
{
    return {{"plan", plan},       {"durationDays", days}, {"baseAmountRub", base}, {"discountRub", base - finalAmount},
            {"discountType", type}, {"discountValue", value}, {"finalAmountRub", finalAmount}, {"promoCode", code}};
}

// Keeps the open screen and looks its widgets up by object name. The helpers that read or press
// something search below the screen pointer, so a test must open a screen before it uses them.
class SubscriptionScreenTest : public PlansScreensTest {
protected:
    // Opens a new screen and returns once its first load has ended and its transitions are done.
    // Replies that the first load should see must be registered before this call. It also replaces
    // the stored pointer, so a second call in the same test moves the helpers to the new screen.
    SubscriptionScreen *openScreen()
    {
        screen = open(new SubscriptionScreen);
        EXPECT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
        pumpFor(3);
        settleTransitions();
        return screen;
    }
    // Ends the running transitions and lets the page lay out its end state.
    void settleTransitions()
    {
        finishTransitions(screen);
        pumpFor(1);
    }
    // A label that is not there yields a "<missing name>" text, so a comparison fails with the
    // name in its message and nothing dereferences null.
    QString text(const char *name) { return labelText(screen, QString::fromLatin1(name)); }
    // Returns null when the button is absent. Tests compare with null to prove absence, and assert
    // on it first where the button may not be there yet.
    QPushButton *buttonOf(const char *name) { return find<QPushButton>(screen, QString::fromLatin1(name)); }
    // The assertions inside press end only press itself. After a missing or disabled button the
    // test records a failure and runs on, so later failures may just follow from the first one.
    void tap(const char *name) { press(screen, QString::fromLatin1(name)); }
    // Counts from the start of the test and includes the load made on opening, so callers compare
    // against a number they noted earlier.
    int subscriptionCalls() const { return backend.callCount("GET", "/api/subscriptions/me"); }
    // Sends the application's state signal directly, inactive and then active, so the screen sees
    // a return to the foreground without any real window losing focus.
    void resume()
    {
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        pumpFor(3);
    }
    // Buys the standard monthly Premium plan and waits for the checkout dialog.
    void buyPremium(const Json &handoffQuote)
    {
        // The reply is in place before the tap because the tap starts the request. The token holds
        // a plus sign and a slash so that the checkout link shows whether they get escaped. The
        // helper returns shortly after the tap, and each caller waits for its own outcome: a
        // dialog, or the end of the busy state when the purchase fails.
        backend.onJson("POST", "/api/payments/yookassa/handoff", 200,
                       Json{{"handoff", "tok+en/1"}, {"expiresAt", 1900000000}, {"quote", handoffQuote}});
        tap("buy-tariff-premium");
    }

    // Null until a test opens a screen, either through openScreen or by assigning it directly.
    SubscriptionScreen *screen = nullptr;
};

// Looks at the screen twice, while the subscription request is still unanswered and after the
// answer. The default replies describe a user without a plan whose trial is unused, which is what
// leads to the trial offer.
TEST_F(SubscriptionScreenTest, FirstBuildChecksThenShowsTheRightsAndTheTrialOffer)
{
    // The hold has to exist before the screen does, because opening the screen sends the request.
    // For the same reason the test opens the screen itself: openScreen waits for loading to end,
    // which cannot happen while the reply is held.
    auto *held = new HeldReply(backend.holdNext("GET", "/api/subscriptions/me"));
    screen = open(new SubscriptionScreen);
    EXPECT_EQ(text("top-access-title"), QStringLiteral("Access check"));
    EXPECT_EQ(text("top-access-subtitle"), QStringLiteral("Checking subscription and trial."));
    EXPECT_EQ(buttonOf("top-access-button"), nullptr);
    EXPECT_EQ(buttonOf("buy-tariff-premium")->text(), QStringLiteral("..."));
    EXPECT_FALSE(buttonOf("buy-tariff-premium")->isEnabled());
    EXPECT_EQ(text("tariff-status-family"), QStringLiteral("Checking current subscription state."));
    held->release();
    delete held;
    ASSERT_TRUE(pumpUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(text("top-access-title"), QStringLiteral("Trial period"));
    EXPECT_EQ(text("top-access-subtitle"), QStringLiteral("Can be activated for 7 days."));
    ASSERT_NE(buttonOf("top-access-button"), nullptr);
    EXPECT_EQ(buttonOf("top-access-button")->text(), QStringLiteral("Activate trial period"));
    EXPECT_EQ(buttonOf("buy-tariff-premium")->text(), QStringLiteral("Buy"));
    EXPECT_EQ(text("tariff-status-premium"),
              QStringLiteral("A 7-day trial is available separately and will not disappear after purchase."));
    EXPECT_EQ(text("tariff-title-family"), QStringLiteral("Family Premium"));
}

// Follows the number of rate requests next to the prices: one for English, none more for Russian
// or for an unrelated setting, and a second one when Spanish needs rates again.
TEST_F(SubscriptionScreenTest, PricesFollowTheLanguageAndTheReferenceRates)
{
    openScreen();
    ASSERT_TRUE(pumpUntil([&] { return screen->currencyRates().has_value(); }));
    EXPECT_EQ(backend.callCount("GET", "/api/public/currency-rates"), 1);
    // The cards convert rouble prices with the rates of the fixture. At 80 roubles per dollar, 399
    // roubles are 4.9875 and show as $4.99, and 1199 roubles are 14.9875 and show as $14.99.
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("$4.99"));
    EXPECT_EQ(text("tariff-price-family"), QStringLiteral("$14.99"));
    EXPECT_TRUE(text("tariff-disclosure-premium").contains(QLatin1String("(Jan 1, 2026)")));

    setLanguage(LocalLanguage::russian);
    pumpFor(3);
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("399 ₽"));
    EXPECT_EQ(text("tariff-caption-premium"), QStringLiteral("за 1 месяц"));
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("tariff-disclosure-premium")), nullptr);
    EXPECT_EQ(backend.callCount("GET", "/api/public/currency-rates"), 1) << "roubles need no rates";

    (void)runSync(LocalSettingsState::instance().setAutoConnect(true));
    // The setting changed just before has nothing to do with prices. The pump gives a wrongly
    // triggered rates request the time to show up in the count.
    pumpFor(3);
    EXPECT_EQ(backend.callCount("GET", "/api/public/currency-rates"), 1);

    setLanguage(LocalLanguage::spanish);
    ASSERT_TRUE(pumpUntil([&] { return backend.callCount("GET", "/api/public/currency-rates") == 2; }));
    pumpFor(5);
    // 399 roubles at 100 per euro are 3.99, written the Spanish way with a decimal comma and a
    // no-break space before the sign.
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("3,99\u00A0€"));
    EXPECT_EQ(buttonOf("customize-tariff-premium")->text(), translateCurrentAppString(QStringLiteral("Customize plan")));
    // The comparison above would also hold if the lookup gave back its English key, so this one
    // proves that a translation exists.
    EXPECT_NE(buttonOf("customize-tariff-premium")->text(), QStringLiteral("Customize plan"));
}

// A promo code is priced for one plan and one duration, so choosing another duration has to drop
// it together with the old price and the discount line.
TEST_F(SubscriptionScreenTest, DurationsChangeThePriceAndDropThePromo)
{
    setLanguage(LocalLanguage::russian);
    openScreen();
    // The base of 399 equals the price on the card for 30 days. A quote with another base closes
    // the dialog without being applied, as PromoDialogRules shows.
    backend.onJson("POST", "/api/payments/quote", 200, Json{{"quote", quoteReply("PREMIUM", 30, 399, 299, "DEV100")}});
    tap("promo-tariff-premium");
    QWidget *promo = waitForDialog("promo-dialog");
    ASSERT_NE(promo, nullptr);
    // The text goes in as lower case and the field itself turns it into capitals, so the request
    // below carries DEV100.
    type(find<QLineEdit>(promo, QStringLiteral("promo-field")), QStringLiteral("dev100"));
    EXPECT_EQ(find<QLineEdit>(promo, QStringLiteral("promo-field"))->text(), QStringLiteral("DEV100"));
    press(promo, QStringLiteral("promo-apply"));
    ASSERT_TRUE(waitForNoDialog());
    EXPECT_EQ(backend.requestsTo("POST", "/api/payments/quote").first().json()["promoCode"], "DEV100");
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("299 ₽"));
    EXPECT_EQ(text("tariff-old-price-premium"), QStringLiteral("399 ₽"));
    EXPECT_TRUE(find<QLabel>(screen, QStringLiteral("tariff-old-price-premium"))->font().strikeOut());
    EXPECT_EQ(text("tariff-discount-premium"), QStringLiteral("−100 ₽ · DEV100"));
    EXPECT_EQ(buttonOf("promo-tariff-premium")->text(), QStringLiteral("Промокод DEV100 применён"));

    tap("tariff-duration-premium-90");
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("999 ₽"));
    EXPECT_EQ(text("tariff-caption-premium"), QStringLiteral("за 3 месяца"));
    // The whole label must be gone, not just its text. The button returning to its invitation
    // shows that the code itself was dropped too.
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("tariff-discount-premium")), nullptr);
    EXPECT_EQ(buttonOf("promo-tariff-premium")->text(), QStringLiteral("Есть промокод? Ввести"));
    EXPECT_TRUE(buttonOf("tariff-duration-premium-90")->isChecked());
    EXPECT_FALSE(access().premiumCustomConfig()) << "without a configuration nothing is stored";
    tap("tariff-duration-premium-365");
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("2799 ₽"));
}

// Checks the middle and the end of a price change. The running transition is observed first,
// because finishTransitions jumps to the final state and nothing could be seen of it afterwards.
TEST_F(SubscriptionScreenTest, AChosenDurationEndsFilledAndTheNewPriceEndsInPlace)
{
    openScreen();
    tap("tariff-duration-premium-90");
    pumpFor(3);
    SwitchingBlock *block = nullptr;
    for (SwitchingBlock *candidate : screen->findChildren<SwitchingBlock *>(QStringLiteral("tariff-price-block-premium"))) {
        // Several widgets can carry this object name, so a plain lookup might return a hidden one.
        // isVisibleTo asks whether the widget would show along with the screen, and the last match
        // is kept.
        if (candidate->isVisibleTo(screen)) {
            block = candidate;
        }
    }
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->isSwitching()) << "a new price comes in with a transition";
    finishTransitions(screen);
    EXPECT_FALSE(block->isSwitching());
    // At rest the inner block fills its container exactly. An offset or a size left over from the
    // transition would show here.
    EXPECT_EQ(block->block()->geometry(), block->rect());
    // The selected look is read from the style sheet text, so this string has to match the way the
    // button writes its background, including the space after the colon.
    const QString filled = QStringLiteral("background: ") + cssColor(activeAppTheme().primary);
    EXPECT_TRUE(buttonOf("tariff-duration-premium-90")->styleSheet().contains(filled));
    EXPECT_FALSE(buttonOf("tariff-duration-premium-30")->styleSheet().contains(filled));
}

// Runs the same promo step with and without motion. Both runs must end at the same kind of layout,
// and they differ only in whether the card's height is held back on the way there.
TEST_F(SubscriptionScreenTest, ATariffCardMovesToItsNewHeightOrAtOnceUnderReducedMotion)
{
    // The preference lives in a shared instance, so the value found here is put back after the
    // loop.
    const bool before = MotionPreferences::instance().reduceMotion();
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
        MotionPreferences::instance().setReduceMotion(reduced);
        // Each round opens a new screen, so the second one starts from a card without the promo
        // that the first one applied.
        openScreen();
        // Looks the card up afresh on each call, because a card found before the promo need not be
        // the one shown after it.
        const auto shownCard = [&] {
            QFrame *shown = nullptr;
            for (QFrame *card : screen->findChildren<QFrame *>(QStringLiteral("tariff-card-premium"))) {
                if (card->isVisibleTo(screen)) {
                    shown = card;
                }
            }
            return shown;
        };
        const int oldHeight = shownCard()->height();
        // An applied promo adds the old price and the discount: the card grows.
        backend.onJson("POST", "/api/payments/quote", 200, Json{{"quote", quoteReply("PREMIUM", 30, 399, 299, "DEV100")}});
        tap("promo-tariff-premium");
        QWidget *promo = waitForDialog("promo-dialog");
        ASSERT_NE(promo, nullptr);
        type(find<QLineEdit>(promo, QStringLiteral("promo-field")), QStringLiteral("DEV100"));
        press(promo, QStringLiteral("promo-apply"));
        ASSERT_TRUE(waitForNoDialog());
        QFrame *card = shownCard();
        ASSERT_NE(card, nullptr);
        // While the height moves, the card's maximum height is capped below Qt's unlimited value.
        // With reduced motion the left side is false from the start, which equals !reduced.
        EXPECT_EQ(card->maximumHeight() < QWIDGETSIZE_MAX, !reduced) << "the height moves only with motion";
        settleTransitions();
        // Both limits must be released once the transition ends. A cap left behind would cut the
        // card off the next time its content grows.
        EXPECT_EQ(card->minimumHeight(), 0);
        EXPECT_EQ(card->maximumHeight(), QWIDGETSIZE_MAX);
        EXPECT_GT(card->height(), oldHeight);
        // The final height is exactly what the layout asks for at this width, so the card neither
        // clips its text nor keeps spare room.
        EXPECT_EQ(card->height(), card->layout()->totalHeightForWidth(card->width()));
    }
    MotionPreferences::instance().setReduceMotion(before);
}

// Covers the answers the promo dialog can get. Errors leave it open with a message, a quote that
// does not fit the card closes it without effect, and a custom configuration keeps it from
// opening.
TEST_F(SubscriptionScreenTest, PromoDialogRules)
{
    openScreen();
    tap("promo-tariff-premium");
    QWidget *promo = waitForDialog("promo-dialog");
    ASSERT_NE(promo, nullptr);
    EXPECT_EQ(labelText(promo, QStringLiteral("promo-dialog-title")), QStringLiteral("Promo code · Premium"));
    EXPECT_EQ(find<QPushButton>(promo, QStringLiteral("promo-remove")), nullptr);
    // Blanks alone count as no code: the dialog answers by itself and no quote is requested.
    type(find<QLineEdit>(promo, QStringLiteral("promo-field")), QStringLiteral("   "));
    press(promo, QStringLiteral("promo-apply"));
    EXPECT_EQ(labelText(promo, QStringLiteral("promo-error")), QStringLiteral("Enter a promo code."));
    EXPECT_EQ(backend.callCount("POST", "/api/payments/quote"), 0);

    struct Case {
        FakeReply reply;
        QString error;
    };
    // The two known codes have their own messages and a server error gets the general one. The
    // last case is a successful reply without a quote, which must not pass for a valid promo.
    const Case cases[] = {
        {FakeReply::json(400, Json{{"code", "PROMOCODE_EXPIRED"}}), QStringLiteral("The promo code has expired.")},
        {FakeReply::json(400, Json{{"code", "PROMOCODE_INVALID"}}), QStringLiteral("The promo code is invalid.")},
        {FakeReply::json(500, "{}"), QStringLiteral("The operation failed. Please try again.")},
        {FakeReply::json(200, Json{{"nothing", 1}}), QStringLiteral("Failed to validate the promo code.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        backend.on("POST", "/api/payments/quote", c.reply);
        find<QLineEdit>(promo, QStringLiteral("promo-field"))->setText(QStringLiteral("CODE"));
        press(promo, QStringLiteral("promo-apply"));
        // An enabled Apply button stands for the end of the request, so the error is read only
        // after this wait.
        ASSERT_TRUE(pumpUntil([&] { return find<QPushButton>(promo, QStringLiteral("promo-apply"))->isEnabled(); }));
        EXPECT_EQ(labelText(promo, QStringLiteral("promo-error")), c.error);
        // The next round goes on using the same promo pointer, which requires the dialog to
        // survive each error.
        EXPECT_EQ(dialog(), promo) << "the dialog stays open";
    }

    // A quote for another price than the card's closes the dialog but applies nothing.
    backend.onJson("POST", "/api/payments/quote", 200, Json{{"quote", quoteReply("PREMIUM", 30, 499, 299, "OTHER")}});
    // Plan and duration match the card here, but the quoted base is 499 where the card has 399.
    press(promo, QStringLiteral("promo-apply"));
    ASSERT_TRUE(waitForNoDialog());
    EXPECT_EQ(buttonOf("promo-tariff-premium")->text(), QStringLiteral("Have a promo code? Enter"));
    EXPECT_EQ(text("tariff-price-premium"), QStringLiteral("$4.99"));

    // With a custom configuration there is no dialog, only a note.
    (void)runSync(access().savePremiumCustomConfig(5, 14));
    // Gives the card time to take up the stored configuration before its promo button is pressed.
    pumpFor(3);
    tap("promo-tariff-premium");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("Discount promocodes apply to standard plans."));
}

// Follows one purchase from the promo code through the hand-off and the browser link to the
// refreshed rights. The promo has to be applied first, since both the request and the link carry
// it.
TEST_F(SubscriptionScreenTest, PurchaseOpensTheCheckoutPageWithTheHandoffAndTheChoice)
{
    openScreen();
    backend.onJson("POST", "/api/payments/quote", 200, Json{{"quote", quoteReply("PREMIUM", 30, 399, 359, "DEV10", "PERCENT", 10)}});
    tap("promo-tariff-premium");
    QWidget *promo = waitForDialog("promo-dialog");
    find<QLineEdit>(promo, QStringLiteral("promo-field"))->setText(QStringLiteral("dev10"));
    press(promo, QStringLiteral("promo-apply"));
    ASSERT_TRUE(waitForNoDialog());
    // A percentage quote shows its percentage and not the 40 roubles that it saves, unlike the
    // fixed quote, which shows the amount.
    EXPECT_EQ(text("tariff-discount-premium"), QStringLiteral("−10% · DEV10"));

    // The hand-off repeats the quote that the card already shows. A quote for another plan or
    // duration would end the purchase before the browser opens.
    buyPremium(quoteReply("PREMIUM", 30, 399, 359, "DEV10", "PERCENT", 10));
    // Busy holds for the whole screen: the Family button shows dots as well, although Premium is
    // being bought.
    EXPECT_TRUE(screen->isBusy());
    EXPECT_EQ(buttonOf("buy-tariff-family")->text(), QStringLiteral("..."));
    QWidget *checkout = waitForDialog("checkout-dialog");
    ASSERT_NE(checkout, nullptr);
    const Json body = backend.requestsTo("POST", "/api/payments/yookassa/handoff").first().json();
    // Compares the whole body, so an additional or missing key fails as well as a wrong value.
    EXPECT_EQ(body, (Json{{"plan", "premium"}, {"durationDays", 30}, {"custom", false}, {"promoCode", "DEV10"}}));

    ASSERT_EQ(platform.urlLauncher.launched.size(), 1);
    const QUrl opened = platform.urlLauncher.launched.first();
    EXPECT_EQ(opened.scheme(), QStringLiteral("https"));
    EXPECT_EQ(opened.path(), QStringLiteral("/checkout.html"));
    // The 30 days appear as period=1m, and the address comes from the signed-in session with its
    // at sign escaped.
    EXPECT_EQ(opened.query(QUrl::FullyEncoded),
              QStringLiteral("mode=standard&plan=premium&period=1m&source=app&promo=DEV10&email=ann%40example.com"));
    // The token travels in the fragment, which browsers do not send to the server with the page
    // request. Its plus sign and slash must be escaped, because a bare plus is often decoded as a
    // space.
    EXPECT_EQ(opened.fragment(QUrl::FullyEncoded), QStringLiteral("handoff=tok%2Ben%2F1"));
    EXPECT_TRUE(screen->checkoutOpened());

    // "Check subscription": the refresh runs after the busy state ends and tells the outcome.
    backend.onJson("GET", "/api/subscriptions/me", 200, subscriptionReply("PREMIUM", "ACTIVE", true, 30));
    backend.onJson("GET", "/api/auth/me", 200, accountReply(true));
    press(checkout, QStringLiteral("checkout-check"));
    // Two separate waits, because the refresh and its message come after the busy state has ended.
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    ASSERT_TRUE(pumpUntil([&] {
        return currentSnackBarText(window.get()) == QStringLiteral("Your subscription is active. You can now connect.");
    }));
    EXPECT_EQ(text("top-access-title"), QStringLiteral("Premium"));
    EXPECT_EQ(buttonOf("buy-tariff-premium")->text(), QStringLiteral("Renew"));
    EXPECT_NE(find<QLabel>(screen, QStringLiteral("tariff-active-premium")), nullptr);
}

// Runs the failures one after another on the same screen, which also proves that each of them
// leaves the screen ready for the next purchase.
TEST_F(SubscriptionScreenTest, PurchaseFailuresAreReportedAndEndTheBusyState)
{
    openScreen();
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString snack;
    };
    // Each entry registers its reply and starts the purchase. The order matters for the last one,
    // since it switches the fake launcher off and nothing switches it on again. The first two
    // quotes are well formed but price 90 days or Family, while 30 days of Premium were asked for.
    const Case cases[] = {
        {"another duration priced",
         [&] { buyPremium(quoteReply("PREMIUM", 90, 999, 999, "")); },
         QStringLiteral("Could not open checkout. Please try again.")},
        {"another plan priced",
         [&] { buyPremium(quoteReply("FAMILY", 30, 1199, 1199, "")); },
         QStringLiteral("Could not open checkout. Please try again.")},
        {"incomplete hand-off",
         [&] {
             // The token is empty, and the expiry time and the quote are left out.
             backend.onJson("POST", "/api/payments/yookassa/handoff", 200, Json{{"handoff", ""}});
             tap("buy-tariff-premium");
         },
         QStringLiteral("Could not open checkout. Please try again.")},
        {"backend failure",
         [&] {
             backend.onJson("POST", "/api/payments/yookassa/handoff", 503, Json{{"code", "HTTP_503"}});
             tap("buy-tariff-premium");
         },
         QStringLiteral("The operation failed. Please try again.")},
        {"browser does not open",
         [&] {
             platform.urlLauncher.opens = false;
             buyPremium(quoteReply("PREMIUM", 30, 399, 399, ""));
         },
         QStringLiteral("Failed to open the Tovra checkout page.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring cases expect the same text, so a message left from the previous case could
        // pass for the new one.
        hideCurrentSnackBar(window.get());
        c.arrange();
        ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
        pumpFor(3);
        EXPECT_EQ(currentSnackBarText(window.get()), c.snack);
        // A failed purchase must not count as an opened checkout, because that is what makes a
        // later resume refresh the subscription.
        EXPECT_FALSE(screen->checkoutOpened());
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_TRUE(buttonOf("buy-tariff-premium")->isEnabled());
    }
    // Holds for the browser case too: the fake launcher does not list a link that it refused to
    // open.
    EXPECT_TRUE(platform.urlLauncher.launched.isEmpty());
}

// Counts subscription requests around simulated resumes, with the test clock moved by hand so that
// the two-second limit can be checked exactly.
TEST_F(SubscriptionScreenTest, ResumeRefreshesSilentlyOnlyAfterACheckoutAndAtMostEveryTwoSeconds)
{
    openScreen();
    const int atStart = subscriptionCalls();
    resume();
    // Five seconds are well past the limit, so the missing request can only be due to there having
    // been no checkout.
    advance(5000);
    resume();
    pumpFor(5);
    EXPECT_EQ(subscriptionCalls(), atStart) << "no checkout yet";

    buyPremium(quoteReply("PREMIUM", 30, 399, 399, ""));
    QWidget *checkout = waitForDialog("checkout-dialog");
    press(checkout, QStringLiteral("checkout-later"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    // Clears what the purchase may have left, so that the empty text checked below speaks for the
    // resumes alone.
    hideCurrentSnackBar(window.get());

    resume();
    ASSERT_TRUE(pumpUntil([&] { return subscriptionCalls() == atStart + 1; }));
    // A resume during a running refresh would add no request of its own, and the counts below
    // would then say nothing about the time limit.
    ASSERT_TRUE(pumpUntil([&] { return !access().refreshing(); })) << "a refresh in flight would be joined";
    advance(1500);
    resume();
    pumpFor(10);
    EXPECT_EQ(subscriptionCalls(), atStart + 1) << "1.5 s after the last check";
    // 1500 and 500 make exactly 2000 ms since the last check, so the limit itself already allows a
    // new refresh.
    advance(500);
    resume();
    ASSERT_TRUE(pumpUntil([&] { return subscriptionCalls() == atStart + 2; }));
    EXPECT_EQ(currentSnackBarText(window.get()), QString()) << "resume refreshes are silent";

    // Going inactive is no resume.
    advance(5000);
    // Enough time has passed for a refresh, so only the kind of state change can hold it back.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    pumpFor(10);
    EXPECT_EQ(subscriptionCalls(), atStart + 2);
}

// Takes the four ways out of the trial dialog in turn: choosing to buy, dismissing it, a refused
// activation and a successful one. The first two must send nothing.
TEST_F(SubscriptionScreenTest, TrialFlow)
{
    openScreen();
    tap("top-access-button");
    QWidget *trial = waitForDialog("trial-dialog");
    ASSERT_NE(trial, nullptr);
    EXPECT_EQ(labelText(trial, QStringLiteral("trial-dialog-title")), QStringLiteral("Activate trial?"));
    press(trial, QStringLiteral("trial-dialog-buy"));
    ASSERT_TRUE(waitForNoDialog());
    pumpFor(5);
    EXPECT_EQ(backend.callCount("POST", "/api/subscriptions/trial"), 0);

    tap("top-access-button");
    trial = waitForDialog("trial-dialog");
    currentAppDialog(window.get())->dismiss();
    ASSERT_TRUE(waitForNoDialog());
    pumpFor(5);
    EXPECT_EQ(backend.callCount("POST", "/api/subscriptions/trial"), 0) << "a dismissal does nothing";

    backend.onJson("POST", "/api/subscriptions/trial", 409, Json{{"code", "TRIAL_ALREADY_USED"}});
    tap("top-access-button");
    press(waitForDialog("trial-dialog"), QStringLiteral("trial-dialog-activate"));
    // Waiting for the end of the busy state alone could succeed before the request has gone out,
    // so the call count is part of the condition.
    ASSERT_TRUE(pumpUntil([&] { return backend.callCount("POST", "/api/subscriptions/trial") == 1 && !screen->isBusy(); }));
    pumpFor(3);
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("The trial has already been used. Choose a subscription."));

    // The refusal changed nothing in the account reply, which still says that the trial is unused,
    // so the button is there for another try. From here on the account reports it as used.
    backend.onJson("POST", "/api/subscriptions/trial", 200, subscriptionReply("PREMIUM", "TRIAL", true, 7));
    backend.onJson("GET", "/api/auth/me", 200, accountReply(true));
    tap("top-access-button");
    press(waitForDialog("trial-dialog"), QStringLiteral("trial-dialog-activate"));
    ASSERT_TRUE(pumpUntil([&] { return currentSnackBarText(window.get()) == QStringLiteral("The trial period is active."); }));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    EXPECT_EQ(text("top-access-title"), QStringLiteral("Trial period"));
    EXPECT_EQ(text("top-access-subtitle"), QStringLiteral("Trial days left: 7."));
    EXPECT_EQ(buttonOf("top-access-button"), nullptr);
    EXPECT_NE(find<QLabel>(screen, QStringLiteral("tariff-active-premium")), nullptr);
}

// The plan in force covers five accounts. Buying Family for fewer asks for confirmation first, and
// buying it for five goes straight to checkout.
TEST_F(SubscriptionScreenTest, FamilyPurchaseWithFewerAccountsWarnsFirst)
{
    backend.onJson("GET", "/api/subscriptions/me", 200,
                   subscriptionReply("FAMILY", "ACTIVE", true, 20,
                                     {{"accountsLimit", 5}, {"devicesLimit", 20}, {"familyDeviceMode", "SHARED"}, {"custom", true}}));
    openScreen();
    EXPECT_EQ(text("tariff-status-family"), QStringLiteral("Currently active. 20 days left."));
    EXPECT_EQ(text("tariff-status-premium"),
              QStringLiteral("If you choose this plan now, it will start after the current Family Premium period ends."));
    EXPECT_EQ(buttonOf("buy-tariff-premium")->text(), QStringLiteral("Queue plan"));
    (void)runSync(access().saveFamilyCustomConfig(3, LocalFamilyDeviceMode::perUser, 2, 21));
    pumpFor(3);
    // 503 roubles at 80 per dollar are 6.2875, shown as $6.29.
    EXPECT_EQ(text("tariff-price-family"), QStringLiteral("$6.29")) << "36 × 9 + 179 = 503 roubles";
    tap("buy-tariff-family");
    QWidget *warning = waitForDialog("family-warning");
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(labelText(warning, QStringLiteral("family-warning-text")).contains(QLatin1String("more than 3 accounts")));
    press(warning, QStringLiteral("family-warning-cancel"));
    ASSERT_TRUE(pumpUntil([&] { return !screen->isBusy(); }));
    // Cancelling the warning ends the purchase before any hand-off is requested.
    EXPECT_EQ(backend.callCount("POST", "/api/payments/yookassa/handoff"), 0);

    // Five accounts or more: no warning.
    (void)runSync(access().saveFamilyCustomConfig(5, LocalFamilyDeviceMode::perUser, 2, 30));
    pumpFor(3);
    backend.onJson("POST", "/api/payments/yookassa/handoff", 200,
                   Json{{"handoff", "t"}, {"expiresAt", 1}, {"quote", quoteReply("FAMILY", 30, 949, 949, "")}});
    tap("buy-tariff-family");
    QWidget *checkout = waitForDialog("checkout-dialog");
    ASSERT_NE(checkout, nullptr);
    // The cancelled attempt opened no link, so the first one belongs to this purchase.
    const QUrlQuery query(platform.urlLauncher.launched.first());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("mode")), QStringLiteral("custom"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("members")), QStringLiteral("5"));
    // The link carries the devices of each user, 2, and not the total of 10.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("devicesPerUser")), QStringLiteral("2"));
}

// Walks the Premium dialog from its limits through the number input to Apply, both kinds of reset
// and Cancel. The stored configuration is compared after each way out, since these differ in what
// they leave behind.
TEST_F(SubscriptionScreenTest, PremiumCustomizeDialogBoundsKeysAndApply)
{
    openScreen();
    tap("customize-tariff-premium");
    QWidget *dlg = waitForDialog("customize-dialog-premium");
    ASSERT_NE(dlg, nullptr);
    const auto value = [&](const char *key) { return find<QPushButton>(dlg, QString::fromLatin1(key))->text(); };
    // Premium has a single account, so its stepper is shown but cannot be changed. Reset is
    // disabled too, as the dialog starts from the standard plan.
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("stepper-accounts-minus"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("stepper-accounts-value"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("dialog-reset-tariff-premium"))->isEnabled());
    EXPECT_EQ(labelText(dlg, QStringLiteral("customize-price-text")), QStringLiteral("$4.99"));
    // The standard plan has 4 devices, so two steps reach the upper limit of 6, where the plus
    // button switches off.
    for (int i = 0; i < 2; ++i) {
        press(dlg, QStringLiteral("stepper-devices-plus"));
    }
    EXPECT_TRUE(value("stepper-devices-value").startsWith(QLatin1String("6")));
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("stepper-devices-plus"))->isEnabled());

    // The number input refuses 0 and 7 and takes 1.
    press(dlg, QStringLiteral("stepper-devices-value"));
    QWidget *number = waitForDialog("number-input");
    ASSERT_NE(number, nullptr);
    auto *field = find<QLineEdit>(number, QStringLiteral("number-input-field"));
    // One value below the range, one above it and one that is not a number. Each must leave an
    // error and keep the input open.
    for (const char *refused : {"0", "7", "x"}) {
        field->setText(QString::fromLatin1(refused));
        enter(field);
        pumpFor(2);
        EXPECT_FALSE(labelText(number, QStringLiteral("number-input-error")).isEmpty()) << refused;
    }
    // Blanks around the number are ignored.
    field->setText(QStringLiteral(" 1 "));
    press(number, QStringLiteral("number-input-apply"));
    // The number input lies on top of the customize dialog, which becomes the current dialog again
    // once the input has closed.
    ASSERT_TRUE(pumpUntil([&] { return dialog() == dlg; }));
    EXPECT_TRUE(value("stepper-devices-value").startsWith(QLatin1String("1")));
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("stepper-devices-minus"))->isEnabled());

    press(dlg, QStringLiteral("duration-14"));
    EXPECT_TRUE(find<QPushButton>(dlg, QStringLiteral("duration-14"))->isChecked());
    // 137 roubles at 80 per dollar are 1.7125, shown as $1.71.
    EXPECT_EQ(labelText(dlg, QStringLiteral("customize-price-text")), QStringLiteral("$1.71")) << "137 roubles";
    EXPECT_EQ(labelText(dlg, QStringLiteral("customize-summary")), QStringLiteral("1 account · 1 device · 2 wk."));
    expectTextsFit(dlg);
    const QRect panel = currentAppDialog(window.get())->panel()->geometry();
    EXPECT_TRUE(window->rect().contains(panel));

    press(dlg, QStringLiteral("apply-tariff-premium"));
    ASSERT_TRUE(pumpUntil([&] { return access().premiumCustomConfig().has_value(); }));
    ASSERT_TRUE(pumpUntil([&] { return !currentSnackBarText(window.get()).isEmpty(); }));
    EXPECT_EQ(*access().premiumCustomConfig(), LocalCustomPlanConfig::premium(1, 14));
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("Custom plan for Premium has been applied."));
    EXPECT_EQ(text("tariff-summary-premium"), QStringLiteral("1 account · 1 device\n2 weeks"));
    EXPECT_EQ(text("tariff-caption-premium"), QStringLiteral("2 weeks · custom plan"));
    // The card's duration choice belongs to the standard plan and disappears while a custom
    // configuration is stored.
    EXPECT_EQ(find<QWidget>(screen, QStringLiteral("tariff-duration-premium")), nullptr);

    // Reset from the card: the standard plan again.
    tap("reset-tariff-premium");
    // Resetting Premium from its card empties the stored configuration, whereas Reset followed by
    // Apply in the dialog stores the standard one of 4 devices and 30 days.
    ASSERT_TRUE(pumpUntil([&] { return !access().premiumCustomConfig(); }));
    pumpFor(3);
    EXPECT_EQ(currentSnackBarText(window.get()), QStringLiteral("Purchase settings reset to the standard plan."));
    EXPECT_EQ(find<QPushButton>(screen, QStringLiteral("reset-tariff-premium")), nullptr);

    // Reset inside the dialog, then Apply: the standard configuration is stored.
    tap("customize-tariff-premium");
    dlg = waitForDialog("customize-dialog-premium");
    // Moves away from the standard plan first, because Reset is enabled only when there is
    // something to undo.
    press(dlg, QStringLiteral("duration-7"));
    press(dlg, QStringLiteral("dialog-reset-tariff-premium"));
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("dialog-reset-tariff-premium"))->isEnabled());
    press(dlg, QStringLiteral("apply-tariff-premium"));
    ASSERT_TRUE(pumpUntil([&] { return currentSnackBarText(window.get()) == QStringLiteral("Standard Premium selected."); }));
    // The optional must hold a value here: choosing the standard plan through Apply is stored like
    // any other choice.
    EXPECT_EQ(access().premiumCustomConfig(), LocalCustomPlanConfig::premium(4, 30));

    // Cancel saves nothing.
    tap("customize-tariff-premium");
    dlg = waitForDialog("customize-dialog-premium");
    // Raises the devices from 4 to 5, so that a Cancel that saved by mistake would change the
    // stored value.
    press(dlg, QStringLiteral("stepper-devices-plus"));
    press(dlg, QStringLiteral("cancel-tariff-premium"));
    ASSERT_TRUE(waitForNoDialog());
    pumpFor(3);
    EXPECT_EQ(access().premiumCustomConfig(), LocalCustomPlanConfig::premium(4, 30));
}

// Follows the device number as the accounts and the sharing mode change. The shared total has to
// stay between one and seven devices for each account, and in per-user mode the number applies to
// each account separately.
TEST_F(SubscriptionScreenTest, FamilyCustomizeDialogKeepsDevicesInRange)
{
    setLanguage(LocalLanguage::russian);
    openScreen();
    tap("customize-tariff-family");
    QWidget *dlg = waitForDialog("customize-dialog-family");
    ASSERT_NE(dlg, nullptr);
    // The typed pointer gives the numbers themselves, so the checks do not depend on the Russian
    // labels.
    auto *state = qobject_cast<FamilyCustomizeDialog *>(dlg);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->price(), 1199);
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("dialog-reset-tariff-family"))->isEnabled());
    EXPECT_EQ(labelText(dlg, QStringLiteral("customize-summary")),
              QStringLiteral("4 аккаунта · 4 устройства на пользователя\nВсего устройств: 16 · 1 мес."));

    // Per user 4 each → shared total: 4 in total (599); back: 4 each.
    QTest::mouseClick(find<QWidget>(dlg, QStringLiteral("device-mode-shared-total")), Qt::LeftButton);
    pumpFor(3);
    EXPECT_EQ(state->deviceMode(), LocalFamilyDeviceMode::sharedTotal);
    EXPECT_EQ(state->deviceValue(), 4);
    // 599 is 50 × (4 accounts + 4 devices) + 199. The start, with 4 devices for each of 4 users,
    // fits the same pattern: 50 × (4 + 16) + 199 = 1199.
    EXPECT_EQ(state->price(), 599);
    EXPECT_EQ(labelText(dlg, QStringLiteral("customize-price-text")), QStringLiteral("599 ₽"));

    // Shared 4 with 4 accounts, accounts up: devices follow to 5.
    press(dlg, QStringLiteral("stepper-accounts-plus"));
    // Five accounts cannot share four devices, so the total is raised to 5 along with the
    // accounts.
    EXPECT_EQ(state->accounts(), 5);
    EXPECT_EQ(state->deviceValue(), 5);
    // The total's number input offers accounts..7×accounts.
    press(dlg, QStringLiteral("stepper-devices-value"));
    QWidget *number = waitForDialog("number-input");
    ASSERT_NE(number, nullptr);
    // Five accounts allow from 5 to 5 × 7 = 35 devices in total.
    EXPECT_EQ(labelText(number, QStringLiteral("number-input-range")), QStringLiteral("Допустимый диапазон: от 5 до 35"));
    find<QLineEdit>(number, QStringLiteral("number-input-field"))->setText(QStringLiteral("35"));
    press(number, QStringLiteral("number-input-apply"));
    ASSERT_TRUE(pumpUntil([&] { return dialog() == dlg; }));
    EXPECT_EQ(state->deviceValue(), 35);
    press(dlg, QStringLiteral("stepper-accounts-minus"));
    // The total of 35 was valid for five accounts. Four allow 4 × 7 = 28, so it is cut down.
    EXPECT_EQ(state->deviceValue(), 28) << "4 accounts share at most 28";

    // Shared 28 → per user: 7 each.
    QTest::mouseClick(find<QWidget>(dlg, QStringLiteral("device-mode-per-user")), Qt::LeftButton);
    pumpFor(3);
    // The shared total is divided among the accounts: 28 / 4 = 7 each, which leaves the total as
    // it was.
    EXPECT_EQ(state->deviceValue(), 7);
    EXPECT_EQ(state->totalDevices(), 28);
    press(dlg, QStringLiteral("stepper-accounts-minus"));
    press(dlg, QStringLiteral("stepper-accounts-minus"));
    EXPECT_EQ(state->accounts(), 2);
    EXPECT_FALSE(find<QPushButton>(dlg, QStringLiteral("stepper-accounts-minus"))->isEnabled());
    // In per-user mode fewer accounts leave the number of each user alone, so two accounts now
    // have 14 devices between them.
    EXPECT_EQ(state->deviceValue(), 7);
    expectTextsFit(dlg);

    press(dlg, QStringLiteral("apply-tariff-family"));
    ASSERT_TRUE(pumpUntil([&] { return access().familyCustomConfig().has_value(); }));
    EXPECT_EQ(*access().familyCustomConfig(), LocalCustomPlanConfig::family(2, LocalFamilyDeviceMode::perUser, 7, 30));
    pumpFor(3);
    EXPECT_EQ(text("tariff-price-family"), QStringLiteral("999 ₽")) << "50 × 16 + 199";
    EXPECT_EQ(text("tariff-config-badge-family"), QStringLiteral("Кастомный тариф"));

    // Reset from the card keeps the mode and stores the standard family.
    tap("reset-tariff-family");
    // Unlike Premium, the Family configuration stays stored after a reset from the card and
    // becomes the standard one, so the optional keeps a value during this wait.
    ASSERT_TRUE(pumpUntil([&] { return access().familyCustomConfig()->isStandard(); }));
    EXPECT_EQ(*access().familyCustomConfig(), LocalCustomPlanConfig::family(4, LocalFamilyDeviceMode::perUser, 4, 30));
}

// The dialog takes its start from the plan in force, and such a plan may lie outside the range
// that the steppers allow.
TEST_F(SubscriptionScreenTest, FamilyDialogNormalisesAnOutOfRangeStart)
{
    // A Family plan in force with one account sharing one device gives a start of 2 accounts and 1 device.
    backend.onJson("GET", "/api/subscriptions/me", 200,
                   subscriptionReply("FAMILY", "ACTIVE", true, 20,
                                     {{"accountsLimit", 1}, {"devicesLimit", 1}, {"familyDeviceMode", "SHARED"}, {"custom", true}}));
    openScreen();
    // Makes sure that the plan in force gives a configuration at all. Without it the dialog would
    // start from the standard values and the checks below would test something else.
    ASSERT_TRUE(access().activeFamilyConfig());
    tap("customize-tariff-family");
    auto *state = qobject_cast<FamilyCustomizeDialog *>(waitForDialog("customize-dialog-family"));
    ASSERT_NE(state, nullptr);
    // The single account is raised to the minimum of two, and the shared total then has to follow
    // from 1 to 2.
    EXPECT_EQ(state->accounts(), 2);
    EXPECT_EQ(state->deviceMode(), LocalFamilyDeviceMode::sharedTotal);
    EXPECT_EQ(state->deviceValue(), 2) << "two accounts share at least two devices";
}

// Saves pictures of the screen and its dialogs and checks on the way that the texts fit. The
// pictures are not compared with anything: a test failure means a clipped text, a panel outside
// the window or a picture that could not be saved.
TEST_F(SubscriptionScreenTest, ScreensAndDialogsRenderInBothThemes)
{
    // The account reply still says that the trial is unused, so the button that opens the trial
    // dialog is there next to an active Premium plan.
    backend.onJson("GET", "/api/subscriptions/me", 200, subscriptionReply("PREMIUM", "ACTIVE", true, 12));
    openScreen();
    expectTextsFit(screen);
    renderBothThemes(QStringLiteral("plans-en"));
    const std::pair<LocalLanguage, const char *> others[] = {{LocalLanguage::spanish, "es"},
                                                             {LocalLanguage::portuguese, "pt"}};
    for (const auto &[language, code] : others) {
        SCOPED_TRACE(code);
        setLanguage(language);
        pumpFor(3);
        settleTransitions();
        expectTextsFit(screen);
        renderBothThemes(QStringLiteral("plans-") + QLatin1String(code));
        tap("customize-tariff-family");
        QWidget *open = waitForDialog("customize-dialog-family");
        ASSERT_NE(open, nullptr);
        expectTextsFit(open);
        // The folder exists by now, because renderBothThemes creates it before saving its own
        // pictures.
        EXPECT_TRUE(window->grab().save(QCoreApplication::applicationDirPath() + QStringLiteral("/plans-screens/dialog-customize-family-") +
                                        QLatin1String(code) + QStringLiteral(".png")));
        currentAppDialog(window.get())->dismiss();
        ASSERT_TRUE(waitForNoDialog());
    }
    setLanguage(LocalLanguage::russian);
    pumpFor(3);
    settleTransitions();
    expectTextsFit(screen);
    renderBothThemes(QStringLiteral("plans-ru"));
    // Takes a second pair of pictures further down the page. Qt limits the value to the scroll
    // range, so a shorter page simply ends at its bottom.
    find<QScrollArea>(screen, QStringLiteral("subscription-scroll"))->verticalScrollBar()->setValue(520);
    renderBothThemes(QStringLiteral("plans-ru-family-card"));

    // Ties a picture name to the button that opens a dialog and to the object name of that dialog.
    struct Shown {
        const char *name;
        const char *button;
        const char *dialog;
    };
    const Shown dialogs[] = {
        {"dialog-trial", "top-access-button", "trial-dialog"},
        {"dialog-promo", "promo-tariff-premium", "promo-dialog"},
        {"dialog-customize-premium", "customize-tariff-premium", "customize-dialog-premium"},
        {"dialog-customize-family", "customize-tariff-family", "customize-dialog-family"},
    };
    // Each dialog in each language and theme: every button's label whole in its pill.
    const std::pair<LocalLanguage, const char *> languages[] = {
        {LocalLanguage::russian, "ru"}, {LocalLanguage::english, "en"}, {LocalLanguage::spanish, "es"},
        {LocalLanguage::portuguese, "pt"}};
    // Four languages, two themes and four dialogs make 32 pictures, each under its own name built
    // from dialog, language and theme.
    for (const auto &[language, code] : languages) {
        setLanguage(language);
        pumpFor(3);
        settleTransitions();
        for (const bool dark : {true, false}) {
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            pumpFor(3);
            for (const Shown &shown : dialogs) {
                SCOPED_TRACE(std::string(shown.name) + " " + code);
                tap(shown.button);
                QWidget *open = waitForDialog(shown.dialog);
                ASSERT_NE(open, nullptr);
                expectTextsFit(open);
                // The longest translations make the panels grow, and a panel must still lie wholly
                // inside the window.
                EXPECT_TRUE(window->rect().contains(currentAppDialog(window.get())->panel()->geometry()));
                const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/plans-screens");
                QDir().mkpath(folder);
                EXPECT_TRUE(window->grab().save(folder + QLatin1Char('/') + QLatin1String(shown.name) + QLatin1Char('-') +
                                                QLatin1String(code) +
                                                (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
                // The dialog has to be gone before the next round, which opens another one with a
                // click on the screen beneath it.
                currentAppDialog(window.get())->dismiss();
                ASSERT_TRUE(waitForNoDialog());
            }
        }
    }
    // The loop ends in the light theme, so the dark one is set again, as renderBothThemes also
    // does after its pictures.
    applyAppTheme(AppTheme::darkTheme());
}

} // namespace
} // namespace tovra
