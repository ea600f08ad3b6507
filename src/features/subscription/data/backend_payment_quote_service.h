#pragma once

#include "core/api/backend_http_client.h"
#include "features/subscription/data/local_access_state.h"
#include "features/subscription/data/local_custom_plan_config.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// The backend's price of one plan choice. Texts trimmed (plan, discount type and
// promo code in upper case); integers read leniently, amounts in whole roubles.
struct BackendPaymentQuote {
    QString plan;
    int durationDays = 0;
    int baseAmountRub = 0;
    int discountRub = 0;
    QString discountType;
    int discountValue = 0;
    int finalAmountRub = 0;
    QString promoCode;

    static BackendPaymentQuote fromJson(const nlohmann::ordered_json &object);
};

// A short-lived token that lets the checkout page act for the signed-in user.
// Never logged or shown.
struct BackendCheckoutHandoff {
    QString handoff;
    BackendPaymentQuote quote;
};

// What a purchase asks the backend to price: the same for the quote and the hand-off.
struct SubscriptionPurchaseChoice {
    std::optional<LocalCustomPlanConfig> config;
    int durationDays = 30;
    LocalSubscriptionPlan plan = LocalSubscriptionPlan::premium;
    QString promoCode;
};

// Prices and hand-offs of purchases (authenticated calls). Backend failures arrive
// unchanged as BackendApiException; unusable requests and answers as
// SubscriptionFormatException with fixed English messages.
class BackendPaymentQuoteService {
public:
    explicit BackendPaymentQuoteService(BackendHttpClientOptions clientOptions = {});

    // POST "/api/payments/quote".
    QCoro::Task<BackendPaymentQuote> quote(std::optional<LocalCustomPlanConfig> config, int durationDays,
                                           LocalSubscriptionPlan plan, QString promoCode);
    // POST "/api/payments/yookassa/handoff".
    QCoro::Task<BackendCheckoutHandoff> createCheckoutHandoff(std::optional<LocalCustomPlanConfig> config,
                                                              int durationDays, LocalSubscriptionPlan plan,
                                                              QString promoCode);

private:
    // The request body of both calls; throws for the plan `none`.
    static nlohmann::ordered_json _pricingRequest(const std::optional<LocalCustomPlanConfig> &config, int durationDays,
                                                  LocalSubscriptionPlan plan, const QString &promoCode);

    std::shared_ptr<BackendHttpClient> _client;
};

// The host of the product web site, fixed into the build.
QString productWebsiteHost();

// The checkout page's address: the choice in a form-encoded query, the hand-off
// token in the fragment. It carries the token and the e-mail: never log it.
// Throws SubscriptionFormatException for a choice the page does not sell.
QUrl buildSubscriptionCheckoutUri(const std::optional<LocalCustomPlanConfig> &config, int durationDays,
                                  const std::optional<QString> &email, const QString &handoff,
                                  LocalSubscriptionPlan plan, const std::optional<QString> &promoCode);

// Opens an https address in the default browser, outside the application. False
// when the platform did not open it, and for every address that is not https.
QCoro::Task<bool> openExternalUrl(QUrl url);

// application/x-www-form-urlencoded of one key or value: "+" for a space, every
// byte but letters, digits and "-._~" percent-encoded (so "+" itself is %2B).
QString formEncodeComponent(const QString &text);

} // namespace tovra
