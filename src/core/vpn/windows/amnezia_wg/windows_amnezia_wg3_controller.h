#pragma once

#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/windows/amnezia_wg/amnezia_wg_tunnel_service.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_route_context.h"
#include "core/vpn/windows/amnezia_wg/windows_awg3_split_coordinator.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/windows/windows_amnezia_wg_service_controllers.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

class Scheduler;

// Expected sizes and SHA-256 digests of the packaged AmneziaWG 3 files. A file
// without both is never run: the check refuses it before looking at the disk.
struct AmneziaWg3RuntimeIntegrity {
    struct File {
        qint64 size = -1; // -1: not set
        QString sha256;   // 64 lower-case hex digits; empty: not set
        bool isSet() const;
    };
    File serviceHost;   // tovra-awg3-service-host.exe
    File tunnelLibrary; // tunnel.dll
    File wintunLibrary; // wintun.dll

    // From the build settings by name: TOVRA_AWG3_SERVICE_HOST_SIZE and _SHA256, and the
    // same for TOVRA_AWG3_TUNNEL_DLL and TOVRA_AWG3_WINTUN_DLL. A missing or malformed
    // value leaves its file unset; a digest is taken in lower case.
    static AmneziaWg3RuntimeIntegrity fromBuildSettings(const QMap<QString, QString> &settings);
    // The settings this build was configured with (CMake cache entries of the same
    // names; empty unless the packaging step set them).
    static QMap<QString, QString> packagedBuildSettings();
    static AmneziaWg3RuntimeIntegrity packaged() { return fromBuildSettings(packagedBuildSettings()); }
};

// The temporary host route that keeps the tunnel's own UDP traffic on the physical
// network.
struct AmneziaWg3EndpointBypassState {
    QString destinationPrefix;
    qint64 interfaceIndex = 0;
    QString nextHop;
    bool addedByController = false;
    // What the run recorded of the route it added (required with addedByController):
    // a stop removes a route only when it still has this metric and lives in the
    // active store alone, never one of the same address that someone else made.
    qint64 routeMetric = 0;
    QString policyStore;
    // The run that added it (its start's UTC microseconds); a state of a run whose
    // route this controller already removed is not acted on again.
    QString runId;
    // The boot the route was added in (TrustedFileStore::bootId). The route lives in
    // the active store only, so after a reboot it is gone, and a route of the same
    // address is someone else's: a state of another boot, or of none, removes nothing.
    QString bootId;

    // Throws VpnClientException("VPN_AMNEZIAWG3_WINDOWS_ENDPOINT_ROUTE_FAILED").
    static AmneziaWg3EndpointBypassState fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;
    bool operator==(const AmneziaWg3EndpointBypassState &) const = default;
};

// Runs AmneziaWG through the packaged AmneziaWG 3 service host: verified files, the
// endpoint host route, the short-lived configuration file, the tunnel service, its
// DNS servers and, for a per-application policy, the split router; stop undoes it all
// in reverse order.
class WindowsAmneziaWg3Controller final : public WindowsAmneziaWg3ServiceController {
public:
    static constexpr const char *kTunnelName = "Tovra-AWG3";
    static constexpr const char *kServiceName = "AmneziaWGTunnel$Tovra-AWG3";
    static constexpr const char *kAdapterName = "Tovra-AWG3";
    static constexpr const char *kHostFileName = "tovra-awg3-service-host.exe";
    static constexpr const char *kEndpointStateFileName = "awg3-endpoint-route.json";

    struct Options {
        AmneziaWg3RuntimeIntegrity integrity = AmneziaWg3RuntimeIntegrity::packaged();
        // Development builds also look below the working folder; a release build
        // runs only the copy in the application's own folder.
        bool developmentCandidates = false;
    };

    WindowsAmneziaWg3Controller(WindowsTools &tools, TrustedFileStore &files, Scheduler &scheduler, Options options);

    WindowsAwg3RouteContextResolver routeContextResolver;
    WindowsAwg3SplitCoordinator splitCoordinator;

    QCoro::Task<void> initialize();
    QCoro::Task<void> start(QString configText, VpnSplitTunnelPolicy policy) override;
    QCoro::Task<void> stop() override { return stop(false); }
    // With ignoreErrors every step is tried and nothing fails.
    QCoro::Task<void> stop(bool ignoreErrors);
    QCoro::Task<bool> isRunning() override;
    QCoro::Task<bool> serviceExists();

    const std::optional<QString> &hostExecutable() const { return _hostExecutable; }
    const std::optional<AmneziaWg3EndpointBypassState> &endpointBypass() const { return _endpointBypass; }

    static QString prepareEndpointScript();
    static QString removeEndpointScript();
    static QString applyDnsScript();
    static QString resetDnsScript();
    static QString hashScript();

private:
    QCoro::Task<void> _waitForTunnelRemoval();
    QCoro::Task<QString> _locateHostExecutable();
    QCoro::Task<void> _verifyRuntimeIntegrity(QString hostExecutable);
    QCoro::Task<void> _verifyRuntimeFile(QString path, AmneziaWg3RuntimeIntegrity::File expected);
    QCoro::Task<void> _prepareEndpointBypass(QString host, QString runId);
    QCoro::Task<void> _removeEndpointBypass();
    QCoro::Task<void> _applyTunnelDns(QStringList servers);
    QCoro::Task<void> _resetTunnelDns();
    static QStringList _validatedDnsServers(const QStringList &servers);
    void _deleteConfiguration();
    QString _runtimeDirectory() const;
    QString _endpointBypassStateFile() const;
    std::optional<AmneziaWg3EndpointBypassState> _loadEndpointBypassState() const;
    void _persistEndpointBypassState(const AmneziaWg3EndpointBypassState &state);

    WindowsTools &_tools;
    TrustedFileStore &_files;
    Scheduler &_scheduler;
    AmneziaWgTunnelService _tunnel;
    Options _options;
    std::optional<QString> _hostExecutable;
    std::optional<QString> _configurationFile;
    std::unique_ptr<HeldFile> _configurationHold;
    // The credentials of the text the running service was installed with (none for
    // a service an earlier run left).
    EngineSecrets _tunnelSecrets;
    std::optional<AmneziaWg3EndpointBypassState> _endpointBypass;
    QStringList _endedRuns;
};

} // namespace tovra
