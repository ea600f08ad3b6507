/*
 * Checks how rouble prices are shown in other currencies: reading the rates, judging their age,
 * fetching them with a fallback, and formatting prices, the note about estimates and plural forms.
 * The formatting functions get their snapshot as an argument, whereas the age check reads the time
 * from the process-wide Scheduler. Tests that depend on age therefore install a manual clock first
 * and remove it before it is destroyed. The service tests add a fake backend whose answers decide
 * between fetched rates, the built-in set and no rates at all.
 */
#include "features/subscription/data/currency_rates.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/plural_forms.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// Expected prices are compared character by character, so the non-breaking space between amount
// and symbol has to be spelled out.
const QString nbsp = QString(QChar(0x00A0));

// Each value is the number of roubles for one unit of the currency, so a rate of 1 leaves the
// amount unchanged and the cases below can concentrate on the format.
CurrencyRatesSnapshot rates(double usd, double eur, double brl, QString asOf = QStringLiteral("2026-11-13"))
{
    CurrencyRatesSnapshot snapshot;
    snapshot.asOf = asOf;
    snapshot.rubPerUnit = {{QStringLiteral("USD"), usd}, {QStringLiteral("EUR"), eur}, {QStringLiteral("BRL"), brl}};
    return snapshot;
}

TEST(PriceFormatting, ThreeCurrenciesAndRoubles)
{
    struct Case {
        qint64 rub;
        const char *language;
        std::optional<CurrencyRatesSnapshot> snapshot;
        QString text;
    };
    // The language picks the currency: dollars for en, euros for es, reais for pt. The amount is
    // roubles divided by the rate, rounded to two places: 5 / 3 gives 1.67, and 123456789 / 100
    // gives 1.234.567,89 in Spanish. Russian, a language without a currency here, or a missing
    // snapshot gives whole roubles without grouping.
    const Case cases[] = {
        {2799, "en", builtInCurrencyRates(), QStringLiteral("$33.73")},
        {9999, "pt", builtInCurrencyRates(), QStringLiteral("R$") + nbsp + QStringLiteral("670,01")},
        {9999, "en", rates(1, 1, 1), QStringLiteral("$9,999.00")},
        {9999, "es", rates(1, 1, 1), QStringLiteral("9.999,00") + nbsp + QStringLiteral("€")},
        {123456, "en", rates(1, 1, 1), QStringLiteral("$123,456.00")},
        {1234567, "pt", rates(1, 1, 1), QStringLiteral("R$") + nbsp + QStringLiteral("1.234.567,00")},
        {123456789, "es", rates(100, 100, 100), QStringLiteral("1.234.567,89") + nbsp + QStringLiteral("€")},
        {5, "en", rates(3, 3, 3), QStringLiteral("$1.67")},
        {0, "en", rates(3, 3, 3), QStringLiteral("$0.00")},
        {2799, "ru", builtInCurrencyRates(), QStringLiteral("2799 ₽")},
        {2799, "en", std::nullopt, QStringLiteral("2799 ₽")},
        {1234567, "de", rates(1, 1, 1), QStringLiteral("1234567 ₽")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(formatSubscriptionPrice(c.rub, QString::fromLatin1(c.language), c.snapshot), c.text);
    }
    // The dollar and euro rates are still there, but Portuguese needs the real, so the price falls
    // back to roubles instead of using another currency.
    CurrencyRatesSnapshot noReal = rates(1, 1, 1);
    noReal.rubPerUnit.remove(QStringLiteral("BRL"));
    EXPECT_EQ(formatSubscriptionPrice(2799, QStringLiteral("pt"), noReal), QStringLiteral("2799 ₽"));
    // Each language meets one unusable rate: infinity for en, zero for es and not-a-number for pt.
    // Dividing by them would give a price of zero, an infinite one or none.
    CurrencyRatesSnapshot broken = rates(std::numeric_limits<double>::infinity(), 0, std::nan(""));
    for (const char *language : {"en", "es", "pt"}) {
        EXPECT_EQ(formatSubscriptionPrice(2799, QString::fromLatin1(language), broken), QStringLiteral("2799 ₽")) << language;
    }
}

TEST(PriceFormatting, GroupingOfTheIntegerPart)
{
    // Groups of three are counted from the right, and a length of exactly three or six digits must
    // not get a separator in front.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"1", "1"}, {"12", "12"}, {"123", "123"}, {"1234", "1,234"}, {"123456", "123,456"}, {"1234567", "1,234,567"},
    };
    for (const auto &[digits, grouped] : cases) {
        EXPECT_EQ(_groupPriceInteger(QString::fromLatin1(digits), QLatin1Char(',')), QString::fromLatin1(grouped));
    }
}

