#pragma once

#include <memory>

namespace tovra {

class VpnController;

// The signed-in session's VPN controller with the client's own collaborators: the
// VPN service, the backend's server catalogue, the split-tunnelling store and the
// network identity. The shell holds it for its lifetime; the application's wiring
// makes it (app/session_vpn_wiring.cpp), so that the shell need not know what it
// is made of.
std::shared_ptr<VpnController> makeSessionVpnController();

} // namespace tovra
