#pragma once

#include "core/split_tunneling/split_rules_source.h"
#include "core/split_tunneling/split_tunneling_config.h"
#include "core/storage/settings_write.h"
#include "engine/async/shared_task.h"
#include "engine/change_notifier.h"
#include "platform/settings_store.h"

#include <QList>
#include <QLoggingCategory>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tovra {

Q_DECLARE_LOGGING_CATEGORY(lcSplitTunneling)

// The one holder and writer of the split-tunnelling configuration. Loads once,
// repairs what the computer no longer backs (missing executables, an application
// in both modes), and tells its listeners after every change.
class SplitTunnelingState : public ChangeNotifier, public SplitRulesSource {
    Q_OBJECT
public:
    using ExecutableExists = std::function<QCoro::Task<bool>(QString path)>;

    static constexpr const char *storageKey = "split_tunneling_config_v1";
    // Where a stored text that could not be read is kept before it is first overwritten.
    static constexpr const char *unreadableBackupKey = "split_tunneling_config_v1.unreadable";

    // `executableExists` defaults to a file test on the path.
    explicit SplitTunnelingState(SettingsStore &settings, ExecutableExists executableExists = {},
                                 QObject *parent = nullptr);

    // The process-wide store, built on first use on the installed settings store.
    static SplitTunnelingState &instance();
    // Drops the process-wide store so that the next instance() builds a fresh one.
    static void resetInstanceForTests();

    // Reads; they never wait. Before the first load they see the initial configuration.
    const SplitTunnelingConfig &config() const override { return _config; }
    bool loaded() const override { return _loaded; }
    bool isEnabled() const;
    QList<AppSplitRule> visibleRulesForMode(SplitTunnelingMode mode) const;
    QList<AppSplitRule> visibleIncludeAppRules() const { return _config.includeApps.visibleRules(); }
    QList<AppSplitRule> visibleExcludeAppRules() const { return _config.excludeApps.visibleRules(); }
    bool hasVisibleRule(const QString &appId, SplitTunnelingMode mode) const;
    QList<AppSplitRule> pendingRecommendedRulesForMode(SplitTunnelingMode mode) const;
    bool hasPendingRecommendedUpdateForMode(SplitTunnelingMode mode) const;

    void setExecutableExists(ExecutableExists executableExists);

    // Loads once; callers share a load in flight. A failed load is tried again by the
    // next call, so one bad moment does not disable split tunnelling for the process.
    QCoro::Task<void> ensureLoaded() override;
    QMetaObject::Connection addListener(QObject *context, std::function<void()> listener) override
    {
        return ChangeNotifier::addListener(context, std::move(listener));
    }

    // Each change is in force at once and the listeners hear of it; its result says
    // whether the settings file took it. One the file does not take holds for this
    // run and reports the file, and never throws. A change that finds nothing to do
    // is saved. A load whose repair the file does not take succeeds with the
    // repaired rules.
    QCoro::Task<SettingsWrite> setActiveMode(SplitTunnelingMode mode);
    QCoro::Task<SettingsWrite> addUserAppRule(InstalledAppEntry app, SplitTunnelingMode mode);
    QCoro::Task<InstalledAppEntry> addManualInstalledApp(QString displayName, QString executablePath);
    QCoro::Task<SettingsWrite> removeAppRule(QString appId, SplitTunnelingMode mode);
    QCoro::Task<SettingsWrite> clearRulesForMode(SplitTunnelingMode mode);
    QCoro::Task<SettingsWrite> resetAll();
    // Merges a discovery result; true when the list of installed applications changed.
    // A catalog the file does not take is only reported: it is found again.
    QCoro::Task<bool> refreshInstalledAppsCatalog(QList<InstalledAppEntry> discovered);
    QCoro::Task<SettingsWrite> applyReviewedRecommendedApps(QList<InstalledAppEntry> apps, SplitTunnelingMode mode,
                                                            QString version);
    QCoro::Task<SettingsWrite> acceptPendingRecommendedApps(SplitTunnelingMode mode);
    QCoro::Task<SettingsWrite> dismissPendingRecommendedApps(SplitTunnelingMode mode);

private:
    static QCoro::Task<bool> _defaultWindowsExecutableExists(QString path);
    static SplitRuleBucket _bucketWithoutAppIds(const SplitRuleBucket &bucket, const QSet<QString> &ids);
    static QString _displayNameFromExecutablePath(const QString &path);
    static QString _manualAppIdFromPath(const QString &path);

    struct Repair {
        SplitTunnelingConfig config;
        bool changed = false;
    };

    QCoro::Task<void> _loadInternal();
    QCoro::Task<Repair> _repairWindowsRulesIfNeeded(SplitTunnelingConfig config);
    QCoro::Task<QList<AppSplitRule>> _repairRules(QList<AppSplitRule> rules,
                                                  QHash<QString, InstalledAppEntry> installed, bool *changed);
    static Repair _repairCrossModeDuplicateRulesIfNeeded(const SplitTunnelingConfig &config);
    QCoro::Task<std::optional<InstalledAppEntry>> _normalizeAppForCurrentPlatform(InstalledAppEntry app);
    static SplitTunnelingConfig _setBucketForMode(const SplitTunnelingConfig &config, SplitTunnelingMode mode,
                                                  const SplitRuleBucket &bucket);
    // Takes the application out of the opposite mode's bucket; false when it was not there.
    static bool _moveAppOutOfOppositeBucket(SplitTunnelingConfig &config, const QString &appId,
                                            SplitTunnelingMode mode);

    SettingsWrite _save();
    // Puts `config` in force, writes it, and tells the listeners (when `notify`) even
    // if the file did not take it: the application acts on the new value either way.
    SettingsWrite _commit(const SplitTunnelingConfig &config, bool notify = true);

    SettingsStore &_settings;
    ExecutableExists _executableExists;
    SplitTunnelingConfig _config;
    bool _loaded = false;
    SharedTask<void> _loadInFlight;
    std::optional<QString> _unreadableStoredText;
};

} // namespace tovra
