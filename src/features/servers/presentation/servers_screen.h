#pragma once

#include "core/servers/vpn_server.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class LazyColumn;
class ServersPickerState;
enum class ServerStatusColor;

// The active theme's colour for a server card's load figure.
QColor serverStatusColor(ServerStatusColor color);

// The server picker. Its route closes with "Автовыбор" (automatic choice), a
// cascade server's id, or a server's name in the current language; with nothing
// on the back action.
class ServersScreen : public QWidget {
    Q_OBJECT
public:
    // `selectedValue`: the server the connection uses; `protocolName`: the protocol
    // in force ("WIREGUARD", "AMNEZIAWG", "VLESS_REALITY", "HYSTERIA2").
    ServersScreen(QString selectedValue, QString protocolName, QWidget *parent = nullptr);
    ~ServersScreen() override;

    ServersPickerState &state() const { return *_state; }

private:
    // One row of the list: the automatic choice, a section title or a server's card.
    struct Row {
        enum Kind { autoSelectButton, sectionTitle, serverCard } kind;
        int shape; // rows of one shape are as tall as each other
        QString title;
        VpnServer server = {};
    };

    void _rebuild();
    QWidget *_row(const Row &row, QWidget *parent);
    QWidget *_serverCard(const VpnServer &server, QWidget *parent);
    void _selectBestServer();

    ServersPickerState *_state = nullptr;
    QToolButton *_refresh = nullptr;
    QScrollArea *_scroll = nullptr;
    QVBoxLayout *_body = nullptr;
    QWidget *_content = nullptr; // progress, error or empty text
    LazyColumn *_list = nullptr;
    QList<Row> _rows;
};

} // namespace tovra
