#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace tovra {

// Fills this client's private key, DNS list and application exclusions into the
// WireGuard or AmneziaWG text of the backend's connect reply and checks the result.
// Failures are VpnClientException values; the texts hold the private key and are
// never logged.
class VpnWireConfigMaterializer {
public:
    virtual ~VpnWireConfigMaterializer() = default;

    virtual QString materializeWireGuard(const QStringList &dnsServers, const QStringList &excludedApplications,
                                         const QString &privateKey, const QString &configText) const = 0;
    virtual QString materializeAmneziaWg(const QStringList &dnsServers, const QStringList &excludedApplications,
                                         const QString &privateKey, const QString &configText) const = 0;
};

// The application's own: the WireGuard and AmneziaWG configuration texts.
std::shared_ptr<const VpnWireConfigMaterializer> defaultWireConfigMaterializer();

} // namespace tovra
