#pragma once

#include "engine/async/scheduler.h"
#include "engine/change_notifier.h"
#include "features/servers/data/backend_servers_repository.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tovra {

// Which theme colour a server card's load figure draws in; the screen maps it to the theme.
enum class ServerStatusColor {
    lightLoad,
    mediumLoad,
    heavyLoad,
    noLoadData, // no fresh figure, or the server cannot be used
};

// The rules behind the server picker, without widgets: which servers it lists for
// the protocol, its sections, one load at a time, the 15 s refresh while the window
// is in the foreground, and the automatic choice.
class ServersPickerState final : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr Milliseconds kRefreshInterval{15000};
    // The automatic choice's result, in every language.
    static QString autoSelectValue();

    struct Section {
        QString title;
        QList<VpnServer> servers;
    };
    // How a card shows a server's state.
    struct CardStatus {
        QString text;
        ServerStatusColor color = ServerStatusColor::noLoadData;
        bool showLoadBar = false;
        double loadFraction = 0;
    };
    struct AutoSelectOutcome {
        bool choose = false;     // close the picker with autoSelectValue()
        QString failureText;     // a snack-bar text when the catalogue could not be read
    };

    // `repository` serves the catalogue; the refresh timer starts at once.
    ServersPickerState(std::unique_ptr<ServersRepository> repository, QString selectedValue, QString protocolName,
                       QObject *parent = nullptr);
    ~ServersPickerState() override;

    const QString &selectedValue() const { return _selectedValue; }
    const QString &protocolName() const { return _protocolName; }
    bool isLoading() const { return _loading; }
    bool isSelecting() const { return _selecting; }
    const std::optional<QString> &error() const { return _error; }
    const QList<VpnServer> &servers() const { return _servers; }
    bool isFavorite(const QString &id) const { return _favoriteIds.contains(id); }

    // A load asked for while one runs is dropped; a foreground load shows the
    // progress state, a background one keeps a shown list when it fails.
    QCoro::Task<void> loadServers(bool background = false);
    QCoro::Task<AutoSelectOutcome> selectBestServer();
    void toggleFavorite(const QString &id);
    // The window came to the foreground (refresh now and every 15 s) or left it (no refresh).
    void setForeground(bool foreground);

    // "Current server", "Favorites", "All servers", each only when not empty.
    QList<Section> sections() const;
    std::optional<VpnServer> findServerBySelectedValue() const;
    bool isUsable(const VpnServer &server) const { return server.canConnectWith(_protocolName); }
    bool isSelected(const VpnServer &server) const { return server.matchesSelectedValue(_selectedValue); }
    CardStatus cardStatus(const VpnServer &server) const;
    // What the picker returns for a chosen server: a cascade's id, else its name now.
    static QString resultValueFor(const VpnServer &server);
    static ServerStatusColor loadColor(int loadPercent);

private:
    void _startRefreshTimer();

    std::shared_ptr<ServersRepository> _repository; // kept alive by a fetch in flight
    QString _selectedValue;
    QString _protocolName;
    // Looked up for every listed server; the sections keep the catalogue's order.
    QSet<QString> _favoriteIds;
    int _loadSequence = 0;
    bool _selecting = false;
    QList<VpnServer> _servers;
    bool _loading = true;
    bool _loadInFlight = false;
    Timer _refreshTimer;
    std::optional<QString> _error;
    // Work resumed after the state is gone drops its result.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tovra
