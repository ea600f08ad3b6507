#pragma once

#include "core/vpn/vpn_controller.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/settings/data/local_settings_state.h"

#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

class SplitTunnelingState;

// Server, protocol and DNS are refused while the controller changes the
// connection: an operation runs or waits, or it is connecting or disconnecting.
bool isVpnLifecycleBusy(const VpnControllerState &state);

// A failure the controller recorded while a settings change ran.
struct VpnSettingsChangeFailure {
    std::optional<QString> code;
};

// A settings change handed to the controller. Remembers the controller's error
// serial when the change starts, so that finish() reports only an error raised
// while it ran, never one an earlier connect left behind.
class VpnSettingsChange {
public:
    VpnSettingsChange() = default;
    VpnSettingsChange(VpnSettingsChange &&) = default;
    VpnSettingsChange &operator=(VpnSettingsChange &&) = default;

    // `operation` must be the call just made on `controller` (nothing awaited between).
    // Started again before finish(), the change stands for both operations.
    void start(std::shared_ptr<VpnController> controller, QCoro::Task<void> operation);
    bool isStarted() const { return _operation.has_value(); }

    // Awaits the operation (its own failures are the controller's to record) and
    // gives what went wrong, or nothing. Nothing at all when none was started.
    QCoro::Task<std::optional<VpnSettingsChangeFailure>> finish();

private:
    std::shared_ptr<VpnController> _controller;
    std::optional<QCoro::Task<void>> _operation;
    quint64 _errorSerialAtStart = 0;
};

// The failure of `controller` recorded after `errorSerialAtStart`, when it still holds one.
std::optional<VpnSettingsChangeFailure> vpnFailureSince(const VpnController &controller, quint64 errorSerialAtStart);

// The ids of the cascade servers in service.
QSet<QString> onlineCascadeIds(const QList<VpnServer> &servers);
// The same from the catalogue, waiting at most `limit`; a failure or the time-out gives none.
QCoro::Task<QSet<QString>> loadOnlineCascadeIds(std::shared_ptr<ServersRepository> servers, Milliseconds limit);
inline constexpr Milliseconds kDefaultServerCatalogueWait{2000};

// The default-server choices in their order: a plain country gives way to its
// cascade while that one is online, Singapore is never offered, and the current
// choice stays offered.
QList<LocalDefaultServer> defaultServerChoices(LocalDefaultServer current, const QSet<QString> &onlineCascadeIds);

// What a reset started: the controller's change, to be finished by the caller, and
// whether the settings file took the defaults (they hold for this run all the same,
// so the connection is handed them too).
struct VpnSettingsReset {
    std::shared_ptr<VpnSettingsChange> change;
    SettingsWrite write;
};

// Puts split tunnelling and the connection settings back to their defaults, then
// hands the default connection to the controller. Any other failing reset step
// throws and leaves what it reset before.
QCoro::Task<VpnSettingsReset> startVpnSettingsReset(LocalSettingsState &settings, SplitTunnelingState &splitTunneling,
                                                    std::shared_ptr<VpnController> controller);

} // namespace tovra
