/*
 * Connects the materializer interface to the quick-configuration classes: each override hands its
 * arguments unchanged to the matching static materialize() and returns the resulting text, while
 * errors pass through to the caller.
 */
#include "core/vpn/config/vpn_tunnel_texts.h"

#include "core/vpn/config/wire_guard_quick_config.h"

namespace tovra {

namespace {

class QuickConfigMaterializer final : public VpnWireConfigMaterializer {
public:
    QString materializeWireGuard(const QStringList &dnsServers, const QStringList &excludedApplications,
                                 const QString &privateKey, const QString &configText) const override
    {
        return WireGuardQuickConfig::materialize(dnsServers, excludedApplications, privateKey, configText);
    }
    QString materializeAmneziaWg(const QStringList &dnsServers, const QStringList &excludedApplications,
                                 const QString &privateKey, const QString &configText) const override
    {
        return AmneziaWgQuickConfig::materialize(dnsServers, excludedApplications, privateKey, configText);
    }
};

} // namespace

std::shared_ptr<const VpnWireConfigMaterializer> defaultWireConfigMaterializer()
{
    // Created on first use, which C++ makes thread-safe, and shared by all callers; the class has
    // no state to conflict over.
    static const auto materializer = std::make_shared<QuickConfigMaterializer>();
    return materializer;
}

} // namespace tovra
