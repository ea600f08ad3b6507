#pragma once

#include "engine/async/scheduler.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

// Looks a host name up (any address family); throws on failure.
using HostLookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

// The platform's host-name lookup (QHostInfo).
HostLookup systemHostLookup();

// Replaces the host of a VLESS or Hysteria2 profile URI by its address before the
// engine starts, so that the tunnel never needs a name lookup through itself.
class WindowsProxyEndpointResolver {
public:
    WindowsProxyEndpointResolver(HostLookup lookup, Scheduler &scheduler, Milliseconds timeout = kTimeout);

    // The profile URI with an IPv4 (else IPv6) address for its host; a URI other than
    // VLESS gets "sni" = the host name when it has none. Throws VpnClientException
    // VPN_WINDOWS_PROFILE_INVALID or VPN_WINDOWS_ENDPOINT_RESOLUTION_FAILED.
    QCoro::Task<QString> resolve(QString profileUri);

    static constexpr Milliseconds kTimeout{8000};

private:
    HostLookup _lookup;
    Scheduler &_scheduler;
    Milliseconds _timeout;
};

} // namespace tovra
