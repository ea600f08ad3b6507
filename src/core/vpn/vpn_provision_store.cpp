/*
 * Maps the provision record and the list of owed releases to settings keys and back. The record
 * takes one key per field, while the owed releases share one string list whose entries are small
 * JSON objects. Both directions pass texts through normalizeNullable, so a blank text and a
 * missing key mean the same. Writers first build a list of SettingsChange values and hand it over
 * in a single applyChanges call, which is what keeps the fields of a record together.
 */
#include "core/vpn/vpn_provision_store.h"

#include "core/storage/settings_write.h"
#include "platform/bounded_json.h"

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

namespace tovra {

namespace {

// Trims, then folds blank into none: "  ab " gives "ab", while "   " and no value both give none.
std::optional<QString> normalizeNullable(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// A field without a value becomes a removal and is not skipped; otherwise the previous record's id
// would stay under its key and be read as part of the new one.
SettingsChange writeOrRemove(const char *key, const std::optional<QString> &value)
{
    const auto normalized = normalizeNullable(value);
    if (!normalized) {
        return SettingsChange::remove(QString::fromLatin1(key));
    }
    return {QString::fromLatin1(key), *normalized};
}

Q_LOGGING_CATEGORY(lcProvisionStore, "tovra.vpn.provision")

using Json = nlohmann::ordered_json;

// One owed release as stored: the record's texts, those it has.
QString owedEntry(const VpnActiveProvision &owed)
{
    // Absent texts get no key at all. The pending flag is not written either, because owedOf sets
    // it on each entry it reads.
    Json entry = Json::object();
    const auto put = [&entry](const char *key, const std::optional<QString> &value) {
        if (const auto normalized = normalizeNullable(value)) {
            entry[key] = normalized->toStdString();
        }
    };
    put("protocol", owed.protocol);
    put("sessionId", owed.sessionId);
    put("allocationId", owed.allocationId);
    put("serverId", owed.serverId);
    put("ownerUserId", owed.ownerUserId);
    return QString::fromStdString(entry.dump());
}

std::optional<VpnActiveProvision> owedOf(const QString &text)
{
    const std::optional<Json> entry = tryParseOutsideJson(text.toStdString());
    if (!entry || !entry->is_object()) {
        return std::nullopt;
    }
    const auto field = [&entry](const char *key) -> std::optional<QString> {
        const auto it = entry->find(key);
        // A field of the wrong type counts as absent: a numeric sessionId costs only that field,
        // and the entry is still read.
        if (it == entry->end() || !it->is_string()) {
            return std::nullopt;
        }
        return normalizeNullable(QString::fromStdString(it->get<std::string>()));
    };
    VpnActiveProvision owed;
    owed.protocol = field("protocol");
    owed.sessionId = field("sessionId");
    owed.allocationId = field("allocationId");
    owed.serverId = field("serverId");
    owed.ownerUserId = field("ownerUserId");
    owed.pending = true;
    // The protocol is what isRecorded() goes by, so an entry without one is no record, whatever
    // ids it carries.
    if (!owed.protocol) {
        return std::nullopt;
    }
    return owed;
}

SettingsChange owedChange(const QList<VpnActiveProvision> &owed)
{
    // A missing key reads back as an empty list in readOwed, so removing it loses nothing.
    if (owed.isEmpty()) {
        return SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kOwedReleasesKey));
    }
    QStringList entries;
    for (const VpnActiveProvision &record : owed) {
        entries.append(owedEntry(record));
    }
    return {QString::fromLatin1(VpnProvisionStore::kOwedReleasesKey), entries};
}

// Covers the six keys that read() and write() use, and leaves out the owed list, so clear() keeps
// the owed releases. A field added to the record needs its key here too, or its old value outlives
// the record.
QList<SettingsChange> recordRemovals()
{
    return {
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kProtocolKey)),
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kSessionIdKey)),
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kAllocationIdKey)),
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kServerIdKey)),
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kOwnerUserIdKey)),
        SettingsChange::remove(QString::fromLatin1(VpnProvisionStore::kPendingKey)),
    };
}

} // namespace

VpnActiveProvision VpnProvisionStore::read()
{
    const auto text = [this](const char *key) { return normalizeNullable(_settings.getString(QString::fromLatin1(key))); };
    VpnActiveProvision provision;
    provision.protocol = text(kProtocolKey);
    provision.sessionId = text(kSessionIdKey);
    provision.allocationId = text(kAllocationIdKey);
    provision.serverId = text(kServerIdKey);
    provision.ownerUserId = text(kOwnerUserIdKey);
    // Unlike the texts, which are removed when blank, write() stores this flag even when it is
    // false.
    provision.pending = _settings.getBool(QString::fromLatin1(kPendingKey)).value_or(false);
    return provision;
}

// Replaces the record as a whole: a field that is none in `provision` is erased from the store,
// not kept from before. A caller that changes one field has to pass the others along.
void VpnProvisionStore::write(const VpnActiveProvision &provision)
{
    (void)writeSettings([&] { _settings.applyChanges({
        writeOrRemove(kProtocolKey, provision.protocol),
        writeOrRemove(kSessionIdKey, provision.sessionId),
        writeOrRemove(kAllocationIdKey, provision.allocationId),
        writeOrRemove(kServerIdKey, provision.serverId),
        writeOrRemove(kOwnerUserIdKey, provision.ownerUserId),
        {QString::fromLatin1(kPendingKey), provision.pending},
    }); });
}

void VpnProvisionStore::clear()
{
    (void)writeSettings([&] { _settings.applyChanges(recordRemovals()); });
}

QList<VpnActiveProvision> VpnProvisionStore::readOwed()
{
    QList<VpnActiveProvision> owed;
    const QStringList entries = _settings.getStringList(QString::fromLatin1(kOwedReleasesKey)).value_or(QStringList());
    for (const QString &entry : entries) {
        if (const auto record = owedOf(entry)) {
            owed.append(*record);
        } else {
            // Reading does not repair the list: the skipped entry stays stored until writeOwed or
            // clearOwing next replaces it.
            qCWarning(lcProvisionStore) << "an owed VPN session release that does not read is left out";
        }
    }
    return owed;
}

// Replaces the whole list. To add a release, read the list, append to it and write it back.
void VpnProvisionStore::writeOwed(const QList<VpnActiveProvision> &owed)
{
    (void)writeSettings([&] { _settings.applyChanges({owedChange(owed)}); });
}

void VpnProvisionStore::clearOwing(const QList<VpnActiveProvision> &owed)
{
    // The removals and the owed list touch different keys, so they can share one batch without
    // undoing each other.
    QList<SettingsChange> changes = recordRemovals();
    changes.append(owedChange(owed));
    (void)writeSettings([&] { _settings.applyChanges(changes); });
}

} // namespace tovra
