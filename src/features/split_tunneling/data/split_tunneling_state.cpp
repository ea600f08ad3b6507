/*
 * Holds the split tunnelling configuration in memory, loads and repairs it once, and writes it
 * back after each change. Each change awaits ensureLoaded, builds a new configuration from the
 * current one and hands it to _commit, which stores it in memory, writes the settings and notifies
 * the listeners. Where a change has to check files first, it does so before it reads the
 * configuration, because another change may run while it waits. An application is kept out of both
 * modes at once: adding a rule to one bucket takes it out of the opposite one, and loading removes
 * duplicates left in the stored text.
 */
#include "features/split_tunneling/data/split_tunneling_state.h"

#include "core/split_tunneling/bulk_download_apps.h"
#include "platform/platform_services.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <memory>

namespace tovra {

Q_LOGGING_CATEGORY(lcSplitTunneling, "tovra.split_tunneling")

namespace {

// A static inside a function is built on first use, so it does not depend on the order in which
// other globals are initialised. Handing out the pointer itself lets the tests reset it.
std::unique_ptr<SplitTunnelingState> &instanceSlot()
{
    static std::unique_ptr<SplitTunnelingState> slot;
    return slot;
}

QList<AppSplitRule> withoutAppIds(const QList<AppSplitRule> &rules, const QSet<QString> &ids)
{
    QList<AppSplitRule> kept;
    for (const AppSplitRule &rule : rules) {
        if (!ids.contains(rule.appId)) {
            kept.append(rule);
        }
    }
    return kept;
}

bool holdsAppId(const QList<AppSplitRule> &rules, const QString &appId)
{
    return std::any_of(rules.begin(), rules.end(), [&](const AppSplitRule &rule) { return rule.appId == appId; });
}

QSet<QString> appIdsOf(const QList<AppSplitRule> &rules)
{
    QSet<QString> ids;
    for (const AppSplitRule &rule : rules) {
        ids.insert(rule.appId);
    }
    return ids;
}

// Stable, so applications whose names differ only in case keep their previous order and the list
// does not jump between refreshes.
void sortByDisplayName(QList<InstalledAppEntry> &apps)
{
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledAppEntry &a, const InstalledAppEntry &b) {
        return a.displayName.toLower() < b.displayName.toLower();
    });
}

// The id is left out because the caller has already looked the entry up by it. The seen times and
// the new flag are left out on purpose: they change with each refresh and would make every
// catalogue look different. An absent path equals an empty one.
bool sameCatalogEntry(const InstalledAppEntry &a, const InstalledAppEntry &b)
{
    return a.displayName == b.displayName && a.platform == b.platform
        && a.platformAppId.value_or(QString()) == b.platformAppId.value_or(QString())
        && a.isSystemApp == b.isSystemApp && a.isVisibleToUser == b.isVisibleToUser
        && a.executablePath.value_or(QString()) == b.executablePath.value_or(QString())
        && a.isManualEntry == b.isManualEntry;
}

// Order does not count: A, B equals B, A when the fields agree. A, C against A, B has the same
// size but fails because C is not found.
bool _areInstalledAppCatalogsEquivalent(const QList<InstalledAppEntry> &old, const QList<InstalledAppEntry> &merged)
{
    if (old.size() != merged.size()) {
        return false;
    }
    QHash<QString, InstalledAppEntry> byId;
    for (const auto &entry : old) {
        byId.insert(entry.appId, entry);
    }
    return std::all_of(merged.begin(), merged.end(), [&](const InstalledAppEntry &entry) {
        const auto it = byId.constFind(entry.appId);
        return it != byId.constEnd() && sameCatalogEntry(*it, entry);
    });
}

} // namespace

// Nothing is read here; the stored configuration is loaded by the first ensureLoaded. An empty
// checker selects the default test on the file system.
SplitTunnelingState::SplitTunnelingState(SettingsStore &settings, ExecutableExists executableExists, QObject *parent)
    : ChangeNotifier(parent)
    , _settings(settings)
    , _executableExists(executableExists ? std::move(executableExists) : ExecutableExists(&_defaultWindowsExecutableExists))
{
}

SplitTunnelingState &SplitTunnelingState::instance()
{
    auto &slot = instanceSlot();
    if (!slot) {
        slot = std::make_unique<SplitTunnelingState>(settingsStore());
    }
    return *slot;
}

