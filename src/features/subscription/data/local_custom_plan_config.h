#pragma once

#include <optional>

namespace tovra {

enum class LocalFamilyDeviceMode { perUser, sharedTotal };

// A plan as the user configures it for a purchase. Values are taken as given;
// the bounds below are applied by whoever stores or reads a configuration.
class LocalCustomPlanConfig {
public:
    static constexpr int kDefaultDurationDays = 30;
    static constexpr int kMinPremiumDevices = 1;
    static constexpr int kMaxPremiumDevices = 6;
    static constexpr int kMinFamilyAccounts = 2;
    static constexpr int kMaxFamilyAccounts = 6;
    static constexpr int kMinDevicesPerUser = 1;
    static constexpr int kMaxDevicesPerUser = 7;

    static LocalCustomPlanConfig premium(int devices, int durationDays);
    static LocalCustomPlanConfig family(int accounts, LocalFamilyDeviceMode mode, int devices, int durationDays);
    static LocalCustomPlanConfig defaultPremium();
    static LocalCustomPlanConfig defaultFamily();

    int durationDays() const { return _durationDays; }
    int accountsLimit() const { return _accountsLimit; }
    // Premium and shared Family: devices in total; per-user Family: devices of each account.
    int devicesLimit() const { return _devicesLimit; }
    // None for a Premium configuration.
    std::optional<LocalFamilyDeviceMode> familyDeviceMode() const { return _familyDeviceMode; }
    bool isFamily() const { return _familyDeviceMode.has_value(); }

    int totalDevices() const;
    bool isStandard() const;

    bool operator==(const LocalCustomPlanConfig &) const = default;

private:
    LocalCustomPlanConfig(int durationDays, int accountsLimit, int devicesLimit,
                          std::optional<LocalFamilyDeviceMode> mode);

    int _durationDays;
    int _accountsLimit;
    int _devicesLimit;
    std::optional<LocalFamilyDeviceMode> _familyDeviceMode;
};

// One of the sold durations (7, 14, 21, 30, 90, 365 days).
bool isSupportedPlanDuration(int days);
// A sold duration unchanged; anything else becomes 30 days.
int normalizeCustomDuration(int days);
int clampPremiumDevices(int devices);
int clampFamilyAccounts(int accounts);
// `accounts` must already be clamped: shared devices run from it to seven times it.
int clampFamilyDevices(LocalFamilyDeviceMode mode, int devices, int accounts);

// The configurations with every bound applied.
LocalCustomPlanConfig boundedPremiumConfig(int devices, int durationDays);
LocalCustomPlanConfig boundedFamilyConfig(int accounts, LocalFamilyDeviceMode mode, int devices, int durationDays);

} // namespace tovra
