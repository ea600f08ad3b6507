/*
 * Builds plan configurations and holds the limits they must respect. The plain factories take
 * their numbers as given, while the bounded ones first pull devices, accounts and duration into
 * the allowed range. Input from users or storage therefore belongs in the bounded ones.
 */
#include "features/subscription/data/local_custom_plan_config.h"

#include <algorithm>
#include <iterator>

namespace tovra {

namespace {
constexpr int kSoldDurations[] = {7, 14, 21, 30, 90, 365};
}

LocalCustomPlanConfig::LocalCustomPlanConfig(int durationDays, int accountsLimit, int devicesLimit,
                                             std::optional<LocalFamilyDeviceMode> mode)
    : _durationDays(durationDays)
    , _accountsLimit(accountsLimit)
    , _devicesLimit(devicesLimit)
    , _familyDeviceMode(mode)
{
}

LocalCustomPlanConfig LocalCustomPlanConfig::premium(int devices, int durationDays)
{
    return LocalCustomPlanConfig(durationDays, 1, devices, std::nullopt);
}

LocalCustomPlanConfig LocalCustomPlanConfig::family(int accounts, LocalFamilyDeviceMode mode, int devices,
                                                    int durationDays)
{
    return LocalCustomPlanConfig(durationDays, accounts, devices, mode);
}

LocalCustomPlanConfig LocalCustomPlanConfig::defaultPremium()
{
    return premium(4, kDefaultDurationDays);
}

LocalCustomPlanConfig LocalCustomPlanConfig::defaultFamily()
{
    return family(4, LocalFamilyDeviceMode::perUser, 4, kDefaultDurationDays);
}

int LocalCustomPlanConfig::totalDevices() const
{
    // The stored number is per account in this mode, so 4 accounts with 4 devices make 16; in the
    // shared mode it is already the total.
    if (_familyDeviceMode == LocalFamilyDeviceMode::perUser) {
        return _accountsLimit * _devicesLimit;
    }
    return _devicesLimit;
}

bool LocalCustomPlanConfig::isStandard() const
{
    if (!isSupportedPlanDuration(_durationDays)) {
        return false;
    }
    if (isFamily()) {
        // Comparing totals accepts both forms of the standard family: 4 devices for each of 4
        // accounts, or 16 shared.
        return _accountsLimit == 4 && totalDevices() == 16;
    }
    return _accountsLimit == 1 && _devicesLimit == 4;
}

bool isSupportedPlanDuration(int days)
{
    return std::find(std::begin(kSoldDurations), std::end(kSoldDurations), days) != std::end(kSoldDurations);
}

int normalizeCustomDuration(int days)
{
    // 45 days is not in the list, so it becomes the default and not the nearest sold duration.
    return isSupportedPlanDuration(days) ? days : LocalCustomPlanConfig::kDefaultDurationDays;
}

int clampPremiumDevices(int devices)
{
    return std::clamp(devices, LocalCustomPlanConfig::kMinPremiumDevices, LocalCustomPlanConfig::kMaxPremiumDevices);
}

int clampFamilyAccounts(int accounts)
{
    return std::clamp(accounts, LocalCustomPlanConfig::kMinFamilyAccounts, LocalCustomPlanConfig::kMaxFamilyAccounts);
}

int clampFamilyDevices(LocalFamilyDeviceMode mode, int devices, int accounts)
{
    if (mode == LocalFamilyDeviceMode::perUser) {
        return std::clamp(devices, LocalCustomPlanConfig::kMinDevicesPerUser, LocalCustomPlanConfig::kMaxDevicesPerUser);
    }
    // Shared devices need at least one per account, so accounts must be positive: a negative
    // number would put the lower bound above the upper one, which std::clamp does not allow.
    return std::clamp(devices, accounts, LocalCustomPlanConfig::kMaxDevicesPerUser * accounts);
}

LocalCustomPlanConfig boundedPremiumConfig(int devices, int durationDays)
{
    return LocalCustomPlanConfig::premium(clampPremiumDevices(devices), normalizeCustomDuration(durationDays));
}

LocalCustomPlanConfig boundedFamilyConfig(int accounts, LocalFamilyDeviceMode mode, int devices, int durationDays)
{
    // Bounded first because the device range depends on it: 9 accounts sharing 50 devices become 6
    // accounts and 42 devices, while the range for 9 would have let 50 through.
    const int boundedAccounts = clampFamilyAccounts(accounts);
    return LocalCustomPlanConfig::family(boundedAccounts, mode, clampFamilyDevices(mode, devices, boundedAccounts),
                                         normalizeCustomDuration(durationDays));
}

} // namespace tovra
