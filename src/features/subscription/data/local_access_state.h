#pragma once

#include "core/api/backend_http_client.h"
#include "core/storage/settings_write.h"
#include "engine/async/shared_task.h"
#include "engine/change_notifier.h"
#include "features/subscription/data/backend_subscription_models.h"
#include "features/subscription/data/backend_subscription_service.h"
#include "features/subscription/data/cached_access_snapshot.h"
#include "features/subscription/data/local_custom_plan_config.h"
#include "platform/settings_store.h"

#include <QLoggingCategory>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcAccess)

enum class LocalSubscriptionPlan { none, premium, family };

// What the signed-in user may do: the plan in force, the trial, and the plan
// configurations prepared for a purchase. The rights come only from the backend;
// between runs they start from a per-user cached copy of its last answer. Only
// this object writes its fields; everyone else reads them and listens.
class LocalAccessState : public ChangeNotifier {
    Q_OBJECT
public:
    using UserIdSource = std::function<QCoro::Task<std::optional<QString>>()>;

    static constexpr const char *kSnapshotKeyPrefix = "subscription_snapshot_v1:";
    static constexpr const char *kPremiumSelectionExplicitKey = "premium_selection_explicit";
    static constexpr const char *kFamilySelectionExplicitKey = "family_selection_explicit";
    static constexpr const char *kPremiumCustomEnabledKey = "premium_custom_enabled";
    static constexpr const char *kPremiumCustomDurationKey = "premium_custom_duration_days";
    static constexpr const char *kPremiumCustomDevicesKey = "premium_custom_devices";
    static constexpr const char *kFamilyCustomEnabledKey = "family_custom_enabled";
    static constexpr const char *kFamilyCustomAccountsKey = "family_custom_accounts";
    static constexpr const char *kFamilyCustomDeviceModeKey = "family_custom_device_mode";
    static constexpr const char *kFamilyCustomDeviceValueKey = "family_custom_device_value";
    static constexpr const char *kFamilyCustomDurationKey = "family_custom_duration_days";
    // A cache entry may claim to be written this far ahead of the local clock.
    static constexpr qint64 kFutureToleranceSeconds = kCachedAccessFutureToleranceSeconds;
    static constexpr int kMaxCachedDays = kCachedAccessMaxDays;

    // `userIdSource` defaults to the session store's current user id.
    LocalAccessState(SettingsStore &settings, BackendHttpClientOptions clientOptions = {},
                     UserIdSource userIdSource = {}, QObject *parent = nullptr);

    // Built on first use from the installed settings store and the session store.
    static LocalAccessState &instance();
    // Drops the process-wide object; the next instance() builds a new one. Tests only.
    static void resetInstanceForTests();

    bool loaded() const { return _loaded; }
    bool refreshing() const { return _refreshing; }
    const std::optional<QString> &userId() const { return _userId; }
    bool backendKnown() const { return _backendKnown; }
    LocalSubscriptionPlan activePlan() const { return _activePlan; }
    int daysLeft() const { return _daysLeft; }
    bool trialUsed() const { return _trialUsed; }
    bool trialActive() const { return _trialActive; }
    int trialDaysLeft() const { return _trialDaysLeft; }
    const QString &status() const { return _status; }
    const std::optional<QString> &errorCode() const { return _errorCode; }
    const std::optional<LocalCustomPlanConfig> &premiumCustomConfig() const { return _premiumCustomConfig; }
    const std::optional<LocalCustomPlanConfig> &familyCustomConfig() const { return _familyCustomConfig; }
    const std::optional<LocalCustomPlanConfig> &activePremiumConfig() const { return _activePremiumConfig; }
    const std::optional<LocalCustomPlanConfig> &activeFamilyConfig() const { return _activeFamilyConfig; }
    const std::optional<LocalCustomPlanConfig> &currentFamilyLimits() const { return _currentFamilyLimits; }
    bool premiumSelectionExplicit() const { return _premiumSelectionExplicit; }
    bool familySelectionExplicit() const { return _familySelectionExplicit; }

    bool hasActiveSubscription() const;
    bool hasAccess() const;
    bool canActivateTrial() const;
    QString accessErrorText() const;

    // Completes once the current user's rights were loaded; callers share one load.
    // Never fails because of the backend. A settings store that cannot be used
    // fails every caller of that load, and the next call loads again.
    QCoro::Task<void> ensureLoaded();
    // One refresh at a time, shared by its callers. Without `throwOnError` a
    // failure is only recorded in errorCode.
    QCoro::Task<void> refresh(bool throwOnError = false);
    // Lets a refresh in flight end (whatever its outcome), then refreshes anew.
    QCoro::Task<void> refreshAfterMutation();
    // Does nothing unless canActivateTrial; backend errors reach the caller.
    QCoro::Task<void> activateTrial();
    // The sign-out clean-up: the cached rights and the saved configurations go.
    QCoro::Task<void> resetDemoAccess();

    // The choice is in force and the listeners hear of it; the result says whether
    // the settings file took it (one it does not take holds for this run).
    QCoro::Task<SettingsWrite> savePremiumCustomConfig(int devices, int durationDays);
    QCoro::Task<SettingsWrite> saveFamilyCustomConfig(int accounts, LocalFamilyDeviceMode mode, int deviceValue,
                                                      int durationDays);
    QCoro::Task<SettingsWrite> clearPremiumCustomConfig();

private:
    static QString _snapshotKey(const QString &userId);

    using CachedSnapshot = CachedAccessSnapshot;
    // Reads the entry of `userId` at the local clock's now; removes a broken one.
    std::optional<CachedSnapshot> _loadCachedSnapshot(const QString &userId);

    QCoro::Task<void> _loadInternal();
    QCoro::Task<void> _refreshInternal();
    QCoro::Task<std::optional<QString>> _currentUserId();
    void _applySnapshot(const BackendSubscriptionSnapshot &snapshot);
    void _clearBackendAccess();
    QCoro::Task<void> _saveSnapshot(std::optional<QString> userId, BackendSubscriptionSnapshot snapshot);
    void _removeCachedSnapshot(const std::optional<QString> &userId);
    void _loadCustomConfigs();
    SettingsWrite _saveCustomConfigs();
    QList<SettingsChange> _customConfigChanges() const;

    SettingsStore &_settings;
    BackendSubscriptionService _service;
    UserIdSource _userIdSource;

    bool _loaded = false;
    bool _refreshing = false;
    SharedTask<void> _loadFuture;
    quint64 _loadSerial = 0;
    std::optional<QString> _userId;
    bool _backendKnown = false;
    LocalSubscriptionPlan _activePlan = LocalSubscriptionPlan::none;
    int _daysLeft = 0;
    bool _trialUsed = false;
    bool _trialActive = false;
    int _trialDaysLeft = 0;
    QString _status = QStringLiteral("NONE");
    std::optional<QString> _errorCode;
    std::optional<LocalCustomPlanConfig> _premiumCustomConfig;
    std::optional<LocalCustomPlanConfig> _familyCustomConfig;
    std::optional<LocalCustomPlanConfig> _activePremiumConfig;
    std::optional<LocalCustomPlanConfig> _activeFamilyConfig;
    std::optional<LocalCustomPlanConfig> _currentFamilyLimits;
    bool _premiumSelectionExplicit = false;
    bool _familySelectionExplicit = false;
    SharedTask<void> _refreshFuture;
    // Which refresh the slot holds: a caller empties it only while it holds its own.
    quint64 _refreshSerial = 0;
};

} // namespace tovra
