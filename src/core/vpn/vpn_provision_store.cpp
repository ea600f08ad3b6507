#include "core/vpn/vpn_provision_store.h"

#include "core/storage/settings_write.h"

namespace tovra {

namespace {

std::optional<QString> normalizeNullable(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

SettingsChange writeOrRemove(const char *key, const std::optional<QString> &value)
{
    const auto normalized = normalizeNullable(value);
    if (!normalized) {
        return SettingsChange::remove(QString::fromLatin1(key));
    }
    return {QString::fromLatin1(key), *normalized};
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
    provision.pending = _settings.getBool(QString::fromLatin1(kPendingKey)).value_or(false);
    return provision;
}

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
    (void)writeSettings([&] { _settings.applyChanges({
        SettingsChange::remove(QString::fromLatin1(kProtocolKey)),
        SettingsChange::remove(QString::fromLatin1(kSessionIdKey)),
        SettingsChange::remove(QString::fromLatin1(kAllocationIdKey)),
        SettingsChange::remove(QString::fromLatin1(kServerIdKey)),
        SettingsChange::remove(QString::fromLatin1(kOwnerUserIdKey)),
        SettingsChange::remove(QString::fromLatin1(kPendingKey)),
    }); });
}

} // namespace tovra
