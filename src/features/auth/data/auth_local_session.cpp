#include "features/auth/data/auth_local_session.h"

#include "core/api/json_fields.h"

#include "core/api/backend_api_exception.h"
#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/async/serial_chain.h"
#include "features/auth/data/auth_data_errors.h"
#include "platform/platform_services.h"
#include "platform/protected_storage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

struct SessionState {
    qint64 sessionGeneration = 0;
    qint64 loginEpoch = 0;
    std::unique_ptr<SerialChain> writes = std::make_unique<SerialChain>();
    // The plain-text token migration in flight; `migrationId` tells one run from the next.
    SharedTask<void> migration;
    quint64 migrationId = 0;
    // A session whose settings the file did not take holds for this run with its
    // tokens here, while protected storage keeps the pair that matches the file, so
    // that a later run never finds one session's tokens beside another's ids.
    std::optional<std::pair<QString, QString>> heldTokens;
    // The held session is one the file does not name yet (a sign-in it did not take);
    // otherwise protected storage refused the pair of the session the file names.
    bool heldBehindFile = false;
    // Plain-text tokens protected storage did not take, by protected key: the file's
    // copy stays and stands for the token in this run.
    QMap<QString, QString> plainHeld;
    // Plain-text tokens of this run whose removal the file did not take: the file
    // may still hold them when the cache no longer does.
    QSet<QString> plainSeen;
    // Fingerprints of the tokens of sessions that were ended while a stored copy of
    // them could not be removed: such a copy is never a session again. Read from where
    // they are kept once a run (nothing: not read yet).
    std::optional<QSet<QString>> ended;
    // Of those, the access tokens whose sign-out the backend has not taken.
    QSet<QString> signOutOwed;
    // The ended tokens' stored copies were tried once more in this run.
    bool endedSettled = false;
    // An ended session's access token found still stored, whose sign-out is owed.
    std::optional<QString> owedSignOutToken;
};

SessionState &state()
{
    static SessionState s;
    return s;
}

AuthTokenStore &tokenStore()
{
    static SecureAuthTokenStore store;
    return store;
}

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

std::optional<QString> normalizedOrNull(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<QString> settingsText(const char *name)
{
    return normalizedOrNull(settingsStore().getString(key(name)));
}

// A reply value counts as text only when it is a JSON string.
QString replyText(const Json &object, const char *field)
{
    return json_fields::text(object, field).trimmed();
}

QString requiredString(const Json &reply, const char *field)
{
    return json_fields::requiredText(reply, field, [](const char *name) {
        throw AuthFormatException(std::string("Missing backend auth field: ") + name);
    });
}

SettingsChange setOrRemoveString(const char *name, const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) {
        return SettingsChange::remove(key(name));
    }
    return {key(name), trimmed};
}

void removeLegacyTokens(QList<SettingsChange> &changes)
{
    changes.append(SettingsChange::remove(key(AuthLocalSession::kLegacyAccessTokenKey)));
    changes.append(SettingsChange::remove(key(AuthLocalSession::kLegacyRefreshTokenKey)));
}

// --- sessions that were ended -------------------------------------------------------
//
// A clear that cannot remove every stored copy of the session's tokens (a settings
// file that keeps the older layout's plain copy, a protected store whose folder takes
// no write) keeps a mark of each token, by fingerprint, where the client can still
// write: in protected storage, else in a folder of marks outside the settings folder.
// A mark is an empty file named after it there, which even a file system that takes
// no byte more usually still holds. A stored token that is marked is never read as a
// session again; the marks go once no marked copy is left.

constexpr const char *kEndedSessionsKey = "tovra.backend.ended_sessions.v1";
const QString kSignOutOwedSuffix = QStringLiteral(".sign-out");

