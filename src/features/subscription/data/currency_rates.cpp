/*
 * Turns reference exchange rates into the local-currency prices and the accompanying note shown
 * for rouble amounts. load() fetches the backend's JSON, fromJson() reads it leniently, and the
 * result is used only if it is recent and has all three currencies. Otherwise the built-in table
 * is put to the same date test, and when that fails too there are no rates. The two display
 * functions take that optional directly: without rates, prices stay in roubles and there is no
 * note. The service keeps nothing but its HTTP client, so each load() asks the backend again.
 */
#include "features/subscription/data/currency_rates.h"

#include "app/app_strings.h"
#include "engine/async/scheduler.h"

#include <QLoggingCategory>

#include <cmath>

namespace tovra {

Q_LOGGING_CATEGORY(lcCurrencyRates, "tovra.currency_rates")

namespace {

using Json = nlohmann::ordered_json;

const QChar kNoBreakSpace(0x00A0);

// The member's text form: a string as it is, another value as JSON; empty for absent or null.
QString textForm(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    // dump() would keep the JSON quotes around a string, so strings are taken with get instead; a
    // number comes out as its digits.
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

std::optional<double> rateValue(const Json &value)
{
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // "inf", "nan" and overflowing texts parse too; none of them prices anything.
    if (!std::isfinite(number) || number <= 0) {
        return std::nullopt;
    }
    return number;
}

// Reads a full timestamp or a bare date. The day is not converted to UTC: a text ending in
// "T23:30:00-05:00" keeps its written day, although in UTC the next one has already begun.
std::optional<QDate> asOfDate(const QString &asOf)
{
    const QString text = asOf.trimmed();
    const QDateTime withTime = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (withTime.isValid()) {
        return withTime.date(); // the calendar date as written, whatever its offset
    }
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid()) {
        return date;
    }
    return std::nullopt;
}

// The match is exact, so "EN" or "en-US" falls through to RUB just as "ru" does.
// formatSubscriptionPrice takes RUB to mean that nothing is converted.
QString currencyFor(const QString &languageCode)
{
    if (languageCode == QLatin1String("en")) {
        return QStringLiteral("USD");
    }
    if (languageCode == QLatin1String("es")) {
        return QStringLiteral("EUR");
    }
    if (languageCode == QLatin1String("pt")) {
        return QStringLiteral("BRL");
    }
    return QStringLiteral("RUB");
}

} // namespace

CurrencyRatesSnapshot CurrencyRatesSnapshot::fromJson(const Json &object)
{
    CurrencyRatesSnapshot snapshot;
    // An answer that is not an object gives an empty snapshot, whose empty asOf fails isRecent(),
    // so load() moves on to the built-in rates.
    if (!object.is_object()) {
        return snapshot;
    }
    snapshot.asOf = textForm(object, "asOf");
    snapshot.source = textForm(object, "source");
    const auto stale = object.find("stale");
    // Only a JSON true counts; "true" as text or 1 leaves the flag false. The type check has to
    // come first because get<bool>() throws on other types.
    snapshot.stale = stale != object.end() && stale->is_boolean() && stale->get<bool>();
    const auto rates = object.find("rubPerUnit");
    if (rates != object.end() && rates->is_object()) {
        for (const auto &[code, value] : rates->items()) {
            // Codes match in any letter case. If both "usd" and "USD" are present, the later
            // readable one replaces the earlier. An unreadable rate inserts nothing, which
            // hasAllCurrencies() then notices.
            const QString currency = QString::fromStdString(code).toUpper();
            if (currency != QLatin1String("EUR") && currency != QLatin1String("BRL") && currency != QLatin1String("USD")) {
                continue;
            }
            if (const std::optional<double> rate = rateValue(value)) {
                snapshot.rubPerUnit.insert(currency, *rate);
            }
        }
    }
    return snapshot;
}

bool CurrencyRatesSnapshot::isRecent() const
{
    return isRecent(Scheduler::instance().utcNow());
}

bool CurrencyRatesSnapshot::isRecent(const QDateTime &utcNow) const
{
    const std::optional<QDate> date = asOfDate(asOf);
    if (!date) {
        return false;
    }
    // The age counts from midnight UTC of the asOf day, with both limits included. Rates therefore
    // become recent at 00:00 UTC two days before that day and stop being so just after 00:00 UTC
    // fourteen days after it.
    const QDateTime start(*date, QTime(0, 0), Qt::UTC);
    const qint64 age = start.msecsTo(utcNow);
    constexpr qint64 day = 24LL * 3600 * 1000;
    return age >= -2 * day && age <= 14 * day;
}

bool CurrencyRatesSnapshot::hasAllCurrencies() const
{
    // Checks presence only. That is enough for parsed snapshots, since fromJson() inserts no rate
    // that is zero, negative or non-finite.
    return rubPerUnit.contains(QStringLiteral("EUR")) && rubPerUnit.contains(QStringLiteral("BRL"))
        && rubPerUnit.contains(QStringLiteral("USD"));
}

CurrencyRatesSnapshot builtInCurrencyRates()
{
    CurrencyRatesSnapshot snapshot;
    // The date and the table below belong together: the date decides how long load() may fall back
    // on these rates, and it is the one printed in the note. New numbers need their own date. The
    // stale flag plays no part in isRecent().
    snapshot.asOf = QStringLiteral("2026-11-13");
    snapshot.source = QStringLiteral("https://www.cbr.ru/eng/currency_base/daily/");
    snapshot.stale = true;
    snapshot.rubPerUnit = {{QStringLiteral("EUR"), 92.3322}, {QStringLiteral("BRL"), 14.9237}, {QStringLiteral("USD"), 82.9803}};
    return snapshot;
}

CurrencyRatesService::CurrencyRatesService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

QCoro::Task<std::optional<CurrencyRatesSnapshot>> CurrencyRatesService::load()
{
    // The coroutine holds its own reference, so the client outlives the wait even if the service
    // is destroyed meanwhile.
    const std::shared_ptr<BackendHttpClient> client = _client;
    std::optional<CurrencyRatesSnapshot> answer;
    try {
        const Json body = co_await client->get(QStringLiteral("/api/public/currency-rates"), false);
        answer = CurrencyRatesSnapshot::fromJson(body);
    } catch (const std::exception &error) {
        // A failed request and an exception while reading the body both end here, leaving `answer`
        // empty so that the fallback below runs.
        qCDebug(lcCurrencyRates) << "Reference rates unavailable:" << error.what();
    }
    // The answer is taken whole or not at all: a recent one with only EUR and USD is dropped
    // rather than completed with the built-in BRL, so one snapshot never mixes two dates.
    if (answer && answer->isRecent() && answer->hasAllCurrencies()) {
        co_return answer;
    }
    CurrencyRatesSnapshot builtIn = builtInCurrencyRates();
    if (builtIn.isRecent()) {
        co_return builtIn;
    }
    co_return std::nullopt;
}

QString _groupPriceInteger(const QString &digits, QChar separator)
{
    QString out;
    const qsizetype length = digits.size();
    for (qsizetype i = 0; i < length; ++i) {
        // A separator goes before a digit when a multiple of three digits is left: "1234567" gets
        // one at i = 1 (six left) and at i = 4 (three left). The i > 0 test keeps "123" from
        // starting with one.
        if (i > 0 && (length - i) % 3 == 0) {
            out += separator;
        }
        out += digits[i];
    }
    return out;
}

QString formatSubscriptionPrice(qint64 rub, const QString &languageCode,
                                const std::optional<CurrencyRatesSnapshot> &rates)
{
    const QString currency = currencyFor(languageCode);
    // A currency missing from the map reads as 0, which the next test turns into the rouble form,
    // the same way as no rates at all.
    const double rate = rates && currency != QLatin1String("RUB") ? rates->rubPerUnit.value(currency, 0.0) : 0.0;
    // Written as a negated positive test so that NaN also ends in roubles. The amount here is
    // neither converted nor grouped.
    if (!(std::isfinite(rate) && rate > 0)) {
        return QString::number(rub) + QStringLiteral(" ₽");
    }
    // QString::number ignores the locale and writes a point and two decimals, so the split below
    // always finds its point. With the built-in rates, 2799 roubles in USD is 2799 / 82.9803,
    // giving "33.73".
    const QString fixed = QString::number(double(rub) / rate, 'f', 2);
    // The sign is taken off first because the grouping counts every character as a digit: "-123"
    // would become "-,123".
    const bool negative = fixed.startsWith(QLatin1Char('-'));
    const QString unsignedText = negative ? fixed.mid(1) : fixed;
    const qsizetype point = unsignedText.indexOf(QLatin1Char('.'));
    const QString integerPart = unsignedText.left(point);
    const QString decimals = unsignedText.mid(point + 1);
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (currency == QLatin1String("USD")) {
        return sign + QStringLiteral("$") + _groupPriceInteger(integerPart, QLatin1Char(',')) + QLatin1Char('.') + decimals;
    }
    if (currency == QLatin1String("EUR")) {
        return sign + _groupPriceInteger(integerPart, QLatin1Char('.')) + QLatin1Char(',') + decimals + kNoBreakSpace
            + QStringLiteral("€");
    }
    // Here the sign follows the symbol, as in "R$ -1,00", whereas the dollar form puts it in
    // front, as in "-$1.00".
    return QStringLiteral("R$") + kNoBreakSpace + sign + _groupPriceInteger(integerPart, QLatin1Char('.'))
        + QLatin1Char(',') + decimals;
}

std::optional<QString> subscriptionCurrencyDisclosure(const QString &languageCode,
                                                      const std::optional<CurrencyRatesSnapshot> &rates)
{
    if (!rates) {
        return std::nullopt;
    }
    static const char *const english[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char *const spanish[] = {"ene", "feb", "mar", "abr", "may", "jun",
                                          "jul", "ago", "sep", "oct", "nov", "dic"};
    static const char *const portuguese[] = {"jan", "fev", "mar", "abr", "mai", "jun",
                                             "jul", "ago", "set", "out", "nov", "dez"};
    const bool en = languageCode == QLatin1String("en");
    const bool es = languageCode == QLatin1String("es");
    const bool pt = languageCode == QLatin1String("pt");
    // The same three languages for which currencyFor() picks a foreign currency; for the others
    // prices are in roubles and need no note.
    if (!en && !es && !pt) {
        return std::nullopt;
    }
    const std::optional<QDate> date = asOfDate(rates->asOf);
    if (!date) {
        return std::nullopt;
    }
    // QDate counts months from 1 and the tables from 0, so March (3) reads index 2.
    const int month = date->month() - 1;
    const QString day = QString::number(date->day());
    const QString year = QString::number(date->year());
    QString dateText;
    if (en) {
        dateText = QLatin1String(english[month]) + QLatin1Char(' ') + day + QStringLiteral(", ") + year;
    } else if (es) {
        dateText = day + QLatin1Char(' ') + QLatin1String(spanish[month]) + QLatin1Char(' ') + year;
    } else {
        dateText = day + QStringLiteral(" de ") + QLatin1String(portuguese[month]) + QStringLiteral(" de ") + year;
    }
    // The translation helper is not given languageCode, which here settles only the month name and
    // the date order.
    return translateCurrentAppStringTemplate(
        QStringLiteral("Prices shown in local currency are estimates based on the Bank of Russia daily reference rate "
                       "({0}). Payment is charged in RUB."),
        {dateText});
}

} // namespace tovra
