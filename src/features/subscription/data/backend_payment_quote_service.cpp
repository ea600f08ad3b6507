/*
 * Turns a purchase choice into backend pricing requests and into the address of the web checkout
 * page. The quote and the hand-off send the same body, built by _pricingRequest, and both refuse
 * an answer without a quote object. createCheckoutHandoff has to come before
 * buildSubscriptionCheckoutUri, which needs its token and checks the plan and duration for itself.
 * openExternalUrl then gives a finished https address to the platform.
 */
#include "features/subscription/data/backend_payment_quote_service.h"

#include "core/api/json_fields.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "platform/platform_services.h"

#ifndef TOVRA_WEBSITE_HOST
// Applies only when the build does not define the host. A replacement must be a quoted string,
// since productWebsiteHost puts it into QStringLiteral.
#define TOVRA_WEBSITE_HOST "tovra.app"
#endif

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;
namespace fields = json_fields;

const char kPlanRequired[] = "A paid subscription plan is required";

// Only these exact day counts have a period: 30 gives "1m", 31 gives an empty string, which
// buildSubscriptionCheckoutUri turns into an exception.
QString periodFor(int days)
{
    switch (days) {
    case 7: return QStringLiteral("1w");
    case 14: return QStringLiteral("2w");
    case 21: return QStringLiteral("3w");
    case 30: return QStringLiteral("1m");
    case 90: return QStringLiteral("3m");
    case 365: return QStringLiteral("12m");
    default: return {};
    }
}

// A config that is present but standard is not custom, yet its limits are still sent and put into
// the address.
bool isCustom(const std::optional<LocalCustomPlanConfig> &config)
{
    return config && !config->isStandard();
}

// Every plan but family reads as premium, `none` included, so callers have to refuse `none` first.
QString planName(LocalSubscriptionPlan plan)
{
    return plan == LocalSubscriptionPlan::family ? QStringLiteral("family") : QStringLiteral("premium");
}

} // namespace

// The final amount is the backend's own figure; it is not worked out here from base and discount.
BackendPaymentQuote BackendPaymentQuote::fromJson(const Json &object)
{
    BackendPaymentQuote quote;
    quote.plan = fields::trimmedText(object, "plan").toUpper();
    quote.durationDays = fields::looseInt(object, "durationDays");
    quote.baseAmountRub = fields::looseInt(object, "baseAmountRub");
    quote.discountRub = fields::looseInt(object, "discountRub");
    quote.discountType = fields::trimmedText(object, "discountType").toUpper();
    quote.discountValue = fields::looseInt(object, "discountValue");
    quote.finalAmountRub = fields::looseInt(object, "finalAmountRub");
    quote.promoCode = fields::trimmedText(object, "promoCode").toUpper();
    return quote;
}

BackendPaymentQuoteService::BackendPaymentQuoteService(BackendHttpClientOptions clientOptions)
    : _client(std::make_shared<BackendHttpClient>(std::move(clientOptions)))
{
}

Json BackendPaymentQuoteService::_pricingRequest(const std::optional<LocalCustomPlanConfig> &config, int durationDays,
                                                 LocalSubscriptionPlan plan, const QString &promoCode)
{
    if (plan == LocalSubscriptionPlan::none) {
        throw SubscriptionFormatException(kPlanRequired);
    }
    Json body = Json::object();
    body["plan"] = planName(plan).toStdString();
    body["durationDays"] = durationDays;
    body["custom"] = isCustom(config);
    // An empty code is sent as an empty string, not left out.
    body["promoCode"] = promoCode.trimmed().toUpper().toStdString();
    if (!config) {
        return body;
    }
    // The config decides the shape, not the plan argument. With 4 accounts and a limit of 3,
    // per-user mode sends "accounts": 4 and "devicesPerAccount": 3, while shared mode sends
    // "accounts": 4 and "devices": 3.
    if (config->isFamily()) {
        const bool perUser = config->familyDeviceMode() == LocalFamilyDeviceMode::perUser;
        body["accounts"] = config->accountsLimit();
        body["familyDeviceMode"] = perUser ? "PER_USER" : "SHARED";
        body[perUser ? "devicesPerAccount" : "devices"] = config->devicesLimit();
    } else {
        body["devices"] = config->devicesLimit();
    }
    return body;
}

QCoro::Task<BackendPaymentQuote> BackendPaymentQuoteService::quote(std::optional<LocalCustomPlanConfig> config,
                                                                   int durationDays, LocalSubscriptionPlan plan,
                                                                   QString promoCode)
{
    BackendPostOptions options;
    options.body = _pricingRequest(config, durationDays, plan, promoCode);
    // This copy lives in the coroutine frame and keeps the client alive if the service is
    // destroyed while the call is waiting. No member is touched after the wait.
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->post(QStringLiteral("/api/payments/quote"), options);
    const auto quote = answer.find("quote");
    // find() on JSON that is not an object returns end(), so an array or a plain value as the
    // answer ends here too.
    if (quote == answer.end() || !quote->is_object()) {
        throw SubscriptionFormatException("Backend payment quote is missing");
    }
    co_return BackendPaymentQuote::fromJson(*quote);
}

