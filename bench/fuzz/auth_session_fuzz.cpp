// libFuzzer target: the signed-in session as a start finds it: the settings file
// (first part of the input, see partsOf), then the access and the refresh token in
// protected storage (absent when the input has no such part). A session counts as
// signed in only when it is whole; the plain-text tokens of an older version move
// to protected storage without replacing one already there and leave the file;
// signing out leaves nothing of the session and keeps everything else.
#include "features/auth/data/auth_local_session.h"
#include "platform/json_file_settings_store.h"
#include "platform/platform_services.h"

#include "bench/fuzz/fuzz_support.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>

using namespace tovra;

namespace {

// Keeps protected storage in a hash for the length of one run. The map is public, so the target
// can plant tokens and read them back directly, without going through the session under test.
class MemoryProtectedStorage final : public ProtectedStorage {
public:
    QHash<QString, QString> entries;

    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        // The contains check keeps a key stored with an empty value apart from a missing key;
        // value() alone would give an empty string for both.
        co_return entries.contains(key) ? std::optional<QString>(entries.value(key)) : std::nullopt;
    }
    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        entries.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(const QString &key) override
    {
        entries.remove(key);
        co_return;
    }
};

// The folder and path are static, so one temporary directory serves all runs of the process, and
// each run overwrites the same file. The folder is declared first because the path is built from
// it.
const QString &settingsPath()
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QString::fromLatin1(JsonFileSettingsStore::settingsFileName));
    return path;
}

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Says whether a settings name belongs to the session. The two legacy token keys are in the list
// because sign-out must clear them from the file too; any name outside it is recorded beforehand
// and must survive unchanged.
bool isSessionKey(const QString &name)
{
    for (const char *own : {AuthLocalSession::kIsAuthorizedKey, AuthLocalSession::kUserIdKey,
                            AuthLocalSession::kDeviceIdKey, AuthLocalSession::kUserIdentifierKey,
                            AuthLocalSession::kDisplayNameKey, AuthLocalSession::kLegacyAccessTokenKey,
                            AuthLocalSession::kLegacyRefreshTokenKey}) {
        if (name == QLatin1String(own))
            return true;
    }
    return false;
}

// A stored text as the session reads it: trimmed, and none when blank.
std::optional<QString> held(const std::optional<QString> &value)
{
    // A null string also trims to empty, so a lookup that found nothing comes out as none here.
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    return value->trimmed();
}