TEST(CurrencyRates, ReadingKeepsOnlyUsableRates)
{
    // Only the dollar survives: its key is accepted in lower case and its value as text. Zero, a
    // negative number and "nan" are no usable rates, and GBP is dropped although its value is
    // fine.
    const Json answer = Json::parse(R"({"asOf":"2026-11-20","source":"cbr","stale":"true","rubPerUnit":{
        "usd":"82.5","EUR":0,"BRL":-3,"GBP":100,"eur":"nan"}})");
    const CurrencyRatesSnapshot snapshot = CurrencyRatesSnapshot::fromJson(answer);
    EXPECT_EQ(snapshot.asOf, QStringLiteral("2026-11-20"));
    EXPECT_EQ(snapshot.source, QStringLiteral("cbr"));
    // The text "true" is not a JSON boolean and does not count as one.
    EXPECT_FALSE(snapshot.stale);
    EXPECT_EQ(snapshot.rubPerUnit.keys(), QStringList({QStringLiteral("USD")}));
    EXPECT_DOUBLE_EQ(snapshot.rubPerUnit.value(QStringLiteral("USD")), 82.5);

    // Infinite or overflowing numbers, values of other types and answers of the wrong shape all
    // give an empty set of rates, and none of them may throw.
    for (const char *text : {R"({"rubPerUnit":{"USD":"inf","EUR":"-inf","BRL":"1e999"}})",
                             R"({"rubPerUnit":{"USD":null,"EUR":true,"BRL":[1]}})", R"({"rubPerUnit":[1,2]})",
                             R"({"rubPerUnit":"USD=80"})", R"([])", R"(null)"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(CurrencyRatesSnapshot::fromJson(Json::parse(text)).rubPerUnit.isEmpty());
    }
    // A number in a text field is taken over as its digits, while null becomes an empty string.
    const CurrencyRatesSnapshot numbers = CurrencyRatesSnapshot::fromJson(Json::parse(R"({"asOf":20261113,"source":null})"));
    EXPECT_EQ(numbers.asOf, QStringLiteral("20261113"));
    EXPECT_TRUE(numbers.source.isEmpty());
}

