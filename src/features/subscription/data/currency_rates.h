#pragma once

#include "core/api/backend_http_client.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// Reference rates for showing rouble prices in a local currency. Payment is always in roubles.
struct CurrencyRatesSnapshot {
    QString asOf;
    QString source;
    bool stale = false;
    // Roubles for one unit of "EUR", "BRL" or "USD"; only finite rates above 0.
    QMap<QString, double> rubPerUnit;

    // Never fails: what cannot be read is left out.
    static CurrencyRatesSnapshot fromJson(const nlohmann::ordered_json &object);

    // Dated from two days ahead to fourteen days back of `utcNow` (the scheduler's by default).
    bool isRecent() const;
    bool isRecent(const QDateTime &utcNow) const;
    bool hasAllCurrencies() const;
};

// The rates built into this release, for when the backend cannot give recent ones.
CurrencyRatesSnapshot builtInCurrencyRates();

// Unauthenticated GET "/api/public/currency-rates".
class CurrencyRatesService {
public:
    explicit CurrencyRatesService(BackendHttpClientOptions clientOptions = {});

    // The backend's rates when recent and complete, else the built-in ones while
    // they are recent, else none. Never fails.
    QCoro::Task<std::optional<CurrencyRatesSnapshot>> load();

private:
    std::shared_ptr<BackendHttpClient> _client;
};

// A price in whole roubles for the language ("ru", "en", "es", "pt"): "$1,234.56",
// "1.234,56 €", "R$ 1.234,56" (no-break spaces) with a usable rate, else "2799 ₽".
QString formatSubscriptionPrice(qint64 rub, const QString &languageCode,
                                const std::optional<CurrencyRatesSnapshot> &rates);
// The note that local prices are estimates and payment is in roubles; none in Russian.
std::optional<QString> subscriptionCurrencyDisclosure(const QString &languageCode,
                                                      const std::optional<CurrencyRatesSnapshot> &rates);

// Inserts `separator` between every three digits from the end ("1234567" → "1,234,567").
QString _groupPriceInteger(const QString &digits, QChar separator);

} // namespace tovra
