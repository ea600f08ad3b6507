#include "core/vpn/vpn_tunnel_texts.h"

#include "core/vpn/vpn_connection_types.h"

namespace tovra {

namespace {

// Until the configuration texts are part of the build, wire protocols are refused
// before a tunnel is started (the compensation then releases the session).
class UnavailableWireConfigMaterializer final : public VpnWireConfigMaterializer {
public:
    QString materializeWireGuard(const QStringList &, const QStringList &, const QString &,
                                 const QString &) const override
    {
        throw notReady(QStringLiteral("WIREGUARD"));
    }
    QString materializeAmneziaWg(const QStringList &, const QStringList &, const QString &,
                                 const QString &) const override
    {
        throw notReady(QStringLiteral("AMNEZIAWG"));
    }

private:
    static VpnClientException notReady(const QString &protocol)
    {
        return VpnClientException(QStringLiteral("VPN_CLIENT_PROTOCOL_NOT_READY"),
                                  protocol + QStringLiteral(" is not yet available in the local tunnel engine"));
    }
};

} // namespace

std::shared_ptr<const VpnWireConfigMaterializer> defaultWireConfigMaterializer()
{
    static const auto materializer = std::make_shared<UnavailableWireConfigMaterializer>();
    return materializer;
}

} // namespace tovra