// The next instance() call builds a fresh state that has loaded nothing. References obtained
// earlier dangle after this.
void SplitTunnelingState::resetInstanceForTests()
{
    instanceSlot().reset();
}

void SplitTunnelingState::setExecutableExists(ExecutableExists executableExists)
{
    _executableExists = executableExists ? std::move(executableExists) : ExecutableExists(&_defaultWindowsExecutableExists);
}

QCoro::Task<bool> SplitTunnelingState::_defaultWindowsExecutableExists(QString path)
{
    // isFile is false for a missing path and for a directory, so a rule pointing at a folder is
    // treated like one whose program is gone.
    co_return QFileInfo(path).isFile();
}

// ---------------------------------------------------------------------------
// Reads

bool SplitTunnelingState::isEnabled() const
{
    // Computed from the rules, not read from the stored isEnabled flag. Accepted direct rules
    // count even when the active mode has no visible rule.
    return !visibleRulesForMode(_config.activeMode).isEmpty() || !BulkDownloadApps::acceptedDirectRules(_config).isEmpty();
}

QList<AppSplitRule> SplitTunnelingState::visibleRulesForMode(SplitTunnelingMode mode) const
{
    return _config.bucketForMode(mode).visibleRules();
}

bool SplitTunnelingState::hasVisibleRule(const QString &appId, SplitTunnelingMode mode) const
{
    return holdsAppId(visibleRulesForMode(mode), appId);
}

QList<AppSplitRule> SplitTunnelingState::pendingRecommendedRulesForMode(SplitTunnelingMode mode) const
{
    return _config.bucketForMode(mode).pendingRecommendedRules;
}

bool SplitTunnelingState::hasPendingRecommendedUpdateForMode(SplitTunnelingMode mode) const
{
    return _config.bucketForMode(mode).hasPendingRecommendedUpdate();
}

// ---------------------------------------------------------------------------
// Loading

QCoro::Task<void> SplitTunnelingState::ensureLoaded()
{
    // Callers arriving while a load runs await the same run, so the settings are read and repaired
    // once. A configuration already loaded returns without waiting.
    if (!_loaded) {
        // A failed run is not kept: the connect path calls this, and a failure that
        // stuck would fail every connect until the process ends.
        if (!_loadInFlight.isValid() || _loadInFlight.hasFailed()) {
            _loadInFlight = SharedTask<void>(_loadInternal());
        }
        // A copy of its own, because _loadInternal clears the member before it finishes and the
        // awaiting caller still needs the task.
        const SharedTask<void> run = _loadInFlight;
        co_await run;
    }
}

QCoro::Task<void> SplitTunnelingState::_loadInternal()
{
    const std::optional<QString> stored = _settings.getString(QString::fromLatin1(storageKey));
    // Stays in place when nothing is stored, when the text is blank and when parsing throws.
    SplitTunnelingConfig config = SplitTunnelingConfig::initial();
    std::optional<QString> unreadable;
    if (stored && !stored->trimmed().isEmpty()) {
        try {
            config = SplitTunnelingConfig::fromRawJson(*stored);
        } catch (const std::exception &error) {
            qCWarning(lcSplitTunneling) << "stored split tunnelling configuration cannot be read, starting empty:"
                                        << error.what();
            unreadable = *stored;
        }
    }

    Repair repaired = co_await _repairWindowsRulesIfNeeded(config);
    // Runs after the path repair, so that a rule of the active mode whose program no longer exists
    // is already gone and cannot push out a working rule of the other mode.
    const Repair crossMode = _repairCrossModeDuplicateRulesIfNeeded(repaired.config);
    const bool changed = repaired.changed || crossMode.changed;

    // Set before _save, which needs it to back up the unreadable text ahead of the overwrite. If
    // the repairs change nothing, the stored text stays untouched until the next change. From here
    // to the end nothing suspends, so no other coroutine sees a half-loaded state.
    _unreadableStoredText = unreadable;
    _config = crossMode.config;
    if (changed) {
        // The repaired rules are what this run uses; a file that does not take them
        // is reported, and the next change writes them along.
        (void)_save();
    }
    // Set before the listeners run: one that calls ensureLoaded again would otherwise wait for the
    // very run that is notifying it.
    _loaded = true;
    _loadInFlight = {};
    notifyListeners();
}

