#pragma once

#include "features/settings/data/local_settings_types.h"

#include <QString>
#include <QStringList>

namespace tovra {

// What every connection action hands the VPN controller, computed from the
// settings at the moment of the action (never cached, so a change applies to
// the next action at once).
QString vpnProtocolName(LocalProtocol protocol);
QStringList vpnDnsServers(LocalDnsMode mode);

} // namespace tovra
