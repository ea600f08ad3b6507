/*
 * Pins the text that leaves the app when a user goes to pay: the checkout address opened in the
 * browser and the JSON bodies posted for a quote and a checkout handoff. The address tests call
 * the builder directly and need no backend. The quote and handoff tests talk to a fake HTTP
 * backend through a fixture that first stores a signed-in session, because the requests carry its
 * access token. Expected values are spelled out in full, so a change in parameter order, letter
 * case or escaping fails a test. Refusals surface as SubscriptionFormatException, an error status
 * from the backend as BackendApiException.
 */
#include "features/subscription/data/backend_payment_quote_service.h"

#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;
using M = LocalFamilyDeviceMode;
using C = LocalCustomPlanConfig;
using P = LocalSubscriptionPlan;

// FullyEncoded keeps the percent escapes in the text. QUrl's default formatting may decode some of
// them, which would hide the very escaping these tests compare.
QString checkoutText(const std::optional<C> &config, int days, const std::optional<QString> &email, const QString &token,
                     P plan, const std::optional<QString> &promo)
{
    return buildSubscriptionCheckoutUri(config, days, email, token, plan, promo).toString(QUrl::FullyEncoded);
}

// Turns a refusal into a comparable string: the message is copied into the result before the
// exception object goes away, and "no error" stands for a call that returned normally. Exceptions
// not derived from SubscriptionFormatException pass through and fail the calling test.
std::string formatError(const std::function<void()> &call)
{
    try {
        call();
    } catch (const SubscriptionFormatException &error) {
        return error.what();
    }
    return "no error";
}

// Whole addresses are compared, so the order of the parameters counts as well as their values.
// Days become period codes: 7, 14 and 21 give 1w, 2w and 3w, while 30, 90 and 365 give 1m, 3m and
// 12m.
TEST(CheckoutAddress, QueriesByteForByte)
{
    const QString base = QStringLiteral("https://") + productWebsiteHost() + QStringLiteral("/checkout.html?");
    struct Case {
        const char *name;
        std::optional<C> config;
        int days;
        std::optional<QString> email;
        QString token;
        P plan;
        std::optional<QString> promo;
        const char *query;
    };
    // Two escaping rules meet in one address. Query values are form encoded, so "  spring 10 " is
    // trimmed, upper-cased and sent as SPRING+10, while a typed plus becomes %2B. The token after
    // # gets %20 for a space and keeps !, *, ' and the parentheses. Having a configuration does
    // not by itself mean custom mode: 4 premium devices or 4 accounts sharing 16 devices count as
    // standard, 6 premium devices as custom.
    const Case cases[] = {
        {"standard premium", std::nullopt, 30, std::nullopt, "tok", P::premium, std::nullopt,
         "mode=standard&plan=premium&period=1m&source=app#handoff=tok"},
        {"promo and e-mail", std::nullopt, 365, QStringLiteral(" Ann.Lee@Example.COM "), " tok ", P::premium,
         QStringLiteral("  spring 10 "),
         "mode=standard&plan=premium&period=12m&source=app&promo=SPRING+10&email=ann.lee%40example.com#handoff=tok"},
        {"a plus in the e-mail and the code", std::nullopt, 7, QStringLiteral("ann+vpn@example.com"), "tok",
         P::premium, QStringLiteral("a+b"),
         "mode=standard&plan=premium&period=1w&source=app&promo=A%2BB&email=ann%2Bvpn%40example.com#handoff=tok"},
        {"reserved characters", std::nullopt, 14, QStringLiteral("a&b=c#d?e/f%g~h_i.j-k@x.y"), "tok", P::premium,
         std::nullopt,
         "mode=standard&plan=premium&period=2w&source=app&email=a%26b%3Dc%23d%3Fe%2Ff%25g~h_i.j-k%40x.y#handoff=tok"},
        {"non-ASCII e-mail", std::nullopt, 21, QStringLiteral("Анна@пример.рф"), "tok", P::premium, std::nullopt,
         "mode=standard&plan=premium&period=3w&source=app&email=%D0%B0%D0%BD%D0%BD%D0%B0%40%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84#handoff=tok"},
        {"standard premium configuration", C::premium(4, 90), 90, std::nullopt, "tok", P::premium, std::nullopt,
         "mode=standard&plan=premium&period=3m&source=app&devices=4#handoff=tok"},
        {"custom premium", C::premium(6, 30), 30, std::nullopt, "tok", P::premium, std::nullopt,
         "mode=custom&plan=premium&period=1m&source=app&devices=6#handoff=tok"},
        {"family per user", C::family(3, M::perUser, 2, 14), 14, std::nullopt, "tok", P::family, std::nullopt,
         "mode=custom&plan=family&period=2w&source=app&members=3&deviceMode=per-user&devicesPerUser=2#handoff=tok"},
        {"family shared standard", C::family(4, M::sharedTotal, 16, 30), 30, std::nullopt, "tok", P::family,
         std::nullopt,
         "mode=standard&plan=family&period=1m&source=app&members=4&deviceMode=total&totalDevices=16#handoff=tok"},
        {"token characters", std::nullopt, 30, std::nullopt, "a+b/c=d e&f~g!h*i'j(k)l#", P::premium, std::nullopt,
         "mode=standard&plan=premium&period=1m&source=app#handoff=a%2Bb%2Fc%3Dd%20e%26f~g!h*i'j(k)l%23"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkoutText(c.config, c.days, c.email, c.token, c.plan, c.promo), base + QLatin1String(c.query));
        // Checks the parts of the QUrl itself, which is the form openExternalUrl takes.
        const QUrl url = buildSubscriptionCheckoutUri(c.config, c.days, c.email, c.token, c.plan, c.promo);
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_EQ(url.path(), QStringLiteral("/checkout.html"));
    }
}

