/*
 * Keeps one user's plan, trial days and saved plan configurations in memory and tells listeners
 * when they change. ensureLoaded() reads the saved configurations and then runs refresh(), which
 * applies the user's cached snapshot, asks the backend, and applies and caches the answer. Loads
 * and refreshes each have a shared slot, so callers that arrive together wait for the same run.
 * The user can change during any co_await, so the id is read again after a backend call and an
 * answer for someone else is dropped. Settings writes may fail without undoing what is already in
 * force in memory.
 */
#include "features/subscription/data/local_access_state.h"

#include "app/app_strings.h"
#include "core/api/backend_error_message.h"
#include "core/api/json_fields.h"
#include "core/storage/settings_write.h"
#include "engine/async/scheduler.h"
#include "features/auth/data/auth_local_session.h"
#include "features/subscription/data/start_gate.h"
#include "features/subscription/data/subscription_data_errors.h"
#include "platform/bounded_json.h"
#include "platform/platform_services.h"

#include <algorithm>
#include <cmath>

namespace tovra {

Q_LOGGING_CATEGORY(lcAccess, "tovra.access")

namespace {

using Json = nlohmann::ordered_json;
namespace fields = json_fields;

// Owned through this raw pointer: instance() fills it on first use and only
// resetInstanceForTests() deletes it, so in a normal run the object lives until the process ends.
LocalAccessState *g_instance = nullptr;

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Two missing ids compare equal, so staying signed out is no change of user, while a missing id
// and an empty string differ.
bool sameUser(const std::optional<QString> &a, const std::optional<QString> &b)
{
    return a == b;
}

// Tasks start at once, so the work is made only after the gate has opened.
QCoro::Task<void> gated(StartGate gate, std::function<QCoro::Task<void>()> work)
{
    // The gate and the work are parameters held in this coroutine's frame, so the callable stays
    // alive until the task it made has ended.
    co_await gate;
    co_await work();
}

// The match is exact and case-sensitive: any other text gives none, and hasActiveSubscription() is
// then false even with an ACTIVE status.
LocalSubscriptionPlan planFromText(const QString &plan)
{
    if (plan == QLatin1String("PREMIUM")) {
        return LocalSubscriptionPlan::premium;
    }
    if (plan == QLatin1String("FAMILY")) {
        return LocalSubscriptionPlan::family;
    }
    return LocalSubscriptionPlan::none;
}

// A stored integer within the int range (the bounds applied later decide the rest).
int storedInt(SettingsStore &store, const char *name, int fallback)
{
    // The clamp is done on 64 bits before narrowing, so a stored 5000000000 becomes 1000000 and
    // not a wrapped int. A missing key gives the fallback.
    return int(std::clamp<qint64>(store.getInt(QString::fromLatin1(name)).value_or(fallback), -1000000, 1000000));
}

int ceilDiv(int value, int divisor)
{
    // Rounds a positive quotient up: 10 devices over 4 accounts is 2.5 and gives 3. The divisor
    // must not be zero; the caller checks that the limits are positive first.
    return int(std::ceil(double(value) / double(divisor)));
}

} // namespace

// The settings store is held by reference and not owned, so it must outlive this object.
LocalAccessState::LocalAccessState(SettingsStore &settings, BackendHttpClientOptions clientOptions,
                                   UserIdSource userIdSource, QObject *parent)
    : ChangeNotifier(parent)
    , _settings(settings)
    , _service(std::move(clientOptions))
    , _userIdSource(std::move(userIdSource))
{
    // Calling an empty std::function throws, so a missing source is replaced before anything can
    // ask for the user.
    if (!_userIdSource) {
        _userIdSource = [] { return AuthLocalSession::getCurrentUserId(); };
    }
}

LocalAccessState &LocalAccessState::instance()
{
    if (!g_instance) {
        g_instance = new LocalAccessState(settingsStore());
    }
    return *g_instance;
}

void LocalAccessState::resetInstanceForTests()
{
    // The pointer is already null when the destructor runs, and deleting null does nothing if no
    // instance was built.
    delete std::exchange(g_instance, nullptr);
}

QString LocalAccessState::_snapshotKey(const QString &userId)
{
    // Every user has a separate entry: id "42" is stored under "subscription_snapshot_v1:42", so
    // changing accounts does not overwrite the other user's copy.
    return key(kSnapshotKeyPrefix) + userId;
}

// --- getters -----------------------------------------------------------------

bool LocalAccessState::hasActiveSubscription() const
{
    // All three must hold: an ACTIVE status with 0 days left gives no subscription, which matters
    // when the day count was cut down for a cached snapshot.
    return _activePlan != LocalSubscriptionPlan::none && _daysLeft >= 1 && _status == QLatin1String("ACTIVE");
}

bool LocalAccessState::hasAccess() const
{
    return hasActiveSubscription() || (_trialActive && _trialDaysLeft > 0);
}

bool LocalAccessState::canActivateTrial() const
{
    // The trial is offered only on settled knowledge. With cached rights but a failed refresh,
    // _backendKnown is true and _errorCode is set, so the answer is still no; while a refresh
    // runs, the rights may be about to change.
    if (!_backendKnown || _errorCode || _refreshing || _trialUsed || _trialActive) {
        return false;
    }
    // A Premium subscriber may add the trial days; a Family subscriber may not.
    return !hasActiveSubscription() || _activePlan == LocalSubscriptionPlan::premium;
}

QString LocalAccessState::accessErrorText() const
{
    const bool russian = currentAppLanguageIsRussian();
    // Only the code is kept from a failure, so it is wrapped again with status 0 and no message
    // for the lookup. With no error recorded, ACCESS_UNAVAILABLE stands in, so the caller gets a
    // text in that case too.
    const BackendApiException error(0, _errorCode.value_or(QStringLiteral("ACCESS_UNAVAILABLE")), QString());
    const QString fallback = russian
        ? QStringLiteral("Не удалось проверить подписку. Проверьте интернет и попробуйте ещё раз.")
        : translateCurrentAppString(
              QStringLiteral("Could not check your subscription. Check your internet connection and try again."));
    return backendErrorMessage(error, fallback, russian);
}

// --- loading and refreshing ----------------------------------------------------

QCoro::Task<std::optional<QString>> LocalAccessState::_currentUserId()
{
    // The source is asked anew on every call and nothing is remembered, because callers compare
    // the ids from before and after a wait.
    QCoro::Task<std::optional<QString>> read = _userIdSource();
    std::optional<QString> id = co_await std::move(read);
    co_return id;
}

QCoro::Task<void> LocalAccessState::ensureLoaded()
{
    // A finished load counts only for the user it was made for; when the id has changed since, the
    // load runs again.
    if (_loaded) {
        // Named first: g++ 12 loses the value of a co_await inside a call's arguments.
        const std::optional<QString> current = co_await _currentUserId();
        if (sameUser(_userId, current)) {
            co_return;
        }
    }
    if (!_loadFuture.isValid()) {
        // The gate holds the work back until the slot and its serial are set. Without it the work
        // could run its first steps, or even finish, while the slot still looked empty, and a
        // nested call would start a second load.
        StartGate gate;
        _loadFuture = SharedTask<void>(gated(gate, [this] { return _loadInternal(); }));
        ++_loadSerial;
        gate.release();
    }
    // Local copies, because the members may already describe a later load when this caller wakes.
    const SharedTask<void> load = _loadFuture;
    const quint64 serial = _loadSerial;
    // The slot is emptied however the load ended, so a load that failed on the
    // settings store is tried again by the next caller instead of being joined for ever.
    std::exception_ptr failure;
    try {
        co_await load;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the load this caller waited for may be emptied. Say A and B wait on load 1: A wakes and
    // empties the slot, a new caller starts load 2, then B wakes with serial 1, sees 2 and leaves
    // the slot alone.
    if (serial == _loadSerial && _loadFuture.isValid()) {
        _loadFuture = SharedTask<void>();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> LocalAccessState::_loadInternal()
{
    // Comes before the refresh, so a settings store that fails here ends the load before the
    // backend is asked.
    _loadCustomConfigs();
    // With false a backend failure does not throw, so the load also completes offline, with the
    // reason left in _errorCode.
    co_await refresh(false);
    _loaded = true;
    notifyListeners();
}

QCoro::Task<void> LocalAccessState::refresh(bool throwOnError)
{
    // Works as in ensureLoaded(): the first caller fills the slot behind a gate, later ones join
    // it, and the serial decides who may empty it.
    if (!_refreshFuture.isValid()) {
        StartGate gate;
        _refreshFuture = SharedTask<void>(gated(gate, [this] { return _refreshInternal(); }));
        ++_refreshSerial;
        gate.release();
    }
    const SharedTask<void> current = _refreshFuture;
    const quint64 serial = _refreshSerial;
    std::exception_ptr failure;
    try {
        co_await current;
    } catch (...) {
        failure = std::current_exception();
    }
    // Another caller may already have started the next refresh in this slot; that one stays.
    if (serial == _refreshSerial && _refreshFuture.isValid()) {
        _refreshFuture = SharedTask<void>();
    }
    // The shared run ends with the same failure for everyone, and each caller decides here whether
    // to pass it on, so a quiet caller and a throwing one can share a run.
    if (failure && throwOnError) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> LocalAccessState::refreshAfterMutation()
{
    // The answer in flight may have been prepared before the change on the backend, so joining it
    // could bring back the old rights. Its failure is ignored because only its end matters here.
    if (_refreshFuture.isValid()) {
        const SharedTask<void> inFlight = _refreshFuture;
        try {
            co_await inFlight;
        } catch (...) {
        }
    }
    co_await refresh(false);
}

QCoro::Task<void> LocalAccessState::_refreshInternal()
{
    // The id is fixed for the whole run; the later checks compare against it to tell whether the
    // user has changed meanwhile.
    const std::optional<QString> userId = co_await _currentUserId();

    // The cache is read only for a new user or while nothing is known. Otherwise the fields hold
    // what was applied last, and a stored copy has nothing to add.
    if (!sameUser(userId, _userId) || !_backendKnown) {
        if (!sameUser(userId, _userId)) {
            // Dropped before the request starts, so the previous user's plan is not shown to the
            // next one during the wait.
            _clearBackendAccess();
        }
        _userId = userId;
        if (userId && !userId->isEmpty()) {
            std::optional<CachedSnapshot> cached;
            // The cache only saves a wait: over a file that cannot be read the backend is asked all the same.
            (void)readSettings([&] { cached = _loadCachedSnapshot(*userId); });
            if (cached) {
                _applySnapshot(cached->snapshot);
                // _applySnapshot() sets the day counts as they were in the saved answer, so both
                // are capped at what the entry still grants: 30 days in the snapshot with 27
                // remaining gives 27. The count not in use is 0 and stays 0.
                _daysLeft = std::clamp(_daysLeft, 0, cached->remainingDays);
                _trialDaysLeft = std::clamp(_trialDaysLeft, 0, cached->remainingDays);
            }
        }
    }

    // Announced before the request, so listeners can already show the cached rights and the
    // running refresh while the network is slow.
    _refreshing = true;
    _errorCode.reset();
    notifyListeners();

    std::exception_ptr failure;
    try {
        const BackendSubscriptionSnapshot snapshot = co_await _service.getMine();
        const std::optional<QString> answeredFor = co_await _currentUserId();
        // A sign-out or a change of account during the request makes this answer someone else's:
        // it is neither applied nor cached.
        if (sameUser(answeredFor, userId)) {
            _applySnapshot(snapshot);
            co_await _saveSnapshot(userId, snapshot);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // A failure is also tied to its user. If the id has changed, the error is forgotten; if the id
    // cannot be read, the original failure is kept.
    if (failure) {
        std::optional<QString> now;
        bool userKnown = true;
        try {
            now = co_await _currentUserId();
        } catch (...) {
            userKnown = false;
        }
        if (userKnown && !sameUser(now, userId)) {
            failure = nullptr;
        } else {
            try {
                // Rethrown only to sort it by type; the stored pointer is still there for the
                // final rethrow below.
                std::rethrow_exception(failure);
            } catch (const BackendApiException &error) {
                _errorCode = error.code();
                // A 401 drops the rights and the cached copy, so the next start does not restore
                // them. Other errors leave the rights as they are, so a user who goes offline
                // keeps the last known plan.
                if (error.statusCode() == 401) {
                    _clearBackendAccess();
                    _removeCachedSnapshot(userId);
                }
            } catch (...) {
                _errorCode = QStringLiteral("INVALID_SUBSCRIPTION_RESPONSE");
            }
        }
    }

    // The flags are settled and listeners told before the failure is thrown on, so they see the
    // refresh end either way. _loaded is set after a failure too, so ensureLoaded() does not ask
    // again for the same user.
    _refreshing = false;
    _loaded = true;
    notifyListeners();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// --- snapshots -------------------------------------------------------------------

void LocalAccessState::_applySnapshot(const BackendSubscriptionSnapshot &snapshot)
{
    const BackendSubscriptionRecord &r = snapshot.subscription;
    const BackendSubscriptionAccess &a = snapshot.access;
    _backendKnown = true;
    _status = r.status;
    _trialUsed = snapshot.trialUsed;
    // Cleared first because the branches below fill these only in matching cases; otherwise limits
    // from an earlier answer would stay.
    _activePremiumConfig.reset();
    _activeFamilyConfig.reset();
    _currentFamilyLimits.reset();

    const LocalSubscriptionPlan plan = planFromText(r.plan);
    const bool active = r.status == QLatin1String("ACTIVE");
    // Trial and paid plan exclude each other here, and both need a.isActive: an ended trial or a
    // lapsed ACTIVE record falls to the last branch, with no plan and zero days.
    if (r.status == QLatin1String("TRIAL") && a.isActive) {
        _activePlan = LocalSubscriptionPlan::none;
        _daysLeft = 0;
        _trialActive = true;
        _trialDaysLeft = a.daysLeft;
    } else if (active && a.isActive) {
        _activePlan = plan;
        _daysLeft = a.daysLeft;
        _trialActive = false;
        _trialDaysLeft = 0;
    } else {
        _activePlan = LocalSubscriptionPlan::none;
        _daysLeft = 0;
        _trialActive = false;
        _trialDaysLeft = 0;
    }

    // Both limits must be positive, which also keeps accountsLimit from being zero in the
    // remainder and the divisions below.
    const bool limitsReported = r.accountsLimit > 0 && r.devicesLimit > 0;
    // These limits are kept as the backend reported them, without clamping, unlike
    // _activeFamilyConfig below. An unknown device mode leaves them empty. The 30 days are a fixed
    // value, not one read from the answer.
    if (plan == LocalSubscriptionPlan::family && active && a.isActive && limitsReported) {
        if (r.familyDeviceMode.isEmpty() || r.familyDeviceMode == QLatin1String("SHARED")) {
            _currentFamilyLimits = LocalCustomPlanConfig::family(r.accountsLimit, LocalFamilyDeviceMode::sharedTotal,
                                                                 r.devicesLimit, 30);
        } else if (r.familyDeviceMode == QLatin1String("PER_USER")) {
            // A reported per-account number wins. Otherwise the total must divide evenly: 16
            // devices over 4 accounts gives 4 each, while 16 over 3 leaves the limits unset and no
            // rounded number is shown as fact.
            int perAccount = 0;
            if (r.devicesPerAccount >= 1) {
                perAccount = r.devicesPerAccount;
            } else if (r.devicesLimit % r.accountsLimit == 0) {
                perAccount = r.devicesLimit / r.accountsLimit;
            }
            if (perAccount >= 1) {
                _currentFamilyLimits =
                    LocalCustomPlanConfig::family(r.accountsLimit, LocalFamilyDeviceMode::perUser, perAccount, 30);
            }
        }
    }

    // Only a custom Premium gets a configuration here; a standard one leaves _activePremiumConfig
    // empty.
    if (plan == LocalSubscriptionPlan::premium && active && r.custom && r.devicesLimit > 0) {
        _activePremiumConfig = LocalCustomPlanConfig::premium(clampPremiumDevices(r.devicesLimit), 30);
    }

    // Four accounts sharing 16 devices get a configuration even when the record is not marked
    // custom.
    const bool standardFamily =
        r.accountsLimit == 4 && r.devicesLimit == 16 && r.familyDeviceMode == QLatin1String("SHARED");
    if (plan == LocalSubscriptionPlan::family && active && (r.custom || standardFamily) && limitsReported) {
        const int accounts = clampFamilyAccounts(r.accountsLimit);
        if (r.familyDeviceMode == QLatin1String("PER_USER")) {
            // Unlike the reported limits above, an uneven total is rounded up: 16 devices over 3
            // accounts gives 6 each, which is then bounded to the per-user range.
            const int perAccount =
                r.devicesPerAccount >= 1 ? r.devicesPerAccount : ceilDiv(r.devicesLimit, r.accountsLimit);
            _activeFamilyConfig = LocalCustomPlanConfig::family(
                accounts, LocalFamilyDeviceMode::perUser,
                clampFamilyDevices(LocalFamilyDeviceMode::perUser, perAccount, accounts), 30);
        } else {
            // Bounded by the accounts the configuration really gets, so that it stays
            // one the customisation can hold (6 accounts at most, 7 devices each).
            _activeFamilyConfig = LocalCustomPlanConfig::family(
                accounts, LocalFamilyDeviceMode::sharedTotal,
                clampFamilyDevices(LocalFamilyDeviceMode::sharedTotal, r.devicesLimit, accounts), 30);
        }
    }
}

void LocalAccessState::_clearBackendAccess()
{
    // Only what came from the backend goes; _userId and the user's own saved choices stay. With
    // _backendKnown false, the next refresh may read the cache again.
    _backendKnown = false;
    _trialUsed = false;
    _activePremiumConfig.reset();
    _activeFamilyConfig.reset();
    _currentFamilyLimits.reset();
    _activePlan = LocalSubscriptionPlan::none;
    _daysLeft = 0;
    _trialActive = false;
    _trialDaysLeft = 0;
    _status = QStringLiteral("NONE");
}

// Both arguments are taken by value, so the coroutine has its own copies across the co_await
// below.
QCoro::Task<void> LocalAccessState::_saveSnapshot(std::optional<QString> userId, BackendSubscriptionSnapshot snapshot)
{
    if (!userId || userId->isEmpty()) {
        co_return;
    }
    // Checked once more right before writing, so a user who has just signed out does not get back
    // the entry that resetDemoAccess() removed.
    const std::optional<QString> current = co_await _currentUserId();
    if (!sameUser(current, userId)) {
        co_return;
    }
    // The entry only saves a wait at the next start: a file that does not take it is
    // reported, and the answer stands.
    (void)writeSettings([&] {
        Json entry = Json::object();
        entry["version"] = 1;
        entry["userId"] = userId->toStdString();
        const QDateTime now = Scheduler::instance().utcNow();
        entry["savedAt"] = fields::isoUtc(now).toStdString();
        const Json body = snapshot.toJson();
        entry["subscription"] = body["subscription"];
        entry["access"] = body["access"];
        entry["trialUsed"] = body["trialUsed"];
        // Every answer of the change feed brings the same rights again: the entry on
        // disk stays while it reads as this one would, now and at every later moment, so
        // that a hidden client does not rewrite the settings file for each answer, while a
        // later run still reads what the backend said last.
        const QString key = _snapshotKey(*userId);
        // The comparison is by what the entries mean and not by their text, since savedAt changes
        // with each answer and the texts would nearly always differ.
        if (const std::optional<QString> stored = _settings.getString(key)) {
            std::optional<CachedSnapshot> before;
            try {
                before = decodeCachedAccessSnapshot(*stored, *userId, now);
            } catch (const SubscriptionFormatException &) {
                // A broken entry is replaced.
            }
            const std::optional<CachedSnapshot> after = readCachedAccessSnapshot(entry, *userId, now);
            // If either side cannot be read as a snapshot, the new entry is written.
            if (before && after && before->readsAsFromNowOn(*after, now)) {
                return;
            }
        }
        _settings.setString(key, QString::fromStdString(entry.dump()));
    });
}

void LocalAccessState::_removeCachedSnapshot(const std::optional<QString> &userId)
{
    if (!userId || userId->isEmpty()) {
        return;
    }
    // The rights are dropped for this run either way; a file that does not take the
    // removal is reported.
    (void)writeSettings([&] { _settings.remove(_snapshotKey(*userId)); });
}

std::optional<LocalAccessState::CachedSnapshot> LocalAccessState::_loadCachedSnapshot(const QString &userId)
{
    const QString entryKey = _snapshotKey(userId);
    const std::optional<QString> text = _settings.getString(entryKey);
    if (!text) {
        return std::nullopt;
    }
    try {
        // Only a format error leads to the removal below, so a broken entry is not parsed again at
        // the next start.
        return decodeCachedAccessSnapshot(*text, userId, Scheduler::instance().localNow().toUTC());
    } catch (const SubscriptionFormatException &error) {
        qCDebug(lcAccess) << "Removing a broken cached subscription:" << error.what();
    }
    (void)writeSettings([&] { _settings.remove(entryKey); });
    return std::nullopt;
}

// --- trial and sign-out ----------------------------------------------------------

QCoro::Task<void> LocalAccessState::activateTrial()
{
    // canActivateTrial() judges the fields in memory, so they must first belong to the current
    // user.
    co_await ensureLoaded();
    if (!canActivateTrial()) {
        co_return;
    }
    const std::optional<QString> userId = co_await _currentUserId();
    // A failure here leaves before any field is touched, so the rights shown stay as they were.
    const BackendSubscriptionSnapshot snapshot = co_await _service.activateTrial();
    const std::optional<QString> current = co_await _currentUserId();
    if (!sameUser(current, userId)) {
        co_return;
    }
    // The reply is a full snapshot, so it is applied and cached directly, without another refresh.
    _applySnapshot(snapshot);
    co_await _saveSnapshot(userId, snapshot);
    _errorCode.reset();
    notifyListeners();
}

QCoro::Task<void> LocalAccessState::resetDemoAccess()
{
    // Must come before _userId is reset, because the key of the entry is built from that id.
    _removeCachedSnapshot(_userId);
    _userId.reset();
    _clearBackendAccess();
    _trialUsed = false;
    _premiumCustomConfig.reset();
    _familyCustomConfig.reset();
    _activePremiumConfig.reset();
    _activeFamilyConfig.reset();
    _premiumSelectionExplicit = false;
    _familySelectionExplicit = false;
    _errorCode.reset();
    // Makes the next ensureLoaded() load again, even if the same user signs back in.
    _loaded = false;
    // Gone for this run whether or not the file takes it; the file is reported.
    (void)_saveCustomConfigs();
    notifyListeners();
    co_return;
}

// --- saved configurations ----------------------------------------------------------

void LocalAccessState::_loadCustomConfigs()
{
    SettingsStore &s = _settings;
    const bool premiumEnabled = s.getBool(key(kPremiumCustomEnabledKey)).value_or(false);
    const bool familyEnabled = s.getBool(key(kFamilyCustomEnabledKey)).value_or(false);
    // Without a stored flag, an enabled custom configuration counts as an explicit choice and a
    // missing one does not.
    const bool premiumExplicit = s.getBool(key(kPremiumSelectionExplicitKey)).value_or(premiumEnabled);
    const bool familyExplicit = s.getBool(key(kFamilySelectionExplicitKey)).value_or(familyEnabled);

    std::optional<LocalCustomPlanConfig> premium;
    if (premiumEnabled) {
        premium = boundedPremiumConfig(storedInt(s, kPremiumCustomDevicesKey, 4), storedInt(s, kPremiumCustomDurationKey, 30));
    }
    std::optional<LocalCustomPlanConfig> family;
    if (familyEnabled) {
        // Anything but "shared_total", a missing value included, is read as per-user.
        const LocalFamilyDeviceMode mode =
            s.getString(key(kFamilyCustomDeviceModeKey)) == QStringLiteral("shared_total")
            ? LocalFamilyDeviceMode::sharedTotal
            : LocalFamilyDeviceMode::perUser;
        // The default follows the meaning of the value: 16 devices shared by all, or 4 for each of
        // the default 4 accounts, which is the same total.
        const int fallback = mode == LocalFamilyDeviceMode::sharedTotal ? 16 : 4;
        family = boundedFamilyConfig(storedInt(s, kFamilyCustomAccountsKey, 4), mode,
                                     storedInt(s, kFamilyCustomDeviceValueKey, fallback),
                                     storedInt(s, kFamilyCustomDurationKey, 30));
    }

    // Everything is read before anything changes, so a store that fails half-way leaves the fields as they were.
    _premiumSelectionExplicit = premiumExplicit;
    _familySelectionExplicit = familyExplicit;
    // With nothing enabled in the store the field is left alone, so a choice the file did not take
    // survives a reload in this run.
    if (premium) {
        _premiumCustomConfig = premium;
    }
    if (family) {
        _familyCustomConfig = family;
    }
}

SettingsWrite LocalAccessState::_saveCustomConfigs()
{
    // One change of every key: a file that does not take it leaves the choices in
    // force for this run, and the file gets the whole choice or none of it.
    const QList<SettingsChange> changes = _customConfigChanges();
    return writeSettings([&] { _settings.applyChanges(changes); });
}

QList<SettingsChange> LocalAccessState::_customConfigChanges() const
{
    // Every key is named each time: a missing configuration removes its detail keys, so old values
    // cannot mix with a later choice.
    QList<SettingsChange> changes{{key(kPremiumSelectionExplicitKey), _premiumSelectionExplicit},
                                  {key(kFamilySelectionExplicitKey), _familySelectionExplicit},
                                  {key(kPremiumCustomEnabledKey), _premiumCustomConfig.has_value()}};
    if (_premiumCustomConfig) {
        changes.append({key(kPremiumCustomDurationKey), qint64(_premiumCustomConfig->durationDays())});
        changes.append({key(kPremiumCustomDevicesKey), qint64(_premiumCustomConfig->devicesLimit())});
    } else {
        changes.append(SettingsChange::remove(key(kPremiumCustomDurationKey)));
        changes.append(SettingsChange::remove(key(kPremiumCustomDevicesKey)));
    }

    changes.append({key(kFamilyCustomEnabledKey), _familyCustomConfig.has_value()});
    if (_familyCustomConfig) {
        changes.append({key(kFamilyCustomDurationKey), qint64(_familyCustomConfig->durationDays())});
        changes.append({key(kFamilyCustomAccountsKey), qint64(_familyCustomConfig->accountsLimit())});
        changes.append({key(kFamilyCustomDeviceModeKey),
                        _familyCustomConfig->familyDeviceMode() == LocalFamilyDeviceMode::sharedTotal
                            ? QStringLiteral("shared_total")
                            : QStringLiteral("per_user")});
        // The number is per account or for the whole family depending on the mode written above,
        // so the two must be stored and read together.
        changes.append({key(kFamilyCustomDeviceValueKey), qint64(_familyCustomConfig->devicesLimit())});
    } else {
        for (const char *name : {kFamilyCustomDurationKey, kFamilyCustomAccountsKey, kFamilyCustomDeviceModeKey,
                                 kFamilyCustomDeviceValueKey}) {
            changes.append(SettingsChange::remove(key(name)));
        }
    }
    return changes;
}

QCoro::Task<SettingsWrite> LocalAccessState::savePremiumCustomConfig(int devices, int durationDays)
{
    // Needed before the change: the save writes the keys of both plans, so an unread Family choice
    // would be erased, and a later load could put the old Premium choice back.
    co_await ensureLoaded();
    _premiumSelectionExplicit = true;
    // Out-of-range input is corrected and not refused: too many devices become the maximum, and a
    // duration that is not sold becomes the default.
    _premiumCustomConfig = boundedPremiumConfig(devices, durationDays);
    const SettingsWrite write = _saveCustomConfigs();
    notifyListeners();
    co_return write;
}

QCoro::Task<SettingsWrite> LocalAccessState::saveFamilyCustomConfig(int accounts, LocalFamilyDeviceMode mode,
                                                                    int deviceValue, int durationDays)
{
    co_await ensureLoaded();
    _familySelectionExplicit = true;
    // The device value is bounded by the corrected number of accounts, not the requested one.
    _familyCustomConfig = boundedFamilyConfig(accounts, mode, deviceValue, durationDays);
    const SettingsWrite write = _saveCustomConfigs();
    notifyListeners();
    co_return write;
}

QCoro::Task<SettingsWrite> LocalAccessState::clearPremiumCustomConfig()
{
    co_await ensureLoaded();
    _premiumCustomConfig.reset();
    // Going back to the standard plan is a choice too. Without this flag, a later load would find
    // no custom configuration and take it that the user had chosen nothing.
    _premiumSelectionExplicit = true;
    const SettingsWrite write = _saveCustomConfigs();
    notifyListeners();
    co_return write;
}

} // namespace tovra
