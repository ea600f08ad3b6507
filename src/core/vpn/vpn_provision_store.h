#pragma once

#include "platform/settings_store.h"

#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// The backend session this client holds, as recorded in the settings store so that
// a restart can settle it. Texts are trimmed; an empty text is none.
struct VpnActiveProvision {
    // Upper case, as the backend provisioned it; "AUTO" for an automatic connect whose
    // protocol no reply told, released as each protocol the choice can yield.
    std::optional<QString> protocol;
    std::optional<QString> sessionId;    // WireGuard and AmneziaWG
    std::optional<QString> allocationId; // VLESS + REALITY and Hysteria2
    std::optional<QString> serverId;
    // The signed-in user whose token provisioned it; none in records of older builds.
    std::optional<QString> ownerUserId;
    // The local tunnel was not confirmed yet, or the release is still owed.
    bool pending = false;

    bool isRecorded() const { return protocol.has_value(); }
    bool operator==(const VpnActiveProvision &) const = default;
};

// Reads and writes the recorded provision. Every write is one write of the
// settings store, so a crash leaves the old record or the new one, never a mix
// (the ids without the pending mark would leave a session allocated and unrecorded).
class VpnProvisionStore {
public:
    static constexpr const char *kProtocolKey = "vpn_active_protocol";
    static constexpr const char *kSessionIdKey = "vpn_active_session_id";
    static constexpr const char *kAllocationIdKey = "vpn_active_allocation_id";
    static constexpr const char *kServerIdKey = "vpn_active_server_id";
    static constexpr const char *kOwnerUserIdKey = "vpn_active_owner_user_id";
    static constexpr const char *kPendingKey = "vpn_provision_pending";
    // Beside the record: the releases still owed for sessions that are no longer it.
    static constexpr const char *kOwedReleasesKey = "vpn_owed_releases";

    explicit VpnProvisionStore(SettingsStore &settings) : _settings(settings) {}

    // A missing pending flag reads as false. Throws SettingsStoreError when the file is unusable.
    VpnActiveProvision read();
    // Stores the non-empty texts, removes the keys of the others, stores the flag.
    // A record the file does not take holds for this run (the store keeps it, and
    // this client settles its session itself); the file is reported.
    void write(const VpnActiveProvision &provision);
    // Removes every key of the record, as write() does.
    void clear();

    // The releases still owed, oldest first, each pending. An entry that does not read
    // as a record (no protocol, not a JSON object) is left out and said so in the log.
    QList<VpnActiveProvision> readOwed();
    // Stores `owed` (an empty list removes the key), as write() does.
    void writeOwed(const QList<VpnActiveProvision> &owed);
    // Clears the record and stores `owed` in one write: a crash between the two would
    // lose the session or keep it twice.
    void clearOwing(const QList<VpnActiveProvision> &owed);

private:
    SettingsStore &_settings;
};

} // namespace tovra
