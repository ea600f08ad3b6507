// libFuzzer target: our own settings file as it may be found on disk, read through
// the settings store and the provision record kept in it. A change written back
// loses nothing the file held.
#include "core/vpn/vpn_provision_store.h"
#include "platform/json_file_settings_store.h"

#include "bench/fuzz/fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tovra;

namespace {

const QString &settingsPath()
{
    static QTemporaryDir folder;
    static const QString path = folder.filePath(QString::fromLatin1(JsonFileSettingsStore::settingsFileName));
    return path;
}

void putFile(const QByteArray &bytes)
{
    QFile file(settingsPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

QByteArray fileBytes()
{
    QFile file(settingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Value {
    std::optional<QString> text;
    std::optional<bool> flag;
    std::optional<qint64> number;
    std::optional<QStringList> list;
    bool operator==(const Value &) const = default;
};

Value valueOf(SettingsStore &store, const QString &key)
{
    return {store.getString(key), store.getBool(key), store.getInt(key), store.getStringList(key)};
}

bool isProvisionKey(const QString &key)
{
    for (const char *own : {VpnProvisionStore::kProtocolKey, VpnProvisionStore::kSessionIdKey,
                            VpnProvisionStore::kAllocationIdKey, VpnProvisionStore::kServerIdKey,
                            VpnProvisionStore::kOwnerUserIdKey, VpnProvisionStore::kPendingKey,
                            VpnProvisionStore::kOwedReleasesKey}) {
        if (key == QLatin1String(own))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    putFile(input);

    QMap<QString, Value> held;
    VpnActiveProvision provision;
    QList<VpnActiveProvision> owed;
    {
        JsonFileSettingsStore store(settingsPath());
        try {
            for (const QString &key : store.keys())
                held.insert(key, valueOf(store, key));
            provision = VpnProvisionStore(store).read();
            owed = VpnProvisionStore(store).readOwed();
        } catch (const SettingsStoreError &) {
            // A file that is no settings object is never written over.
            try {
                store.setString(QStringLiteral("language"), QStringLiteral("en"));
                fuzz::broken("a change went into an unreadable file", input);
            } catch (const SettingsStoreError &) {
            }
            if (fileBytes() != input)
                fuzz::broken("an unreadable file was changed", input);
            return 0;
        }
        // The record written back reads as itself, beside everything else the file held.
        provision.pending = !provision.pending;
        provision.serverId = QStringLiteral("de-1");
        VpnProvisionStore(store).write(provision);
        // The owed releases written back read as themselves (those that did not read
        // are left out), beside the record.
        if (provision.isRecorded())
            owed.append(provision);
        VpnProvisionStore(store).writeOwed(owed);
        for (VpnActiveProvision &record : owed)
            record.pending = true;
    }
    JsonFileSettingsStore again(settingsPath());
    try {
        if (VpnProvisionStore(again).read() != provision)
            fuzz::broken("a provision record reads back differently", input);
        if (VpnProvisionStore(again).readOwed() != owed)
            fuzz::broken("the owed releases read back differently", input);
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            if (!isProvisionKey(it.key()) && valueOf(again, it.key()) != it.value())
                fuzz::broken("a write lost or changed a value the file held", input);
        }
    } catch (const SettingsStoreError &) {
        fuzz::broken("a file written by the store does not read", input);
    }
    return 0;
}