TEST(CurrencyRates, RecencyOnTheManualClock)
{
    struct Case {
        QDateTime now;
        const char *asOf;
        bool recent;
    };
    const QDate day(2026, 11, 13);
    // Rates count as recent from two days before the start of their day until 14 days after it,
    // both ends included. For 2026-11-13 that runs from 11-11 00:00 to 11-27 00:00 UTC, and one
    // second outside either end is too much. A full time stamp with an offset is read as well, but
    // a date in another notation or an empty one is never recent.
    const Case cases[] = {
        {QDateTime(QDate(2026, 11, 11), QTime(0, 0), Qt::UTC), "2026-11-13", true},
        {QDateTime(QDate(2026, 11, 10), QTime(23, 59, 59), Qt::UTC), "2026-11-13", false},
        {QDateTime(QDate(2026, 11, 27), QTime(0, 0), Qt::UTC), "2026-11-13", true},
        {QDateTime(QDate(2026, 11, 27), QTime(0, 0, 1), Qt::UTC), "2026-11-13", false},
        {QDateTime(day, QTime(12, 0), Qt::UTC), "2026-11-13T23:30:00-05:00", true},
        {QDateTime(QDate(2026, 11, 28), QTime(12, 0), Qt::UTC), "2026-11-13T23:30:00-05:00", false},
        {QDateTime(day, QTime(12, 0), Qt::UTC), "13.11.2026", false},
        {QDateTime(day, QTime(12, 0), Qt::UTC), "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now.toString(Qt::ISODate).toStdString() + " " + c.asOf);
        ManualScheduler clock(c.now);
        Scheduler::setInstance(&clock);
        CurrencyRatesSnapshot snapshot = builtInCurrencyRates();
        snapshot.asOf = QString::fromLatin1(c.asOf);
        EXPECT_EQ(snapshot.isRecent(), c.recent);
        // The clock ends with this turn of the loop, so the global pointer to it has to be cleared
        // first.
        Scheduler::setInstance(nullptr);
    }
}

class RatesServiceTest : public ::testing::Test {
protected:
    RatesServiceTest() { Scheduler::setInstance(&clock); }
    // Runs before the members are destroyed, so the Scheduler never points to a dead clock.
    ~RatesServiceTest() override { Scheduler::setInstance(nullptr); }
    void answer(const Json &body) { backend.onJson("GET", "/api/public/currency-rates", 200, body); }
    std::optional<CurrencyRatesSnapshot> load() { return runSync(service.load()); }

    // At this time the built-in rates of 2026-11-13 are a week old and so still usable as a
    // fallback.
    ManualScheduler clock{QDateTime(QDate(2026, 11, 20), QTime(9, 0), Qt::UTC)};
    FakePlatform platform;
    FakeBackend backend;
    // Members are built in the order they are declared, and this one reads the backend's address,
    // so it has to stay below backend.
    CurrencyRatesService service{BackendHttpClientOptions{.baseUrl = backend.origin()}};
    Json fresh = Json::parse(R"({"asOf":"2026-11-19","source":"cbr","stale":false,
                                 "rubPerUnit":{"USD":80,"EUR":"90.5","BRL":15}})");
};

TEST_F(RatesServiceTest, RecentCompleteRatesAreUsedWithoutAToken)
{
    answer(fresh);
    const std::optional<CurrencyRatesSnapshot> rates = load();
    ASSERT_TRUE(rates);
    EXPECT_EQ(rates->asOf, QStringLiteral("2026-11-19"));
    EXPECT_DOUBLE_EQ(rates->rubPerUnit.value(QStringLiteral("EUR")), 90.5);
    // The rates come from a public address, so the request must not carry a session token.
    EXPECT_FALSE(backend.lastRequest().hasHeader("Authorization"));
}

TEST_F(RatesServiceTest, UnusableAnswersFallBackToTheBuiltInSetWhileItIsRecent)
{
    Json old = fresh;
    // With the clock at 11-20 09:00 this date is more than 14 days back, so otherwise complete
    // rates are turned down for their age.
    old["asOf"] = "2026-11-05";
    // One missing currency, or one rate of zero as in the next case, discards the whole answer; it
    // is not filled up from the built-in set.
    Json partial = fresh;
    partial["rubPerUnit"].erase("BRL");
    Json zero = fresh;
    zero["rubPerUnit"]["USD"] = 0;
    // After the three unusable sets come a server error, JSON of the wrong shape, text that is no
    // JSON, a broken connection and a number too large for a double.
    const QList<FakeReply> replies = {FakeReply::json(200, old),          FakeReply::json(200, partial),
                                      FakeReply::json(200, zero),         FakeReply::json(500, "{}"),
                                      FakeReply::json(200, "[1,2]"),      FakeReply::text(200, "not json", "text/plain"),
                                      FakeReply::connectionReset(),
                                      FakeReply::json(200, R"({"asOf":"2026-11-19","rubPerUnit":{"USD":1e400,"EUR":90,"BRL":15}})")};
    for (const FakeReply &reply : replies) {
        backend.on("GET", "/api/public/currency-rates", reply);
        const std::optional<CurrencyRatesSnapshot> rates = load();
        ASSERT_TRUE(rates);
        // None of the replies carries this date, so it identifies the built-in set. The stale mark
        // tells the caller that the rates were not freshly fetched.
        EXPECT_EQ(rates->asOf, QStringLiteral("2026-11-13"));
        EXPECT_TRUE(rates->stale);
    }

    // The built-in set was recent until 11-27 00:00, so with the server failing too there is
    // nothing left to return.
    clock.setUtcNow(QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC));
    backend.on("GET", "/api/public/currency-rates", FakeReply::json(500, "{}"));
    EXPECT_FALSE(load()) << "the built-in set is too old by now";
}

