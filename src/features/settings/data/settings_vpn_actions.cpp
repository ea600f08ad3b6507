/*
 * Carries settings choices over to the VPN controller and finds out what went wrong.
 * VpnSettingsChange notes the controller's error serial in start(); finish() awaits the operation
 * and has vpnFailureSince() compare the serial again. A reset takes the same path: it restores the
 * defaults, builds the connection from them and gives back a started change. The remaining
 * functions reduce the server catalogue to the cascades in service and derive the default-server
 * choices from them.
 */
#include "features/settings/data/settings_vpn_actions.h"

#include "engine/async/with_timeout.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/vpn_connection_settings.h"
#include "features/split_tunneling/data/split_tunneling_state.h"

namespace tovra {

bool isVpnLifecycleBusy(const VpnControllerState &state)
{
    // Either sign is enough: a connecting or disconnecting status counts as busy even when
    // isBusy() is false.
    return state.isBusy() || state.status == VpnConnectionStatus::connecting ||
           state.status == VpnConnectionStatus::disconnecting;
}

std::optional<VpnSettingsChangeFailure> vpnFailureSince(const VpnController &controller, quint64 errorSerialAtStart)
{
    // An equal serial means that nothing was recorded since the start, so a message still held
    // from before is ignored. With 4 at the start and 4 now there is no failure; with 5 now, the
    // message decides.
    if (controller.errorSerial() == errorSerialAtStart) {
        return std::nullopt;
    }
    // A failure recorded and cleared again (a failover that then connected) is no failure.
    if (controller.errorMessage().value_or(QString()).trimmed().isEmpty()) {
        return std::nullopt;
    }
    return VpnSettingsChangeFailure{controller.errorCode()};
}

void VpnSettingsChange::start(std::shared_ptr<VpnController> controller, QCoro::Task<void> operation)
{
    // A change started again on the same controller before it was finished (a choice
    // tried again) queues behind the first: awaiting the last awaits both, and an
    // error raised by either is reported.
    if (!_operation || _controller != controller) {
        _errorSerialAtStart = controller->errorSerial();
    }
    _controller = std::move(controller);
    _operation.emplace(std::move(operation));
}

QCoro::Task<std::optional<VpnSettingsChangeFailure>> VpnSettingsChange::finish()
{
    if (!_operation) {
        co_return std::nullopt;
    }
    // Moved out before the await, so isStarted() is already false while the operation runs and a
    // second finish() gives nothing.
    std::optional<QCoro::Task<void>> operation = std::exchange(_operation, std::nullopt);
    // The local copy keeps the controller alive until its result has been read.
    const std::shared_ptr<VpnController> controller = _controller;
    try {
        co_await std::move(*operation);
    } catch (...) {
        // The controller records its own failures; they are read below.
    }
    co_return vpnFailureSince(*controller, _errorSerialAtStart);
}

QSet<QString> onlineCascadeIds(const QList<VpnServer> &servers)
{
    QSet<QString> ids;
    for (const VpnServer &server : servers) {
        if (VpnServer::isCascadeId(server.id) && server.status == QLatin1String("ONLINE")) {
            ids.insert(server.id);
        }
    }
    return ids;
}

namespace {

// Taking the pointer by value puts it in the coroutine's frame, so the repository lives for as
// long as the request does.
QCoro::Task<QList<VpnServer>> fetchServers(std::shared_ptr<ServersRepository> servers)
{
    co_return co_await servers->getServers();
}

} // namespace

QCoro::Task<QSet<QString>> loadOnlineCascadeIds(std::shared_ptr<ServersRepository> servers, Milliseconds limit)
{
    QList<VpnServer> list;
    try {
        // Named first: g++ 12 mishandles a shared pointer passed inside a co_await expression.
        QCoro::Task<QList<VpnServer>> fetch = withTimeout(fetchServers(std::move(servers)), limit);
        list = co_await std::move(fetch);
    } catch (...) {
        // With an empty set, defaultServerChoices() hides no plain country in favour of a cascade,
        // so the choice still works without the catalogue.
        co_return QSet<QString>();
    }
    co_return onlineCascadeIds(list);
}

QList<LocalDefaultServer> defaultServerChoices(LocalDefaultServer current, const QSet<QString> &onlineCascadeIds)
{
    const auto cascadeOnline = [&](LocalDefaultServer cascade) {
        return onlineCascadeIds.contains(vpnControllerValue(cascade));
    };
    QList<LocalDefaultServer> choices;
    // The first rule that matches decides, and the result keeps the order of kLocalDefaultServers.
    // With only cascadeDe online, germany is dropped and cascadeDe is listed.
    for (LocalDefaultServer value : kLocalDefaultServers) {
        bool shown = false;
        if (value == LocalDefaultServer::singapore) {
            shown = false;
        } else if (value == LocalDefaultServer::germany && cascadeOnline(LocalDefaultServer::cascadeDe)) {
            shown = false;
        } else if (value == LocalDefaultServer::poland && cascadeOnline(LocalDefaultServer::cascadePl)) {
            shown = false;
        } else if (value == LocalDefaultServer::usa && cascadeOnline(LocalDefaultServer::cascadeUs)) {
            shown = false;
        } else if (!cascadeCode(value) || value == current) {
            // Comparing with `current` keeps a selected cascade in the list while it is offline.
            shown = true;
        } else {
            shown = cascadeOnline(value);
        }
        if (shown) {
            choices.append(value);
        }
    }
    return choices;
}

QCoro::Task<VpnSettingsReset> startVpnSettingsReset(LocalSettingsState &settings, SplitTunnelingState &splitTunneling,
                                                    std::shared_ptr<VpnController> controller)
{
    VpnSettingsReset reset;
    // Both resets are awaited before the controller is called, because the server, DNS and
    // protocol below are read from the settings and must already be the defaults.
    const SettingsWrite split = co_await splitTunneling.resetAll();
    const SettingsWrite connection = co_await settings.resetVpnSettings();
    reset.write = split.andThen(connection);
    reset.change = std::make_shared<VpnSettingsChange>();
    reset.change->start(controller, controller->changeServer(vpnControllerValue(settings.defaultServer()),
                                                              vpnDnsServers(settings.dnsMode()),
                                                              vpnProtocolName(settings.protocol())));
    co_return reset;
}

} // namespace tovra
