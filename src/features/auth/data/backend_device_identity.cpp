/*
 * Builds the device record a sign-in sends and keeps its lasting parts, the installation id and
 * the map of account to device key, in the settings store. loadForAccount queues loadOne on one
 * chain shared by the whole process; random values are drawn only where nothing is saved yet. A
 * damaged map or key ends in AuthFormatException before anything is written.
 */
#include "features/auth/data/backend_device_identity.h"

#include "platform/bounded_json.h"

#include "core/storage/settings_write.h"
#include "engine/async/serial_chain.h"
#include "features/auth/data/auth_data_errors.h"
#include "platform/platform_services.h"

#include <memory>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// Held by pointer so that resetForTests can put an empty chain in its place.
std::unique_ptr<SerialChain> &pendingAccountLoad()
{
    static std::unique_ptr<SerialChain> chain = std::make_unique<SerialChain>();
    return chain;
}

QByteArray randomBytes(int count)
{
    QByteArray bytes = secureRandom().bytes(count);
    // A short result must not become a key: 31 bytes would be saved and then fail the 32-byte
    // check at the next load.
    if (bytes.size() != count) {
        throw SecureRandomError("secure random source returned too few bytes");
    }
    return bytes;
}

QString randomHex()
{
    // 16 bytes give 32 hex digits, so a new installation id has 36 characters with its "app_"
    // prefix.
    return QString::fromLatin1(randomBytes(16).toHex());
}

QString installationIdentity()
{
    SettingsStore &settings = settingsStore();
    const QString key = QString::fromLatin1(BackendDeviceIdentity::kInstallationIdKey);
    QString id = settings.getString(key).value_or(QString()).trimmed();
    // A saved id of nothing but spaces counts as missing and is replaced.
    if (id.isEmpty()) {
        id = QStringLiteral("app_") + randomHex();
        // An identity the file does not take holds for this run (the store keeps it),
        // so that signing in works and the file's notice says what to mend.
        (void)writeSettings([&] { settings.setString(key, id); });
    }
    return id;
}

QCoro::Task<BackendDeviceIdentity> loadOne(QString email)
{
    const QString account = email.trimmed().toLower();
    if (account.isEmpty() || !account.contains(QLatin1Char('@'))) {
        throw AuthFormatException("Account email is required for device identity");
    }

    SettingsStore &settings = settingsStore();
    const QString mapKey = QString::fromLatin1(BackendDeviceIdentity::kDeviceKeysKey);
    Json keys = Json::object();
    const std::optional<QString> stored = settings.getString(mapKey);
    if (!stored && settings.contains(mapKey)) {
        // A value of another kind is a damaged map, not a missing one: writing a new
        // map over it would lose the keys of every other account.
        throw AuthFormatException("Invalid saved account device keys");
    }
    if (stored) {
        keys = decodeDeviceKeyMap(*stored);
    }

    const std::string accountKey = account.toStdString();
    QString publicKey;
    // A damaged entry throws here, so the else branch runs only for an account with no entry.
    if (std::optional<QString> saved = savedDeviceKey(keys, accountKey)) {
        publicKey = *saved;
    } else {
        // The device key is 32 random bytes: 44 Base64 characters with one "=" at the end, the
        // form looksLikeDeviceKey accepts at the next load.
        publicKey = QString::fromLatin1(randomBytes(32).toBase64());
        keys[accountKey] = publicKey.toStdString();
        (void)writeSettings([&] { settings.setString(mapKey, QString::fromStdString(keys.dump())); });
    }

    BackendDeviceIdentity identity;
    // Comes after the key lookup, so a damaged map fails before an installation id is created.
    identity.installationId = installationIdentity();
    identity.name = QStringLiteral("Tovra Windows");
    identity.platform = QStringLiteral("WINDOWS");
    identity.publicKey = publicKey;
    co_return identity;
}

// Replaces the saved id with the backend's, which later loads then send.
QCoro::Task<void> confirmOne(QString installationId)
{
    const QString id = installationId.trimmed();
    if (!id.isEmpty()) {
        (void)writeSettings(
            [&] { settingsStore().setString(QString::fromLatin1(BackendDeviceIdentity::kInstallationIdKey), id); });
    }
    co_return;
}

} // namespace

nlohmann::ordered_json decodeDeviceKeyMap(const QString &stored)
{
    Json keys;
    try {
        keys = parseOutsideJson(stored.toStdString());
    } catch (const JsonInputError &error) {
        // Turned into the exception used for the other kinds of damage, so callers meet one type.
        throw AuthFormatException(error.what());
    }
    if (!keys.is_object()) {
        throw AuthFormatException("Invalid saved account device keys");
    }
    return keys;
}

std::optional<QString> savedDeviceKey(const nlohmann::ordered_json &keys, const std::string &account)
{
    auto entry = keys.find(account);
    if (entry == keys.end()) {
        return std::nullopt;
    }
    // A damaged key is reported, never replaced: the backend knows this device by it.
    if (!entry->is_string() || !BackendDeviceIdentity::looksLikeDeviceKey(QString::fromStdString(entry->get<std::string>()))) {
        throw AuthFormatException("Invalid saved account device key");
    }
    return QString::fromStdString(entry->get<std::string>());
}

nlohmann::ordered_json BackendDeviceIdentity::toJson() const
{
    Json json = Json::object();
    json["installationId"] = installationId.toStdString();
    json["name"] = name.toStdString();
    json["platform"] = platform.toStdString();
    json["publicKey"] = publicKey.toStdString();
    return json;
}

QCoro::Task<BackendDeviceIdentity> BackendDeviceIdentity::loadForAccount(QString email)
{
    // Serialised: the key map is read, extended and written back.
    return pendingAccountLoad()->run<BackendDeviceIdentity>([email] { return loadOne(email); });
}

// Runs outside the chain of loads, since it writes the installation id and leaves the key map
// alone.
QCoro::Task<void> BackendDeviceIdentity::confirmInstallationId(QString installationId)
{
    return confirmOne(std::move(installationId));
}

bool BackendDeviceIdentity::looksLikeDeviceKey(const QString &value)
{
    // The length alone does not settle it: 31 bytes also give 44 characters, ending in "==", and
    // fail the size check below; 33 bytes give 44 without "=" and fail here.
    if (value.size() != 44 || !value.endsWith(QLatin1Char('='))) {
        return false;
    }
    // Strict decoding, because the default mode skips characters outside the Base64 alphabet
    // instead of rejecting them.
    const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

void BackendDeviceIdentity::resetForTests()
{
    pendingAccountLoad() = std::make_unique<SerialChain>();
}

} // namespace tovra