QCoro::Task<BackendCheckoutHandoff> BackendPaymentQuoteService::createCheckoutHandoff(
    std::optional<LocalCustomPlanConfig> config, int durationDays, LocalSubscriptionPlan plan, QString promoCode)
{
    BackendPostOptions options;
    options.body = _pricingRequest(config, durationDays, plan, promoCode);
    // The checkout button pressed again for the same choice is the same hand-off.
    options.repeat = BackendRepeat::sameRequestSameKey;
    const std::shared_ptr<BackendHttpClient> client = _client;
    const Json answer = co_await client->post(QStringLiteral("/api/payments/yookassa/handoff"), options);
    const QString handoff = fields::trimmedText(answer, "handoff");
    const auto expiresAt = answer.find("expiresAt");
    // Accepts only integers above zero; text, fractions, 0 and negative numbers count as unknown.
    // Unsigned values are tested as such first, so that a very large one is not read as negative.
    // The time is only checked: the returned hand-off does not carry it.
    const bool expiresKnown = expiresAt != answer.end()
        && ((expiresAt->is_number_unsigned() && expiresAt->get<std::uint64_t>() > 0)
            || (expiresAt->is_number_integer() && expiresAt->get<std::int64_t>() > 0));
    const auto quote = answer.find("quote");
    if (handoff.isEmpty() || !expiresKnown || quote == answer.end() || !quote->is_object()) {
        throw SubscriptionFormatException("Backend checkout handoff is incomplete");
    }
    co_return BackendCheckoutHandoff{handoff, BackendPaymentQuote::fromJson(*quote)};
}

QString productWebsiteHost()
{
    return QStringLiteral(TOVRA_WEBSITE_HOST);
}

// Works on UTF-8 bytes, so one character can give several escapes: "é" becomes "%C3%A9", and "a+b
// c" becomes "a%2Bb+c".
QString formEncodeComponent(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    for (const char c : text.toUtf8()) {
        // Plain char may be signed; without the cast a byte from 0x80 up could be negative and
        // index outside the hex table.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~') {
            out += QLatin1Char(char(byte));
        } else if (byte == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0x0F]);
        }
    }
    return out;
}

// The choice is checked before any text is built, so a refused one yields no partial address. The
// token goes into the fragment because browsers do not send that part to the server when they
// request the page.
QUrl buildSubscriptionCheckoutUri(const std::optional<LocalCustomPlanConfig> &config, int durationDays,
                                  const std::optional<QString> &email, const QString &handoff,
                                  LocalSubscriptionPlan plan, const std::optional<QString> &promoCode)
{
    if (plan == LocalSubscriptionPlan::none) {
        throw SubscriptionFormatException(kPlanRequired);
    }
    const QString token = handoff.trimmed();
    if (token.isEmpty()) {
        throw SubscriptionFormatException("Authenticated checkout handoff is required");
    }
    const QString period = periodFor(durationDays);
    if (period.isEmpty()) {
        throw SubscriptionFormatException("Unsupported checkout duration");
    }
    const bool custom = isCustom(config);
    if (!custom && !isSupportedPlanDuration(durationDays)) {
        throw SubscriptionFormatException("Unsupported standard checkout duration");
    }
    // periodFor also knows 90 and 365 days, so a custom choice of that length gets this far and is
    // stopped here.
    if (custom && durationDays != 7 && durationDays != 14 && durationDays != 21 && durationDays != 30) {
        throw SubscriptionFormatException("Unsupported custom checkout duration");
    }

    // A list rather than a map: the parameters appear in the address in the order they are
    // appended.
    QList<std::pair<QString, QString>> query;
    query.append({QStringLiteral("mode"), custom ? QStringLiteral("custom") : QStringLiteral("standard")});
    query.append({QStringLiteral("plan"), planName(plan)});
    query.append({QStringLiteral("period"), period});
    query.append({QStringLiteral("source"), QStringLiteral("app")});
    // Unlike in the request body, a blank code is left out altogether, and so is a blank e-mail
    // below.
    const QString promo = promoCode.value_or(QString()).trimmed().toUpper();
    if (!promo.isEmpty()) {
        query.append({QStringLiteral("promo"), promo});
    }
    const QString mail = email.value_or(QString()).trimmed().toLower();
    if (!mail.isEmpty()) {
        query.append({QStringLiteral("email"), mail});
    }
    // Without a config no limits are written. The names differ from those of the request body: 4
    // accounts with 3 devices each read "members=4&deviceMode=per-user&devicesPerUser=3".
    if (config && !config->isFamily()) {
        query.append({QStringLiteral("devices"), QString::number(config->devicesLimit())});
    } else if (config) {
        query.append({QStringLiteral("members"), QString::number(config->accountsLimit())});
        if (config->familyDeviceMode() == LocalFamilyDeviceMode::perUser) {
            query.append({QStringLiteral("deviceMode"), QStringLiteral("per-user")});
            query.append({QStringLiteral("devicesPerUser"), QString::number(config->devicesLimit())});
        } else {
            query.append({QStringLiteral("deviceMode"), QStringLiteral("total")});
            query.append({QStringLiteral("totalDevices"), QString::number(config->devicesLimit())});
        }
    }

    // Encoded by hand: QUrlQuery would leave a "+" of the e-mail or the code as it is,
    // and the page would read it as a space.
    QString text = QStringLiteral("https://") + productWebsiteHost() + QStringLiteral("/checkout.html?");
    for (qsizetype i = 0; i < query.size(); ++i) {
        if (i > 0) {
            text += QLatin1Char('&');
        }
        text += formEncodeComponent(query[i].first) + QLatin1Char('=') + formEncodeComponent(query[i].second);
    }
    // As a URI component: only letters, digits and "-_.!~*'()" stay as they are.
    text += QStringLiteral("#handoff=") + QString::fromLatin1(token.toUtf8().toPercentEncoding("!~*'()"));
    // The text is already encoded, so strict mode is used: it does not repair a malformed address
    // but gives an invalid QUrl, which openExternalUrl answers with false.
    return QUrl(text, QUrl::StrictMode);
}

QCoro::Task<bool> openExternalUrl(QUrl url)
{
    // The checkout address carries a hand-off token: it goes to the browser over https or nowhere.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        co_return false;
    }
    co_return co_await urlLauncher().launch(url);
}

} // namespace tovra