// Checks text the session has returned and, unlike held, does not tidy it: "a" passes, while " a",
// an empty string and none fail.
bool isHeldText(const std::optional<QString> &value)
{
    return value && !value->isEmpty() && *value == value->trimmed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QList<QByteArray> parts = fuzz::partsOf(input);
    {
        // The block closes the file, which flushes it, before the store opens the same path. A
        // failed or short write aborts, since the run would otherwise test something other than
        // its input.
        QFile file(settingsPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(parts[0]) != parts[0].size())
            std::abort();
    }
    JsonFileSettingsStore store(settingsPath());
    MemoryProtectedStorage secure;
    const QString accessKey = key(AuthLocalSession::kAccessTokenKey);
    const QString refreshKey = key(AuthLocalSession::kRefreshTokenKey);
    // Parts are positional, so a refresh token can only come with an access part before it. A
    // blank access part stands in for a missing one: with the parts settings, "" and "r", held
    // reads no access token and the refresh token "r".
    if (parts.size() > 1)
        secure.entries.insert(accessKey, QString::fromUtf8(parts[1]));
    if (parts.size() > 2)
        secure.entries.insert(refreshKey, QString::fromUtf8(parts[2]));
    // These are pointers to locals of this run and dangle once it returns, so every run installs
    // its own before its first session call.
    installPlatformServices(PlatformServices{.settings = &store, .protectedStorage = &secure});
    AuthLocalSession::resetForTests();

    // Expected values are gathered straight from the store before any session call, because the
    // session moves legacy tokens and would change what is being recorded.
    QMap<QString, std::optional<QString>> others;
    std::optional<QString> plainAccess;
    std::optional<QString> plainRefresh;
    try {
        for (const QString &name : store.keys()) {
            if (!isSessionKey(name))
                others.insert(name, store.getString(name));
        }
        plainAccess = held(store.getString(key(AuthLocalSession::kLegacyAccessTokenKey)));
        plainRefresh = held(store.getString(key(AuthLocalSession::kLegacyRefreshTokenKey)));
    } catch (const SettingsStoreError &) {
        // Not a settings file: every read of the session fails the same way.
        try {
            // Only the settings error is absorbed here; an exception of another type escapes to
            // the fuzzer. The second call runs only if the first one returns.
            fuzz::runCall(AuthLocalSession::isAuthorized(), input);
            fuzz::runCall(AuthLocalSession::getAccessToken(), input);
        } catch (const SettingsStoreError &) {
        }
        return 0;
    }
    // Taken before the first session call, since a moved legacy token is written into this same
    // map. A missing key gives a null string, which held turns into none.
    const std::optional<QString> secureAccess = held(secure.entries.value(accessKey));
    const std::optional<QString> secureRefresh = held(secure.entries.value(refreshKey));

    try {
        // The answer is taken before the getters run and is held against their results below.
        const bool authorized = *fuzz::runCall(AuthLocalSession::isAuthorized(), input);
        const std::optional<QString> access = *fuzz::runCall(AuthLocalSession::getAccessToken(), input);
        const std::optional<QString> refresh = *fuzz::runCall(AuthLocalSession::getRefreshToken(), input);
        const std::optional<QString> userId = *fuzz::runCall(AuthLocalSession::getCurrentUserId(), input);
        const std::optional<QString> deviceId = *fuzz::runCall(AuthLocalSession::getCurrentDeviceId(), input);
        const std::optional<QString> title = *fuzz::runCall(AuthLocalSession::getBestProfileTitle(), input);

        // A protected token wins and the legacy one is only the fallback. Protected " new " with
        // legacy "old" must give "new"; a blank protected value counts as none, so "old" is
        // expected then.
        if (access != (secureAccess ? secureAccess : plainAccess) || refresh != (secureRefresh ? secureRefresh : plainRefresh))
            fuzz::broken("a moved token replaced one already protected, or was lost", input);
        // Only a legacy token with real text has to be gone by now. A blank one is checked after
        // sign-out, when no session key may remain.
        if ((plainAccess && store.contains(key(AuthLocalSession::kLegacyAccessTokenKey)))
            || (plainRefresh && store.contains(key(AuthLocalSession::kLegacyRefreshTokenKey))))
            fuzz::broken("a plain-text token stayed in the settings file", input);
        // The check runs one way: signed in requires both tokens, the user id and the device id,
        // but a session with all four that is not signed in is not reported.
        if (authorized && !(isHeldText(access) && isHeldText(refresh) && isHeldText(userId) && isHeldText(deviceId)))
            fuzz::broken("a session that is not whole counts as signed in", input);
        if (title && !isHeldText(title))
            fuzz::broken("a blank or untrimmed profile title", input);

        fuzz::runCall(AuthLocalSession::clear(), input);
        if (*fuzz::runCall(AuthLocalSession::isAuthorized(), input)
            || fuzz::runCall(AuthLocalSession::getAccessToken(), input)->has_value()
            || fuzz::runCall(AuthLocalSession::getRefreshToken(), input)->has_value()
            || fuzz::runCall(AuthLocalSession::getBestProfileTitle(), input)->has_value())
            fuzz::broken("signing out left part of the session", input);
        // A second store built after sign-out reads the file afresh, so the check does not rest on
        // anything the first store may still hold in memory.
        JsonFileSettingsStore again(settingsPath());
        for (const QString &name : again.keys()) {
            if (isSessionKey(name))
                fuzz::broken("signing out left a session value in the file", input);
        }
        // The recorded values date from before the first session call, so damage done while moving
        // tokens is caught here as well as damage done by sign-out.
        for (auto it = others.cbegin(); it != others.cend(); ++it) {
            if (again.getString(it.key()) != it.value())
                fuzz::broken("signing out changed a value that is not the session's", input);
        }
    } catch (const SettingsStoreError &error) {
        fuzz::broken(error.what(), input); // the file read: no later read or write may fail
    }
    return 0;
}
