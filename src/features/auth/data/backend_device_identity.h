#pragma once

#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tovra {

// The device record every sign-in and registration sends: the installation id
// shared by every account here, a fixed name and platform, and the account's own
// device key. Lives in the settings store; loads run one after another.
struct BackendDeviceIdentity {
    static constexpr const char *kInstallationIdKey = "backend_installation_id";
    static constexpr const char *kDeviceKeysKey = "backend_device_public_keys_by_account_v1";

    QString installationId;
    QString name;
    QString platform;
    QString publicKey;

    // {"installationId", "name", "platform", "publicKey"}, in this order.
    nlohmann::ordered_json toJson() const;

    // The record for the account e-mail as typed; the key is made and stored on first use.
    // A record the settings file does not take holds for this run (the file is reported).
    static QCoro::Task<BackendDeviceIdentity> loadForAccount(QString email);
    // Stores the installation id a backend reply confirmed; an empty id is ignored.
    static QCoro::Task<void> confirmInstallationId(QString installationId);

    // A device key: 44 characters of Base64 ending in "=" that decode to 32 bytes.
    static bool looksLikeDeviceKey(const QString &value);

    // Forgets the queue of loads (tests, between cases).
    static void resetForTests();
};

// The saved map of account e-mail to device key, as stored in the settings; throws
// AuthFormatException for a text that is no such map.
nlohmann::ordered_json decodeDeviceKeyMap(const QString &stored);
// The key `keys` holds for `account`; nothing when it holds none; throws
// AuthFormatException for a damaged one.
std::optional<QString> savedDeviceKey(const nlohmann::ordered_json &keys, const std::string &account);

} // namespace tovra