QCoro::Task<QList<AppSplitRule>> SplitTunnelingState::_repairRules(QList<AppSplitRule> rules,
                                                                   QHash<QString, InstalledAppEntry> installed,
                                                                   bool *changed)
{
    QList<AppSplitRule> repaired;
    for (const AppSplitRule &rule : rules) {
        // The path is sought in three places: the rule's executable path, its platform id, and the
        // installed application with the same id. The first that yields a path wins, even if that
        // file turns out to be missing.
        std::optional<QString> path = normalizeWindowsExecutablePath(rule.executablePath);
        if (!path) {
            path = normalizeWindowsExecutablePath(rule.platformAppId);
        }
        if (!path) {
            const auto it = installed.constFind(rule.appId);
            if (it != installed.constEnd()) {
                path = windowsExecutablePathForApp(*it);
            }
        }
        // Without a path the check is skipped and the rule counts as missing, so it is dropped
        // from the list and reported through the changed flag.
        const bool exists = path && co_await _executableExists(*path);
        if (!exists) {
            *changed = true;
        } else if (rule.executablePath == path && rule.platformAppId == path) {
            repaired.append(rule);
        } else {
            // Both fields receive the one path that was found. A rule with only a platform id of
            // "C:\A\a.exe" leaves with the same text as its executable path, and the configuration
            // counts as changed.
            AppSplitRule fixed = rule;
            fixed.executablePath = path;
            fixed.platformAppId = path;
            repaired.append(fixed);
            *changed = true;
        }
    }
    co_return repaired;
}

QCoro::Task<SplitTunnelingState::Repair> SplitTunnelingState::_repairWindowsRulesIfNeeded(SplitTunnelingConfig config)
{
    QHash<QString, InstalledAppEntry> installed;
    for (const auto &entry : config.installedApps) {
        installed.insert(entry.appId, entry);
    }
    // One flag for all six lists. _repairRules sets it to true and does not clear it, so a later
    // clean list cannot hide an earlier repair. The pointer stays valid because this coroutine's
    // frame waits for each call.
    bool changed = false;
    // Works on copies of both buckets, so the configuration is replaced only when something was
    // repaired.
    SplitRuleBucket buckets[2] = {config.includeApps, config.excludeApps};
    for (SplitRuleBucket &bucket : buckets) {
        bucket.userRules = co_await _repairRules(bucket.userRules, installed, &changed);
        bucket.recommendedRules = co_await _repairRules(bucket.recommendedRules, installed, &changed);
        bucket.pendingRecommendedRules = co_await _repairRules(bucket.pendingRecommendedRules, installed, &changed);
    }
    Repair result{config, changed};
    if (changed) {
        result.config.includeApps = buckets[0];
        result.config.excludeApps = buckets[1];
        // Recomputed because the repair may have dropped the last visible rule of the active mode.
        result.config.isEnabled = !result.config.bucketForMode(config.activeMode).visibleRules().isEmpty();
    }
    co_return result;
}

SplitTunnelingState::Repair SplitTunnelingState::_repairCrossModeDuplicateRulesIfNeeded(const SplitTunnelingConfig &config)
{
    // The active mode wins. With include active and "telegram" visible in both buckets, the
    // exclude bucket loses it, its pending rule included. Ids that are not visible in both are
    // left alone.
    const SplitTunnelingMode other = oppositeSplitTunnelingMode(config.activeMode);
    const QSet<QString> activeIds = appIdsOf(config.bucketForMode(config.activeMode).visibleRules());
    QSet<QString> duplicates;
    for (const AppSplitRule &rule : config.bucketForMode(other).visibleRules()) {
        if (activeIds.contains(rule.appId)) {
            duplicates.insert(rule.appId);
        }
    }
    if (duplicates.isEmpty()) {
        return {config, false};
    }
    return {_setBucketForMode(config, other, _bucketWithoutAppIds(config.bucketForMode(other), duplicates)), true};
}

// ---------------------------------------------------------------------------
// Helpers

