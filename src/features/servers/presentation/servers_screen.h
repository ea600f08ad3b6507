#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class ServersPickerState;
enum class ServerStatusColor;

// The active theme's colour for a server card's load figure.
QColor serverStatusColor(ServerStatusColor color);
struct VpnServer;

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
    void _rebuild();
    QWidget *_serverCard(const VpnServer &server);
    void _selectBestServer();

    ServersPickerState *_state = nullptr;
    QToolButton *_refresh = nullptr;
    QVBoxLayout *_body = nullptr;
    QWidget *_content = nullptr;
};

} // namespace tovra
