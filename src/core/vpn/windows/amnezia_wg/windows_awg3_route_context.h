#pragma once

#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"

#include <nlohmann/json.hpp>

#include <QString>

namespace tovra {

// Reads a number the lenient way the state files need: an integer, a number
// (truncated) or a text holding an integer; anything else is 0.
qint64 amneziaWg3LenientInteger(const nlohmann::ordered_json &value);

// The physical route to the AmneziaWG 3 server: what the split router sends direct
// traffic through, and the address it must keep out of its own capture.
struct WindowsAwg3RouteContext {
    QString endpointIpv4;
    QString physicalInterfaceName;

    // Checks all five keys, keeps the first two. Throws VpnClientException
    // ("VPN_AMNEZIAWG3_SPLIT_ROUTE_CONTEXT_INVALID").
    static WindowsAwg3RouteContext fromJson(const nlohmann::ordered_json &object);

    bool operator==(const WindowsAwg3RouteContext &) const = default;
};

// Finds the route context for the server before the tunnel starts (after the
// endpoint host route is in place, so the route found is that one).
class WindowsAwg3RouteContextResolver {
public:
    explicit WindowsAwg3RouteContextResolver(WindowsTools &tools);

    static constexpr const char *kScriptId = "awg3.route-context";

    // Throws VpnClientException.
    QCoro::Task<WindowsAwg3RouteContext> capture(QString endpointHost);

    static QString captureScript();

private:
    WindowsTools &_tools;
};

} // namespace tovra
