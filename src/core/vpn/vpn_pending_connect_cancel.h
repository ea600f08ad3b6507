#pragma once

namespace tovra {

// A VPN service whose running connect can be cancelled from outside the chain:
// the connect then fails with VPN_CONNECT_CANCELLED at its next check. The
// controller looks for it on its service beside XrayVpnService's own method.
class VpnPendingConnectCancel {
public:
    virtual ~VpnPendingConnectCancel() = default;
    virtual void cancelPendingConnect() = 0;
};

} // namespace tovra
