#pragma once

#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/local_custom_plan_config.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QScrollArea;

namespace tovra {

class MotionMemory;

// The content of the Premium customize dialog: 1 account, 1 to 6 devices, one to
// three weeks or a month. Values are taken from the starting configuration once.
class PremiumCustomizeDialog : public QWidget {
    Q_OBJECT
public:
    PremiumCustomizeDialog(const LocalCustomPlanConfig &initialConfig, bool isRu,
                           std::optional<CurrencyRatesSnapshot> rates, QWidget *parent = nullptr);

    int devices() const { return _devices; }
    int durationDays() const { return _durationDays; }
    int price() const;
    LocalCustomPlanConfig result() const;

private:
    void _redraw();
    void _setDevices(int devices);

    bool _isRu;
    std::optional<CurrencyRatesSnapshot> _rates;
    int _devices;
    int _durationDays;
    MotionMemory *_motion;
    QScrollArea *_scroll;
};

// The content of the Family customize dialog: 2 to 6 accounts, a device mode and
// its device value, one to three weeks or a month.
class FamilyCustomizeDialog : public QWidget {
    Q_OBJECT
public:
    FamilyCustomizeDialog(const LocalCustomPlanConfig &initialConfig, bool isRu,
                          std::optional<CurrencyRatesSnapshot> rates, QWidget *parent = nullptr);

    int accounts() const { return _accounts; }
    int durationDays() const { return _durationDays; }
    LocalFamilyDeviceMode deviceMode() const { return _deviceMode; }
    int deviceValue() const { return _deviceValue; }
    int totalDevices() const;
    int price() const;
    LocalCustomPlanConfig result() const;

private:
    void _redraw();
    void _setAccounts(int accounts);
    void _setMode(LocalFamilyDeviceMode mode);
    void _setDeviceValue(int value);
    void _normalizeDevicesAfterAccountChange();

    bool _isRu;
    std::optional<CurrencyRatesSnapshot> _rates;
    int _accounts;
    int _durationDays;
    LocalFamilyDeviceMode _deviceMode;
    int _deviceValue;
    MotionMemory *_motion;
    QScrollArea *_scroll;
};

// Shows the dialog of the plan's kind and gives the configuration on "Apply",
// nothing on "Cancel" or a dismissal.
QCoro::Task<std::optional<LocalCustomPlanConfig>> showPremiumCustomizeDialog(
    QWidget *context, LocalCustomPlanConfig initialConfig, bool isRu, std::optional<CurrencyRatesSnapshot> rates);
QCoro::Task<std::optional<LocalCustomPlanConfig>> showFamilyCustomizeDialog(
    QWidget *context, LocalCustomPlanConfig initialConfig, bool isRu, std::optional<CurrencyRatesSnapshot> rates);

} // namespace tovra
