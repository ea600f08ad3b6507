#pragma once

#include "core/servers/vpn_server.h"

#include <QList>

#include <QCoro/QCoroTask>

namespace tovra {

// The server catalogue as the VPN reads it; the servers feature's backend
// repository implements it.
class ServersRepository {
public:
    virtual ~ServersRepository() = default;
    virtual QCoro::Task<QList<VpnServer>> getServers() = 0;
};

} // namespace tovra
