// libFuzzer target: the saved map of account to device key, as it may be found in
// the settings. A map that reads keeps every account's key when a new account's
// key is added to it; a damaged key is refused, never replaced.
#include "features/auth/data/auth_data_errors.h"
#include "features/auth/data/backend_device_identity.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    Json keys;
    try {
        keys = decodeDeviceKeyMap(QString::fromUtf8(input));
    } catch (const AuthFormatException &) {
        return 0;
    }
    if (!keys.is_object())
        fuzz::broken("a device key map that is no object was read", input);

    QMap<std::string, QString> held;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        try {
            if (std::optional<QString> key = savedDeviceKey(keys, it.key())) {
                if (!BackendDeviceIdentity::looksLikeDeviceKey(*key))
                    fuzz::broken("a damaged device key was read", input);
                held.insert(it.key(), *key);
            }
        } catch (const AuthFormatException &) {
        }
    }
    const std::string added = "new-account@example.com";
    if (keys.contains(added))
        return 0;
    keys[added] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    try {
        const Json again = decodeDeviceKeyMap(QString::fromStdString(keys.dump()));
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            if (savedDeviceKey(again, it.key()) != it.value())
                fuzz::broken("adding an account's key lost another's", input);
        }
    } catch (const AuthFormatException &) {
        fuzz::broken("a map written back does not read", input);
    }
    return 0;
}
