#pragma once

#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/local_access_state.h"
#include "features/subscription/data/tariff_pricing.h"

#include <QMap>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace tovra {

class LocalSettingsState;
class MotionMemory;

// The plans screen: the user's access at the top, one card per paid plan with its
// duration, configuration, price and purchase, and a note on queued plans. It
// draws no app bar of its own (the main shell shows it as the Plans tab).
//
// After the external checkout was opened once, every return of the application
// to the active state at least 2 s after the previous check refreshes the rights
// silently.
class SubscriptionScreen : public QWidget {
    Q_OBJECT
public:
    explicit SubscriptionScreen(QWidget *parent = nullptr);
    ~SubscriptionScreen() override;

    bool isLoading() const { return _loading; }
    bool isBusy() const { return _busy; }
    bool checkoutOpened() const { return _checkoutOpened; }
    // How many times the page was built.
    int redrawCount() const { return _redrawCount; }
    const std::optional<CurrencyRatesSnapshot> &currencyRates() const { return _currencyRates; }

private:
    bool _isRu() const;
    QString _currentLanguageCode() const;
    TariffChoice _choiceFor(LocalSubscriptionPlan plan) const;
    std::optional<BackendPaymentQuote> _activePromoQuote(LocalSubscriptionPlan plan) const;

    void _onAccessStateChanged();
    void _onSettingsChanged();
    void _onApplicationStateChanged(Qt::ApplicationState state);

    QCoro::Task<void> _loadAccessState();
    QCoro::Task<void> _loadCurrencyRates();
    QCoro::Task<void> _refreshAfterCheckout(bool showResult);
    QCoro::Task<void> _setSelectedDuration(LocalSubscriptionPlan plan, StandardPlanDuration duration);
    QCoro::Task<void> _resetTariff(LocalSubscriptionPlan plan);
    QCoro::Task<void> _openCustomizeTariffDialog(LocalSubscriptionPlan plan);
    QCoro::Task<void> _showPromoCodeDialog(LocalSubscriptionPlan plan);
    QCoro::Task<void> _applyPromoCode(QWidget *dialog, LocalSubscriptionPlan plan, QString code);
    QCoro::Task<void> _handlePrimaryAction(LocalSubscriptionPlan plan);
    QCoro::Task<void> _purchase(LocalSubscriptionPlan plan);
    QCoro::Task<void> _handleTopAccessAction();
    // Runs an action without waiting; whatever it throws is caught and logged.
    void _start(QCoro::Task<void> action, const char *name);
    void _showSnackBar(const QString &text);

    void _redraw();
    QWidget *_buildTopAccessCard(const PlansView &view);
    QWidget *_buildTariffCard(LocalSubscriptionPlan plan, const PlansView &view);
    QWidget *_buildDurationSelector(LocalSubscriptionPlan plan, const TariffChoice &choice);

    LocalAccessState *_accessState;
    BackendPaymentQuoteService _paymentQuotes;
    LocalSettingsState *_settings;
    QMap<LocalSubscriptionPlan, BackendPaymentQuote> _promoQuotes;
    std::optional<CurrencyRatesSnapshot> _currencyRates;
    QString _languageCode;
    StandardPlanDuration _premiumDuration = StandardPlanDuration::oneMonth;
    StandardPlanDuration _familyDuration = StandardPlanDuration::oneMonth;
    bool _loading = true;
    int _redrawCount = 0;
    bool _busy = false;
    bool _checkoutOpened = false;
    // Monotonic, so that a change of the wall clock neither repeats nor skips a check.
    std::optional<Milliseconds> _lastCheckoutCheckAt;

    MotionMemory *_motion;
    QScrollArea *_scroll;
};

} // namespace tovra