SplitRuleBucket SplitTunnelingState::_bucketWithoutAppIds(const SplitRuleBucket &bucket, const QSet<QString> &ids)
{
    if (ids.isEmpty()) {
        return bucket;
    }
    // Only ids that had a recommended rule are noted as dismissed, so that accepting pending
    // recommendations later does not bring them back. A rule the user added simply disappears.
    QStringList removed;
    for (const AppSplitRule &rule : bucket.recommendedRules) {
        if (ids.contains(rule.appId) && !removed.contains(rule.appId)) {
            removed.append(rule.appId);
        }
    }
    QStringList dismissed = bucket.dismissedRecommendedRuleIds;
    for (const QString &id : removed) {
        if (!dismissed.contains(id)) {
            dismissed.append(id);
        }
    }
    return bucket.copyWith({
        .userRules = withoutAppIds(bucket.userRules, ids),
        .recommendedRules = withoutAppIds(bucket.recommendedRules, ids),
        .pendingRecommendedRules = withoutAppIds(bucket.pendingRecommendedRules, ids),
        .dismissedRecommendedRuleIds = dismissed,
    });
}

// Returns a copy with one bucket replaced; the rules of the other mode pass through untouched.
SplitTunnelingConfig SplitTunnelingState::_setBucketForMode(const SplitTunnelingConfig &config, SplitTunnelingMode mode,
                                                            const SplitRuleBucket &bucket)
{
    return mode == SplitTunnelingMode::includeToVpn ? config.copyWith({.includeApps = bucket})
                                                    : config.copyWith({.excludeApps = bucket});
}

bool SplitTunnelingState::_moveAppOutOfOppositeBucket(SplitTunnelingConfig &config, const QString &appId,
                                                      SplitTunnelingMode mode)
{
    const SplitTunnelingMode opposite = oppositeSplitTunnelingMode(mode);
    // This may refer into config, so it must not be read once config has been assigned below.
    const SplitRuleBucket &bucket = config.bucketForMode(opposite);
    // The result tells the caller whether config changed. addUserAppRule relies on it to save a
    // move even when the target rule already exists.
    if (!holdsAppId(bucket.visibleRules(), appId) && !holdsAppId(bucket.pendingRecommendedRules, appId)) {
        return false;
    }
    config = _setBucketForMode(config, opposite, _bucketWithoutAppIds(bucket, {appId}));
    return true;
}

// Gives an application ready to become a rule, with the same path in both fields, or nothing when
// no path can be found or the file does not exist. The parameter is a copy because the check may
// suspend.
QCoro::Task<std::optional<InstalledAppEntry>> SplitTunnelingState::_normalizeAppForCurrentPlatform(InstalledAppEntry app)
{
    std::optional<InstalledAppEntry> result;
    const std::optional<QString> path = windowsExecutablePathForApp(app);
    if (path && co_await _executableExists(*path)) {
        if (app.executablePath == path && app.platformAppId == path) {
            result = app;
        } else {
            result = app.copyWith({.platformAppId = path, .executablePath = path});
        }
    }
    co_return result;
}

QString SplitTunnelingState::_displayNameFromExecutablePath(const QString &path)
{
    QString name = path.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without a slash lastIndexOf gives -1, so the whole text is kept: "C:\Games\Foo.EXE" and
    // "Foo.exe" both end as "Foo". A path ending in a slash leaves nothing and gets the fallback
    // name.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        name.chop(4);
    }
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("Manual app") : name;
}

QString SplitTunnelingState::_manualAppIdFromPath(const QString &path)
{
    // "C:\Games\My App.exe" becomes "manual_c_games_my_app_exe": lower case, with each run of
    // other characters as one underscore. The same path typed in another case or with forward
    // slashes gives the same id, so adding it again replaces the entry.
    const QString lower = path.trimmed().toLower();
    QString slug;
    for (const QChar c : lower) {
        const char16_t u = c.unicode();
        // Latin letters, digits and the Russian letters, with U+0451 named separately because it
        // lies outside the range а-я.
        const bool kept = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || (u >= 0x0430 && u <= 0x044F) || u == 0x0451;
        if (kept) {
            slug.append(c);
        } else if (!slug.endsWith(QLatin1Char('_'))) {
            slug.append(QLatin1Char('_'));
        }
    }
    while (slug.startsWith(QLatin1Char('_'))) {
        slug.remove(0, 1);
    }
    while (slug.endsWith(QLatin1Char('_'))) {
        slug.chop(1);
    }
    // A path with no kept character at all still gets an id.
    return slug.isEmpty() ? QStringLiteral("manual_app") : QStringLiteral("manual_") + slug;
}

