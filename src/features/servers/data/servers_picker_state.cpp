/*
 * Holds the server picker's state and tells listeners when it changes. A timer, a return to the
 * foreground or a direct call runs loadServers(), which keeps the servers that support the
 * protocol; sections() and cardStatus() then derive what is shown from that list.
 * selectBestServer() asks the repository separately and reports an outcome instead of changing the
 * list. Both coroutines can outlive the object, so they carry copies of the alive flag and the
 * repository and check the flag before touching members again.
 */
#include "features/servers/data/servers_picker_state.h"

#include "app/app_strings.h"
#include "core/api/backend_api_exception.h"
#include "core/api/backend_error_message.h"
#include "engine/async/detach.h"

#include <algorithm>

namespace tovra {

namespace {

bool isRu()
{
    return currentAppLanguageIsRussian();
}

QString text(const char *russian, const char *english)
{
    return currentAppText(russian, english);
}

// Only these two codes put the blame on the user's connection; other backend errors get their text
// from backendErrorMessage().
bool isNetworkFailure(const BackendApiException &error)
{
    return error.code() == QLatin1String("NETWORK_TIMEOUT") || error.code() == QLatin1String("NETWORK_ERROR");
}

} // namespace

QString ServersPickerState::autoSelectValue()
{
    return QString::fromUtf8("Автовыбор");
}

ServersPickerState::ServersPickerState(std::unique_ptr<ServersRepository> repository, QString selectedValue,
                                       QString protocolName, QObject *parent)
    : ChangeNotifier(parent)
    , _repository(std::move(repository))
    , _selectedValue(std::move(selectedValue))
    , _protocolName(std::move(protocolName))
{
    // This starts the timer, not a load. _loading stays true until a first load ends, and
    // selectBestServer() returns at once until then.
    _startRefreshTimer();
}

// Suspended coroutines share this flag through their own pointer, so they can still read it once
// the members are gone.
ServersPickerState::~ServersPickerState()
{
    *_alive = false;
}

void ServersPickerState::_startRefreshTimer()
{
    // Cancelling first keeps a single timer running when setForeground(true) is called twice in a
    // row.
    _refreshTimer.cancel();
    _refreshTimer = Scheduler::instance().periodic(kRefreshInterval, [this] {
        detach(loadServers(true), QStringLiteral("refresh the server list"));
    });
}

void ServersPickerState::setForeground(bool foreground)
{
    if (!foreground) {
        // Stops further refreshes, but a load already under way still finishes and publishes its
        // result.
        _refreshTimer.cancel();
        return;
    }
    _startRefreshTimer();
    // Runs as a background load, so the list stays on screen without a progress state; it is
    // dropped if another load is running.
    detach(loadServers(true), QStringLiteral("refresh the server list on return"));
}

QCoro::Task<void> ServersPickerState::loadServers(bool background)
{
    if (_loadInFlight) {
        co_return;
    }
    _loadInFlight = true;
    const int sequence = ++_loadSequence;
    if (!background) {
        _loading = true;
        _error.reset();
        notifyListeners();
    }
    // The object may be destroyed during the wait. These locals keep the flag readable and the
    // repository alive, and the code up to the alive check uses nothing else of the object.
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<ServersRepository> repository = _repository;
    std::optional<QList<VpnServer>> fetched;
    std::optional<QString> failure;
    try {
        fetched = co_await repository->getServers();
    } catch (const BackendApiException &error) {
        failure = isNetworkFailure(error)
                      ? text("Не удалось загрузить серверы. Проверьте интернет.",
                             "Could not load servers. Check your connection.")
                      : backendErrorMessage(error,
                                            text("Список серверов временно недоступен.",
                                                 "The server list is temporarily unavailable."),
                                            isRu());
    } catch (const std::exception &) {
        failure = text("Список серверов временно недоступен.", "The server list is temporarily unavailable.");
    }
    if (!*alive) {
        co_return;
    }
    // Reset after success and failure alike; otherwise one failed load would block all later ones.
    _loadInFlight = false;
    if (sequence != _loadSequence) {
        co_return;
    }
    if (fetched) {
        QList<VpnServer> shown;
        // Servers that lack the protocol are left out here, so an empty list without an error is a
        // possible result.
        for (const VpnServer &server : *fetched) {
            if (server.supportsProtocol(_protocolName)) {
                shown.append(server);
            }
        }
        _servers = std::move(shown);
        _loading = false;
        _error.reset();
    } else if (background && !_servers.isEmpty()) {
        // A failed refresh keeps the list the user is looking at.
    } else {
        // Reached by a failed foreground load, or by a background one with nothing to show.
        // _servers is not cleared, so after a foreground failure the error stands beside the
        // earlier list.
        _loading = false;
        _error = failure;
    }
    notifyListeners();
}

QCoro::Task<ServersPickerState::AutoSelectOutcome> ServersPickerState::selectBestServer()
{
    AutoSelectOutcome outcome;
    // The untouched outcome has choose false and no failure text, so the caller has nothing to do
    // or show.
    if (_selecting || _loading) {
        co_return outcome;
    }
    _selecting = true;
    notifyListeners();
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<ServersRepository> repository = _repository;
    try {
        // The whole catalogue, not only the listed servers.
        const QList<VpnServer> catalogue = co_await repository->getServers();
        // Must come before the search below, whose lambda reads _protocolName through this.
        if (!*alive) {
            co_return outcome;
        }
        // Checks only that some server can connect and does not pick one. If none can, choose
        // stays false and failureText stays empty.
        outcome.choose = std::any_of(catalogue.begin(), catalogue.end(),
                                     [this](const VpnServer &server) { return server.canConnectWith(_protocolName); });
    } catch (const BackendApiException &error) {
        outcome.failureText = isNetworkFailure(error)
                                  ? text("Не удалось подобрать сервер. Проверьте интернет.",
                                         "Could not select a server. Check your connection.")
                                  : backendErrorMessage(error,
                                                        text("Автовыбор сервера временно недоступен.",
                                                             "Automatic server selection is temporarily unavailable."),
                                                        isRu());
    } catch (const std::exception &) {
        outcome.failureText =
            text("Автовыбор сервера временно недоступен.", "Automatic server selection is temporarily unavailable.");
    }
    // Needed again for the failure path, which skips the check inside the try block.
    if (!*alive) {
        co_return outcome;
    }
    _selecting = false;
    notifyListeners();
    co_return outcome;
}

void ServersPickerState::toggleFavorite(const QString &id)
{
    // remove() returns false when the id was not in the set, and then it is added.
    if (!_favoriteIds.remove(id)) {
        _favoriteIds.insert(id);
    }
    notifyListeners();
}

std::optional<VpnServer> ServersPickerState::findServerBySelectedValue() const
{
    // Searches the listed servers only, so a selected server without the protocol is not found and
    // sections() has no current section.
    for (const VpnServer &server : _servers) {
        if (isSelected(server)) {
            return server;
        }
    }
    return std::nullopt;
}

QList<ServersPickerState::Section> ServersPickerState::sections() const
{
    const std::optional<VpnServer> current = findServerBySelectedValue();
    Section currentSection{text("Текущий сервер", "Current server"), {}};
    Section favoriteSection{text("Избранные", "Favorites"), {}};
    Section allSection{text("Все серверы", "All servers"), {}};
    bool currentPlaced = false;
    // Each server lands in exactly one section, and the current one wins over favorites: with A, B
    // and C listed, B current and A and B favorites, the result is B, then A, then C.
    for (const VpnServer &server : _servers) {
        // Only the first matching server is "current"; a second one with the same id goes on below.
        if (current && !currentPlaced && server.id == current->id) {
            currentSection.servers.append(server);
            currentPlaced = true;
        } else if (_favoriteIds.contains(server.id)) {
            favoriteSection.servers.append(server);
        } else {
            allSection.servers.append(server);
        }
    }
    QList<Section> result;
    for (Section *section : {&currentSection, &favoriteSection, &allSection}) {
        if (!section->servers.isEmpty()) {
            result.append(std::move(*section));
        }
    }
    return result;
}

ServersPickerState::CardStatus ServersPickerState::cardStatus(const VpnServer &server) const
{
    CardStatus status;
    const bool usable = isUsable(server);
    const bool fresh = server.hasFreshTrafficLoad();
    // The backup text is for a server that is not online but can still connect; the other cases
    // show the load label.
    if (server.isOnline() || !usable) {
        status.text = server.trafficLoadLabel(isRu());
    } else {
        status.text = isRu() ? QString::fromUtf8("Доступен прямой резерв") : QStringLiteral("Direct backup available");
    }
    // Colour and bar depend on a fresh load alone, whether or not the server is usable.
    status.color = fresh ? loadColor(server.loadPercent) : ServerStatusColor::noLoadData;
    status.showLoadBar = fresh;
    // A load of 45 gives 0.45, and 130 is cut to 1.0 so the bar cannot overflow.
    status.loadFraction = std::clamp(server.loadPercent / 100.0, 0.0, 1.0);
    return status;
}

QString ServersPickerState::resultValueFor(const VpnServer &server)
{
    return VpnServer::isCascadeId(server.id) ? server.id : server.name(isRu());
}

ServerStatusColor ServersPickerState::loadColor(int loadPercent)
{
    // The limits belong to the higher band: 59 is light, 60 and 84 are medium, 85 is heavy.
    if (loadPercent < 60) {
        return ServerStatusColor::lightLoad;
    }
    if (loadPercent < 85) {
        return ServerStatusColor::mediumLoad;
    }
    return ServerStatusColor::heavyLoad;
}

} // namespace tovra