// The builder throws rather than return an address for something that is not on sale. Each row
// breaks a single rule and leaves the other arguments valid, so the expected message cannot come
// from a different check.
TEST(CheckoutAddress, ChoicesThePageDoesNotSellAreRefused)
{
    struct Case {
        std::optional<C> config;
        int days;
        QString token;
        P plan;
        const char *message;
    };
    // Three spaces are refused like an empty token, since blanks around the token do not count.
    // Sixty days has no period code at all. Ninety and 365 days are accepted for standard plans,
    // but not for a non-standard configuration such as 5 premium devices or 3 accounts with 4
    // devices each.
    const Case cases[] = {
        {std::nullopt, 30, "tok", P::none, "A paid subscription plan is required"},
        {std::nullopt, 30, "   ", P::premium, "Authenticated checkout handoff is required"},
        {std::nullopt, 30, "", P::family, "Authenticated checkout handoff is required"},
        {std::nullopt, 60, "tok", P::premium, "Unsupported checkout duration"},
        {C::premium(5, 90), 90, "tok", P::premium, "Unsupported custom checkout duration"},
        {C::family(3, M::perUser, 4, 365), 365, "tok", P::family, "Unsupported custom checkout duration"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(formatError([&] { buildSubscriptionCheckoutUri(c.config, c.days, std::nullopt, c.token, c.plan, std::nullopt); }),
                  c.message);
    }
    // Five devices pass for 30 days, which shows that the 90-day row above was refused for its
    // duration and not for its device count.
    EXPECT_EQ(checkoutText(C::premium(5, 30), 30, {}, "t", P::premium, {}).contains(QLatin1String("mode=custom")), true);
}

// Form encoding escapes *, !, ' and the parentheses, which the token's encoding leaves alone, so
// the two encoders are not interchangeable. The euro sign is escaped byte by byte from its UTF-8
// form, hence three escapes for one character.
TEST(CheckoutAddress, FormEncodingOfOneComponent)
{
    EXPECT_EQ(formEncodeComponent(QStringLiteral("a b+c")), QStringLiteral("a+b%2Bc"));
    EXPECT_EQ(formEncodeComponent(QStringLiteral("-._~*!'()")), QStringLiteral("-._~%2A%21%27%28%29"));
    EXPECT_EQ(formEncodeComponent(QStringLiteral("€")), QStringLiteral("%E2%82%AC"));
}

// A refused address must give false without reaching the launcher. The result alone cannot show
// that, so the launcher's record is counted too.
TEST(ExternalAddresses, OnlyHttpsReachesTheBrowser)
{
    // openExternalUrl takes no launcher argument, so the fake platform has to exist before the
    // first call.
    FakePlatform platform;
    EXPECT_TRUE(runSync(openExternalUrl(QUrl(QStringLiteral("https://tovra.app/checkout.html?a=1#handoff=t")))));
    for (const char *address : {"http://tovra.app/checkout.html#handoff=t", "file:///etc/passwd", "javascript:alert(1)",
                                "https:///no-host", "not a url"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(runSync(openExternalUrl(QUrl(QString::fromLatin1(address)))));
    }
    EXPECT_EQ(platform.urlLauncher.requested.size(), 1) << "nothing but https is handed to the platform";
    // A well-formed https address also gives false when the platform cannot open it, so a caller
    // must not read false as "bad address".
    platform.urlLauncher.opens = false;
    EXPECT_FALSE(runSync(openExternalUrl(QUrl(QStringLiteral("https://tovra.app/")))));
}

// Members are built in declaration order and the constructor body runs after them. The service
// needs backend.origin(), so backend must stay above it, and the session is stored while both
// fakes already exist.
class PaymentQuoteTest : public ::testing::Test {
protected:
    PaymentQuoteTest()
    {
        // "A0" is the access token that the request test expects back as "Bearer A0". The last
        // argument is the session generation read at the moment of the call.
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    FakePlatform platform;
    FakeBackend backend;
    BackendPaymentQuoteService service{BackendHttpClientOptions{.baseUrl = backend.origin()}};
};

TEST_F(PaymentQuoteTest, RequestBodiesByteForByte)
{
    // An empty quote object is enough for the call to succeed, so the table can concentrate on
    // what is sent.
    backend.onJson("POST", "/api/payments/quote", 200, R"({"quote":{}})");
    struct Case {
        const char *name;
        std::optional<C> config;
        int days;
        P plan;
        QString promo;
        const char *body;
    };
    // The custom flag follows the same rule as the address: 4 premium devices for 90 days go out
    // as standard, together with their device count. A shared family sends its total in devices,
    // 16 here, while a per-user family sends devicesPerAccount, 3 here, and no total. promoCode is
    // present even when empty.
    const Case cases[] = {
        {"standard premium", std::nullopt, 30, P::premium, "", R"({"plan":"premium","durationDays":30,"custom":false,"promoCode":""})"},
        {"promo trimmed and upper case", std::nullopt, 90, P::family, "  spring10 ",
         R"({"plan":"family","durationDays":90,"custom":false,"promoCode":"SPRING10"})"},
        {"standard premium configuration", C::premium(4, 90), 90, P::premium, "",
         R"({"plan":"premium","durationDays":90,"custom":false,"promoCode":"","devices":4})"},
        {"custom premium", C::premium(2, 7), 7, P::premium, "x",
         R"({"plan":"premium","durationDays":7,"custom":true,"promoCode":"X","devices":2})"},
        {"family shared standard", C::family(4, M::sharedTotal, 16, 30), 30, P::family, "",
         R"({"plan":"family","durationDays":30,"custom":false,"promoCode":"","accounts":4,"familyDeviceMode":"SHARED","devices":16})"},
        {"family per user", C::family(5, M::perUser, 3, 21), 21, P::family, "",
         R"({"plan":"family","durationDays":21,"custom":true,"promoCode":"","accounts":5,"familyDeviceMode":"PER_USER","devicesPerAccount":3})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runSync(service.quote(c.config, c.days, c.plan, c.promo));
        const FakeRequest request = backend.lastRequest();
        EXPECT_EQ(request.body, QByteArray(c.body));
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer A0"));
        EXPECT_TRUE(request.hasHeader("Idempotency-Key"));
    }
    // Plan none gets the same refusal as in the address builder, and it comes before any request
    // is made. That is why the count below equals the number of rows.
    EXPECT_EQ(formatError([&] { runSync(service.quote(std::nullopt, 30, P::none, {})); }), "A paid subscription plan is required");
    EXPECT_EQ(backend.requestsTo("POST", "/api/payments/quote").size(), qsizetype(std::size(cases))) << "nothing sent for none";
}

TEST_F(PaymentQuoteTest, QuoteMembersAreReadLeniently)
{
    // Texts are trimmed and upper-cased. "30" and "359" are read as numbers, 399.9 loses its
    // fraction, and true is no number and gives 0. The negative discount keeps its sign.
    // discountPercent does not stand in for discountValue, which stays 0.
    backend.onJson("POST", "/api/payments/quote", 200,
                   R"({"quote":{"plan":" premium ","durationDays":"30","baseAmountRub":399.9,"discountRub":-40,
                       "discountType":"percent","discountValue":true,"finalAmountRub":"359","promoCode":" spring10 ",
                       "discountPercent":10}})");
    const BackendPaymentQuote quote = runSync(service.quote(std::nullopt, 30, P::premium, QStringLiteral("spring10")));
    EXPECT_EQ(quote.plan, QStringLiteral("PREMIUM"));
    EXPECT_EQ(quote.durationDays, 30);
    EXPECT_EQ(quote.baseAmountRub, 399);
    EXPECT_EQ(quote.discountRub, -40);
    EXPECT_EQ(quote.discountType, QStringLiteral("PERCENT"));
    EXPECT_EQ(quote.discountValue, 0);
    EXPECT_EQ(quote.finalAmountRub, 359);
    EXPECT_EQ(quote.promoCode, QStringLiteral("SPRING10"));

    // Leniency ends at the container: status 200 without a quote object is an error, whether the
    // member is absent, null, an array or a string.
    for (const char *answer : {R"({})", R"({"quote":null})", R"({"quote":[1]})", R"({"quote":"x"})"}) {
        SCOPED_TRACE(answer);
        backend.onJson("POST", "/api/payments/quote", 200, answer);
        EXPECT_EQ(formatError([&] { runSync(service.quote(std::nullopt, 30, P::premium, {})); }),
                  "Backend payment quote is missing");
    }
    // A rejected promo code arrives as the backend's own exception, so callers can tell it from a
    // malformed answer.
    backend.onJson("POST", "/api/payments/quote", 400, R"({"code":"PROMO_INVALID","message":"no"})");
    EXPECT_THROW(runSync(service.quote(std::nullopt, 30, P::premium, QStringLiteral("bad"))), BackendApiException);
}

TEST_F(PaymentQuoteTest, HandoffNeedsTokenExpiryAndQuote)
{
    backend.onJson("POST", "/api/payments/yookassa/handoff", 200,
                   R"({"handoff":"  h-1  ","expiresAt":1767225600,"quote":{"plan":"FAMILY","finalAmountRub":1199}})");
    const BackendCheckoutHandoff handoff =
        runSync(service.createCheckoutHandoff(C::family(4, M::sharedTotal, 16, 30), 30, P::family, QString()));
    EXPECT_EQ(handoff.handoff, QStringLiteral("h-1"));
    EXPECT_EQ(handoff.quote.finalAmountRub, 1199);
    // The handoff sends the same bytes as a quote request for the same choice, so both are priced
    // from identical input.
    EXPECT_EQ(backend.lastRequest().body,
              QByteArray(R"({"plan":"family","durationDays":30,"custom":false,"promoCode":"","accounts":4,"familyDeviceMode":"SHARED","devices":16})"));

    // Each answer spoils one field. The expiry must be a positive JSON integer: 0, -5, 1.5 and the
    // string "1767225600" are all refused, although the quote's own durationDays accepts "30".
    for (const char *answer : {
             R"({"expiresAt":1,"quote":{}})",
             R"({"handoff":"  ","expiresAt":1,"quote":{}})",
             R"({"handoff":5,"expiresAt":1,"quote":{}})",
             R"({"handoff":"h","quote":{}})",
             R"({"handoff":"h","expiresAt":0,"quote":{}})",
             R"({"handoff":"h","expiresAt":-5,"quote":{}})",
             R"({"handoff":"h","expiresAt":"1767225600","quote":{}})",
             R"({"handoff":"h","expiresAt":1.5,"quote":{}})",
             R"({"handoff":"h","expiresAt":1})",
             R"({"handoff":"h","expiresAt":1,"quote":[]})",
         }) {
        SCOPED_TRACE(answer);
        backend.onJson("POST", "/api/payments/yookassa/handoff", 200, answer);
        // One message covers all these failures, so the trace is what tells which answer was
        // wrongly accepted.
        EXPECT_EQ(formatError([&] { runSync(service.createCheckoutHandoff(std::nullopt, 30, P::premium, {})); }),
                  "Backend checkout handoff is incomplete");
    }
}

} // namespace
} // namespace tovra