TEST(CurrencyDisclosure, DatesPerLanguageAndNoneInRussian)
{
    FakePlatform platform;
    ProcessWideStateGuard processWide;
    const CurrencyRatesSnapshot snapshot = rates(1, 1, 1, QStringLiteral("2026-03-05"));
    const QString english = QStringLiteral(
        "Prices shown in local currency are estimates based on the Bank of Russia daily reference rate (Mar 5, 2026). "
        "Payment is charged in RUB.");
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::english));
    // The language is given twice, as the app setting and as the argument, and the test keeps both
    // in step. The day is written without a leading zero.
    EXPECT_EQ(subscriptionCurrencyDisclosure(QStringLiteral("en"), snapshot), english);
    EXPECT_EQ(subscriptionCurrencyDisclosure(QStringLiteral("en"), builtInCurrencyRates())->contains(QLatin1String("(Nov 13, 2026)")), true);
    // Russian prices are shown in roubles, so there is no estimate to explain; without a snapshot
    // there is no rate date to name.
    EXPECT_FALSE(subscriptionCurrencyDisclosure(QStringLiteral("ru"), snapshot));
    EXPECT_FALSE(subscriptionCurrencyDisclosure(QStringLiteral("en"), std::nullopt));
    CurrencyRatesSnapshot undated = snapshot;
    // The sentence needs a date, so when it cannot be read the whole note is left out.
    undated.asOf = QStringLiteral("soon");
    EXPECT_FALSE(subscriptionCurrencyDisclosure(QStringLiteral("en"), undated));

    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::spanish));
    const std::optional<QString> spanish = subscriptionCurrencyDisclosure(QStringLiteral("es"), snapshot);
    ASSERT_TRUE(spanish);
    EXPECT_TRUE(spanish->contains(QLatin1String("5 mar 2026"))) << spanish->toStdString();
    (void)runSync(LocalSettingsState::instance().setLanguage(LocalLanguage::portuguese));
    CurrencyRatesSnapshot february = snapshot;
    february.asOf = QStringLiteral("2026-02-28");
    const std::optional<QString> portuguese = subscriptionCurrencyDisclosure(QStringLiteral("pt"), february);
    ASSERT_TRUE(portuguese);
    EXPECT_TRUE(portuguese->contains(QLatin1String("28 de fev de 2026"))) << portuguese->toStdString();
}

TEST(PluralForms, RussianAndEnglish)
{
    const QString one = QStringLiteral("день");
    const QString few = QStringLiteral("дня");
    const QString many = QStringLiteral("дней");
    // The last digit decides unless the last two are 11 to 14, which take the form for many: 21
    // ends in 1 and takes the form for one, while 111 leaves 11 and takes the form for many.
    const std::pair<qint64, QString> cases[] = {
        {0, many},   {1, one},    {2, few},    {4, few},    {5, many},   {11, many},  {12, many},  {14, many},
        {15, many},  {21, one},   {22, few},   {25, many},  {101, one},  {111, many}, {112, many}, {122, few},
        {1001, one}, {1011, many},
        // A negative count takes the remainders that are never negative: -1 as 99, -9 as 91.
        {-1, many},  {-2, many},  {-9, one},   {-11, many}, {-12, many}, {-98, few},  {-88, many},
        {std::numeric_limits<qint64>::min(), few},
    };
    // The smallest 64-bit value has no positive counterpart, so the remainder cannot be taken from
    // an absolute value. Its last two digits are 08, which count as 100 - 8 = 92 and give the form
    // for few.
    for (const auto &[count, form] : cases) {
        EXPECT_EQ(russianPlural(count, one, few, many), form) << count;
    }
    EXPECT_EQ(englishPlural(1, QStringLiteral("day"), QStringLiteral("days")), QStringLiteral("day"));
    // English has one singular, exactly 1: 21 is plural here although Russian treats it like 1,
    // and so is -1.
    for (qint64 count : {0, 2, 11, 21, -1}) {
        EXPECT_EQ(englishPlural(count, QStringLiteral("day"), QStringLiteral("days")), QStringLiteral("days")) << count;
    }
}

} // namespace
} // namespace tovra