SettingsWrite SplitTunnelingState::_save()
{
    // The backup comes first, since the second write replaces the only stored copy of that text.
    return writeSettings([this] {
        // A text this version could not read is kept once, so an overwrite never loses it.
        if (_unreadableStoredText) {
            _settings.setString(QString::fromLatin1(unreadableBackupKey), *_unreadableStoredText);
            _unreadableStoredText.reset();
        }
        _settings.setString(QString::fromLatin1(storageKey), _config.toRawJson());
    });
}

SettingsWrite SplitTunnelingState::_commit(const SplitTunnelingConfig &config, bool notify)
{
    // Memory changes before the write and is not rolled back if the write fails; the returned
    // SettingsWrite carries the outcome to the caller. Listeners are told last, so they read the
    // new configuration.
    _config = config;
    const SettingsWrite write = _save();
    if (notify) {
        notifyListeners();
    }
    return write;
}

// ---------------------------------------------------------------------------
// Changes

QCoro::Task<SettingsWrite> SplitTunnelingState::setActiveMode(SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    // Both buckets keep their rules; only the choice between them changes.
    const SettingsWrite write = _commit(_config.copyWith({.activeMode = mode}));
    co_return write;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::addUserAppRule(InstalledAppEntry app, SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    // Returned as it is when nothing is committed: the application has no existing executable, or
    // its rule is already visible and nothing had to be moved.
    SettingsWrite write;
    const std::optional<InstalledAppEntry> prepared = co_await _normalizeAppForCurrentPlatform(app);
    if (prepared) {
        // Copied after the file check above. A copy taken before it could overwrite a change made
        // while the check was waiting.
        SplitTunnelingConfig next = _config;
        const bool moved = _moveAppOutOfOppositeBucket(next, prepared->appId, mode);
        const SplitRuleBucket &bucket = next.bucketForMode(mode);
        if (!holdsAppId(bucket.visibleRules(), prepared->appId)) {
            QStringList dismissed = bucket.dismissedRecommendedRuleIds;
            // Adding the application by hand overrides an earlier dismissal of its recommendation.
            dismissed.removeOne(prepared->appId);
            QList<AppSplitRule> userRules = bucket.userRules;
            userRules.append(AppSplitRule::fromInstalledApp(*prepared, SplitRuleSource::user));
            next = _setBucketForMode(next, mode,
                                     bucket.copyWith({.userRules = userRules, .dismissedRecommendedRuleIds = dismissed}));
            write = _commit(next);
        } else if (moved) {
            write = _commit(next);
        }
    }
    co_return write;
}

QCoro::Task<InstalledAppEntry> SplitTunnelingState::addManualInstalledApp(QString displayName, QString executablePath)
{
    co_await ensureLoaded();
    const QString path = executablePath.trimmed();
    QString name = displayName.trimmed();
    if (name.isEmpty()) {
        name = _displayNameFromExecutablePath(executablePath);
    }
    // The id comes from the path alone, so the same program under a new display name updates its
    // entry instead of adding a second one.
    const QString id = _manualAppIdFromPath(executablePath);
    const SplitDateTime now = SplitDateTime::now();

    InstalledAppEntry entry;
    entry.appId = id;
    entry.displayName = name;
    entry.platform = QStringLiteral("windows");
    entry.platformAppId = path;
    entry.executablePath = path;
    entry.isSystemApp = false;
    entry.isVisibleToUser = true;
    entry.firstSeenAt = now;
    entry.lastSeenAt = now;
    entry.isNewSinceLastRefresh = false;
    entry.isManualEntry = true;

    QList<InstalledAppEntry> installed;
    for (const auto &existing : _config.installedApps) {
        if (existing.appId == id) {
            // An entry of the same id is replaced but keeps the time it was first seen.
            entry.firstSeenAt = existing.firstSeenAt;
        } else {
            installed.append(existing);
        }
    }
    installed.append(entry);
    sortByDisplayName(installed);
    // Only the list of applications: the rule that follows carries it, and says when
    // the file did not take it.
    (void)_commit(_config.copyWith({.installedApps = installed}));
    co_return entry;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::removeAppRule(QString appId, SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    SettingsWrite write;
    const SplitRuleBucket &bucket = _config.bucketForMode(mode);
    const QSet<QString> ids{appId};
    QStringList dismissed = bucket.dismissedRecommendedRuleIds;
    // Only removing a recommended rule is remembered as a dismissal; removing a user rule leaves
    // no trace.
    if (holdsAppId(bucket.recommendedRules, appId) && !dismissed.contains(appId)) {
        dismissed.append(appId);
    }
    write = _commit(_setBucketForMode(_config, mode,
                    bucket.copyWith({
                        .userRules = withoutAppIds(bucket.userRules, ids),
                        .recommendedRules = withoutAppIds(bucket.recommendedRules, ids),
                        .pendingRecommendedRules = withoutAppIds(bucket.pendingRecommendedRules, ids),
                        .dismissedRecommendedRuleIds = dismissed,
                    })));
    co_return write;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::clearRulesForMode(SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    SettingsWrite write;
    const SplitRuleBucket &bucket = _config.bucketForMode(mode);
    // An already empty bucket causes no write and no notification. Otherwise the dismissals go
    // too, so recommendations refused earlier can be accepted again.
    if (!bucket.userRules.isEmpty() || !bucket.recommendedRules.isEmpty() || !bucket.pendingRecommendedRules.isEmpty()) {
        write = _commit(_setBucketForMode(_config, mode,
                        bucket.copyWith({
                            .userRules = QList<AppSplitRule>(),
                            .recommendedRules = QList<AppSplitRule>(),
                            .pendingRecommendedRules = QList<AppSplitRule>(),
                            .dismissedRecommendedRuleIds = QStringList(),
                            .clearLastRecommendedVersionApplied = true,
                            .clearPendingRecommendedVersion = true,
                        })));
    }
    co_return write;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::resetAll()
{
    co_await ensureLoaded();
    // Replaces the whole configuration, so the application list and the discovery record go along
    // with the rules of both modes.
    const SettingsWrite write = _commit(SplitTunnelingConfig::initial());
    co_return write;
}

QCoro::Task<bool> SplitTunnelingState::refreshInstalledAppsCatalog(QList<InstalledAppEntry> discovered)
{
    co_await ensureLoaded();
    const SplitDateTime now = SplitDateTime::now();
    // Refers to the current configuration. Nothing suspends between here and the commit, so the
    // list cannot change underneath, and it is not read after the commit.
    const QList<InstalledAppEntry> &old = _config.installedApps;
    QHash<QString, InstalledAppEntry> oldById;
    for (const auto &entry : old) {
        oldById.insert(entry.appId, entry);
    }

    QList<InstalledAppEntry> merged;
    QSet<QString> mergedIds;
    for (const auto &found : discovered) {
        const auto previous = oldById.constFind(found.appId);
        const bool known = previous != oldById.constEnd();
        InstalledAppEntry entry = found;
        // Discovery may find an application without its paths; what an earlier run knew is kept
        // rather than lost.
        if (!entry.platformAppId && known) {
            entry.platformAppId = previous->platformAppId;
        }
        if (!entry.executablePath && known) {
            entry.executablePath = previous->executablePath;
        }
        entry.firstSeenAt = known ? previous->firstSeenAt : now;
        entry.lastSeenAt = now;
        // New means the id was absent from the previous list. An application found a second time
        // loses the mark and keeps its first seen time.
        entry.isNewSinceLastRefresh = !known;
        // Once manual, an entry stays manual even when discovery finds it too, so it also survives
        // a later run that misses it.
        entry.isManualEntry = found.isManualEntry || (known && previous->isManualEntry);
        merged.append(entry);
        mergedIds.insert(entry.appId);
    }
    // Executables the user chose by hand stay even when discovery cannot see them.
    for (const auto &entry : old) {
        if (entry.isManualEntry && !mergedIds.contains(entry.appId)) {
            merged.append(entry.copyWith({.lastSeenAt = now, .isNewSinceLastRefresh = false}));
        }
    }
    sortByDisplayName(merged);
    QStringList newIds;
    for (const auto &entry : merged) {
        if (entry.isNewSinceLastRefresh) {
            newIds.append(entry.appId);
        }
    }

    bool changed = false;
    // When only times or marks differ, just the discovery record is updated, and without a
    // notification, so open screens do not rebuild for nothing. The stored entries then keep their
    // older seen times.
    if (_areInstalledAppCatalogsEquivalent(old, merged)) {
        (void)_commit(_config.copyWith({.discovery = _config.discovery.copyWith(now, {})}), false);
    } else {
        // A catalog the file does not take is found again; its failure is the file's notice.
        (void)_commit(_config.copyWith({.installedApps = merged, .discovery = _config.discovery.copyWith(now, newIds)}));
        changed = true;
    }
    co_return changed;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::applyReviewedRecommendedApps(QList<InstalledAppEntry> apps,
                                                                             SplitTunnelingMode mode, QString version)
{
    co_await ensureLoaded();
    SettingsWrite write;
    QList<InstalledAppEntry> prepared;
    for (const auto &app : apps) {
        // All file checks finish before the configuration is copied below; applications that fail
        // them are left out, and if none remains nothing is written.
        if (auto ready = co_await _normalizeAppForCurrentPlatform(app)) {
            prepared.append(*ready);
        }
    }
    if (!prepared.isEmpty()) {
        SplitTunnelingConfig next = _config;
        QSet<QString> ids;
        for (const auto &app : prepared) {
            ids.insert(app.appId);
        }
        for (const auto &app : prepared) {
            // The moves come before the target bucket is taken, because each one replaces next as
            // a whole.
            _moveAppOutOfOppositeBucket(next, app.appId, mode);
        }
        const SplitRuleBucket &bucket = next.bucketForMode(mode);
        QSet<QString> visible = appIdsOf(bucket.visibleRules());
        QList<AppSplitRule> recommended = bucket.recommendedRules;
        for (const auto &app : prepared) {
            // A rule already held but dismissed comes back into force below, as is.
            if (visible.contains(app.appId) || holdsAppId(bucket.recommendedRules, app.appId)) {
                continue;
            }
            recommended.append(AppSplitRule::fromInstalledApp(app, SplitRuleSource::recommended));
            // Keeps a second application with the same id in this batch from adding another rule.
            visible.insert(app.appId);
        }
        const QList<AppSplitRule> pending = withoutAppIds(bucket.pendingRecommendedRules, ids);
        QStringList dismissed;
        for (const QString &id : bucket.dismissedRecommendedRuleIds) {
            // Dropping the reviewed ids from the dismissals is what brings a held but dismissed
            // rule back into force.
            if (!ids.contains(id)) {
                dismissed.append(id);
            }
        }
        next = _setBucketForMode(next, mode,
                                 bucket.copyWith({
                                     .recommendedRules = recommended,
                                     .pendingRecommendedRules = pending,
                                     .dismissedRecommendedRuleIds = dismissed,
                                     .lastRecommendedVersionApplied = version,
                                     .clearPendingRecommendedVersion = pending.isEmpty(),
                                 }));
        write = _commit(next);
    }
    co_return write;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::acceptPendingRecommendedApps(SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    SettingsWrite write;
    const SplitRuleBucket &bucket = _config.bucketForMode(mode);
    if (!bucket.pendingRecommendedRules.isEmpty()) {
        const QSet<QString> heldBefore = appIdsOf(bucket.recommendedRules);
        QList<AppSplitRule> recommended = bucket.recommendedRules;
        for (const AppSplitRule &rule : bucket.pendingRecommendedRules) {
            // A pending rule that was dismissed or is already held is not added, yet it leaves the
            // pending list with the others.
            if (!bucket.dismissedRecommendedRuleIds.contains(rule.appId) && !heldBefore.contains(rule.appId)) {
                recommended.append(rule);
            }
        }
        write = _commit(_setBucketForMode(_config, mode,
                        bucket.copyWith({
                            .recommendedRules = recommended,
                            .pendingRecommendedRules = QList<AppSplitRule>(),
                            .lastRecommendedVersionApplied = bucket.pendingRecommendedVersion,
                            .clearPendingRecommendedVersion = true,
                        })));
    }
    co_return write;
}

QCoro::Task<SettingsWrite> SplitTunnelingState::dismissPendingRecommendedApps(SplitTunnelingMode mode)
{
    co_await ensureLoaded();
    SettingsWrite write;
    const SplitRuleBucket &bucket = _config.bucketForMode(mode);
    // Drops the offer without touching the dismissed ids, so refusing an update does not bar these
    // applications from a later one.
    write = _commit(_setBucketForMode(_config, mode,
                    bucket.copyWith({
                        .pendingRecommendedRules = QList<AppSplitRule>(),
                        .clearPendingRecommendedVersion = true,
                    })));
    co_return write;
}

} // namespace tovra