QString fingerprint(const QString &token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

bool isFingerprint(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(text).hasMatch();
}

// Outside the settings folder, where a folder that refuses the file and the
// protected entries beside it does not reach. None without an environment (the
// session alone, as the fuzz target runs it).
QString marksFolder()
{
    if (!platformServices().environment) {
        return QString();
    }
    return environment().temporaryDirectory() + QDir::separator() + QStringLiteral("Tovra")
           + QDir::separator() + QStringLiteral("ended-sessions");
}

QStringList markEntries()
{
    QStringList entries;
    for (const QString &mark : *state().ended) {
        entries.append(state().signOutOwed.contains(mark) ? mark + kSignOutOwedSuffix : mark);
    }
    entries.sort();
    return entries;
}

void takeMarkEntries(const QStringList &entries)
{
    for (const QString &entry : entries) {
        const bool owed = entry.endsWith(kSignOutOwedSuffix);
        const QString mark = owed ? entry.chopped(kSignOutOwedSuffix.size()) : entry;
        if (isFingerprint(mark)) {
            state().ended->insert(mark);
            if (owed) {
                state().signOutOwed.insert(mark);
            }
        }
    }
}

QCoro::Task<void> loadEndedMarks()
{
    if (state().ended) {
        co_return;
    }
    state().ended = QSet<QString>();
    std::optional<QString> stored;
    try {
        stored = co_await tokenStore().read(key(kEndedSessionsKey));
    } catch (...) {
        // The folder may hold them.
    }
    if (stored) {
        takeMarkEntries(stored->split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    if (const QString folder = marksFolder(); !folder.isEmpty()) {
        takeMarkEntries(QDir(folder).entryList(QDir::Files));
    }
}

// True when every entry is in the folder and no other.
bool writeMarksFolder(const QStringList &entries)
{
    if (marksFolder().isEmpty()) {
        return entries.isEmpty();
    }
    QDir folder(marksFolder());
    if (!entries.isEmpty() && !QDir().mkpath(folder.path())) {
        return false;
    }
    bool kept = true;
    for (const QString &entry : entries) {
        QFile mark(folder.filePath(entry));
        kept = (mark.exists() || mark.open(QIODevice::WriteOnly)) && kept;
    }
    for (const QString &old : folder.entryList(QDir::Files)) {
        if (!entries.contains(old)) {
            kept = folder.remove(old) && kept;
        }
    }
    return kept;
}

// Stores the marks held for this run; true when some place took them.
QCoro::Task<bool> keepEndedMarks()
{
    const QStringList entries = markEntries();
    bool inProtectedStorage = false;
    try {
        if (entries.isEmpty()) {
            co_await tokenStore().remove(key(kEndedSessionsKey));
        } else {
            co_await tokenStore().write(key(kEndedSessionsKey), entries.join(QLatin1Char(' ')));
        }
        inProtectedStorage = true;
    } catch (...) {
        // The folder of marks next.
    }
    if (inProtectedStorage) {
        (void)writeMarksFolder({}); // an older copy there has no say any more
        co_return true;
    }
    co_return writeMarksFolder(entries);
}

bool isEnded(const std::optional<QString> &token)
{
    return token && state().ended && state().ended->contains(fingerprint(*token));
}

// A pair the backend has just handed out opens a session, whatever was marked.
QCoro::Task<void> unmarkLivePair(QString accessToken, QString refreshToken)
{
    SessionState &s = state();
    if (!s.ended || !(isEnded(accessToken) || isEnded(refreshToken))) {
        co_return;
    }
    s.ended->remove(fingerprint(accessToken));
    s.ended->remove(fingerprint(refreshToken));
    s.signOutOwed.remove(fingerprint(accessToken));
    (void)co_await keepEndedMarks();
}

template<typename T>
QCoro::Task<T> failed(std::exception_ptr error)
{
    std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return T{};
    }
}

template<typename T>
QCoro::Task<T> serialized(std::function<QCoro::Task<T>()> write)
{
    return state().writes->run<T>(std::move(write));
}

QCoro::Task<void> pendingWrites()
{
    return state().writes->idle();
}

QCoro::Task<void> restoreSecureToken(QString name, std::optional<QString> previous)
{
    if (previous) {
        co_await tokenStore().write(name, *previous);
    } else {
        co_await tokenStore().remove(name);
    }
}

struct TokenPair {
    std::optional<QString> access;
    std::optional<QString> refresh;
};

// Writes the new pair and reads it back; on any failure or mismatch the previous
// pair is put back, so a half-written pair never becomes the session. Gives the
// previous pair.
QCoro::Task<TokenPair> replaceSecureTokenPair(QString accessToken, QString refreshToken)
{
    const QString accessKey = key(AuthLocalSession::kAccessTokenKey);
    const QString refreshKey = key(AuthLocalSession::kRefreshTokenKey);
    const std::optional<QString> previousAccess = normalizedOrNull(co_await tokenStore().read(accessKey));
    const std::optional<QString> previousRefresh = normalizedOrNull(co_await tokenStore().read(refreshKey));

    std::exception_ptr failure;
    bool verified = false;
    try {
        co_await tokenStore().write(accessKey, accessToken);
        co_await tokenStore().write(refreshKey, refreshToken);
        const std::optional<QString> storedAccess = normalizedOrNull(co_await tokenStore().read(accessKey));
        const std::optional<QString> storedRefresh = normalizedOrNull(co_await tokenStore().read(refreshKey));
        verified = storedAccess == accessToken && storedRefresh == refreshToken;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!verified) {
        try {
            co_await restoreSecureToken(accessKey, previousAccess);
            co_await restoreSecureToken(refreshKey, previousRefresh);
        } catch (...) {
            // The first failure is the one worth reporting.
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        throw AuthStateError("Secure backend session verification failed");
    }
    co_return TokenPair{previousAccess, previousRefresh};
}

// Puts a session held for this run into protected storage once the file took a
// write, and with it that session's settings: from then on the two match again.
QCoro::Task<void> keepHeldSession(std::pair<QString, QString> held)
{
    if (state().heldTokens != held) {
        co_return; // replaced or cleared meanwhile
    }
    co_await replaceSecureTokenPair(held.first, held.second);
    if (state().heldTokens == held) {
        state().heldTokens.reset();
    }
}

void listenForTheFileTakingWrites()
{
    // Once for the process: the listener reads whatever session state is current, and
    // a fresh state (a test's reset) must not add a second one.
    static bool added = false;
    if (added) {
        return;
    }
    added = true;
    // On a later turn: the write that was heard may be a session write itself, which
    // settles what it holds before it ends.
    addSettingsSavedListener([] {
        if (state().heldTokens) {
            Scheduler::instance().post([] {
                if (const auto held = state().heldTokens) {
                    detach(serialized<void>([held = *held] { return keepHeldSession(held); }),
                           QStringLiteral("keep the session held for this run"));
                }
            });
        }
    });
}

// Stores the session's settings in one write after its new pair went into protected
// storage. When the file does not take them, the session holds for this run all the
// same (the store keeps the values) and protected storage gets its previous pair
// back, until the file takes a write again. A refreshed pair of the session that
// protected storage already holds for the file stays there either way: its settings
// say nothing new, and the pair it replaced no longer opens the session.
QCoro::Task<void> storeSessionSettings(QList<SettingsChange> changes, TokenPair previous, QString accessToken,
                                       QString refreshToken, bool refreshOfStoredSession)
{
    const SettingsWrite write = writeSettings([&] { settingsStore().applyChanges(changes); });
    if (write.saved() || refreshOfStoredSession) {
        state().heldTokens.reset();
        co_return;
    }
    state().heldTokens = std::pair{accessToken, refreshToken};
    state().heldBehindFile = true;
    listenForTheFileTakingWrites();
    try {
        co_await restoreSecureToken(key(AuthLocalSession::kAccessTokenKey), previous.access);
        co_await restoreSecureToken(key(AuthLocalSession::kRefreshTokenKey), previous.refresh);
    } catch (...) {
        // The session holds for this run either way; protected storage is the next
        // sign-in's to mend.
    }
}

QCoro::Task<void> writeBackendSession(QString accessToken, QString refreshToken, QString userId, QString deviceId,
                                      QString email, QString displayName)
{
    accessToken = accessToken.trimmed();
    refreshToken = refreshToken.trimmed();
    userId = userId.trimmed();
    deviceId = deviceId.trimmed();
    if (accessToken.isEmpty() || refreshToken.isEmpty() || userId.isEmpty() || deviceId.isEmpty()) {
        throw AuthFormatException("Incomplete backend session");
    }
    co_await unmarkLivePair(accessToken, refreshToken);
    const TokenPair previous = co_await replaceSecureTokenPair(accessToken, refreshToken);
    QList<SettingsChange> changes{{key(AuthLocalSession::kIsAuthorizedKey), true},
                                  {key(AuthLocalSession::kUserIdKey), userId},
                                  {key(AuthLocalSession::kDeviceIdKey), deviceId},
                                  setOrRemoveString(AuthLocalSession::kUserIdentifierKey, email),
                                  setOrRemoveString(AuthLocalSession::kDisplayNameKey, displayName)};
    removeLegacyTokens(changes);
    co_await storeSessionSettings(changes, previous, accessToken, refreshToken, false);
}

QCoro::Task<void> writeRefreshedPair(Json reply)
{
    const QString accessToken = requiredString(reply, "accessToken");
    const QString refreshToken = requiredString(reply, "refreshToken");
    const auto userIt = reply.find("user");
    const bool hasUser = userIt != reply.end() && userIt->is_object();
    const Json user = hasUser ? *userIt : Json::object();
    const auto deviceIt = reply.find("device");
    const Json device = deviceIt != reply.end() && deviceIt->is_object() ? *deviceIt : Json::object();

    QString userId = replyText(user, "id");
    if (userId.isEmpty()) {
        userId = settingsText(AuthLocalSession::kUserIdKey).value_or(QString());
    }
    QString deviceId = replyText(device, "id");
    if (deviceId.isEmpty()) {
        deviceId = settingsText(AuthLocalSession::kDeviceIdKey).value_or(QString());
    }
    if (userId.isEmpty() || deviceId.isEmpty()) {
        throw AuthFormatException("Refresh response did not restore session");
    }
    const bool storedSession = !(state().heldTokens && state().heldBehindFile)
                               && settingsText(AuthLocalSession::kUserIdKey) == userId
                               && settingsText(AuthLocalSession::kDeviceIdKey) == deviceId;

    // The backend has rotated the pair: the new one is the only one that opens the
    // session. Protected storage that does not take it leaves it held for this run,
    // until the next write the file takes (when the disk has room again).
    co_await unmarkLivePair(accessToken, refreshToken);
    TokenPair previous;
    bool protectedRefused = false;
    try {
        previous = co_await replaceSecureTokenPair(accessToken, refreshToken);
    } catch (const ProtectedStorageError &) {
        if (!storedSession) {
            throw;
        }
        protectedRefused = true;
    }
    QList<SettingsChange> changes{{key(AuthLocalSession::kIsAuthorizedKey), true},
                                  {key(AuthLocalSession::kUserIdKey), userId},
                                  {key(AuthLocalSession::kDeviceIdKey), deviceId}};
    removeLegacyTokens(changes);
    if (hasUser) {
        const QString email = replyText(user, "email");
        if (!email.isEmpty()) {
            changes.append({key(AuthLocalSession::kUserIdentifierKey), email});
        }
        changes.append(setOrRemoveString(AuthLocalSession::kDisplayNameKey, replyText(user, "username")));
    }
    if (protectedRefused) {
        state().heldTokens = std::pair{accessToken, refreshToken};
        state().heldBehindFile = false;
        listenForTheFileTakingWrites();
        (void)writeSettings([&] { settingsStore().applyChanges(changes); });
        co_return;
    }
    co_await storeSessionSettings(changes, previous, accessToken, refreshToken, storedSession);
}

QCoro::Task<void> updateFromBackendAuthResponseWrite(Json reply, qint64 expectedGeneration)
{
    if (expectedGeneration != AuthLocalSession::sessionGeneration()) {
        throw BackendApiException::sessionChanged();
    }
    co_await writeRefreshedPair(std::move(reply));
    if (expectedGeneration != AuthLocalSession::sessionGeneration()) {
        throw BackendApiException::sessionChanged();
    }
}

QCoro::Task<void> updateProfileWrite(QString displayName, QString email, qint64 expectedGeneration, QString userId)
{
    if (expectedGeneration != AuthLocalSession::sessionGeneration()) {
        throw BackendApiException::sessionChanged();
    }
    const QString trimmedUserId = userId.trimmed();
    QList<SettingsChange> changes;
    if (!trimmedUserId.isEmpty()) {
        changes.append({key(AuthLocalSession::kUserIdKey), trimmedUserId});
    }
    changes.append(setOrRemoveString(AuthLocalSession::kUserIdentifierKey, email));
    changes.append(setOrRemoveString(AuthLocalSession::kDisplayNameKey, displayName));
    // A profile the file does not take is shown for this run all the same.
    (void)writeSettings([&] { settingsStore().applyChanges(changes); });
    if (expectedGeneration != AuthLocalSession::sessionGeneration()) {
        throw BackendApiException::sessionChanged();
    }
    co_return;
}

QCoro::Task<void> clearWrite(bool signOutOwed)
{
    // Every copy of the session's tokens, so that one the clear cannot remove is
    // known for what it is.
    QList<QString> tokens;
    std::optional<QString> accessToken; // the one the session's calls send
    const auto take = [&](const std::optional<QString> &token, bool access) {
        if (token) {
            tokens << *token;
            if (access && !accessToken) {
                accessToken = token;
            }
        }
    };
    if (const auto &held = state().heldTokens) {
        take(held->first, true);
        take(held->second, false);
    }
    for (const char *name : {AuthLocalSession::kAccessTokenKey, AuthLocalSession::kRefreshTokenKey}) {
        std::optional<QString> stored;
        try {
            stored = normalizedOrNull(co_await tokenStore().read(key(name)));
        } catch (...) {
            // Unreadable now; the delete below tells whether it stays.
        }
        take(stored ? stored : normalizedOrNull(state().plainHeld.value(key(name))),
             name == AuthLocalSession::kAccessTokenKey);
    }
    bool plainCopies = !state().plainSeen.isEmpty();
    for (const QString &token : state().plainSeen) {
        tokens << token;
    }
    for (const char *name : {AuthLocalSession::kLegacyAccessTokenKey, AuthLocalSession::kLegacyRefreshTokenKey}) {
        if (const auto plain = settingsText(name)) {
            take(plain, name == AuthLocalSession::kLegacyAccessTokenKey);
            plainCopies = true;
        }
    }

    // Both protected deletes are issued before either is awaited.
    QCoro::Task<void> deleteAccess = tokenStore().remove(key(AuthLocalSession::kAccessTokenKey));
    QCoro::Task<void> deleteRefresh = tokenStore().remove(key(AuthLocalSession::kRefreshTokenKey));
    std::exception_ptr protectedFailure;
    try {
        co_await std::move(deleteAccess);
    } catch (...) {
        protectedFailure = std::current_exception();
    }
    try {
        co_await std::move(deleteRefresh);
    } catch (...) {
        if (!protectedFailure) {
            protectedFailure = std::current_exception();
        }
    }

    // Every key is removed in one write; removals the file does not take hold for this
    // run, and the file is reported: the session is gone all the same.
    QList<SettingsChange> removals;
    for (const char *name : {AuthLocalSession::kIsAuthorizedKey, AuthLocalSession::kUserIdentifierKey,
                             AuthLocalSession::kDisplayNameKey, AuthLocalSession::kLegacyAccessTokenKey,
                             AuthLocalSession::kLegacyRefreshTokenKey, AuthLocalSession::kUserIdKey,
                             AuthLocalSession::kDeviceIdKey}) {
        removals.append(SettingsChange::remove(key(name)));
    }
    const SettingsWrite removed = writeSettings([&] { settingsStore().applyChanges(removals); });

    state().migration = SharedTask<void>();
    state().heldTokens.reset();
    state().plainHeld.clear();
    state().plainSeen.clear();

    // A copy that stays is marked as ended: held for this run at once, and kept for
    // the next start where some place takes it.
    const bool copiesStay = protectedFailure || (plainCopies && !removed.saved());
    bool markKept = true;
    if (copiesStay && !tokens.isEmpty()) {
        co_await loadEndedMarks();
        for (const QString &token : tokens) {
            state().ended->insert(fingerprint(token));
        }
        if (signOutOwed && accessToken) {
            state().signOutOwed.insert(fingerprint(*accessToken));
        }
        markKept = co_await keepEndedMarks();
    }
    if (protectedFailure || !markKept) {
        throw AuthSavedSignInNotRemoved(markKept);
    }
}

// One plain-text token moved into protected storage. A protected value that is
// already there wins and is never overwritten.
QCoro::Task<void> migrateLegacyToken(QString plainKey, QString secureKey)
{
    const std::optional<QString> plain = normalizedOrNull(settingsStore().getString(plainKey));
    if (plain && !isEnded(plain)) {
        const std::optional<QString> secure = normalizedOrNull(co_await tokenStore().read(secureKey));
        if (!secure) {
            try {
                co_await tokenStore().write(secureKey, *plain);
            } catch (const ProtectedStorageError &) {
                // Protected storage takes nothing now: the file's copy stays, and
                // stands for the token in this run; the next start tries again.
                state().plainHeld.insert(secureKey, *plain);
                state().plainSeen.insert(*plain);
                co_return;
            }
            const std::optional<QString> readBack = normalizedOrNull(co_await tokenStore().read(secureKey));
            if (readBack != plain) {
                throw AuthStateError("Secure backend token migration verification failed");
            }
        }
        // The token is in protected storage now; a file that keeps the copy is reported,
        // and the copy remembered, since the cache no longer shows it.
        if (!writeSettings([&] { settingsStore().remove(plainKey); }).saved()) {
            state().plainSeen.insert(*plain);
        }
    }
}

// Once a run, the stored copies of ended sessions are removed again; once none is
// left, their marks go too. An ended session's sign-out the backend has not taken is
// owed with its access token, while that is still stored.
QCoro::Task<void> settleEndedSessions()
{
    SessionState &s = state();
    co_await loadEndedMarks();
    if (s.endedSettled || s.ended->isEmpty()) {
        co_return;
    }
    s.endedSettled = true;
    bool copiesLeft = false;
    for (const char *name : {AuthLocalSession::kAccessTokenKey, AuthLocalSession::kRefreshTokenKey}) {
        try {
            const std::optional<QString> stored = normalizedOrNull(co_await tokenStore().read(key(name)));
            if (!isEnded(stored)) {
                continue;
            }
            if (s.signOutOwed.contains(fingerprint(*stored))) {
                s.owedSignOutToken = stored;
            }
            co_await tokenStore().remove(key(name));
        } catch (...) {
            copiesLeft = true;
        }
    }
    for (const char *name : {AuthLocalSession::kLegacyAccessTokenKey, AuthLocalSession::kLegacyRefreshTokenKey}) {
        const std::optional<QString> plain = settingsText(name);
        if (isEnded(plain)) {
            if (s.signOutOwed.contains(fingerprint(*plain))) {
                s.owedSignOutToken = plain;
            }
            const QString plainKey = key(name);
            copiesLeft = !writeSettings([&] { settingsStore().remove(plainKey); }).saved() || copiesLeft;
        }
    }
    if (!copiesLeft && !s.owedSignOutToken) {
        s.ended->clear();
        s.signOutOwed.clear();
        (void)co_await keepEndedMarks();
    }
}

QCoro::Task<void> migrateLegacyPlaintextTokens()
{
    co_await settleEndedSessions();
    co_await migrateLegacyToken(key(AuthLocalSession::kLegacyAccessTokenKey), key(AuthLocalSession::kAccessTokenKey));
    co_await migrateLegacyToken(key(AuthLocalSession::kLegacyRefreshTokenKey),
                                key(AuthLocalSession::kRefreshTokenKey));
}

QCoro::Task<void> ensureLegacyTokenMigration()
{
    SessionState &s = state();
    SharedTask<void> run = s.migration;
    quint64 id = s.migrationId;
    if (!run.isValid()) {
        id = ++s.migrationId;
        run = SharedTask<void>(serialized<void>([] { return migrateLegacyPlaintextTokens(); }));
        // A run that ended at once is not in flight any more.
        if (!run.isDone()) {
            s.migration = run;
        }
    }
    std::exception_ptr failure;
    try {
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    if (state().migrationId == id) {
        state().migration = SharedTask<void>();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The session's token: held for this run, or from protected storage.
QCoro::Task<std::optional<QString>> sessionToken(QString name)
{
    if (const auto &held = state().heldTokens) {
        co_return name == key(AuthLocalSession::kAccessTokenKey) ? held->first : held->second;
    }
    std::optional<QString> stored = normalizedOrNull(co_await tokenStore().read(name));
    if (!stored && state().plainHeld.contains(name)) {
        stored = state().plainHeld.value(name);
    }
    co_return isEnded(stored) ? std::nullopt : stored;
}

QCoro::Task<std::optional<QString>> readToken(QString name)
{
    co_await pendingWrites();
    settingsStore(); // the migration needs it; fails early when it is missing
    co_await ensureLegacyTokenMigration();
    co_return co_await sessionToken(name);
}

QCoro::Task<std::optional<QString>> readWaitingSetting(const char *name)
{
    co_await pendingWrites();
    co_return settingsText(name);
}

QCoro::Task<std::optional<QString>> readSetting(const char *name)
{
    co_return settingsText(name);
}

AuthTerminalInvalidations *&invalidationStream()
{
    // Never destroyed: listeners may outlive any scope that would own it.
    static AuthTerminalInvalidations *stream = nullptr;
    return stream;
}

} // namespace

qint64 AuthLocalSession::sessionGeneration()
{
    return state().sessionGeneration;
}

qint64 AuthLocalSession::loginEpoch()
{
    return state().loginEpoch;
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getAccessToken()
{
    return readToken(key(kAccessTokenKey));
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getRefreshToken()
{
    return readToken(key(kRefreshTokenKey));
}

QCoro::Task<bool> AuthLocalSession::isAuthorized()
{
    co_await pendingWrites();
    bool authorized = settingsStore().getBool(key(kIsAuthorizedKey)).value_or(false);
    if (authorized) {
        co_await ensureLegacyTokenMigration();
        const std::optional<QString> access = co_await sessionToken(key(kAccessTokenKey));
        const std::optional<QString> refresh = co_await sessionToken(key(kRefreshTokenKey));
        authorized = access && refresh && settingsText(kUserIdKey) && settingsText(kDeviceIdKey);
    }
    co_return authorized;
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getCurrentUserId()
{
    return readWaitingSetting(kUserIdKey);
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getCurrentDeviceId()
{
    return readWaitingSetting(kDeviceIdKey);
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getCurrentUserIdentifier()
{
    return readSetting(kUserIdentifierKey);
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getDisplayName()
{
    return readSetting(kDisplayNameKey);
}

QCoro::Task<std::optional<QString>> AuthLocalSession::getBestProfileTitle()
{
    std::optional<QString> title = settingsText(kDisplayNameKey);
    if (!title) {
        title = settingsText(kUserIdentifierKey);
    }
    co_return title;
}

QCoro::Task<void> AuthLocalSession::setBackendSession(QString accessToken, QString refreshToken, QString userId,
                                                      QString deviceId, QString email, QString displayName,
                                                      qint64 expectedGeneration)
{
    SessionState &s = state();
    if (expectedGeneration != s.sessionGeneration) {
        return failed<void>(std::make_exception_ptr(BackendApiException::sessionChanged()));
    }
    ++s.sessionGeneration;
    ++s.loginEpoch;
    return serialized<void>([accessToken, refreshToken, userId, deviceId, email, displayName] {
        return writeBackendSession(accessToken, refreshToken, userId, deviceId, email, displayName);
    });
}

QCoro::Task<void> AuthLocalSession::updateFromBackendAuthResponse(nlohmann::ordered_json reply,
                                                                  std::optional<qint64> expectedGeneration)
{
    const qint64 expected = expectedGeneration.value_or(sessionGeneration());
    return serialized<void>([reply = std::move(reply), expected] {
        return updateFromBackendAuthResponseWrite(reply, expected);
    });
}

QCoro::Task<void> AuthLocalSession::updateProfile(QString displayName, QString email, qint64 expectedGeneration,
                                                  QString userId)
{
    return serialized<void>([displayName, email, expectedGeneration, userId] {
        return updateProfileWrite(displayName, email, expectedGeneration, userId);
    });
}

QCoro::Task<void> AuthLocalSession::clear(bool backendSignOutOwed)
{
    ++state().sessionGeneration;
    return serialized<void>([backendSignOutOwed] { return clearWrite(backendSignOutOwed); });
}

QCoro::Task<bool> AuthLocalSession::clearIfCurrent(qint64 generation, bool backendSignOutOwed)
{
    bool cleared = false;
    if (generation == sessionGeneration()) {
        co_await clear(backendSignOutOwed);
        cleared = sessionGeneration() == generation + 1;
    }
    co_return cleared;
}

QCoro::Task<std::optional<QString>> AuthLocalSession::owedSignOutToken()
{
    co_await pendingWrites();
    settingsStore();
    co_await ensureLegacyTokenMigration();
    co_return state().owedSignOutToken;
}

QCoro::Task<void> AuthLocalSession::signOutDelivered()
{
    return serialized<void>([]() -> QCoro::Task<void> {
        SessionState &s = state();
        if (const auto token = s.owedSignOutToken) {
            s.signOutOwed.remove(fingerprint(*token));
            s.owedSignOutToken.reset();
            co_await loadEndedMarks();
            (void)co_await keepEndedMarks();
        }
    });
}

void AuthLocalSession::notifyTerminalInvalidation()
{
    terminalInvalidationGenerations().raise(loginEpoch());
}

quint64 AuthTerminalInvalidations::listen(QObject *context, Listener listener)
{
    const quint64 id = _nextId++;
    _listeners.push_back(Entry{id, context, std::move(listener)});
    if (context) {
        connect(context, &QObject::destroyed, this, [this, id] { cancel(id); });
    }
    return id;
}

void AuthTerminalInvalidations::cancel(quint64 id)
{
    std::erase_if(_listeners, [id](const Entry &entry) { return entry.id == id; });
}

void AuthTerminalInvalidations::raise(qint64 loginEpoch)
{
    std::vector<quint64> ids;
    ids.reserve(_listeners.size());
    for (const Entry &entry : _listeners) {
        ids.push_back(entry.id);
    }
    QPointer<AuthTerminalInvalidations> self(this);
    Scheduler::instance().post([self, loginEpoch, ids = std::move(ids)] {
        if (self) {
            self->_deliver(loginEpoch, ids);
        }
    });
}

void AuthTerminalInvalidations::_deliver(qint64 loginEpoch, const std::vector<quint64> &ids)
{
    // Looked up one by one: a listener may cancel another, or itself, on the way.
    for (const quint64 id : ids) {
        const auto found =
            std::find_if(_listeners.begin(), _listeners.end(), [id](const Entry &entry) { return entry.id == id; });
        if (found == _listeners.end() || !found->context) {
            continue;
        }
        const Listener listener = found->listener;
        listener(loginEpoch);
    }
}

AuthTerminalInvalidations &AuthLocalSession::terminalInvalidationGenerations()
{
    AuthTerminalInvalidations *&stream = invalidationStream();
    if (!stream) {
        stream = new AuthTerminalInvalidations();
    }
    return *stream;
}

void AuthLocalSession::resetForTests()
{
    SessionState &s = state();
    s.writes = std::make_unique<SerialChain>();
    s.migration = SharedTask<void>();
    ++s.migrationId;
    // What this run held goes with it, as with the process.
    s.heldTokens.reset();
    s.heldBehindFile = false;
    s.plainHeld.clear();
    s.plainSeen.clear();
    s.ended.reset();
    s.signOutOwed.clear();
    s.endedSettled = false;
    s.owedSignOutToken.reset();
}

QCoro::Task<void> AuthLocalSession::idle()
{
    return pendingWrites();
}

namespace {

class LocalBackendSession final : public BackendSession {
public:
    qint64 sessionGeneration() const override { return AuthLocalSession::sessionGeneration(); }
    QCoro::Task<std::optional<QString>> accessToken() override { return AuthLocalSession::getAccessToken(); }
    QCoro::Task<std::optional<QString>> refreshToken() override { return AuthLocalSession::getRefreshToken(); }
    QCoro::Task<std::optional<QString>> currentUserId() override { return AuthLocalSession::getCurrentUserId(); }
    QCoro::Task<void> storeRefreshReply(nlohmann::ordered_json reply, qint64 expectedGeneration) override
    {
        return AuthLocalSession::updateFromBackendAuthResponse(std::move(reply), expectedGeneration);
    }
    QCoro::Task<bool> clearIfCurrent(qint64 generation) override { return AuthLocalSession::clearIfCurrent(generation); }
    void notifyTerminalInvalidation() override { AuthLocalSession::notifyTerminalInvalidation(); }
};

} // namespace

BackendSession &AuthLocalSession::backendSession()
{
    static LocalBackendSession session;
    return session;
}

} // namespace tovra
