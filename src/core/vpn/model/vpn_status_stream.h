#pragma once

#include "core/vpn/model/vpn_connection_types.h"

#include <QObject>

namespace tovra {

// The broadcast stream of a tunnel's statuses. Listeners connect to its signals;
// events are delivered to whoever listens at that moment and are not replayed.
// After close() nothing more is delivered.
class VpnStatusStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isClosed() const { return _closed; }

    void add(VpnConnectionStatus status)
    {
        if (!_closed) {
            emit statusChanged(status);
        }
    }
    void close()
    {
        if (!_closed) {
            _closed = true;
            emit closed();
        }
    }

signals:
    void statusChanged(tovra::VpnConnectionStatus status);
    void closed();

private:
    bool _closed = false;
};

} // namespace tovra
